// RandomEffectsTest.cpp - Gauss-Hermite rules, and the random-intercept fit against lme4's glmer
//
// The reference fits of fixtures/random_effects were made by make_reference.R
// there (glmer with the logit of the prediction as offset, nAGQ 25 and 1).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "report/GaussHermite.h"
#include "report/RandomEffects.h"

namespace {

std::string FixturePath(const std::string& name)
{
    return std::string(POARATES_FIXTURES) + "/random_effects/" + name;
}

CGroupedRecords ReadRecords(const std::string& set)
{
    std::ifstream in(FixturePath("records_" + set + ".csv"));
    EXPECT_TRUE(in.good()) << set;
    CGroupedRecords records;
    std::string line;
    std::getline(in, line);
    int current = -1;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int hospital = 0;
        int y = 0;
        double p = 0.0;
        char comma = 0;
        fields >> hospital >> comma >> y >> comma >> p;
        if (current != -1 && hospital != current) records.EndHospital();
        current = hospital;
        records.Add(p, y != 0);
    }
    records.EndHospital();
    return records;
}

// "what" -> values in hospital order (a single value for the fit's figures).
std::map<std::string, std::vector<double>> ReadReference(const std::string& set)
{
    std::ifstream in(FixturePath("reference_" + set + ".csv"));
    EXPECT_TRUE(in.good()) << set;
    std::map<std::string, std::vector<double>> values;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const std::size_t first = line.find(',');
        const std::size_t second = line.find(',', first + 1);
        values[line.substr(0, first)].push_back(std::stod(line.substr(second + 1)));
    }
    return values;
}

void ExpectRelative(double expected, double actual, double tolerance, const char* what)
{
    EXPECT_NEAR(actual, expected, tolerance * std::max(std::abs(expected), 1e-300)) << what;
}

// Two fits of the same records that must agree bit for bit, hospital figures included.
void ExpectSameFit(const CFitResult& a, const CFitResult& b)
{
    EXPECT_EQ(a.present, b.present);
    EXPECT_EQ(a.mu, b.mu);
    EXPECT_EQ(a.sigma, b.sigma);
    EXPECT_EQ(a.logLik, b.logLik);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_EQ(a.converged, b.converged);
    EXPECT_EQ(a.modes, b.modes);
    EXPECT_EQ(a.hospitalPoints, b.hospitalPoints);
    EXPECT_EQ(a.posteriorMeans, b.posteriorMeans);
    EXPECT_EQ(a.posteriorSds, b.posteriorSds);
}

double NormalMoment(int k)
{
    if (k % 2 == 1) return 0.0;
    double moment = 1.0;
    for (int j = k - 1; j > 0; j -= 2) moment *= j;
    return moment;
}

TEST(GaussHermiteTest, SmallRulesHaveKnownNodesAndWeights)
{
    struct CRow {
        int n;
        std::vector<double> nodes;
        std::vector<double> weights;
    };
    const CRow rows[] = {
        {1, {0.0}, {1.0}},
        {2, {-1.0, 1.0}, {0.5, 0.5}},
        {3, {-std::sqrt(3.0), 0.0, std::sqrt(3.0)}, {1.0 / 6.0, 2.0 / 3.0, 1.0 / 6.0}},
        {4,
         {-std::sqrt(3.0 + std::sqrt(6.0)), -std::sqrt(3.0 - std::sqrt(6.0)), std::sqrt(3.0 - std::sqrt(6.0)),
          std::sqrt(3.0 + std::sqrt(6.0))},
         {1.0 / (4.0 * (3.0 + std::sqrt(6.0))), 1.0 / (4.0 * (3.0 - std::sqrt(6.0))),
          1.0 / (4.0 * (3.0 - std::sqrt(6.0))), 1.0 / (4.0 * (3.0 + std::sqrt(6.0)))}},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.n);
        const CGaussHermiteRule rule = GaussHermiteRule(row.n);
        ASSERT_EQ(rule.nodes.size(), row.nodes.size());
        for (std::size_t k = 0; k < row.nodes.size(); ++k) {
            EXPECT_NEAR(rule.nodes[k], row.nodes[k], 1e-14);
            EXPECT_NEAR(rule.weights[k], row.weights[k], 1e-14);
        }
    }
}

