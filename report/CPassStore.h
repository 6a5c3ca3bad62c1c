// CPassStore.h - every pass's record predictions, kept compactly for the random-effects fits
//
// The model is fitted on each pass's completed data, so the fits need every
// record's predictions in every pass, while the engine delivers all passes of
// one hospital before the next hospital.  A record's predictions change
// between passes only through its missing entries, so it takes few distinct
// values: the store keeps each record's distinct values once and, per pass,
// which of them the record had (one byte per record and pass while there are
// at most 256 passes).  Each hospital's values are written only by the thread
// that reports its passes, so the store needs no locks.  The per-record
// arrays are written first by each hospital's pass 0 (the ranks by every
// later pass), so the engine's threads touch their pages in parallel and the
// constructor only reserves them.  With a hospital's last pass its extra
// values are laid out again, record after record in rank order and one array
// per population, so that a gather finds a record's value of a pass in one
// look, near the last changed record's.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "prediction/CPassObserver.h"
#include "report/RandomEffects.h"

class CDataSet;

// The populations whose predictions vary between passes.
enum EStoredPopulation : int { kStoredYGivenX = 0, kStoredP0Set4 = 1, kStoredP0Set5 = 2 };
inline constexpr int kStoredPopulations = 3;

class CPassStore final : public CPassObserver {
public:
    CPassStore(const CDataSet& data, int passes);

    void OnHospitalPass(const CHospitalPass& figures) override;

    // A hospital's sums over its first values in one population (what a
    // gather starts from, as most records keep their first value).
    struct CFirstSums {
        int records = 0;    // in the population
        int allEvents = 0;  // events among them
        int events = 0;     // events among the fitted ones
        int fixedOnes = 0;  // not fitted, with a prediction of 1
        bool plain = true;  // every prediction not fitted is 0 or 1
    };

    // A settled prediction of a record not in the population.
    static constexpr double kNotInPopulation = -1.0;

    int Passes() const noexcept { return m_passes; }
    // The population's records of one pass, grouped by hospital, gathered on
    // threads threads: the runs of records that keep their first value are
    // copied, the others looked at afresh.
    void Gather(EStoredPopulation population, int pass, CGroupedRecords& records, int threads) const;
    // The same records, every record looked at in turn.
    void GatherEachRecord(EStoredPopulation population, int pass, CGroupedRecords& records, int threads) const;

private:
    struct CValue {
        double yGivenX = 0.0;
        double yGivenXP0 = 0.0;
        double yGivenXP0Mcmc = 0.0;
        bool p0 = false;

        bool operator==(const CValue& other) const noexcept;
    };
    struct CExtra {
        CValue value;
        int next = -1;  // the record's next extra value in its hospital's list
    };

    static double PredictionOf(EStoredPopulation population, const CValue& v) noexcept;
    static bool Belongs(EStoredPopulation population, const CValue& v) noexcept;
    // A record's figures of one pass as a CValue compares them.
    struct CLoaded {
        double yGivenX;
        double yGivenXP0;
        double yGivenXP0Mcmc;
        bool p0;
    };
    struct CFitted {
        int counts[kStoredPopulations] = {};

        void Add(const CLoaded& v, int sign = 1) noexcept;
    };

    static CValue PassValue(const CHospitalPass& figures, int i) noexcept;
    static CLoaded Load(const CHospitalPass& figures, int i) noexcept;
    void KeepFirstValues(const CHospitalPass& figures, CFitted& fitted) noexcept;
    void RankValues(const CHospitalPass& figures, CFitted& fitted);
    std::uint64_t DifferingWord(const CHospitalPass& figures, int begin, int width) const noexcept;
    // The record's first value as Load gives a pass's.
    CLoaded FirstLoaded(std::size_t r) const noexcept;
    int ExtraRank(int hospital, int record, const CValue& value);
    void SettleExtras(int hospital);
    // The record's prediction of a rank above 0, kNotInPopulation where it is not in the population.
    double ExtraPrediction(EStoredPopulation population, std::size_t hospital, int record, std::uint32_t rank) const noexcept;
    void SetRank(int pass, int record, std::uint32_t rank) noexcept;
    std::uint32_t RankOf(int pass, int record) const noexcept;
    std::size_t FittedAt(int pass, EStoredPopulation population, std::size_t hospital) const noexcept;
    void KeepFirstOdds(int hospital) noexcept;
    void Allocate(EStoredPopulation population, int pass, CGroupedRecords& records) const;
    void GatherInOrder(EStoredPopulation population, int pass, std::size_t hospital, CGroupedRecords& records) const;
    bool GatherFromFirst(EStoredPopulation population, int pass, std::size_t hospital, CGroupedRecords& records) const;

    const CDataSet& m_data;
    int m_passes;
    int m_records;
    int m_rankBytes;
    std::vector<int> m_start;
    std::unique_ptr<unsigned char[]> m_y;
    // Each record's value in pass 0, one array per figure, so that a gather
    // reads only its population's predictions.
    std::unique_ptr<double[]> m_first[kStoredPopulations];
    std::unique_ptr<unsigned char[]> m_firstP0;
    // Each record's first extra value, -1 if none: in its hospital's list
    // while the passes arrive, then in its settled arrays.
    std::unique_ptr<int[]> m_extraHead;
    std::vector<std::vector<CExtra>> m_extras;  // per hospital, until settled
    // Per hospital and population, the settled extra values' predictions.
    struct CSettled {
        std::vector<double> predictions[kStoredPopulations];
    };
    std::vector<CSettled> m_settled;
    std::unique_ptr<unsigned char[]> m_ranks;   // pass by pass (from pass 1), record by record
    std::vector<int> m_fitted;  // fitted records by pass, population and hospital, counted as they arrive
    std::vector<CFitted> m_firstFitted;  // per hospital, in the first pass
    // What a gather takes for each record's first value in one population,
    // worked out with each hospital's first pass: its odds and, for an
    // event, their logarithm, and where it stands.
    struct CFirstOdds {
        // Record i of hospital h in bit i % 64 of word m_wordStart[h] + i / 64:
        // in the population, taking part in the fit, and in it with a
        // prediction of 1 (not fitted).
        std::unique_ptr<std::uint64_t[]> belongs;
        std::unique_ptr<std::uint64_t[]> fitted;
        std::unique_ptr<std::uint64_t[]> ones;
        // Hospital h's fitted records' odds from m_start[h] on, in record order.
        std::unique_ptr<double[]> odds;
        // Hospital h's events' logarithms of their odds, 0 where not fitted,
        // from m_start[h] on, in record order.
        std::unique_ptr<double[]> eventLogOdds;
        std::vector<CFirstSums> sums;  // per hospital
    };
    std::vector<std::size_t> m_wordStart;
    CFirstOdds m_firstOdds[kStoredPopulations];
};
