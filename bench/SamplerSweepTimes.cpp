// SamplerSweepTimes.cpp - seconds per sweep of one sampler chain against the cost of one Newton iteration
//
// Reads the inputs of a control file as the sampler does, then times, on one
// thread and on every allowed thread: one Newton iteration of the outcome
// fit over the records with P = 0 (the sums of X^T W X and the score, the
// factorisation and the solve), and sweeps of one chain (imputed X, imputed
// P, a full fit and the coefficient draw).  A sweep should cost the fit's
// iterations times one iteration, plus the imputation; the table says how
// close it comes.  Medians of the repetitions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "library/CException.h"
#include "library/ThreadCount.h"
#include "model/CLogisticFit.h"
#include "numerics/CRandomStream.h"
#include "run/CRun.h"
#include "run/OutputRoles.h"
#include "run/ProgramEntry.h"
#include "run/SamplerChains.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

COrmixData TimingData(CRun& run)
{
    COrmixData data = ModelData(run);
    data.continueUnconverged = true;  // timing only
    return data;
}

// Seconds of one Newton iteration from zero coefficients.
double IterationSeconds(const COrmixData& data, int threads, int repetitions)
{
    std::vector<double> times;
    CVector beta0(data.nVariables);
    beta0.Fill(0.0);
    for (int k = 0; k < repetitions; ++k) {
        CLogisticFit fit;
        fit.maxIterations = 1;
        fit.threads = threads;
        const auto start = Clock::now();
        fit.Fit(beta0, *data.Y, *data.X, *data.P);
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return Median(times);
}

int IterationsPerFit(const COrmixData& data)
{
    CVector beta0(data.nVariables);
    beta0.Fill(0.0);
    CLogisticFit fit;
    fit.Fit(beta0, *data.Y, *data.X, *data.P);
    return fit.iterations + 1;  // the last one computes the step that meets the tolerance
}

// Seconds per sweep of one chain, from the chain's own clock.
double SweepSeconds(const COrmixData& data, int threads, int sweeps)
{
    CChainSettings settings;
    settings.nChains = 1;
    settings.retainedSweeps = sweeps;
    settings.threads = threads;
    std::vector<double> times;
    auto last = Clock::now();
    const CChainsOutcome outcome = RunChains(data, settings, CRandomStream(), [&](std::int64_t, std::int64_t) {
        const auto now = Clock::now();
        times.push_back(std::chrono::duration<double>(now - last).count());
        last = now;
    });
    if (outcome.failure) std::rethrow_exception(outcome.failure->error);
    times.erase(times.begin());  // the first sweep also copies the data
    return Median(times);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: poarates-sweep-times CONTROL_FILE [SWEEPS]\n");
        return 2;
    }
    const int sweeps = argc == 3 ? std::max(3, std::atoi(argv[2])) : 8;
    try {
        CRun run;
        run.ReadControl(Qor::CString(argv[1]));
        run.ReadInputs(Qor::CString("sweep-times.log"), kRunLogRole);
        const COrmixData data = TimingData(run);
        const int iterations = IterationsPerFit(data);
        const int all = Qor::AvailableThreads();
        std::printf("%d records x %d variables, %d Newton iterations per fit from zero\n", data.nRecords,
                    data.nVariables, iterations);
        std::printf("%8s %14s %12s %22s\n", "threads", "s/iteration", "s/sweep", "sweep / (its x iter)");
        for (const int threads : {1, all}) {
            const double iteration = IterationSeconds(data, threads, 5);
            const double sweep = SweepSeconds(data, threads, sweeps);
            std::printf("%8d %14.4f %12.4f %22.2f\n", threads, iteration, sweep, sweep / (iterations * iteration));
            if (all == 1) break;
        }
    } catch (const Qor::CException& error) {
        std::fprintf(stderr, "Error: %s\n", ErrorText(error).c_str());
        return 255;
    }
    return 0;
}