TEST(GaussHermiteTest, RulesIntegrateNormalMomentsExactly)
{
    for (int n : {5, 9, 16, 25, 40, 64}) {
        SCOPED_TRACE(n);
        const CGaussHermiteRule rule = GaussHermiteRule(n);
        for (std::size_t k = 1; k < rule.nodes.size(); ++k) EXPECT_LT(rule.nodes[k - 1], rule.nodes[k]);
        for (int k = 0; k < std::min(2 * n, 24); ++k) {
            double sum = 0.0;
            double size = 0.0;
            for (std::size_t i = 0; i < rule.nodes.size(); ++i) {
                sum += rule.weights[i] * std::pow(rule.nodes[i], k);
                size += rule.weights[i] * std::pow(std::abs(rule.nodes[i]), k);
            }
            EXPECT_NEAR(sum, NormalMoment(k), 1e-12 * std::max(1.0, size)) << "moment " << k;
        }
    }
    EXPECT_ANY_THROW(GaussHermiteRule(0));
    EXPECT_ANY_THROW(GaussHermiteRule(201));
}

struct CSetRow {
    const char* set;
    bool boundary;
};

const CSetRow kSets[] = {{"mixed", false}, {"small", false}, {"boundary", true}};

TEST(RandomEffectsTest, TwentyFivePointFitMatchesGlmer)
{
    for (const CSetRow& row : kSets) {
        SCOPED_TRACE(row.set);
        const CGroupedRecords records = ReadRecords(row.set);
        auto ref = ReadReference(row.set);
        CFitSettings settings;
        settings.points = 25;
        const CFitResult fit = FitRandomEffects(records, settings);
        ASSERT_TRUE(fit.present);
        EXPECT_TRUE(fit.converged);
        ExpectRelative(ref["agq25 mu"][0], fit.mu, 1e-5, "mu");
        if (row.boundary) EXPECT_EQ(fit.sigma, 0.0);
        else ExpectRelative(ref["agq25 sigma"][0], fit.sigma, 1e-5, "sigma");
        ExpectRelative(ref["agq25 loglik"][0], fit.logLik, 1e-8, "loglik");
        const std::vector<CHospitalEffect> effects = HospitalEffects(records, fit);
        ASSERT_EQ(effects.size(), ref["agq25 mode"].size());
        for (std::size_t h = 0; h < effects.size(); ++h) {
            SCOPED_TRACE(h + 1);
            EXPECT_NEAR(effects[h].mode, ref["agq25 mode"][h], 1e-4);
            EXPECT_NEAR(effects[h].mean, ref["agq25 mean"][h], 1e-4);
            EXPECT_NEAR(effects[h].sd, ref["agq25 sd"][h], 1e-4);
        }
    }
}

TEST(RandomEffectsTest, LaplaceFitMatchesGlmerLaplace)
{
    for (const CSetRow& row : kSets) {
        SCOPED_TRACE(row.set);
        const CGroupedRecords records = ReadRecords(row.set);
        auto ref = ReadReference(row.set);
        CFitSettings settings;
        settings.points = 1;
        const CFitResult fit = FitRandomEffects(records, settings);
        ASSERT_TRUE(fit.present);
        EXPECT_TRUE(fit.converged);
        // glmer's Laplace deviance stands 1.7e-6 below the plain Laplace approximation
        // of each hospital's integral on the small set (checked in R by a direct
        // computation), which moves its mu by 6e-6 there: hence an absolute bound on mu.
        EXPECT_NEAR(fit.mu, ref["laplace mu"][0], 1e-5);
        if (row.boundary) EXPECT_LT(fit.sigma, 1e-6);
        else ExpectRelative(ref["laplace sigma"][0], fit.sigma, 1e-5, "sigma");
        ExpectRelative(ref["laplace loglik"][0], fit.logLik, 1e-7, "loglik");
        const std::vector<CHospitalEffect> effects = HospitalEffects(records, fit);
        for (std::size_t h = 0; h < effects.size(); ++h) {
            SCOPED_TRACE(h + 1);
            EXPECT_NEAR(effects[h].mode, ref["laplace mode"][h], 1e-4);
        }
    }
}

