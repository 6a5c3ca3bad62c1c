// ShrunkenRatios.cpp - the random-effects model of each population, fitted pass by pass and pooled
#include "report/ShrunkenRatios.h"

#include <algorithm>
#include <cmath>
#include <functional>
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

// The population's fits over its passes and its hospitals' pooled figures.
void FitPopulation(const CRandomEffectsInput& in, EPopulation population, CRandomEffects& out)
{
    const int passes = population == kYGivenZ ? std::min(1, in.store.Passes()) : in.store.Passes();
    std::vector<CEffectSums> sums(static_cast<std::size_t>(in.data.nHospitals));
    CPopulationFit& summary = out.fits[population];
    summary.points = in.settings.points;
    summary.converged = true;
    const int threads = in.settings.threads > 0 ? in.settings.threads : Qor::AvailableThreads();
    CGroupedRecords records;
    CFitResult previous;
    double rate = 0.0;
    int fitted = 0;
    for (int pass = 0; pass < passes; ++pass) {
        if (population == kYGivenZ) GatherYGivenZ(in.data, in.yGivenZ, records, threads);
        else in.store.Gather(StoredOf(population), pass, records, threads);
        const CFitResult fit = FitRandomEffects(records, in.settings, &previous);
        if (!fit.present) continue;
        ++fitted;
        summary.mu += fit.mu;
        summary.sigma += fit.sigma;
        summary.logLik += fit.logLik;
        summary.iterations += fit.iterations;
        summary.converged = summary.converged && fit.converged;
        rate += ObservedRate(records);
        const std::vector<CHospitalEffect> effects = HospitalEffects(records, fit, in.settings.threads);
        for (std::size_t h = 0; h < effects.size(); ++h) sums[h].Add(effects[h]);
        previous = fit;
    }
    out.hospitals[population].resize(sums.size());
    if (fitted != passes || passes == 0) return;
    summary.present = true;
    summary.mu /= passes;
    summary.sigma /= passes;
    summary.logLik /= passes;
    for (std::size_t h = 0; h < sums.size(); ++h) out.hospitals[population][h] = Pool(sums[h], passes, rate / passes);
}

}  // namespace

CRandomEffects ComputeRandomEffects(const CRandomEffectsInput& in)
{
    CRandomEffects effects;
    const int threads = in.settings.threads > 0 ? in.settings.threads : Qor::AvailableThreads();
    if (threads < kConcurrentThreads) {
        for (int k = 0; k < kPopulations; ++k) FitPopulation(in, static_cast<EPopulation>(k), effects);
        return effects;
    }
    // The passes of a population follow one another (each fit starts from the
    // previous one's), the populations do not: the three imputed ones share
    // the threads, and the short "Y|Z" fit runs beside them.
    CRandomEffectsInput shared = in;
    shared.settings.threads = ThreadsPerTask(threads, kStoredPopulations);
    std::vector<std::function<void()>> tasks;
    for (int k = 0; k < kPopulations; ++k) {
        tasks.emplace_back([&shared, &effects, k] { FitPopulation(shared, static_cast<EPopulation>(k), effects); });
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
