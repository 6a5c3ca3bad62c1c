// RowBits.h - the logistic prediction of a row held in 64-bit words
//
// A row copied into words (Qor::CBitArray::CopyRow) has its set bits visited
// with a count-trailing-zeros loop in increasing variable order, which is the
// order the logistic sums must follow.
#pragma once

#include <bit>
#include <cstdint>

#include "library/CBitArray.h"
#include "model/CCoefficient.h"
#include "prediction/Logistic.h"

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
    return LogisticOf(s);
}