TEST(RandomEffectsTest, DefaultPointsAgreeWithTwentyFive)
{
    for (const CSetRow& row : kSets) {
        SCOPED_TRACE(row.set);
        const CGroupedRecords records = ReadRecords(row.set);
        CFitSettings many;
        many.points = 25;
        many.pointTolerance = 0.0;  // every hospital on all 25 points
        const CFitResult reference = FitRandomEffects(records, many);
        const CFitResult fit = FitRandomEffects(records, CFitSettings{});
        EXPECT_NEAR(fit.mu, reference.mu, 1e-6 * std::abs(reference.mu));
        EXPECT_NEAR(fit.sigma, reference.sigma, 1e-6 * reference.sigma);
    }
}

// Hospitals of 3 to 5,000 records, sigma 0.4: large hospitals take few
// points, small ones all of them, and the fit and every hospital's figures
// stay those of every hospital on all points.
TEST(RandomEffectsTest, FewerPointsForLargeHospitalsLeaveTheFigures)
{
    std::mt19937_64 random(20261224);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    CGroupedRecords records;
    const int sizes[] = {3, 8, 20, 60, 150, 400, 1000, 2500, 5000};
    for (int round = 0; round < 4; ++round) {
        for (const int size : sizes) {
            const double effect = 0.4 * normal(random);
            for (int r = 0; r < size; ++r) {
                const double p = 0.02 + 0.5 * uniform(random);
                const double shifted = 1.0 / (1.0 + (1.0 - p) / p * std::exp(-effect - 0.1));
                records.Add(p, uniform(random) < shifted);
            }
            records.EndHospital();
        }
    }
    CFitSettings all;
    all.pointTolerance = 0.0;
    const CFitResult reference = FitRandomEffects(records, all);
    const CFitResult fit = FitRandomEffects(records, CFitSettings{});
    ASSERT_TRUE(fit.converged);
    ASSERT_GT(fit.sigma, 0.0);
    EXPECT_NEAR(fit.mu, reference.mu, 1e-8);
    EXPECT_NEAR(fit.sigma, reference.sigma, 1e-8 * reference.sigma);
    EXPECT_NEAR(fit.logLik, reference.logLik, 1e-8 * std::abs(reference.logLik));
    const std::vector<CHospitalEffect> expected = HospitalEffects(records, reference);
    const std::vector<CHospitalEffect> actual = HospitalEffects(records, fit);
    for (std::size_t h = 0; h < expected.size(); ++h) {
        SCOPED_TRACE("hospital " + std::to_string(h) + " of " + std::to_string(sizes[h % std::size(sizes)]) + " records");
        EXPECT_NEAR(actual[h].mode, expected[h].mode, 1e-8);
        EXPECT_NEAR(actual[h].mean, expected[h].mean, 1e-8);
        EXPECT_NEAR(actual[h].sd, expected[h].sd, 1e-8);
        EXPECT_NEAR(actual[h].predicted, expected[h].predicted, 1e-8 * expected[h].predicted);
    }
    ASSERT_EQ(fit.hospitalPoints.size(), expected.size());
    EXPECT_LE(fit.hospitalPoints[std::size(sizes) - 1], 9) << "5,000 records need few";
    EXPECT_EQ(reference.hospitalPoints[std::size(sizes) - 1], kDefaultQuadraturePoints);
}

