// LineFeedScanTest.cpp - every finder of a line's end finds the first line feed and the quotes and NULs before it
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "input/LineFeedScan.h"

namespace {

struct CFound {
    std::ptrdiff_t at;  // of the line feed, or -1
    bool clean;
};

CFound Expected(const std::string& text, std::size_t from, std::size_t limit)
{
    bool clean = true;
    for (std::size_t i = from; i < limit; ++i) {
        if (text[i] == '\n') return {static_cast<std::ptrdiff_t>(i), clean};
        if (text[i] == '"' || text[i] == '\0') clean = false;
    }
    return {-1, clean};
}

CFound Found(LineFeedFinder finder, const std::string& text, std::size_t from, std::size_t limit)
{
    bool clean = true;
    const char* found = finder(text.data() + from, text.data() + limit, clean);
    return {found == nullptr ? -1 : found - text.data(), clean};
}

// Lines of every length about the vector steps, each starting anywhere in a
// step, with a quote or a NUL byte at a random place before or after the
// line feed, or no line feed up to the limit: every finder gives what a look
// at one byte at a time gives.
TEST(LineFeedScanTest, FindersAgreeOnLinesOfEveryLengthAndOddBytesEverywhere)
{
    enum EWhere { kNowhere, kBefore, kAfter };
    struct Row {
        const char* note;
        char odd;        // the byte put into the text
        EWhere where;    // before or after the line feed
        bool lineFeed;   // whether the line ends before the limit
    };
    const Row rows[] = {
        {"a plain line", '1', kNowhere, true},
        {"a quote before the line feed", '"', kBefore, true},
        {"a NUL byte before the line feed", '\0', kBefore, true},
        {"a quote after the line feed", '"', kAfter, true},
        {"a NUL byte after the line feed", '\0', kAfter, true},
        {"no line feed", '1', kNowhere, false},
        {"no line feed, a quote", '"', kBefore, false},
        {"no line feed, a NUL byte", '\0', kBefore, false},
    };
    std::mt19937_64 random(23);
    for (const LineFeedFinder finder : LineFeedFinders()) {
        for (const Row& row : rows) {
            for (std::size_t length = 0; length < 200; ++length) {
                SCOPED_TRACE(std::string(row.note) + ", line of " + std::to_string(length));
                const std::size_t from = random() % 3;
                std::string line;
                for (std::size_t i = 0; i < length; ++i) line += "01,"[random() % 3];
                if (row.where == kBefore && length > 0) line[random() % length] = row.odd;
                // The bytes after the line, which a finder may look at up to the limit.
                std::string next(1 + random() % 100, '0');
                if (row.where == kAfter) next[random() % next.size()] = row.odd;
                const std::string after = row.lineFeed ? "\n" + next + "\n" : "";
                const std::string text = std::string(from, 'k') + line + after;
                const CFound expected = Expected(text, from, text.size());
                const CFound found = Found(finder, text, from, text.size());
                ASSERT_EQ(found.at, expected.at);
                ASSERT_EQ(found.clean, expected.clean);
                if (row.lineFeed) {
                    ASSERT_EQ(found.at, static_cast<std::ptrdiff_t>(from + length));
                }
            }
        }
    }
}

}  // namespace
