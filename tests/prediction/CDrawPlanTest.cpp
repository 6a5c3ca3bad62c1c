// CDrawPlanTest.cpp - the draw plan against the straightforward draws of DrawMissing
#include "prediction/engine/CDrawPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "EngineInputs.h"
#include "prediction/CRates.h"
#include "prediction/Predictor.h"
#include "prediction/engine/CStageSums.h"

namespace {

using engine::CIncomplete;
using engine::CStreamPlan;
using engine::CUnit;
using engine::CUnitValues;

// Units of whole hospitals of about target records, as the engine cuts them.
std::vector<CUnit> UnitsOf(const CDataSet& data, int target)
{
    std::vector<CUnit> units;
    engine::BuildUnits(data, target, units);
    return units;
}

const enginetest::CShape kShapes[] = {
    {{"ordinary", 2000, 14, 30, 0.08, 0.1, 5}, false},
    {{"long rows", 600, 75, 9, 0.03, 0.2, 4}, false},
    {{"certain entries", 900, 5, 13, 0.3, 0.5, 6}, true},
};

// The unit's draws of a pass, slot by slot, are the stream's draws in order
// from the unit's first draw on, for units whose draws do and do not fill the
// lanes evenly.
TEST(CDrawPlanTest, SlotsHoldTheStreamsDrawsInOrder)
{
    for (const enginetest::CShape& shape : kShapes) {
        SCOPED_TRACE(shape.note);
        enginetest::CEngineInputs in(shape);
        CRandomStream start;
        const engine::CRowModels models(CPredictionInput{in.data, in.store, start});
        std::vector<CUnit> units = UnitsOf(in.data, 150);
        const std::uint64_t perPass = engine::SetDrawOffsets(in.data, units, 3);
        CRandomStream sequential;
        for (const CUnit& unit : units) {
            SCOPED_TRACE(unit.firstRecord);
            engine::CRowTable table(models);
            CUnitValues values;
            table.Build(unit, values);
            engine::CDrawPlan plan;
            plan.Build(table);
            std::vector<std::uint64_t> row(4);
            std::uint64_t draws = 0;
            for (int r = unit.firstRecord; r < unit.endRecord; ++r) draws += engine::DrawsOf(in.data, r, row.data());
            ASSERT_EQ(plan.DrawCount(), draws);
            plan.DrawPass(CStreamPlan::UnitStart(start, unit), table, values);
            for (std::size_t position = 0; position < plan.DrawCount(); ++position) {
                ASSERT_EQ(plan.Bits()[plan.SlotOf(position)], sequential.NextBits()) << "draw " << position;
            }
        }
        EXPECT_EQ(sequential.GetZ(), CStreamPlan::Of(start, perPass, 1).recordStart.GetZ());
        EXPECT_EQ(sequential.GetW(), CStreamPlan::Of(start, perPass, 1).recordStart.GetW());
    }
}

// A unit's draws per pass, counted over its rows at once, are those of its
// records one by one, for units of every size from one record on, so that
// units start and end at every bit of a byte, and for rows of fewer and of
// more bits than a word; a unit of hospital figures alone takes none.
TEST(CDrawPlanTest, DrawOffsetsCountEveryRecordsDraws)
{
    const enginetest::CShape shapes[] = {
        {{"rows of 5 bits", 300, 5, 300, 0.3, 0.2, 1}, false},
        {{"rows of 75 bits", 200, 75, 200, 0.05, 0.3, 1}, false},
    };
    for (const enginetest::CShape& shape : shapes) {
        SCOPED_TRACE(shape.note);
        enginetest::CEngineInputs in(shape);
        for (const int target : {1, 2, 3, 7, 13}) {
            SCOPED_TRACE(target);
            std::vector<CUnit> units = UnitsOf(in.data, target);
            units.insert(units.begin() + 1, units[1]);
            units[1].stages = engine::EUnitStages::HospitalsOnly;
            const std::uint64_t perPass = engine::SetDrawOffsets(in.data, units, 2);
            std::vector<std::uint64_t> row(4);
            std::uint64_t offset = 0;
            for (const CUnit& unit : units) {
                ASSERT_EQ(unit.drawOffset, offset) << "unit at record " << unit.firstRecord;
                if (unit.stages == engine::EUnitStages::HospitalsOnly) continue;
                for (int r = unit.firstRecord; r < unit.endRecord; ++r) offset += engine::DrawsOf(in.data, r, row.data());
            }
            EXPECT_EQ(perPass, offset);
        }
    }
}

// The unit's values are those DrawMissing left in drawn: every drawn POA
// flag and X entry, and the table row they select.
void ExpectValuesOf(const enginetest::CEngineInputs& in, const CDataSet& drawn, const engine::CRowTable& table,
                    const CUnit& unit, const CUnitValues& values)
{
    for (const CIncomplete& record : table.Incomplete()) {
        const int r = unit.firstRecord + record.record;
        SCOPED_TRACE(testing::Message() << "record " << r);
        const auto at = static_cast<std::size_t>(record.record);
        ASSERT_EQ(values.p[at], drawn.P.values.GetBit(r) ? 1 : 0);
        const std::uint32_t offset = values.current[at] - table.FirstRows()[record.record];
        for (int e = 0; e < record.missing; ++e) {
            const int j = table.EntryVariable(record.firstEntry + static_cast<std::size_t>(e));
            const std::uint64_t* words =
                values.directRows.data() + (record.direct ? table.DirectWord(record.record) : 0);
            const bool value = record.direct ? ((words[j / 64] >> (j % 64)) & 1) != 0
                                             : ((offset >> (e + (record.pMissing ? 1 : 0))) & 1) != 0;
            ASSERT_EQ(value, drawn.X.values.GetBit(drawn.Cell(r, j))) << "variable " << j;
        }
        const engine::CRowPrediction& row = table.Row(values.current[at]);
        const auto predict = [&](const CLogisticModel& model) {
            return Predict(drawn.X.values, drawn.Cell(r, 0), drawn.nVariables, model.coefficients.GetData());
        };
        for (int slot = 0; slot < kRowFigures; ++slot) {
            const EFigure figure = kRowFigureList[static_cast<std::size_t>(slot)];
            if (kModelFigures[figure].population == kP0Records && values.p[at] != 0) {
                ASSERT_EQ(row.value[slot], 0.0);
            } else {
                ASSERT_EQ(row.value[slot], predict(CoefficientsOf(in.store, figure))) << kModelFigures[figure].header;
            }
        }
    }
}

// Pass after pass, every unit drawn from its own place in the stream gives
// the values that DrawMissing gives drawing the whole data set in order: the
// POA flags from the X values of the pass before, the X entries from their
// tables, records evaluated directly included.  Passes after the first that
// move only the records whose draws changed give the same values, whether
// the changes are found as the draws are stepped or after.
TEST(CDrawPlanTest, PassesDrawWhatDrawMissingDraws)
{
    const struct {
        bool changesOnly;
        bool fusedMarks;
        const char* note;
    } kModes[] = {
        {false, false, "every pass gathers every row"},
        {true, false, "later passes move the changed rows"},
        {true, true, "later passes move the changed rows, found as the draws are stepped"},
    };
    for (const auto& mode : kModes) {
        SCOPED_TRACE(mode.note);
        if (mode.fusedMarks && !engine::CDrawPlan::FusedMarksAvailable()) continue;
        for (const enginetest::CShape& shape : kShapes) {
            SCOPED_TRACE(shape.note);
            enginetest::CEngineInputs in(shape);
            enginetest::CEngineInputs reference(shape);
            CRandomStream start;
            const engine::CRowModels models(CPredictionInput{in.data, in.store, start});
            std::vector<CUnit> units = UnitsOf(in.data, 200);
            const CStreamPlan streams = CStreamPlan::Of(start, engine::SetDrawOffsets(in.data, units, 2), shape.passes);
            std::vector<engine::CRowTable> tables;
            std::vector<engine::CDrawPlan> plans;
            std::vector<CUnitValues> values(units.size());
            std::vector<CRandomStream> passStarts;
            for (std::size_t u = 0; u < units.size(); ++u) {
                tables.emplace_back(models);
                plans.emplace_back(mode.fusedMarks);
                tables[u].Build(units[u], values[u]);
                plans[u].Build(tables[u]);
                passStarts.push_back(CStreamPlan::UnitStart(streams.hospitalStart, units[u]));
            }
            CRandomStream straight;
            for (int pass = 0; pass < shape.passes; ++pass) {
                SCOPED_TRACE(pass);
                DrawMissing(reference.data, reference.store, straight);
                for (std::size_t u = 0; u < units.size(); ++u) {
                    if (mode.changesOnly && pass > 0) plans[u].DrawNextPass(passStarts[u], tables[u], values[u]);
                    else plans[u].DrawPass(passStarts[u], tables[u], values[u]);
                    passStarts[u].Jump(streams.passJump);
                    ExpectValuesOf(in, reference.data, tables[u], units[u], values[u]);
                }
            }
        }
    }
}

// A block of passes run record by record draws and adds what the same
// passes drawn one after another and added record by record give: the same
// values after every block and the same sums, for full blocks and a short
// one, records with drawn POA flags, large tables and direct records.
TEST(CDrawPlanTest, BlocksDrawAndAddWhatPassesDo)
{
    const int passes = 2 * engine::kBlockPasses + 3;
    for (const enginetest::CShape& shape : kShapes) {
        SCOPED_TRACE(shape.note);
        enginetest::CEngineInputs in(shape);
        CRandomStream start;
        const engine::CRowModels models(CPredictionInput{in.data, in.store, start});
        std::vector<CUnit> units = UnitsOf(in.data, 250);
        const CStreamPlan streams = CStreamPlan::Of(start, engine::SetDrawOffsets(in.data, units, 2), passes);
        for (const CUnit& unit : units) {
            SCOPED_TRACE(unit.firstRecord);
            engine::CRowTable passTable(models);
            engine::CRowTable blockTable(models);
            CUnitValues byPass;
            CUnitValues byBlock;
            passTable.Build(unit, byPass);
            blockTable.Build(unit, byBlock);
            engine::CDrawPlan passPlan;
            engine::CDrawPlan blockPlan;
            passPlan.Build(passTable);
            blockPlan.Build(blockTable);
            engine::CRecordSums passSums;
            engine::CRecordSums blockSums;
            passSums.Begin(unit.RecordCount(), passTable.ZPredictions());
            blockSums.Begin(unit.RecordCount(), blockTable.ZPredictions());
            CRandomStream passStart = CStreamPlan::UnitStart(streams.recordStart, unit);
            for (int pass = 0; pass < passes; pass += engine::kBlockPasses) {
                const int block = std::min(engine::kBlockPasses, passes - pass);
                blockPlan.DrawBlock(passStart, streams.passJump, block);
                blockPlan.AddBlock(block, blockTable, byBlock, blockSums);
                for (int b = 0; b < block; ++b) {
                    passPlan.DrawPass(passStart, passTable, byPass);
                    passStart.Jump(streams.passJump);
                    const engine::CPassView view{passTable.Rows(), byPass.current.data(), byPass.p.data(),
                                                 passTable.Outcomes()};
                    for (const CIncomplete& record : passTable.Incomplete()) passSums.Add(record.record, view);
                }
                SCOPED_TRACE(pass);
                ASSERT_EQ(byBlock.p, byPass.p);
                ASSERT_EQ(byBlock.current, byPass.current);
                ASSERT_EQ(byBlock.directRows, byPass.directRows);
            }
            for (int i = 0; i < unit.RecordCount(); ++i) {
                const engine::CRecordSum& block = blockSums.Of(i);
                const engine::CRecordSum& byPasses = passSums.Of(i);
                ASSERT_EQ(std::memcmp(block.sum, byPasses.sum, sizeof block.sum), 0) << "record " << i;
                ASSERT_EQ(block.p0, byPasses.p0) << "record " << i;
            }
        }
    }
}

// The record stage starts where the hospital stage's draws end, and the
// stream ends past both stages' draws, as DrawMissing leaves it.
TEST(CDrawPlanTest, StagesStartAndEndWhereTheStraightforwardDrawsDo)
{
    for (const enginetest::CShape& shape : kShapes) {
        SCOPED_TRACE(shape.note);
        enginetest::CEngineInputs in(shape);
        std::vector<CUnit> units = UnitsOf(in.data, 100);
        CRandomStream start;
        start.Advance(12345);  // a computation need not start at the stream's start
        const CStreamPlan streams = CStreamPlan::Of(start, engine::SetDrawOffsets(in.data, units, 4), shape.passes);
        CRandomStream straight = start;
        const auto expectAt = [&](const CRandomStream& planned, const char* note) {
            SCOPED_TRACE(note);
            EXPECT_EQ(planned.GetZ(), straight.GetZ());
            EXPECT_EQ(planned.GetW(), straight.GetW());
        };
        expectAt(streams.hospitalStart, "hospital stage");
        for (int pass = 0; pass < shape.passes; ++pass) DrawMissing(in.data, in.store, straight);
        expectAt(streams.recordStart, "record stage");
        for (int pass = 0; pass < shape.passes; ++pass) DrawMissing(in.data, in.store, straight);
        expectAt(streams.end, "after both stages");
    }
}

}  // namespace
