// CDrawPlan.cpp - where every draw of the passes comes from in the random stream
#include "prediction/engine/CDrawPlan.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "input/CDataSet.h"
#include "library/ParallelFor.h"
#include "prediction/RowBits.h"
#include "prediction/engine/CStageSums.h"
#include "prediction/engine/SlotChanges.h"

namespace engine {

namespace {

// Steps kLanes copies of the stream side by side for rows steps: row i of
// the draws gets the i-th draw of each copy.  With every tabulated entry's
// limit and bit, each slot's effect is its bit when the draw is at most the
// limit, else 0; without effects the caller works them out from the draws.
// Integer work only, so every instruction set gives the same
// bits; the wide one steps all copies at once.  With a chain, its records
// are added a few per row of steps, which do not wait on them.
[[gnu::target_clones("avx2", "default")]] void FillDraws(const std::uint32_t* z, const std::uint32_t* w,
                                                        std::size_t rows, const std::uint32_t* limit,
                                                        const std::uint32_t* bit, std::uint32_t* draws,
                                                        std::uint32_t* effects, CLoneChain* chain) noexcept
{
    std::uint32_t laneZ[kLanes];
    std::uint32_t laneW[kLanes];
    for (int k = 0; k < kLanes; ++k) {
        laneZ[k] = z[k];
        laneW[k] = w[k];
    }
    const int count = chain != nullptr ? chain->count : 0;
    const auto perRow = rows > 0 ? (static_cast<std::size_t>(count) + rows - 1) / rows : 0;
    const std::size_t full = perRow > 0 ? std::min(rows, static_cast<std::size_t>(count) / perRow) : 0;
    CLoneChain::CSum sum(chain);
    // The rows of steps beside which perRow records each are added.
    for (std::size_t i = 0; i < full; ++i) {
        for (int k = 0; k < kLanes; ++k) {
            laneZ[k] = CRandomStream::StepZ(laneZ[k]);
            laneW[k] = CRandomStream::StepW(laneW[k]);
            draws[i * kLanes + k] = CRandomStream::BitsOf(laneZ[k], laneW[k]);
        }
        sum.Add(static_cast<int>(i * perRow), static_cast<int>((i + 1) * perRow));
    }
    for (std::size_t i = full; i < rows; ++i) {
        for (int k = 0; k < kLanes; ++k) {
            laneZ[k] = CRandomStream::StepZ(laneZ[k]);
            laneW[k] = CRandomStream::StepW(laneW[k]);
            draws[i * kLanes + k] = CRandomStream::BitsOf(laneZ[k], laneW[k]);
        }
    }
    sum.Add(static_cast<int>(full * perRow), count);
    sum.Close();
    if (effects == nullptr) return;
    for (std::size_t s = 0; s < rows * kLanes; ++s) effects[s] = draws[s] <= limit[s] ? bit[s] : 0;
}

// The state of FillDrawsMarking's steps: a row of steps in one register.
using CLaneWords = std::uint32_t __attribute__((vector_size(sizeof(std::uint32_t) * kLanes)));
struct CMarkingLanes {
    CLaneWords z;
    CLaneWords w;
    std::size_t marked;
};

// One row of steps, CRandomStream's StepZ, StepW and BitsOf lane by lane,
// and its marks.
[[gnu::target("avx512f,popcnt"), gnu::always_inline]] inline void MarkRow(
    CMarkingLanes& lanes, std::size_t i, const std::uint32_t* limit, const std::uint32_t* bit, std::uint32_t* draws,
    std::uint32_t* effects, std::uint32_t* changed) noexcept
{
    lanes.z = 36969u * (lanes.z & 0xFFFFu) + (lanes.z >> 16);
    lanes.w = 18000u * (lanes.w & 0xFFFFu) + (lanes.w >> 16);
    const auto x = reinterpret_cast<__m512i>((lanes.z << 16) ^ (lanes.w & 0xFFFFu));
    const std::size_t s = i * kLanes;
    _mm512_storeu_si512(draws + s, x);
    lanes.marked = MarkSixteen(x, limit, bit, effects, s, changed, lanes.marked);
}

// FillDraws for a pass whose slots' effects of the pass before are in
// effects, with what MarkChanges gives worked out row by row as the draws are
// stepped: the steps and the chain's additions, which the marks do not wait
// on, hide the marks.  Returns the count of changed slots.
[[gnu::target("avx512f,popcnt")]] std::size_t FillDrawsMarking(const std::uint32_t* z, const std::uint32_t* w,
                                                               std::size_t rows, const std::uint32_t* limit,
                                                               const std::uint32_t* bit, std::uint32_t* draws,
                                                               std::uint32_t* effects, std::uint32_t* changed,
                                                               CLoneChain* chain) noexcept
{
    static_assert(kLanes == 16, "a row of steps fills one register");
    CMarkingLanes lanes{};
    std::memcpy(&lanes.z, z, sizeof lanes.z);
    std::memcpy(&lanes.w, w, sizeof lanes.w);
    const int count = chain != nullptr ? chain->count : 0;
    const auto perRow = rows > 0 ? (static_cast<std::size_t>(count) + rows - 1) / rows : 0;
    const std::size_t full = perRow > 0 ? std::min(rows, static_cast<std::size_t>(count) / perRow) : 0;
    CLoneChain::CSum sum(chain);
    for (std::size_t i = 0; i < full; ++i) {
        MarkRow(lanes, i, limit, bit, draws, effects, changed);
        sum.Add(static_cast<int>(i * perRow), static_cast<int>((i + 1) * perRow));
    }
    for (std::size_t i = full; i < rows; ++i) MarkRow(lanes, i, limit, bit, draws, effects, changed);
    sum.Add(static_cast<int>(full * perRow), count);
    sum.Close();
    return lanes.marked;
}

// The draws of a block of passes, as FillDraws steps them, with the passes
// side by side: lane k of pass b starts at z[k * kBlockPasses + b], and slot
// s of pass b goes to out[s * kBlockPasses + b], the effect of a tabulated
// entry or else, where raw is all ones, the draw's bits.
[[gnu::target_clones("avx512f", "avx2", "default")]] void FillBlock(const std::uint32_t* z, const std::uint32_t* w,
                                                                   std::size_t rows, const std::uint32_t* limit,
                                                                   const std::uint32_t* bit, const std::uint32_t* raw,
                                                                   std::uint32_t* out) noexcept
{
    std::uint32_t laneZ[kLanes * kBlockPasses];
    std::uint32_t laneW[kLanes * kBlockPasses];
    for (int k = 0; k < kLanes * kBlockPasses; ++k) {
        laneZ[k] = z[k];
        laneW[k] = w[k];
    }
    for (std::size_t i = 0; i < rows; ++i) {
        for (int k = 0; k < kLanes; ++k) {
            const std::size_t s = i * kLanes + static_cast<std::size_t>(k);
            const std::uint32_t below = limit[s];
            const std::uint32_t effect = bit[s];
            const std::uint32_t kept = raw[s];
            std::uint32_t* __restrict to = out + s * kBlockPasses;
            std::uint32_t* __restrict lz = laneZ + k * kBlockPasses;
            std::uint32_t* __restrict lw = laneW + k * kBlockPasses;
            for (int b = 0; b < kBlockPasses; ++b) {
                const std::uint32_t zb = CRandomStream::StepZ(lz[b]);
                const std::uint32_t wb = CRandomStream::StepW(lw[b]);
                lz[b] = zb;
                lw[b] = wb;
                const std::uint32_t x = CRandomStream::BitsOf(zb, wb);
                to[b] = (x <= below ? effect : 0) | (x & kept);
            }
        }
    }
}

// A tabulated group's records run through a block's passes, Together
// records side by side: in each pass a record's POA flag is drawn from its
// row of the pass before, its entries' effects are added to its first row,
// the row is made if need be, and the row is added to its sums.  Each
// record's sums are one chain of dependent additions; several records' chains
// side by side keep the adders busy.
template <int Entries, bool Poa, int Together>
[[gnu::always_inline]] inline void RunRecords(const CRecordGroup& group, std::size_t g, const std::uint32_t* block,
                                              int passes, CRowTable& table, CUnitValues& values,
                                              CRecordSum* sums) noexcept
{
    const std::uint32_t* rowOf = table.FirstRows();
    const CRowPrediction* rows = table.Rows();
    std::uint32_t record[Together];
    std::uint32_t row[Together];
    std::uint32_t first[Together];
    unsigned char p[Together];
    const std::uint32_t* poa[Together];
    const std::uint32_t* entry[Together][Entries > 0 ? Entries : 1];
    CRecordRun run[Together];
    for (int k = 0; k < Together; ++k) {
        const std::size_t at = g + static_cast<std::size_t>(k);
        record[k] = group.records[at];
        run[k] = CRecordRun(sums[record[k]]);
        row[k] = values.current[record[k]];
        first[k] = rowOf[record[k]];
        p[k] = values.p[record[k]];
        poa[k] = Poa ? block + static_cast<std::size_t>(group.poaSlots[at]) * kBlockPasses : nullptr;
        for (int e = 0; e < Entries; ++e) {
            entry[k][e] = block + static_cast<std::size_t>(group.slots[at * Entries + static_cast<std::size_t>(e)]) *
                                      kBlockPasses;
        }
    }
    for (int b = 0; b < passes; ++b) {
        for (int k = 0; k < Together; ++k) {
            std::uint32_t next = first[k];
            if constexpr (Poa) {
                p[k] = poa[k][b] < table.DrawnPoaBelow(row[k]) ? 1 : 0;
                next += p[k];
            }
            for (int e = 0; e < Entries; ++e) next += entry[k][e][b];
            if constexpr (Entries > kEagerBits) table.EnsureRow(record[k], next, p[k]);
            if constexpr (Poa) run[k].Add(rows[next], p[k]);
            else run[k].AddRow(rows[next]);
            row[k] = next;
        }
    }
    for (int k = 0; k < Together; ++k) {
        run[k].Close(passes, Poa ? 0 : passes * p[k]);
        values.current[record[k]] = row[k];
        values.p[record[k]] = p[k];
    }
}

template <int Entries, bool Poa>
[[gnu::always_inline]] inline void RunGroup(const CRecordGroup& group, const std::uint32_t* block, int passes,
                                            CRowTable& table, CUnitValues& values, CRecordSum* sums) noexcept
{
    const std::size_t count = group.records.size();
    std::size_t g = 0;
    for (; g + 4 <= count; g += 4) RunRecords<Entries, Poa, 4>(group, g, block, passes, table, values, sums);
    for (; g < count; ++g) RunRecords<Entries, Poa, 1>(group, g, block, passes, table, values, sums);
}

template <int... Entries>
[[gnu::always_inline]] inline void RunGroups(const CRecordGroup (&groups)[2][kTableBits + 1],
                                             const std::uint32_t* block, int passes, CRowTable& table,
                                             CUnitValues& values, CRecordSum* sums,
                                             std::integer_sequence<int, Entries...>) noexcept
{
    (RunGroup<Entries, false>(groups[0][Entries], block, passes, table, values, sums), ...);
    (RunGroup<Entries, true>(groups[1][Entries], block, passes, table, values, sums), ...);
}

[[gnu::target_clones("avx2", "default")]] void RunTabulated(const CRecordGroup (&groups)[2][kTableBits + 1],
                                                            const std::uint32_t* block, int passes, CRowTable& table,
                                                            CUnitValues& values, CRecordSum* sums) noexcept
{
    RunGroups(groups, block, passes, table, values, sums, std::make_integer_sequence<int, kTableBits + 1>());
}

// Each record's row after a pass: its first row, plus its P when drawn, plus
// the bit of every entry drawn as 1; a large table makes the row if no pass
// landed on it before.  The number of entries is fixed, so the loop holds no
// other test that depends on the data.
template <int Entries, bool Poa>
void GatherRows(const CRecordGroup& group, CRowTable& table, const unsigned char* p, const std::uint32_t* effect,
                std::uint32_t* current) noexcept
{
    const std::uint32_t* rowOf = table.FirstRows();
    const std::uint32_t* slot = group.slots.data();
    for (const std::uint32_t i : group.records) {
        std::uint32_t row = rowOf[i];
        if constexpr (Poa) row += p[i];
        for (int e = 0; e < Entries; ++e) row += effect[slot[e]];
        slot += Entries;
        current[i] = row;
        if constexpr (Entries > kEagerBits) table.EnsureRow(i, row, p[i]);
    }
}

}  // namespace

bool CDrawPlan::FusedMarksAvailable() noexcept { return HasSlotWidth(ESlotWidth::Avx512); }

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

namespace {

// The set bits among [first, end) of bits: the partial bytes at either end
// bit by bit, the whole bytes between them eight at a time.
std::uint64_t CountSet(const Qor::CBitArray& bits, Qor::CBitArray::Index first, Qor::CBitArray::Index end) noexcept
{
    std::uint64_t count = 0;
    for (; first < end && (first & 7) != 0; ++first) count += bits.GetBit(first) ? 1 : 0;
    for (; end > first && (end & 7) != 0; --end) count += bits.GetBit(end - 1) ? 1 : 0;
    const unsigned char* byte = bits.GetBytes() + (first >> 3);
    const unsigned char* stop = bits.GetBytes() + (end >> 3);
    for (; stop - byte >= 8; byte += 8) {
        std::uint64_t word;
        std::memcpy(&word, byte, sizeof word);
        count += static_cast<std::uint64_t>(std::popcount(word));
    }
    for (; byte < stop; ++byte) count += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(*byte)));
    return count;
}

}  // namespace

