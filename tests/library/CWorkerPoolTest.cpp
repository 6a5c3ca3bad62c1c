// CWorkerPoolTest.cpp - loops on kept helper threads: every iteration once, failures passed on, helpers reused, split loops' runs kept by their helpers
#include "library/CWorkerPool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "library/ParallelFor.h"

namespace {

TEST(CWorkerPoolTest, RunsEveryIterationOnceOnItsSlots)
{
    struct CRow {
        std::size_t count;
        int threads;
        const char* note;
    };
    const CRow rows[] = {
        {0, 4, "an empty loop"},
        {1, 8, "one iteration, more threads than iterations"},
        {1000, 1, "the calling thread alone"},
        {1000, 3, "a few helpers"},
        {1037, 4, "iterations taken a few at a time, the last few fewer"},
        {5000, 12, "more helpers than the machine may have cores"},
    };
    Qor::CWorkerPool pool;
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        std::vector<std::atomic<int>> runs(row.count);
        std::atomic<bool> slotInRange{true};
        pool.For(row.count, row.threads, [&](std::size_t i, int slot) {
            ++runs[i];
            if (slot < 0 || slot >= row.threads) slotInRange = false;
        });
        for (std::size_t i = 0; i < row.count; ++i) ASSERT_EQ(runs[i], 1) << i;
        EXPECT_TRUE(slotInRange);
    }
}

TEST(CWorkerPoolTest, KeepsItsHelpersFromLoopToLoop)
{
    Qor::CWorkerPool pool;
    std::atomic<long> total{0};
    for (int round = 0; round < 500; ++round) pool.For(64, 4, [&](std::size_t i, int) { total += static_cast<long>(i); });
    EXPECT_EQ(total, 500L * (63 * 64 / 2));
    EXPECT_LE(pool.GetHelperCount(), 3);
}

// Helpers look for the next loop while it lives, as in the report.
class CLooking {
public:
    CLooking() noexcept { Qor::CWorkerPool::LookBetweenLoops(true); }
    ~CLooking() { Qor::CWorkerPool::LookBetweenLoops(false); }
    CLooking(const CLooking&) = delete;
    CLooking& operator=(const CLooking&) = delete;
};

TEST(CWorkerPoolTest, HandsLoopsToHelpersStillLookingOrAsleep)
{
    const CLooking looking;
    // Pauses between loops shorter and longer than a helper looks for the
    // next loop: it must be found looking, or woken, and never left asleep.
    struct CRow {
        std::chrono::microseconds pause;
        const char* note;
    };
    const CRow rows[] = {
        {std::chrono::microseconds(0), "back to back"},
        {std::chrono::microseconds(20), "a short pause"},
        {std::chrono::microseconds(2000), "helpers asleep before each loop"},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        Qor::CWorkerPool pool;
        std::atomic<long> total{0};
        std::atomic<int> onHelpers{0};
        for (int round = 0; round < 30; ++round) {
            pool.For(64, 4, [&](std::size_t i, int slot) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                total += static_cast<long>(i);
                if (slot != 0) ++onHelpers;
            });
            std::this_thread::sleep_for(row.pause);
        }
        EXPECT_EQ(total, 30L * (63 * 64 / 2));
        EXPECT_GT(onHelpers, 0) << "the helpers never took part";
        EXPECT_LE(pool.GetHelperCount(), 3);
    }
}

TEST(CWorkerPoolTest, EndsWhileItsHelpersLookForTheNextLoop)
{
    const CLooking looking;
    for (int round = 0; round < 50; ++round) {
        Qor::CWorkerPool pool;
        std::atomic<int> runs{0};
        pool.For(100, 4, [&](std::size_t, int) { ++runs; });
        ASSERT_EQ(runs, 100);
    }
}

TEST(CWorkerPoolTest, PassesOnTheFirstFailureAndStaysUsable)
{
    Qor::CWorkerPool pool;
    std::atomic<int> after{0};
    EXPECT_THROW(pool.For(10000, 4,
                          [&](std::size_t i, int) {
                              if (i == 100) throw std::runtime_error("iteration 100");
                              // Slow iterations leave the failing thread time to
                              // be seen even when it is preempted as it throws.
                              std::this_thread::sleep_for(std::chrono::microseconds(100));
                              if (i > 5000) ++after;
                          }),
                 std::runtime_error);
    EXPECT_LT(after, 4900) << "iterations went on being handed out after the failure";
    std::atomic<int> runs{0};
    pool.For(100, 4, [&](std::size_t, int) { ++runs; });
    EXPECT_EQ(runs, 100);
}

