// CBetaYX.h - coefficient vector of the outcome model among records with P = 0
#pragma once

#include "CArray.h"
#include "CCoefficient.h"

class CBetaYX {
public:
    // Coefficient set 5, one entry per coefficient row.
    Qor::CArray<CCoefficient> coefficients;
};
