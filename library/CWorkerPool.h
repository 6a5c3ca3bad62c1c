// CWorkerPool.h - helper threads started once and kept for many short parallel loops
//
// A loop that runs many times a second (a likelihood evaluation, a Newton step)
// cannot pay a thread start-up each time, so the helpers wait between loops.
// Iterations are handed out from a shared counter, a few at a time, so results
// never depend on which thread, or how many, ran them.  A helper that the
// system refuses to start leaves its share to the others; the calling thread
// always takes part, so a loop runs even with no helper at all.  Loops started
// at the same time from different threads share the helpers; a loop started
// from inside a loop's body runs on its calling thread alone.
//
// A loop wakes only the helpers it takes, the most recently idle first.  A
// helper whose loop ended keeps looking for the next one for a few tens of
// microseconds before it sleeps, but only while fewer threads work or look
// than the process has cores: a caller's next loop then starts without the
// wake-up of a sleeping thread, which costs far more on a virtual machine.
//
// A loop over a CBlockSplit gives each thread a fixed run of iterations, the
// same helper taking the same run at every loop of the same calling thread
// while it is free: a loop that streams the same data many times then finds
// each run's data in the cache of the core that read it last, instead of
// wherever the shared counter sent it.  A thread whose run is done takes what
// is left of the others', so an absent or late helper only slows the end.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "library/CThreadGroup.h"

namespace Qor {

class CWorkerPool;

// A loop's iterations cut into runs of consecutive iterations, one per thread,
// of about equal weight; kept by the caller from one loop to the next.
class CBlockSplit {
public:
    // Cuts [0, count) into at most blocks runs (never more than count), run k
    // ending at the first i whose weight before it, before(i), reaches
    // (k + 1) / blocks of the whole (by count when there is no weight at all);
    // before must not decrease, before(0) being 0.
    template <typename Before>
    void Split(std::size_t count, int blocks, const Before& before);

    std::size_t Count() const noexcept { return m_count; }
    int Blocks() const noexcept { return m_blocks; }
    // Run k's iterations: [Begin(k), End(k)).
    std::size_t Begin(int k) const noexcept { return m_runs[static_cast<std::size_t>(k)].begin; }
    std::size_t End(int k) const noexcept { return m_runs[static_cast<std::size_t>(k)].end; }

private:
    friend class CWorkerPool;
    struct alignas(64) CRun {
        std::atomic<std::size_t> next{0};  // claimed by its owner and, at the end, by the others
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t chunk = 1;
    };
    void Resize(int blocks);

    // Claims a run's owner makes at most, as in a shared loop.
    static constexpr std::size_t kClaimsPerRun = 16;

    std::unique_ptr<CRun[]> m_runs;
    int m_capacity = 0;
    int m_blocks = 0;
    std::size_t m_count = 0;
};

class CWorkerPool {
public:
    CWorkerPool();
    CWorkerPool(const CWorkerPool&) = delete;
    CWorkerPool& operator=(const CWorkerPool&) = delete;
    ~CWorkerPool();

    // Runs body(i, slot) for every i in [0, count) on up to threads threads,
    // slot numbering them from 0 (the caller is 0).  After the first exception
    // no further iteration starts; it is passed on.
    template <typename Body>
    void For(std::size_t count, int threads, const Body& body)
    {
        auto call = [](const void* context, std::size_t i, int slot) { (*static_cast<const Body*>(context))(i, slot); };
        CJob job(count, call, &body);
        Run(job, threads);
    }

    // Runs body(i, slot) for every i in [0, split.Count()) on up to
    // split.Blocks() threads, slot k starting with run k.  The split must not
    // be used by another loop at the same time.
    template <typename Body>
    void For(CBlockSplit& split, const Body& body)
    {
        auto call = [](const void* context, std::size_t i, int slot) { (*static_cast<const Body*>(context))(i, slot); };
        CJob job(split.Count(), call, &body);
        job.split = &split;
        Run(job, split.Blocks());
    }

    // Helpers running now (for tests).
    int GetHelperCount() const;
    // Lets helpers and callers of every pool look for the next loop for a
    // moment before they sleep, where a program runs many short loops back to
    // back (the fits' evaluations).  Off by default: in a program of a few
    // long loops beside threads of its own (a writer) the looking only takes
    // their cores (5 x 10^6 records on 2 cores: 2.24 -> 2.50 s).
    static void LookBetweenLoops(bool look) noexcept;
    // True on a thread that is running an iteration of some pool's loop.
    static bool IsInLoop() noexcept;

private:
    struct CHelper;
    struct CCallerRuns;
    struct CJob {
        CJob(std::size_t count, void (*call)(const void*, std::size_t, int), const void* context) noexcept
            : count(count), call(call), context(context)
        {
        }
        void Work(int slot) noexcept;
        void WorkRuns(int slot);

