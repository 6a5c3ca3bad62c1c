// CPoissonBinomial.cpp - the law of a sum of independent Bernoulli variables
#include "report/CPoissonBinomial.h"

#include <cstddef>

namespace {

constexpr double kNegligible = 1e-300;

// out[s] = in[s] q + in[s - 1] p for s in [low, end), and in zeroed over
// [low - 1, end - 1) behind the reads (in[low - 1] is zero already), so that
// it can take the next record's law.  Most of a report's exact tests are
// spent here; every count is the same two products and one sum on any
// instruction set, so the wide clone changes no bit.
[[gnu::target_clones("avx512f", "avx2", "default")]] void AddRecord(double* __restrict out, double* __restrict in,
                                                                   std::size_t low, std::size_t end, double p,
                                                                   double q) noexcept
{
    for (std::size_t s = low; s < end; ++s) {
        out[s] = in[s] * q + in[s - 1] * p;
        in[s - 1] = 0.0;
    }
}

}  // namespace

// Two buffers indexed by count + 1, each zero outside its live range [low,
// high]: next[s] = mass[s] (1 - p) + mass[s - 1] p, then the range grows by one
// and is trimmed at both ends.
CPoissonBinomial::CPoissonBinomial(std::span<const double> probabilities)
{
    const std::size_t n = probabilities.size();
    std::vector<double> mass(n + 2, 0.0);
    std::vector<double> next(n + 2, 0.0);
    mass[1] = 1.0;  // index 0 stays zero: the count below 0
    std::size_t low = 1;
    std::size_t high = 1;
    for (const double p : probabilities) {
        const double q = 1.0 - p;
        AddRecord(next.data(), mass.data(), low, high + 2, p, q);
        ++high;
        while (high > low && next[high] < kNegligible) next[high--] = 0.0;
        while (low < high && next[low] < kNegligible) next[low++] = 0.0;
        mass.swap(next);
    }
    m_lowest = static_cast<int>(low) - 1;
    m_mass.assign(mass.begin() + static_cast<std::ptrdiff_t>(low), mass.begin() + static_cast<std::ptrdiff_t>(high + 1));
}

double CPoissonBinomial::Mass(int k) const noexcept
{
    if (k < Lowest() || k > Highest()) return 0.0;
    return m_mass[static_cast<std::size_t>(k - m_lowest)];
}

// Both tails add from the far end towards the middle, small terms first.
double CPoissonBinomial::AtMost(int k) const noexcept
{
    if (k >= Highest()) return 1.0;
    double sum = 0.0;
    for (int s = Lowest(); s <= k; ++s) sum += m_mass[static_cast<std::size_t>(s - m_lowest)];
    return sum;
}

double CPoissonBinomial::AtLeast(int k) const noexcept
{
    if (k <= Lowest()) return 1.0;
    double sum = 0.0;
    for (int s = Highest(); s >= k; --s) sum += m_mass[static_cast<std::size_t>(s - m_lowest)];
    return sum;
}
