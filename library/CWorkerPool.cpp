// CWorkerPool.cpp - helper threads started once and kept for many short parallel loops
#include "library/CWorkerPool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#include "library/ThreadCount.h"

namespace Qor {

namespace {

// More helpers than this are never started, whatever a caller asks.
constexpr int kMaxHelpers = 255;
// Claims a thread makes in a loop at most: fewer claims of a shared counter
// (and fewer writes next to another thread's results) where iterations are
// cheap, while the last ones still spread over the threads.
constexpr std::size_t kClaimsPerThread = 16;
// How long a helper whose loop ended looks for the next one before it sleeps:
// longer than the steps between one evaluation of a fit and the next.
constexpr auto kLookTime = std::chrono::microseconds(50);
std::atomic<bool> g_lookBetweenLoops{false};

// Set while the thread works on a loop: a loop it starts then runs on it alone
// (it may hold the helpers already).
thread_local bool tl_inLoop = false;

class CInLoop {
public:
    CInLoop() noexcept : m_was(tl_inLoop) { tl_inLoop = true; }
    ~CInLoop() { tl_inLoop = m_was; }
    CInLoop(const CInLoop&) = delete;
    CInLoop& operator=(const CInLoop&) = delete;

private:
    bool m_was;
};

void CpuRelax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until done() or kLookTime has passed, reading the clock only now and then.
template <class Done>
void LookAWhile(const Done& done) noexcept
{
    const auto until = std::chrono::steady_clock::now() + kLookTime;
    for (unsigned round = 1; !done(); ++round) {
        if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
        CpuRelax();
    }
}

// Numbers the pools made, for CCallerRuns.
std::atomic<unsigned> g_pools{0};

}  // namespace

// A calling thread's memory of the helpers that ran its runs at its last loop
// over a split: its next loop gives each run to the same helper where it is
// free.
struct CWorkerPool::CCallerRuns {
    unsigned pool = 0;
    CHelper* last[kMaxHelpers + 1] = {};
    bool taken[kMaxHelpers + 1] = {};  // whether a helper has the run in the loop running now
};

void CBlockSplit::Resize(int blocks)
{
    if (blocks > m_capacity) {
        m_runs = std::make_unique<CRun[]>(static_cast<std::size_t>(blocks));
        m_capacity = blocks;
    }
    m_blocks = blocks;
}

// Each thread's own run first, then what is left of the others', from the next one on.
void CWorkerPool::CJob::WorkRuns(int slot)
{
    const int blocks = split->m_blocks;
    for (int k = 0; k < blocks; ++k) {
        CBlockSplit::CRun& run = split->m_runs[static_cast<std::size_t>((slot + k) % blocks)];
        for (std::size_t i = run.next.fetch_add(run.chunk); i < run.end; i = run.next.fetch_add(run.chunk)) {
            const std::size_t end = std::min(run.end, i + run.chunk);
            for (std::size_t j = i; j < end; ++j) {
                if (failed.load(std::memory_order_relaxed)) return;
                call(context, j, slot);
            }
        }
    }
}

void CWorkerPool::CJob::Work(int slot) noexcept
{
    const CInLoop inLoop;
    try {
        if (split != nullptr) {
            WorkRuns(slot);
            return;
        }
        for (std::size_t i = next.fetch_add(chunk); i < count; i = next.fetch_add(chunk)) {
            const std::size_t end = std::min(count, i + chunk);
            for (std::size_t k = i; k < end; ++k) {
                if (failed.load(std::memory_order_relaxed)) return;
                call(context, k, slot);
            }
        }
    } catch (...) {
        const std::lock_guard<std::mutex> lock(failureLock);
        if (!failure) failure = std::current_exception();
        failed = true;
    }
}

CWorkerPool::CWorkerPool()
    : m_all(std::make_unique<CHelper[]>(kMaxHelpers)), m_cores(CoreCount()), m_id(++g_pools)
{
    m_idle.reserve(kMaxHelpers);
}

CWorkerPool::~CWorkerPool()
{
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
        for (int k = 0; k < m_helpers; ++k) m_all[static_cast<std::size_t>(k)].wake.notify_one();
    }
    m_threads.JoinAll();
}

bool CWorkerPool::IsInLoop() noexcept { return tl_inLoop; }

CWorkerPool::CCallerRuns& CWorkerPool::CallerRuns() const
{
    thread_local CCallerRuns runs;
    if (runs.pool != m_id) {
        runs = CCallerRuns{};
        runs.pool = m_id;
    }
    return runs;
}

