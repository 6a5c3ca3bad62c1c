// BitPlacement.cpp - a piece's bits copied to any bit offset of a bit array, the bytes shared with its neighbours joined after
#include "input/BitPlacement.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

using Index = Qor::CBitArray::Index;

// Sixty-four bits from bit q of bytes on; nine bytes from byte q / 8 must be readable.
std::uint64_t BitsAt(const unsigned char* bytes, Index q) noexcept
{
    const unsigned char* p = bytes + (q >> 3);
    std::uint64_t word = 0;
    for (int k = 7; k >= 0; --k) word = word << 8 | p[k];
    const int shift = static_cast<int>(q & 7);
    // A shift of zero is taken apart because shifting p[8] by 64 would be undefined. With q = 13
    // the shift is 5: 59 bits come from the first eight bytes and the top 5 from p[8].
    return shift == 0 ? word : word >> shift | static_cast<std::uint64_t>(p[8]) << (64 - shift);
}

// Puts the lowest bits at the lowest address, the order in which BitsAt reads them.
void StoreWord(unsigned char* p, std::uint64_t word) noexcept
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &word, sizeof word);
    } else {
        for (int k = 0; k < 8; ++k) p[k] = static_cast<unsigned char>(word >> (8 * k));
    }
}

}  // namespace

void PlaceBits(Qor::CBitArray& to, Index at, const Qor::CBitArray& from, Index n, CEdgeByte (&edges)[2]) noexcept
{
    edges[0] = edges[1] = CEdgeByte{};
    if (n == 0) return;
    unsigned char* out = to.GetBytes();
    const unsigned char* in = from.GetBytes();
    const Index end = at + n;
    int edge = 0;
    // With at = 13 and n = 20, source bits 0-2 go to edge byte 1 as its bits 5-7, bytes 2 and 3
    // are stored from source bits 3 and 11, and bit 19 goes to edge byte 4.
    if ((at & 7) != 0) {
        const int shift = static_cast<int>(at & 7);
        const auto take = static_cast<int>(std::min<Index>(8 - shift, n));
        edges[edge++] = {at >> 3, static_cast<unsigned char>((in[0] & ((1u << take) - 1)) << shift)};
    }
    Index b = (at + 7) >> 3;
    const Index whole = end >> 3;
    for (; b + 8 <= whole; b += 8) StoreWord(out + b, BitsAt(in, 8 * b - at));
    for (; b < whole; ++b) out[b] = static_cast<unsigned char>(BitsAt(in, 8 * b - at));
    // The last byte, unless the first one already holds every bit.
    if ((end & 7) != 0 && (edge == 0 || (end >> 3) != (at >> 3))) {
        const auto bits = BitsAt(in, (end & ~Index{7}) - at) & ((1u << (end & 7)) - 1);
        edges[edge] = {end >> 3, static_cast<unsigned char>(bits)};
    }
}

// Merges only consecutive edges of one byte: an index that came back after another would overwrite
// its earlier union.
void CEdgeJoin::Add(const CEdgeByte& edge) noexcept
{
    if (edge.index < 0) return;
    if (edge.index == m_pending.index) {
        m_pending.bits |= edge.bits;
        return;
    }
    Store();
    m_pending = edge;
}

void CEdgeJoin::Store() noexcept
{
    // Assigns rather than ors, since PlaceBits leaves the shared bytes unwritten.
    if (m_pending.index >= 0) m_bits.GetBytes()[m_pending.index] = m_pending.bits;
}

void CEdgeJoin::Finish(unsigned char fill) noexcept
{
    const Index size = m_bits.GetSize();
    const Index last = size >> 3;
    if (m_pending.index != last) {
        Store();
        m_pending = {last, 0};
    }
    // A size of 13 keeps bits 0-4 of byte 1 and fills bits 5-7; a multiple of 8 makes used 0, so
    // the whole byte at index size / 8 becomes fill.
    const auto used = static_cast<unsigned char>((1u << (size & 7)) - 1);
    m_pending.bits = static_cast<unsigned char>((m_pending.bits & used) | (fill & ~used));
    Store();
    m_pending = CEdgeByte{};
}
