// RowText.cpp - the text of a bit row of a record line
#include "output/RowText.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "library/CBitArray.h"

namespace RowText {

namespace {

// ",b,b,b,b,b,b,b,b" for every byte of eight bits, least significant bit first.
class CBitText {
public:
    CBitText() noexcept
    {
        for (int byte = 0; byte < 256; ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                m_text[byte][2 * bit] = ',';
                m_text[byte][2 * bit + 1] = ((byte >> bit) & 1) != 0 ? '1' : '0';
            }
        }
    }
    const char* Of(unsigned byte) const noexcept { return m_text[byte]; }

private:
    char m_text[256][16];
};

const CBitText kBitText;

// The text of four entries, some of them missing: ",b" for a present entry,
// "," for a missing one, by the four value bits and the four missing bits
// (values | missing << 4).
class CGapText {
public:
    CGapText() noexcept
    {
        for (int index = 0; index < 256; ++index) {
            int length = 0;
            for (int bit = 0; bit < 4; ++bit) {
                m_text[index][length++] = ',';
                if (((index >> (4 + bit)) & 1) == 0) m_text[index][length++] = ((index >> bit) & 1) != 0 ? '1' : '0';
            }
            m_length[index] = static_cast<unsigned char>(length);
        }
    }
    const char* Of(unsigned index) const noexcept { return m_text[index]; }
    int Length(unsigned index) const noexcept { return m_length[index]; }

private:
    char m_text[256][8] = {};
    unsigned char m_length[256] = {};
};

const CGapText kGapText;

// The text of eight entries with the missing ones' digits left out, as a byte
// shuffle of their text without gaps (",b,b,b,b,b,b,b,b"): the characters
// kept move to the front, by the eight missing bits.  The bytes after them
// are written too, and the next text overwrites them.
class CGapShuffles {
public:
    CGapShuffles() noexcept
    {
        for (int gaps = 0; gaps < 256; ++gaps) {
            int length = 0;
            for (int bit = 0; bit < 8; ++bit) {
                m_shuffle[gaps][length++] = static_cast<unsigned char>(2 * bit);
                if (((gaps >> bit) & 1) == 0) m_shuffle[gaps][length++] = static_cast<unsigned char>(2 * bit + 1);
            }
            for (int rest = length; rest < 16; ++rest) m_shuffle[gaps][rest] = 0x80;
            m_length[gaps] = static_cast<unsigned char>(length);
        }
    }
    const unsigned char* Of(unsigned gaps) const noexcept { return m_shuffle[gaps]; }
    int Length(unsigned gaps) const noexcept { return m_length[gaps]; }

private:
    alignas(16) unsigned char m_shuffle[256][16] = {};
    unsigned char m_length[256] = {};
};

const CGapShuffles kGapShuffles;

// Four entries at a time from a table of their texts.
char* PutGapWordByHalves(std::uint64_t values, std::uint64_t gaps, int bytes, char* out) noexcept
{
    for (int b = 0; b < bytes; ++b, values >>= 8, gaps >>= 8) {
        for (const unsigned half : {0u, 4u}) {
            const auto index = static_cast<unsigned>((values >> half & 0x0F) | (gaps >> half & 0x0F) << 4);
            std::memcpy(out, kGapText.Of(index), 8);
            out += kGapText.Length(index);
        }
    }
    return out;
}

// Eight entries in one shuffle.
#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("ssse3")]] char* PutGapWordShuffled(std::uint64_t values, std::uint64_t gaps, int bytes, char* out) noexcept
{
    for (int b = 0; b < bytes; ++b, values >>= 8, gaps >>= 8) {
        const auto gapByte = static_cast<unsigned>(gaps & 0xFF);
        const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBitText.Of(static_cast<unsigned>(values & 0xFF))));
        const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(kGapShuffles.Of(gapByte)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(text, shuffle));
        out += kGapShuffles.Length(gapByte);
    }
    return out;
}
#endif

bool HasShuffles() noexcept
{
#if defined(__x86_64__) && defined(__GNUC__)
    // This may run before the constructor that sets up the feature checks.
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
#else
    return false;
#endif
}

GapWordWriter ChooseGapWordWriter() noexcept
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (HasShuffles()) return PutGapWordShuffled;
#endif
    return PutGapWordByHalves;
}

const GapWordWriter kPutGapWord = ChooseGapWordWriter();

// A whole word, the usual case, goes without a loop: its eight texts are
// independent moves.
char* PutWord(std::uint64_t values, int bytes, char* out) noexcept
{
    if (bytes == 8) {
        for (int b = 0; b < 8; ++b) std::memcpy(out + 16 * b, kBitText.Of(static_cast<unsigned>(values >> (8 * b) & 0xFF)), 16);
        return out + 128;
    }
    for (int b = 0; b < bytes; ++b, values >>= 8) {
        std::memcpy(out, kBitText.Of(static_cast<unsigned>(values & 0xFF)), 16);
        out += 16;
    }
    return out;
}

bool AnySet(const std::uint64_t* row, int n) noexcept
{
    std::uint64_t any = 0;
    for (int w = 0; w < Qor::RowWords(n); ++w) any |= row[w];
    return any != 0;
}

}  // namespace

// Whole bytes of entries, the last one too: its entries past n are 0 and
// present, so each of them wrote two characters at the end, which the
// returned end leaves out.  A row with a missing entry goes through the
// writer of gaps throughout: the bytes with a gap fall at random.  Each word
// is read once and shifted by whole bytes.
char* PutRow(const std::uint64_t* row, const std::uint64_t* missing, int n, char* out, GapWordWriter writer) noexcept
{
    const bool gaps = missing != nullptr && AnySet(missing, n);
    for (int w = 0; w * 64 < n; ++w) {
        const int bytes = std::min(8, (n - w * 64 + 7) / 8);
        out = gaps ? writer(row[w], missing[w], bytes, out) : PutWord(row[w], bytes, out);
    }
    return out - 2 * ((8 - n % 8) % 8);
}

char* PutRow(const std::uint64_t* row, const std::uint64_t* missing, int n, char* out) noexcept
{
    return PutRow(row, missing, n, out, kPutGapWord);
}

std::vector<GapWordWriter> GapWordWriters()
{
    std::vector<GapWordWriter> writers{kPutGapWord};
    if (kPutGapWord != PutGapWordByHalves) writers.push_back(PutGapWordByHalves);
    return writers;
}

}  // namespace RowText
