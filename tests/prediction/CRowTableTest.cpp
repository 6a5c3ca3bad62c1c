// CRowTableTest.cpp - the row table against Predict on every row a record can take
#include "prediction/engine/CRowTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "EngineInputs.h"
#include "numerics/CRandomStream.h"
#include "prediction/CRates.h"
#include "prediction/Predictor.h"
#include "prediction/RowBits.h"

namespace {

using engine::CIncomplete;
using engine::CRowPrediction;
using engine::CUnit;
using engine::CUnitValues;

// The row figures' predictions of an X row as Predict gives them, with the
// figures of the P = 0 records +0.0 where p is 1.
CRowPrediction Straightforward(const enginetest::CEngineInputs& in, const Qor::CBitArray& row, bool p)
{
    CRowPrediction prediction;
    for (int slot = 0; slot < kRowFigures; ++slot) {
        const EFigure figure = kRowFigureList[static_cast<std::size_t>(slot)];
        const bool absent = p && kModelFigures[figure].population == kP0Records;
        prediction.value[slot] =
            absent ? 0.0 : Predict(row, 0, in.data.nVariables, CoefficientsOf(in.store, figure).coefficients.GetData());
    }
    return prediction;
}

void ExpectRow(const CRowPrediction& actual, const CRowPrediction& expected)
{
    // Bit for bit: a sum added in another order differs in its last bits,
    // and an absent figure must be +0.0, which the sums add without a test.
    for (int slot = 0; slot < kRowFigures; ++slot) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(actual.value[slot]), std::bit_cast<std::uint64_t>(expected.value[slot]))
            << kModelFigures[kRowFigureList[slot]].header << ": " << actual.value[slot] << " against "
            << expected.value[slot];
    }
}

// Record r's X row as read, into a bit array of its own.
void RowOf(const CDataSet& data, int r, Qor::CBitArray& row)
{
    row.SetSize(data.nVariables);
    for (int j = 0; j < data.nVariables; ++j) row.PutBit(j, data.X.values.GetBit(data.Cell(r, j)));
}

// Every pattern of the missing entries of a tabulated record, and both
// values of a drawn POA flag, made in an order no pass follows: the rows made
// with the table and those made as a pass lands on them predict as Predict.
void ExpectPatternRows(const enginetest::CEngineInputs& in, engine::CRowTable& table, const CIncomplete& record)
{
    const CDataSet& data = in.data;
    const int r = record.record;
    const std::uint32_t first = table.FirstRows()[r];
    Qor::CBitArray row;
    RowOf(data, r, row);
    for (std::uint32_t pattern = 0; pattern < (1u << record.missing); ++pattern) {
        for (int e = 0; e < record.missing; ++e) {
            row.PutBit(table.EntryVariable(record.firstEntry + static_cast<std::size_t>(e)), ((pattern >> e) & 1) != 0);
        }
        for (const bool p : {false, true}) {
            if (!record.pMissing && p != data.P.values.GetBit(r)) continue;
            const std::uint32_t at = record.pMissing ? first + (pattern << 1) + (p ? 1 : 0) : first + pattern;
            table.EnsureRow(static_cast<std::uint32_t>(r), at, p ? 1 : 0);
            ExpectRow(table.Row(at), Straightforward(in, row, p));
            if (record.pMissing) {
                EXPECT_EQ(table.DrawnPoaBelow(at),
                          CRandomStream::BitsBelow(Straightforward(in, row, p).value[engine::kPoaDrawSlot]));
            }
        }
    }
}

