// DigitRuns.cpp - the run of single-digit fields ("0," and "1,") that a line's covariates nearly always are
#include "input/DigitRuns.h"

#include <bit>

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

[[gnu::target("avx2")]] int DigitRunAvx2(const char* p, std::uint64_t& ones) noexcept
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
    ones = run == 64 ? all : all & ((std::uint64_t{1} << run) - 1);
    return run;
}
#endif

}  // namespace

DigitRunFinder WideDigitRuns() noexcept
{
#if defined(__x86_64__) && defined(__GNUC__)
    // This may run before the constructor that sets up the feature checks.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return DigitRunAvx2;
#endif
    return nullptr;
}

int DigitRunByPairs(const char* p, std::uint64_t& ones) noexcept
{
    ones = 0;
    int run = 0;
    for (; run < 64 && (p[2 * run] == '0' || p[2 * run] == '1') && p[2 * run + 1] == ','; ++run) {
        if (p[2 * run] == '1') ones |= std::uint64_t{1} << run;
    }
    return run;
}
