// ShrunkenRatios.h - the random-effects model of each population, fitted pass by pass and pooled
//
// Each pass's completed data get their own fit, started from the previous
// pass's estimate; the hospitals' figures are pooled over the passes by
// Rubin's rules: the posterior mean of u_h averages, its variance adds the
// between-pass variance times (1 + 1/m) to the mean posterior variance.  The
// shrunken ratio is predicted / expected with u_h at its posterior mean; its
// interval is taken on the log scale, the posterior SD carried over by the
// slope of log(predicted) in u_h and pooled the same way.  "Y|Z" needs no
// imputation and is fitted once.
#pragma once

#include <functional>
#include <vector>

#include "report/CHospitalFigures.h"
#include "report/CShrunkenFigures.h"
#include "report/RandomEffects.h"

class CDataSet;
class CPassStore;
struct CCoefficient;

// A population's fit, summarised over the passes.
struct CPopulationFit {
    bool present = false;  // fitted in every pass
    double mu = 0.0;       // mean over passes
    double sigma = 0.0;    // mean over passes
    double logLik = 0.0;   // mean over passes
    int points = 0;
    int iterations = 0;    // Newton iterations, summed over passes
    bool converged = false;  // in every pass
};

struct CRandomEffectsInput {
    const CDataSet& data;
    const CCoefficient* yGivenZ;  // coefficient set 2
    const CPassStore& store;
    CFitSettings settings;
    // Called once, from any thread, when no fit reads the store any longer
    // (its last gathers done, some fits still to come); may be empty.
    std::function<void()> onStoreRead = nullptr;
};

struct CRandomEffects {
    CPopulationFit fits[kPopulations];
    std::vector<CShrunkenFigures> hospitals[kPopulations];  // in data order
    // Each population's record buffers, let go with the results: unmapped as
    // a chain ended, they held up the chains still fitting for milliseconds.
    std::vector<CGroupedRecords> spent[kPopulations];
};

CRandomEffects ComputeRandomEffects(const CRandomEffectsInput& in);
// Copies each hospital's figures into its entry of figures (data order).
void AttachRandomEffects(const CRandomEffects& effects, std::vector<CHospitalFigures>& figures);
// random_effects.csv: one line per population.
void WriteRandomEffects(const std::string& path, const CRandomEffects& effects);
