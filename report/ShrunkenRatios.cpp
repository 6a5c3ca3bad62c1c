// ShrunkenRatios.cpp - the random-effects model of each population, fitted pass by pass and pooled
#include "report/ShrunkenRatios.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "input/CDataSet.h"
#include "library/CWorkerPool.h"
#include "library/ThreadCount.h"
#include "prediction/Predictor.h"
#include "report/CPassStore.h"
#include "report/Concurrently.h"
#include "library/CsvFieldWriter.h"
#include "report/ReportText.h"

namespace {

constexpr double kZ975 = 1.959963984540054;
// From this many threads on the populations are fitted at the same time.
constexpr int kConcurrentThreads = 6;
// The work beside a population's fit (the next gather, the last pass's
// hospital figures) takes this share of the fit's threads.  Where most
// records draw a missing entry (wide rows), a gather works out nearly every
// record afresh and on a quarter of the threads it outlasts the fit, which
// then waits (1M records x 200 variables, 15 cores: 2.2 -> 3.6 s); on half it
// ends in time there, and where few records change it still leaves the
// fit's threads their cores.
constexpr int kBesideShare = 2;

// One hospital's per-pass figures, summed over the passes.
struct CEffectSums {
    int passes = 0;
    int ratioPasses = 0;
    double mode = 0.0;
    double mean = 0.0;
    double meanSquares = 0.0;
    double variance = 0.0;  // posterior variances
    double logRatio = 0.0;
    double logRatioSquares = 0.0;
    double logRatioVariance = 0.0;
    double reliability = 0.0;

    void Add(const CHospitalEffect& e) noexcept
    {
        ++passes;
        mode += e.mode;
        mean += e.mean;
        meanSquares += e.mean * e.mean;
        variance += e.sd * e.sd;
        reliability += e.reliability;
        if (!(e.ratioPresent && e.predicted > 0.0)) return;
        ++ratioPasses;
        const double l = std::log(e.predicted / e.expected);
        const double se = e.logRatioSlope * e.sd;
        logRatio += l;
        logRatioSquares += l * l;
        logRatioVariance += se * se;
    }
};

// Rubin's total variance from the sums of m estimates, their squares and their variances.
double TotalVariance(double sum, double squares, double variances, int m) noexcept
{
    const double mean = sum / m;
    const double between = m > 1 ? std::max(0.0, (squares - m * mean * mean) / (m - 1)) : 0.0;
    return variances / m + (1.0 + 1.0 / m) * between;
}

CShrunkenFigures Pool(const CEffectSums& s, int passes, double observedRate) noexcept
{
    CShrunkenFigures f;
    if (s.passes != passes || passes == 0) return f;
    f.present = true;
    f.mode = s.mode / passes;
    f.mean = s.mean / passes;
    f.sd = std::sqrt(TotalVariance(s.mean, s.meanSquares, s.variance, passes));
    f.reliability = s.reliability / passes;
    if (s.ratioPasses != passes) return f;
    f.ratioPresent = true;
    const double center = s.logRatio / passes;
    const double spread = kZ975 * std::sqrt(TotalVariance(s.logRatio, s.logRatioSquares, s.logRatioVariance, passes));
    f.ratio = std::exp(center);
    f.low = std::exp(center - spread);
    f.high = std::exp(center + spread);
    f.smoothedRate = f.ratio * observedRate;
    return f;
}

double ObservedRate(const CGroupedRecords& records) noexcept
{
    double events = 0.0;
    double count = 0.0;
    for (int h = 0; h < records.Hospitals(); ++h) {
        events += records.allEvents[static_cast<std::size_t>(h)];
        count += records.records[static_cast<std::size_t>(h)];
    }
    return count > 0.0 ? events / count : 0.0;
}

// The predictions first, hospital by hospital on threads threads, to count
// each hospital's fitted records; then the hospitals' fills.
void GatherYGivenZ(const CDataSet& data, const CCoefficient* coefficients, CGroupedRecords& records, int threads)
{
    const auto hospitals = static_cast<std::size_t>(data.nHospitals);
    std::vector<double> predictions(static_cast<std::size_t>(data.nRecords));
    std::vector<int> fitted(hospitals, 0);
    threads = Qor::ThreadsForWork(static_cast<double>(data.nRecords), 32768.0, threads);
    Qor::PoolFor(hospitals, threads, [&](std::size_t h, int) {
        for (int r = data.hospitalStart[h]; r < data.hospitalStart[h + 1]; ++r) {
            const double p = Predict(data.Z, data.Cell(r, 0), data.nVariables, coefficients);
            predictions[static_cast<std::size_t>(r)] = p;
            fitted[h] += CGroupedRecords::IsFitted(p) ? 1 : 0;
        }
    });
    records.Allocate(fitted);
    Qor::PoolFor(hospitals, threads, [&](std::size_t h, int) {
        CGroupedRecords::CFill fill(records, h);
        for (int r = data.hospitalStart[h]; r < data.hospitalStart[h + 1]; ++r) {
            fill.Add(predictions[static_cast<std::size_t>(r)], data.Y.GetBit(r));
        }
        fill.Store(records);
    });
}

EStoredPopulation StoredOf(EPopulation population) noexcept
{
    if (population == kYGivenX) return kStoredYGivenX;
    return population == kYGivenXP0 ? kStoredP0Set4 : kStoredP0Set5;
}

// The threads of the populations fitted at the same time: each fit takes an
// equal share of them among the chains still running, so a chain that ends
// leaves its threads to the others (the number of threads changes no bits).
class CThreadShare {
public:
    CThreadShare(int threads, int chains) noexcept : m_threads(threads), m_running(chains) {}
    int PerChain() const noexcept { return std::max(1, m_threads / std::max(1, m_running.load())); }
    void ChainEnded() noexcept { --m_running; }

private:
    int m_threads;
    std::atomic<int> m_running;
};

// The chains that still gather from the store: the last to be done tells
// the input's onStoreRead, while fits may still run.
class CStoreReaders {
public:
    CStoreReaders(int chains, const std::function<void()>& onRead) noexcept : m_left(chains), m_onRead(onRead) {}
    void ChainDone()
    {
        if (--m_left == 0 && m_onRead) m_onRead();
    }

private:
    std::atomic<int> m_left;
    const std::function<void()>& m_onRead;
};

// A population's passes, each fit starting from the previous one's.  Only the
// fits form a chain: the gather of pass p + 1 reads the store alone, and the
// hospitals' figures of pass p need only its records and fit, so both run
// beside the fit of pass p + 1, in pass order, on the other of two buffers.
class CPopulationChain {
public:
    CPopulationChain(const CRandomEffectsInput& in, EPopulation population, CRandomEffects& out, CThreadShare* share,
                     CStoreReaders* readers)
        : m_in(in),
          m_share(share),
          m_readers(readers),
          m_population(population),
          m_passes(population == kYGivenZ ? std::min(1, in.store.Passes()) : in.store.Passes()),
          m_threads(in.settings.threads > 0 ? in.settings.threads : Qor::AvailableThreads()),
          m_sums(static_cast<std::size_t>(in.data.nHospitals)),
          m_summary(out.fits[population]),
          m_hospitals(out.hospitals[population]),
          m_spent(out.spent[population])
    {
    }

