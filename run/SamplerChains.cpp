// SamplerChains.cpp - chains on threads, each on its own copy of the imputed bits and its own stream
#include "run/SamplerChains.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "library/CBitArray.h"
#include "library/ParallelFor.h"
#include "mcmc/CMcmcChain.h"
#include "model/COrmixMcmcModel.h"
#include "run/CRun.h"

COrmixData ModelData(CRun& run)
{
    CDataSet& d = run.Data();
    COrmixData data;
    data.nRecords = d.nRecords;
    data.nVariables = d.nVariables;
    data.Y = &d.Y;
    data.Z = &d.Z;
    data.P = &d.P;
    data.X = &d.X;
    data.hospitalSize = &d.hospitalSize;
    data.pGivenX = &run.Coefficients().pGivenX.coefficients;
    data.xGivenZ = &run.Coefficients().xGivenZ;
    return data;
}

namespace {

constexpr std::uint64_t kChainStride = std::uint64_t{1} << 40;
constexpr std::uint64_t kChainsPerSeed = 256;

// Thrown from a chain's progress hook when an earlier chain has failed; it
// never leaves RunChains.
struct CChainStopped {};

void CopyBits(const Qor::CBitArray& from, Qor::CBitArray& to)
{
    to.CopyFrom(from);
}

void CopyMasked(const Qor::CMaskedBitArray& from, Qor::CMaskedBitArray& to)
{
    CopyBits(from.values, to.values);
    CopyBits(from.missing, to.missing);
}

// The lowest chain that failed so far, nChains while none has.
class CFirstFailure {
public:
    explicit CFirstFailure(int nChains) noexcept : m_chain(nChains) {}

    void Report(int chain) noexcept
    {
        int current = m_chain.load();
        while (chain < current && !m_chain.compare_exchange_weak(current, chain)) {
        }
    }
    bool Before(int chain) const noexcept { return m_chain.load() < chain; }

private:
    std::atomic<int> m_chain;
};

// One chain: its copies of the imputed bits, its model and its stream.
class CChainRun {
public:
    CChainRun(const COrmixData& data, const CChainSettings& settings, const CRandomStream& start, int chain,
              int fitThreads)
        : m_random(ChainStream(start, settings.seed, chain))
    {
        CopyMasked(*data.X, m_x);
        CopyMasked(*data.P, m_p);
        COrmixData own = data;
        own.X = &m_x;
        own.P = &m_p;
        own.fitThreads = fitThreads;
        m_model.empiricalVariance = settings.empiricalVariance;
        m_model.SetData(own);
        m_model.Build();
    }

    void Run(const CChainSettings& settings, const std::function<void()>& afterSweep, CChainResult& result)
    {
        Qor::CMcmcChain chain(m_model, m_random);
        const int p = m_model.GetData().nVariables;
        result.draws.reserve(static_cast<std::size_t>(settings.retainedSweeps) * static_cast<std::size_t>(p));
        // The chain numbers the components when it binds them, inside Run.
        const CBetaYX& beta = m_model.betaYX;
        chain.SetSampleHook([&result, &beta, p](const double* values, std::int32_t) {
            result.draws.insert(result.draws.end(), values + beta.firstIndex, values + beta.firstIndex + p);
        });
        chain.SetProgressHook(
            [this, &afterSweep](const Qor::CMcmcChain::CProgress& done) {
                m_sweepsDone = done.sweepsDone;
                afterSweep();
            },
            1);
        chain.Run(Qor::CMcmcChain::CSettings{settings.retainedSweeps, settings.burnInSweeps});
        Gather(result);
    }

    // Sweeps that ended; a failure happened in the sweep after them.
    int GetSweepCount() const noexcept { return m_sweepsDone; }

private:
    void Gather(CChainResult& result) const
    {
        result.xChangesProposed = m_model.x.changesProposed;
        result.xChangesAccepted = m_model.x.changesAccepted;
        result.pChangesProposed = m_model.p.changesProposed;
        result.pChangesAccepted = m_model.p.changesAccepted;
        result.unconvergedFits = m_model.betaYX.unconvergedFits;
        result.firstUnconvergedSweep = m_model.betaYX.firstUnconvergedProposal;
        result.firstUnconverged = m_model.betaYX.firstUnconverged;
    }

    Qor::CMaskedBitArray m_x;
    Qor::CMaskedBitArray m_p;
    COrmixMcmcModel m_model;
    CRandomStream m_random;
    int m_sweepsDone = 0;
};

}  // namespace

CRandomStream ChainStream(const CRandomStream& start, int seed, int chain) noexcept
{
    CRandomStream stream = start;
    const std::uint64_t position = (static_cast<std::uint64_t>(seed) * kChainsPerSeed + static_cast<std::uint64_t>(chain)) *
                                   kChainStride;
    if (position != 0) stream.Advance(position);
    return stream;
}

CChainsOutcome RunChains(const COrmixData& data, const CChainSettings& settings, const CRandomStream& start,
                         const CChainsProgress& progress)
{
    CChainsOutcome outcome;
    outcome.chains.resize(static_cast<std::size_t>(settings.nChains));
    std::vector<CChainFailure> failures(static_cast<std::size_t>(settings.nChains));
    CFirstFailure firstFailure(settings.nChains);
    const int chainThreads = std::max(1, std::min(settings.threads, settings.nChains));
    const int fitThreads = std::max(1, settings.threads / chainThreads);
    const std::int64_t totalSweeps = std::int64_t{settings.nChains} * (settings.retainedSweeps + settings.burnInSweeps);
    std::int64_t sweepsDone = 0;
    std::mutex progressLock;

    Qor::ParallelFor(outcome.chains.size(), chainThreads, [&](std::size_t c, int) {
        const int chain = static_cast<int>(c);
        if (firstFailure.Before(chain)) return;
        auto afterSweep = [&] {
            if (firstFailure.Before(chain)) throw CChainStopped{};
            const std::lock_guard<std::mutex> lock(progressLock);
            ++sweepsDone;
            if (progress) progress(sweepsDone, totalSweeps);
        };
        std::optional<CChainRun> run;
        try {
            run.emplace(data, settings, start, chain, fitThreads);
            run->Run(settings, afterSweep, outcome.chains[c]);
        } catch (const CChainStopped&) {
        } catch (...) {
            failures[c] = CChainFailure{chain, run ? run->GetSweepCount() + 1 : 0, std::current_exception()};
            firstFailure.Report(chain);
        }
    });
    for (const CChainFailure& failure : failures) {
        if (failure.error) {
            outcome.failure = failure;
            break;
        }
    }
    return outcome;
}
