// CPopulationAssessment.cpp - per population: overdispersion, limits, adjusted bands, q-values, standardised rates
#include "report/CPopulationAssessment.h"

#include <algorithm>
#include <numeric>

#include "library/CWorkerPool.h"

namespace {

// Records of the population: every record, or the mean P = 0 records over the passes.
double PopulationRecords(const CHospitalFigures& h, EPopulation population) noexcept
{
    return population == kYGivenXP0 || population == kYGivenXP0Mcmc ? h.recordsP0 : h.records;
}

void AddQValues(const std::vector<CHospitalFigures>& hospitals, EPopulation population,
                std::vector<CHospitalAssessment>& assessed)
{
    std::vector<double> pValues;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < hospitals.size(); ++i) {
        if (!assessed[i].present) continue;
        pValues.push_back(hospitals[i].population[population].pValue);
        index.push_back(i);
    }
    const std::vector<double> q = BenjaminiHochberg(pValues);
    for (std::size_t j = 0; j < index.size(); ++j) assessed[index[j]].qValue = q[j];
}

}  // namespace

std::vector<double> BenjaminiHochberg(const std::vector<double>& pValues)
{
    const std::size_t m = pValues.size();
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return pValues[a] < pValues[b]; });
    std::vector<double> q(m, 1.0);
    double running = 1.0;
    for (std::size_t rank = m; rank > 0; --rank) {
        const std::size_t i = order[rank - 1];
        running = std::min(running, pValues[i] * static_cast<double>(m) / static_cast<double>(rank));
        q[i] = running;
    }
    return q;
}

CPopulationAssessment AssessPopulation(const std::vector<CHospitalFigures>& hospitals, EPopulation population,
                                       const COverdispersionSettings& settings)
{
    std::vector<CObservedExpected> ratios;
    double events = 0.0;
    double records = 0.0;
    double lowest = 0.0;
    double highest = 0.0;
    for (const CHospitalFigures& h : hospitals) {
        const CRatioFigures& f = h.population[population];
        if (!f.present) continue;
        lowest = ratios.empty() ? f.expected : std::min(lowest, f.expected);
        highest = std::max(highest, f.expected);
        ratios.push_back({f.observed, f.expected});
        events += f.observed;
        records += PopulationRecords(h, population);
    }
    CPopulationAssessment result;
    result.population = population;
    result.limits = CFunnelLimits(EstimateOverdispersion(settings, ratios));
    if (!ratios.empty()) result.curves = ComputeCurves(result.limits, lowest, highest);
    result.observedRate = records > 0.0 ? events / records : 0.0;
    const EOverdispersionMethod method = settings.method;
    const double tau2 = result.limits.Overdispersion().tau2;
    result.hospitals.resize(hospitals.size());
    for (std::size_t i = 0; i < hospitals.size(); ++i) {
        const CRatioFigures& f = hospitals[i].population[population];
        CHospitalAssessment& a = result.hospitals[i];
        if (!f.present) continue;
        a.present = true;
        const CObservedExpected ratio{f.observed, f.expected};
        a.z = ZScore(method, ratio);
        a.adjustedZ = result.limits.HasAdjustment() ? AdjustedZ(method, ratio, tau2) : a.z;
        a.adjustedBand95 = result.limits.AdjustedBand(f.ratio, f.expected, false);
        a.adjustedBand998 = result.limits.AdjustedBand(f.ratio, f.expected, true);
        a.standardisedRate = f.ratio * result.observedRate;
        a.standardisedRate95 = {f.interval95.low * result.observedRate, f.interval95.high * result.observedRate};
    }
    AddQValues(hospitals, population, result.hospitals);
    return result;
}

std::vector<CPopulationAssessment> AssessPopulations(const std::vector<CHospitalFigures>& hospitals,
                                                     const COverdispersionSettings& settings, int threads)
{
    std::vector<CPopulationAssessment> all(kPopulations);
    Qor::PoolFor(all.size(), threads, [&](std::size_t k, int) {
        all[k] = AssessPopulation(hospitals, static_cast<EPopulation>(k), settings);
    });
    return all;
}
