// ShrunkenRatiosTest.cpp - the store of every pass's predictions, and the random-effects figures pooled over passes
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "prediction/CPassEngine.h"
#include "report/CPassStore.h"
#include "report/CaterpillarPlot.h"
#include "report/ShrunkenRatios.h"
#include "StraightPasses.h"

namespace {

using reporttest::CShape;

// Every pass's records of each stored population, built the plain way.
class CRecordingObserver final : public CPassObserver {
public:
    explicit CRecordingObserver(const CDataSet& data) : m_data(data) {}

    void OnHospitalPass(const CHospitalPass& f) override
    {
        for (int i = 0; i < f.count; ++i) {
            const int r = f.firstRecord + i;
            const bool event = m_data.Y.GetBit(r);
            Record(f.pass, r).push_back({f.predictions[kFigureYGivenX][i], event, true});
            Record(f.pass, r).push_back({f.predictions[kFigureYGivenXP0][i], event, f.p0[i] != 0});
            Record(f.pass, r).push_back({f.predictions[kFigureYGivenXP0Mcmc][i], event, f.p0[i] != 0});
        }
    }

    CGroupedRecords Group(EStoredPopulation population, int pass) const
    {
        CGroupedRecords records;
        for (int h = 0; h < m_data.nHospitals; ++h) {
            for (int r = m_data.hospitalStart[h]; r < m_data.hospitalStart[h + 1]; ++r) {
                const CEntry& e = m_entries.at(Key(pass, r))[static_cast<std::size_t>(population)];
                if (e.member) records.Add(e.prediction, e.event);
            }
            records.EndHospital();
        }
        return records;
    }

private:
    struct CEntry {
        double prediction;
        bool event;
        bool member;
    };
    long long Key(int pass, int r) const { return static_cast<long long>(pass) * m_data.nRecords + r; }
    std::vector<CEntry>& Record(int pass, int r) { return m_entries[Key(pass, r)]; }

