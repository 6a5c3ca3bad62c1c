// RowBits.h - one record's row of a bit matrix, copied into whole 64-bit words
//
// Rows of the packed matrices start at arbitrary bit offsets.  Copied into
// words, a row's set bits can be visited with a count-trailing-zeros loop in
// increasing variable order, which is the order the logistic sums must follow.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "CBitArray.h"
#include "CCoefficient.h"

constexpr int RowWords(int n) noexcept { return (n + 63) / 64; }

// Copies bits [first, first + n) of bits into out[0 .. RowWords(n)).
inline void CopyRow(const Qor::CBitArray& bits, Qor::CBitArray::Index first, int n, std::uint64_t* out) noexcept
{
    const int words = RowWords(n);
    for (int w = 0; w < words; ++w) out[w] = 0;
    const unsigned char* bytes = bits.GetBytes();
    int j = 0;
    while (j < n) {
        const Qor::CBitArray::Index i = first + j;
        const int shift = static_cast<int>(i & 7);
        const int take = 8 - shift < n - j ? 8 - shift : n - j;
        const std::uint64_t chunk = (static_cast<std::uint64_t>(bytes[i >> 3]) >> shift) & ((1u << take) - 1);
        const int at = j & 63;
        out[j >> 6] |= chunk << at;
        if (at + take > 64) out[(j >> 6) + 1] |= chunk >> (64 - at);
        j += take;
    }
}

// The logistic probability of a row: the coefficients of its set bits added in
// increasing variable order, then 1 / (e^-s + 1), as Predict computes it.
inline double PredictWords(const std::uint64_t* row, int words, const CCoefficient* c) noexcept
{
    double s = 0.0;
    for (int w = 0; w < words; ++w) {
        for (std::uint64_t bits = row[w]; bits != 0; bits &= bits - 1) {
            s += c[w * 64 + std::countr_zero(bits)].value;
        }
    }
    return 1.0 / (std::exp(-s) + 1.0);
}

inline bool TestWordBit(const std::uint64_t* row, int j) noexcept { return ((row[j >> 6] >> (j & 63)) & 1) != 0; }

inline void PutWordBit(std::uint64_t* row, int j, bool value) noexcept
{
    const std::uint64_t mask = std::uint64_t{1} << (j & 63);
    row[j >> 6] = value ? (row[j >> 6] | mask) : (row[j >> 6] & ~mask);
}
