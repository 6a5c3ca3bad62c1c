// CPoissonBinomial.cpp - the law of a sum of independent Bernoulli variables
#include "report/CPoissonBinomial.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr double kNegligible = 1e-300;

using CLanes = double __attribute__((vector_size(64)));
constexpr std::size_t kLanes = sizeof(CLanes) / sizeof(double);

// mass[s] = mass[s] q + mass[s - 1] p for s in [low, end), in place from the
// top down: each block of counts reads its own and the next lower counts
// before any of them is rewritten, so one buffer serves and each count is
// loaded and stored once.  Most of a report's exact tests are spent here;
// every count is the same two products and one sum on any instruction set and
// in any lane, so the wide clones change no bit.
[[gnu::target_clones("avx512f", "avx2", "default")]] void AddRecord(double* mass, std::size_t low, std::size_t end,
                                                                   double p, double q) noexcept
{
    std::size_t s = end;
    for (; s >= low + kLanes; s -= kLanes) {
        CLanes here;
        CLanes below;
        std::memcpy(&here, mass + s - kLanes, sizeof here);
        std::memcpy(&below, mass + s - kLanes - 1, sizeof below);
        const CLanes next = here * q + below * p;
        std::memcpy(mass + s - kLanes, &next, sizeof next);
    }
    for (; s > low; --s) mass[s - 1] = mass[s - 1] * q + mass[s - 2] * p;
}

}  // namespace

// One buffer indexed by count + 1, zero outside its live range [low, high]
// (index 0 is the count below 0): mass[s] becomes mass[s] (1 - p) + mass[s - 1] p,
// then the range grows by one and is trimmed at both ends.
CPoissonBinomial::CPoissonBinomial(std::span<const double> probabilities)
{
    const std::size_t n = probabilities.size();
    std::vector<double> mass(n + 2, 0.0);
    mass[1] = 1.0;
    std::size_t low = 1;
    std::size_t high = 1;
    for (const double p : probabilities) {
        AddRecord(mass.data(), low, high + 2, p, 1.0 - p);
        ++high;
        while (high > low && mass[high] < kNegligible) mass[high--] = 0.0;
        while (low < high && mass[low] < kNegligible) mass[low++] = 0.0;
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