// Every row of every record, for rows of less than one word, of one word and
// of two, with complete, tabulated and direct records: the table's four
// predictions and POA limit are those of Predict on that row.
TEST(CRowTableTest, EveryRowPredictsAsPredictDoes)
{
    const enginetest::CShape shapes[] = {
        {{"short rows", 300, 5, 4, 0.2, 0.3, 3}, false},
        {{"one word", 400, 64, 6, 0.03, 0.2, 3}, false},
        {{"two words", 400, 90, 6, 0.02, 0.2, 3}, false},
        {{"large tables", 300, 24, 4, 0.35, 0.3, 3}, false},
        {{"mostly drawn POA flags, up to three entries", 400, 12, 4, 0.12, 0.7, 3}, false},
    };
    for (const enginetest::CShape& shape : shapes) {
        SCOPED_TRACE(shape.note);
        enginetest::CEngineInputs in(shape);
        const CDataSet& data = in.data;
        CRandomStream unused;
        const engine::CRowModels models(CPredictionInput{in.data, in.store, unused});
        engine::CRowTable table(models);
        CUnitValues values;
        const CUnit unit{0, data.nHospitals, 0, data.nRecords, 0};
        table.Build(unit, values);
        ASSERT_EQ(values.current.size(), static_cast<std::size_t>(data.nRecords));
        Qor::CBitArray row;
        for (int r = 0; r < data.nRecords; ++r) {
            SCOPED_TRACE(r);
            for (int slot = 0; slot < kZFigures; ++slot) {
                const CLogisticModel& model = CoefficientsOf(in.store, kZFigureList[static_cast<std::size_t>(slot)]);
                EXPECT_EQ(table.ZPredictions()[r * kZFigures + slot],
                          Predict(data.Z, data.Cell(r, 0), data.nVariables, model.coefficients.GetData()));
            }
            EXPECT_EQ(table.Outcomes()[r], data.Y.GetBit(r) ? 1 : 0);
            EXPECT_EQ(values.p[static_cast<std::size_t>(r)], data.P.values.GetBit(r) ? 1 : 0);
            RowOf(data, r, row);
            const bool p = data.P.values.GetBit(r);
            const std::uint32_t current = values.current[static_cast<std::size_t>(r)];
            ExpectRow(table.Row(current), Straightforward(in, row, p));
            EXPECT_EQ(table.PoaBelow(current), CRandomStream::BitsBelow(Straightforward(in, row, p).value[engine::kPoaDrawSlot]));
        }
        // Every pattern of the missing entries of every tabulated record, and
        // both values of a drawn POA flag, made in an order no pass follows.
        int tabulated = 0;
        int large = 0;  // tables beyond the small ones, whose rows are made as passes land on them
        int direct = 0;
        for (const CIncomplete& record : table.Incomplete()) {
            SCOPED_TRACE(record.record);
            if (record.direct) {
                ++direct;
                EXPECT_GT(record.missing, engine::kSmallTableBits);
                continue;
            }
            ++tabulated;
            if (record.missing > engine::kSmallTableBits) ++large;
            ExpectPatternRows(in, table, record);
        }
        EXPECT_GT(tabulated, 0);
        if (shape.missingX > 0.3) {
            EXPECT_GT(large, 0) << "no large table";
        }
        if (shape.variables > engine::kTableBits + 1) {
            EXPECT_GT(direct, 0) << "no record is evaluated directly";
        }
    }
}

// A large table makes with it its likeliest row and those one likely entry
// away, a count of rows that follows how many of the record's entries are
// nearly certain: with more and more of the variables' values nearly certain,
// records take every count from one row to the most, and every row, made
// with the table or later, predicts as Predict.
TEST(CRowTableTest, LargeTablesPredictAsPredictForEveryCountOfLikelyRows)
{
    struct Row {
        int uncertainEvery;  // variable j keeps its probabilities when j % uncertainEvery == 0
        const char* note;
    };
    const Row rows[] = {
        {1, "no entry nearly certain"},
        {2, "every other variable nearly certain"},
        {4, "three variables in four nearly certain"},
        {1000, "every variable but the first nearly certain"},
    };
    std::vector<bool> uncertainCounts(engine::kTableBits + 1, false);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        enginetest::CEngineInputs in(enginetest::CShape{{"large tables", 600, 24, 4, 0.35, 0.3, 3}, false});
        for (int j = 0; j < in.data.nVariables; ++j) {
            if (j % row.uncertainEvery == 0) continue;
            in.store.xGivenZ[j].t[1][0] = j % 2 == 0 ? 0.001 : 0.999;
            in.store.xGivenZ[j].t[1][1] = j % 3 == 0 ? 0.999 : 0.001;
        }
        CRandomStream unused;
        const engine::CRowModels models(CPredictionInput{in.data, in.store, unused});
        engine::CRowTable table(models);
        CUnitValues values;
        table.Build(CUnit{0, in.data.nHospitals, 0, in.data.nRecords, 0}, values);
        for (const CIncomplete& record : table.Incomplete()) {
            if (record.direct || record.missing <= engine::kEagerBits) continue;
            SCOPED_TRACE(record.record);
            int uncertain = 0;
            for (int e = 0; e < record.missing; ++e) {
                const double t = table.EntryThreshold(record.firstEntry + static_cast<std::size_t>(e));
                uncertain += std::min(t, 1.0 - t) >= 1.0 / 256 ? 1 : 0;
            }
            uncertainCounts[static_cast<std::size_t>(uncertain)] = true;
            ExpectPatternRows(in, table, record);
        }
    }
    for (int count = 0; count <= engine::kTableBits; ++count) {
        EXPECT_TRUE(uncertainCounts[static_cast<std::size_t>(count)]) << count << " likely entries";
    }
}