    const CDataSet& m_data;
    std::map<long long, std::vector<CEntry>> m_entries;
};

struct CComputed {
    CDataSet data;
    CCoefficientStore store;
    CHospitalRates hospitals;
    CRecordRates records;
};

// The values' bits: a sum that is no number must be one in both.
std::vector<std::uint64_t> Bits(const std::vector<double>& values)
{
    std::vector<std::uint64_t> bits;
    for (double v : values) bits.push_back(std::bit_cast<std::uint64_t>(v));
    return bits;
}

void ExpectSameRecords(const CGroupedRecords& a, const CGroupedRecords& b)
{
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(Bits(a.odds), Bits(b.odds));
    EXPECT_EQ(Bits(a.events), Bits(b.events));
    EXPECT_EQ(Bits(a.offsetLogLik), Bits(b.offsetLogLik));
    EXPECT_EQ(Bits(a.fixedSum), Bits(b.fixedSum));
    EXPECT_EQ(Bits(a.records), Bits(b.records));
    EXPECT_EQ(Bits(a.allEvents), Bits(b.allEvents));
}

TEST(CPassStoreTest, GathersEveryPassAsTheEngineDeliveredIt)
{
    const CShape shapes[] = {
        {"ordinary", 3000, 14, 40, 0.08, 0.1, 7},
        {"many missing entries", 800, 10, 12, 0.5, 0.4, 5},
        {"complete data", 500, 6, 9, 0.0, 0.0, 9},
        {"more passes than one byte counts", 60, 8, 5, 0.4, 0.3, 300},
    };
    for (const CShape& shape : shapes) {
        SCOPED_TRACE(shape.note);
        CComputed straight;
        CComputed engine;
        for (CComputed* c : {&straight, &engine}) {
            reporttest::MakeData(shape, c->data);
            reporttest::MakeCoefficients(shape.variables, c->store);
        }
        const int passes = PassCount(straight.data, shape.passes);
        CRecordingObserver expected(straight.data);
        CRandomStream straightStream;
        reporttest::StraightPasses(straight.data, straight.store, shape.passes, straightStream, expected);
        CPassStore store(engine.data, passes);
        CRandomStream engineStream;
        ComputeRates({engine.data, engine.store, engineStream}, engine.hospitals, engine.records,
                     {.nDraws = shape.passes, .threads = 4, .observer = &store});
        CGroupedRecords gathered;
        for (auto population : {kStoredYGivenX, kStoredP0Set4, kStoredP0Set5}) {
            for (int pass = 0; pass < passes; ++pass) {
                SCOPED_TRACE(pass * 10 + population);
                store.Gather(population, pass, gathered, 3);
                ExpectSameRecords(gathered, expected.Group(population, pass));
                store.GatherEachRecord(population, pass, gathered, 3);
                ExpectSameRecords(gathered, expected.Group(population, pass));
            }
        }
    }
}

// Passes fed to the store by hand, with predictions a fit leaves out (0, 1,
// and in one case no number) among the fitted ones, changing between passes
// in the incomplete records, over hospitals that end inside and at the edges
// of 64-record words.
TEST(CPassStoreTest, GathersPredictionsOutsideTheFitAsThePassesGaveThem)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct CCase {
        const char* note;
        std::vector<double> menu;  // the predictions a record may take
        int passes;
    } cases[] = {
        {"predictions of 0 and 1 among fitted ones", {0.0, 1.0, 0.25, 0.7, 0.999, 1e-300}, 6},
        {"a prediction that is no number", {0.0, 1.0, 0.25, nan, 0.7}, 5},
        {"more passes than one byte counts", {0.0, 1.0, 0.25, 0.7}, 300},
    };
    const std::vector<int> starts = {0, 1, 64, 65, 200, 328, 329, 400};
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.note);
        CDataSet data;
        std::mt19937_64 generator(99);
        testsupport::MakeRecords({"", starts.back(), 2, 0, 0.0, 0.0, c.passes}, data, generator, 0);
        testsupport::SetHospitals(data, starts);
        data.incomplete.SetSize(data.nRecords);
        for (int r = 0; r < data.nRecords; ++r) data.incomplete.PutBit(r, r % 3 != 0);
        CPassStore store(data, c.passes);
        CRecordingObserver expected(data);
        std::uniform_int_distribution<std::size_t> pick(0, c.menu.size() - 1);
        // By record; a complete record keeps its first pass's values.
        const auto records = static_cast<std::size_t>(data.nRecords);
        std::vector<double> figures[kFigureCount];
        for (EFigure figure : {kFigureYGivenX, kFigureYGivenXP0, kFigureYGivenXP0Mcmc}) figures[figure].resize(records);
        std::vector<unsigned char> p0(records);
        for (int pass = 0; pass < c.passes; ++pass) {
            for (int r = 0; r < data.nRecords; ++r) {
                if (pass != 0 && !data.incomplete.GetBit(r)) continue;
                for (EFigure figure : {kFigureYGivenX, kFigureYGivenXP0, kFigureYGivenXP0Mcmc}) {
                    figures[figure][static_cast<std::size_t>(r)] = c.menu[pick(generator)];
                }
                p0[static_cast<std::size_t>(r)] = generator() % 3 != 0 ? 1 : 0;
            }
            for (int h = 0; h < data.nHospitals; ++h) {
                const int first = data.hospitalStart[h];
                CHospitalPass hospitalPass{pass, h, first, data.hospitalStart[h + 1] - first, {}, p0.data() + first};
                for (EFigure figure : {kFigureYGivenX, kFigureYGivenXP0, kFigureYGivenXP0Mcmc}) {
                    hospitalPass.predictions[figure] = figures[figure].data() + first;
                }
                store.OnHospitalPass(hospitalPass);
                expected.OnHospitalPass(hospitalPass);
            }
        }
        CGroupedRecords gathered;
        for (auto population : {kStoredYGivenX, kStoredP0Set4, kStoredP0Set5}) {
            for (int pass = 0; pass < c.passes; ++pass) {
                SCOPED_TRACE(pass * 10 + population);
                store.Gather(population, pass, gathered, 3);
                ExpectSameRecords(gathered, expected.Group(population, pass));
            }
        }
    }
}

