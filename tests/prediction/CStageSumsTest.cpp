// CStageSumsTest.cpp - the stage sums against adding the figures one by one
#include "prediction/engine/CStageSums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "input/CDataSet.h"
#include "prediction/CRates.h"

namespace {

using engine::CPassView;
using engine::CRowPrediction;

bool SameBits(const CAverage& a, const CAverage& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every hospital's observed and per-hospital figures are the same doubles.
void ExpectSameHospitalBits(const CHospitalRates& actual, const CHospitalRates& expected, int hospitals)
{
    for (int h = 0; h < hospitals; ++h) {
        SCOPED_TRACE(h);
        for (int k = 0; k < kPopulationCount; ++k) {
            EXPECT_TRUE(SameBits(actual.observed[k][h], expected.observed[k][h]));
        }
        for (const CModelFigure& figure : kModelFigures) {
            if (!PerHospital(figure)) continue;
            EXPECT_TRUE(SameBits(actual.figures[figure.figure][h], expected.figures[figure.figure][h]))
                << figure.header;
        }
    }
}

// Random passes over records whose predictions differ from row to row and
// in magnitude, so that sums added in another order round differently.  The
// table keeps the engine's layout: two rows per record, P = 0 then P = 1,
// the P = 0 figures +0.0 in the second.
struct CRandomPasses {
    CRandomPasses(int records, int rowsPerRecord, int passes, unsigned seed)
        : count(records), outcome(static_cast<std::size_t>(records))
    {
        std::mt19937_64 generator(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const auto prediction = [&] { return unit(generator) * (unit(generator) < 0.1 ? 1e-6 : 1.0); };
        for (int r = 0; r < records; ++r) {
            outcome[static_cast<std::size_t>(r)] = unit(generator) < 0.3 ? 1 : 0;
            for (int slot = 0; slot < kZFigures; ++slot) zPredictions.push_back(prediction());
            for (int k = 0; k < rowsPerRecord; ++k) {
                CRowPrediction row;
                for (double& value : row.value) value = prediction();
                table.push_back(row);
                for (int slot = 0; slot < kRowFigures; ++slot) {
                    if (kModelFigures[kRowFigureList[slot]].population == kP0Records) row.value[slot] = 0.0;
                }
                table.push_back(row);
            }
        }
        for (int pass = 0; pass < passes; ++pass) {
            std::vector<std::uint32_t> rows;
            std::vector<unsigned char> ps;
            for (int r = 0; r < records; ++r) {
                const bool p = unit(generator) < 0.3;
                const auto k = static_cast<std::uint32_t>(unit(generator) * rowsPerRecord);
                rows.push_back(static_cast<std::uint32_t>(2 * (r * rowsPerRecord + static_cast<int>(k))) + (p ? 1 : 0));
                ps.push_back(p ? 1 : 0);
            }
            current.push_back(rows);
            p.push_back(ps);
        }
    }

    CPassView View(int pass) const
    {
        const auto at = static_cast<std::size_t>(pass);
        return {table.data(), current[at].data(), p[at].data(), outcome.data()};
    }

    int count;
    std::vector<unsigned char> outcome;
    std::vector<double> zPredictions;  // kZFigures per record
    std::vector<CRowPrediction> table;
    std::vector<std::vector<std::uint32_t>> current;  // per pass
    std::vector<std::vector<unsigned char>> p;        // per pass
};

// What record i adds to figure f in a pass, added one by one as the
// straightforward evaluation adds it, where it takes the record's prediction.
void AddOne(CAverage& average, const CRandomPasses& passes, const CPassView& view, int i, const CModelFigure& figure,
            int pass)
{
    const auto k = static_cast<std::size_t>(i);
    if (!TakesPrediction(figure, pass, view.p[k] == 0)) return;
    average.Add(figure.row == ERow::Z
                    ? passes.zPredictions[k * kZFigures + static_cast<std::size_t>(0)]
                    : passes.table[view.current[k]].value[RowSlot(figure.figure)]);
}

// A hospital's figures are added pass by pass and, within a pass, record by
// record, "Y" and "Y|Z" in the first pass only, the P = 0 figures where P is 0,
// whether its pass is added alone or beside the unit's other hospitals.
TEST(CStageSumsTest, HospitalSumsAddEveryRecordOfEveryPassInOrder)
{
    const CRandomPasses passes(700, 3, 23, 11);
    const std::vector<int> starts{0, 1, 240, 241, 650, 690, 695, 700};  // uneven hospitals, two of one record
    const int hospitals = static_cast<int>(starts.size()) - 1;
    static_assert(kZFigures == 1, "AddOne reads one Z prediction per record");
    CDataSet shape;
    shape.nHospitals = hospitals;
    CHospitalRates actual;
    CHospitalRates together;
    CHospitalRates expected;
    ResetRates(shape, actual);
    ResetRates(shape, together);
    ResetRates(shape, expected);
    for (int pass = 0; pass < static_cast<int>(passes.current.size()); ++pass) {
        const CPassView view = passes.View(pass);
        engine::AddHospitalsPass(together, 0, hospitals, starts.data(), view, passes.zPredictions.data(), pass == 0);
        for (int h = 0; h < hospitals; ++h) {
            const auto at = static_cast<std::size_t>(h);
            engine::AddHospitalPass(actual, h, starts[at], starts[at + 1], view, passes.zPredictions.data(),
                                    pass == 0);
            for (int i = starts[at]; i < starts[at + 1]; ++i) {
                const auto k = static_cast<std::size_t>(i);
                const double y = passes.outcome[k];
                if (pass == 0) expected.observed[kAllRecords][h].Add(y);
                if (view.p[k] == 0) expected.observed[kP0Records][h].Add(y);
                for (const CModelFigure& figure : kModelFigures) {
                    if (PerHospital(figure)) AddOne(expected.figures[figure.figure][h], passes, view, i, figure, pass);
                }
            }
        }
    }
    for (const CHospitalRates* rates : {&actual, &together}) ExpectSameHospitalBits(*rates, expected, hospitals);
}

// The hospitals' sums added side by side, each hospital taking a free place
// as soon as one is done, equal those of the straightforward evaluation for
// layouts that fill, drain and refill the places in every order: a single
// hospital, many hospitals of one record, empty hospitals, a large hospital
// after small ones and one before them; also when the records that the last
// hospital adds alone are left to the caller, who adds them in two runs.
TEST(CStageSumsTest, HospitalsSideBySideAddAsOneAtATime)
{
    struct Row {
        std::vector<int> starts;
        const char* note;
    };
    const Row rows[] = {
        {{0, 300}, "one hospital"},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "more hospitals of one record than places"},
        {{0, 0, 5, 5, 5, 90, 90}, "empty hospitals among others"},
        {{0, 3, 6, 9, 12, 15, 18, 21, 300}, "a large hospital after small ones"},
        {{0, 280, 283, 286, 289, 292, 295, 298, 300}, "a large hospital before small ones"},
        {{0, 60, 120, 180, 240, 300}, "equal hospitals, one more than the places"},
        {{0, 290, 300, 300}, "an empty hospital last"},
    };
    const CRandomPasses passes(300, 2, 9, 5);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        const int hospitals = static_cast<int>(row.starts.size()) - 1;
        CDataSet shape;
        shape.nHospitals = hospitals;
        CHospitalRates together;
        CHospitalRates tailed;
        CHospitalRates expected;
        ResetRates(shape, together);
        ResetRates(shape, tailed);
        ResetRates(shape, expected);
        for (int pass = 0; pass < static_cast<int>(passes.current.size()); ++pass) {
            const CPassView view = passes.View(pass);
            engine::AddHospitalsPass(together, 0, hospitals, row.starts.data(), view, passes.zPredictions.data(),
                                     pass == 0);
            engine::CLoneChain tail;
            if (engine::AddHospitalsPassLeavingTail(tailed, 0, hospitals, row.starts.data(), view,
                                                    passes.zPredictions.data(), pass == 0, nullptr, tail)) {
                tail.Add(0, tail.count / 2);
                tail.Add(tail.count / 2, tail.count);
                engine::EndTailPass(tailed, tail);
            }
            for (int h = 0; h < hospitals; ++h) {
                const auto at = static_cast<std::size_t>(h);
                for (int i = row.starts[at]; i < row.starts[at + 1]; ++i) {
                    const double y = passes.outcome[static_cast<std::size_t>(i)];
                    if (pass == 0) expected.observed[kAllRecords][h].Add(y);
                    if (view.p[static_cast<std::size_t>(i)] == 0) expected.observed[kP0Records][h].Add(y);
                    for (const CModelFigure& figure : kModelFigures) {
                        if (PerHospital(figure)) AddOne(expected.figures[figure.figure][h], passes, view, i, figure, pass);
                    }
                }
            }
        }
        for (const CHospitalRates* rates : {&together, &tailed}) ExpectSameHospitalBits(*rates, expected, hospitals);
    }
}

// With the P = 0 counts of the records whose P value bit is read made once,
// a pass that counts only the records whose POA flag it draws gives the
// figures of counting every record, whichever records are drawn.
TEST(CStageSumsTest, FixedP0CountsGiveTheFiguresOfCountingEveryRecord)
{
    struct Row {
        int every;  // record i is drawn when i % every == 0; 0: none
        const char* note;
    };
    const Row rows[] = {
        {0, "no POA flag drawn"},
        {1, "every POA flag drawn"},
        {3, "every third POA flag drawn"},
        {240, "the first record of some hospitals drawn"},
    };
    const std::vector<int> starts{0, 1, 240, 241, 650, 690, 695, 700};
    const int hospitals = static_cast<int>(starts.size()) - 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        CRandomPasses passes(700, 3, 12, 17);
        std::vector<std::uint32_t> drawn;
        for (int i = 0; i < passes.count; ++i) {
            if (row.every > 0 && i % row.every == 0) drawn.push_back(static_cast<std::uint32_t>(i));
        }
        // A record whose P is read keeps its first pass's bit, and its rows follow it.
        for (std::size_t pass = 1; pass < passes.p.size(); ++pass) {
            for (int i = 0; i < passes.count; ++i) {
                if (std::binary_search(drawn.begin(), drawn.end(), static_cast<std::uint32_t>(i))) continue;
                const auto k = static_cast<std::size_t>(i);
                passes.p[pass][k] = passes.p[0][k];
                passes.current[pass][k] = (passes.current[pass][k] & ~1u) | passes.p[0][k];
            }
        }
        engine::CFixedP0 fixed;
        fixed.Build(hospitals, starts.data(), drawn, passes.p[0].data(), passes.outcome.data());
        CDataSet shape;
        shape.nHospitals = hospitals;
        CHospitalRates counted;
        CHospitalRates everyRecord;
        ResetRates(shape, counted);
        ResetRates(shape, everyRecord);
        for (int pass = 0; pass < static_cast<int>(passes.current.size()); ++pass) {
            const CPassView view = passes.View(pass);
            engine::AddHospitalsPass(counted, 0, hospitals, starts.data(), view, passes.zPredictions.data(), pass == 0,
                                     &fixed);
            engine::AddHospitalsPass(everyRecord, 0, hospitals, starts.data(), view, passes.zPredictions.data(),
                                     pass == 0);
        }
        ExpectSameHospitalBits(counted, everyRecord, hospitals);
    }
}

