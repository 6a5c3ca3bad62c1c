// FormatDouble.h - "%.*g" of a double, with the six-digit fractions of the results inline
//
// Every figure of the result files is "%.6g" of a value that nearly always
// lies in [1e-4, 1).  There the digits come from one exact multiplication by a
// power of ten and an integer rounding; a value too near a rounding tie of its
// sixth digit for that product to decide, and every other value, goes to the
// general conversion, so the text is always what "%.6g" writes.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Qor {

// Formats value as "%.*g" does (precision significant digits), into out, which
// must hold 32 bytes.  Returns the number of characters written.
int FormatDouble(char* out, double value, int precision) noexcept;

namespace SixDigits {

// The three decimal digits of every number below 1000, and in the top byte
// the count of their trailing zeros (3 for 0).
struct CTriples {
    std::uint32_t entry[1000];

    constexpr CTriples() noexcept : entry()
    {
        for (std::uint32_t n = 0; n < 1000; ++n) {
            std::uint32_t zeros = 0;
            for (std::uint32_t rest = n; zeros < 3 && rest % 10 == 0; rest /= 10) ++zeros;
            const std::uint32_t text = (0x30 + n / 100) | (0x30 + n / 10 % 10) << 8 | (0x30 + n % 10) << 16;
            entry[n] = text | zeros << 24;
        }
    }
};

inline constexpr CTriples kTriples;

// 10^(6 + zeros) for the zeros after the point before the first digit.
inline constexpr double kScales[4] = {1e6, 1e7, 1e8, 1e9};

// 1.5 * 2^52: a sum of it and a number in [0, 2^51) has a unit in the last
// place of 1, so it holds that number rounded to a whole one, also as the
// low bits of its mantissa.
inline constexpr double kRounder = 6755399441055744.0;

// "%.6g" of a value in [1e-4, 1) into out (32 bytes); 0 when the value is
// outside that range or too near a tie of its sixth digit, or rounds up into
// the next decade.  The decade limits compare exactly: each literal lies
// above its decimal value with no double in between.  The power of ten is
// exact and the product in [1e5, 1e6) is within 2^-34 of value * 10^k, so
// a product at least 1e-9 from a half rounds to the same whole number as
// value * 10^k (the difference of the product and that number is exact).
// The decade and the trailing zeros are found without branches: the decades
// of the figures alternate at random.
// The limits are compared as the bits of the doubles, which order the
// values from +0 on as their numbers do and put the negative ones and every
// NaN outside the range: a whole-number compare each, with no care for NaN.
inline int FormatFraction(char* out, double value) noexcept
{
    static_assert(std::endian::native == std::endian::little, "the digits are stored as one word");
    constexpr std::uint64_t kLeast = std::bit_cast<std::uint64_t>(0.0001);
    constexpr std::uint64_t kOne = std::bit_cast<std::uint64_t>(1.0);
    const auto bits = std::bit_cast<std::uint64_t>(value);
    if (bits - kLeast >= kOne - kLeast) return 0;
    const int zeros = static_cast<int>(bits < std::bit_cast<std::uint64_t>(0.1)) +
                      static_cast<int>(bits < std::bit_cast<std::uint64_t>(0.01)) +
                      static_cast<int>(bits < std::bit_cast<std::uint64_t>(0.001));
    const double scaled = value * kScales[zeros];
    const double shifted = scaled + kRounder;
    if (std::fabs(scaled - (shifted - kRounder)) > 0.5 - 1e-9) return 0;
    const auto digits = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(shifted));
    if (digits >= 1000000u) return 0;
    const std::uint32_t high = kTriples.entry[digits / 1000];
    const std::uint32_t low = kTriples.entry[digits % 1000];
    const std::uint64_t text = (high & 0xFFFFFFu) | std::uint64_t{low} << 24;
    const std::uint32_t lowZeros = low >> 24;
    const std::uint32_t trailing = lowZeros + (lowZeros == 3 ? high >> 24 : 0);
    std::memcpy(out, "0.000", 5);
    std::memcpy(out + 2 + zeros, &text, 8);
    return 8 + zeros - static_cast<int>(trailing);
}

// The texts of a block of fractions found ahead of their lines, as
// FormatFraction finds them: the digits of each as one word, its zeros after
// the point before the digits, and its length, 0 where FormatFraction
// would not write it.
struct CFractionBlock {
    static constexpr int kSize = 64;
    std::uint64_t digits[kSize];
    std::uint8_t zeros[kSize];
    std::uint8_t length[kSize];

    // Writes fraction i, whose length is not 0, at out (32 bytes); returns its length.
    int Put(char* out, int i) const noexcept
    {
        std::memcpy(out, "0.000", 5);
        std::memcpy(out + 2 + zeros[i], &digits[i], 8);
        return length[i];
    }
};

// Whether this processor finds the texts of a block at once; without it,
// FormatFraction of each value is the quicker way.
bool FindsBlocks() noexcept;

// Finds the texts of values [0, count) of a block, count at most kSize,
// value i at values[i * stride]; only where FindsBlocks.
void FindBlock(const double* values, std::size_t stride, int count, CFractionBlock& block) noexcept;

}  // namespace SixDigits

// FormatDouble (out, value, 6), the common case without a call.
inline int FormatSixDigits(char* out, double value) noexcept
{
    const int length = SixDigits::FormatFraction(out, value);
    return length != 0 ? length : FormatDouble(out, value, 6);
}

}  // namespace Qor
