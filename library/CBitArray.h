// CBitArray.h - packed bits, bit i in byte i / 8 under mask 1 << (i % 8)
//
// Storage is size / 8 + 1 bytes, so one spare byte exists even when the size is
// a multiple of 8.  Bit indexes are 64-bit: a records-by-variables matrix of a
// national file exceeds 2^31 bits.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace Qor {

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