// The pooled figures by Rubin's rules, from fits made one pass after the other.
TEST(ShrunkenRatiosTest, PassFitsArePooledByRubinsRules)
{
    const CShape shape{"imputed", 2500, 8, 20, 0.1, 0.15, 4};
    CComputed c;
    reporttest::MakeData(shape, c.data);
    reporttest::MakeCoefficients(shape.variables, c.store);
    const int passes = PassCount(c.data, shape.passes);
    ASSERT_EQ(passes, 4);
    CPassStore store(c.data, passes);
    CRandomStream stream;
    ComputeRates({c.data, c.store, stream}, c.hospitals, c.records, {.nDraws = shape.passes, .threads = 2, .observer = &store});
    CFitSettings settings;
    settings.points = 9;
    settings.threads = 3;
    const CRandomEffects pooled =
        ComputeRandomEffects({c.data, c.store.yGivenZ.coefficients.GetData(), store, settings});
    settings.threads = 1;
    const CRandomEffects single =
        ComputeRandomEffects({c.data, c.store.yGivenZ.coefficients.GetData(), store, settings});
    // Enough threads for the populations to be fitted at the same time.
    settings.threads = 8;
    const CRandomEffects concurrent =
        ComputeRandomEffects({c.data, c.store.yGivenZ.coefficients.GetData(), store, settings});
    settings.threads = 1;

    CFitResult previous;
    std::vector<std::vector<CHospitalEffect>> effects;
    double mu = 0.0;
    CGroupedRecords records;
    for (int pass = 0; pass < passes; ++pass) {
        store.Gather(kStoredP0Set4, pass, records, 1);
        const CFitResult fit = FitRandomEffects(records, settings, &previous);
        mu += fit.mu / passes;
        effects.push_back(HospitalEffects(records, fit, 1));
        previous = fit;
    }
    EXPECT_NEAR(pooled.fits[kYGivenXP0].mu, mu, 1e-14);
    for (int h = 0; h < shape.hospitals; ++h) {
        SCOPED_TRACE(h);
        const auto k = static_cast<std::size_t>(h);
        double mean = 0.0;
        double within = 0.0;
        double logRatio = 0.0;
        for (const auto& pass : effects) {
            mean += pass[k].mean / passes;
            within += pass[k].sd * pass[k].sd / passes;
            logRatio += std::log(pass[k].predicted / pass[k].expected) / passes;
        }
        double between = 0.0;
        for (const auto& pass : effects) between += (pass[k].mean - mean) * (pass[k].mean - mean) / (passes - 1);
        const CShrunkenFigures& f = pooled.hospitals[kYGivenXP0][k];
        ASSERT_TRUE(f.present);
        EXPECT_NEAR(f.mean, mean, 1e-12);
        EXPECT_NEAR(f.sd, std::sqrt(within + (1.0 + 1.0 / passes) * between), 1e-12);
        EXPECT_NEAR(std::log(f.ratio), logRatio, 1e-12);
        EXPECT_LT(f.low, f.ratio);
        EXPECT_GT(f.high, f.ratio);
        // One thread or three: the same bits.
        const CShrunkenFigures& s = single.hospitals[kYGivenXP0][k];
        EXPECT_EQ(f.mean, s.mean);
        EXPECT_EQ(f.sd, s.sd);
        EXPECT_EQ(f.low, s.low);
        EXPECT_EQ(f.smoothedRate, s.smoothedRate);
    }
    for (int p = 0; p < kPopulations; ++p) {
        EXPECT_TRUE(pooled.fits[p].present);
        EXPECT_TRUE(pooled.fits[p].converged);
        EXPECT_EQ(pooled.fits[p].sigma, single.fits[p].sigma);
        EXPECT_EQ(concurrent.fits[p].mu, single.fits[p].mu);
        EXPECT_EQ(concurrent.fits[p].sigma, single.fits[p].sigma);
        EXPECT_EQ(concurrent.fits[p].logLik, single.fits[p].logLik);
        EXPECT_EQ(concurrent.fits[p].iterations, single.fits[p].iterations);
        for (int h = 0; h < shape.hospitals; ++h) {
            const auto k = static_cast<std::size_t>(h);
            EXPECT_EQ(concurrent.hospitals[p][k].mean, single.hospitals[p][k].mean) << "population " << p << " hospital " << h;
            EXPECT_EQ(concurrent.hospitals[p][k].high, single.hospitals[p][k].high) << "population " << p << " hospital " << h;
        }
    }
}

