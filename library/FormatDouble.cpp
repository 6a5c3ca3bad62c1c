// FormatDouble.cpp - "%.*g" of a double
#include "library/FormatDouble.h"

#include <algorithm>
#include <cassert>
#include <charconv>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) && defined(__GNUC__)
#define QOR_WIDE_FRACTIONS 1
using SixDigits::CFractionBlock;

// The 512-bit intrinsics of GCC 12 start their results from a register they
// leave undefined on purpose, which its own warning takes for a fault (a
// warning clang does not have, and would refuse to be told to ignore).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Lanes of x / d for whole numbers below 2^20 in 64-bit lanes: a product by
// a rounded-up 2^s / d and a shift, exact for every such x at these d.
template <std::uint32_t kDivisor, int kShift>
[[gnu::target("avx512f")]] inline __m512i DivideSmall(__m512i x) noexcept
{
    constexpr std::uint64_t kFactor = ((std::uint64_t{1} << kShift) + kDivisor - 1) / kDivisor;
    return _mm512_srli_epi64(_mm512_mul_epu32(x, _mm512_set1_epi64(kFactor)), kShift);
}

// The three decimal digits of lanes below 1000, the first in the lowest byte.
[[gnu::target("avx512f")]] inline __m512i ThreeDigits(__m512i x) noexcept
{
    const __m512i hundreds = DivideSmall<100, 19>(x);
    const __m512i rest = _mm512_sub_epi64(x, _mm512_mul_epu32(hundreds, _mm512_set1_epi64(100)));
    const __m512i tens = DivideSmall<10, 11>(rest);
    const __m512i ones = _mm512_sub_epi64(rest, _mm512_mul_epu32(tens, _mm512_set1_epi64(10)));
    return _mm512_or_si512(_mm512_or_si512(hundreds, _mm512_slli_epi64(tens, 8)), _mm512_slli_epi64(ones, 16));
}

// FormatFraction's steps on eight values, lane by lane the same operations.
[[gnu::target("avx512f,avx512dq,avx512cd")]] void FindEight(__m512d value, CFractionBlock& block, int at, int count) noexcept
{
    constexpr std::uint64_t kLeast = std::bit_cast<std::uint64_t>(0.0001);
    constexpr std::uint64_t kOne = std::bit_cast<std::uint64_t>(1.0);
    const __m512i bits = _mm512_castpd_si512(value);
    const __mmask8 inRange = _mm512_cmplt_epu64_mask(_mm512_sub_epi64(bits, _mm512_set1_epi64(kLeast)), _mm512_set1_epi64(kOne - kLeast));
    const __m512i one = _mm512_set1_epi64(1);
    __m512i zeros = _mm512_maskz_mov_epi64(_mm512_cmplt_epu64_mask(bits, _mm512_set1_epi64(std::bit_cast<std::uint64_t>(0.1))), one);
    zeros = _mm512_add_epi64(zeros, _mm512_maskz_mov_epi64(_mm512_cmplt_epu64_mask(bits, _mm512_set1_epi64(std::bit_cast<std::uint64_t>(0.01))), one));
    zeros = _mm512_add_epi64(zeros, _mm512_maskz_mov_epi64(_mm512_cmplt_epu64_mask(bits, _mm512_set1_epi64(std::bit_cast<std::uint64_t>(0.001))), one));
    const __m512d scales = _mm512_setr_pd(SixDigits::kScales[0], SixDigits::kScales[1], SixDigits::kScales[2], SixDigits::kScales[3],
                                         SixDigits::kScales[3], SixDigits::kScales[3], SixDigits::kScales[3], SixDigits::kScales[3]);
    const __m512d scaled = _mm512_mul_pd(value, _mm512_permutexvar_pd(zeros, scales));
    const __m512d rounder = _mm512_set1_pd(SixDigits::kRounder);
    const __m512d shifted = _mm512_add_pd(scaled, rounder);
    const __m512d apart = _mm512_abs_pd(_mm512_sub_pd(scaled, _mm512_sub_pd(shifted, rounder)));
    const __mmask8 decided = _mm512_cmp_pd_mask(apart, _mm512_set1_pd(0.5 - 1e-9), _CMP_LE_OQ);
    const __m512i digits = _mm512_and_si512(_mm512_castpd_si512(shifted), _mm512_set1_epi64(0xFFFFFFFF));
    const __mmask8 sixDigits = _mm512_cmplt_epu64_mask(digits, _mm512_set1_epi64(1000000));
    const __mmask8 found = inRange & decided & sixDigits;
    // Masked off, a lane's digits stay below 10^6, so the divisions stay exact.
    const __m512i kept = _mm512_maskz_mov_epi64(found, digits);
    const __m512i high = DivideSmall<1000, 30>(kept);
    const __m512i low = _mm512_sub_epi64(kept, _mm512_mul_epu32(high, _mm512_set1_epi64(1000)));
    const __m512i raw = _mm512_or_si512(ThreeDigits(high), _mm512_slli_epi64(ThreeDigits(low), 24));
    // The first digit is never 0, so the leading zero bits of the raw digits
    // count the two bytes above them and the zero digits at their end.
    const __m512i trailing = _mm512_srli_epi64(_mm512_sub_epi64(_mm512_lzcnt_epi64(raw), _mm512_set1_epi64(16)), 3);
    const __m512i text = _mm512_add_epi64(raw, _mm512_set1_epi64(0x303030303030));
    const __m512i length = _mm512_maskz_sub_epi64(found, _mm512_add_epi64(zeros, _mm512_set1_epi64(8)), trailing);
    const __mmask8 lanes = static_cast<__mmask8>((1u << count) - 1);
    _mm512_mask_storeu_epi64(block.digits + at, lanes, text);
    _mm512_mask_cvtepi64_storeu_epi8(block.zeros + at, lanes, zeros);
    _mm512_mask_cvtepi64_storeu_epi8(block.length + at, lanes, length);
}

