// CRowTable.cpp - the predictions of every row that a unit's records can take
#include "prediction/engine/CRowTable.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "input/CDataSet.h"
#include "numerics/CRandomStream.h"
#include "prediction/CCoefficientStore.h"
#include "prediction/CRates.h"
#include "prediction/Logistic.h"
#include "prediction/RowBits.h"

namespace engine {

namespace {

// The most rows of a large table made with it (its likeliest pattern, one
// per entry, and the pattern read), and the probability from which an
// entry's draw away from its likelier value counts as likely for that.
constexpr std::size_t kMadeLanes = kTableBits + 2;
constexpr double kLikely = 1.0 / 256;

[[gnu::always_inline]] inline void AddCoefficients(const CRowCoefficients& k, CRowSums& s) noexcept
{
    for (int f = 0; f < kRowFigures; ++f) s.value[f] += k.value[f];
}

// Whether a row slot's figure is one of the P = 0 records.
constexpr bool P0Slot(int slot) noexcept
{
    return kModelFigures[kRowFigureList[static_cast<std::size_t>(slot)]].population == kP0Records;
}

// A row's figures' bits as integers, to keep or clear a coefficient with a mask.
using CRowMask = std::int64_t __attribute__((vector_size(sizeof(CRowVector))));

// The masks of HeldPatternSums, by the kind of a set bit of the row (0 for
// one that is no entry, 1 + e for entry e) and by pattern: all ones where the
// pattern adds that bit's coefficient.
template <int Entries>
struct CPatternMasks {
    static constexpr std::size_t kPatterns = std::size_t{1} << Entries;
    std::int64_t lane[Entries + 1][kPatterns][kRowFigures];

