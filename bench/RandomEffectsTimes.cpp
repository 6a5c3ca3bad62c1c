// RandomEffectsTimes.cpp - the time of the random-effects fits of a report run, all four populations
//
// Reads the inputs and runs the passes as poarates-report does, keeping every
// pass's predictions, then times the fits of the four populations (every
// pass of each, pooled) on all allowed threads.  Prints the time and the
// fits to standard error; writes nothing but the report's log.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "library/CException.h"
#include "library/ThreadCount.h"
#include "numerics/CRandomStream.h"
#include "prediction/CRates.h"
#include "report/CPassStore.h"
#include "report/CReportRun.h"
#include "report/ShrunkenRatios.h"
#include "run/CRun.h"
#include "run/OutputRoles.h"
#include "run/ProgramEntry.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Run(const char* controlFile, int points)
{
    CRun run;
    CRandomStream random;
    run.ReadControl(Qor::CString(controlFile));
    run.ReadInputs(Qor::CString(kReportLogFile), kReportLogRole);
    const int passes = PassCount(run.Data(), run.Settings().nDraws);
    CPassStore store(run.Data(), passes);
    CRunOptions rates;
    rates.observer = &store;
    const auto passStart = Clock::now();
    run.ComputeRates(random, rates);
    const double passSeconds = SecondsSince(passStart);
    CFitSettings settings;
    settings.points = points;
    const auto start = Clock::now();
    const CRandomEffects effects =
        ComputeRandomEffects({run.Data(), run.Coefficients().yGivenZ.coefficients.GetData(), store, settings});
    const double seconds = SecondsSince(start);
    run.CloseLog();
    run.Publish();
    std::fprintf(stderr, "passes (kept)          %8.3f s  (%d passes)\n", passSeconds, passes);
    std::fprintf(stderr, "random effects         %8.3f s  (%d points, %d threads)\n", seconds, points,
                 Qor::AvailableThreads());
    for (int k = 0; k < kPopulations; ++k) {
        const CPopulationFit& f = effects.fits[k];
        std::fprintf(stderr, "  %-14s mu %.6g sigma %.6g loglik %.9g iterations %d converged %d\n",
                     PopulationName(static_cast<EPopulation>(k)), f.mu, f.sigma, f.logLik, f.iterations,
                     f.converged ? 1 : 0);
    }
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