        std::size_t count;
        void (*call)(const void*, std::size_t, int);
        const void* context;
        std::size_t chunk = 1;  // iterations taken at a time
        CBlockSplit* split = nullptr;  // runs to take, own first, instead of next
        CCallerRuns* runs = nullptr;  // with split: the calling thread's (under the pool's m_lock)
        std::atomic<bool> failed{false};
        std::mutex failureLock;
        std::exception_ptr failure;
        std::condition_variable done;  // the caller waits here for its helpers
        // Under the pool's m_lock:
        int wanted = 0;   // helpers the loop may take
        int claimed = 0;  // helpers that took part in it
        std::atomic<int> running{0};  // helpers still working on it (changed under the pool's m_lock)
        // Written by every thread at every claim: kept off the lines the others only read.
        alignas(64) std::atomic<std::size_t> next{0};
    };

    struct CHelper {
        std::condition_variable wake;
        std::atomic<CJob*> job{nullptr};  // handed over under m_lock, read without it while looking
        int slot = 0;                     // the slot of job (written before job)
        bool idle = false;                // on m_idle (under m_lock)
        bool looking = false;             // counted in m_looking (under m_lock)
        bool sleeping = false;            // waiting on wake (under m_lock)
    };

    void Run(CJob& job, int threads);
    void HandOut(CJob& job, CHelper** woken, int& wokenCount);
    void HandOutRuns(CJob& job, CHelper** woken, int& wokenCount);
    void Give(CJob& job, CHelper& helper, int slot, CHelper** woken, int& wokenCount);
    CCallerRuns& CallerRuns() const;
    void StartHelpers(int wanted);
    void HelperLoop(CHelper& helper);
    CJob* NextJob(CHelper& helper);
    static int RunFor(CJob& job, CHelper& helper) noexcept;
    bool LookFor(CHelper& helper, std::unique_lock<std::mutex>& lock);
    bool MayLook() const noexcept;
    void WaitForHelpers(CJob& job, std::unique_lock<std::mutex>& lock);

    std::mutex m_startLock;  // held while helpers are started (guards m_threads, m_refused)
    mutable std::mutex m_lock;
    std::vector<CJob*> m_jobs;                     // loops running now
    // Every helper's state, made with the pool: a helper then starts with no
    // allocation but its thread's, which the system may refuse.
    std::unique_ptr<CHelper[]> m_all;
    int m_helpers = 0;                            // helpers started (changed under both locks)
    std::vector<CHelper*> m_idle;                 // helpers with no loop, the most recently idle last
    int m_wanted = 0;   // helpers all running loops may take together
    int m_working = 0;  // callers and helpers inside a loop that has helpers
    int m_looking = 0;  // helpers looking for the next loop instead of sleeping
    int m_cores;        // the process's cores: more threads than these never look
    unsigned m_id;      // tells a calling thread's memory of its helpers from another pool's
    bool m_refused = false;  // the system refused a helper: no further tries
    std::atomic<bool> m_stop{false};
    CThreadGroup m_threads;  // last, so that it is joined before the rest goes
};

template <typename Before>
void CBlockSplit::Split(std::size_t count, int blocks, const Before& before)
{
    const int n = static_cast<int>(std::min<std::size_t>(count, static_cast<std::size_t>(std::max(blocks, 1))));
    Resize(n);
    m_count = count;
    const double total = static_cast<double>(before(count));
    std::size_t i = 0;
    for (int k = 0; k < n; ++k) {
        CRun& run = m_runs[static_cast<std::size_t>(k)];
        run.begin = i;
        const double target = total * static_cast<double>(k + 1) / static_cast<double>(n);
        if (k + 1 == n) {
            i = count;
        } else if (!(total > 0.0)) {
            i = count * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(n);
        }
        while (i < count && static_cast<double>(before(i)) < target) ++i;
        run.end = i;
        run.chunk = std::max<std::size_t>(1, (run.end - run.begin) / kClaimsPerRun);
    }
}

// The process's pool.
CWorkerPool& SharedWorkerPool();

// Threads for a loop of `work` units when a thread earns its keep from
// `workPerThread` units: at most requested (or, when requested <= 0, the
// affinity count or POARATES_THREADS, as AvailableThreads), at least 1.
int ThreadsForWork(double work, double workPerThread, int requested = 0) noexcept;

// SharedWorkerPool().For(count, threads, body).
template <typename Body>
void PoolFor(std::size_t count, int threads, const Body& body)
{
    SharedWorkerPool().For(count, threads, body);
}

// SharedWorkerPool().For(split, body).
template <typename Body>
void PoolFor(CBlockSplit& split, const Body& body)
{
    SharedWorkerPool().For(split, body);
}

}  // namespace Qor
