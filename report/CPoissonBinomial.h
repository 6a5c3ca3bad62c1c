// CPoissonBinomial.h - the law of a sum of independent Bernoulli variables
//
// With fixed coefficients the number of events of a hospital under the model
// is such a sum, one variable per record with its predicted probability.  The
// law is built by adding one record at a time (convolution with a two-point
// law).  Probabilities below 1e-300 at either end of the support are dropped
// as they appear: the mass they hold stays below 1e-290 in all, so every tail
// that can be told from 0 in the output is exact to double precision, while a
// hospital of n records costs n times the width of its live support (a few
// hundred counts) instead of n squared.
#pragma once

#include <span>
#include <vector>

class CPoissonBinomial {
public:
    explicit CPoissonBinomial(std::span<const double> probabilities);

    // P(S <= k) and P(S >= k).
    double AtMost(int k) const noexcept;
    double AtLeast(int k) const noexcept;
    // P(S = k).
    double Mass(int k) const noexcept;

    int Lowest() const noexcept { return m_lowest; }
    int Highest() const noexcept { return m_lowest + static_cast<int>(m_mass.size()) - 1; }

private:
    int m_lowest = 0;           // the count of m_mass[0]
    std::vector<double> m_mass;  // P(S = m_lowest + i)
};
