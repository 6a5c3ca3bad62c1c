// SamplerChains.h - several chains of the POA model, each from its own position of the random stream
//
// Chain c (from 0) of seed s starts (256 s + c) * 2^40 draws after the given
// stream's position, so chain 0 of seed 0 is the chain that the stream alone
// gives.  Each chain samples on its own copy of the imputed X and P bits and
// runs on its own thread; the threads left over sum each chain's fits.  No
// result depends on the number of threads.  A chain that fails stops the
// chains after it; the chains before it run to their end, so the failure
// reported is the same on any number of threads: that of the first chain
// that fails.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "model/CLogisticFit.h"
#include "model/COrmixData.h"
#include "numerics/CRandomStream.h"

class CRun;

// The model's view of a run's data and coefficients, its fit settings at
// their defaults.
COrmixData ModelData(CRun& run);

struct CChainSettings {
    int nChains = 1;
    int seed = 0;
    int retainedSweeps = 2;
    int burnInSweeps = 0;
    bool empiricalVariance = false;
    int threads = 1;  // for all chains together
};

struct CChainResult {
    std::vector<double> draws;  // retained sweeps x coefficients, sweep after sweep
    // Proposed changes of the imputed entries that were tested, and accepted.
    std::int64_t xChangesProposed = 0;
    std::int64_t xChangesAccepted = 0;
    std::int64_t pChangesProposed = 0;
    std::int64_t pChangesAccepted = 0;
    // Fits that did not converge while the chain was let go on, and the first.
    std::int64_t unconvergedFits = 0;
    std::int64_t firstUnconvergedSweep = 0;
    std::optional<CFitNotConverged> firstUnconverged;
};

struct CChainFailure {
    int chain = -1;  // from 0
    int sweep = 0;   // from 1, burn-in included
    std::exception_ptr error;
};

struct CChainsOutcome {
    std::vector<CChainResult> chains;
    std::optional<CChainFailure> failure;
};

// Told after every sweep of any chain: sweeps done by all chains, and in all.
using CChainsProgress = std::function<void(std::int64_t sweepsDone, std::int64_t totalSweeps)>;

// The stream of chain c of the given seed, from start.
CRandomStream ChainStream(const CRandomStream& start, int seed, int chain) noexcept;

// Runs the chains; data's X and P are copied for each chain and left as they
// are.  progress is called under a lock, from any chain's thread.
CChainsOutcome RunChains(const COrmixData& data, const CChainSettings& settings, const CRandomStream& start,
                         const CChainsProgress& progress);
