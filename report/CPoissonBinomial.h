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

#include <cstddef>
#include <span>
#include <vector>

class CPoissonBinomial {
public:
    explicit CPoissonBinomial(std::span<const double> probabilities);

    // The law as far as AtMost needs it for counts up to highest.  A count's
    // mass is made only from its own and lower counts', so the higher counts
    // are left out once they outgrow highest + 1, unless the whole law's
    // trimming could reach down to that count; then the whole law is built.
    // A test of a count below the mean costs a share of the whole law, and
    // AtMost(k) for k <= highest has the whole law's bits.  AtLeast and Mass
    // hold only where Whole().
    static CPoissonBinomial LowerTail(std::span<const double> probabilities, int highest);

    // Whether every count is kept, as the whole law's.
    bool Whole() const noexcept { return m_whole; }

    // P(S <= k) and P(S >= k).
    double AtMost(int k) const noexcept;
    double AtLeast(int k) const noexcept;
    // P(S = k).
    double Mass(int k) const noexcept;

    int Lowest() const noexcept { return m_lowest; }
    int Highest() const noexcept { return m_lowest + static_cast<int>(m_mass.size()) - 1; }

private:
    CPoissonBinomial() = default;
    // False where the counts kept up to top might differ from the whole law's.
    bool Build(std::span<const double> probabilities, std::size_t top);

    bool m_whole = true;
    int m_lowest = 0;           // the count of m_mass[0]
    std::vector<double> m_mass;  // P(S = m_lowest + i)
};
