// CPoissonBinomial.cpp - the law of a sum of independent Bernoulli variables
#include "report/CPoissonBinomial.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>

namespace {

constexpr double kNegligible = 1e-300;

using CLanes = double __attribute__((vector_size(64)));
constexpr std::size_t kLanes = sizeof(CLanes) / sizeof(double);

// mass[s] = mass[s] q + mass[s - 1] p for s in [low, end), in place from the
// top down: each block of counts reads its own and the next lower counts
// before any of them is rewritten, so one buffer serves and each count is
// loaded and stored once.  The last block may reach below low, into counts
// that hold 0 and are given 0 q + 0 p = 0 again, rather than a scalar loop
// over the rest.  Most of a report's exact tests are spent here; every count
// is the same two products and one sum on any instruction set and in any
// lane, so the wide versions change no bit.
[[gnu::always_inline]] inline void AddRecord(double* mass, std::size_t low, std::size_t end, double p, double q) noexcept
{
    std::size_t s = end;
    for (; s > low && s > kLanes; s -= kLanes) {
        CLanes here;
        CLanes below;
        std::memcpy(&here, mass + s - kLanes, sizeof here);
        std::memcpy(&below, mass + s - kLanes - 1, sizeof below);
        const CLanes next = here * q + below * p;
        std::memcpy(mass + s - kLanes, &next, sizeof next);
    }
    for (; s > low; --s) mass[s - 1] = mass[s - 1] * q + mass[s - 2] * p;
}

// The live range of a build and whether its counts are the whole law's.
struct CLive {
    std::size_t low = 1;
    std::size_t high = 1;
    bool clipped = false;
    bool exact = true;
};

// One buffer indexed by count + 1, zero outside its live range [low, high]
// (index 0 is the count below 0): mass[s] becomes mass[s] (1 - p) + mass[s - 1] p,
// then the range grows by one and is trimmed at both ends.
//
// Counts up to top are kept as the whole law keeps them.  While the live
// range ends at or below top the steps are the whole law's; once it would end
// above, only the counts up to top are made.  The whole law's trimming from
// its own end stops at the first count of mass 1e-300 or more, so it never
// reaches top while top's mass is that large; where it falls below, the
// counts kept may differ and the build gives up (not exact).
[[gnu::target_clones("avx512f", "avx2", "default")]] CLive Convolve(std::span<const double> probabilities,
                                                                   double* mass, std::size_t top) noexcept
{
    const std::size_t topIndex = top + 1;
    CLive live;
    mass[1] = 1.0;
    for (const double p : probabilities) {
        if (live.clipped) {
            AddRecord(mass, live.low, topIndex + 1, p, 1.0 - p);
        } else {
            AddRecord(mass, live.low, live.high + 2, p, 1.0 - p);
            ++live.high;
            while (live.high > live.low && mass[live.high] < kNegligible) mass[live.high--] = 0.0;
            if (live.high > topIndex) {
                mass[live.high--] = 0.0;
                live.clipped = true;
            }
        }
        if (live.clipped && mass[topIndex] < kNegligible) {
            live.exact = false;
            return live;
        }
        while (live.low < live.high && mass[live.low] < kNegligible) mass[live.low++] = 0.0;
    }
    return live;
}

}  // namespace

CPoissonBinomial::CPoissonBinomial(std::span<const double> probabilities)
{
    Build(probabilities, probabilities.size());
}

CPoissonBinomial CPoissonBinomial::LowerTail(std::span<const double> probabilities, int highest)
{
    CPoissonBinomial law;
    const std::size_t top = static_cast<std::size_t>(std::max(highest, -1) + 1);
    if (top >= probabilities.size() || !law.Build(probabilities, top)) return CPoissonBinomial(probabilities);
    return law;
}

bool CPoissonBinomial::Build(std::span<const double> probabilities, std::size_t top)
{
    std::vector<double> mass(std::min(probabilities.size(), top + 1) + 2, 0.0);
    const CLive live = Convolve(probabilities, mass.data(), top);
    if (!live.exact) return false;
    m_whole = !live.clipped;
    m_lowest = static_cast<int>(live.low) - 1;
    m_mass.assign(mass.begin() + static_cast<std::ptrdiff_t>(live.low),
                  mass.begin() + static_cast<std::ptrdiff_t>(live.high + 1));
    return true;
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
    assert(m_whole && "the upper tail of a law kept only up to some count");
    if (k <= Lowest()) return 1.0;
    double sum = 0.0;
    for (int s = Highest(); s >= k; --s) sum += m_mass[static_cast<std::size_t>(s - m_lowest)];
    return sum;
}
