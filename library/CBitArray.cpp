// CBitArray.cpp - packed bits and masked bits
#include "CBitArray.h"

#include <cstring>
#include <utility>

namespace Qor {

void CBitArray::SetSize(Index n)
{
    if (n == m_size) return;
    Reallocate(n, 0);
}

void CBitArray::Reallocate(Index n, unsigned char fill)
{
    assert(n >= 0 && "negative bit count");
    const Index bytes = n / 8 + 1;
    auto fresh = std::make_unique_for_overwrite<unsigned char[]>(static_cast<size_t>(bytes));
    std::memset(fresh.get(), fill, static_cast<size_t>(bytes));
    m_bytes = std::move(fresh);
    m_size = n;
}

void CBitArray::SetSizeForOverwrite(Index n)
{
    assert(n >= 0 && "negative bit count");
    m_bytes = std::make_unique_for_overwrite<unsigned char[]>(static_cast<size_t>(n / 8 + 1));
    m_size = n;
}

void CBitArray::FillBytes(Index first, Index end, unsigned char value) noexcept
{
    assert(first >= 0 && first <= end && end <= GetByteCount() && "bytes out of range");
    if (end > first) std::memset(m_bytes.get() + first, value, static_cast<size_t>(end - first));
}

void CBitArray::Swap(CBitArray& other) noexcept
{
    std::swap(m_size, other.m_size);
    m_bytes.swap(other.m_bytes);
}

void CMaskedBitArray::SetSize(Index n)
{
    if (n == GetSize()) return;
    missing.Reallocate(n, 0xFF);
    values.Reallocate(n, 0);
}

}  // namespace Qor
