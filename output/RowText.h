// RowText.h - the text of a bit row of a record line: ",b" for each entry, "," for a missing one
//
// Rows are written in whole bytes of eight entries, from tables or, where
// the processor has wide registers, 32 entries per pick of their texts; a
// writer stores at most sixteen characters per byte of entries, and the
// returned end leaves out what the entries past the row wrote.  A row with
// missing entries is written by one of the writers of gaps; all the writers
// of either kind write the same text.
#pragma once

#include <cstdint>
#include <vector>

namespace RowText {

// Writes the entries of whole bytes of a word with gaps (a set bit of gaps
// is a missing entry); returns the end of their text.
using GapWordWriter = char* (*)(std::uint64_t values, std::uint64_t gaps, int bytes, char* out) noexcept;

// Writes the entries of whole bytes of a word without gaps; returns the
// end of their text.
using WordWriter = char* (*)(std::uint64_t values, int bytes, char* out) noexcept;

// The most characters that a row of n entries writes at out, beyond its end too.
constexpr int RowBound(int n) noexcept { return 16 * ((n + 7) / 8); }

// Writes entries [0, n) of row, whose bits past n are 0; missing, with the
// same shape, marks the missing entries, or is null when none can be.
// Returns the end of the text; out has room for RowBound (n) characters.
char* PutRow(const std::uint64_t* row, const std::uint64_t* missing, int n, char* out) noexcept;

// Writes row z without gaps and then row x with the gaps of missing, as
// PutRow does each; out has room for twice RowBound (n) characters.
char* PutRows(const std::uint64_t* z, const std::uint64_t* x, const std::uint64_t* missing, int n, char* out) noexcept;

// The same with given writers of words with and without gaps.
char* PutRow(const std::uint64_t* row, const std::uint64_t* missing, int n, char* out, GapWordWriter gapWriter,
             WordWriter wordWriter) noexcept;

// Every writer of gaps this processor runs, the one PutRow takes first.
std::vector<GapWordWriter> GapWordWriters();

// Every writer of words without gaps this processor runs, the one PutRow takes first.
std::vector<WordWriter> WordWriters();

}  // namespace RowText
