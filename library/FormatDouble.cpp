// FormatDouble.cpp - "%.*g" of a double
#include "library/FormatDouble.h"

#include <charconv>

namespace Qor {

namespace {

// 10^(5 + e) for the values of [10^-e, 10^(1-e)).
constexpr double kSmallScales[6] = {1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// "%.6g" of a value in [1e-10, 1e-4), "d.ddddde-0e" without the trailing
// zeros of the digits, in the way of the fractions above 1e-4 (small
// probabilities, such as a rare POA flag's); 0 when that way cannot tell.
// The powers of ten up to 10^15 are exact, the product again lies in
// [1e5, 1e6), and a literal that lies below its decimal value puts its own
// double in the decade above, which the digit count refuses.
int FormatSmall(char* out, double value) noexcept
{
    if (!(value >= 1e-10 && value < 1e-4)) return 0;
    const int below = static_cast<int>(value < 1e-5) + static_cast<int>(value < 1e-6) + static_cast<int>(value < 1e-7) +
                      static_cast<int>(value < 1e-8) + static_cast<int>(value < 1e-9);
    const double scaled = value * kSmallScales[below];
    const double shifted = scaled + SixDigits::kRounder;
    if (std::fabs(scaled - (shifted - SixDigits::kRounder)) > 0.5 - 1e-9) return 0;
    const auto digits = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(shifted));
    if (digits < 100000u || digits >= 1000000u) return 0;
    const std::uint32_t high = SixDigits::kTriples.entry[digits / 1000];
    const std::uint32_t low = SixDigits::kTriples.entry[digits % 1000];
    const std::uint32_t lowZeros = low >> 24;
    const int kept = 6 - static_cast<int>(lowZeros + (lowZeros == 3 ? high >> 24 : 0));
    out[0] = static_cast<char>(high & 0xFF);
    out[1] = '.';
    const std::uint64_t rest = (high >> 8 & 0xFFFFu) | std::uint64_t{low & 0xFFFFFFu} << 16;
    std::memcpy(out + 2, &rest, 8);
    char* end = out + (kept == 1 ? 1 : kept + 1);
    const int exponent = 5 + below;
    std::memcpy(end, "e-0", 3);
    if (exponent == 10) std::memcpy(end + 2, "10", 2);
    else end[3] = static_cast<char>('0' + exponent);
    return static_cast<int>(end - out) + 4;
}

}  // namespace

int FormatDouble(char* out, double value, int precision) noexcept
{
    if (precision == 6) {
        if (const int length = SixDigits::FormatFraction(out, value)) return length;
        if (const int length = FormatSmall(out, value)) return length;
    }
    const auto result = std::to_chars(out, out + 32, value, std::chars_format::general, precision);
    return static_cast<int>(result.ptr - out);
}

}  // namespace Qor
