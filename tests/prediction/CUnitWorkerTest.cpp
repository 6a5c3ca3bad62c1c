// CUnitWorkerTest.cpp - one unit's stages against the straightforward evaluation
#include "prediction/engine/CUnitWorker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EngineInputs.h"
#include "numerics/CRandomStream.h"
#include "prediction/CRates.h"
#include "prediction/engine/CDrawPlan.h"

namespace {

bool SameBits(const Qor::CArray<CAverage>& a, const Qor::CArray<CAverage>& b)
{
    // memcmp must not see the null storage of empty arrays.
    return a.GetCount() == b.GetCount() &&
           (a.GetCount() == 0 ||
            std::memcmp(a.GetData(), b.GetData(), sizeof(CAverage) * static_cast<std::size_t>(a.GetCount())) == 0);
}

// The record stage depends on the hospital stage only through the values it
// hands over and the stream position: started from the values that the
// straightforward hospital stage left in its data set, at the stream
// position after it, a worker built on the data as read gives the
// straightforward record rates.
TEST(CUnitWorkerTest, RecordStageContinuesFromTheValuesHandedOver)
{
    const enginetest::CShape shapes[] = {
        {{"ordinary", 1500, 14, 20, 0.08, 0.1, 21}, false},
        {{"one pass", 400, 70, 5, 0.03, 0.05, 1}, false},
        {{"certain entries", 700, 5, 9, 0.3, 0.5, 18}, true},
    };
    for (const enginetest::CShape& shape : shapes) {
        SCOPED_TRACE(shape.note);
        enginetest::CEngineInputs asRead(shape);
        enginetest::CEngineInputs straight(shape);
        CRandomStream stream;
        const CPredictionInput reference{straight.data, straight.store, stream};
        CHospitalRates hospitals;
        hospitals.Compute(reference, shape.passes);
        const engine::CUnit unit{0, asRead.data.nHospitals, 0, asRead.data.nRecords, 0};
        // The values the straightforward hospital stage drew, in the layout of
        // the unit's table, which depends on the missing flags alone.
        CRandomStream unused;
        CRecordRates unusedRecords;
        engine::CPassJob drawnJob(CPredictionInput{straight.data, straight.store, unused}, shape.passes, hospitals,
                                  unusedRecords, nullptr, nullptr);
        engine::CUnitWorker drawnWorker(drawnJob);
        engine::CUnitValues drawn;
        drawnWorker.Build(unit, drawn);

        CRecordRates records;
        ResetRates(asRead.data, records);
        engine::CPassJob job(CPredictionInput{asRead.data, asRead.store, unused}, shape.passes, hospitals, records,
                             nullptr, nullptr);
        job.streams.recordStart = stream;
        engine::CUnitWorker worker(job);
        engine::CUnitValues asReadValues;
        worker.Build(unit, asReadValues);
        job.streams.passJump = CRandomJump::Of(worker.DrawsPerPass());
        worker.RunRecordStage(unit, drawn);

        CRecordRates expected;
        expected.Compute(reference, shape.passes);
        for (int f = 0; f < kFigureCount; ++f) {
            EXPECT_TRUE(SameBits(records.figures[f], expected.figures[f])) << kModelFigures[f].header;
        }
    }
}

using engine::CUnit;
using engine::EUnitStages;

// A unit too big for its place is replaced by one for its hospital figures
// and pieces of nearly equal size; the further into the file, the bigger a
// unit may stay.
TEST(CUnitWorkerTest, SplitEarlyUnitsCutsTheUnitsNearTheStart)
{
    struct CExpected {
        int first;
        int end;
        EUnitStages stages;
    };
    struct CRow {
        const char* note;
        CUnit unit;
        std::vector<CExpected> expected;
    };
    const CRow rows[] = {
        {"first unit, in three", {0, 2, 0, 250, 0},
         {{0, 250, EUnitStages::HospitalsOnly}, {0, 83, EUnitStages::RecordsOnly}, {83, 166, EUnitStages::RecordsOnly},
          {166, 250, EUnitStages::RecordsOnly}}},
        {"small enough", {2, 3, 250, 300, 0}, {{250, 300, EUnitStages::Both}}},
        {"at the limit of its place", {3, 4, 1600, 1800, 0}, {{1600, 1800, EUnitStages::Both}}},
        {"just past it", {4, 6, 1800, 2050, 0},
         {{1800, 2050, EUnitStages::HospitalsOnly}, {1800, 1925, EUnitStages::RecordsOnly},
          {1925, 2050, EUnitStages::RecordsOnly}}},
    };
    std::vector<CUnit> units;
    for (const CRow& row : rows) units.push_back(row.unit);
    engine::SplitEarlyUnits(100, units);
    std::size_t at = 0;
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        for (const CExpected& expected : row.expected) {
            ASSERT_LT(at, units.size());
            const CUnit& unit = units[at++];
            EXPECT_EQ(unit.firstRecord, expected.first);
            EXPECT_EQ(unit.endRecord, expected.end);
            EXPECT_EQ(unit.stages, expected.stages);
            EXPECT_EQ(unit.firstHospital, row.unit.firstHospital);
            EXPECT_EQ(unit.endHospital, row.unit.endHospital);
        }
    }
    EXPECT_EQ(at, units.size());
}

