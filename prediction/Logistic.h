// Logistic.h - 1 / (e^-s + 1) from the C library's exp, without its errno wrapper
//
// The C library's exp is a wrapper: it calls the library's own exponential
// and then tests the result, to set errno on overflow and underflow.  The
// row tables call exp some ten times per record and never read errno, so on
// the GNU C library for x86-64 they call the function the wrapper calls,
// which the library still exports under its older name.  The bits are that
// function's either way; elsewhere this is std::exp.
#pragma once

#include <cmath>

#if defined(__GLIBC__) && defined(__x86_64__)
#define QOR_EXP_WITHOUT_WRAPPER 1
extern "C" double qor_exp_without_wrapper(double) noexcept;
__asm__(".symver qor_exp_without_wrapper,__exp_finite@GLIBC_2.15");
#endif

// std::exp (x), bit for bit.
inline double ExpOf(double x) noexcept
{
#ifdef QOR_EXP_WITHOUT_WRAPPER
    return qor_exp_without_wrapper(x);
#else
    return std::exp(x);
#endif
}

// The logistic probability of a sum s, as Predict computes it.
inline double LogisticOf(double s) noexcept { return 1.0 / (ExpOf(-s) + 1.0); }