TEST(RandomEffectsTest, ThreadsAndWarmStartsLeaveTheFit)
{
    const CGroupedRecords records = ReadRecords("mixed");
    CFitSettings one;
    one.threads = 1;
    CFitSettings many;
    many.threads = 7;
    const CFitResult a = FitRandomEffects(records, one);
    const CFitResult b = FitRandomEffects(records, many);
    EXPECT_EQ(a.mu, b.mu);
    EXPECT_EQ(a.sigma, b.sigma);
    EXPECT_EQ(a.logLik, b.logLik);
    CFitResult nearby = a;
    nearby.mu += 0.05;
    nearby.sigma *= 1.2;
    const CFitResult warm = FitRandomEffects(records, one, &nearby);
    EXPECT_TRUE(warm.converged);
    EXPECT_NEAR(warm.mu, a.mu, 1e-9);
    EXPECT_NEAR(warm.sigma, a.sigma, 1e-9);
    const CFitResult again = FitRandomEffects(records, one, &a);
    EXPECT_LE(again.iterations, 2);
}

// Passes of one record set that differ as imputed passes do: a few records'
// predictions drawn again in each pass.
std::vector<CGroupedRecords> ImputedPasses(int passes)
{
    std::mt19937_64 random(20261225);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    struct CRecord {
        double p;
        bool event;
        bool imputed;
    };
    std::vector<std::vector<CRecord>> hospitals;
    const int sizes[] = {2, 5, 12, 40, 150, 600, 2400};
    for (int round = 0; round < 5; ++round) {
        for (const int size : sizes) {
            const double effect = 0.5 * normal(random);
            hospitals.emplace_back();
            for (int r = 0; r < size; ++r) {
                const double p = 0.03 + 0.4 * uniform(random);
                const double shifted = 1.0 / (1.0 + (1.0 - p) / p * std::exp(-effect - 0.2));
                hospitals.back().push_back({p, uniform(random) < shifted, uniform(random) < 0.1});
            }
        }
    }
    std::vector<CGroupedRecords> out(static_cast<std::size_t>(passes));
    for (CGroupedRecords& pass : out) {
        for (const std::vector<CRecord>& hospital : hospitals) {
            for (const CRecord& record : hospital) {
                pass.Add(record.imputed ? 0.03 + 0.4 * uniform(random) : record.p, record.event);
            }
            pass.EndHospital();
        }
    }
    return out;
}

// A chain of passes, each fit started from the one before, as the report
// fits imputed passes: the same bits on any number of threads, and each
// fit where a fit of its pass alone ends.
TEST(RandomEffectsTest, WarmChainsKeepTheirBitsAndLandWhereFreshFitsDo)
{
    const std::vector<CGroupedRecords> passes = ImputedPasses(6);
    std::vector<CFitResult> chains[2];
    const int threads[] = {1, 7};
    for (int c = 0; c < 2; ++c) {
        CFitSettings settings;
        settings.threads = threads[c];
        CFitResult previous;
        for (const CGroupedRecords& records : passes) {
            chains[c].push_back(FitRandomEffects(records, settings, &previous));
            previous = chains[c].back();
        }
    }
    for (std::size_t k = 0; k < passes.size(); ++k) {
        SCOPED_TRACE("pass " + std::to_string(k));
        const CFitResult& one = chains[0][k];
        const CFitResult& seven = chains[1][k];
        ASSERT_TRUE(one.converged);
        ASSERT_GT(one.sigma, 0.0);
        ExpectSameFit(one, seven);
        const CFitResult fresh = FitRandomEffects(passes[k], CFitSettings{});
        EXPECT_NEAR(one.mu, fresh.mu, 1e-8);
        EXPECT_NEAR(one.sigma, fresh.sigma, 1e-8 * fresh.sigma);
        EXPECT_NEAR(one.logLik, fresh.logLik, 1e-9 * std::abs(fresh.logLik));
        ASSERT_EQ(one.posteriorMeans.size(), fresh.posteriorMeans.size());
        for (std::size_t h = 0; h < fresh.posteriorMeans.size(); ++h) {
            EXPECT_NEAR(one.posteriorMeans[h], fresh.posteriorMeans[h], 1e-8) << "hospital " << h;
            EXPECT_NEAR(one.posteriorSds[h], fresh.posteriorSds[h], 1e-8) << "hospital " << h;
        }
    }
}