void CWorkerPool::LookBetweenLoops(bool look) noexcept { g_lookBetweenLoops.store(look, std::memory_order_relaxed); }

bool CWorkerPool::MayLook() const noexcept
{
    return g_lookBetweenLoops.load(std::memory_order_relaxed) && m_working + m_looking < m_cores;
}

int CWorkerPool::GetHelperCount() const
{
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_helpers;
}

void CWorkerPool::StartHelpers(int wanted)
{
    const std::lock_guard<std::mutex> starting(m_startLock);
    wanted = std::min(wanted, kMaxHelpers);
    while (!m_refused && m_helpers < wanted) {
        CHelper* helper = &m_all[static_cast<std::size_t>(m_helpers)];
        if (!m_threads.Start([this, helper] { HelperLoop(*helper); })) {
            m_refused = true;
            break;
        }
        const std::lock_guard<std::mutex> lock(m_lock);
        ++m_helpers;
    }
}

// Under m_lock: the loop handed to the helper, or one still open to helpers.
CWorkerPool::CJob* CWorkerPool::NextJob(CHelper& helper)
{
    if (CJob* job = helper.job.load(std::memory_order_relaxed)) return job;
    const auto open = std::find_if(m_jobs.begin(), m_jobs.end(), [](const CJob* j) { return j->claimed < j->wanted; });
    if (open == m_jobs.end()) return nullptr;
    if (helper.idle) {
        m_idle.erase(std::find(m_idle.begin(), m_idle.end(), &helper));
        helper.idle = false;
    }
    CJob& job = **open;
    helper.slot = job.split != nullptr ? RunFor(job, helper) : job.claimed + 1;
    ++job.claimed;
    ++job.running;
    ++m_working;
    return &job;
}

// Under m_lock: a run of a split loop for a helper that finds it open, the
// one it ran at the caller's last loop if no one has it yet.
int CWorkerPool::RunFor(CJob& job, CHelper& helper) noexcept
{
    CCallerRuns& runs = *job.runs;
    int run = 0;
    for (int k = 1; k <= job.wanted && run == 0; ++k) {
        if (!runs.taken[k] && runs.last[k] == &helper) run = k;
    }
    for (int k = 1; k <= job.wanted && run == 0; ++k) {
        if (!runs.taken[k]) run = k;
    }
    runs.taken[run] = true;
    runs.last[run] = &helper;
    return run;
}

// Under m_lock, which it may let go and take again: waits on the idle list for
// a loop to be handed over, first looking while the cores are not all taken,
// then asleep.  False when the pool stops.
bool CWorkerPool::LookFor(CHelper& helper, std::unique_lock<std::mutex>& lock)
{
    if (!helper.idle) {
        m_idle.push_back(&helper);
        helper.idle = true;
    }
    if (MayLook()) {
        ++m_looking;
        helper.looking = true;
        lock.unlock();
        LookAWhile([&] {
            return helper.job.load(std::memory_order_acquire) != nullptr || m_stop.load(std::memory_order_relaxed);
        });
        lock.lock();
        if (helper.looking) {
            helper.looking = false;
            --m_looking;
        }
    }
    helper.sleeping = true;
    helper.wake.wait(lock, [&] { return m_stop || helper.job.load(std::memory_order_relaxed) != nullptr; });
    helper.sleeping = false;
    return helper.job.load(std::memory_order_relaxed) != nullptr;
}

void CWorkerPool::HelperLoop(CHelper& helper)
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        CJob* job = NextJob(helper);
        if (job == nullptr) {
            if (m_stop) return;
            LookFor(helper, lock);
            continue;
        }
        const int slot = helper.slot;
        helper.job.store(nullptr, std::memory_order_relaxed);
        lock.unlock();
        job->Work(slot);
        lock.lock();
        --m_working;
        // Under the lock, as the job lives on its caller's stack until it sees running at 0.
        if (--job->running == 0) job->done.notify_one();
    }
}

// Under m_lock: gives an idle helper the loop's slot; woken gets it if it sleeps.
void CWorkerPool::Give(CJob& job, CHelper& helper, int slot, CHelper** woken, int& wokenCount)
{
    m_idle.erase(std::next(std::find(m_idle.rbegin(), m_idle.rend(), &helper)).base());
    helper.idle = false;
    if (helper.looking) {
        helper.looking = false;
        --m_looking;
    }
    helper.slot = slot;
    ++job.claimed;
    ++job.running;
    ++m_working;
    helper.job.store(&job, std::memory_order_release);
    if (helper.sleeping) woken[wokenCount++] = &helper;
}