// The store may go once the fits say they read it no longer: a store
// destroyed then leaves every figure as it was (and, under the sanitizers,
// no gather reads freed memory), on one thread and with the populations
// fitted at the same time.
TEST(ShrunkenRatiosTest, StoreCanGoOnceTheLastGathersAreDone)
{
    const CShape shape{"imputed", 1200, 6, 12, 0.1, 0.15, 5};
    CComputed c;
    reporttest::MakeData(shape, c.data);
    reporttest::MakeCoefficients(shape.variables, c.store);
    const int passes = PassCount(c.data, shape.passes);
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        std::optional<CPassStore> store(std::in_place, c.data, passes);
        CRandomStream stream;
        CComputed rates;
        ComputeRates({c.data, c.store, stream}, rates.hospitals, rates.records,
                     {.nDraws = shape.passes, .threads = 2, .observer = &*store});
        CFitSettings settings;
        settings.points = 5;
        settings.threads = threads;
        const CCoefficient* yGivenZ = c.store.yGivenZ.coefficients.GetData();
        const CRandomEffects kept = ComputeRandomEffects({c.data, yGivenZ, *store, settings});
        std::atomic<int> calls{0};
        const CRandomEffects released = ComputeRandomEffects({c.data, yGivenZ, *store, settings, [&] {
                                                                  ++calls;
                                                                  store.reset();
                                                              }});
        EXPECT_EQ(calls.load(), 1);
        EXPECT_FALSE(store.has_value());
        for (int p = 0; p < kPopulations; ++p) {
            EXPECT_EQ(released.fits[p].logLik, kept.fits[p].logLik) << "population " << p;
            for (std::size_t h = 0; h < kept.hospitals[p].size(); ++h) {
                EXPECT_EQ(released.hospitals[p][h].mean, kept.hospitals[p][h].mean) << "population " << p << " hospital " << h;
            }
        }
    }
}

}  // namespace

namespace {

TEST(CaterpillarPlotTest, RanksHospitalsAndLabelsThoseWhoseIntervalLeavesOne)
{
    struct CRow {
        const char* id;
        double ratio;
        double low;
        double high;
        bool present;
    };
    const CRow rows[] = {
        {"above", 1.6, 1.2, 2.1, true},
        {"inside", 0.9, 0.7, 1.2, true},
        {"below", 0.5, 0.3, 0.8, true},
        {"absent", 0.0, 0.0, 0.0, false},
    };
    std::vector<CHospitalFigures> hospitals;
    for (const CRow& row : rows) {
        CHospitalFigures h;
        h.id = row.id;
        h.shrunken[kYGivenX] = {true, 0.0, 0.0, 0.1, row.present, row.ratio, row.low, row.high, 0.5, 0.1};
        h.population[kYGivenX].present = row.present;
        h.population[kYGivenX].ratio = row.ratio * 1.2;
        hospitals.push_back(h);
    }
    const std::string svg = CaterpillarSvg(hospitals, kYGivenX);
    EXPECT_NE(svg.find("<title>above:"), std::string::npos);
    EXPECT_NE(svg.find("<title>below:"), std::string::npos);
    EXPECT_EQ(svg.find("<title>inside:"), std::string::npos);
    EXPECT_EQ(svg.find("absent"), std::string::npos);
    // Ranked by the ratio: the lowest stands leftmost.
    EXPECT_LT(svg.find("<title>below:"), svg.find("<title>above:"));
    EXPECT_NE(svg.find("ranked by shrunken ratio (3)"), std::string::npos);
    for (const char* colour : {"#d7263d", "#1b998b", "#6b7484"}) EXPECT_NE(svg.find(colour), std::string::npos);
    const std::string scatter = ShrinkageSvg(hospitals, kYGivenX);
    EXPECT_NE(scatter.find("stroke-linecap=\"round\""), std::string::npos);
    EXPECT_EQ(CaterpillarSvg(hospitals, kYGivenZ).find("no hospital has a shrunken ratio") == std::string::npos, false);
}

}  // namespace
