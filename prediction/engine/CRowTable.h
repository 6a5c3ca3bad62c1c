// CRowTable.h - the predictions of every row that a unit's records can take
//
// A record's predictions depend on its X row only through its missing
// entries, so the predictions of the row figures (prediction/ModelFigures.h)
// for each of its 2^m possible rows are computed once and looked up in every
// pass.  Each is a sum of coefficients added in increasing variable order,
// then 1 / (e^-s + 1), as Predict computes it: the order is part of the
// results.
//
// Rows of a record, from its first row on: for a complete record one row; for
// an incomplete one with m <= kTableBits missing entries, one row per pattern
// of their values (bit e of the pattern is the e-th missing entry), and, when
// its POA flag is drawn, each row twice (P = 0, then P = 1), so that the row
// number is first row + (pattern << 1) + P.  A record with more missing entries
// is evaluated directly: it keeps one row (two with a drawn POA flag) that is
// made anew from its row words whenever they change.
//
// A record with more than kEagerBits missing entries has only some of its
// rows made with the table, and the others when a pass first lands on them
// (EnsureRow): each missing entry nearly always takes the same value, so over
// all passes such a record visits about 1 + m of its 2^m patterns, mostly the
// likeliest one and those one entry away from it, which are the ones made
// with the table, side by side in one walk over the row.  A row's predictions
// depend on the row alone, so when it is made does not change them.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/CCoefficient.h"
#include "prediction/ModelFigures.h"
#include "prediction/engine/CUnit.h"

class CDataSet;
struct CCoefficientStore;
struct CPredictionInput;

namespace engine {

// Records with more missing X entries than this are evaluated directly in
// every pass instead of through a table of 2^m rows.
constexpr int kTableBits = 10;
// Tables of more than 2^kSmallTableBits rows (twice that with a drawn POA
// flag) are made only while the unit's table has room for them: the bound
// keeps a worker's tables small whatever the data.
constexpr int kSmallTableBits = 6;
constexpr std::size_t kLargeTableRows = std::size_t{1} << 18;
// Records with at most this many missing entries have every row made with
// the table: checking for a missing row in every pass would cost more than
// the rows that no pass lands on.
constexpr int kEagerBits = 3;

// The predictions of the row figures for one row, by slot (kRowFigureList).
// In the table the figures of the P = 0 records are +0.0 where the row's P is
// 1, so that the sums add them without a test: adding +0.0 leaves a sum that
// is not -0.0 unchanged, and the sums start at +0.0 and never turn negative.
struct CRowPrediction {
    double value[kRowFigures];
};

// A row's figures as one vector where they fill one: its additions are the
// slots' additions, lane by lane.
inline constexpr bool kRowIsVector = kRowFigures == 2 || kRowFigures == 4 || kRowFigures == 8;
using CRowVector = double __attribute__((vector_size(sizeof(double) * (kRowIsVector ? kRowFigures : 1))));

// The coefficients of the row figures for one variable side by side, by slot.
struct CRowCoefficients {
    double value[kRowFigures];
};

// The row figures' sums of a row so far, side by side.
struct CRowSums {
    double value[kRowFigures];
};

// The row figures' sums of an X row (Qor::RowWords(n) words), side by side,
// each adding in increasing variable order.
CRowSums RowSums(const std::uint64_t* row, int words, const CRowCoefficients* c) noexcept;

// The slot of the figure whose model draws a missing POA flag.
inline constexpr int kPoaDrawSlot = RowSlot(kFigurePGivenX);
static_assert(kPoaDrawSlot >= 0, "the POA draw's model must be a row figure");

// The coefficient sets as the row table reads them, made once per computation.
class CRowModels {
public:
    explicit CRowModels(const CPredictionInput& in);

    const CDataSet& Data() const noexcept { return m_data; }
    const CCoefficientStore& Store() const noexcept { return m_store; }
    // The coefficients of the Z-row figures, by slot (kZFigureList).
    const CCoefficient* ZCoefficients(int slot) const noexcept { return m_z[static_cast<std::size_t>(slot)]; }
    const CRowCoefficients* Rows() const noexcept { return m_rows.data(); }

private:
    const CDataSet& m_data;
    const CCoefficientStore& m_store;
    std::array<const CCoefficient*, kZFigures> m_z;
    std::vector<CRowCoefficients> m_rows;
};

// The table of one unit at a time; its storage serves unit after unit.
class CRowTable {
public:
    explicit CRowTable(const CRowModels& models);

    // Tabulates the unit's records, and sets values to their values as read.
    void Build(const CUnit& unit, CUnitValues& values);

