// CMcmcStatistic.h - accumulated moments of one MCMC component
#pragma once

namespace Qor {

// Stored: sums of the retained samples and of their squares.  Returned by
// CMcmcModel::GetStatistic: their mean and unbiased variance.
struct CMcmcStatistic {
    double carried1 = 0.0;  // passed through unchanged
    double carried2 = 0.0;  // passed through unchanged
    double moment1 = 0.0;
    double moment2 = 0.0;
};

}  // namespace Qor
