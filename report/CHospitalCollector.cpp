// CHospitalCollector.cpp - per-pass hospital figures gathered from the rate engine
#include "report/CHospitalCollector.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "input/CDataSet.h"

namespace {

using CLanes = double __attribute__((vector_size(32)));
using CLaneBits = std::uint64_t __attribute__((vector_size(32)));
constexpr std::size_t kLanes = sizeof(CLanes) / sizeof(double);
static_assert(kLanes > kObservedPopulations, "a lane per population");

// One pass's sums over a hospital's records.
struct CPassSums {
    int events = 0;
    int p0Records = 0;
    int p0Events = 0;
    double expected[kObservedPopulations] = {};
    double variance[kObservedPopulations] = {};
};

}  // namespace

void CPassMoments::AddPass(double n, double o, double e, double variance) noexcept
{
    records += n;
    observed += o;
    expected += e;
    if (!(e > 0.0)) return;
    const double ratio = o / e;
    ++ratioPasses;
    const double delta = ratio - ratioMean;
    ratioMean += delta / ratioPasses;
    ratioSquares += delta * (ratio - ratioMean);
    withinSum += variance / (e * e);
}

CHospitalCollector::CHospitalCollector(const CDataSet& data, int passes)
    : m_data(data),
      m_passes(passes),
      m_start(static_cast<std::size_t>(data.nHospitals) + 1),
      m_passesSeen(static_cast<std::size_t>(data.nHospitals), 0),
      m_moments(static_cast<std::size_t>(data.nHospitals) * kObservedPopulations),
      m_y(std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(data.nRecords))),
      m_contribution(std::make_unique_for_overwrite<double[]>(kLanes * static_cast<std::size_t>(data.nRecords))),
      m_histogram(std::make_unique_for_overwrite<int[]>(static_cast<std::size_t>(data.nRecords + data.nHospitals)))
{
    for (int h = 0; h <= data.nHospitals; ++h) m_start[static_cast<std::size_t>(h)] = data.hospitalStart[h];
}

void CHospitalCollector::BeginHospital(int hospital) noexcept
{
    const auto h = static_cast<std::size_t>(hospital);
    const int first = m_start[h];
    const int end = m_start[h + 1];
    for (int r = first; r < end; ++r) m_y[static_cast<std::size_t>(r)] = m_data.Y.GetBit(r) ? 1 : 0;
    std::fill(m_contribution.get() + kLanes * static_cast<std::size_t>(first),
              m_contribution.get() + kLanes * static_cast<std::size_t>(end), 0.0);
    int* histogram = m_histogram.get() + static_cast<std::size_t>(first) + h;
    std::fill(histogram, histogram + (end - first) + 1, 0);
}

namespace {

// The loop takes no branch on a record's P: the P = 0 populations add 0 for
// the other records, which leaves every sum as it is (they only ever hold
// sums of probabilities, never -0), while a mispredicted branch per record
// cost more than the passes themselves.  The three populations' sums are the
// lanes of one vector, each lane adding as its own sum would.
[[gnu::target_clones("avx2", "default")]] CPassSums SumPass(const CHospitalPass& figures, const unsigned char* y,
                                                           double* contribution) noexcept
{
    const double* predictions[kObservedPopulations] = {figures.predictions[kFigureYGivenX],
                                                       figures.predictions[kFigureYGivenXP0],
                                                       figures.predictions[kFigureYGivenXP0Mcmc]};
    // Bits of the lanes a record adds, by whether its P is 0.
    constexpr CLaneBits kTaken[2] = {{~0ull, 0, 0, 0}, {~0ull, ~0ull, ~0ull, 0}};
    const unsigned char* const p0s = figures.p0;  // not reread after each store
    const int count = figures.count;
    CPassSums sums;
    CLanes expected = {};
    CLanes variance = {};
    for (int i = 0; i < count; ++i) {
        const int p0 = p0s[i] != 0 ? 1 : 0;
        sums.events += y[i];
        sums.p0Records += p0;
        sums.p0Events += p0 & y[i];
        const CLanes loaded = {predictions[0][i], predictions[1][i], predictions[2][i], 0.0};
        const CLanes p = reinterpret_cast<CLanes>(reinterpret_cast<CLaneBits>(loaded) & kTaken[p0]);
        expected += p;
        variance += p * (1.0 - p);
        double* at = contribution + kLanes * static_cast<std::size_t>(i);
        CLanes sum;
        std::memcpy(&sum, at, sizeof sum);
        sum += p;
        std::memcpy(at, &sum, sizeof sum);
    }
    for (int k = 0; k < kObservedPopulations; ++k) {
        sums.expected[k] = expected[k];
        sums.variance[k] = variance[k];
    }
    return sums;
}

}  // namespace

void CHospitalCollector::OnHospitalPass(const CHospitalPass& figures)
{
    const auto h = static_cast<std::size_t>(figures.hospital);
    assert(h + 1 < m_start.size() && "hospital out of range");
    assert(figures.firstRecord == m_start[h] && figures.count == m_start[h + 1] - m_start[h] &&
           "a pass must cover exactly the hospital's records");
    assert(figures.pass == m_passesSeen[h] && "passes of a hospital must come in order");
    if (figures.pass == 0) BeginHospital(figures.hospital);
    const CPassSums sums = SumPass(figures, m_y.get() + figures.firstRecord,
                                   m_contribution.get() + kLanes * static_cast<std::size_t>(figures.firstRecord));
    CPassMoments* moments = &m_moments[h * kObservedPopulations];
    moments[kAllRecordsX].AddPass(figures.count, sums.events, sums.expected[kAllRecordsX], sums.variance[kAllRecordsX]);
    for (int k = kP0Set4; k < kObservedPopulations; ++k) {
        moments[k].AddPass(sums.p0Records, sums.p0Events, sums.expected[k], sums.variance[k]);
    }
    ++m_histogram[static_cast<std::size_t>(m_start[h]) + h + static_cast<std::size_t>(sums.p0Events)];
    ++m_passesSeen[h];
}

const CPassMoments& CHospitalCollector::Moments(int hospital, EObservedPopulation population) const noexcept
{
    return m_moments[static_cast<std::size_t>(hospital) * kObservedPopulations + population];
}

double CHospitalCollector::ContributionSum(EObservedPopulation population, int record) const noexcept
{
    return m_contribution[kLanes * static_cast<std::size_t>(record) + static_cast<std::size_t>(population)];
}

std::span<const int> CHospitalCollector::P0EventHistogram(int hospital) const noexcept
{
    const auto h = static_cast<std::size_t>(hospital);
    const auto first = static_cast<std::size_t>(m_start[h]) + h;
    return {m_histogram.get() + first, static_cast<std::size_t>(m_start[h + 1] - m_start[h]) + 1};
}
