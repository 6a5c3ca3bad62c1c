// CThreadGroupTest.cpp - thread pools go on with the threads the system gives them
#include "library/CThreadGroup.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "library/CWorkerPool.h"
#include "library/ParallelFor.h"

namespace {

// Address space in use now, read from the kernel.
long MappedBytes()
{
    long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = -1;
    std::fclose(statm);
    return pages < 0 ? -1 : pages * sysconf(_SC_PAGESIZE);
}

// Runs body in a child process whose address space leaves room for a few
// thread stacks only; the child's exit status, or 128 + the signal that ended it.
int InChildWithLittleAddressSpace(bool (*body)())
{
    const long mapped = MappedBytes();
    if (mapped < 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        const rlim_t limit = static_cast<rlim_t>(mapped) + (40L << 20);
        const rlimit address = {limit, limit};
        setrlimit(RLIMIT_AS, &address);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool EveryIterationRunsOnce()
{
    constexpr std::size_t kCount = 10000;
    std::vector<std::atomic<int>> runs(kCount);
    Qor::ParallelFor(kCount, 200, [&](std::size_t i, int) { ++runs[i]; });
    for (const std::atomic<int>& r : runs) {
        if (r != 1) return false;
    }
    return true;
}

bool PoolLoopsRunEveryIterationOnce()
{
    constexpr std::size_t kCount = 10000;
    Qor::CWorkerPool pool;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::atomic<int>> runs(kCount);
        pool.For(kCount, 200, [&](std::size_t i, int) { ++runs[i]; });
        for (const std::atomic<int>& r : runs) {
            if (r != 1) return false;
        }
    }
    return pool.GetHelperCount() < 199;
}

bool GroupStopsStartingAndJoins()
{
    std::atomic<int> finished{0};
    int started = 0;
    {
        Qor::CThreadGroup group;
        for (int t = 0; t < 200 && group.Start([&] { ++finished; }); ++t) ++started;
    }
    return started > 0 && started < 200 && finished == started;
}

TEST(CThreadGroupTest, ThreadsThatCannotStartLeaveTheWorkToTheOthers)
{
    if (MappedBytes() < 0) GTEST_SKIP() << "no /proc/self/statm";
    // A forked child has only the thread that forked: helpers the shared pool
    // started earlier in this process would be waited for there in vain.
    if (Qor::SharedWorkerPool().GetHelperCount() > 0) {
        GTEST_SKIP() << "the shared pool has helpers already; run this test in a process of its own (as ctest does)";
    }
    struct CRow {
        bool (*body)();
        const char* note;
    };
    const CRow rows[] = {
        {EveryIterationRunsOnce, "a loop asked for 200 threads runs every iteration once"},
        {GroupStopsStartingAndJoins, "a group starts fewer threads and joins all it started"},
        {PoolLoopsRunEveryIterationOnce, "a pool asked for 200 threads runs every iteration once, loop after loop"},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        EXPECT_EQ(InChildWithLittleAddressSpace(row.body), 0) << "134 is an abort";
    }
}

}  // namespace
