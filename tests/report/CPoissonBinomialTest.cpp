// CPoissonBinomialTest.cpp - the law of a hospital's event count against enumeration and closed forms
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "BruteForceLaw.h"
#include "report/CPoissonBinomial.h"

namespace {

using reporttest::BruteForce;

// log P(S = k) of a binomial law, from the closed form.
double LogBinomialMass(int n, double p, int k)
{
    return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) + k * std::log(p) +
           (n - k) * std::log1p(-p);
}

TEST(CPoissonBinomialTest, MatchesBruteForceOnSmallHospitals)
{
    struct CRow {
        std::vector<double> p;
        const char* note;
    };
    const CRow rows[] = {
        {{}, "no record: the count is 0"},
        {{0.3}, "one record"},
        {{0.1, 0.2, 0.3, 0.4}, "four records"},
        {{0.0, 1.0, 0.5}, "a certain non-event and a certain event"},
        {{0.02, 0.97, 0.5, 0.33, 0.61, 0.08, 0.15, 0.88, 0.44, 0.71, 0.26, 0.05}, "twelve mixed records"},
        {{1e-9, 1e-7, 0.999999, 0.5, 1e-5, 0.2, 0.9999}, "probabilities near 0 and 1"},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        const CPoissonBinomial law(row.p);
        const std::vector<double> expected = BruteForce(row.p);
        double below = 0.0;
        for (int k = 0; k <= static_cast<int>(row.p.size()); ++k) {
            const double mass = expected[static_cast<std::size_t>(k)];
            below += mass;
            EXPECT_NEAR(law.Mass(k), mass, 1e-15 + 1e-12 * mass) << "k = " << k;
            EXPECT_NEAR(law.AtMost(k), below, 1e-14) << "k = " << k;
            EXPECT_NEAR(law.AtLeast(k), 1.0 - below + mass, 1e-14) << "k = " << k;
        }
        EXPECT_EQ(law.AtMost(-1), 0.0);
        EXPECT_EQ(law.AtLeast(static_cast<int>(row.p.size()) + 1), 0.0);
    }
}

TEST(CPoissonBinomialTest, KeepsFarTailsExactOnLargeHospitals)
{
    struct CRow {
        int n;
        double p;
        const char* note;
    };
    const CRow rows[] = {
        {2000, 0.1, "two thousand records"},
        {20000, 0.03, "twenty thousand records, rare events"},
        {5000, 0.6, "common events"},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        const CPoissonBinomial law(std::vector<double>(static_cast<std::size_t>(row.n), row.p));
        const double mean = row.n * row.p;
        const double sd = std::sqrt(mean * (1.0 - row.p));
        // From the middle out to 12 standard deviations, where the masses are about 1e-33.
        for (double z : {-12.0, -8.0, -3.0, 0.0, 3.0, 8.0, 12.0}) {
            const int k = static_cast<int>(std::lround(mean + z * sd));
            const double expected = std::exp(LogBinomialMass(row.n, row.p, k));
            EXPECT_NEAR(law.Mass(k), expected, 1e-9 * expected) << "z = " << z;
        }
        double total = 0.0;
        for (int k = law.Lowest(); k <= law.Highest(); ++k) total += law.Mass(k);
        EXPECT_NEAR(total, 1.0, 1e-12);
        // Masses of 1e-300 lie within about 40 standard deviations of the mean.
        EXPECT_LT(law.Highest() - law.Lowest(), 80.0 * sd + 10.0) << "the support must be trimmed";
    }
}