    constexpr CPatternMasks() : lane{}
    {
        for (int kind = 0; kind <= Entries; ++kind) {
            for (std::size_t q = 0; q < kPatterns; ++q) {
                const bool adds = kind == 0 || ((q >> (kind - 1)) & 1) != 0;
                for (int f = 0; f < kRowFigures; ++f) lane[kind][q][f] = adds ? -1 : 0;
            }
        }
    }
};

template <int Entries>
alignas(64) constexpr CPatternMasks<Entries> kPatternMasks{};

// The sums of every pattern of a record's Entries missing entries (the bits
// of entries), by pattern, in one walk over the row: each coefficient is
// added to every pattern whose row has its bit, so each pattern adds its
// row's set bits in increasing variable order, as its own row would.  Each
// pattern's sums are one vector, held in a register where the instruction
// set has wide ones, so that no addition waits on a store and a load of the
// one before.
//
// Whether a bit is an entry follows no pattern a branch predictor can learn,
// so every pattern adds every bit's coefficient, masked to +0.0 where the
// pattern lacks the bit.  Adding +0.0 leaves a sum that is not -0.0 as it
// was, and the sums start at +0.0, which no addition turns into -0.0: each
// pattern's sums are those of its own additions alone.  The walk waits on
// the additions' latency, so the masking costs it next to nothing.
template <int Entries>
[[gnu::always_inline]] inline void HeldPatternSums(const std::uint64_t* x, const std::uint64_t* entries, int words,
                                                   const CRowCoefficients* c, CRowSums* sums) noexcept
{
    static_assert(kRowIsVector && sizeof(CRowVector) == sizeof(CRowSums), "a row's sums are one vector");
    static_assert(sizeof(CRowMask) == sizeof(kPatternMasks<Entries>.lane[0][0]), "a mask covers a row's figures");
    constexpr std::size_t kPatterns = std::size_t{1} << Entries;
    // The last pattern has every entry, so it adds every bit unmasked.
    constexpr std::size_t kAll = kPatterns - 1;
    CRowVector held[kPatterns] = {};
    int e = 0;
    for (int w = 0; w < words; ++w) {
        const std::uint64_t entryBits = entries[w];
        for (std::uint64_t bits = x[w] | entryBits; bits != 0; bits &= bits - 1) {
            const int b = std::countr_zero(bits);
            CRowVector k;
            std::memcpy(&k, c[w * 64 + b].value, sizeof k);
            const int entry = static_cast<int>((entryBits >> b) & 1);
            // At most Entries entries, so the kind stays within the masks.
            const int kind = (e + 1) & -entry;
            e += entry;
            for (std::size_t q = 0; q < kAll; ++q) {
                CRowMask mask;
                std::memcpy(&mask, kPatternMasks<Entries>.lane[kind][q], sizeof mask);
                held[q] += reinterpret_cast<CRowVector>(reinterpret_cast<CRowMask>(k) & mask);
            }
            held[kAll] += k;
        }
    }
    // Unrolled, so that the sums go from their registers to sums without a
    // zeroed copy on the stack in between.
#pragma GCC unroll 8
    for (std::size_t q = 0; q < kPatterns; ++q) std::memcpy(sums[q].value, &held[q], sizeof held[q]);
}

// HeldPatternSums for the record's count of entries, at most kEagerBits.
// Additions only, lane by lane, so every instruction set gives the same sums.
[[gnu::target_clones("avx2", "default")]] void EagerPatternSums(const std::uint64_t* x, const std::uint64_t* entries,
                                                               int words, int missing, const CRowCoefficients* c,
                                                               CRowSums* sums) noexcept
{
    static_assert(kEagerBits == 3, "one case per count of entries");
    switch (missing) {
    case 0: HeldPatternSums<0>(x, entries, words, c, sums); break;
    case 1: HeldPatternSums<1>(x, entries, words, c, sums); break;
    case 2: HeldPatternSums<2>(x, entries, words, c, sums); break;
    default: HeldPatternSums<3>(x, entries, words, c, sums); break;
    }
}

// The sums of the rows of Lanes patterns of a record's missing entries (the
// bits of entries) side by side, in one walk over the row: each pattern adds
// the row's other set bits and those of its entries whose bit in it is 1, in
// increasing variable order, as its own row would.  Each pattern's sums are
// one vector, held in a register where the instruction set has wide ones.
template <int Lanes>
[[gnu::always_inline]] inline void HeldLaneSums(const std::uint64_t* x, const std::uint64_t* entries, int words,
                                                const CRowCoefficients* c, const std::uint32_t* patterns,
                                                CRowSums* sums) noexcept
{
    static_assert(kRowIsVector && sizeof(CRowVector) == sizeof(CRowSums), "a row's sums are one vector");
    CRowVector held[Lanes] = {};
    int e = 0;
    for (int w = 0; w < words; ++w) {
        for (std::uint64_t bits = x[w] | entries[w]; bits != 0; bits &= bits - 1) {
            const int b = std::countr_zero(bits);
            CRowVector k;
            std::memcpy(&k, c[w * 64 + b].value, sizeof k);
            if (((entries[w] >> b) & 1) == 0) {
                for (int q = 0; q < Lanes; ++q) held[q] += k;
                continue;
            }
            for (int q = 0; q < Lanes; ++q) {
                if (((patterns[q] >> e) & 1) != 0) held[q] += k;
            }
            ++e;
        }
    }
    for (int q = 0; q < Lanes; ++q) std::memcpy(sums[q].value, &held[q], sizeof held[q]);
}

// HeldLaneSums for lanes lanes, Lanes or fewer.
template <int Lanes>
[[gnu::always_inline]] inline void HeldLaneSumsUpTo(const std::uint64_t* x, const std::uint64_t* entries, int words,
                                                    const CRowCoefficients* c, const std::uint32_t* patterns,
                                                    std::size_t lanes, CRowSums* sums) noexcept
{
    if (lanes == Lanes) HeldLaneSums<Lanes>(x, entries, words, c, patterns, sums);
    else if constexpr (Lanes > 1) HeldLaneSumsUpTo<Lanes - 1>(x, entries, words, c, patterns, lanes, sums);
}

// The sums of the patterns of a large table made with it, at most
// kMadeLanes.  Additions only, lane by lane, so every instruction set gives
// the same sums.
[[gnu::target_clones("avx2", "default")]] void LaneSums(const std::uint64_t* x, const std::uint64_t* entries,
                                                       int words, const CRowCoefficients* c,
                                                       const std::uint32_t* patterns, std::size_t lanes,
                                                       CRowSums* sums) noexcept
{
    assert(lanes >= 1 && lanes <= kMadeLanes && "a large table makes 1 to kMadeLanes rows with it");
    HeldLaneSumsUpTo<static_cast<int>(kMadeLanes)>(x, entries, words, c, patterns, lanes, sums);
}

// The patterns of a large table's entries made with the table, at most
// kMadeLanes: the likeliest pattern of entries whose draws give 1 with
// probability t[e], the patterns one entry away from it whose entry is drawn
// the other way with probability kLikely at least, and the pattern read,
// last when it is none of these.
std::size_t LikelyPatterns(const double* t, int missing, std::uint32_t read, std::uint32_t* patterns) noexcept
{
    double other[kTableBits];
    std::uint32_t likeliest = 0;
    for (int e = 0; e < missing; ++e) {
        const double one = std::clamp(t[e], 0.0, 1.0);
        if (one > 0.5) likeliest |= std::uint32_t{1} << e;
        other[e] = one > 0.5 ? 1.0 - one : one;
    }
    std::size_t lanes = 0;
    patterns[lanes++] = likeliest;
    for (int e = 0; e < missing; ++e) {
        if (other[e] >= kLikely) patterns[lanes++] = likeliest ^ (std::uint32_t{1} << e);
    }
    if (std::find(patterns, patterns + lanes, read) == patterns + lanes) patterns[lanes++] = read;
    return lanes;
}

}  // namespace

// The wide instruction set adds a row's figures at once, the same additions.
[[gnu::target_clones("avx2", "default")]] CRowSums RowSums(const std::uint64_t* row, int words,
                                                          const CRowCoefficients* c) noexcept
{
    CRowSums s = {};
    for (int w = 0; w < words; ++w) {
        for (std::uint64_t bits = row[w]; bits != 0; bits &= bits - 1) AddCoefficients(c[w * 64 + std::countr_zero(bits)], s);
    }
    return s;
}

CRowModels::CRowModels(const CPredictionInput& in) : m_data(in.data), m_store(in.store)
{
    for (int slot = 0; slot < kZFigures; ++slot) {
        m_z[static_cast<std::size_t>(slot)] =
            CoefficientsOf(in.store, kZFigureList[static_cast<std::size_t>(slot)]).coefficients.GetData();
    }
    m_rows.resize(static_cast<std::size_t>(in.data.nVariables > 0 ? in.data.nVariables : 0));
    for (int j = 0; j < in.data.nVariables; ++j) {
        for (int slot = 0; slot < kRowFigures; ++slot) {
            const EFigure figure = kRowFigureList[static_cast<std::size_t>(slot)];
            m_rows[static_cast<std::size_t>(j)].value[slot] = CoefficientsOf(in.store, figure).coefficients[j].value;
        }
    }
}

CRowTable::CRowTable(const CRowModels& models) : m_models(models), m_words(Qor::RowWords(models.Data().nVariables)) {}

void CRowTable::Build(const CUnit& unit, CUnitValues& values)
{
    const auto count = static_cast<std::size_t>(unit.RecordCount());
    m_rowOf.resize(count);
    m_outcome.resize(count);
    m_directWord.resize(count);
    m_zPredictions.resize(count * kZFigures);
    m_readWord.resize(count);
    m_incompleteOf.resize(count);
    m_readRows.clear();
    m_directMade.clear();
    values.current.resize(count);
    values.p.resize(count);
    values.directRows.clear();
    m_incomplete.clear();
    m_tabulated.clear();
    m_direct.clear();
    m_variable.clear();
    m_threshold.clear();
    m_rows = 0;
    m_scratch.assign(static_cast<std::size_t>(m_words) * 4, 0);
    for (int r = unit.firstRecord; r < unit.endRecord; ++r) BuildRecord(r, r - unit.firstRecord, values);
}

void CRowTable::Grow()
{
    const std::size_t size = std::max(m_rows, 2 * m_table.size());
    m_table.resize(size);
    m_poaBelow.resize(size);
    m_filled.resize(size);
}

// The table rows of one X row from row first on: one for the record's P, or
// one for each P when its POA flag is drawn.
void CRowTable::PutRows(std::size_t first, const std::uint64_t* x, bool pMissing, bool p) noexcept
{
    PutSums(first, RowSums(x, m_words, m_models.Rows()), pMissing, p);
}

std::uint64_t CRowTable::PoaBelow(std::uint32_t row) const noexcept
{
    assert(row < m_rows && m_filled[row] != 0 && "table row out of range or not made");
    return CRandomStream::BitsBelow(m_table[row].value[kPoaDrawSlot]);
}

// The masks of a row's figures for its P = 1 value, of a record whose P is 0
// and of one whose P is 1 or drawn: all ones where the value is kept.
struct CP1Keeps {
    std::int64_t lane[2][kRowFigures];