TEST(CWorkerPoolTest, LoopsInsideLoopsAndFromOtherThreadsRunToTheEnd)
{
    Qor::CWorkerPool pool;
    std::atomic<int> inner{0};
    pool.For(8, 4, [&](std::size_t, int) { pool.For(100, 4, [&](std::size_t, int slot) { inner += slot == 0 ? 1 : 1000; }); });
    EXPECT_EQ(inner, 800) << "a loop inside a loop runs on its calling thread alone";

    std::atomic<int> runs{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) pool.For(200, 3, [&](std::size_t, int) { ++runs; });
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(runs, 4 * 50 * 200);
}

TEST(CWorkerPoolTest, ParallelForKeepsThePoolsThreadsAndNestedLoopsStartTheirOwn)
{
    std::mutex lock;
    std::set<pid_t> seen;  // the system's thread ids, not reused as soon as std::thread's
    // Tests run before this one in the same process may have started helpers already.
    const int before = Qor::SharedWorkerPool().GetHelperCount();
    for (int round = 0; round < 20; ++round) {
        Qor::ParallelFor(64, 4, [&](std::size_t, int) {
            const std::lock_guard<std::mutex> guard(lock);
            seen.insert(gettid());
        });
    }
    EXPECT_LE(seen.size(), 4u) << "each loop started threads of its own";
    EXPECT_LE(Qor::SharedWorkerPool().GetHelperCount(), std::max(before, 3));

    // A loop inside a loop's body would run alone on the pool; it starts its
    // own threads, as the sampler's chains need for their fits.
    std::atomic<int> inner{0};
    std::atomic<int> onHelpers{0};
    Qor::ParallelFor(2, 2, [&](std::size_t, int) {
        Qor::ParallelFor(200, 3, [&](std::size_t, int slot) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++inner;
            if (slot != 0) ++onHelpers;
        });
    });
    EXPECT_EQ(inner, 400);
    EXPECT_GT(onHelpers, 0) << "the nested loops ran on their calling threads alone";
}

// A split whose iteration i weighs weights[i].
void SplitByWeights(Qor::CBlockSplit& split, const std::vector<int>& weights, int blocks)
{
    std::vector<int> before(weights.size() + 1, 0);
    std::partial_sum(weights.begin(), weights.end(), before.begin() + 1);
    split.Split(weights.size(), blocks, [&before](std::size_t i) { return before[i]; });
}

TEST(CBlockSplitTest, CutsRunsOfAboutEqualWeight)
{
    struct CRow {
        std::vector<int> weights;
        int blocks;
        std::vector<std::size_t> ends;  // each run's end; runs start where the one before ends
        const char* note;
    };
    const CRow rows[] = {
        {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 3, {3, 6, 9}, "equal weights"},
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 3, {4, 7, 10}, "a run ends where its share is reached"},
        {{9, 1, 1, 1}, 2, {1, 4}, "one heavy iteration alone"},
        {{1, 1, 1, 30, 1}, 3, {4, 4, 5}, "a heavy iteration leaves a run empty"},
        {{0, 0, 0, 0}, 2, {2, 4}, "no weight at all: cut by count"},
        {{5, 5}, 4, {1, 2}, "more threads than iterations: one run each"},
        {{7}, 1, {1}, "one thread"},
        {{}, 3, {}, "no iterations"},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        Qor::CBlockSplit split;
        SplitByWeights(split, row.weights, row.blocks);
        ASSERT_EQ(split.Blocks(), static_cast<int>(row.ends.size()));
        EXPECT_EQ(split.Count(), row.weights.size());
        std::size_t begin = 0;
        for (int k = 0; k < split.Blocks(); ++k) {
            EXPECT_EQ(split.Begin(k), begin) << k;
            EXPECT_EQ(split.End(k), row.ends[static_cast<std::size_t>(k)]) << k;
            begin = split.End(k);
        }
    }
}