// A complete record has no missing flag set, so a unit's draws are its
// records' missing flags, counted over its rows at once.
std::uint64_t SetDrawOffsets(const CDataSet& data, std::vector<CUnit>& units, int threads)
{
    std::vector<std::uint64_t> draws(units.size());
    Qor::ParallelFor(units.size(), threads, [&](std::size_t u, int) {
        const CUnit& unit = units[u];
        if (unit.stages == EUnitStages::HospitalsOnly) return;
        draws[u] = CountSet(data.P.missing, unit.firstRecord, unit.endRecord) +
                   CountSet(data.X.missing, data.Cell(unit.firstRecord, 0), data.Cell(unit.endRecord, 0));
    });
    std::uint64_t offset = 0;
    // The pieces that follow a unit of hospital figures alone hold its records.
    for (std::size_t u = 0; u < units.size(); ++u) {
        units[u].drawOffset = offset;
        if (units[u].stages != EUnitStages::HospitalsOnly) offset += draws[u];
    }
    return offset;
}

void CDrawPlan::Clear(std::size_t slots)
{
    m_bits.resize(slots);
    m_effects.resize(slots);
    m_block.resize(slots * kBlockPasses);
    for (auto& byPoa : m_groups) {
        for (CRecordGroup& group : byPoa) {
            group.records.clear();
            group.slots.clear();
            group.poaSlots.clear();
        }
    }
    // Build writes every slot's entries once.
    m_slotBit.resize(slots);
    m_slotLimit.resize(slots);
    m_slotRaw.resize(slots);
    m_slotRecord.resize(slots);
    m_changed.resize(slots + kSlotChangesSlack);
    m_directPoaDraws.clear();
    m_largePoa.clear();
    m_largeTables = false;
    m_poaDraws.clear();
    m_directDraws.clear();
}

