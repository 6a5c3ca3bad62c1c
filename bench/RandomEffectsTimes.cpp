// RandomEffectsTimes.cpp - the time of the random-effects fits of a report run, all four populations
//
// Reads the inputs and runs the passes as poarates-report does, keeping every
// pass's predictions, then times the fits of the four populations (every
// pass of each, pooled) on all allowed threads, with the CPU time they took.
// Then each imputed population's passes alone, one after another on the
// threads the report gives one population, each pass timed by step: its
// fit starts from the previous pass's, so the fits of a population form a
// chain that more threads elsewhere cannot shorten.  (Here the steps follow
// one another; the report gathers the next pass and adds the last pass's
// hospital figures beside each fit.)  Prints everything to
// standard error; writes nothing but the report's log.
#include <algorithm>
#include <atomic>
#include <ctime>
#include <vector>
#include <cstdio>
#include <cstdlib>

#include "bench/BenchTimes.h"
#include "bench/StoredPasses.h"
#include "library/CException.h"
#include "library/ThreadCount.h"
#include "report/CPassStore.h"
#include "report/Concurrently.h"
#include "report/ShrunkenRatios.h"
#include "run/ProgramEntry.h"

namespace {

using bench::Clock;
using bench::Median;
using bench::SecondsSince;

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// A population's passes in the report's order, each step timed.  Each
// pass's records are gathered before the fit of the pass before them, which
// takes their first evaluation ahead, as the report's fits do when the
// gather beside them ends in time; the counts of those say how often.
void TimeChain(const CPassStore& store, EStoredPopulation stored, EPopulation population, const CFitSettings& settings)
{
    std::vector<double> gathers;
    std::vector<double> fits;
    std::vector<double> effects;
    CGroupedRecords buffers[2];
    CFitResult previous;
    int iterations = 0;
    int taken = 0;
    int used = 0;
    int redone = 0;
    const std::atomic<bool> ready{true};
    const auto chainStart = Clock::now();
    auto start = Clock::now();
    if (store.Passes() > 0) store.Gather(stored, 0, buffers[0], settings.threads);
    gathers.push_back(SecondsSince(start));
    for (int pass = 0; pass < store.Passes(); ++pass) {
        CGroupedRecords& records = buffers[pass % 2];
        CGroupedRecords& next = buffers[(pass + 1) % 2];
        const bool hasNext = pass + 1 < store.Passes();
        if (hasNext) {
            start = Clock::now();
            store.Gather(stored, pass + 1, next, settings.threads);
            gathers.push_back(SecondsSince(start));
        }
        const CFollowingPass following{&next, &ready};
        start = Clock::now();
        const CFitResult fit = FitRandomEffects(records, settings, &previous, hasNext ? &following : nullptr);
        fits.push_back(SecondsSince(start));
        if (!fit.present) continue;
        iterations += fit.iterations;
        taken += fit.aheadTaken;
        used += fit.aheadUsed ? 1 : 0;
        redone += fit.aheadRedone;
        start = Clock::now();
        HospitalEffects(records, fit, settings.threads);
        effects.push_back(SecondsSince(start));
        previous = fit;
    }
    const double first = fits.empty() ? 0.0 : fits.front();
    if (!fits.empty()) fits.erase(fits.begin());
    std::fprintf(stderr,
                 "  %-14s chain %.3f s: first fit %.4f s, then per pass (medians) gather %.4f "
                 "fit %.4f effects %.4f s; %d iterations\n"
                 "  %-14s evaluations ahead %d, fits started from one %d, hospitals evaluated again there %d\n",
                 PopulationName(population), SecondsSince(chainStart), first, Median(gathers),
                 Median(fits), Median(effects), iterations, "", taken, used, redone);
}

void Run(const char* controlFile, int points)
{
    bench::CStoredPasses stored(controlFile);
    CRun& run = stored.Run();
    const CPassStore& store = stored.Store();
    const int passes = stored.Passes();
    const double passSeconds = stored.PassSeconds();
    CFitSettings settings;
    settings.points = points;
    const auto start = Clock::now();
    const double cpuStart = CpuSeconds();
    const CRandomEffects effects =
        ComputeRandomEffects({run.Data(), run.Coefficients().yGivenZ.coefficients.GetData(), store, settings});
    const double seconds = SecondsSince(start);
    const double cpu = CpuSeconds() - cpuStart;
    stored.Finish();
    std::fprintf(stderr, "passes (kept)          %8.3f s  (%d passes)\n", passSeconds, passes);
    std::fprintf(stderr, "random effects         %8.3f s  (%d points, %d threads; CPU %.3f s, %.1f cores busy)\n",
                 seconds, points, Qor::AvailableThreads(), cpu, seconds > 0.0 ? cpu / seconds : 0.0);
    for (int k = 0; k < kPopulations; ++k) {
        const CPopulationFit& f = effects.fits[k];
        std::fprintf(stderr, "  %-14s mu %.6g sigma %.6g loglik %.9g iterations %d converged %d\n",
                     PopulationName(static_cast<EPopulation>(k)), f.mu, f.sigma, f.logLik, f.iterations,
                     f.converged ? 1 : 0);
    }
    std::fprintf(stderr, "each imputed population alone, on %d threads:\n", ThreadsPerTask(0, kStoredPopulations));
    settings.threads = ThreadsPerTask(0, kStoredPopulations);
    TimeChain(store, kStoredYGivenX, kYGivenX, settings);
    TimeChain(store, kStoredP0Set4, kYGivenXP0, settings);
    TimeChain(store, kStoredP0Set5, kYGivenXP0Mcmc, settings);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: poarates-random-effects CONTROL_FILE [POINTS]\n");
        return 2;
    }
    try {
        Run(argv[1], argc == 3 ? std::atoi(argv[2]) : kDefaultQuadraturePoints);
    } catch (const Qor::CException& error) {
        std::fprintf(stderr, "Error: %s\n", ErrorText(error).c_str());
        return 255;
    }
    return 0;
}
