// CStageSums.h - the hospital stage's and the record stage's sums of one unit
//
// The sums are added in the order of the straightforward evaluation, which
// the results depend on: a hospital's sums pass by pass and, within a pass,
// record by record; a record's sums pass by pass.  Counts, and the sum of
// outcomes, are whole numbers far below 2^53, so adding them once per pass
// gives exactly the doubles that adding 1.0 or 0.0 per record gives.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "prediction/CAverage.h"
#include "prediction/engine/CRowTable.h"

struct CHospitalRates;

namespace engine {

// What one pass left for a unit's records, entry 0 for its first record.
struct CPassView {
    const CRowPrediction* table;   // the row table
    const std::uint32_t* current;  // each record's row
    const unsigned char* p;        // each record's P value bit
    const unsigned char* outcome;  // each record's Y, 0 or 1
};

// The P = 0 counts of a unit's hospitals that no pass changes, those of the
// records whose P value bit is read, and the records whose POA flag is drawn,
// which a pass counts.  Most P value bits are read, so a pass counts few.
class CFixedP0 {
public:
    // For the hospitals [0, hospitals) of a unit, hospital h its records
    // [starts[h], starts[h + 1]); drawn lists the records whose POA flag is
    // drawn, in increasing order; p and outcome are the records' bits.
    void Build(int hospitals, const int* starts, const std::vector<std::uint32_t>& drawn, const unsigned char* p,
               const unsigned char* outcome);

    int P0(int h) const noexcept { return m_p0[static_cast<std::size_t>(h)]; }
    int P0Outcomes(int h) const noexcept { return m_p0Outcomes[static_cast<std::size_t>(h)]; }
    // Hospital h's records whose POA flag is drawn: those of outcome 1, from
    // DrawnBegin to DrawnZeros, then those of outcome 0, to DrawnEnd, so that
    // a pass counts their P = 0 outcomes without reading the outcomes.
    const std::uint32_t* DrawnBegin(int h) const noexcept { return m_drawn.data() + m_drawnStart[static_cast<std::size_t>(h)]; }
    const std::uint32_t* DrawnZeros(int h) const noexcept { return m_drawn.data() + m_drawnZeros[static_cast<std::size_t>(h)]; }
    const std::uint32_t* DrawnEnd(int h) const noexcept { return m_drawn.data() + m_drawnStart[static_cast<std::size_t>(h) + 1]; }

private:
    std::vector<int> m_p0;
    std::vector<int> m_p0Outcomes;
    std::vector<std::uint32_t> m_drawn;
    std::vector<std::size_t> m_drawnStart;
    std::vector<std::size_t> m_drawnZeros;
};

// Adds the records [from, to) of the unit, which make up hospital h, to the
// hospital's figures of this pass; in the first pass also their outcomes and
// their Z-row predictions (kZFigures per record).
void AddHospitalPass(CHospitalRates& rates, int h, int from, int to, const CPassView& pass, const double* zPredictions,
                     bool firstPass) noexcept;
// The same for the hospitals [first, end) of the unit, hospital h its records
// [starts[h - first], starts[h - first + 1]); with fixed (built for these
// hospitals), only the records whose POA flag is drawn are counted, the
// others' P value bits being those fixed was built from.
void AddHospitalsPass(CHospitalRates& rates, int first, int end, const int* starts, const CPassView& pass,
                      const double* zPredictions, bool firstPass, const CFixedP0* fixed = nullptr) noexcept;

// The last records of a pass that one hospital alone still has to add, which
// would leave the adders idle while each addition waits on the last: they are
// added in order a few at a time beside work that does not wait on them (the
// next pass's draws), and then the hospital's pass is closed (EndTailPass).
struct CLoneChain {
    const CRowPrediction* table = nullptr;
    const std::uint32_t* rows = nullptr;  // the rows of the records left, the first one's first
    int count = 0;                        // records left
    double sum[kRowFigures] = {};
    // The hospital, its records within the unit, its index among the
    // hospitals fixed was built for, and the pass it closes.
    int h = 0;
    int from = 0;
    int to = 0;
    int k = 0;
    CPassView pass{};
    const CFixedP0* fixed = nullptr;

    // Adds the records [from, to) to sum.
    void Add(int from, int to) noexcept
    {
        CSum held(this);
        held.Add(from, to);
        held.Close();
    }

