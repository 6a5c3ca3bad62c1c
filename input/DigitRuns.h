// DigitRuns.h - the run of single-digit fields ("0," and "1,") that a line's covariates nearly always are
//
// A covariate field is nearly always a 0 or a 1 and its comma.  A run of
// such pairs is taken 64 at a time where the processor has wide compares;
// everything else is left to the reader's field by field rules.
#pragma once

#include <cstdint>
#include <vector>

// A run of such pairs: their digits' bits, the first pair's in bit 0, and
// how many they are.  Returned in two registers, so that the reader's next
// step does not wait on a store and a load of them.
struct CDigitRun {
    std::uint64_t ones;  // bits past the run are 0
    int length;
};

// How many of the 64 pairs of bytes from p on, from the first, are a 0 or 1
// and a comma, and their digits.  Reads the 128 bytes from p.
using DigitRunFinder = CDigitRun (*)(const char* p) noexcept;

// The finder of this processor, or null where it has no wide compares.
DigitRunFinder WideDigitRuns() noexcept;

// Every wide finder this processor runs, the one WideDigitRuns gives first.
std::vector<DigitRunFinder> WideDigitRunFinders();

// The same, one pair at a time, for comparison.
CDigitRun DigitRunByPairs(const char* p) noexcept;
