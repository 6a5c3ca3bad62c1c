// DigitRuns.cpp - the run of single-digit fields ("0," and "1,") that a line's covariates nearly always are
#include "input/DigitRuns.h"

#include <bit>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// Which of the sixteen pairs of the 32 bytes at p are "0," or "1," (bit k
// for pair k), and which are "1,".  Each 16-bit lane holds one pair; the
// packing of the compares to bytes works within each half of the register,
// so the halves' middle quarters are swapped back into pair order.
[[gnu::target("avx2")]] inline void Avx2Pairs(const char* p, std::uint64_t& usual, std::uint64_t& ones) noexcept
{
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i one = _mm256_set1_epi16(0x2C31);   // "1,"
    const __m256i zero = _mm256_set1_epi16(0x2C30);  // "0,"
    const __m256i oneLow = _mm256_cmpeq_epi16(low, one);
    const __m256i oneHigh = _mm256_cmpeq_epi16(high, one);
    const __m256i usualLow = _mm256_or_si256(oneLow, _mm256_cmpeq_epi16(low, zero));
    const __m256i usualHigh = _mm256_or_si256(oneHigh, _mm256_cmpeq_epi16(high, zero));
    const __m256i onesPacked = _mm256_permute4x64_epi64(_mm256_packs_epi16(oneLow, oneHigh), 0xD8);
    const __m256i usualPacked = _mm256_permute4x64_epi64(_mm256_packs_epi16(usualLow, usualHigh), 0xD8);
    ones = static_cast<std::uint32_t>(_mm256_movemask_epi8(onesPacked));
    usual = static_cast<std::uint32_t>(_mm256_movemask_epi8(usualPacked));
}

[[gnu::target("avx2")]] CDigitRun DigitRunAvx2(const char* p) noexcept
{
    std::uint64_t usualLow = 0;
    std::uint64_t onesLow = 0;
    std::uint64_t usualHigh = 0;
    std::uint64_t onesHigh = 0;
    Avx2Pairs(p, usualLow, onesLow);
    Avx2Pairs(p + 64, usualHigh, onesHigh);
    const std::uint64_t usual = usualLow | usualHigh << 32;
    const int run = std::countr_one(usual);
    const std::uint64_t all = onesLow | onesHigh << 32;
    return {run == 64 ? all : all & ((std::uint64_t{1} << run) - 1), run};
}

// The same with one compare per 32 pairs into a mask of their own: a pair
// with its digit's lowest bit set is "1," exactly when it is "0," or "1,".
[[gnu::target("avx512bw")]] CDigitRun DigitRunAvx512(const char* p) noexcept
{
    const __m512i low = _mm512_loadu_si512(p);
    const __m512i high = _mm512_loadu_si512(p + 64);
    const __m512i one = _mm512_set1_epi16(0x2C31);    // "1,"
    const __m512i lowest = _mm512_set1_epi16(0x0001);  // the lowest bit of the digit
    const std::uint64_t usual = _mm512_cmpeq_epi16_mask(_mm512_or_si512(low, lowest), one) |
                                std::uint64_t{_mm512_cmpeq_epi16_mask(_mm512_or_si512(high, lowest), one)} << 32;
    const std::uint64_t all = _mm512_cmpeq_epi16_mask(low, one) | std::uint64_t{_mm512_cmpeq_epi16_mask(high, one)} << 32;
    const int run = std::countr_one(usual);
    return {run == 64 ? all : all & ((std::uint64_t{1} << run) - 1), run};
}

bool HasAvx512() noexcept
{
    // This may run before the constructor that sets up the feature checks.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw");
}

bool HasAvx2() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

DigitRunFinder WideDigitRuns() noexcept
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (HasAvx512()) return DigitRunAvx512;
    if (HasAvx2()) return DigitRunAvx2;
#endif
    return nullptr;
}

std::vector<DigitRunFinder> WideDigitRunFinders()
{
    std::vector<DigitRunFinder> finders;
#if defined(__x86_64__) && defined(__GNUC__)
    if (HasAvx512()) finders.push_back(DigitRunAvx512);
    if (HasAvx2()) finders.push_back(DigitRunAvx2);
#endif
    return finders;
}

CDigitRun DigitRunByPairs(const char* p) noexcept
{
    std::uint64_t ones = 0;
    int run = 0;
    for (; run < 64 && (p[2 * run] == '0' || p[2 * run] == '1') && p[2 * run + 1] == ','; ++run) {
        if (p[2 * run] == '1') ones |= std::uint64_t{1} << run;
    }
    return {ones, run};
}
