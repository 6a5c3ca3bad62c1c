// Predictor.h - logistic prediction of one record and the imputation draw
//
// Predict adds, in increasing variable order, the coefficient of every
// variable whose bit is 1 in the record's row; the order is part of the
// results.  DrawMissing consumes the random stream in a fixed order: records
// in increasing order, in each the POA flag first (when missing), then every
// missing X entry in increasing variable order.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "library/CBitArray.h"
#include "model/CCoefficient.h"

class CDataSet;
class CRandomStream;
struct CCoefficientStore;

// Probability 1 / (1 + e^-s), s the sum of c[j].value over the set bits of the
// n bits of matrix starting at bit row.
// The row is read a word at a time and only its set bits are visited: a
// branch per bit of a random row cost more than the sum itself.
inline double Predict(const Qor::CBitArray& matrix, Qor::CBitArray::Index row, int n, const CCoefficient* c) noexcept
{
    double s = 0.0;
    for (int base = 0; base < n; base += 64) {
        std::uint64_t word = matrix.GetWord(row + base, n - base < 64 ? n - base : 64);
        for (; word != 0; word &= word - 1) s += c[base + std::countr_zero(word)].value;
    }
    return 1.0 / (std::exp(-s) + 1.0);
}

// Draws every missing POA flag and X entry of every incomplete record anew.
void DrawMissing(CDataSet& data, const CCoefficientStore& store, CRandomStream& random) noexcept;