// A record's figures are added pass by pass, whether a pass is added at once
// or a run of passes is added with the record's sums held apart, for runs of
// many passes and of few.
TEST(CStageSumsTest, RecordSumsAddEveryPassInOrder)
{
    const int passCount = 41;
    const int runs[] = {16, 16, 1, 7};  // the passes after the first
    const CRandomPasses passes(300, 4, passCount, 12);
    engine::CRecordSums sums;
    sums.Begin(passes.count, passes.zPredictions.data());
    for (int i = 0; i < passes.count; ++i) sums.Add(i, passes.View(0));
    int pass = 1;
    for (const int run : runs) {
        // Every third record is added pass by pass, the others a run at a time.
        for (int b = 0; b < run; ++b) {
            for (int i = 0; i < passes.count; i += 3) sums.Add(i, passes.View(pass + b));
        }
        for (int i = 0; i < passes.count; ++i) {
            if (i % 3 == 0) continue;
            engine::CRecordRun records(sums.Records()[i]);
            for (int b = 0; b < run; ++b) {
                const CPassView view = passes.View(pass + b);
                records.Add(view.table[view.current[i]], view.p[i]);
            }
            records.Close(run);
        }
        pass += run;
    }
    ASSERT_EQ(pass, passCount);
    for (int i = 0; i < passes.count; ++i) {
        SCOPED_TRACE(i);
        CAverage expected[kFigureCount];
        for (int pass = 0; pass < passCount; ++pass) {
            for (const CModelFigure& figure : kModelFigures) {
                AddOne(expected[figure.figure], passes, passes.View(pass), i, figure, pass);
            }
        }
        CAverage actual[kFigureCount];
        CAverage* targets[kFigureCount];
        for (int f = 0; f < kFigureCount; ++f) targets[f] = &actual[f];
        sums.Finish(i, passCount, targets, 0);
        for (int f = 0; f < kFigureCount; ++f) {
            SCOPED_TRACE(kModelFigures[f].header);
            expected[f].Finish();
            EXPECT_TRUE(SameBits(actual[f], expected[f]));
        }
    }
}

}  // namespace
