// CPassEngineTest.cpp - the fast engine against the straightforward evaluation
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "prediction/CCoefficientStore.h"
#include "input/CDataSet.h"
#include "prediction/CPassEngine.h"
#include "prediction/CPassObserver.h"
#include "prediction/CRecordSink.h"
#include "numerics/CRandomStream.h"
#include "prediction/CRates.h"
#include "EngineInputs.h"

namespace {

using enginetest::CEngineInputs;
using enginetest::CShape;
using enginetest::MakeData;

bool SameBits(const Qor::CArray<CAverage>& a, const Qor::CArray<CAverage>& b)
{
    // Empty arrays own no storage, and memcmp may not be handed a null pointer.
    return a.GetCount() == b.GetCount() &&
           (a.GetCount() == 0 ||
            std::memcmp(a.GetData(), b.GetData(), sizeof(CAverage) * static_cast<std::size_t>(a.GetCount())) == 0);
}

// EXPECT rather than ASSERT lets one run list each population and figure that differs.
void ExpectSameRates(const CHospitalRates& a, const CHospitalRates& b)
{
    for (int k = 0; k < kPopulationCount; ++k) EXPECT_TRUE(SameBits(a.observed[k], b.observed[k])) << "population " << k;
    for (int f = 0; f < kFigureCount; ++f) EXPECT_TRUE(SameBits(a.figures[f], b.figures[f])) << kModelFigures[f].header;
}

void ExpectSameRates(const CRecordRates& a, const CRecordRates& b)
{
    for (int f = 0; f < kFigureCount; ++f) EXPECT_TRUE(SameBits(a.figures[f], b.figures[f])) << kModelFigures[f].header;
}

// Keeps the figures a sink is handed, in record rates of its own.
class CCollectingSink : public CRecordSink {
public:
    // The arrays get their full length here because OnRecordsDone stores by record number and
    // never grows them.
    explicit CCollectingSink(int records)
    {
        for (auto& figure : rates.figures) ResetAverages(figure, records);
    }
    // Figures are indexed from the start of the range, rates by record number: for the range from
    // 200 to 250, record 203 is read at index 3. No lock is taken, so ranges handed over by
    // different threads must not overlap.
    void OnRecordsDone(int first, int end, const CRecordFigures& figures) noexcept override
    {
        for (int f = 0; f < kFigureCount; ++f) {
            for (int r = first; r < end; ++r) rates.figures[f][r] = figures.figures[f][r - first];
        }
    }
    // Nothing to release: this sink never makes a thread wait.
    void OnFailure(std::exception_ptr) noexcept override {}
    // As the record file's writer: on 8 threads or more, the units near the
    // start are then worked on in pieces.
    bool TakesRecordsInOrder() const noexcept override { return true; }