// The convolution written plainly, one record at a time from one buffer into
// another, with the same trimming: the law's own loop must give its bits.
std::vector<double> PlainConvolution(const std::vector<double>& p, int& lowest)
{
    std::vector<double> mass(p.size() + 2, 0.0);
    mass[1] = 1.0;
    std::size_t low = 1;
    std::size_t high = 1;
    for (const double pi : p) {
        std::vector<double> next(mass.size(), 0.0);
        for (std::size_t s = low; s <= high + 1; ++s) next[s] = mass[s] * (1.0 - pi) + mass[s - 1] * pi;
        ++high;
        while (high > low && next[high] < 1e-300) next[high--] = 0.0;
        while (low < high && next[low] < 1e-300) next[low++] = 0.0;
        mass.swap(next);
    }
    lowest = static_cast<int>(low) - 1;
    return std::vector<double>(mass.begin() + static_cast<std::ptrdiff_t>(low),
                               mass.begin() + static_cast<std::ptrdiff_t>(high + 1));
}

TEST(CPoissonBinomialTest, GivesThePlainConvolutionsBits)
{
    struct CRow {
        int n;
        double low;   // probabilities drawn uniformly from [low, high)
        double high;
        const char* note;
    };
    const CRow rows[] = {
        {1, 0.0, 1.0, "one record"},
        {7, 0.0, 1.0, "fewer records than one block of counts"},
        {300, 0.05, 0.3, "a small hospital"},
        {3000, 0.0, 0.4, "trimmed at the top"},
        {3000, 0.6, 1.0, "trimmed at the bottom"},
        {1500, 1e-6, 1e-3, "rare events"},
    };
    std::mt19937_64 generator(17);
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        std::uniform_real_distribution<double> draw(row.low, row.high);
        std::vector<double> p(static_cast<std::size_t>(row.n));
        for (double& pi : p) pi = draw(generator);
        if (row.n > 10) p[5] = 0.0, p[6] = 1.0;  // certain outcomes shift the law
        int lowest = 0;
        const std::vector<double> plain = PlainConvolution(p, lowest);
        const CPoissonBinomial law(p);
        ASSERT_EQ(law.Lowest(), lowest);
        ASSERT_EQ(law.Highest(), lowest + static_cast<int>(plain.size()) - 1);
        for (int k = law.Lowest(); k <= law.Highest(); ++k) {
            ASSERT_EQ(law.Mass(k), plain[static_cast<std::size_t>(k - lowest)]) << "k = " << k;
        }
    }
}

// The lower tail up to a count must hold the whole law's bits there, whether
// the counts above are left out or the build falls back on the whole law.
TEST(CPoissonBinomialTest, LowerTailKeepsTheWholeLawsBits)
{
    struct CRow {
        int n;
        double low;  // probabilities drawn uniformly from [low, high)
        double high;
        int highest;
        bool whole;  // whether the whole law is built
        const char* note;
    };
    const CRow rows[] = {
        {3000, 0.05, 0.3, 100, false, "a count far below the mean"},
        {3000, 0.05, 0.3, 520, false, "a count just below the mean"},
        {3000, 0.0, 0.4, 1, false, "the lowest counts, certain outcomes among the records"},
        {1500, 1e-6, 1e-3, 0, false, "rare events, none seen"},
        {3000, 0.6, 1.0, 10, true, "the count's mass falls below 1e-300: the whole law"},
        {300, 0.05, 0.3, 299, true, "every count of the law asked for"},
        {0, 0.0, 1.0, 0, true, "no record"},
    };
    std::mt19937_64 generator(23);
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        std::uniform_real_distribution<double> draw(row.low, row.high);
        std::vector<double> p(static_cast<std::size_t>(row.n));
        for (double& pi : p) pi = draw(generator);
        if (row.n > 10 && row.low == 0.0) p[5] = 0.0, p[6] = 1.0;
        const CPoissonBinomial whole(p);
        const CPoissonBinomial lower = CPoissonBinomial::LowerTail(p, row.highest);
        EXPECT_EQ(lower.Whole(), row.whole);
        ASSERT_EQ(lower.Lowest(), whole.Lowest());
        for (int k = -1; k <= row.highest; ++k) ASSERT_EQ(lower.AtMost(k), whole.AtMost(k)) << "k = " << k;
        if (!row.whole) {
            EXPECT_LT(lower.Highest(), whole.Highest()) << "the counts above must be left out";
        }
    }
}

}  // namespace
