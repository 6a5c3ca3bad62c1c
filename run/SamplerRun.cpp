// SamplerRun.cpp - the stages of the sampler program in their fixed order
#include "run/SamplerRun.h"

#include <string>

#include <bit>
#include <chrono>
#include <cstdint>
#include <exception>
#include <vector>

#include "input/CRunLog.h"
#include "library/CException.h"
#include "library/ErrorDetail.h"
#include "library/ThreadCount.h"
#include "model/CLogisticFit.h"
#include "model/COrmixMcmcModel.h"
#include "run/CModelSettings.h"
#include "run/CRun.h"
#include "run/OutputRoles.h"
#include "run/ProgramEntry.h"
#include "run/SamplerChains.h"
#include "run/SamplerOutputs.h"
#include "run/SamplerSettings.h"
#include "run/Set5Writer.h"

namespace {

using CClock = std::chrono::steady_clock;

// A console line at most this often; the log stays free of timings so that
// two runs on the same input leave the same log.
constexpr std::chrono::seconds kProgressInterval(3);

COrmixData FitData(CRun& run, const CModelSettings& m)
{
    COrmixData data = ModelData(run);
    data.fitTolerance = m.fitTolerance;
    data.fitMaxIterations = m.fitMaxIterations;
    data.fitRidge = m.fitRidge;
    data.continueUnconverged = m.continueUnconverged;
    return data;
}

void LogSettings(CRunLog& log, const CModelSettings& m)
{
    log.Printf("Sampler settings:\n");
    log.Printf("Retained sweeps: %d\n", m.nSweeps);
    log.Printf("Burn-in sweeps: %d\n", m.nBurnIn);
    log.Printf("Empirical variance: %d\n", m.empiricalVariance ? 1 : 0);
    log.Printf("Fit tolerance: %g\n", m.fitTolerance);
    log.Printf("Fit iteration limit: %d\n", m.fitMaxIterations);
    log.Printf("Fit ridge: %g\n", m.fitRidge);
    log.Printf("Coefficient output file: %s\n", m.coefficientOutputFile.GetText());
    log.Printf("Chains: %d\n", m.nChains);
    log.Printf("Seed: %d\n", m.seed);
    log.Printf("Draws file: %d\n", m.writeDraws ? 1 : 0);
    log.Printf("Fit failures: %s\n", m.continueUnconverged ? "1 (counted, the chain goes on)" : "0 (stop the run)");
}

double SecondsSince(CClock::time_point start)
{
    return std::chrono::duration<double>(CClock::now() - start).count();
}

class CProgressLine {
public:
    explicit CProgressLine(CClock::time_point start) noexcept : m_start(start), m_last(start) {}