    void Run()
    {
        m_summary.points = m_in.settings.points;
        m_summary.converged = true;
        if (m_passes == 0) StoreRead();
        else Gather(0, m_buffers[0], Threads());
        for (int pass = 0; pass < m_passes; ++pass) {
            CGroupedRecords& records = m_buffers[pass % 2];
            CGroupedRecords& other = m_buffers[(pass + 1) % 2];
            CFitSettings settings = m_in.settings;
            settings.threads = Threads();
            const int besideThreads = std::max(1, settings.threads / kBesideShare);
            CFitResult fit;
            // The next pass's records, once gathered, let the fit take the
            // next fit's first evaluation beside its last one.
            std::atomic<bool> gathered{false};
            const CFollowingPass following{&other, &gathered};
            const bool hasNext = pass + 1 < m_passes;
            const std::function<void()> steps[] = {
                [&] { fit = FitRandomEffects(records, settings, &m_previous, hasNext ? &following : nullptr); },
                [this, pass, &other, besideThreads, hasNext, &gathered] {
                    AddPendingEffects(other, besideThreads);
                    if (!hasNext) return;
                    Gather(pass + 1, other, besideThreads);
                    gathered.store(true, std::memory_order_release);
                }};
            // On one thread the work beside waits for the fit: it would only take turns with it.
            if (settings.threads > 1) {
                RunConcurrently(steps);
            } else {
                for (const std::function<void()>& step : steps) step();
            }
            if (!fit.present) continue;
            AddFit(fit, records);
            m_previous = std::move(fit);
            m_pending = true;
        }
        if (m_passes > 0) AddPendingEffects(m_buffers[(m_passes - 1) % 2], Threads());
        if (m_share != nullptr) m_share->ChainEnded();
        Finish();
        for (CGroupedRecords& buffer : m_buffers) m_spent.push_back(std::move(buffer));
    }

private:
    int Threads() const noexcept { return m_share != nullptr ? m_share->PerChain() : m_threads; }

    void Gather(int pass, CGroupedRecords& records, int threads) const
    {
        if (m_population == kYGivenZ) return GatherYGivenZ(m_in.data, m_in.yGivenZ, records, threads);
        m_in.store.Gather(StoredOf(m_population), pass, records, threads);
        if (pass == m_passes - 1) StoreRead();
    }

    void StoreRead() const
    {
        if (m_readers != nullptr) m_readers->ChainDone();
    }

