// ConcurrentlyTest.cpp - tasks run at once all end, and the first failure in task order is passed on
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/CWorkerPool.h"
#include "report/Concurrently.h"

namespace {

TEST(ConcurrentlyTest, EveryTaskEndsAndTheFirstFailureInTaskOrderIsPassedOn)
{
    struct CRow {
        std::vector<int> failing;  // tasks that throw, by index
        const char* expected;      // what is passed on; null: nothing
        const char* note;
    };
    const CRow rows[] = {
        {{}, nullptr, "no failure"},
        {{3}, "task 3", "a task on its own thread"},
        {{0}, "task 0", "the caller's own task"},
        {{4, 1}, "task 1", "two failures: the first in task order"},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        constexpr int kTasks = 5;
        std::atomic<long> sum{0};
        std::vector<std::function<void()>> tasks;
        for (int k = 0; k < kTasks; ++k) {
            const bool fails = std::find(row.failing.begin(), row.failing.end(), k) != row.failing.end();
            tasks.emplace_back([&sum, k, fails] {
                // Each task runs a parallel loop of its own on the shared pool.
                std::atomic<long> part{0};
                Qor::PoolFor(1000, 3, [&part](std::size_t i, int) { part += static_cast<long>(i); });
                sum += part + k;
                if (fails) throw std::runtime_error("task " + std::to_string(k));
            });
        }
        std::string failure;
        try {
            RunConcurrently(tasks);
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, row.expected == nullptr ? "" : row.expected);
        EXPECT_EQ(sum.load(), kTasks * 499500L + (0 + 1 + 2 + 3 + 4));
    }
}

TEST(ConcurrentlyTest, ThreadsAreSharedOutAtLeastOneEach)
{
    struct CRow {
        int threads;
        int tasks;
        int expected;
    };
    const CRow rows[] = {{15, 3, 5}, {16, 3, 5}, {2, 3, 1}, {1, 1, 1}, {8, 0, 8}};
    for (const CRow& row : rows) {
        SCOPED_TRACE(std::to_string(row.threads) + " threads, " + std::to_string(row.tasks) + " tasks");
        EXPECT_EQ(ThreadsPerTask(row.threads, row.tasks), row.expected);
    }
}

}  // namespace
