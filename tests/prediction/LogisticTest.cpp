// LogisticTest.cpp - the exp without its errno wrapper against std::exp, bit for bit
#include "prediction/Logistic.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// The same double, or both NaN.
void ExpectSameBits(double actual, double expected)
{
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual));
        return;
    }
    EXPECT_EQ(std::bit_cast<std::uint64_t>(actual), std::bit_cast<std::uint64_t>(expected)) << actual << " " << expected;
}

// Every value's exp and logistic are the bits of std::exp's: the edges where
// the wrapper would set errno (overflow to infinity, underflow to zero and
// to subnormals), signed zeros, infinities and NaN, and a sweep of the sums a
// row of coefficients gives.
TEST(LogisticTest, ExpGivesTheBitsOfStdExp)
{
    struct Row {
        double x;
        const char* note;
    };
    const Row rows[] = {
        {0.0, "zero"},
        {-0.0, "negative zero"},
        {1.0, "one"},
        {-1.0, "minus one"},
        {709.78, "just below overflow"},
        {709.79, "overflow to infinity"},
        {-708.39, "just above the subnormals"},
        {-740.0, "a subnormal"},
        {-745.2, "underflow to zero"},
        {std::numeric_limits<double>::infinity(), "infinity"},
        {-std::numeric_limits<double>::infinity(), "minus infinity"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::denorm_min(), "the least subnormal"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        ExpectSameBits(ExpOf(row.x), std::exp(row.x));
        ExpectSameBits(LogisticOf(row.x), 1.0 / (std::exp(-row.x) + 1.0));
    }
    for (int k = -200000; k <= 200000; ++k) {
        const double x = k * 1.0e-4 + k * 1.0e-13;
        ExpectSameBits(ExpOf(x), std::exp(x));
        if (HasFailure()) {
            ADD_FAILURE() << "at " << x;
            return;
        }
    }
}

}  // namespace
