// ThreadCount.cpp - how many threads the process may usefully run
#include "library/ThreadCount.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace Qor {

namespace {

int AffinityThreads() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

int CoreCount() noexcept { return AffinityThreads(); }

int AvailableThreads() noexcept
{
    const int affinity = AffinityThreads();
    if (const char* forced = std::getenv("POARATES_THREADS")) {
        const int n = std::atoi(forced);
        // More threads than cores only cost memory and start-up; a few more
        // are still allowed, so that tests split the work on a small machine.
        if (n > 0) return std::min(n, std::max(affinity, kMaxForcedThreads));
    }
    return affinity;
}

}  // namespace Qor
