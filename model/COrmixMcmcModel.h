// COrmixMcmcModel.h - the sampler of the POA hospital model
#pragma once

#include "CBetaYX.h"

class COrmixMcmcModel {
public:
    // Proposals use the hospital-clustered fit and its empirical variance.
    bool empiricalVariance = false;
    CBetaYX betaYX;
};