    CRecordRates rates;
};

// The numbers are records, variables, hospitals, the share of X entries missing, the share of POA
// flags missing, and passes. With 70 variables, "one pass" also has rows longer than a 64-bit
// word.
const CShape kShapes[] = {
    {{"ordinary", 3000, 14, 40, 0.08, 0.1, 7}, false},
    {{"one hospital", 800, 12, 1, 0.05, 0.2, 5}, false},
    {{"hospitals of one record", 400, 3, 400, 0.2, 0.3, 4}, false},
    {{"complete data", 500, 6, 9, 0.0, 0.0, 9}, false},
    {{"one pass", 700, 70, 11, 0.03, 0.05, 1}, false},
    {{"no pass", 300, 5, 7, 0.1, 0.1, 0}, false},
    {{"certain entries", 1500, 5, 13, 0.3, 0.5, 6}, true},
    {{"large tables", 600, 24, 5, 0.35, 0.3, 8}, false},
};

TEST(CPassEngineTest, MatchesTheStraightforwardEvaluationBitForBit)
{
    for (const CShape& shape : kShapes) {
        SCOPED_TRACE(shape.note);
        CDataSet referenceData;
        MakeData(shape, referenceData);
        CCoefficientStore store;
        enginetest::MakeCoefficients(shape, store);
        CRandomStream referenceStream;
        CHospitalRates referenceHospitals;
        CRecordRates referenceRecords;
        const CPredictionInput reference{referenceData, store, referenceStream};
        // Both stages draw from referenceStream, so the order matters: the record stage takes up
        // the stream where the hospital stage left it. Swapping the two calls would give both
        // stages other draws.
        referenceHospitals.Compute(reference, shape.passes);
        referenceRecords.Compute(reference, shape.passes);

        // The thread count may change who does the work but not one bit of the result, so each
        // count is held against the same reference.
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(threads);
            CDataSet data;
            MakeData(shape, data);
            CRandomStream stream;
            CHospitalRates hospitals;
            CRecordRates records;
            ComputeRates(CPredictionInput{data, store, stream}, hospitals, records,
                         {.nDraws = shape.passes, .threads = threads});
            ExpectSameRates(hospitals, referenceHospitals);
            ExpectSameRates(records, referenceRecords);
            // Equal state words mean the engine leaves the stream where the straightforward draws
            // do, so a caller that goes on drawing gets the same numbers.
            EXPECT_EQ(stream.GetZ(), referenceStream.GetZ());
            EXPECT_EQ(stream.GetW(), referenceStream.GetW());
            if (shape.passes == 0) continue;  // a sink hears of passes only
            // The run with a sink needs a new stream, as the first run has moved the other one
            // past its draws.
            CRandomStream sinkStream;
            CHospitalRates sinkHospitals;
            CRecordRates unused;
            CCollectingSink sink(shape.records);
            ComputeRates(CPredictionInput{data, store, sinkStream}, sinkHospitals, unused,
                         {.nDraws = shape.passes, .threads = threads, .sink = &sink});
            ExpectSameRates(sinkHospitals, referenceHospitals);
            ExpectSameRates(sink.rates, referenceRecords);
            EXPECT_EQ(unused.figures[kFigureYGivenX].GetCount(), 0) << "the sink alone gets the record figures";
        }
    }
}

// One pass when no record is incomplete, whatever else the data hold (known
// POA flags of 1 among them); nDraws passes as soon as one record is.
TEST(CPassEngineTest, PassesRunOnceForCompleteData)
{
    struct CRow {
        CShape shape;
        // The count expected to run, as against shape.passes, the count asked for.
        int passes;
    };
    const CRow rows[] = {
        {{{"complete, some P = 1", 400, 6, 9, 0.0, 0.0, 9}, false}, 1},
        {{{"some P missing", 400, 6, 9, 0.0, 0.05, 9}, false}, 9},
        {{{"some X missing", 400, 6, 9, 0.05, 0.0, 9}, false}, 9},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.shape.note);
        CEngineInputs in(row.shape);
        const CDataSet& data = in.data;
        int knownOnes = 0;
        for (int r = 0; r < data.nRecords; ++r) knownOnes += !data.P.missing.GetBit(r) && data.P.values.GetBit(r);
        // Without a known flag of 1 the complete shape would not show that such flags leave the
        // count at one pass.
        ASSERT_GT(knownOnes, 0);
        EXPECT_EQ(PassCount(data, row.shape.passes), row.passes);
        CRandomStream stream;
        CHospitalRates hospitals;
        CRecordRates records;
        ComputeRates(CPredictionInput{in.data, in.store, stream}, hospitals, records,
                     {.nDraws = row.shape.passes, .threads = 2});
        for (int h = 0; h < data.nHospitals; ++h) {
            // Each record counts once per pass, whether incomplete or not: a hospital of 44
            // records has a count of 44 after one pass and 396 after nine. This ties the passes
            // really run to what PassCount answered.
            EXPECT_EQ(hospitals.figures[kFigureYGivenX][h].count, static_cast<double>(row.passes * data.hospitalSize[h])) << h;
        }
    }
}

// Adds up what the observer sees, pass by pass, as the hospital stage does.
class CSummingObserver : public CPassObserver {
public:
    // m_lastPass takes its length from m_sums, which must therefore stay declared before it.
    // Starting at -1 makes 0 the first pass expected.
    explicit CSummingObserver(int hospitals) : m_sums(static_cast<std::size_t>(hospitals)), m_lastPass(m_sums.size(), -1) {}

    // Threads share this observer without a lock. That holds as long as the passes of one hospital
    // come one after another, since different hospitals touch different elements.
    void OnHospitalPass(const CHospitalPass& figures) override
    {
        const auto h = static_cast<std::size_t>(figures.hospital);
        EXPECT_EQ(figures.pass, m_lastPass[h] + 1);
        m_lastPass[h] = figures.pass;
        for (int i = 0; i < figures.count; ++i) {
            m_sums[h].yGivenX.Add(figures.predictions[kFigureYGivenX][i]);
            // Only records with P = 0 in this pass belong to the figure, so its count varies with
            // the drawn flags and is compared as well as the sum.
            if (figures.p0[i] != 0) m_sums[h].yGivenXP0Mcmc.Add(figures.predictions[kFigureYGivenXP0Mcmc][i]);
        }
    }

