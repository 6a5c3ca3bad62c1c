// BruteForceLaw.h - the law of a sum of independent events, by adding up all 2^n outcomes
#pragma once

#include <cstddef>
#include <vector>

namespace reporttest {

// P(S = k) for every k, S the number of events among independent events of
// probabilities p.
inline std::vector<double> BruteForce(const std::vector<double>& p)
{
    const std::size_t n = p.size();
    std::vector<double> mass(n + 1, 0.0);
    for (unsigned outcome = 0; outcome < (1u << n); ++outcome) {
        double probability = 1.0;
        int events = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const bool event = (outcome >> i) & 1u;
            probability *= event ? p[i] : 1.0 - p[i];
            events += event ? 1 : 0;
        }
        mass[static_cast<std::size_t>(events)] += probability;
    }
    return mass;
}

}  // namespace reporttest