void CDrawPlan::KeepSlotRaw(std::uint32_t slot) noexcept
{
    m_slotBit[slot] = 0;
    m_slotLimit[slot] = 0;
    m_slotRaw[slot] = ~std::uint32_t{0};
}

void CDrawPlan::PlanSlot(std::uint32_t slot, std::uint32_t bit, std::uint64_t below) noexcept
{
    // Bits are below "below" when they are at most below - 1; none are below
    // 0, so such an entry stays 0, as if it had no bit.
    m_slotBit[slot] = below == 0 ? 0 : bit;
    m_slotLimit[slot] = below == 0 ? 0 : static_cast<std::uint32_t>(below - 1);
    m_slotRaw[slot] = 0;
}

namespace {

// The slots of the positions 0, 1, 2, ... in turn, as SlotOf gives them,
// without a division per position.
class CSlotWalk {
public:
    explicit CSlotWalk(std::size_t runLength) noexcept : m_runLength(runLength) {}

    std::uint32_t Next() noexcept
    {
        const auto slot = static_cast<std::uint32_t>(m_row * kLanes + m_lane);
        if (++m_row == m_runLength) {
            m_row = 0;
            ++m_lane;
        }
        return slot;
    }

private:
    std::size_t m_runLength;
    std::size_t m_row = 0;
    std::size_t m_lane = 0;
};

}  // namespace

