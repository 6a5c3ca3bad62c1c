// CDrawPlan.cpp - where every draw of the passes comes from in the random stream
#include "prediction/engine/CDrawPlan.h"

#include <bit>

#include "input/CDataSet.h"
#include "library/ParallelFor.h"
#include "prediction/RowBits.h"
#include "prediction/engine/CStageSums.h"

namespace engine {

namespace {

// Steps kLanes copies of the stream side by side for rows steps: row i of
// the draws gets the i-th draw of each copy.  With every tabulated entry's
// limit and bit, each slot's effect is its bit when the draw is at most the
// limit, else 0.  Integer work only, so every instruction set gives the same
// bits; the wide one steps all copies at once.
[[gnu::target_clones("avx512f", "avx2", "default")]] void FillDraws(const std::uint32_t* z, const std::uint32_t* w,
                                                        std::size_t rows, const std::uint32_t* limit,
                                                        const std::uint32_t* bit, std::uint32_t* draws,
                                                        std::uint32_t* effects) noexcept
{
    std::uint32_t laneZ[kLanes];
    std::uint32_t laneW[kLanes];
    for (int k = 0; k < kLanes; ++k) {
        laneZ[k] = z[k];
        laneW[k] = w[k];
    }
    for (std::size_t i = 0; i < rows; ++i) {
        for (int k = 0; k < kLanes; ++k) {
            laneZ[k] = CRandomStream::StepZ(laneZ[k]);
            laneW[k] = CRandomStream::StepW(laneW[k]);
            draws[i * kLanes + k] = CRandomStream::BitsOf(laneZ[k], laneW[k]);
        }
    }
    for (std::size_t s = 0; s < rows * kLanes; ++s) effects[s] = draws[s] <= limit[s] ? bit[s] : 0;
}

// Each record's row after a pass: its first row, plus its P when drawn, plus
// the bit of every entry drawn as 1; a large table makes the row if no pass
// landed on it before.  The number of entries is fixed, so the loop holds no
// other test that depends on the data.  When the rows are kept, the group's
// records write theirs side by side from kept on.
template <int Entries, bool Poa, bool Keep>
void GatherRows(const CRecordGroup& group, CRowTable& table, const unsigned char* p, const std::uint32_t* effect,
                std::uint32_t* current, std::uint32_t* kept) noexcept
{
    const std::uint32_t* rowOf = table.FirstRows();
    const std::uint32_t* slot = group.slots.data();
    for (const std::uint32_t i : group.records) {
        std::uint32_t row = rowOf[i];
        if constexpr (Poa) row += p[i];
        for (int e = 0; e < Entries; ++e) row += effect[slot[e]];
        slot += Entries;
        current[i] = row;
        if constexpr (Keep) *kept++ = CRecordSums::KeptRow(row, p[i]);
        if constexpr (Entries > kEagerBits) table.EnsureRow(i, row, p[i]);
    }
}

// The kept rows of records whose POA flag is not drawn: the entries' bits
// added to the kept first row leave its P bit on top, and no later draw
// reads their current rows.
template <int Entries>
void KeepRows(const CRecordGroup& group, CRowTable& table, const std::uint32_t* effect, std::uint32_t* kept) noexcept
{
    const std::uint32_t* first = group.firstKept.data();
    const std::uint32_t* slot = group.slots.data();
    const std::size_t count = group.firstKept.size();
    for (std::size_t g = 0; g < count; ++g, slot += Entries) {
        std::uint32_t row = first[g];
        for (int e = 0; e < Entries; ++e) row += effect[slot[e]];
        kept[g] = row;
        if constexpr (Entries > kEagerBits) {
            table.EnsureRow(group.records[g], row & 0x7FFFFFFFu, static_cast<unsigned char>(row >> 31));
        }
    }
}

}  // namespace

CStreamPlan CStreamPlan::Of(const CRandomStream& start, std::uint64_t drawsPerPass, int passes) noexcept
{
    CStreamPlan plan;
    plan.passJump = CRandomJump::Of(drawsPerPass);
    const CRandomJump stageJump = CRandomJump::Of(drawsPerPass * static_cast<std::uint64_t>(passes > 0 ? passes : 0));
    plan.hospitalStart = start;
    plan.recordStart = start;
    plan.recordStart.Jump(stageJump);
    plan.end = start;
    plan.end.Jump(stageJump.Then(stageJump));
    return plan;
}

std::uint64_t DrawsOf(const CDataSet& data, int r, std::uint64_t* row) noexcept
{
    if (!data.incomplete.GetBit(r)) return 0;
    data.X.missing.CopyRow(data.Cell(r, 0), data.nVariables, row);
    std::uint64_t draws = data.P.missing.GetBit(r) ? 1 : 0;
    for (int w = 0; w < Qor::RowWords(data.nVariables); ++w) draws += static_cast<std::uint64_t>(std::popcount(row[w]));
    return draws;
}

std::uint64_t SetDrawOffsets(const CDataSet& data, std::vector<CUnit>& units, int threads)
{
    std::vector<std::uint64_t> draws(units.size());
    Qor::ParallelFor(units.size(), threads, [&](std::size_t u, int) {
        std::vector<std::uint64_t> row(static_cast<std::size_t>(Qor::RowWords(data.nVariables)) + 1);
        std::uint64_t sum = 0;
        for (int r = units[u].firstRecord; r < units[u].endRecord; ++r) sum += DrawsOf(data, r, row.data());
        draws[u] = sum;
    });
    std::uint64_t offset = 0;
    for (std::size_t u = 0; u < units.size(); ++u) {
        units[u].drawOffset = offset;
        offset += draws[u];
    }
    return offset;
}

void CDrawPlan::Clear(std::size_t slots)
{
    m_bits.resize(slots);
    m_effects.resize(slots);
    for (auto& byPoa : m_groups) {
        for (CRecordGroup& group : byPoa) {
            group.records.clear();
            group.slots.clear();
            group.firstKept.clear();
        }
    }
    m_slotBit.assign(slots, 0);
    m_slotLimit.assign(slots, 0);
    m_poaDraws.clear();
    m_directDraws.clear();
    m_keptRecords.clear();
}

void CDrawPlan::PlanSlot(std::uint32_t slot, std::uint32_t bit, std::uint64_t below) noexcept
{
    // Bits are below "below" when they are at most below - 1; none are below
    // 0, so such an entry stays 0, as if it had no bit.
    m_slotBit[slot] = below == 0 ? 0 : bit;
    m_slotLimit[slot] = below == 0 ? 0 : static_cast<std::uint32_t>(below - 1);
}

// Numbers the draws of one pass in stream order: records in increasing
// order, in each the POA flag first, then its missing X entries in
// increasing variable order.
void CDrawPlan::Build(const CRowTable& table, const CUnitValues& values)
{
    const std::vector<CIncomplete>& incomplete = table.Incomplete();
    m_draws = 0;
    for (const CIncomplete& record : incomplete) {
        m_draws += (record.pMissing ? 1 : 0) + static_cast<std::size_t>(record.missing);
    }
    assert(m_draws < (std::size_t{1} << 32) / kLanes && "slots must fit 32 bits");
    m_runLength = (m_draws + kLanes - 1) / kLanes;
    Clear(m_runLength * kLanes);
    std::size_t position = 0;
    for (const CIncomplete& record : incomplete) {
        const auto i = static_cast<std::uint32_t>(record.record);
        CRecordGroup* group = nullptr;
        if (!record.direct) {
            assert(record.missing <= kTableBits && "a tabulated record has at most kTableBits entries");
            group = &m_groups[record.pMissing ? 1 : 0][record.missing];
            group->records.push_back(i);
        }
        if (record.pMissing) m_poaDraws.push_back({SlotOf(position++), i});
        for (int e = 0; e < record.missing; ++e, ++position) {
            const std::size_t entry = record.firstEntry + static_cast<std::size_t>(e);
            const std::uint64_t below = CRandomStream::BitsBelow(table.EntryThreshold(entry));
            const std::uint32_t slot = SlotOf(position);
            if (record.direct) {
                m_directDraws.push_back({slot, i, static_cast<std::uint32_t>(table.EntryVariable(entry)), below});
            } else {
                PlanSlot(slot, std::uint32_t{1} << (e + (record.pMissing ? 1 : 0)), below);
                group->slots.push_back(slot);
            }
        }
    }
    for (int k = 0; k < kLanes; ++k) m_laneJump[k] = CRandomJump::Of(m_runLength * static_cast<std::size_t>(k));
    for (auto& byPoa : m_groups) {
        for (CRecordGroup& group : byPoa) {
            group.keptAt = m_keptRecords.size();
            m_keptRecords.insert(m_keptRecords.end(), group.records.begin(), group.records.end());
        }
    }
    for (CRecordGroup& group : m_groups[0]) {
        for (const std::uint32_t i : group.records) {
            group.firstKept.push_back(CRecordSums::KeptRow(table.FirstRows()[i], values.p[i]));
        }
    }
}

// Fills the slots with the pass's draws and their effects: each copy of the
// stream is jumped to the first draw of its run.
void CDrawPlan::StepLanes(const CRandomStream& passStart) noexcept
{
    std::uint32_t z[kLanes];
    std::uint32_t w[kLanes];
    for (int k = 0; k < kLanes; ++k) {
        CRandomStream lane = passStart;
        lane.Jump(m_laneJump[k]);
        z[k] = lane.GetZ();
        w[k] = lane.GetW();
    }
    FillDraws(z, w, m_runLength, m_slotLimit.data(), m_slotBit.data(), m_bits.data(), m_effects.data());
}

template <bool Keep, int... Entries>
void CDrawPlan::GatherGroups(CRowTable& table, CUnitValues& values, std::uint32_t* kept,
                             std::integer_sequence<int, Entries...>) noexcept
{
    const std::uint32_t* effect = m_effects.data();
    if constexpr (Keep) {
        (KeepRows<Entries>(m_groups[0][Entries], table, effect, kept + m_groups[0][Entries].keptAt), ...);
        (GatherRows<Entries, true, true>(m_groups[1][Entries], table, values.p.data(), effect, values.current.data(),
                                         kept + m_groups[1][Entries].keptAt),
         ...);
    } else {
        (GatherRows<Entries, false, false>(m_groups[0][Entries], table, values.p.data(), effect,
                                           values.current.data(), nullptr),
         ...);
        (GatherRows<Entries, true, false>(m_groups[1][Entries], table, values.p.data(), effect,
                                          values.current.data(), nullptr),
         ...);
    }
}

template <bool Keep>
void CDrawPlan::Draw(const CRandomStream& passStart, CRowTable& table, CUnitValues& values,
                     std::uint32_t* kept) noexcept
{
    StepLanes(passStart);
    const std::uint32_t* bits = m_bits.data();
    for (const CPoaDraw& draw : m_poaDraws) {
        values.p[draw.record] = bits[draw.slot] < table.PoaBelow(values.current[draw.record]) ? 1 : 0;
    }
    for (const CDirectDraw& draw : m_directDraws) {
        Qor::PutWordBit(values.directRows.data() + table.DirectWord(static_cast<int>(draw.record)),
                   static_cast<int>(draw.variable), bits[draw.slot] < draw.below);
    }
    GatherGroups<Keep>(table, values, kept, std::make_integer_sequence<int, kTableBits + 1>());
    const std::uint32_t* rowOf = table.FirstRows();
    for (const std::uint32_t direct : table.Direct()) {
        const CIncomplete& record = table.Incomplete()[direct];
        const auto at = static_cast<std::size_t>(record.record);
        values.current[at] = rowOf[at] + (record.pMissing ? values.p[at] : 0);
        table.PutDirectRows(record, values);
    }
}

void CDrawPlan::DrawPass(const CRandomStream& passStart, CRowTable& table, CUnitValues& values) noexcept
{
    Draw<false>(passStart, table, values, nullptr);
}

void CDrawPlan::DrawPass(const CRandomStream& passStart, CRowTable& table, CUnitValues& values,
                         std::uint32_t* kept) noexcept
{
    Draw<true>(passStart, table, values, kept);
}

}  // namespace engine
