// LineFeedScan.cpp - the line feed that ends a line, and whether a quote or a NUL byte comes before it
#include "input/LineFeedScan.h"

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The bytes that a vector step would overrun.
const char* LineFeedScalar(const char* p, const char* limit, bool& clean) noexcept
{
    for (; p < limit; ++p) {
        if (*p == '\n') return p;
        if (*p == '"' || *p == '\0') clean = false;
    }
    return nullptr;
}

// The line feed among the bits of feeds, with odd the quotes and NULs of the
// same bytes; null when feeds is 0.
template <class Mask>
const char* FirstFeed(const char* p, Mask feeds, Mask odd, bool& clean) noexcept
{
    if (feeds == 0) {
        if (odd != 0) clean = false;
        return nullptr;
    }
    const int at = std::countr_zero(feeds);
    if ((odd & ((Mask{1} << at) - 1)) != 0) clean = false;
    return p + at;
}

#if defined(__SSE2__)
const char* LineFeedSse2(const char* p, const char* limit, bool& clean) noexcept
{
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i nul = _mm_setzero_si128();
    for (; limit - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto feeds = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lineFeed)));
        const auto odd = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, nul))));
        if (const char* found = FirstFeed(p, feeds, odd, clean)) return found;
    }
    return LineFeedScalar(p, limit, clean);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The masks of 32 bytes, in the low half of a word.
[[gnu::target("avx2")]] inline void Avx2Masks(const char* p, std::uint64_t& feeds, std::uint64_t& odd) noexcept
{
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i isFeed = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n'));
    const __m256i isOdd = _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(bytes, _mm256_setzero_si256()));
    feeds = static_cast<std::uint32_t>(_mm256_movemask_epi8(isFeed));
    odd = static_cast<std::uint32_t>(_mm256_movemask_epi8(isOdd));
}

// Sixty-four bytes a step, the two halves' masks joined into one word: a
// line of the usual width ends within a few steps, each with one branch.
[[gnu::target("avx2")]] const char* LineFeedAvx2(const char* p, const char* limit, bool& clean) noexcept
{
    for (; limit - p >= 64; p += 64) {
        std::uint64_t lowFeeds = 0;
        std::uint64_t lowOdd = 0;
        std::uint64_t highFeeds = 0;
        std::uint64_t highOdd = 0;
        Avx2Masks(p, lowFeeds, lowOdd);
        Avx2Masks(p + 32, highFeeds, highOdd);
        if (const char* found = FirstFeed(p, lowFeeds | highFeeds << 32, lowOdd | highOdd << 32, clean)) return found;
    }
    return LineFeedSse2(p, limit, clean);
}
#endif

LineFeedFinder ChooseLineFeedFinder() noexcept
{
#if defined(__x86_64__) && defined(__GNUC__)
    // This may run before the constructor that sets up the feature checks.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return LineFeedAvx2;
#endif
#if defined(__SSE2__)
    return LineFeedSse2;
#else
    return LineFeedScalar;
#endif
}

const LineFeedFinder kFindLineFeed = ChooseLineFeedFinder();

}  // namespace

const char* FindLineFeed(const char* p, const char* limit, bool& clean) noexcept { return kFindLineFeed(p, limit, clean); }

std::vector<LineFeedFinder> LineFeedFinders()
{
    std::vector<LineFeedFinder> finders{kFindLineFeed};
#if defined(__SSE2__)
    if (kFindLineFeed != LineFeedSse2) finders.push_back(LineFeedSse2);
#endif
    finders.push_back(LineFeedScalar);
    return finders;
}