// Under m_lock: gives the loop the idle helpers it may take, the most
// recently idle first (those still looking); woken gets the sleeping ones.
void CWorkerPool::HandOut(CJob& job, CHelper** woken, int& wokenCount)
{
    while (job.claimed < job.wanted && !m_idle.empty()) Give(job, *m_idle.back(), job.claimed + 1, woken, wokenCount);
}

// Under m_lock: as HandOut, each run to the helper that ran it at the
// caller's last loop where that one is idle, the rest to the most recently idle.
void CWorkerPool::HandOutRuns(CJob& job, CHelper** woken, int& wokenCount)
{
    CCallerRuns& runs = *job.runs;
    for (int k = 1; k <= job.wanted; ++k) {
        CHelper* helper = runs.last[k];
        if (helper == nullptr || !helper->idle) continue;
        runs.taken[k] = true;
        Give(job, *helper, k, woken, wokenCount);
    }
    for (int k = 1; k <= job.wanted && !m_idle.empty(); ++k) {
        if (runs.taken[k]) continue;
        CHelper* helper = m_idle.back();
        runs.taken[k] = true;
        runs.last[k] = helper;
        Give(job, *helper, k, woken, wokenCount);
    }
}

// Under m_lock, which it may let go and take again.  The last helpers are
// usually a few iterations from the end when the caller runs out of them:
// it watches them end, while the cores are not all taken, instead of
// sleeping and being woken.  It returns under the lock, which the last
// helper holds until it no longer touches the job.
void CWorkerPool::WaitForHelpers(CJob& job, std::unique_lock<std::mutex>& lock)
{
    if (job.running.load(std::memory_order_relaxed) != 0 && MayLook()) {
        lock.unlock();
        LookAWhile([&job] { return job.running.load(std::memory_order_acquire) == 0; });
        lock.lock();
    }
    job.done.wait(lock, [&job] { return job.running.load(std::memory_order_relaxed) == 0; });
}

void CWorkerPool::Run(CJob& job, int threads)
{
    const int wanted = static_cast<int>(std::min<std::size_t>(job.count, static_cast<std::size_t>(std::max(threads, 1)))) - 1;
    if (job.split != nullptr) {
        for (int k = 0; k < job.split->m_blocks; ++k) {
            CBlockSplit::CRun& run = job.split->m_runs[static_cast<std::size_t>(k)];
            run.next.store(run.begin, std::memory_order_relaxed);
        }
    }
    if (wanted <= 0 || tl_inLoop) {
        job.Work(0);
    } else {
        job.chunk = std::max<std::size_t>(1, job.count / (static_cast<std::size_t>(wanted + 1) * kClaimsPerThread));
        if (job.split != nullptr) job.runs = &CallerRuns();
        CHelper* woken[kMaxHelpers];
        int wokenCount = 0;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_wanted += wanted;
            const int helpers = m_wanted;
            if (helpers > m_helpers) {
                lock.unlock();
                StartHelpers(helpers);
                lock.lock();
            }
            job.wanted = wanted;
            if (job.runs != nullptr) std::fill(job.runs->taken, job.runs->taken + wanted + 1, false);
            m_jobs.push_back(&job);
            ++m_working;
            if (job.split != nullptr) {
                HandOutRuns(job, woken, wokenCount);
            } else {
                HandOut(job, woken, wokenCount);
            }
        }
        // Helpers live as long as the pool, and a late call only wakes one to find nothing.
        for (int k = 0; k < wokenCount; ++k) woken[k]->wake.notify_one();
        job.Work(0);
        // Helpers that have not taken part yet find the loop gone; those that
        // did are waited for, as the job lives on this stack.
        std::unique_lock<std::mutex> lock(m_lock);
        m_jobs.erase(std::find(m_jobs.begin(), m_jobs.end(), &job));
        m_wanted -= wanted;
        --m_working;
        WaitForHelpers(job, lock);
    }
    if (job.failure) std::rethrow_exception(job.failure);
}

CWorkerPool& SharedWorkerPool()
{
    static CWorkerPool pool;
    return pool;
}

int ThreadsForWork(double work, double workPerThread, int requested) noexcept
{
    const int limit = requested > 0 ? requested : AvailableThreads();
    if (!(workPerThread > 0.0)) return std::max(1, limit);
    const double useful = std::floor(work / workPerThread);
    if (!(useful >= 1.0)) return 1;
    return useful >= static_cast<double>(limit) ? std::max(1, limit) : static_cast<int>(useful);
}

}  // namespace Qor