[[gnu::target("avx512f,avx512dq,avx512cd")]] void FindBlockWide(const double* values, std::size_t stride, int count,
                                                               CFractionBlock& block) noexcept
{
    const __m512i index = _mm512_mullo_epi64(_mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7), _mm512_set1_epi64(static_cast<long long>(stride)));
    const __m512i evens = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    for (int at = 0; at < count; at += 8) {
        const int lanes = std::min(8, count - at);
        const __mmask8 mask = static_cast<__mmask8>((1u << lanes) - 1);
        const double* from = values + static_cast<std::size_t>(at) * stride;
        __m512d value;
        if (stride == 2) {
            // Every second double of sixteen: two loads and a pick instead of a gather.
            const auto pairs = static_cast<std::uint16_t>((1u << (2 * lanes - 1)) - 1);
            const __m512d low = _mm512_maskz_loadu_pd(static_cast<__mmask8>(pairs), from);
            const __m512d high = _mm512_maskz_loadu_pd(static_cast<__mmask8>(pairs >> 8), from + 8);
            value = _mm512_permutex2var_pd(low, evens, high);
        } else {
            value = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), mask, index, from, 8);
        }
        FindEight(value, block, at, lanes);
    }
}

bool HasWideFractions() noexcept
{
    // This may run before the constructor that sets up the feature checks.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512cd");
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

const bool kWideFractions = HasWideFractions();
#endif

}  // namespace

bool SixDigits::FindsBlocks() noexcept
{
#if defined(QOR_WIDE_FRACTIONS)
    return kWideFractions;
#else
    return false;
#endif
}

void SixDigits::FindBlock(const double* values, std::size_t stride, int count, CFractionBlock& block) noexcept
{
    assert(count >= 0 && count <= CFractionBlock::kSize && "block too large");
#if defined(QOR_WIDE_FRACTIONS)
    FindBlockWide(values, stride, count, block);
#else
    (void)values;
    (void)stride;
    for (int i = 0; i < count; ++i) block.length[i] = 0;
#endif
}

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
