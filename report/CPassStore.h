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
// constructor only reserves them.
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

    // What a gather adds for each record's first value in one population:
    // most records keep it in every pass, so its odds (and, for an event, their
    // logarithm) are worked out once for all passes.  odds 0: the record's
    // first value takes no part in the fit or is not in the population.  The
    // logarithms are kept for the events alone, hospital h's from
    // eventStart[h] on in record order: a gather reads them in that order.
    struct CFirstOdds {
        std::unique_ptr<double[]> odds;  // by record; null until made
        std::unique_ptr<double[]> eventLogOdds;
        std::vector<std::size_t> eventStart;
    };

    int Passes() const noexcept { return m_passes; }
    // The population's first-value odds, worked out on threads threads.
    CFirstOdds FirstOdds(EStoredPopulation population, int threads) const;
    // The population's records of one pass, grouped by hospital, gathered on
    // threads threads; firstOdds, when given, must be FirstOdds(population)
    // (the same records either way).
    void Gather(EStoredPopulation population, int pass, CGroupedRecords& records, int threads,
                const CFirstOdds* firstOdds = nullptr) const;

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

        void Add(const CLoaded& v) noexcept;
    };

    static CValue PassValue(const CHospitalPass& figures, int i) noexcept;
    static CLoaded Load(const CHospitalPass& figures, int i) noexcept;
    void KeepFirstValues(const CHospitalPass& figures, CFitted& fitted) noexcept;
    void RankValues(const CHospitalPass& figures, CFitted& fitted);
    bool IsFirstValue(const CLoaded& v, std::size_t r) const noexcept;
    int ExtraRank(int hospital, int record, const CValue& value);
    CValue FirstValue(int record) const noexcept;
    CValue ValueOf(int hospital, int record, std::uint32_t rank) const noexcept;
    // Starts loading the record's first extra value if the pass uses one.
    void PrefetchExtra(int hospital, int pass, int record) const noexcept;
    void SetRank(int pass, int record, std::uint32_t rank) noexcept;
    std::uint32_t RankOf(int pass, int record) const noexcept;
    std::size_t FittedAt(int pass, EStoredPopulation population, std::size_t hospital) const noexcept;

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
    std::unique_ptr<int[]> m_extraHead;         // each record's first extra value, -1 if none
    std::vector<std::vector<CExtra>> m_extras;  // per hospital
    std::unique_ptr<unsigned char[]> m_ranks;   // pass by pass (from pass 1), record by record
    std::vector<int> m_fitted;  // fitted records by pass, population and hospital, counted as they arrive
    std::vector<CFitted> m_completeFitted;  // per hospital, among its complete records (the same in every pass)
};
