// OrderedWriter.cpp - text made in parallel, chunk by chunk, written in chunk order
#include "OrderedWriter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class COrderedPipeline {
public:
    COrderedPipeline(int chunks, int window) : m_chunks(chunks), m_window(window), m_text(static_cast<std::size_t>(window)),
                                               m_ready(static_cast<std::size_t>(window), -1) {}

    void Work(const std::function<void(int, std::string&)>& format)
    {
        for (int chunk = m_next++; chunk < m_chunks; chunk = m_next++) {
            std::string& text = m_text[Slot(chunk)];
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_changed.wait(lock, [&] { return m_failed || chunk < m_written + m_window; });
                if (m_failed) return;
            }
            try {
                text.clear();
                format(chunk, text);
            } catch (...) {
                Fail(std::current_exception());
                return;
            }
            const std::lock_guard<std::mutex> lock(m_lock);
            m_ready[Slot(chunk)] = chunk;
            m_changed.notify_all();
        }
    }

    void Write(Qor::CTextFile& file)
    {
        for (int chunk = 0; chunk < m_chunks; ++chunk) {
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_changed.wait(lock, [&] { return m_failed || m_ready[Slot(chunk)] == chunk; });
                if (m_failed) return;
            }
            const std::string& text = m_text[Slot(chunk)];
            try {
                file.Write(text.data(), text.size());
            } catch (...) {
                Fail(std::current_exception());
                return;
            }
            const std::lock_guard<std::mutex> lock(m_lock);
            m_ready[Slot(chunk)] = -1;
            m_written = chunk + 1;
            m_changed.notify_all();
        }
    }

    void Rethrow() const
    {
        if (m_failure) std::rethrow_exception(m_failure);
    }

private:
    std::size_t Slot(int chunk) const noexcept { return static_cast<std::size_t>(chunk % m_window); }

    void Fail(std::exception_ptr failure)
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        if (!m_failure) m_failure = failure;
        m_failed = true;
        m_changed.notify_all();
    }

    const int m_chunks;
    const int m_window;
    std::vector<std::string> m_text;
    std::vector<int> m_ready;
    std::atomic<int> m_next{0};
    int m_written = 0;
    bool m_failed = false;
    std::exception_ptr m_failure;
    std::mutex m_lock;
    std::condition_variable m_changed;
};

}  // namespace

void WriteInOrder(int chunks, int threads, const std::function<void(int, std::string&)>& format, Qor::CTextFile& file)
{
    if (threads <= 1 || chunks <= 1) {
        std::string text;
        for (int chunk = 0; chunk < chunks; ++chunk) {
            text.clear();
            format(chunk, text);
            file.Write(text.data(), text.size());
        }
        return;
    }
    const int workers = std::min(threads, chunks);
    COrderedPipeline pipeline(chunks, workers * 3);
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(workers));
    for (int t = 0; t < workers; ++t) pool.emplace_back([&] { pipeline.Work(format); });
    pipeline.Write(file);
    for (auto& thread : pool) thread.join();
    pipeline.Rethrow();
}
