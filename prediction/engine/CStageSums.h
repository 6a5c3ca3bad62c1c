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

// Adds the records [from, to) of the unit, which make up hospital h, to the
// hospital's figures of this pass; in the first pass also their outcomes and
// their Z-row predictions (kZFigures per record).
void AddHospitalPass(CHospitalRates& rates, int h, int from, int to, const CPassView& pass, const double* zPredictions,
                     bool firstPass) noexcept;

// The record stage's sums of one record, by EFigure, with its P = 0 count as
// a whole number.
struct CRecordSum {
    double sum[kFigureCount] = {};
    std::int32_t p0 = 0;  // contributions to the figures of the P = 0 records
};

// The record stage's sums of a unit's records.  The passes after the first
// can be kept a block at a time and then added record by record, so that a
// record's sums stay in registers and its few table rows in the nearest cache.
class CRecordSums {
public:
    // Passes kept before they are added.
    static constexpr int kKeptPasses = 16;

    // Fresh sums of count records, each with its Z-row predictions
    // (kZFigures per record), and room for a block of passes of the
    // tabulated records.
    void Begin(int count, const double* zPredictions, std::size_t tabulated);

    // Adds one pass of record i.
    void Add(int i, const CPassView& pass) noexcept
    {
        const auto at = static_cast<std::size_t>(i);
        CRecordSum& sums = m_sums[at];
        const CRowPrediction& v = pass.table[pass.current[at]];
        for (int slot = 0; slot < kRowFigures; ++slot) sums.sum[kRowFigureList[slot]] += v.value[slot];
        sums.p0 += pass.p[at] ^ 1;
    }

    // A kept row number with its P bit on top.
    static std::uint32_t KeptRow(std::uint32_t row, unsigned char p) noexcept
    {
        assert(row < (std::uint32_t{1} << 31) && p <= 1 && "a kept row needs the top bit free for P");
        return row | (std::uint32_t{p} << 31);
    }
    // Where pass b of the block keeps the rows of the tabulated records, one
    // KeptRow each, in the order that AddKept is given.
    std::uint32_t* KeptPass(int b) noexcept
    {
        assert(b >= 0 && b < kKeptPasses && "pass of a block out of range");
        return m_kept.data() + static_cast<std::size_t>(b) * m_tabulated;
    }
    // Keeps, as pass b of the block, the rows and P flags of the tabulated
    // records (unit indices) after a pass.
    void Keep(int b, const std::vector<std::uint32_t>& tabulated, const CPassView& pass) noexcept;
    // Adds the first passes passes of the block to the tabulated records' sums.
    void AddKept(int passes, const std::vector<std::uint32_t>& tabulated, const CRowPrediction* table) noexcept;

    const CRecordSum& Of(int i) const noexcept { return m_sums[static_cast<std::size_t>(i)]; }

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
    std::vector<std::uint32_t> m_kept;  // rows and P flags of a block of passes, pass by pass
    std::size_t m_tabulated = 0;
};

inline void CRecordSums::Keep(int b, const std::vector<std::uint32_t>& tabulated, const CPassView& pass) noexcept
{
    assert(b >= 0 && b < kKeptPasses && tabulated.size() == m_tabulated && "pass of a block out of range");
    std::uint32_t* rows = KeptPass(b);
    for (std::size_t j = 0; j < m_tabulated; ++j) {
        const std::uint32_t i = tabulated[j];
        rows[j] = KeptRow(pass.current[i], pass.p[i]);
    }
}

}  // namespace engine