// A chain's passes for the fits ahead: one set of hospitals whose records'
// predictions are redrawn at this rate in each pass and whose effects are
// scaled pass by pass (0: none, which puts sigma on the boundary); with
// grow, the last pass has one hospital more.
struct CAheadPasses {
    std::vector<double> spreads;  // by pass, in turn
    double redrawn = 0.1;
    bool grow = false;
};

std::vector<CGroupedRecords> AheadPasses(const CAheadPasses& shape, int passes)
{
    std::mt19937_64 random(20261226);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    const int sizes[] = {1, 4, 9, 30, 70, 200, 700, 2000};
    struct CRecord {
        double p;
        double draw;  // the event is draw < Pr(Y = 1)
        bool imputed;
    };
    std::vector<double> effects;
    std::vector<std::vector<CRecord>> hospitals;
    for (int round = 0; round < 4; ++round) {
        for (const int size : sizes) {
            effects.push_back(normal(random));
            hospitals.emplace_back();
            for (int r = 0; r < size; ++r) {
                hospitals.back().push_back({0.03 + 0.4 * uniform(random), uniform(random), uniform(random) < shape.redrawn});
            }
        }
    }
    std::vector<CGroupedRecords> out(static_cast<std::size_t>(passes));
    for (std::size_t k = 0; k < out.size(); ++k) {
        const double spread = shape.spreads[k % shape.spreads.size()];
        const std::size_t count = hospitals.size() - (shape.grow && k + 1 < out.size() ? 1 : 0);
        for (std::size_t h = 0; h < count; ++h) {
            for (const CRecord& record : hospitals[h]) {
                const double p = record.imputed ? 0.03 + 0.4 * uniform(random) : record.p;
                const double shifted = 1.0 / (1.0 + (1.0 - p) / p * std::exp(-spread * effects[h] - 0.2));
                out[k].Add(p, record.draw < shifted);
            }
            out[k].EndHospital();
        }
    }
    return out;
}

// The totals of a chain's evaluations ahead.
struct CAheadCounts {
    int taken = 0;    // evaluations that took the following pass's terms
    int used = 0;     // fits started from them
    int redone = 0;   // hospitals evaluated again at those starts
};

// A chain's fits, each started from the one before; with ready given, each
// fit may take the following pass's first evaluation ahead.
std::vector<CFitResult> FitChain(const std::vector<CGroupedRecords>& passes, const CFitSettings& settings,
                                 const std::atomic<bool>* ready, CAheadCounts& counts)
{
    std::vector<CFitResult> fits;
    CFitResult previous;
    for (std::size_t k = 0; k < passes.size(); ++k) {
        const CFollowingPass following{k + 1 < passes.size() ? &passes[k + 1] : nullptr, ready};
        const bool ahead = ready != nullptr && k + 1 < passes.size();
        fits.push_back(FitRandomEffects(passes[k], settings, &previous, ahead ? &following : nullptr));
        previous = fits.back();
        counts.taken += fits.back().aheadTaken;
        counts.used += fits.back().aheadUsed ? 1 : 0;
        counts.redone += fits.back().aheadRedone;
    }
    return fits;
}