// Runs every unit on one worker, in order, as the engine's threads would.
void RunUnits(CDataSet& data, const CCoefficientStore& store, int passes, std::vector<CUnit>& units,
              CHospitalRates& hospitals, CRecordRates& records)
{
    ResetRates(data, hospitals);
    ResetRates(data, records);
    CRandomStream stream;
    const CPredictionInput in{data, store, stream};
    engine::CPassJob job(in, passes, hospitals, records, nullptr, nullptr);
    job.streams = engine::CStreamPlan::Of(stream, engine::SetDrawOffsets(data, units, 2), passes);
    engine::CUnitWorker worker(job);
    for (const CUnit& unit : units) worker.Process(unit);
}

// Pieces draw what their unit draws, each from its own records' place in
// the stream: with the unit of hospital figures beside them they give every
// figure of the whole units, bit for bit, and start each pass where the
// whole units do.
TEST(CUnitWorkerTest, PiecesGiveTheFiguresOfTheirUnit)
{
    const enginetest::CShape shapes[] = {
        {{"ordinary", 1500, 14, 20, 0.08, 0.1, 21}, false},
        {{"long rows", 500, 75, 4, 0.03, 0.2, 3}, false},
        {{"certain entries", 700, 5, 9, 0.3, 0.5, 18}, true},
        {{"large tables", 400, 24, 3, 0.35, 0.3, 5}, false},
    };
    for (const enginetest::CShape& shape : shapes) {
        SCOPED_TRACE(shape.note);
        enginetest::CEngineInputs in(shape);
        std::vector<CUnit> whole;
        engine::BuildUnits(in.data, 200, whole);
        std::vector<CUnit> split = whole;
        engine::SplitEarlyUnits(30, split);
        ASSERT_GT(split.size(), whole.size() + 2);

        CHospitalRates wholeHospitals, splitHospitals;
        CRecordRates wholeRecords, splitRecords;
        RunUnits(in.data, in.store, shape.passes, whole, wholeHospitals, wholeRecords);
        RunUnits(in.data, in.store, shape.passes, split, splitHospitals, splitRecords);
        for (int k = 0; k < kPopulationCount; ++k) {
            EXPECT_TRUE(SameBits(splitHospitals.observed[k], wholeHospitals.observed[k])) << "population " << k;
        }
        for (int f = 0; f < kFigureCount; ++f) {
            EXPECT_TRUE(SameBits(splitHospitals.figures[f], wholeHospitals.figures[f])) << kModelFigures[f].header;
            EXPECT_TRUE(SameBits(splitRecords.figures[f], wholeRecords.figures[f])) << kModelFigures[f].header;
        }
        // A unit of hospital figures starts where its first piece does.
        for (std::size_t u = 0; u + 1 < split.size(); ++u) {
            if (split[u].stages == EUnitStages::HospitalsOnly) {
                EXPECT_EQ(split[u].drawOffset, split[u + 1].drawOffset);
            }
        }
    }
}

}  // namespace