// Numbers the draws of one pass in stream order: records in increasing
// order, in each the POA flag first, then its missing X entries in
// increasing variable order.  The slots past the last draw keep their bits.
void CDrawPlan::Build(const CRowTable& table)
{
    const std::vector<CIncomplete>& incomplete = table.Incomplete();
    m_draws = 0;
    for (const CIncomplete& record : incomplete) {
        m_draws += (record.pMissing ? 1 : 0) + static_cast<std::size_t>(record.missing);
    }
    assert(m_draws < (std::size_t{1} << 32) / kLanes && "slots must fit 32 bits");
    m_runLength = (m_draws + kLanes - 1) / kLanes;
    Clear(m_runLength * kLanes);
    CSlotWalk walk(m_runLength);
    for (const CIncomplete& record : incomplete) {
        const auto i = static_cast<std::uint32_t>(record.record);
        CRecordGroup* group = nullptr;
        if (!record.direct) {
            assert(record.missing <= kTableBits && "a tabulated record has at most kTableBits entries");
            group = &m_groups[record.pMissing ? 1 : 0][record.missing];
            group->records.push_back(i);
            if (record.missing > kEagerBits) {
                m_largeTables = true;
                if (record.pMissing) m_largePoa.push_back(i);
            }
        }
        if (record.pMissing) {
            const CPoaDraw draw{walk.Next(), i};
            KeepSlotRaw(draw.slot);
            m_poaDraws.push_back(draw);
            if (record.direct) m_directPoaDraws.push_back(draw);
            else group->poaSlots.push_back(draw.slot);
        }
        for (int e = 0; e < record.missing; ++e) {
            const std::size_t entry = record.firstEntry + static_cast<std::size_t>(e);
            const std::uint64_t below = CRandomStream::BitsBelow(table.EntryThreshold(entry));
            const std::uint32_t slot = walk.Next();
            if (record.direct) {
                KeepSlotRaw(slot);
                m_directDraws.push_back({slot, i, static_cast<std::uint32_t>(table.EntryVariable(entry)), below});
            } else {
                PlanSlot(slot, std::uint32_t{1} << (e + (record.pMissing ? 1 : 0)), below);
                m_slotRecord[slot] = i;
                group->slots.push_back(slot);
            }
        }
    }
    for (std::size_t position = m_draws; position < m_runLength * kLanes; ++position) KeepSlotRaw(walk.Next());
    for (int k = 0; k < kLanes; ++k) m_laneJump[k] = CRandomJump::Of(m_runLength * static_cast<std::size_t>(k));
}