// The fits of a chain that takes each pass's first evaluation ahead, in the
// evaluation where the pass before it ends, have the bits of the chain that
// does not, whatever happens after that evaluation: the fit ends there (the
// usual case), takes more steps, gives hospitals more points at its check,
// or goes to sigma = 0; or the following pass is not ready, or differs in
// its hospitals.
TEST(RandomEffectsTest, FirstEvaluationsTakenAheadKeepTheChainsBits)
{
    const auto settingsOf = [](double stepTolerance, double pointTolerance, int points, int threads) {
        CFitSettings settings;
        settings.stepTolerance = stepTolerance;
        settings.pointTolerance = pointTolerance;
        settings.points = points;
        settings.threads = threads;
        return settings;
    };
    const struct {
        const char* note;
        CAheadPasses shape;
        CFitSettings settings;
        bool ready;
        bool expectUsed;  // some fit starts from an evaluation taken ahead
    } rows[] = {
        {"imputed-like passes", {{0.5}, 0.1, false}, settingsOf(1e-10, 1e-8, 23, 4), true, true},
        {"passes further apart", {{0.5, 0.6}, 0.5, false}, settingsOf(1e-10, 1e-8, 23, 3), true, true},
        {"more steps after each evaluation ahead", {{0.5}, 0.1, false}, settingsOf(1e-15, 1e-8, 23, 4), true, true},
        {"checks that give hospitals more points", {{0.5, 0.8}, 0.3, false}, settingsOf(1e-10, 1e-13, 23, 4), true, true},
        {"sigma at the boundary in every other pass", {{0.6, 0.0}, 0.1, false}, settingsOf(1e-10, 1e-8, 23, 4), true,
         false},
        {"sigma at the boundary throughout", {{0.0}, 0.1, false}, settingsOf(1e-10, 1e-8, 23, 2), true, false},
        {"one rule for every hospital", {{0.5}, 0.1, false}, settingsOf(1e-10, 0.0, 9, 4), true, true},
        {"following pass never ready", {{0.5}, 0.1, false}, settingsOf(1e-10, 1e-8, 23, 4), false, false},
        {"last pass with one more hospital", {{0.5}, 0.1, true}, settingsOf(1e-10, 1e-8, 23, 4), true, true},
    };
    CAheadCounts all;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.note);
        const std::vector<CGroupedRecords> passes = AheadPasses(row.shape, 6);
        const std::atomic<bool> ready{row.ready};
        CAheadCounts none;
        CAheadCounts counts;
        const std::vector<CFitResult> plain = FitChain(passes, row.settings, nullptr, none);
        const std::vector<CFitResult> ahead = FitChain(passes, row.settings, &ready, counts);
        EXPECT_EQ(none.taken, 0);
        for (std::size_t k = 0; k < passes.size(); ++k) {
            SCOPED_TRACE("pass " + std::to_string(k));
            ExpectSameFit(plain[k], ahead[k]);
        }
        EXPECT_EQ(counts.used > 0, row.expectUsed) << counts.used;
        std::printf("  %-42s %2d evaluations ahead, %d fits started from one, %d hospitals again\n", row.note,
                    counts.taken, counts.used, counts.redone);
        all.taken += counts.taken;
        all.used += counts.used;
        all.redone += counts.redone;
        if (row.shape.grow) {
            EXPECT_FALSE(ahead[passes.size() - 2].ahead) << "the last pass differs in its hospitals";
        }
        if (!row.ready) {
            EXPECT_EQ(counts.taken, 0);
        }
    }
    // Each way of leaving an evaluation ahead unused, or partly used, came up.
    EXPECT_GT(all.taken, all.used + 4) << "evaluations ahead that were not the fits' last";
    EXPECT_GT(all.redone, 0) << "hospitals given more points after their terms were taken ahead";
}

