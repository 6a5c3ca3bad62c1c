// Concurrently.cpp - independent tasks of a report run at once, their parallel loops sharing the worker pool
#include "report/Concurrently.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "library/CThreadGroup.h"
#include "library/ThreadCount.h"

namespace {

void Capture(const std::function<void()>& task, std::exception_ptr& failure) noexcept
{
    try {
        task();
    } catch (...) {
        failure = std::current_exception();
    }
}

}  // namespace

void RunConcurrently(std::span<const std::function<void()>> tasks)
{
    std::vector<std::exception_ptr> failures(tasks.size());
    std::vector<char> started(tasks.size(), 0);
    {
        Qor::CThreadGroup threads;
        for (std::size_t k = 1; k < tasks.size(); ++k) {
            started[k] = threads.Start([&tasks, &failures, k] { Capture(tasks[k], failures[k]); }) ? 1 : 0;
        }
        if (!tasks.empty()) Capture(tasks[0], failures[0]);
        for (std::size_t k = 1; k < tasks.size(); ++k) {
            if (started[k] == 0) Capture(tasks[k], failures[k]);
        }
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

int ThreadsPerTask(int threads, int tasks) noexcept
{
    const int all = threads > 0 ? threads : Qor::AvailableThreads();
    return std::max(1, all / std::max(1, tasks));
}
