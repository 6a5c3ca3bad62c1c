// NumberFormatTest.cpp - FormatDouble against printf "%.*g", ParseDouble against strtod
#include "library/CTextFile.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace Qor;

namespace {

std::string Printf(double value, int precision)
{
    char text[512];
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    return text;
}

std::string Format(double value, int precision)
{
    char text[32];
    const int n = FormatDouble(text, value, precision);
    return std::string(text, static_cast<size_t>(n));
}

double FromBits(std::uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint64_t Bits(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// strtod's answer for text that holds a number at its start, after white space.
bool Strtod(const char* text, double& value)
{
    char* end = nullptr;
    const double parsed = std::strtod(text, &end);
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    if (end == text || end == p) return false;
    value = parsed;
    return true;
}

void ExpectSameParse(const std::string& text)
{
    double expected = -7.0, actual = -7.0;
    const bool expectedOk = Strtod(text.c_str(), expected);
    const bool actualOk = ParseDouble(text.c_str(), actual);
    ASSERT_EQ(actualOk, expectedOk) << '"' << text << '"';
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << '"' << text << '"';
        EXPECT_EQ(std::signbit(actual), std::signbit(expected)) << '"' << text << '"';
    } else {
        EXPECT_EQ(Bits(actual), Bits(expected)) << '"' << text << "\" gives " << actual << " not " << expected;
    }
}

}  // namespace

TEST(FormatDoubleTest, WritesTheDefaultsOfTheOutputFiles)
{
    struct Row {
        double value;
        const char* expected;
        const char* note;
    } const rows[] = {
        {0.1234567, "0.123457", "rounds to six digits"},
        {2.0, "2", "no trailing zeros or point"},
        {-5.0, "-5", "negative integer"},
        {0.0, "0", "zero"},
        {-0.0, "-0", "negative zero keeps its sign"},
        {1.5e-5, "1.5e-05", "two-digit exponent"},
        {1e-4, "0.0001", "smallest fixed form"},
        {123456.0, "123456", "six digits fixed"},
        {1234567.0, "1.23457e+06", "seven digits switch to exponent"},
        {999999.5, "1e+06", "rounding carries into the exponent"},
        {1e300, "1e+300", "three-digit exponent"},
        {INFINITY, "inf", "infinity"},
        {-INFINITY, "-inf", "negative infinity"},
        {std::numeric_limits<double>::quiet_NaN(), "nan", "not a number"},
        {std::numeric_limits<double>::denorm_min(), "4.94066e-324", "smallest subnormal"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        EXPECT_EQ(Format(row.value, 6), row.expected);
    }
}

TEST(FormatDoubleTest, MatchesPrintfOnRandomBitPatterns)
{
    std::mt19937_64 random(31337);
    for (int i = 0; i < 200000; ++i) {
        const double value = FromBits(random());
        const int precision = i % 4 == 0 ? static_cast<int>(random() % 18) : 6;
        ASSERT_EQ(Format(value, precision), Printf(value, precision)) << "bits " << std::hex << Bits(value) << " precision " << std::dec << precision;
    }
}

TEST(FormatDoubleTest, MatchesPrintfOnSpecialAndTieValues)
{
    std::vector<double> values = {0.0, -0.0, INFINITY, -INFINITY, std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(), DBL_MIN, DBL_MAX, -DBL_MAX, std::numeric_limits<double>::denorm_min(),
        DBL_MIN / 3.0, 0.5, 2.5, 1234565.0, 0.0001, 0.00009999995, 999999.4999, 1e15, 1e16, 1e-310};
    std::mt19937_64 random(7);
    // Short decimals land on exact or near ties of the sixth digit.
    for (int i = 0; i < 50000; ++i) {
        const double mantissa = static_cast<double>(random() % 100000000);
        const int exponent = static_cast<int>(random() % 40) - 20;
        values.push_back(mantissa * std::pow(10.0, exponent) / 100.0);
        values.push_back(-static_cast<double>(random() % 10000000) / 8.0);
        values.push_back(FromBits(random() & 0x000FFFFFFFFFFFFFull));  // subnormal
    }
    for (const double value : values) {
        for (const int precision : {0, 1, 6, 17}) {
            ASSERT_EQ(Format(value, precision), Printf(value, precision)) << "bits " << std::hex << Bits(value) << " precision " << std::dec << precision;
        }
    }
}

namespace {

// Fractions of every decade near 1e-4 to 1 and below, the doubles beside the
// decade edges, short binary fractions and values beside ties of the sixth digit.
std::vector<double> SixDigitCorpus()
{
    std::vector<double> values = {0.0001, 0.001, 0.01, 0.1, 0.5078125, 0.1234565, 0.9999995, 0.99999949999,
                                  0.000999999500000001, 0.0999999499999999, 1.5e-5, 1.2345e-7, 9.999995e-6};
    for (const double edge : {1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 0.0001, 0.001, 0.01, 0.1, 1.0}) {
        double below = edge;
        double above = edge;
        for (int k = 0; k < 4; ++k) {
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, 2.0);
            values.push_back(below);
            values.push_back(above);
        }
    }
    std::mt19937_64 random(99);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 300000; ++i) {
        values.push_back(unit(random));
        values.push_back(std::pow(10.0, -4.0 * unit(random)));
        values.push_back(std::pow(10.0, -4.0 - 7.0 * unit(random)));
        // k / 2^j: short binary fractions, some of them exact ties in decimal.
        const int bits = 1 + static_cast<int>(random() % 30);
        values.push_back(std::ldexp(static_cast<double>(random() % (std::uint64_t{1} << bits)), -bits));
        // A few units in the last place from a tie of the sixth digit.
        const int zeros = static_cast<int>(random() % 10);
        const double tie = (static_cast<double>(100000 + random() % 900000) + 0.5) / std::pow(10.0, 6 + zeros);
        double near = tie;
        const int steps = static_cast<int>(random() % 7) - 3;
        for (int k = 0; k < std::abs(steps); ++k) near = std::nextafter(near, steps < 0 ? 0.0 : 1.0);
        values.push_back(near);
    }
    return values;
}

}  // namespace

