// CHospitalFigures.cpp - observed and expected counts, O/E, exact tests and intervals per hospital
#include "report/CHospitalFigures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/math/distributions/students_t.hpp>

#include "input/CDataSet.h"
#include "library/CException.h"
#include "library/CWorkerPool.h"
#include "report/CHospitalCollector.h"
#include "prediction/CRates.h"
#include "prediction/Predictor.h"

namespace {

constexpr double kAlpha95 = 0.05;
constexpr double kAlpha998 = 0.002;

EBand BandAt(const CTails& tails, double alpha) noexcept
{
    if (2.0 * std::min(tails.atMost, tails.atLeast) >= alpha) return EBand::kAsExpected;
    return tails.atLeast < tails.atMost ? EBand::kHigher : EBand::kLower;
}

// nu_m = (m - 1) / lambda^2 with lambda the between share of the combined
// variance, nu_obs = nu_com (nu_com + 1) / (nu_com + 3) (1 - lambda), and
// nu = 1 / (1 / nu_m + 1 / nu_obs).  Without between-pass variance nu_m is
// infinite; without a complete-data count nu_obs is.
double BarnardRubinDf(double within, double between, int passes, double completeDf) noexcept
{
    const double total = within + (1.0 + 1.0 / passes) * between;
    const double lambda = total > 0.0 ? (1.0 + 1.0 / passes) * between / total : 0.0;
    double inverse = 0.0;
    if (lambda > 0.0 && passes > 1) inverse += lambda * lambda / (passes - 1);
    if (completeDf > 0.0 && lambda < 1.0) inverse += (completeDf + 3.0) / (completeDf * (completeDf + 1.0) * (1.0 - lambda));
    return inverse > 0.0 ? 1.0 / inverse : std::numeric_limits<double>::infinity();
}

double StudentQuantile975(double df) noexcept
{
    constexpr double kNormal975 = 1.959963984540054;
    if (!(df < 1e12)) return kNormal975;
    return boost::math::quantile(boost::math::students_t_distribution<double>(df), 0.975);
}

// A tail at each count weighted by how many passes saw it; nothing without passes.
template <class Tail>
std::optional<double> AveragedTail(const int* passesByCount, int counts, const Tail& tail) noexcept
{
    double sum = 0.0;
    double passes = 0.0;
    for (int k = 0; k < counts; ++k) {
        if (passesByCount[k] == 0) continue;
        sum += passesByCount[k] * tail(k);
        passes += passesByCount[k];
    }
    if (passes == 0.0) return std::nullopt;
    return sum / passes;
}

EObservedPopulation ObservedOf(EPopulation population) noexcept
{
    if (population == kYGivenX) return kAllRecordsX;
    return population == kYGivenXP0 ? kP0Set4 : kP0Set5;
}

// Below this the lower tail is the smaller for sure: the upper one at the
// same count is 1 less the lower one below it, less the rounding of a law's
// sums (some 1e-16 per record).
constexpr double kLowerTailOnly = 0.45;

// A count below the law's mean is tested on its lower tail, where the law is
// built only up to that count; the upper tail is then given as its bound
// 1 - lower, which ApplyTest takes for the larger tail as it would the tail
// itself.
CTails TailsAt(std::span<const double> probabilities, int count, double mean)
{
    if (count < mean) {
        const CPoissonBinomial law = CPoissonBinomial::LowerTail(probabilities, count);
        if (law.Whole()) return {law.AtMost(count), law.AtLeast(count)};
        const double atMost = law.AtMost(count);
        if (atMost <= kLowerTailOnly) return {atMost, 1.0 - atMost};
    }
    const CPoissonBinomial law(probabilities);
    return {law.AtMost(count), law.AtLeast(count)};
}

// As TailsAt, for counts that vary between passes.
CTails AveragedTailsAt(std::span<const double> probabilities, const int* passesByCount, int counts, double mean)
{
    int highest = counts - 1;
    while (highest > 0 && passesByCount[highest] == 0) --highest;
    if (highest < mean) {
        const CPoissonBinomial law = CPoissonBinomial::LowerTail(probabilities, highest);
        if (law.Whole()) return AveragedTails(law, passesByCount, counts);
        const std::optional<double> atMost =
            AveragedTail(passesByCount, highest + 1, [&](int k) { return law.AtMost(k); });
        if (!atMost) return {};
        if (*atMost <= kLowerTailOnly) return {*atMost, 1.0 - *atMost};
    }
    return AveragedTails(CPoissonBinomial(probabilities), passesByCount, counts);
}

class CFigureWorker {
public:
    explicit CFigureWorker(const CFigureInput& in) : m_in(in), m_data(in.data) {}

