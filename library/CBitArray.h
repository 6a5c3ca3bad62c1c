// CBitArray.h - packed bits, bit i in byte i / 8 under mask 1 << (i % 8)
//
// Storage is size / 8 + 1 bytes, so one spare byte exists even when the size is
// a multiple of 8.  Bit indexes are 64-bit: a records-by-variables matrix of a
// national file exceeds 2^31 bits.  Rows of a matrix start at any bit; the
// word accessors hand a row over as 64-bit words (bit j of the row is bit
// j % 64 of word j / 64), so that callers visit set bits in increasing order
// without knowing the byte layout.  Every index is checked by an assert in
// debug builds.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace Qor {

// Words that hold a row of n bits.
constexpr int RowWords(int n) noexcept { return (n + 63) / 64; }

// Bit j of a row held in words.
inline bool TestWordBit(const std::uint64_t* row, int j) noexcept { return ((row[j >> 6] >> (j & 63)) & 1) != 0; }

inline void PutWordBit(std::uint64_t* row, int j, bool value) noexcept
{
    const std::uint64_t mask = std::uint64_t{1} << (j & 63);
    row[j >> 6] = value ? (row[j >> 6] | mask) : (row[j >> 6] & ~mask);
}

class CBitArray {
public:
    using Index = std::int64_t;

    CBitArray() noexcept = default;
    CBitArray(const CBitArray&) = delete;
    CBitArray& operator=(const CBitArray&) = delete;
    // A moved-from array is empty: a defaulted move would keep its size without storage.
    CBitArray(CBitArray&& other) noexcept { Swap(other); }
    CBitArray& operator=(CBitArray&& other) noexcept
    {
        CBitArray(std::move(other)).Swap(*this);
        return *this;
    }

    // Same size keeps every bit; any other size gives fresh zeroed storage.
    void SetSize(Index n);
    // Always replaces the storage by n / 8 + 1 bytes, each set to fill.
    void Reallocate(Index n, unsigned char fill);
    // Replaces the storage by n / 8 + 1 bytes that the caller sets, with
    // FillBytes, before it reads any; parts may be set by different threads.
    void SetSizeForOverwrite(Index n);
    // Sets bytes [first, end) of the storage to value.
    void FillBytes(Index first, Index end, unsigned char value) noexcept;
    // Sets, or clears, the bits [first, first + n) whose bit in words is 1
    // (bit j of the row is bit j % 64 of words[j / 64]); the others stay.
    void SetRow(Index first, int n, const std::uint64_t* words) noexcept;
    void ClearRow(Index first, int n, const std::uint64_t* words) noexcept;
    Index GetSize() const noexcept { return m_size; }
    // Keeps bits [0, n), n <= size, and the storage: the bytes past n / 8 + 1
    // stay allocated but are no longer part of the array.
    void Shrink(Index n) noexcept
    {
        assert(n >= 0 && n <= m_size && "an array only shrinks");
        m_size = n;
    }

    bool GetBit(Index i) const noexcept
    {
        assert(i >= 0 && i < m_size && "bit index out of range");
        return (m_bytes[i >> 3] & Mask(i)) != 0;
    }
    void SetBit(Index i) noexcept
    {
        assert(i >= 0 && i < m_size && "bit index out of range");
        m_bytes[i >> 3] |= Mask(i);
    }
    void ClearBit(Index i) noexcept
    {
        assert(i >= 0 && i < m_size && "bit index out of range");
        m_bytes[i >> 3] &= static_cast<unsigned char>(~Mask(i));
    }
    void PutBit(Index i, bool value) noexcept { value ? SetBit(i) : ClearBit(i); }

    // Bits [first, first + width) as bits 0 to width - 1 of a word, the
    // others 0; 1 <= width <= 64.  Eight bytes are loaded at once, except
    // where that would read past the last byte.
    std::uint64_t GetWord(Index first, int width) const noexcept
    {
        assert(width >= 1 && width <= 64 && first >= 0 && first + width <= m_size && "bits out of range");
        const Index at = first >> 3;
        const int shift = static_cast<int>(first & 7);
        std::uint64_t word = 0;
        if (std::endian::native == std::endian::little && at + 9 <= GetByteCount()) {
            std::memcpy(&word, m_bytes.get() + at, sizeof word);
            word >>= shift;
            if (shift != 0) word |= static_cast<std::uint64_t>(m_bytes[at + 8]) << (64 - shift);
        } else {
            for (int k = 0; k < width; ++k) {
                const Index i = first + k;
                word |= static_cast<std::uint64_t>((m_bytes[i >> 3] >> (i & 7)) & 1) << k;
            }
        }
        return width == 64 ? word : word & ((std::uint64_t{1} << width) - 1);
    }
    // Copies bits [first, first + n) into out[0 .. RowWords(n)), the bits
    // past n of the last word 0.
    void CopyRow(Index first, int n, std::uint64_t* out) const noexcept
    {
        assert(n >= 0 && first >= 0 && first + n <= m_size && "row out of range");
        for (int w = 0; w < RowWords(n); ++w) {
            const int take = n - w * 64 < 64 ? n - w * 64 : 64;
            out[w] = GetWord(first + static_cast<Index>(w) * 64, take);
        }
    }
    // Whether any of the bits [first, first + count) is set.
    bool AnySet(Index first, Index count) const noexcept
    {
        assert(count >= 0 && first >= 0 && first + count <= m_size && "bits out of range");
        for (Index at = 0; at < count; at += 64) {
            if (GetWord(first + at, count - at < 64 ? static_cast<int>(count - at) : 64) != 0) return true;
        }
        return false;
    }

