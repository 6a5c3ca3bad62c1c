// CDrawPlan.h - where every draw of the passes comes from in the random stream
//
// The random-stream contract: the straightforward evaluation draws, in each
// pass of each stage, for the records in increasing order, first a missing
// POA flag (from the X values of the pass before), then every missing X entry
// in increasing variable order; the hospital stage's passes come first, then
// the record stage's, each continuing the stream where the last one ended.
// Every record's draws per pass are known from its missing flags, so:
// - a unit's first draw in a pass is the pass's start advanced by the draws
//   of the records before the unit (its drawOffset), and a pass starts one
//   pass's draws after the one before (CStreamPlan);
// - within a unit, a pass's draws are cut into kLanes equal runs, one per copy
//   of the stream, and slot i * kLanes + k holds the i-th draw of run k, so
//   that stepping the copies side by side writes the slots in order
//   (CDrawPlan).  The effects of one pass's draws do not depend on one
//   another (a POA flag reads the X values of the pass before), so the order
//   they are applied in does not matter.
// After both stages the stream stands where the straightforward evaluation
// leaves it: both stages' draws further on.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "numerics/CRandomStream.h"
#include "prediction/engine/CRowTable.h"
#include "prediction/engine/CUnit.h"

class CDataSet;

namespace engine {

class CRecordSums;
struct CLoneChain;

// Independent copies of the stream that one pass's draws are spread over:
// enough that the generator steps of one slot row fill the vector units, and
// twice that, so that two rows of steps, which do not wait on each other,
// are in flight at once (a tenth less time for the passes than with eight).
constexpr int kLanes = 16;
// Passes of the record stage drawn at once and then run through record by
// record (CDrawPlan::DrawBlock).
constexpr int kBlockPasses = 16;

// The stream positions of a whole computation.
struct CStreamPlan {
    // From start, for passes passes of drawsPerPass draws in each stage.
    static CStreamPlan Of(const CRandomStream& start, std::uint64_t drawsPerPass, int passes) noexcept;

    // The first draw of a unit in the first pass of the stage that starts at stageStart.
    static CRandomStream UnitStart(const CRandomStream& stageStart, const CUnit& unit) noexcept
    {
        CRandomStream at = stageStart;
        at.Advance(unit.drawOffset);
        return at;
    }

    CRandomJump passJump;        // one pass's draws
    CRandomStream hospitalStart; // the hospital stage's first draw
    CRandomStream recordStart;   // the record stage's first draw
    CRandomStream end;           // past both stages
};

// Draws record r consumes in every pass: one for a missing POA flag, one per
// missing X entry.  row has room for Qor::RowWords(nVariables) words.
std::uint64_t DrawsOf(const CDataSet& data, int r, std::uint64_t* row) noexcept;

// Sets each unit's drawOffset within a pass; returns the draws of one pass.
// Units come in record order, a HospitalsOnly unit before the pieces of its records.
std::uint64_t SetDrawOffsets(const CDataSet& data, std::vector<CUnit>& units, int threads);

// A draw of a missing POA flag: its slot and its record within the unit.
struct CPoaDraw {
    std::uint32_t slot;
    std::uint32_t record;
};

// A draw of an entry of a record evaluated directly.
struct CDirectDraw {
    std::uint32_t slot;
    std::uint32_t record;
    std::uint32_t variable;
    std::uint64_t below;  // the entry is 1 when the draw's bits are below this
};

// The tabulated records with the same number of missing entries, and with
// their POA flag drawn or not, and the slots of their entries' draws.
struct CRecordGroup {
    std::vector<std::uint32_t> records;  // indices within the unit
    std::vector<std::uint32_t> slots;    // entries count per record, in entry order
    std::vector<std::uint32_t> poaSlots; // with a drawn POA flag: its slot, per record
};

// The slots of one unit's draws in a pass and what each does.  A tabulated
// entry's draw adds its bit to the record's row number when the draw's bits
// are at most its limit.
class CDrawPlan {
public:
    // With fusedMarks, which needs 512-bit registers, a pass that lists the
    // slots whose effect changed does so as it steps the draws.
    explicit CDrawPlan(bool fusedMarks = FusedMarksAvailable()) noexcept : m_fusedMarks(fusedMarks) {}
    static bool FusedMarksAvailable() noexcept;