    CHospitalFigures Compute(int h)
    {
        CHospitalFigures figures;
        figures.id = m_data.hospitalIds[h].GetText();
        figures.records = m_data.hospitalStart[h + 1] - m_data.hospitalStart[h];
        figures.small = figures.records < m_in.smallRecords;
        figures.passesRan = m_in.collector.Passes() > 0;
        DataQuality(h, figures);
        CopyRates(h, figures);
        if (!figures.passesRan) return figures;
        if (m_in.collector.PassesSeen(h) != m_in.collector.Passes()) {
            throw Qor::CException("The rate engine did not report every pass of every hospital");
        }
        figures.recordsP0 = m_in.collector.Moments(h, kP0Set4).records / m_in.collector.Passes();
        figures.population[kYGivenZ] = YGivenZ(h);
        for (EPopulation population : {kYGivenX, kYGivenXP0, kYGivenXP0Mcmc}) {
            figures.population[population] = Imputed(h, population);
        }
        return figures;
    }

private:
    void DataQuality(int h, CHospitalFigures& figures) const noexcept
    {
        int pMissing = 0;
        int xMissing = 0;
        for (int r = m_data.hospitalStart[h]; r < m_data.hospitalStart[h + 1]; ++r) {
            pMissing += m_data.P.IsMissing(r) ? 1 : 0;
            xMissing += m_data.X.missing.AnySet(m_data.Cell(r, 0), m_data.nVariables) ? 1 : 0;
        }
        figures.pMissingShare = static_cast<double>(pMissing) / figures.records;
        figures.xMissingShare = static_cast<double>(xMissing) / figures.records;
    }

    void CopyRates(int h, CHospitalFigures& figures) const noexcept
    {
        const CHospitalRates& rates = m_in.rates;
        const auto columns = HospitalColumns(rates);
        for (std::size_t k = 0; k < columns.size(); ++k) figures.rates[k] = (*columns[k])[h];
    }

    bool IsComplete(int h) const noexcept
    {
        const int first = m_data.hospitalStart[h];
        return !m_data.incomplete.AnySet(first, m_data.hospitalStart[h + 1] - first);
    }

    int Events(int h) const noexcept
    {
        int events = 0;
        for (int r = m_data.hospitalStart[h]; r < m_data.hospitalStart[h + 1]; ++r) events += m_data.Y.GetBit(r) ? 1 : 0;
        return events;
    }

    // Z is always observed: one exact law, nothing varies between passes.
    CRatioFigures YGivenZ(int h)
    {
        m_probabilities.clear();
        double expected = 0.0;
        for (int r = m_data.hospitalStart[h]; r < m_data.hospitalStart[h + 1]; ++r) {
            const double p = Predict(m_data.Z, m_data.Cell(r, 0), m_data.nVariables, m_in.yGivenZ);
            expected += p;
            m_probabilities.push_back(p);
        }
        const int events = Events(h);
        return MakeRatioFigures(events, expected, TailsAt(m_probabilities, events, expected));
    }

    CRatioFigures Imputed(int h, EPopulation population)
    {
        const CHospitalCollector& collector = m_in.collector;
        const EObservedPopulation observed = ObservedOf(population);
        const int passes = collector.Passes();
        m_probabilities.clear();
        for (int r = m_data.hospitalStart[h]; r < m_data.hospitalStart[h + 1]; ++r) {
            const double p = collector.ContributionSum(observed, r) / passes;
            if (p > 0.0) m_probabilities.push_back(p);
        }
        const CPassMoments& moments = collector.Moments(h, observed);
        const double mean = moments.expected / passes;
        CTails tails;
        if (observed == kAllRecordsX) {
            tails = TailsAt(m_probabilities, Events(h), mean);
        } else {
            const auto histogram = collector.P0EventHistogram(h);
            tails = AveragedTailsAt(m_probabilities, histogram.data(), static_cast<int>(histogram.size()), mean);
        }
        CRatioFigures figures = MakeRatioFigures(moments.observed / passes, moments.expected / passes, tails);
        if (figures.present) ApplySpread(moments, passes, IsComplete(h), figures);
        return figures;
    }