    // Number of set bits among [0, size); spare bits of the last byte do not count.
    Index CountSet() const noexcept
    {
        Index count = 0;
        for (Index at = 0; at < m_size; at += 64) {
            count += std::popcount(GetWord(at, m_size - at < 64 ? static_cast<int>(m_size - at) : 64));
        }
        return count;
    }
    // Makes this array a bit-for-bit copy of other (size and every byte).
    void CopyFrom(const CBitArray& other);

    unsigned char* GetBytes() noexcept { return m_bytes.get(); }
    const unsigned char* GetBytes() const noexcept { return m_bytes.get(); }
    // Number of bytes of storage (size / 8 + 1 once sized, 0 before).
    Index GetByteCount() const noexcept { return m_bytes ? m_size / 8 + 1 : 0; }

    void Swap(CBitArray& other) noexcept;

    static unsigned char Mask(Index i) noexcept { return static_cast<unsigned char>(1u << (i & 7)); }

private:
    Index m_size = 0;
    std::unique_ptr<unsigned char[]> m_bytes;
};

// Writes bits one after the other into a bit array from a byte boundary on.
// Each byte is stored once and whole, with no read of what was there: threads
// may fill neighbouring ranges of bytes of one array at the same time.
class CBitAppender {
public:
    using Index = CBitArray::Index;

    CBitAppender() noexcept = default;
    CBitAppender(CBitArray& bits, Index firstByte) noexcept : m_out(bits.GetBytes() + firstByte) {}

    // Appends the first n bits of words (bit j is bit j % 64 of words[j / 64]),
    // each word exclusive-ored with flip first; bits past n are ignored.
    void Append(const std::uint64_t* words, int n, std::uint64_t flip = 0) noexcept
    {
        for (; n >= 64; n -= 64) Put(*words++ ^ flip, 64);
        if (n > 0) Put((*words ^ flip) & ((std::uint64_t{1} << n) - 1), n);
    }
    // Stores the bits not stored yet, the rest of their byte set to fill's
    // bits, then sets every byte up to end (excluded) to fill.
    void Finish(CBitArray& bits, Index end, unsigned char fill) noexcept;

private:
    // Appends the low n bits of word, 1 <= n <= 64; the others are 0.
    void Put(std::uint64_t word, int n) noexcept
    {
        m_pending |= word << m_count;
        const int total = m_count + n;
        if (total < 64) {
            m_count = total;
            return;
        }
        Store(m_pending);
        m_pending = m_count == 0 ? 0 : word >> (64 - m_count);
        m_count = total - 64;
    }
    void Store(std::uint64_t word) noexcept
    {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(m_out, &word, sizeof word);
            m_out += sizeof word;
        } else {
            for (int k = 0; k < 8; ++k) *m_out++ = static_cast<unsigned char>(word >> (8 * k));
        }
    }

    unsigned char* m_out = nullptr;
    std::uint64_t m_pending = 0;  // bits not stored yet, the first in bit 0
    int m_count = 0;              // how many
};

// Value bits with a parallel array of missing flags (1 = the value is missing).
class CMaskedBitArray {
public:
    using Index = CBitArray::Index;

    // Same size keeps the contents; otherwise every entry becomes missing, value 0.
    void SetSize(Index n);
    // Fresh storage that the caller sets with FillMissing before it reads any.
    void SetSizeForOverwrite(Index n)
    {
        values.SetSizeForOverwrite(n);
        missing.SetSizeForOverwrite(n);
    }
    // Bytes [first, end) of both arrays: every entry missing, value 0.
    void FillMissing(Index first, Index end) noexcept
    {
        values.FillBytes(first, end, 0);
        missing.FillBytes(first, end, 0xFF);
    }
    Index GetSize() const noexcept { return values.GetSize(); }

    bool IsMissing(Index i) const noexcept { return missing.GetBit(i); }
    bool GetValue(Index i) const noexcept { return values.GetBit(i); }

    void Swap(CMaskedBitArray& other) noexcept
    {
        values.Swap(other.values);
        missing.Swap(other.missing);
    }

    CBitArray values;
    CBitArray missing;
};

}  // namespace Qor