// Fills the slots with the pass's draws and their effects: each copy of the
// stream is jumped to the first draw of its run.
// With changes, the effects of the pass before are kept and the slots whose
// effect changed are listed.
void CDrawPlan::StepLanes(const CRandomStream& passStart, CLoneChain* chain, bool changes) noexcept
{
    std::uint32_t z[kLanes];
    std::uint32_t w[kLanes];
    for (int k = 0; k < kLanes; ++k) {
        CRandomStream lane = passStart;
        lane.Jump(m_laneJump[k]);
        z[k] = lane.GetZ();
        w[k] = lane.GetW();
    }
    if (changes && m_fusedMarks) {
        m_changeCount = FillDrawsMarking(z, w, m_runLength, m_slotLimit.data(), m_slotBit.data(), m_bits.data(),
                                         m_effects.data(), m_changed.data(), chain);
        return;
    }
    FillDraws(z, w, m_runLength, m_slotLimit.data(), m_slotBit.data(), m_bits.data(),
              changes ? nullptr : m_effects.data(), chain);
    if (changes) {
        m_changeCount = MarkChanges(m_bits.data(), m_slotLimit.data(), m_slotBit.data(), m_effects.data(),
                                    m_runLength * kLanes, m_changed.data());
    }
}

template <int... Entries>
void CDrawPlan::GatherGroups(CRowTable& table, CUnitValues& values, std::integer_sequence<int, Entries...>) noexcept
{
    const std::uint32_t* effect = m_effects.data();
    (GatherRows<Entries, false>(m_groups[0][Entries], table, values.p.data(), effect, values.current.data()), ...);
    (GatherRows<Entries, true>(m_groups[1][Entries], table, values.p.data(), effect, values.current.data()), ...);
}