// With no hospital effect the fit stops on the boundary, where the
// log-likelihood and the predicted sums are plain sums over the records: the
// vector loops' rows, padded last rows, short last runs and running products
// (odds up to 1e12 carry a lane's product past 1e300 within a few runs) must
// give them as a record-by-record sum does.
TEST(RandomEffectsTest, BoundarySumsMatchTheRecordsOneByOne)
{
    const double predictions[] = {1e-9, 0.01, 0.3, 1.0 - 1e-9, 0.999, 1.0 - 1e-12, 0.45};
    const int sizes[] = {1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 65, 71, 128, 129, 500, 3000};
    CGroupedRecords records;
    std::vector<std::vector<double>> hospitals;
    std::size_t next = 0;
    for (const int size : sizes) {
        // Events where the running expected count passes a half: O - E stays
        // within 1/2, which keeps sigma at 0.
        double expected = 0.0;
        double events = 0.0;
        hospitals.emplace_back();
        for (int r = 0; r < size; ++r, ++next) {
            const double p = predictions[(next * 5 + next / 7) % std::size(predictions)];
            expected += p;
            const bool event = expected - events > 0.5;
            events += event ? 1.0 : 0.0;
            records.Add(p, event);
            hospitals.back().push_back(event ? -p : p);
        }
        records.EndHospital();
    }
    const CFitResult fit = FitRandomEffects(records, CFitSettings{});
    ASSERT_TRUE(fit.converged);
    ASSERT_EQ(fit.sigma, 0.0);
    const std::vector<CHospitalEffect> effects = HospitalEffects(records, fit);
    const double shift = std::exp(fit.mu);
    double logLik = 0.0;
    double scale = 0.0;
    for (std::size_t h = 0; h < hospitals.size(); ++h) {
        SCOPED_TRACE("hospital of " + std::to_string(sizes[h]) + " records");
        double predicted = 0.0;
        for (const double signedP : hospitals[h]) {
            const double p = std::abs(signedP);
            const double x = p / (1.0 - p) * shift;
            const double term = (signedP < 0.0 ? std::log(x) : 0.0) - std::log1p(x);
            logLik += term;
            // The fit's sum is that of the events' log odds less that of
            // log(1 + x), which cancel for p near 1: its rounding is that of
            // those sums.
            scale += (signedP < 0.0 ? std::abs(std::log(x)) : 0.0) + std::log1p(x);
            predicted += x / (1.0 + x);
        }
        EXPECT_NEAR(effects[h].predicted, predicted, 1e-13 * predicted);
        EXPECT_NEAR(effects[h].expected, predicted, 1e-13 * predicted);
    }
    EXPECT_NEAR(fit.logLik, logLik, 1e-13 * scale);
}

// Each version of the record loops that the processor has (by instruction
// set) must give the fit and every hospital's figures bit for bit.
TEST(RandomEffectsTest, RecordLoopVersionsGiveTheSameBits)
{
    const CGroupedRecords records = ReadRecords("mixed");
    const ERecordLoops before = UseRecordLoops(ERecordLoops::kPlain);
    const CFitResult plain = FitRandomEffects(records, CFitSettings{});
    const std::vector<CHospitalEffect> plainEffects = HospitalEffects(records, plain);
    const struct {
        ERecordLoops loops;
        const char* note;
    } rows[] = {{ERecordLoops::kAvx2, "AVX2"}, {ERecordLoops::kAvx512, "AVX-512"}};
    for (const auto& row : rows) {
        if (row.loops > WidestRecordLoops()) continue;
        SCOPED_TRACE(row.note);
        UseRecordLoops(row.loops);
        const CFitResult fit = FitRandomEffects(records, CFitSettings{});
        EXPECT_EQ(fit.mu, plain.mu);
        EXPECT_EQ(fit.sigma, plain.sigma);
        EXPECT_EQ(fit.logLik, plain.logLik);
        EXPECT_EQ(fit.iterations, plain.iterations);
        const std::vector<CHospitalEffect> effects = HospitalEffects(records, fit);
        ASSERT_EQ(effects.size(), plainEffects.size());
        for (std::size_t h = 0; h < effects.size(); ++h) {
            EXPECT_EQ(effects[h].mode, plainEffects[h].mode) << "hospital " << h;
            EXPECT_EQ(effects[h].mean, plainEffects[h].mean) << "hospital " << h;
            EXPECT_EQ(effects[h].sd, plainEffects[h].sd) << "hospital " << h;
            EXPECT_EQ(effects[h].predicted, plainEffects[h].predicted) << "hospital " << h;
            EXPECT_EQ(effects[h].expected, plainEffects[h].expected) << "hospital " << h;
        }
    }
    UseRecordLoops(before);
}