    // The sums held in a local over several runs of records, for a loop that
    // adds them beside other work; nothing when made from null.
    class CSum {
    public:
        explicit CSum(CLoneChain* chain) noexcept : m_chain(chain)
        {
            if (chain != nullptr) std::memcpy(&m_sum, chain->sum, sizeof m_sum);
        }
        [[gnu::always_inline]] void Add(int from, int to) noexcept
        {
            if (m_chain == nullptr) return;
            const CRowPrediction* table = m_chain->table;
            const std::uint32_t* rows = m_chain->rows;
            for (int i = from; i < to; ++i) {
                CRowVector v;
                std::memcpy(&v, table[rows[i]].value, sizeof v);
                m_sum += v;
            }
        }
        void Close() noexcept
        {
            if (m_chain != nullptr) std::memcpy(m_chain->sum, &m_sum, sizeof m_sum);
        }

    private:
        static_assert(kRowIsVector, "a row's figures fill one vector");
        CLoneChain* m_chain;
        CRowVector m_sum{};
    };
};

// AddHospitalsPass that may leave the records of its last hospital that no
// other hospital's are added beside to tail, and returns whether it did: the
// caller adds them (tail.Add) and then closes the hospital's pass, before the
// pass's values change.
bool AddHospitalsPassLeavingTail(CHospitalRates& rates, int first, int end, const int* starts, const CPassView& pass,
                                 const double* zPredictions, bool firstPass, const CFixedP0* fixed,
                                 CLoneChain& tail) noexcept;
// Puts the sums of a tail whose records are all added, and its pass's counts,
// into the hospital's rates.
void EndTailPass(CHospitalRates& rates, const CLoneChain& tail) noexcept;

// The record stage's sums of one record, by EFigure, with its P = 0 count as
// a whole number.
struct CRecordSum {
    double sum[kFigureCount] = {};
    std::int32_t p0 = 0;  // contributions to the figures of the P = 0 records
};

// One record's sums held in locals over a run of its passes, each pass's row
// added in turn: the same additions in the same order as adding them to the
// record's sums one by one.
class CRecordRun {
public:
    CRecordRun() = default;
    explicit CRecordRun(CRecordSum& sums) noexcept : m_sums(&sums)
    {
        for (int slot = 0; slot < kRowFigures; ++slot) m_sum[slot] = sums.sum[kRowFigureList[slot]];
    }
    void Add(const CRowPrediction& v, unsigned p) noexcept
    {
        AddRow(v);
        m_p1 += static_cast<std::int32_t>(p);
    }
    // Add for a record whose P value bit no pass draws, which counts its
    // passes with P = 1 when it closes.
    void AddRow(const CRowPrediction& v) noexcept
    {
        for (int slot = 0; slot < kRowFigures; ++slot) m_sum[slot] += v.value[slot];
    }
    // Puts the sums back after passes passes, with P = 1 in p1 of those
    // added by AddRow.
    void Close(int passes, int p1 = 0) noexcept
    {
        for (int slot = 0; slot < kRowFigures; ++slot) m_sums->sum[kRowFigureList[slot]] = m_sum[slot];
        m_sums->p0 += passes - m_p1 - p1;
    }

private:
    CRecordSum* m_sums = nullptr;
    double m_sum[kRowFigures] = {};
    std::int32_t m_p1 = 0;  // passes with P = 1
};

// The record stage's sums of a unit's records.
class CRecordSums {
public:
    // Fresh sums of count records, each with its Z-row predictions
    // (kZFigures per record).
    void Begin(int count, const double* zPredictions);

    // Adds one pass of record i.
    void Add(int i, const CPassView& pass) noexcept
    {
        const auto at = static_cast<std::size_t>(i);
        CRecordSum& sums = m_sums[at];
        const CRowPrediction& v = pass.table[pass.current[at]];
        for (int slot = 0; slot < kRowFigures; ++slot) sums.sum[kRowFigureList[slot]] += v.value[slot];
        sums.p0 += pass.p[at] ^ 1;
    }

    const CRecordSum& Of(int i) const noexcept { return m_sums[static_cast<std::size_t>(i)]; }
    // The sums of every record, for runs of their passes (CRecordRun).
    CRecordSum* Records() noexcept { return m_sums.data(); }

    // The figures of record i, which contributed in passes passes, finished,
    // into entry at of targets[f] for each figure f.
    void Finish(int i, int passes, CAverage* const* targets, int at) const noexcept
    {
        const CRecordSum& sums = Of(i);
        for (const CModelFigure& figure : kModelFigures) {
            const int count = figure.row == ERow::Z ? 1 : figure.population == kP0Records ? sums.p0 : passes;
            CAverage average{sums.sum[figure.figure], static_cast<double>(count)};
            average.Finish();
            targets[figure.figure][at] = average;
        }
    }

private:
    std::vector<CRecordSum> m_sums;
};

}  // namespace engine