void CDrawPlan::DrawPass(const CRandomStream& passStart, CRowTable& table, CUnitValues& values) noexcept
{
    StepLanes(passStart, nullptr, false);
    ApplyDraws(table, values);
}

void CDrawPlan::DrawNextPass(const CRandomStream& passStart, CRowTable& table, CUnitValues& values) noexcept
{
    StepLanes(passStart, nullptr, true);
    ApplyChanges(table, values);
}

void CDrawPlan::StepNextDraws(const CRandomStream& passStart, CLoneChain& chain) noexcept
{
    StepLanes(passStart, &chain, true);
}

// The POA flags are drawn from the rows of the pass before, as ApplyDraws
// draws them, and a record's row moves by the change of its P; then each
// changed entry's row moves by the change of its effect.  A large table's row
// is made once the record's row is complete.
void CDrawPlan::ApplyChanges(CRowTable& table, CUnitValues& values) noexcept
{
    const std::size_t changes = m_changeCount;
    const std::uint32_t* bits = m_bits.data();
    std::uint32_t* current = values.current.data();
    unsigned char* p = values.p.data();
    for (const CPoaDraw& draw : m_poaDraws) {
        const unsigned char drawn = bits[draw.slot] < table.DrawnPoaBelow(current[draw.record]) ? 1 : 0;
        current[draw.record] += static_cast<std::uint32_t>(drawn) - p[draw.record];
        p[draw.record] = drawn;
    }
    const std::uint32_t* effects = m_effects.data();
    const std::uint32_t* slotBit = m_slotBit.data();
    const std::uint32_t* slotRecord = m_slotRecord.data();
    const std::uint32_t* changed = m_changed.data();
    // An effect that changed is its bit now and was 0, or the other way, so
    // the row moves by twice the effect less the bit, modulo 2^32; without a
    // test, which would go either way as often.
    for (std::size_t k = 0; k < changes; ++k) {
        const std::uint32_t s = changed[k];
        current[slotRecord[s]] += (effects[s] << 1) - slotBit[s];
    }
    if (m_largeTables) {
        for (std::size_t k = 0; k < changes; ++k) {
            const std::uint32_t i = slotRecord[changed[k]];
            table.EnsureRow(i, current[i], p[i]);
        }
        for (const std::uint32_t i : m_largePoa) table.EnsureRow(i, current[i], p[i]);
    }
    ApplyDirectDraws(table, values);
}

