// CWorkerPool.cpp - helper threads started once and kept for many short parallel loops
#include "library/CWorkerPool.h"

#include <algorithm>
#include <chrono>
#include <cmath>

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

}  // namespace

void CWorkerPool::CJob::Work(int slot) noexcept
{
    const CInLoop inLoop;
    try {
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

CWorkerPool::CWorkerPool() : m_all(std::make_unique<CHelper[]>(kMaxHelpers)), m_cores(CoreCount())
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
    helper.slot = ++job.claimed;
    ++job.running;
    ++m_working;
    return &job;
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
        const auto until = std::chrono::steady_clock::now() + kLookTime;
        for (unsigned round = 1; helper.job.load(std::memory_order_acquire) == nullptr && !m_stop.load(std::memory_order_relaxed); ++round) {
            if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
            CpuRelax();
        }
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

// Under m_lock: gives the loop the idle helpers it may take, the most
// recently idle first (those still looking); woken gets the sleeping ones.
void CWorkerPool::HandOut(CJob& job, CHelper** woken, int& wokenCount)
{
    while (job.claimed < job.wanted && !m_idle.empty()) {
        CHelper* helper = m_idle.back();
        m_idle.pop_back();
        helper->idle = false;
        if (helper->looking) {
            helper->looking = false;
            --m_looking;
        }
        helper->slot = ++job.claimed;
        ++job.running;
        ++m_working;
        helper->job.store(&job, std::memory_order_release);
        if (helper->sleeping) woken[wokenCount++] = helper;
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
        const auto until = std::chrono::steady_clock::now() + kLookTime;
        for (unsigned round = 1; job.running.load(std::memory_order_acquire) != 0; ++round) {
            if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
            CpuRelax();
        }
        lock.lock();
    }
    job.done.wait(lock, [&job] { return job.running.load(std::memory_order_relaxed) == 0; });
}

void CWorkerPool::Run(CJob& job, int threads)
{
    const int wanted = static_cast<int>(std::min<std::size_t>(job.count, static_cast<std::size_t>(std::max(threads, 1)))) - 1;
    if (wanted <= 0 || tl_inLoop) {
        job.Work(0);
    } else {
        job.chunk = std::max<std::size_t>(1, job.count / (static_cast<std::size_t>(wanted + 1) * kClaimsPerThread));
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
            m_jobs.push_back(&job);
            ++m_working;
            HandOut(job, woken, wokenCount);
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