    constexpr CP1Keeps() : lane{}
    {
        for (int slot = 0; slot < kRowFigures; ++slot) {
            lane[0][slot] = -1;
            lane[1][slot] = P0Slot(slot) ? 0 : -1;
        }
    }
};

alignas(64) constexpr CP1Keeps kP1Keeps{};

// The row figures' logistics of sums, side by side: the exponentials one by
// one, then the additions and divisions lane by lane, the same operations per
// figure as LogisticOf, so the same bits, with one division's latency for all.
template <std::size_t... Slot>
[[gnu::always_inline]] inline void PutLogistics(const CRowSums& sums, std::index_sequence<Slot...>,
                                               CRowVector& predictions) noexcept
{
    const CRowVector e = {ExpOf(-sums.value[Slot])...};
    predictions = 1.0 / (e + 1.0);
}

// A record whose P is read has one row, which keeps no POA bound; a drawn
// POA flag gives two rows, P = 0 then P = 1, which keep it.  The figures go
// to their rows as one vector each, from their registers: a row put together
// from values just stored would wait for the stores to reach the cache.  A
// record's P follows no pattern a branch predictor can learn, so both rows
// are written whatever it is: with P read they are one row, and the value for
// P = 1 lands last, its P = 0 figures cleared to +0.0 (all bits zero) where
// the record is a P = 1 one.
void CRowTable::PutSums(std::size_t first, const CRowSums& sums, bool pMissing, bool p) noexcept
{
    static_assert(kRowIsVector && sizeof(CRowVector) == sizeof(CRowPrediction), "a row's predictions are one vector");
    CRowVector prediction;
    PutLogistics(sums, std::make_index_sequence<kRowFigures>{}, prediction);
    const unsigned drawnOrOne = static_cast<unsigned>(pMissing) | static_cast<unsigned>(p);
    CRowMask keep;
    std::memcpy(&keep, kP1Keeps.lane[drawnOrOne], sizeof keep);
    const CRowVector p1Value = reinterpret_cast<CRowVector>(reinterpret_cast<CRowMask>(prediction) & keep);
    CRowPrediction* rows = m_table.data() + first;
    std::memcpy(rows[0].value, &prediction, sizeof prediction);
    std::memcpy(rows[static_cast<unsigned>(pMissing)].value, &p1Value, sizeof p1Value);
    const double poa = prediction[kPoaDrawSlot];
    if (pMissing) {
        const std::uint64_t below = CRandomStream::BitsBelow(poa);
        m_poaBelow[first] = below;
        m_poaBelow[first + 1] = below;
        m_filled[first + 1] = 1;
    }
    m_filled[first] = 1;
}

void CRowTable::PushRows(const std::uint64_t* x, bool pMissing, bool p)
{
    PutRows(AddRows(pMissing ? 2 : 1), x, pMissing, p);
}

// The row's pattern of missing entries put into the record's X row as read.
void CRowTable::MakeRow(std::uint32_t i, std::uint32_t row, unsigned char p) noexcept
{
    const CIncomplete& record = m_incomplete[m_incompleteOf[i]];
    assert(!record.direct && record.missing > kEagerBits && "only a large table's rows are made as passes land");
    const std::uint32_t offset = row - m_rowOf[i];
    const std::uint32_t pattern = record.pMissing ? offset >> 1 : offset;
    std::uint64_t* x = m_scratch.data() + 3 * static_cast<std::size_t>(m_words);
    const std::uint64_t* read = m_readRows.data() + m_readWord[i];
    std::copy(read, read + m_words, x);
    const int* variables = m_variable.data() + record.firstEntry;
    for (int e = 0; e < record.missing; ++e) Qor::PutWordBit(x, variables[e], ((pattern >> e) & 1) != 0);
    PutRows(m_rowOf[i] + (record.pMissing ? pattern << 1 : pattern), x, record.pMissing, p != 0);
}

void CRowTable::PutDirectRows(const CIncomplete& record, const CUnitValues& values) noexcept
{
    const auto at = static_cast<std::size_t>(record.record);
    assert(record.direct && "only a direct record's rows are made anew");
    // Most passes leave every entry of a record as it was.
    const std::uint64_t* words = values.directRows.data() + m_directWord[at];
    std::uint64_t* made = m_directMade.data() + m_directWord[at];
    if (std::equal(words, words + m_words, made)) return;
    std::copy(words, words + m_words, made);
    PutRows(m_rowOf[at], words, record.pMissing, values.p[at] != 0);
}

void CRowTable::BuildRecord(int r, int i, CUnitValues& values)
{
    const CDataSet& data = m_models.Data();
    const int n = data.nVariables;
    const CDataSet::Index first = data.Cell(r, 0);
    std::uint64_t* z = m_scratch.data();
    std::uint64_t* x = z + m_words;
    data.Z.CopyRow(first, n, z);
    data.X.values.CopyRow(first, n, x);
    const auto at = static_cast<std::size_t>(i);
    m_outcome[at] = data.Y.GetBit(r) ? 1 : 0;
    values.p[at] = data.P.values.GetBit(r) ? 1 : 0;
    for (int slot = 0; slot < kZFigures; ++slot) {
        const double prediction = PredictWords(z, m_words, m_models.ZCoefficients(slot));
        m_zPredictions[at * kZFigures + static_cast<std::size_t>(slot)] = prediction;
    }
    assert(m_rows < (std::size_t{1} << 31) && "row numbers must leave the top bit for P");
    m_rowOf[at] = static_cast<std::uint32_t>(m_rows);
    values.current[at] = m_rowOf[at];
    if (data.incomplete.GetBit(r)) {
        BuildIncomplete(r, i, z, x, values);
    } else {
        PushRows(x, false, values.p[at] != 0);
    }
}

// Tabulates the predictions of every row the record can take, indexed by the
// pattern of its missing entries, or keeps the row itself when there are too
// many of them.
void CRowTable::BuildIncomplete(int r, int i, const std::uint64_t* z, std::uint64_t* x, CUnitValues& values)
{
    const CDataSet& data = m_models.Data();
    std::uint64_t* missing = x + m_words;
    data.X.missing.CopyRow(data.Cell(r, 0), data.nVariables, missing);
    CIncomplete record;
    record.record = i;
    record.pMissing = data.P.missing.GetBit(r);
    record.firstEntry = static_cast<std::uint32_t>(m_variable.size());
    std::uint32_t pattern = 0;
    for (int w = 0; w < m_words; ++w) {
        for (std::uint64_t bits = missing[w]; bits != 0; bits &= bits - 1) {
            const int j = w * 64 + std::countr_zero(bits);
            if (record.missing < 32 && Qor::TestWordBit(x, j)) pattern |= std::uint32_t{1} << record.missing;
            m_variable.push_back(j);
            m_threshold.push_back(m_models.Store().xGivenZ[j].t[1][Qor::TestWordBit(z, j) ? 1 : 0]);
            ++record.missing;
        }
    }
    const int shift = record.pMissing ? 1 : 0;
    const std::size_t rows = record.missing > kTableBits ? 0 : std::size_t{1} << (record.missing + shift);
    record.direct = record.missing > kTableBits ||
                    (record.missing > kSmallTableBits && m_rows + rows > kLargeTableRows);
    const auto at = static_cast<std::size_t>(i);
    const bool p = values.p[at] != 0;
    if (record.pMissing) values.current[at] += p ? 1 : 0;
    const auto index = static_cast<std::uint32_t>(m_incomplete.size());
    m_incomplete.push_back(record);
    if (record.direct) {
        m_direct.push_back(index);
        m_directWord[at] = static_cast<std::uint32_t>(values.directRows.size());
        values.directRows.insert(values.directRows.end(), x, x + m_words);
        m_directMade.insert(m_directMade.end(), x, x + m_words);
        PushRows(x, record.pMissing, p);
        return;
    }
    values.current[at] += pattern << shift;
    const std::size_t first = AddRows(rows);
    m_incompleteOf[at] = index;
    m_tabulated.push_back(static_cast<std::uint32_t>(i));
    if (record.missing <= kEagerBits) {
        CRowSums sums[std::size_t{1} << kEagerBits];
        EagerPatternSums(x, missing, m_words, record.missing, m_models.Rows(), sums);
        for (std::size_t q = 0; q < (std::size_t{1} << record.missing); ++q) {
            PutSums(first + (q << shift), sums[q], record.pMissing, p);
        }
        return;
    }
    std::fill(m_filled.begin() + static_cast<std::ptrdiff_t>(first),
              m_filled.begin() + static_cast<std::ptrdiff_t>(first + rows), 0);
    m_readWord[at] = static_cast<std::uint32_t>(m_readRows.size());
    m_readRows.insert(m_readRows.end(), x, x + m_words);
    // Beyond kEagerBits entries, the rows made now are those of the values as
    // read and of the patterns that the passes will likely take: the
    // likeliest one, and those that differ from it in one entry drawn the
    // other way often enough.  A pass that lands on another row makes it then.
    std::uint32_t patterns[kMadeLanes];
    const std::size_t lanes = LikelyPatterns(m_threshold.data() + record.firstEntry, record.missing, pattern, patterns);
    CRowSums sums[kMadeLanes];
    LaneSums(x, missing, m_words, m_models.Rows(), patterns, lanes, sums);
    for (std::size_t q = 0; q < lanes; ++q) {
        PutSums(first + (static_cast<std::size_t>(patterns[q]) << shift), sums[q], record.pMissing, p);
    }
}

}  // namespace engine
