// CWorkerPool.cpp - helper threads started once and kept for many short parallel loops
#include "library/CWorkerPool.h"

#include <algorithm>
#include <cmath>

#include "library/ThreadCount.h"

namespace Qor {

namespace {

// More helpers than this are never started, whatever a caller asks.
constexpr int kMaxHelpers = 255;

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

}  // namespace

void CWorkerPool::CJob::Work(int slot) noexcept
{
    const CInLoop inLoop;
    try {
        for (std::size_t i = next++; i < count; i = next++) call(context, i, slot);
    } catch (...) {
        const std::lock_guard<std::mutex> lock(failureLock);
        if (!failure) failure = std::current_exception();
        next = count;
    }
}

CWorkerPool::~CWorkerPool()
{
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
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
        if (!m_threads.Start([this] { HelperLoop(); })) {
            m_refused = true;
            break;
        }
        const std::lock_guard<std::mutex> lock(m_lock);
        ++m_helpers;
    }
}

CWorkerPool::CJob* CWorkerPool::OpenJob() const noexcept
{
    for (CJob* job : m_jobs) {
        if (job->claimed < job->wanted) return job;
    }
    return nullptr;
}

void CWorkerPool::HelperLoop()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || OpenJob() != nullptr; });
        if (m_stop) return;
        CJob* job = OpenJob();
        const int slot = ++job->claimed;
        ++job->running;
        lock.unlock();
        job->Work(slot);
        lock.lock();
        if (--job->running == 0) m_done.notify_all();
    }
}

void CWorkerPool::Run(CJob& job, int threads)
{
    const int wanted = static_cast<int>(std::min<std::size_t>(job.count, static_cast<std::size_t>(std::max(threads, 1)))) - 1;
    if (wanted <= 0 || tl_inLoop) {
        job.Work(0);
    } else {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_wanted += wanted;
            const int helpers = m_wanted;
            lock.unlock();
            StartHelpers(helpers);
            lock.lock();
            job.wanted = wanted;
            m_jobs.push_back(&job);
        }
        m_wake.notify_all();
        job.Work(0);
        // Helpers that have not woken yet find the loop gone and sleep on;
        // those that took part are waited for, as the job lives on this stack.
        std::unique_lock<std::mutex> lock(m_lock);
        m_jobs.erase(std::find(m_jobs.begin(), m_jobs.end(), &job));
        m_wanted -= wanted;
        m_done.wait(lock, [&job] { return job.running == 0; });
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
