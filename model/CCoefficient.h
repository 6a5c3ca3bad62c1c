// CCoefficient.h - one coefficient of a logistic model, and the X-given-Z table
//
// These plain records are shared by the coefficient file (which fills them),
// the prediction (which reads them) and the POA model (whose coefficient
// vector writes set 5 in the same shape).
#pragma once

// A value and two accompanying spreads; -1.0 marks an absent spread.
struct CCoefficient {
    double value = 0.0;
    double spread[2] = {-1.0, -1.0};
};

// t[x][z]: t[1][z] is the probability that a missing X entry is 1 when the
// record's Z entry of the same covariate is z.  t[0][z] is stored, never read.
struct CXGivenZ {
    double t[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
};