    const CFigureInput& m_in;
    const CDataSet& m_data;
    std::vector<double> m_probabilities;
};

// Each record's figures are visited once per pass and per population; a
// helper earns its wake-up from some thousands of records.
int ThreadCount(int requested, int records, int hospitals) noexcept
{
    const int threads = Qor::ThreadsForWork(static_cast<double>(records), 4096.0, requested);
    return std::clamp(threads, 1, std::max(1, hospitals));
}

}  // namespace

const char* PopulationName(EPopulation population) noexcept
{
    // The header texts without the quotes that a comma in them calls for.
    static const std::array<std::string, kPopulations> names = [] {
        std::array<std::string, kPopulations> unquoted;
        for (int k = 0; k < kPopulations; ++k) {
            std::string_view header = kModelFigures[k].header;
            if (header.size() >= 2 && header.front() == '"') header = header.substr(1, header.size() - 2);
            unquoted[static_cast<std::size_t>(k)] = header;
        }
        return unquoted;
    }();
    return names[static_cast<std::size_t>(population)].c_str();
}

bool IsImputed(EPopulation population) noexcept { return population != kYGivenZ; }

const char* BandName(EBand band) noexcept
{
    switch (band) {
    case EBand::kLower: return "lower";
    case EBand::kHigher: return "higher";
    case EBand::kAsExpected: break;
    }
    return "as expected";
}

// The between-pass variance is taken about the reported O/E rather than the
// mean of the passes' O/E, so that estimate, variance and interval concern one
// figure: sum (q - R)^2 = M2 + m (mean q - R)^2.
void ApplySpread(const CPassMoments& moments, int passes, bool hospitalComplete, CRatioFigures& figures) noexcept
{
    figures.nonEmptyPasses = moments.ratioPasses;
    if (moments.ratioPasses != passes || passes == 0) return;
    double between = 0.0;
    if (passes > 1) {
        const double offset = moments.ratioMean - figures.ratio;
        between = (moments.ratioSquares + passes * offset * offset) / (passes - 1);
    } else if (!hospitalComplete) {
        return;
    }
    const double within = moments.withinSum / passes;
    figures.spreadPresent = true;
    figures.betweenSd = std::sqrt(between);
    figures.combinedVariance = within + (1.0 + 1.0 / passes) * between;
    figures.combinedDf = BarnardRubinDf(within, between, passes, moments.records / passes - 1.0);
    const double half = StudentQuantile975(figures.combinedDf) * std::sqrt(figures.combinedVariance);
    figures.combined95 = {std::max(0.0, figures.ratio - half), figures.ratio + half};
}

void ApplyTest(const CTails& tails, CRatioFigures& figures) noexcept
{
    figures.pValue = std::min(1.0, 2.0 * std::min(tails.atMost, tails.atLeast));
    figures.band95 = BandAt(tails, kAlpha95);
    figures.band998 = BandAt(tails, kAlpha998);
}

CRatioFigures MakeRatioFigures(double observed, double expected, const CTails& tails) noexcept
{
    CRatioFigures figures;
    if (!(expected > 0.0)) return figures;
    figures.present = true;
    figures.observed = observed;
    figures.expected = expected;
    figures.ratio = observed / expected;
    const CInterval counts = ExactPoissonInterval(observed, 0.95);
    figures.interval95 = {counts.low / expected, counts.high / expected};
    ApplyTest(tails, figures);
    return figures;
}

CTails AveragedTails(const CPoissonBinomial& law, const int* passesByCount, int counts) noexcept
{
    const std::optional<double> atMost = AveragedTail(passesByCount, counts, [&](int k) { return law.AtMost(k); });
    if (!atMost) return {};
    return {*atMost, *AveragedTail(passesByCount, counts, [&](int k) { return law.AtLeast(k); })};
}

std::vector<CHospitalFigures> ComputeHospitalFigures(const CFigureInput& in)
{
    const int hospitals = in.data.nHospitals;
    std::vector<CHospitalFigures> all(static_cast<std::size_t>(hospitals));
    const int threads = ThreadCount(in.threads, in.data.nRecords, hospitals);
    std::vector<std::optional<CFigureWorker>> workers(static_cast<std::size_t>(threads));
    Qor::PoolFor(all.size(), threads, [&](std::size_t h, int slot) {
        std::optional<CFigureWorker>& worker = workers[static_cast<std::size_t>(slot)];
        if (!worker) worker.emplace(in);
        all[h] = worker->Compute(static_cast<int>(h));
    });
    return all;
}