// A table's storage serves unit after unit: rows left from a larger unit
// before must not pass for rows of the next one that no pass has made yet.
TEST(CRowTableTest, StorageOfAnEarlierUnitLeavesNoRows)
{
    const enginetest::CShape shape{{"large tables", 300, 24, 4, 0.35, 0.3, 3}, false};
    enginetest::CEngineInputs in(shape);
    const CDataSet& data = in.data;
    CRandomStream unused;
    const engine::CRowModels models(CPredictionInput{in.data, in.store, unused});
    engine::CRowTable reused(models);
    engine::CRowTable fresh(models);
    CUnitValues values;
    reused.Build(CUnit{0, data.nHospitals, 0, data.nRecords, 0}, values);
    // Every row of the whole data made, then a later unit that starts elsewhere.
    for (const CIncomplete& record : reused.Incomplete()) {
        if (record.direct) continue;
        const std::uint32_t first = reused.FirstRows()[record.record];
        const std::uint32_t rows = 1u << (record.missing + (record.pMissing ? 1 : 0));
        const unsigned char p = data.P.values.GetBit(record.record) ? 1 : 0;
        for (std::uint32_t at = first; at < first + rows; ++at) {
            const unsigned char rowP = record.pMissing ? static_cast<unsigned char>((at - first) & 1) : p;
            reused.EnsureRow(static_cast<std::uint32_t>(record.record), at, rowP);
        }
    }
    const CUnit later{data.nHospitals / 2, data.nHospitals, data.hospitalStart[data.nHospitals / 2], data.nRecords, 0};
    CUnitValues freshValues;
    reused.Build(later, values);
    fresh.Build(later, freshValues);
    ASSERT_EQ(reused.RowCount(), fresh.RowCount());
    int large = 0;
    for (const CIncomplete& record : fresh.Incomplete()) {
        SCOPED_TRACE(record.record);
        if (record.direct) continue;
        large += record.missing > engine::kEagerBits ? 1 : 0;
        const auto i = static_cast<std::uint32_t>(record.record);
        const std::uint32_t first = fresh.FirstRows()[i];
        const std::uint32_t rows = 1u << (record.missing + (record.pMissing ? 1 : 0));
        const unsigned char p = data.P.values.GetBit(later.firstRecord + record.record) ? 1 : 0;
        for (std::uint32_t at = first; at < first + rows; ++at) {
            const unsigned char rowP = record.pMissing ? static_cast<unsigned char>((at - first) & 1) : p;
            fresh.EnsureRow(i, at, rowP);
            reused.EnsureRow(i, at, rowP);
            ExpectRow(reused.Row(at), fresh.Row(at));
            EXPECT_EQ(reused.PoaBelow(at), fresh.PoaBelow(at));
            if (record.pMissing) {
                EXPECT_EQ(reused.DrawnPoaBelow(at), fresh.DrawnPoaBelow(at));
            }
        }
    }
    EXPECT_GT(large, 0) << "no large table in the later unit";
}

// The missing entries of an incomplete record, in variable order, with the
// X-given-Z probability of each for the record's Z entry.
TEST(CRowTableTest, ListsTheMissingEntriesInVariableOrder)
{
    const enginetest::CShape shape{{"entries", 200, 9, 3, 0.3, 0.3, 2}, false};
    enginetest::CEngineInputs in(shape);
    const CDataSet& data = in.data;
    CRandomStream unused;
    const engine::CRowModels models(CPredictionInput{in.data, in.store, unused});
    engine::CRowTable table(models);
    CUnitValues values;
    table.Build(CUnit{0, data.nHospitals, 0, data.nRecords, 0}, values);
    std::size_t entry = 0;
    int r = 0;
    for (const CIncomplete& record : table.Incomplete()) {
        for (; r < record.record; ++r) EXPECT_FALSE(data.incomplete.GetBit(r)) << r;
        EXPECT_EQ(record.pMissing, data.P.missing.GetBit(r));
        EXPECT_EQ(record.firstEntry, entry);
        int missing = 0;
        for (int j = 0; j < data.nVariables; ++j) {
            if (!data.X.missing.GetBit(data.Cell(r, j))) continue;
            EXPECT_EQ(table.EntryVariable(entry), j);
            EXPECT_EQ(table.EntryThreshold(entry), in.store.xGivenZ[j].t[1][data.Z.GetBit(data.Cell(r, j)) ? 1 : 0]);
            ++entry;
            ++missing;
        }
        EXPECT_EQ(record.missing, missing);
        ++r;
    }
}

}  // namespace