TEST(CWorkerPoolTest, SplitLoopsRunEveryIterationOnceOnTheirSlots)
{
    struct CRow {
        std::vector<int> weights;
        int threads;
        const char* note;
    };
    const CRow rows[] = {
        {{}, 4, "an empty loop"},
        {{3}, 8, "one iteration"},
        {std::vector<int>(1000, 1), 1, "the calling thread alone"},
        {std::vector<int>(1037, 2), 5, "equal runs taken a few at a time"},
        {{1000, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 4, "empty runs, the rest taken from the first"},
        {std::vector<int>(5000, 1), 12, "more helpers than the machine may have cores"},
    };
    Qor::CWorkerPool pool;
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        Qor::CBlockSplit split;
        SplitByWeights(split, row.weights, row.threads);
        for (int round = 0; round < 3; ++round) {
            std::vector<std::atomic<int>> runs(row.weights.size());
            std::atomic<bool> slotInRange{true};
            pool.For(split, [&](std::size_t i, int slot) {
                ++runs[i];
                if (slot < 0 || slot >= row.threads) slotInRange = false;
            });
            for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], 1) << i;
            EXPECT_TRUE(slotInRange);
        }
    }
}

TEST(CWorkerPoolTest, SplitLoopsOfOneCallerKeepEachRunOnOneThread)
{
    Qor::CWorkerPool pool;
    Qor::CBlockSplit split;
    SplitByWeights(split, std::vector<int>(64, 1), 4);
    std::mutex lock;
    std::map<int, std::set<pid_t>> threadsOfSlot;
    std::atomic<long> total{0};
    for (int round = 0; round < 40; ++round) {
        // A plain loop between them may take the helpers in another order.
        pool.For(64, 4, [&](std::size_t i, int) { total += static_cast<long>(i); });
        pool.For(split, [&](std::size_t i, int slot) {
            std::this_thread::sleep_for(std::chrono::microseconds(10));
            total += static_cast<long>(i);
            const std::lock_guard<std::mutex> guard(lock);
            threadsOfSlot[slot].insert(gettid());
        });
    }
    EXPECT_EQ(total, 2 * 40L * (63 * 64 / 2));
    EXPECT_GT(threadsOfSlot.size(), 1u) << "the helpers never took part";
    for (const auto& [slot, threads] : threadsOfSlot) EXPECT_EQ(threads.size(), 1u) << "slot " << slot;
}

TEST(CWorkerPoolTest, SplitLoopsFromOtherThreadsAndFailuresRunToTheEnd)
{
    Qor::CWorkerPool pool;
    std::atomic<int> runs{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            Qor::CBlockSplit split;
            SplitByWeights(split, std::vector<int>(300, 1), 4);
            for (int round = 0; round < 50; ++round) {
                pool.For(split, [&](std::size_t, int) { ++runs; });
                pool.For(100, 3, [&](std::size_t, int) { ++runs; });
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(runs, 3 * 50 * 400);

    Qor::CBlockSplit split;
    SplitByWeights(split, std::vector<int>(4000, 1), 4);
    std::atomic<int> after{0};
    EXPECT_THROW(pool.For(split,
                          [&](std::size_t i, int) {
                              if (i == 10) throw std::runtime_error("iteration 10");
                              std::this_thread::sleep_for(std::chrono::microseconds(100));
                              ++after;
                          }),
                 std::runtime_error);
    EXPECT_LT(after, 3900) << "iterations went on being handed out after the failure";
    std::atomic<int> again{0};
    pool.For(split, [&](std::size_t, int) { ++again; });
    EXPECT_EQ(again, 4000);
}

TEST(CWorkerPoolTest, ChoosesThreadsFromTheWork)
{
    struct CRow {
        double work;
        double perThread;
        int requested;
        int expected;
        const char* note;
    };
    const CRow rows[] = {
        {10.0, 1000.0, 8, 1, "too little work for a helper"},
        {0.0, 1000.0, 8, 1, "no work"},
        {3500.0, 1000.0, 8, 3, "three threads' worth"},
        {1e9, 1000.0, 8, 8, "at most the requested count"},
        {1e9, 0.0, 5, 5, "no per-thread figure: the requested count"},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        EXPECT_EQ(Qor::ThreadsForWork(row.work, row.perThread, row.requested), row.expected);
    }
    EXPECT_GE(Qor::ThreadsForWork(1e12, 1.0), 1);
}

}  // namespace