    void Report(std::int64_t sweepsDone, std::int64_t totalSweeps)
    {
        const CClock::time_point now = CClock::now();
        if (sweepsDone != totalSweeps && now - m_last < kProgressInterval) return;
        m_last = now;
        const long long percent = 100LL * sweepsDone / totalSweeps;
        Qor::textOut.Printf("Sweep %lld / %lld (%lld%%), %.1f s\n", static_cast<long long>(sweepsDone),
                            static_cast<long long>(totalSweeps), percent, SecondsSince(m_start));
        Qor::textOut.Flush();
    }

private:
    CClock::time_point m_start;
    CClock::time_point m_last;
};

void LogChangeRate(CRunLog& log, const char* what, std::int64_t proposed, std::int64_t accepted)
{
    if (proposed == 0) {
        log.Printf("  %s: no change proposed\n", what);
        return;
    }
    log.Printf("  %s: %lld of %lld proposed changes accepted (%.1f %%)\n", what, static_cast<long long>(accepted),
               static_cast<long long>(proposed), 100.0 * static_cast<double>(accepted) / static_cast<double>(proposed));
}

// The imputed entries are Metropolis-Hastings steps whose proposal can equal
// the current value; a change is tested and accepted or rejected.  The
// coefficients are drawn afresh from their fit every sweep, with nothing to
// reject, so they have no rate.
void LogAcceptance(CRunLog& log, const std::vector<CChainResult>& chains)
{
    log.Printf("Accepted proposals:\n");
    for (std::size_t c = 0; c < chains.size(); ++c) {
        log.Printf("Chain %d\n", static_cast<int>(c + 1));
        LogChangeRate(log, "X", chains[c].xChangesProposed, chains[c].xChangesAccepted);
        LogChangeRate(log, "P", chains[c].pChangesProposed, chains[c].pChangesAccepted);
    }
}

void LogUnconvergedFits(CRun& run, const CModelSettings& m, const std::vector<CChainResult>& chains)
{
    for (std::size_t c = 0; c < chains.size(); ++c) {
        const CChainResult& chain = chains[c];
        if (chain.unconvergedFits == 0 || !chain.firstUnconverged) continue;
        const CFitNotConverged& first = *chain.firstUnconverged;
        run.Log().Printf("Warning: chain %d: %lld of %d fits did not converge within %d Newton steps; the first at "
                         "sweep %lld, where coefficient %s moved by %g to %g in the last step\n",
                         static_cast<int>(c + 1), static_cast<long long>(chain.unconvergedFits),
                         m.nSweeps + m.nBurnIn, first.iterations, static_cast<long long>(chain.firstUnconvergedSweep),
                         first.coefficient >= 0 ? run.Data().xNames[first.coefficient].GetText() : "?", first.step,
                         first.value);
    }
}

// The sandwich variance sums one outer product per hospital, and the scores
// sum to 0 at the optimum: with p coefficients it needs p + 1 hospitals to be
// positive definite, and the correlation's dispersion needs records to spare.
// The log line starts with the error line's text.
void CheckClusteredFitPrecondition(CRunLog& log, const COrmixData& data)
{
    const CClusterSupport support = CountClusterSupport(data);
    const long long p = data.nVariables;
    if (support.hospitals <= p) {
        constexpr const char* kTooFewHospitals = "Too few hospitals for the hospital-clustered fit";
        log.Printf("%s: %d hospitals with records of P = 0 for %lld coefficients; its sandwich variance needs at "
                   "least %lld.\n",
                   kTooFewHospitals, support.hospitals, p, p + 1);
        throw Qor::CArgumentException(kTooFewHospitals);
    }
    if (support.records <= p || support.pairs == p || (support.pairs < p && support.pairs > 0)) {
        constexpr const char* kTooFewRecords = "Too few records for the hospital-clustered fit";
        log.Printf("%s: %lld records of P = 0 and %lld pairs of them within hospitals for %lld coefficients leave "
                   "nothing to estimate the hospital correlation with.\n",
                   kTooFewRecords, static_cast<long long>(support.records), static_cast<long long>(support.pairs), p);
        throw Qor::CArgumentException(kTooFewRecords);
    }
}

const char* FitLabel(bool clustered) noexcept
{
    return clustered ? "hospital-clustered fit" : "plain fit";
}

// The failure of a sweep, with what it was doing; the error line that
// follows on the console repeats its reason.
void LogSweepFailure(CRun& run, const CModelSettings& m, int chainNumber, int sweep, const Qor::CException& error)
{
    const std::string text = ErrorText(error);
    const char* what = text.c_str();
    const char* fit = FitLabel(m.empiricalVariance);
    const auto* notConverged = dynamic_cast<const CFitNotConverged*>(&error);
    if (notConverged == nullptr || notConverged->coefficient < 0) {
        run.Log().Printf("Chain %d, sweep %d (%s of Y|X,P=0): %s\n", chainNumber, sweep, fit, what);
        return;
    }
    run.Log().Printf("Chain %d, sweep %d (%s of Y|X,P=0): %s: coefficient %s moved by %g to %g in the last of %d "
                     "Newton steps%s\n",
                     chainNumber, sweep, fit, what, run.Data().xNames[notConverged->coefficient].GetText(),
                     notConverged->step, notConverged->value, notConverged->iterations,
                     notConverged->diverged ? ""
                                            : "; a coefficient that keeps growing means that the data separate on it");
}

// Each chain has 2^40 draws of the stream to itself.  A sweep takes at most
// two uniform numbers per missing entry, and the normal draws of the
// coefficients take about 1.3 per coefficient (generously 8 here).
void WarnOfLongChains(CRunLog& log, const COrmixData& data, const CModelSettings& m)
{
    const double perSweep = 2.0 * static_cast<double>(data.X->missing.CountSet() + data.P->missing.CountSet()) +
                            8.0 * data.nVariables;
    if (perSweep * (static_cast<double>(m.nSweeps) + m.nBurnIn) <= 0x1p40) return;
    log.Printf("Warning: a chain may draw more than 2^40 random numbers, the share of the stream between two "
               "chains' starts; they may then repeat each other's numbers\n");
}

CChainsOutcome SampleChains(CRun& run, const CModelSettings& m, const COrmixData& data, const CRandomStream& random)
{
    CChainSettings settings;
    settings.nChains = m.nChains;
    settings.seed = m.seed;
    settings.retainedSweeps = m.nSweeps;
    settings.burnInSweeps = m.nBurnIn;
    settings.empiricalVariance = m.empiricalVariance;
    settings.threads = Qor::AvailableThreads();
    CProgressLine progress(CClock::now());
    run.Log().Printf("Sampling...\n");
    CChainsOutcome outcome = RunChains(data, settings, random, [&progress](std::int64_t done, std::int64_t total) {
        progress.Report(done, total);
    });
    if (outcome.failure) {
        const CChainFailure& failure = *outcome.failure;
        try {
            std::rethrow_exception(failure.error);
        } catch (const Qor::CException& error) {
            LogSweepFailure(run, m, failure.chain + 1, failure.sweep, error);
            throw;
        }
    }
    return outcome;
}

// The sampler's result files, published together with its log when the run
// has succeeded.
struct CSamplerOutputs {
    int copy = -1;
    int summary = -1;
    int draws = -1;  // -1 when not written
};

CSamplerOutputs AddOutputs(CRun& run, const CModelSettings& m)
{
    CSamplerOutputs outputs;
    outputs.copy = run.AddResult(m.coefficientOutputFile, kCoefficientOutputRole);
    outputs.summary = run.AddResult(m.SummaryFile(), kSummaryOutputRole);
    if (m.writeDraws) outputs.draws = run.AddResult(m.DrawsFile(), kDrawsOutputRole);
    else run.RetireResult(m.DrawsFile(), kDrawsOutputRole);
    return outputs;
}

// A result file as errors name it: by its final path, not the temporary one
// written to.
std::string Shown(const CRun& run, const Qor::CString& name)
{
    return Qor::OutputFile(run.Settings().OutputPath(name).GetText());
}

void WriteOutputs(CRun& run, const CSamplerOutputs& outputs, const CModelSettings& m, const CChainsOutcome& outcome,
                  const std::vector<Qor::CDrawSummary>& summaries)
{
    const CDataSet& d = run.Data();
    run.Log().Printf("Writing coefficient file...\n");
    Qor::OnFile(Shown(run, m.coefficientOutputFile), [&] {
        WriteCoefficientsWithSet5(run.Settings().coefficientFile, run.ResultPath(outputs.copy),
                                  PooledSet5(outcome.chains, d.nVariables, m.empiricalVariance));
    });
    Qor::OnFile(Shown(run, m.SummaryFile()),
                [&] { WriteTextFile(run.ResultPath(outputs.summary), SummaryText(summaries, d.xNames)); });
    if (outputs.draws < 0) return;
    Qor::OnFile(Shown(run, m.DrawsFile()),
                [&] { WriteTextFile(run.ResultPath(outputs.draws), DrawsText(outcome.chains, d.xNames)); });
}

}  // namespace

void RunSampler(CRun& run, const Qor::CString& controlFile, CRandomStream& random)
{
    CRunSettings settings;
    CModelSettings modelSettings;
    ReadSamplerSettings(controlFile, settings, modelSettings);
    run.UseSettings(controlFile, settings);
    const CSamplerOutputs outputs = AddOutputs(run, modelSettings);
    run.ReadInputs(SamplerLogName(settings, modelSettings), kSamplerLogRole);
    LogSettings(run.Log(), modelSettings);
    const COrmixData data = FitData(run, modelSettings);
    if (modelSettings.empiricalVariance) CheckClusteredFitPrecondition(run.Log(), data);
    WarnOfLongChains(run.Log(), data, modelSettings);
    const CChainsOutcome outcome = SampleChains(run, modelSettings, data, random);
    LogAcceptance(run.Log(), outcome.chains);
    LogUnconvergedFits(run, modelSettings, outcome.chains);
    const std::vector<Qor::CDrawSummary> summaries = SummariseCoefficients(outcome.chains, data.nVariables);
    LogConvergenceWarnings(run.Log(), summaries, run.Data().xNames);
    WriteOutputs(run, outputs, modelSettings, outcome, summaries);
    run.Publish();
}