    // Lays out the draws of the table's incomplete records.
    void Build(const CRowTable& table);

    // One pass's draws, the unit's first one at passStart, applied to values:
    // the POA flags from the X values before this pass redraws them, the
    // tabulated entries into the records' row numbers, and the entries of
    // direct records into their row words, whose table rows are then made anew.
    void DrawPass(const CRandomStream& passStart, CRowTable& table, CUnitValues& values) noexcept;
    // DrawPass for a pass that follows one that this plan drew for the same
    // values: only the records whose draws changed an entry's effect or
    // their P value bit are moved to their new rows.  The same in two steps:
    // the draws, with chain's records added beside them (the values are left
    // as they are), then their effects on values.
    void DrawNextPass(const CRandomStream& passStart, CRowTable& table, CUnitValues& values) noexcept;
    void StepNextDraws(const CRandomStream& passStart, CLoneChain& chain) noexcept;
    void ApplyChanges(CRowTable& table, CUnitValues& values) noexcept;
    // The draws of passes passes (at most kBlockPasses), the first at
    // passStart, each one passJump after the one before, kept side by side:
    // a slot's draws of the block's passes lie together.
    void DrawBlock(const CRandomStream& passStart, const CRandomJump& passJump, int passes) noexcept;
    // Runs every incomplete record through the passes of the block in turn,
    // as DrawPass would pass after pass, and adds each pass's row to its
    // sums; values are left as the block's last pass drew them.  Records do
    // not depend on one another within a pass, so one record's passes can
    // all go before the next record's.
    void AddBlock(int passes, CRowTable& table, CUnitValues& values, CRecordSums& sums) noexcept;

    // The slot of the draw at this position of the unit's draws in a pass.
    std::uint32_t SlotOf(std::size_t position) const noexcept
    {
        assert(position < m_runLength * kLanes && "draw position out of range");
        return static_cast<std::uint32_t>((position % m_runLength) * kLanes + position / m_runLength);
    }
    // The unit's draws in one pass, and the bits of the last pass's draws by slot.
    std::size_t DrawCount() const noexcept { return m_draws; }
    const std::uint32_t* Bits() const noexcept { return m_bits.data(); }

private:
    void Clear(std::size_t slots);
    void PlanSlot(std::uint32_t slot, std::uint32_t bit, std::uint64_t below) noexcept;
    void KeepSlotRaw(std::uint32_t slot) noexcept;
    void StepLanes(const CRandomStream& passStart, CLoneChain* chain, bool changes) noexcept;
    void ApplyDraws(CRowTable& table, CUnitValues& values) noexcept;
    void ApplyDirectDraws(CRowTable& table, CUnitValues& values) noexcept;
    template <int... Entries>
    void GatherGroups(CRowTable& table, CUnitValues& values, std::integer_sequence<int, Entries...>) noexcept;

    std::size_t m_draws = 0;
    std::size_t m_runLength = 0;           // draws per copy of the stream
    std::vector<std::uint32_t> m_bits;     // the draws of the pass
    std::vector<std::uint32_t> m_effects;  // what each draw adds to its record's row number
    std::vector<std::uint32_t> m_slotRecord;  // tabulated entries: their record
    std::vector<std::uint32_t> m_changed;  // the slots whose effect the last pass changed
    std::size_t m_changeCount = 0;
    bool m_fusedMarks;
    CRecordGroup m_groups[2][kTableBits + 1];  // by drawn POA flag, then entries
    std::vector<std::uint32_t> m_slotBit;  // 0 for slots that are not tabulated entries
    std::vector<std::uint32_t> m_slotLimit;
    std::vector<CPoaDraw> m_poaDraws;
    std::vector<CDirectDraw> m_directDraws;
    std::vector<CPoaDraw> m_directPoaDraws;  // the POA draws of direct records
    std::vector<std::uint32_t> m_largePoa;  // records of large tables whose POA flag is drawn
    bool m_largeTables = false;             // whether some record's rows are made as passes land
    std::vector<std::uint32_t> m_slotRaw;    // all ones for slots whose bits are kept as drawn
    std::vector<std::uint32_t> m_block;      // a block's draws, kBlockPasses per slot
    CRandomJump m_laneJump[kLanes];        // to the first draw of each run
};

}  // namespace engine
