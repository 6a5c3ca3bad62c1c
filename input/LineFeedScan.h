// LineFeedScan.h - the line feed that ends a line, and whether a quote or a NUL byte comes before it
//
// The reading in one pass looks at each byte of a line once: for the line
// feed that ends it and for the bytes that make it give up.  Every finder
// gives the same answer; the widest one the processor runs is taken.
#pragma once

#include <vector>

// The first line feed in [p, limit), or null; clean turns false when a quote
// or a NUL byte lies before it (with no line feed, anywhere in the range),
// and is left alone otherwise.
using LineFeedFinder = const char* (*)(const char* p, const char* limit, bool& clean) noexcept;

// The finder of the widest steps this processor runs.
const char* FindLineFeed(const char* p, const char* limit, bool& clean) noexcept;

// Every finder this processor runs, the one FindLineFeed takes first.
std::vector<LineFeedFinder> LineFeedFinders();