void CDrawPlan::ApplyDraws(CRowTable& table, CUnitValues& values) noexcept
{
    const std::uint32_t* bits = m_bits.data();
    for (const CPoaDraw& draw : m_poaDraws) {
        values.p[draw.record] = bits[draw.slot] < table.DrawnPoaBelow(values.current[draw.record]) ? 1 : 0;
    }
    GatherGroups(table, values, std::make_integer_sequence<int, kTableBits + 1>());
    ApplyDirectDraws(table, values);
}

void CDrawPlan::ApplyDirectDraws(CRowTable& table, CUnitValues& values) noexcept
{
    const std::uint32_t* bits = m_bits.data();
    for (const CDirectDraw& draw : m_directDraws) {
        Qor::PutWordBit(values.directRows.data() + table.DirectWord(static_cast<int>(draw.record)),
                   static_cast<int>(draw.variable), bits[draw.slot] < draw.below);
    }
    const std::uint32_t* rowOf = table.FirstRows();
    for (const std::uint32_t direct : table.Direct()) {
        const CIncomplete& record = table.Incomplete()[direct];
        const auto at = static_cast<std::size_t>(record.record);
        values.current[at] = rowOf[at] + (record.pMissing ? values.p[at] : 0);
        table.PutDirectRows(record, values);
    }
}

void CDrawPlan::DrawBlock(const CRandomStream& passStart, const CRandomJump& passJump, int passes) noexcept
{
    assert(passes > 0 && passes <= kBlockPasses && "a block holds 1 to kBlockPasses passes");
    std::uint32_t z[kLanes * kBlockPasses];
    std::uint32_t w[kLanes * kBlockPasses];
    CRandomStream start = passStart;
    for (int b = 0; b < kBlockPasses; ++b) {
        for (int k = 0; k < kLanes; ++k) {
            CRandomStream lane = start;
            lane.Jump(m_laneJump[k]);
            z[k * kBlockPasses + b] = lane.GetZ();
            w[k * kBlockPasses + b] = lane.GetW();
        }
        if (b + 1 < passes) start.Jump(passJump);
    }
    FillBlock(z, w, m_runLength, m_slotLimit.data(), m_slotBit.data(), m_slotRaw.data(), m_block.data());
}

void CDrawPlan::AddBlock(int passes, CRowTable& table, CUnitValues& values, CRecordSums& sums) noexcept
{
    RunTabulated(m_groups, m_block.data(), passes, table, values, sums.Records());
    const std::uint32_t* rowOf = table.FirstRows();
    for (int b = 0; b < passes; ++b) {
        for (const CPoaDraw& draw : m_directPoaDraws) {
            const std::uint32_t bits = m_block[static_cast<std::size_t>(draw.slot) * kBlockPasses + b];
            values.p[draw.record] = bits < table.DrawnPoaBelow(values.current[draw.record]) ? 1 : 0;
        }
        for (const CDirectDraw& draw : m_directDraws) {
            const std::uint32_t bits = m_block[static_cast<std::size_t>(draw.slot) * kBlockPasses + b];
            Qor::PutWordBit(values.directRows.data() + table.DirectWord(static_cast<int>(draw.record)),
                            static_cast<int>(draw.variable), bits < draw.below);
        }
        const CPassView view{table.Rows(), values.current.data(), values.p.data(), table.Outcomes()};
        for (const std::uint32_t direct : table.Direct()) {
            const CIncomplete& record = table.Incomplete()[direct];
            const auto at = static_cast<std::size_t>(record.record);
            values.current[at] = rowOf[at] + (record.pMissing ? values.p[at] : 0);
            table.PutDirectRows(record, values);
            sums.Add(record.record, view);
        }
    }
}

}  // namespace engine
