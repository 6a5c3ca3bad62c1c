// DigitRuns.h - the run of single-digit fields ("0," and "1,") that a line's covariates nearly always are
//
// A covariate field is nearly always a 0 or a 1 and its comma.  A run of
// such pairs is taken 64 at a time where the processor has wide compares;
// everything else is left to the reader's field by field rules.
#pragma once

#include <cstdint>
#include <vector>

// How many of the 64 pairs of bytes from p on, from the first, are a 0 or 1
// and a comma; their digits' bits, the first pair's in bit 0, go to ones,
// whose bits past the run are 0.  Reads the 128 bytes from p.
using DigitRunFinder = int (*)(const char* p, std::uint64_t& ones) noexcept;

// The finder of this processor, or null where it has no wide compares.
DigitRunFinder WideDigitRuns() noexcept;

// Every wide finder this processor runs, the one WideDigitRuns gives first.
std::vector<DigitRunFinder> WideDigitRunFinders();

// The same, one pair at a time, for comparison.
int DigitRunByPairs(const char* p, std::uint64_t& ones) noexcept;