    struct CSums {
        CAverage yGivenX;
        CAverage yGivenXP0Mcmc;
    };
    std::vector<CSums> m_sums;
    std::vector<int> m_lastPass;
};

TEST(CPassEngineTest, ObserverSeesEveryPassOfEveryHospital)
{
    const CShape& shape = kShapes[0];
    CEngineInputs in(shape);
    const CDataSet& data = in.data;
    CRandomStream stream;
    CHospitalRates hospitals;
    CRecordRates records;
    CSummingObserver observer(data.nHospitals);
    ComputeRates(CPredictionInput{in.data, in.store, stream}, hospitals, records,
                 {.nDraws = shape.passes, .threads = 4, .observer = &observer});
    for (int h = 0; h < data.nHospitals; ++h) {
        SCOPED_TRACE(h);
        auto& sums = observer.m_sums[static_cast<std::size_t>(h)];
        // Together with the step of one checked in OnHospitalPass, this shows that no pass was
        // left out or repeated: 7 passes must end at 6.
        EXPECT_EQ(observer.m_lastPass[static_cast<std::size_t>(h)], shape.passes - 1);
        sums.yGivenX.Finish();
        sums.yGivenXP0Mcmc.Finish();
        // Exact equality is meant: the same predictions added in another order could differ in the
        // last bits.
        EXPECT_EQ(sums.yGivenX.sum, hospitals.figures[kFigureYGivenX][h].sum);
        EXPECT_EQ(sums.yGivenXP0Mcmc.sum, hospitals.figures[kFigureYGivenXP0Mcmc][h].sum);
        EXPECT_EQ(sums.yGivenXP0Mcmc.count, hospitals.figures[kFigureYGivenXP0Mcmc][h].count);
    }
}

// Fails in the first hospital's last pass, when the other threads have
// mostly handed their ranges to the sink.
class CFailingObserver : public CPassObserver {
public:
    explicit CFailingObserver(int lastPass) : m_lastPass(lastPass) {}
    void OnHospitalPass(const CHospitalPass& figures) override
    {
        if (figures.hospital == 0 && figures.pass == m_lastPass) throw std::runtime_error("observer failed");
    }

private:
    int m_lastPass;
};

// Holds every range until the computation fails, as a writer whose queue is
// full holds the ranges after the one it waits for.
class CHoldingSink : public CRecordSink {
public:
    void OnRecordsDone(int, int, const CRecordFigures&) noexcept override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // The flag is tested under the lock before sleeping, so a range that arrives after the
        // failure returns at once and a spurious wakeup goes back to waiting. A thread held here
        // cannot report the failure itself; another call must do so.
        m_released.wait(lock, [&] { return m_failed; });
    }
    void OnFailure(std::exception_ptr) noexcept override
    {
        // Setting the flag under the lock keeps a thread that has just found it false, but is not
        // yet asleep, from missing the notification.
        const std::lock_guard<std::mutex> lock(m_lock);
        m_failed = true;
        m_released.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_released;
    // Never set back, so a sink serves one computation and the test makes a new one for each
    // thread count.
    bool m_failed = false;
};

// A failed unit's range never comes, so the sink must hear of the failure,
// or the threads that wait on it would never end.
TEST(CPassEngineTest, FailureReleasesTheSinkAndIsPassedOn)
{
    const CShape& shape = kShapes[0];
    CEngineInputs in(shape);
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        CRandomStream stream;
        CHospitalRates hospitals;
        CRecordRates records;
        CFailingObserver observer(shape.passes - 1);
        CHoldingSink sink;
        // The observer's own exception type has to reach the caller. If the sink were not told of
        // the failure, a thread held in it would show as a test that hangs, not as a failed
        // expectation.
        EXPECT_THROW(ComputeRates(CPredictionInput{in.data, in.store, stream}, hospitals, records,
                                  {.nDraws = shape.passes, .threads = threads, .observer = &observer, .sink = &sink}),
                     std::runtime_error);
    }
}

}  // namespace