// The figures of the results lie in [1e-4, 1), small ones in [1e-10, 1e-4),
// where six digits have their own quick path: every decade, its edges, near
// and exact ties of the sixth digit, and values that round up into the next
// decade.
TEST(FormatDoubleTest, MatchesPrintfOnFractionsOfSixDigits)
{
    const std::vector<double> values = SixDigitCorpus();
    for (const double value : values) {
        ASSERT_EQ(Format(value, 6), Printf(value, 6)) << "bits " << std::hex << Bits(value);
    }
}

// Every thirteenth six-digit decimal of each decade of that path, which takes
// every last digit and every run of trailing zeros: the double nearest it,
// and the doubles at and beside the tie above it.
TEST(FormatDoubleTest, MatchesPrintfAcrossTheDecadesOfSixDigits)
{
    for (int zeros = 0; zeros < 10; ++zeros) {
        const double scale = std::pow(10.0, 6 + zeros);
        for (int digits = 100000 + zeros; digits < 1000000; digits += 13) {
            const double exact = digits / scale;
            const double tie = (digits + 0.5) / scale;
            for (const double value : {exact, std::nextafter(tie, 0.0), tie, std::nextafter(tie, 1.0)}) {
                ASSERT_EQ(Format(value, 6), Printf(value, 6)) << "bits " << std::hex << Bits(value);
            }
        }
    }
}

// The texts found a block at a time are those of one fraction at a time,
// found where and only where that finds one, for blocks of every size and
// values every second double (the results' sums) or packed.
TEST(FormatDoubleTest, BlocksFindWhatEachFractionFinds)
{
    if (!SixDigits::FindsBlocks()) GTEST_SKIP() << "this processor finds fractions one at a time";
    std::vector<double> values = SixDigitCorpus();
    for (const double odd : {0.0, -0.0, -0.5, 1.0, 2.0, 1e300, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min()}) {
        values.push_back(odd);
    }
    SixDigits::CFractionBlock block;
    for (const std::size_t stride : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        std::vector<double> spread(values.size() * stride, -7.0);
        for (std::size_t i = 0; i < values.size(); ++i) spread[i * stride] = values[i];
        int count = 1;
        for (std::size_t first = 0; first < values.size(); first += static_cast<std::size_t>(count)) {
            count = std::min(1 + static_cast<int>(first % SixDigits::CFractionBlock::kSize), static_cast<int>(values.size() - first));
            SixDigits::FindBlock(spread.data() + first * stride, stride, count, block);
            for (int i = 0; i < count; ++i) {
                const double value = values[first + static_cast<std::size_t>(i)];
                char one[32];
                const int length = SixDigits::FormatFraction(one, value);
                ASSERT_EQ(block.length[i], length) << "stride " << stride << ", bits " << std::hex << Bits(value);
                if (length == 0) continue;
                char found[32];
                ASSERT_EQ(block.Put(found, i), length);
                ASSERT_EQ(std::string(found, static_cast<std::size_t>(length)), std::string(one, static_cast<std::size_t>(length)))
                    << "bits " << std::hex << Bits(value);
            }
        }
    }
}

TEST(ParseDoubleTest, AgreesWithStrtod)
{
    const char* const texts[] = {
        "0", "-0", "+0", "1", "-1", "+1.5", "  42", "\t\n 3.25", "1e5", "1E5", "1e+05", "1e-05", ".5", "5.", "-.5e-3",
        "0.1234567", "123456789012345678901234567890", "1e308", "1.7976931348623157e308", "1e309", "-1e400",
        "2.2250738585072014e-308", "4.9406564584124654e-324", "2e-324", "1e-400", "0.000000000000000000000001",
        "1,5", "12abc", "1e", "1e+", "1.5e-", "inf", "-inf", "+inf", "INF", "Infinity", "-infinity", "infin",
        "nan", "NaN", "-nan", "nan(123)", "0.30000000000000004", "9007199254740993", "1.00000000000000011102230246251565",
        "", "   ", "abc", "-", "+", ".", "-.", "e5", "+-1", "-+1", "--1", ",1", "x1",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        ExpectSameParse(text);
    }
}

TEST(ParseDoubleTest, FailureLeavesTheValueUnchanged)
{
    for (const char* text : {"", "abc", "-", ".", "+-1", "e5"}) {
        SCOPED_TRACE(text);
        double value = 3.5;
        EXPECT_FALSE(ParseDouble(text, value));
        EXPECT_EQ(value, 3.5);
    }
}

TEST(ParseDoubleTest, AgreesWithStrtodOnRandomNumbers)
{
    std::mt19937_64 random(4242);
    char text[64];
    for (int i = 0; i < 100000; ++i) {
        const double value = FromBits(random());
        switch (i % 3) {
        case 0: std::snprintf(text, sizeof text, "%.17g", value); break;
        case 1: std::snprintf(text, sizeof text, "%.6g", value); break;
        default:
            std::snprintf(text, sizeof text, "%s%llu.%llue%d", random() % 2 ? "-" : "", static_cast<unsigned long long>(random() % 100000),
                static_cast<unsigned long long>(random() % 1000000000), static_cast<int>(random() % 700) - 350);
            break;
        }
        ExpectSameParse(text);
        if (HasFatalFailure()) return;
    }
}
