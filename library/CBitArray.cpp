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
