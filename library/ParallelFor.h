// ParallelFor.h - a loop whose iterations run on a few threads
//
// Iterations are handed out in increasing order from a shared counter, so the
// work spreads evenly whatever each iteration costs.  Results must not depend
// on which thread runs an iteration; the slot only lets a thread keep
// storage of its own from one iteration to the next.  A helper thread that
// cannot be started leaves its share to the threads that run.
//
// The loop runs on the process's worker pool, whose helpers are started once:
// a run's phases are each a few milliseconds on a small file, and starting a
// dozen threads for each of them cost as much as the work.  A loop started
// from inside a pool loop's body starts threads of its own instead, as the
// pool would run it on its calling thread alone (the sampler's chains each
// fit on several threads).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

#include "library/CThreadGroup.h"
#include "library/CWorkerPool.h"

namespace Qor {

// Runs body (i, slot) for every i in [0, count) on up to threads threads, slot
// numbering the thread from 0.  The calling thread takes part.  After the
// first exception no further iteration starts; it is passed on.
template <typename Body>
void ParallelFor(std::size_t count, int threads, const Body& body)
{
    if (!CWorkerPool::IsInLoop()) {
        SharedWorkerPool().For(count, threads, body);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto work = [&](int slot) {
        try {
            for (std::size_t i = next++; i < count; i = next++) body(i, slot);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failureLock);
            if (!failure) failure = std::current_exception();
            next = count;
        }
    };
    const int pool = std::max(1, std::min(threads, static_cast<int>(std::min<std::size_t>(count, 1 << 20))));
    {
        CThreadGroup helpers;
        for (int slot = 1; slot < pool && helpers.Start(work, slot); ++slot) {
        }
        work(0);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace Qor