// The record loops leave out their look at each run's products where a
// hospital's odds show that none can come near overflow: the fit and every
// hospital's figures must have the bits of loops that look at every run.
// The hospitals' odds range from small (runs left unchecked at every node)
// through large (checked at the outer nodes) to up to 1e12 (checked at all,
// a lane's product passing 1e300 within a few runs), over sizes from one
// record to many runs of a row.
TEST(RandomEffectsTest, RunsLeftUncheckedGiveTheBitsOfCheckedRuns)
{
    std::mt19937_64 random(20261225);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    const struct {
        double low;   // predictions uniform in [low, high)
        double high;
        const char* note;
    } kinds[] = {{0.01, 0.3, "small odds"}, {0.3, 0.95, "large odds"}, {0.9, 1.0 - 1e-12, "odds up to 1e12"}};
    const int sizes[] = {1, 8, 63, 64, 65, 300, 1000, 4000};
    CGroupedRecords records;
    for (const auto& kind : kinds) {
        for (const int size : sizes) {
            const double effect = 0.5 * normal(random);
            for (int r = 0; r < size; ++r) {
                const double p = kind.low + (kind.high - kind.low) * uniform(random);
                const double shifted = 1.0 / (1.0 + (1.0 - p) / p * std::exp(-effect));
                records.Add(p, uniform(random) < shifted);
            }
            records.EndHospital();
        }
    }
    const ERecordLoops before = UseRecordLoops(WidestRecordLoops());
    const struct {
        ERecordLoops loops;
        const char* note;
    } rows[] = {{ERecordLoops::kPlain, "plain"}, {ERecordLoops::kAvx2, "AVX2"}, {ERecordLoops::kAvx512, "AVX-512"}};
    for (const auto& row : rows) {
        if (row.loops > WidestRecordLoops()) continue;
        SCOPED_TRACE(row.note);
        UseRecordLoops(row.loops);
        const bool checkedBefore = CheckEveryRun(true);
        const CFitResult checked = FitRandomEffects(records, CFitSettings{});
        const std::vector<CHospitalEffect> checkedEffects = HospitalEffects(records, checked);
        CheckEveryRun(false);
        const CFitResult fit = FitRandomEffects(records, CFitSettings{});
        const std::vector<CHospitalEffect> effects = HospitalEffects(records, fit);
        CheckEveryRun(checkedBefore);
        ASSERT_TRUE(fit.converged);
        ASSERT_GT(fit.sigma, 0.0);
        ExpectSameFit(checked, fit);
        ASSERT_EQ(effects.size(), checkedEffects.size());
        for (std::size_t h = 0; h < effects.size(); ++h) {
            SCOPED_TRACE(std::string(kinds[h / std::size(sizes)].note) + ", " +
                         std::to_string(sizes[h % std::size(sizes)]) + " records");
            EXPECT_EQ(effects[h].mean, checkedEffects[h].mean);
            EXPECT_EQ(effects[h].sd, checkedEffects[h].sd);
            EXPECT_EQ(effects[h].predicted, checkedEffects[h].predicted);
        }
    }
    UseRecordLoops(before);
}

TEST(RandomEffectsTest, ShrunkenRatiosAndPredictionsAtTheEdges)
{
    // Hospital 0 has no records, hospital 1 one certain record, hospital 2 ordinary ones.
    CGroupedRecords records;
    records.EndHospital();
    records.Add(1.0, true);
    records.EndHospital();
    for (int i = 0; i < 40; ++i) records.Add(0.2, i % 3 == 0);
    records.EndHospital();
    for (int i = 0; i < 40; ++i) records.Add(0.3, i % 5 == 0);
    records.EndHospital();
    const CFitResult fit = FitRandomEffects(records, CFitSettings{});
    ASSERT_TRUE(fit.present);
    const std::vector<CHospitalEffect> effects = HospitalEffects(records, fit);
    EXPECT_FALSE(effects[0].ratioPresent);
    EXPECT_NEAR(effects[0].mean, 0.0, 1e-15);
    EXPECT_NEAR(effects[0].sd, fit.sigma, 1e-12);
    EXPECT_TRUE(effects[1].ratioPresent);
    EXPECT_EQ(effects[1].predicted, 1.0);
    EXPECT_EQ(effects[1].expected, 1.0);
    EXPECT_GT(effects[2].mean, 0.0);  // 14 events of 8 expected
    EXPECT_LT(effects[3].mean, 0.0);  // 8 events of 12 expected
    for (const CHospitalEffect& e : effects) {
        EXPECT_GE(e.reliability, 0.0);
        EXPECT_LT(e.reliability, 1.0);
    }
}

}  // namespace
