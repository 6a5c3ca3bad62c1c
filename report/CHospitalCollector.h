// CHospitalCollector.h - per-pass hospital figures gathered from the rate engine
//
// The engine calls OnHospitalPass once per hospital and pass, possibly from
// several threads for different hospitals, the passes of one hospital in
// order from one thread.  Everything a call writes belongs to its hospital
// alone (its moments, its pass histogram, its records' contributions), and all
// storage is sized in the constructor, so calls need neither locks nor
// allocation.  The per-record arrays are left unwritten until a hospital's
// first pass fills its part, so that their pages are first touched by the
// engine's threads, in parallel, instead of by the constructor.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "prediction/CPassObserver.h"

class CDataSet;

// The populations whose figures vary between passes, in CHospitalPass order.
enum EObservedPopulation : int { kAllRecordsX = 0, kP0Set4 = 1, kP0Set5 = 2, kObservedPopulations = 3 };

// One hospital's figures of one population, summed over the passes.
struct CPassMoments {
    double records = 0.0;   // sum of the pass counts of records
    double observed = 0.0;  // sum of the pass counts of events
    double expected = 0.0;  // sum of the pass sums of predictions
    // O/E of each pass whose expected count is above 0: running mean and sum
    // of squared deviations (Welford), and the sum of its model variance
    // sum p (1 - p) / E^2.
    int ratioPasses = 0;
    double ratioMean = 0.0;
    double ratioSquares = 0.0;
    double withinSum = 0.0;

    void AddPass(double n, double o, double e, double variance) noexcept;
};

class CHospitalCollector final : public CPassObserver {
public:
    CHospitalCollector(const CDataSet& data, int passes);

    void OnHospitalPass(const CHospitalPass& figures) override;

    int Passes() const noexcept { return m_passes; }
    // Passes delivered for the hospital so far.
    int PassesSeen(int hospital) const noexcept { return m_passesSeen[static_cast<std::size_t>(hospital)]; }
    const CPassMoments& Moments(int hospital, EObservedPopulation population) const noexcept;
    // The record's contribution to the population's expected count, summed
    // over the passes: its prediction where it belongs to the population.
    double ContributionSum(EObservedPopulation population, int record) const noexcept;
    // Passes by their number of P = 0 events: entry k counts the passes in
    // which the hospital had k events among its P = 0 records.
    std::span<const int> P0EventHistogram(int hospital) const noexcept;

private:
    void BeginHospital(int hospital) noexcept;

    const CDataSet& m_data;
    int m_passes;
    std::vector<int> m_start;            // first record of each hospital, and the end
    std::vector<int> m_passesSeen;
    std::vector<CPassMoments> m_moments;  // kObservedPopulations per hospital
    // Written by each hospital's first pass:
    std::unique_ptr<unsigned char[]> m_y;  // outcome of each record
    // Record r's contributions at 4 r + population, the fourth 0: one
    // vector per record in each pass.
    std::unique_ptr<double[]> m_contribution;
    std::unique_ptr<int[]> m_histogram;    // hospital h at m_start[h] + h, size + 1 entries
};
