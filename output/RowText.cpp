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

#if defined(__x86_64__) && defined(__GNUC__)
// The text of 32 entries without gaps, ",b" in each 16-bit lane, picked by
// the entries' bits.
[[gnu::target("avx512bw")]] inline __m512i WideText(std::uint32_t values) noexcept
{
    return _mm512_mask_blend_epi16(values, _mm512_set1_epi16(0x302C), _mm512_set1_epi16(0x312C));
}

// The 16-bit lanes of the first entries of 32.
constexpr std::uint32_t LowLanes(int entries) noexcept
{
    return entries >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << entries) - 1;
}

// The first bytes of 64.
constexpr std::uint64_t LowBytes(int bytes) noexcept
{
    return bytes >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bytes) - 1;
}

// Thirty-two entries in one pick of their texts, the lanes past the bytes
// given left unwritten.
[[gnu::target("avx512bw")]] char* PutWordWide(std::uint64_t values, int bytes, char* out) noexcept
{
    const __m512i low = WideText(static_cast<std::uint32_t>(values));
    const __m512i high = WideText(static_cast<std::uint32_t>(values >> 32));
    if (bytes == 8) {
        _mm512_storeu_si512(out, low);
        _mm512_storeu_si512(out + 64, high);
        return out + 128;
    }
    _mm512_mask_storeu_epi16(out, LowLanes(8 * bytes), low);
    if (bytes > 4) _mm512_mask_storeu_epi16(out + 64, LowLanes(8 * bytes - 32), high);
    return out + 16 * bytes;
}

// Thirty-two entries with gaps in one pick of their texts and one packing
// that leaves the missing entries' digits out: each comma is kept, and each
// digit whose entry is present.  Only the bytes kept are stored.
[[gnu::target("avx512bw,avx512vbmi2,popcnt")]] char* PutGapWordCompressed(std::uint64_t values, std::uint64_t gaps, int bytes,
                                                                          char* out) noexcept
{
    for (int first = 0; first < 8 * bytes; first += 32) {
        const int entries = std::min(32, 8 * bytes - first);
        const auto present = static_cast<std::uint32_t>(~gaps >> first) & LowLanes(entries);
        // A lane of all ones per present entry, and the comma's byte of every lane.
        const __m512i kept = _mm512_or_si512(_mm512_movm_epi16(present), _mm512_set1_epi16(0x00FF));
        const __mmask64 keep = _mm512_movepi8_mask(kept) & LowBytes(2 * entries);
        const __m512i text = _mm512_maskz_compress_epi8(keep, WideText(static_cast<std::uint32_t>(values >> first)));
        const int length = __builtin_popcountll(keep);
        // A whole 32 entries may store all 64 bytes: they are within the
        // sixteen characters per byte of entries.
        if (entries == 32) _mm512_storeu_si512(out, text);
        else _mm512_mask_storeu_epi8(out, LowBytes(length), text);
        out += length;
    }
    return out;
}
#endif

// Which writers this processor runs.
enum class EWriters { kTables, kShuffles, kWide, kCompressed };

EWriters ProcessorWriters() noexcept
{
#if defined(__x86_64__) && defined(__GNUC__)
    // This may run before the constructor that sets up the feature checks.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt")) {
        return EWriters::kCompressed;
    }
    if (__builtin_cpu_supports("avx512bw")) return EWriters::kWide;
    if (__builtin_cpu_supports("ssse3")) return EWriters::kShuffles;
#endif
    return EWriters::kTables;
}

const EWriters kWriters = ProcessorWriters();

// A whole word, the usual case, goes without a loop: its eight texts are
// independent moves.
char* PutWordByBytes(std::uint64_t values, int bytes, char* out) noexcept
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

GapWordWriter ChooseGapWordWriter() noexcept
{
    switch (kWriters) {
#if defined(__x86_64__) && defined(__GNUC__)
    case EWriters::kCompressed: return PutGapWordCompressed;
    case EWriters::kWide:
    case EWriters::kShuffles: return PutGapWordShuffled;
#endif
    default: return PutGapWordByHalves;
    }
}

WordWriter ChooseWordWriter() noexcept
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (kWriters == EWriters::kCompressed || kWriters == EWriters::kWide) return PutWordWide;
#endif
    return PutWordByBytes;
}

const GapWordWriter kPutGapWord = ChooseGapWordWriter();
const WordWriter kPutWord = ChooseWordWriter();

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
char* PutRow(const std::uint64_t* row, const std::uint64_t* missing, int n, char* out, GapWordWriter gapWriter,
             WordWriter wordWriter) noexcept
{
    const bool gaps = missing != nullptr && AnySet(missing, n);
    for (int w = 0; w * 64 < n; ++w) {
        const int bytes = std::min(8, (n - w * 64 + 7) / 8);
        out = gaps ? gapWriter(row[w], missing[w], bytes, out) : wordWriter(row[w], bytes, out);
    }
    return out - 2 * ((8 - n % 8) % 8);
}

char* PutRow(const std::uint64_t* row, const std::uint64_t* missing, int n, char* out) noexcept
{
    return PutRow(row, missing, n, out, kPutGapWord, kPutWord);
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// Both rows with the wide writers called directly, so that they are inlined.
[[gnu::target("avx512bw,avx512vbmi2,popcnt")]] char* PutRowsCompressed(const std::uint64_t* z, const std::uint64_t* x,
                                                                       const std::uint64_t* missing, int n, char* out) noexcept
{
    const int spare = 2 * ((8 - n % 8) % 8);
    for (int w = 0; w * 64 < n; ++w) out = PutWordWide(z[w], std::min(8, (n - w * 64 + 7) / 8), out);
    out -= spare;
    const bool gaps = AnySet(missing, n);
    for (int w = 0; w * 64 < n; ++w) {
        const int bytes = std::min(8, (n - w * 64 + 7) / 8);
        out = gaps ? PutGapWordCompressed(x[w], missing[w], bytes, out) : PutWordWide(x[w], bytes, out);
    }
    return out - spare;
}
#endif

}  // namespace

char* PutRows(const std::uint64_t* z, const std::uint64_t* x, const std::uint64_t* missing, int n, char* out) noexcept
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (kWriters == EWriters::kCompressed) return PutRowsCompressed(z, x, missing, n, out);
#endif
    return PutRow(x, missing, n, PutRow(z, nullptr, n, out));
}

std::vector<GapWordWriter> GapWordWriters()
{
    std::vector<GapWordWriter> writers{kPutGapWord};
#if defined(__x86_64__) && defined(__GNUC__)
    if (kWriters != EWriters::kTables && kPutGapWord != PutGapWordShuffled) writers.push_back(PutGapWordShuffled);
#endif
    if (kPutGapWord != PutGapWordByHalves) writers.push_back(PutGapWordByHalves);
    return writers;
}

std::vector<WordWriter> WordWriters()
{
    std::vector<WordWriter> writers{kPutWord};
    if (kPutWord != PutWordByBytes) writers.push_back(PutWordByBytes);
    return writers;
}

}  // namespace RowText