    const CRowPrediction& Row(std::uint32_t row) const noexcept
    {
        assert(row < m_rows && m_filled[row] != 0 && "table row out of range or not made");
        return m_table[row];
    }
    // Makes the row of tabulated record i (a unit index) that a pass landed
    // on, unless it is made already; p is the record's P value bit.
    void EnsureRow(std::uint32_t i, std::uint32_t row, unsigned char p) noexcept
    {
        assert(row < m_rows && "table row out of range");
        if (m_filled[row] == 0) [[unlikely]] MakeRow(i, row, p);
    }
    const CRowPrediction* Rows() const noexcept { return m_table.data(); }
    std::size_t RowCount() const noexcept { return m_rows; }
    // A drawn POA flag is 1 when the draw's bits are below this, for the X
    // values of the row.
    std::uint64_t PoaBelow(std::uint32_t row) const noexcept;
    // The same, kept with the row, for a row of a record whose POA flag is
    // drawn; no draw reads it for the other rows, which are most of them, so
    // they are made without it.
    std::uint64_t DrawnPoaBelow(std::uint32_t row) const noexcept
    {
        assert(row < m_rows && m_filled[row] != 0 && "table row out of range or not made");
        return m_poaBelow[row];
    }

    // Per record of the unit.
    const std::uint32_t* FirstRows() const noexcept { return m_rowOf.data(); }
    const unsigned char* Outcomes() const noexcept { return m_outcome.data(); }
    // The predictions of the Z-row figures, kZFigures per record.
    const double* ZPredictions() const noexcept { return m_zPredictions.data(); }
    // Where a direct record's row words start in CUnitValues::directRows.
    std::uint32_t DirectWord(int i) const noexcept { return m_directWord[static_cast<std::size_t>(i)]; }

    // The incomplete records in record order, and those among them that
    // have a table, as unit indices.
    const std::vector<CIncomplete>& Incomplete() const noexcept { return m_incomplete; }
    const std::vector<std::uint32_t>& Tabulated() const noexcept { return m_tabulated; }
    // The incomplete records evaluated directly, as indices into Incomplete().
    const std::vector<std::uint32_t>& Direct() const noexcept { return m_direct; }
    // Per missing entry, in record order and then variable order.
    int EntryVariable(std::size_t entry) const noexcept { return m_variable[entry]; }
    double EntryThreshold(std::size_t entry) const noexcept { return m_threshold[entry]; }

    int Words() const noexcept { return m_words; }

    // Makes the rows of a direct record anew from its current row words.
    void PutDirectRows(const CIncomplete& record, const CUnitValues& values) noexcept;

private:
    void BuildRecord(int r, int i, CUnitValues& values);
    void BuildIncomplete(int r, int i, const std::uint64_t* z, std::uint64_t* x, CUnitValues& values);
    // Room for rows more rows; returns the first.  The storage of earlier
    // units is kept, so only a unit that needs more rows than any before
    // grows it.
    std::size_t AddRows(std::size_t rows)
    {
        const std::size_t first = m_rows;
        m_rows += rows;
        if (m_rows > m_table.size()) [[unlikely]] Grow();
        return first;
    }
    void Grow();
    void PutRows(std::size_t first, const std::uint64_t* x, bool pMissing, bool p) noexcept;
    void PutSums(std::size_t first, const CRowSums& sums, bool pMissing, bool p) noexcept;
    void PushRows(const std::uint64_t* x, bool pMissing, bool p);
    void MakeRow(std::uint32_t i, std::uint32_t row, unsigned char p) noexcept;

    const CRowModels& m_models;
    int m_words;
    // Per record of the unit.
    std::vector<std::uint32_t> m_rowOf;       // its first row
    std::vector<unsigned char> m_outcome;     // 0 or 1
    std::vector<double> m_zPredictions;
    std::vector<std::uint32_t> m_directWord;  // direct records: their first row word
    // Large tables' records: their first word in m_readRows; tabulated records: their entry in m_incomplete.
    std::vector<std::uint32_t> m_readWord;
    std::vector<std::uint32_t> m_incompleteOf;
    std::vector<std::uint64_t> m_readRows;    // large tables' records: X row as read
    std::vector<std::uint64_t> m_directMade;  // direct records: the row words their rows were made from
    // Per incomplete record and per missing entry.
    std::vector<CIncomplete> m_incomplete;
    std::vector<std::uint32_t> m_tabulated;
    std::vector<std::uint32_t> m_direct;
    std::vector<int> m_variable;              // variable of each missing entry
    std::vector<double> m_threshold;          // t[1][z] of each missing entry
    // Per row; the storage may hold more rows than the unit's m_rows.
    std::size_t m_rows = 0;
    std::vector<CRowPrediction> m_table;
    std::vector<std::uint64_t> m_poaBelow;    // rows of records whose POA flag is drawn
    std::vector<unsigned char> m_filled;      // 1 once the row is made
    std::vector<std::uint64_t> m_scratch;     // four rows: Z, X and missing flags of a record, and a row to make
};

}  // namespace engine
