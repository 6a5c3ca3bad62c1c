// DigitRunsTest.cpp - every wide finder of runs of single-digit fields agrees with a look at one pair at a time
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "input/DigitRuns.h"

namespace {

// Runs of usual pairs broken at every place by each kind of pair that is not
// one: an empty field, another digit, a digit before the line feed, a comma
// after something else, and bytes that differ from a usual pair by one bit.
void ExpectAgreesOnEveryBreak(DigitRunFinder wide)
{
    const std::string breaks[] = {",,", "2,", "1\n", "0\n", "01", "1;", "0.", "\"1", "a,", "1\r", "0 ", "q,",
                                  "1-", "0-", "3,", "1\x0C", "\xB1,", std::string(1, '\0') + ","};
    std::mt19937_64 random(41);
    for (const std::string& odd : breaks) {
        for (int at = 0; at <= 64; ++at) {
            for (int trial = 0; trial < 8; ++trial) {
                SCOPED_TRACE("break " + std::to_string(static_cast<unsigned char>(odd[0])) + "," +
                             std::to_string(static_cast<unsigned char>(odd[1])) + " at pair " + std::to_string(at));
                std::string text;
                for (int k = 0; k < 64; ++k) text += k == at ? odd : (random() % 2 == 0 ? "0," : "1,");
                const CDigitRun expected = DigitRunByPairs(text.data());
                ASSERT_EQ(expected.length, at < 64 ? at : 64);
                const CDigitRun found = wide(text.data());
                ASSERT_EQ(found.length, expected.length);
                ASSERT_EQ(found.ones, expected.ones);
            }
        }
    }
}

TEST(DigitRunsTest, WideFindersAgreeWithPairByPairOnEveryBreak)
{
    const std::vector<DigitRunFinder> finders = WideDigitRunFinders();
    if (finders.empty()) GTEST_SKIP() << "no wide compares on this processor";
    EXPECT_EQ(finders.front(), WideDigitRuns()) << "the reader takes the first";
    for (std::size_t f = 0; f < finders.size(); ++f) {
        SCOPED_TRACE("finder " + std::to_string(f));
        ExpectAgreesOnEveryBreak(finders[f]);
    }
}

}  // namespace