    void AddFit(const CFitResult& fit, const CGroupedRecords& records)
    {
        ++m_fitted;
        m_summary.mu += fit.mu;
        m_summary.sigma += fit.sigma;
        m_summary.logLik += fit.logLik;
        m_summary.iterations += fit.iterations;
        m_summary.converged = m_summary.converged && fit.converged;
        m_rate += ObservedRate(records);
    }

    // The hospitals' figures of the last fitted pass, whose records are in records.
    void AddPendingEffects(const CGroupedRecords& records, int threads)
    {
        if (!m_pending) return;
        m_pending = false;
        const std::vector<CHospitalEffect> effects = HospitalEffects(records, m_previous, threads);
        for (std::size_t h = 0; h < effects.size(); ++h) m_sums[h].Add(effects[h]);
    }

    void Finish()
    {
        m_hospitals.resize(m_sums.size());
        if (m_fitted != m_passes || m_passes == 0) return;
        m_summary.present = true;
        m_summary.mu /= m_passes;
        m_summary.sigma /= m_passes;
        m_summary.logLik /= m_passes;
        for (std::size_t h = 0; h < m_sums.size(); ++h) m_hospitals[h] = Pool(m_sums[h], m_passes, m_rate / m_passes);
    }

    const CRandomEffectsInput& m_in;
    CThreadShare* m_share;  // null: m_threads for every step
    CStoreReaders* m_readers;  // null for "Y|Z", which reads no store
    EPopulation m_population;
    int m_passes;
    int m_threads;
    std::vector<CEffectSums> m_sums;
    CPopulationFit& m_summary;
    std::vector<CShrunkenFigures>& m_hospitals;
    std::vector<CGroupedRecords>& m_spent;
    CGroupedRecords m_buffers[2];
    CFitResult m_previous;
    bool m_pending = false;  // m_previous's hospital figures are still to be added
    double m_rate = 0.0;
    int m_fitted = 0;
};

// The population's fits over its passes and its hospitals' pooled figures.
void FitPopulation(const CRandomEffectsInput& in, EPopulation population, CRandomEffects& out,
                   CStoreReaders& readers, CThreadShare* share = nullptr)
{
    CPopulationChain(in, population, out, share, population == kYGivenZ ? nullptr : &readers).Run();
}

}  // namespace

CRandomEffects ComputeRandomEffects(const CRandomEffectsInput& in)
{
    CRandomEffects effects;
    CStoreReaders readers(kStoredPopulations, in.onStoreRead);
    const int threads = in.settings.threads > 0 ? in.settings.threads : Qor::AvailableThreads();
    if (threads < kConcurrentThreads) {
        for (int k = 0; k < kPopulations; ++k) FitPopulation(in, static_cast<EPopulation>(k), effects, readers);
        return effects;
    }
    // The passes of a population follow one another (each fit starts from the
    // previous one's), the populations do not: the three imputed ones share
    // the threads, and the short "Y|Z" fit runs beside them on half a share,
    // ending long before their chains of passes without taking their cores.
    CRandomEffectsInput shared = in;
    shared.settings.threads = ThreadsPerTask(threads, kStoredPopulations);
    CRandomEffectsInput yGivenZ = in;
    yGivenZ.settings.threads = std::max(1, shared.settings.threads / 2);
    CThreadShare share(threads, kStoredPopulations);
    std::vector<std::function<void()>> tasks;
    for (int k = 0; k < kPopulations; ++k) {
        if (k == kYGivenZ) {
            tasks.emplace_back([&yGivenZ, &effects, &readers] { FitPopulation(yGivenZ, kYGivenZ, effects, readers); });
        } else {
            tasks.emplace_back([&shared, &effects, &readers, &share, k] {
                FitPopulation(shared, static_cast<EPopulation>(k), effects, readers, &share);
            });
        }
    }
    RunConcurrently(tasks);
    return effects;
}

void AttachRandomEffects(const CRandomEffects& effects, std::vector<CHospitalFigures>& figures)
{
    for (int k = 0; k < kPopulations; ++k) {
        const std::vector<CShrunkenFigures>& hospitals = effects.hospitals[k];
        for (std::size_t h = 0; h < figures.size() && h < hospitals.size(); ++h) figures[h].shrunken[k] = hospitals[h];
    }
}

void WriteRandomEffects(const std::string& path, const CRandomEffects& effects)
{
    std::string text = "Population,mu,sigma,loglik,points,iterations,converged\r\n";
    for (int k = 0; k < kPopulations; ++k) {
        const CPopulationFit& fit = effects.fits[k];
        Qor::AppendCsvField(text, PopulationName(static_cast<EPopulation>(k)));
        if (fit.present) {
            for (double value : {fit.mu, fit.sigma, fit.logLik}) {
                text.push_back(',');
                AppendNumber(text, value);
            }
            text.append(",").append(std::to_string(fit.points)).append(",").append(std::to_string(fit.iterations));
            text.append(fit.converged ? ",1" : ",0");
        } else {
            text.append(",,,,,,");
        }
        text.append("\r\n");
    }
    WriteWholeFile(path, text);
}
