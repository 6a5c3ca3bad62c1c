// CHospitalCollector.cpp - per-pass hospital figures gathered from the rate engine
#include "report/CHospitalCollector.h"

#include <algorithm>
#include <cassert>

#include "input/CDataSet.h"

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
      m_histogram(std::make_unique_for_overwrite<int[]>(static_cast<std::size_t>(data.nRecords + data.nHospitals)))
{
    for (int h = 0; h <= data.nHospitals; ++h) m_start[static_cast<std::size_t>(h)] = data.hospitalStart[h];
    for (auto& sums : m_contribution) sums = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(data.nRecords));
}

void CHospitalCollector::BeginHospital(int hospital) noexcept
{
    const auto h = static_cast<std::size_t>(hospital);
    const int first = m_start[h];
    const int end = m_start[h + 1];
    for (int r = first; r < end; ++r) m_y[static_cast<std::size_t>(r)] = m_data.Y.GetBit(r) ? 1 : 0;
    for (auto& sums : m_contribution) std::fill(sums.get() + first, sums.get() + end, 0.0);
    int* histogram = m_histogram.get() + static_cast<std::size_t>(first) + h;
    std::fill(histogram, histogram + (end - first) + 1, 0);
}

// The loop takes no branch on a record's P: the P = 0 populations add 0 for
// the other records, which leaves every sum as it is (they only ever hold
// sums of probabilities, never -0), while a mispredicted branch per record
// cost more than the passes themselves.
void CHospitalCollector::OnHospitalPass(const CHospitalPass& figures)
{
    const auto h = static_cast<std::size_t>(figures.hospital);
    assert(h + 1 < m_start.size() && "hospital out of range");
    assert(figures.firstRecord == m_start[h] && figures.count == m_start[h + 1] - m_start[h] &&
           "a pass must cover exactly the hospital's records");
    assert(figures.pass == m_passesSeen[h] && "passes of a hospital must come in order");
    if (figures.pass == 0) BeginHospital(figures.hospital);
    const double* predictions[kObservedPopulations] = {figures.predictions[kFigureYGivenX],
                                                       figures.predictions[kFigureYGivenXP0],
                                                       figures.predictions[kFigureYGivenXP0Mcmc]};
    const unsigned char* y = m_y.get() + figures.firstRecord;
    double* contribution[kObservedPopulations];
    for (int k = 0; k < kObservedPopulations; ++k) contribution[k] = m_contribution[k].get() + figures.firstRecord;
    double expected[kObservedPopulations] = {};
    double variance[kObservedPopulations] = {};
    int events = 0;
    int p0Records = 0;
    int p0Events = 0;
    for (int i = 0; i < figures.count; ++i) {
        const int p0 = figures.p0[i] != 0 ? 1 : 0;
        events += y[i];
        p0Records += p0;
        p0Events += p0 & y[i];
        for (int k = 0; k < kObservedPopulations; ++k) {
            const double p = k == kAllRecordsX || p0 != 0 ? predictions[k][i] : 0.0;
            expected[k] += p;
            variance[k] += p * (1.0 - p);
            contribution[k][i] += p;
        }
    }
    CPassMoments* moments = &m_moments[h * kObservedPopulations];
    moments[kAllRecordsX].AddPass(figures.count, events, expected[kAllRecordsX], variance[kAllRecordsX]);
    for (int k = kP0Set4; k < kObservedPopulations; ++k) moments[k].AddPass(p0Records, p0Events, expected[k], variance[k]);
    ++m_histogram[static_cast<std::size_t>(m_start[h]) + h + static_cast<std::size_t>(p0Events)];
    ++m_passesSeen[h];
}

const CPassMoments& CHospitalCollector::Moments(int hospital, EObservedPopulation population) const noexcept
{
    return m_moments[static_cast<std::size_t>(hospital) * kObservedPopulations + population];
}

double CHospitalCollector::ContributionSum(EObservedPopulation population, int record) const noexcept
{
    return m_contribution[population][static_cast<std::size_t>(record)];
}

std::span<const int> CHospitalCollector::P0EventHistogram(int hospital) const noexcept
{
    const auto h = static_cast<std::size_t>(hospital);
    const auto first = static_cast<std::size_t>(m_start[h]) + h;
    return {m_histogram.get() + first, static_cast<std::size_t>(m_start[h + 1] - m_start[h]) + 1};
}
