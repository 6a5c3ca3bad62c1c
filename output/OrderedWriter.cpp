// OrderedWriter.cpp - text made in parallel, chunk by chunk, written in chunk order
//
// The thread that made a chunk's text also writes it, when the chunk's turn
// comes: the text is then still in that core's cache, which makes the copy
// into the file twice as fast as from another core.
#include "output/OrderedWriter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "library/ParallelFor.h"

namespace {

class CTurnstile {
public:
    explicit CTurnstile(int chunks) noexcept : m_chunks(chunks) {}

    void Work(const std::function<void(int, std::string&)>& format, Qor::CTextFile& file)
    {
        std::string text;
        for (int chunk = m_next++; chunk < m_chunks; chunk = m_next++) {
            try {
                text.clear();
                format(chunk, text);
            } catch (...) {
                Fail(std::current_exception());
                return;
            }
            std::unique_lock<std::mutex> lock(m_lock);
            m_turn.wait(lock, [&] { return m_failed || m_written == chunk; });
            if (m_failed) return;
            try {
                file.Write(text.data(), text.size());
            } catch (...) {
                m_failure = std::current_exception();
                m_failed = true;
                m_turn.notify_all();
                return;
            }
            m_written = chunk + 1;
            m_turn.notify_all();
        }
    }

    void Rethrow() const
    {
        if (m_failure) std::rethrow_exception(m_failure);
    }

private:
    void Fail(std::exception_ptr failure)
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        if (!m_failure) m_failure = failure;
        m_failed = true;
        m_turn.notify_all();
    }

    const int m_chunks;
    std::atomic<int> m_next{0};
    int m_written = 0;
    bool m_failed = false;
    std::exception_ptr m_failure;
    std::mutex m_lock;
    std::condition_variable m_turn;
};

}  // namespace

void WriteInOrder(int chunks, int threads, const std::function<void(int, std::string&)>& format, Qor::CTextFile& file)
{
    CTurnstile turnstile(chunks);
    const int workers = std::max(1, std::min(threads, chunks));
    // A thread that cannot be started, or comes late, leaves its chunks to the
    // others: chunks are taken only by threads that are at work.
    Qor::ParallelFor(static_cast<std::size_t>(workers), workers, [&](std::size_t, int) { turnstile.Work(format, file); });
    turnstile.Rethrow();
}
