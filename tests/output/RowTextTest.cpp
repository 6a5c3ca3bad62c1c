// RowTextTest.cpp - every writer of a record line's bit rows writes an entry's text per entry and stays in bounds
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "library/CBitArray.h"
#include "output/RowText.h"

namespace {

// The text entry by entry: ",b", or "," for a missing entry.
std::string Expected(const std::vector<std::uint64_t>& row, const std::vector<std::uint64_t>* missing, int n)
{
    std::string text;
    for (int j = 0; j < n; ++j) {
        text += ',';
        const auto bit = [j](const std::vector<std::uint64_t>& words) { return (words[static_cast<std::size_t>(j / 64)] >> (j % 64) & 1) != 0; };
        if (missing == nullptr || !bit(*missing)) text += bit(row) ? '1' : '0';
    }
    return text;
}

// Entries [0, n) chosen by pick, the bits past n 0, with a spare word.
template <class Pick>
std::vector<std::uint64_t> Row(int n, Pick pick)
{
    std::vector<std::uint64_t> words(static_cast<std::size_t>(Qor::RowWords(n) + 1));
    for (int j = 0; j < n; ++j) {
        if (pick(j)) words[static_cast<std::size_t>(j / 64)] |= std::uint64_t{1} << (j % 64);
    }
    return words;
}

// Rows of every shape through one pair of writers: the text of each entry,
// and nothing written before the row or past its bound.
void ExpectEachEntryWithinBound(RowText::GapWordWriter gapWriter, RowText::WordWriter wordWriter)
{
    struct Case {
        const char* note;
        double ones;     // share of entries that are 1
        double missing;  // share of entries that are missing, or below 0 for no missing row
    };
    const Case cases[] = {
        {"no missing row", 0.5, -1.0},
        {"a missing row with none missing", 0.5, 0.0},
        {"a few missing", 0.5, 0.05},
        {"a third missing", 0.5, 0.33},
        {"every entry missing", 0.5, 1.0},
        {"all ones, some missing", 1.0, 0.2},
        {"all zeros, some missing", 0.0, 0.2},
        {"all ones, none missing", 1.0, 0.0},
    };
    constexpr char kUnwritten = '#';
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Case& c : cases) {
        for (const int n : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 63, 64, 65, 127, 128, 129, 200}) {
            for (int trial = 0; trial < 20; ++trial) {
                SCOPED_TRACE(std::string(c.note) + ", " + std::to_string(n) + " entries, trial " + std::to_string(trial));
                const auto row = Row(n, [&](int) { return unit(random) < c.ones; });
                const auto missing = Row(n, [&](int) { return unit(random) < c.missing; });
                const std::vector<std::uint64_t>* gaps = c.missing < 0.0 ? nullptr : &missing;
                std::string out(static_cast<std::size_t>(RowText::RowBound(n) + 32), kUnwritten);
                char* end = RowText::PutRow(row.data(), gaps == nullptr ? nullptr : gaps->data(), n, out.data() + 16,
                                            gapWriter, wordWriter);
                ASSERT_EQ(std::string(out.data() + 16, end), Expected(row, gaps, n));
                EXPECT_EQ(out.substr(0, 16), std::string(16, kUnwritten)) << "written before the row";
                EXPECT_EQ(out.substr(static_cast<std::size_t>(16 + RowText::RowBound(n))), std::string(16, kUnwritten))
                    << "written past the bound";
            }
        }
    }
}

TEST(RowTextTest, EveryWriterWritesEachEntryAndNothingPastItsBound)
{
    const auto gapWriters = RowText::GapWordWriters();
    const auto wordWriters = RowText::WordWriters();
    for (std::size_t g = 0; g < gapWriters.size(); ++g) {
        for (std::size_t w = 0; w < wordWriters.size(); ++w) {
            SCOPED_TRACE("writer of gaps " + std::to_string(g) + ", of words " + std::to_string(w));
            ExpectEachEntryWithinBound(gapWriters[g], wordWriters[w]);
        }
    }
}

// Both rows of a record line at once write what the two rows do one after
// the other, and nothing past their bounds.
TEST(RowTextTest, BothRowsAtOnceWriteEachRowInTurn)
{
    constexpr char kUnwritten = '#';
    std::mt19937_64 random(23);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const double share : {0.0, 0.02, 0.3, 1.0}) {
        for (const int n : {1, 7, 8, 9, 31, 32, 33, 60, 64, 65, 129, 200}) {
            for (int trial = 0; trial < 20; ++trial) {
                SCOPED_TRACE("missing " + std::to_string(share) + ", " + std::to_string(n) + " entries, trial " + std::to_string(trial));
                const auto z = Row(n, [&](int) { return unit(random) < 0.5; });
                const auto x = Row(n, [&](int) { return unit(random) < 0.5; });
                const auto missing = Row(n, [&](int) { return unit(random) < share; });
                std::string out(static_cast<std::size_t>(2 * RowText::RowBound(n) + 16), kUnwritten);
                char* end = RowText::PutRows(z.data(), x.data(), missing.data(), n, out.data());
                ASSERT_EQ(std::string(out.data(), end), Expected(z, nullptr, n) + Expected(x, &missing, n));
                EXPECT_EQ(out.substr(static_cast<std::size_t>(2 * RowText::RowBound(n))), std::string(16, kUnwritten))
                    << "written past the bound";
            }
        }
    }
}

// One byte of entries: every pattern of missing entries under values of
// several shapes, each pattern a table entry of its own.
TEST(RowTextTest, GapWritersAgreeOnEveryByteOfGaps)
{
    for (const RowText::GapWordWriter writer : RowText::GapWordWriters()) {
        for (unsigned gaps = 0; gaps < 256; ++gaps) {
            for (const unsigned values : {0x00u, 0xFFu, 0x5Au, 0xA5u, gaps, ~gaps & 0xFFu}) {
                SCOPED_TRACE("gaps " + std::to_string(gaps) + ", values " + std::to_string(values));
                const std::vector<std::uint64_t> row{values, 0};
                const std::vector<std::uint64_t> missing{gaps, 0};
                std::string out(32, '#');
                char* end = writer(values, gaps, 1, out.data());
                EXPECT_EQ(std::string(out.data(), end), Expected(row, &missing, 8));
            }
        }
    }
}

}  // namespace
