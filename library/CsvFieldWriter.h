// CsvFieldWriter.h - the one writer of text fields into comma-separated files
//
// A field is written unchanged unless it holds a comma, a double quote, a
// carriage return or a line feed; then it goes inside double quotes with every
// inner quote doubled (RFC 4180), so that a name, ID or key can never spill
// into the next column and reads back as itself under the readers' rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace Qor {

class CTextFile;

// Copies n bytes; up to 16 of them in two moves that may overlap, without
// the call of a copy of any length.
inline void CopyFieldText(char* out, const char* text, std::size_t n) noexcept
{
    if (n >= 8 && n <= 16) {
        std::memcpy(out, text, 8);
        std::memcpy(out + n - 8, text + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(out, text, 4);
        std::memcpy(out + n - 4, text + n - 4, 4);
    } else if (n > 0) {
        std::memcpy(out, text, n);
    }
}

namespace CsvDetail {

// Whether any byte of word is c; exact for every byte value (a borrow runs
// only from a byte that is c).
constexpr bool HasByte(std::uint64_t word, unsigned char c) noexcept
{
    const std::uint64_t x = word ^ (0x0101010101010101u * c);
    return ((x - 0x0101010101010101u) & ~x & 0x8080808080808080u) != 0;
}

inline bool NeedsQuotesInWord(const char* text) noexcept
{
    std::uint64_t word;
    std::memcpy(&word, text, sizeof word);
    return HasByte(word, ',') || HasByte(word, '"') || HasByte(word, '\r') || HasByte(word, '\n');
}

char* PutQuotedCsvField(char* out, std::string_view text) noexcept;

}  // namespace CsvDetail

// True when a field of this text must be quoted.  Eight bytes at a time,
// the last eight overlapping the ones before: keys and IDs are short.
inline bool NeedsCsvQuotes(std::string_view text) noexcept
{
    const std::size_t n = text.size();
    if (n < 8) {
        for (const char c : text) {
            if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
        }
        return false;
    }
    for (std::size_t at = 0; at + 8 < n; at += 8) {
        if (CsvDetail::NeedsQuotesInWord(text.data() + at)) return true;
    }
    return CsvDetail::NeedsQuotesInWord(text.data() + n - 8);
}

// The most bytes that the field of a text of n bytes takes.
constexpr std::size_t CsvFieldBound(std::size_t n) noexcept { return 2 * n + 2; }

// Writes the field at out, which has room for CsvFieldBound (text.size ())
// bytes; returns the end of what was written.
inline char* PutCsvField(char* out, std::string_view text) noexcept
{
    if (NeedsCsvQuotes(text)) return CsvDetail::PutQuotedCsvField(out, text);
    CopyFieldText(out, text.data(), text.size());
    return out + text.size();
}
// Appends the field to out.
void AppendCsvField(std::string& out, std::string_view text);
// Writes the field to a text file.
void WriteCsvField(CTextFile& file, std::string_view text);

}  // namespace Qor
