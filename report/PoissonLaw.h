// PoissonLaw.h - the regularized incomplete gamma function, exact Poisson limits and funnel limits
//
// The exact (Garwood) interval of a Poisson mean mu from a count o is
// [G^-1(a/2; o), G^-1(1 - a/2; o + 1)], G the gamma law of unit scale: the
// means under which o or more, and o or fewer, events are just as likely as the
// level allows.  For a count that is a mean over imputation passes (not an
// integer) the same formula is its natural continuous extension.  Funnel limits
// are the Poisson quantiles of the expected count, made continuous by the
// interpolation usual for funnel plots, so that the limit lines are smooth.
#pragma once

// Lower and upper regularized incomplete gamma, P(a, x) + Q(a, x) = 1; the
// smaller of the two is computed directly, so either is accurate in its tail.
struct CGammaTails {
    double lower = 0.0;  // P(a, x)
    double upper = 1.0;  // Q(a, x)
};

// a > 0, x >= 0.
CGammaTails RegularizedGamma(double a, double x) noexcept;

// The x at which P(a, x) = q, for a > 0 and 0 < q < 1.
double GammaQuantile(double a, double q) noexcept;

struct CInterval {
    double low = 0.0;
    double high = 0.0;
};

// Exact two-sided interval of a Poisson mean at the given level (0.95 for 95 %)
// from an observed count (any value >= 0).
CInterval ExactPoissonInterval(double observed, double level) noexcept;

// P(X <= k) for X Poisson with mean mu > 0.
double PoissonAtMost(int k, double mu) noexcept;

// The continuous q-quantile of a Poisson count with mean mu > 0: with r the
// smallest count whose distribution function reaches q, r - (F(r) - q) / P(r).
double PoissonFunnelQuantile(double mu, double q) noexcept;
