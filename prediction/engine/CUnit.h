// CUnit.h - a run of whole hospitals that one thread works on, and the values its passes draw
//
// prediction/engine/ holds the rate engine's parts (namespace engine), for
// CPassEngine.cpp and the engine's tests alone; the rest of the program
// calls ComputeRates (prediction/CPassEngine.h).
//
// The engine cuts the records into units of whole hospitals, so that each
// unit's hospital sums are complete within it.  Record indices inside a unit
// count from its first record.
//
// A unit whose record lines would reach the writer late may be worked on as
// several: one that runs the hospital stage for the hospital figures alone,
// and pieces of consecutive records that each draw their records' values
// through the hospital stage's passes, without adding them up, and then run
// the record stage.  A record's draws depend only on its own values and its
// place in the stream, so a piece draws what the whole unit would.
#pragma once

#include <cstdint>
#include <vector>

class CDataSet;

namespace engine {

// The stages a unit's worker gives figures of.
enum class EUnitStages : unsigned char {
    Both,
    HospitalsOnly,  // the hospital figures of whole hospitals; no record stage
    RecordsOnly,    // the hospital stage's draws without its figures, then the record stage
};

struct CUnit {
    int firstHospital = 0;
    int endHospital = 0;
    int firstRecord = 0;
    int endRecord = 0;
    std::uint64_t drawOffset = 0;  // draws of the records before the unit, in one pass
    EUnitStages stages = EUnitStages::Both;

    int RecordCount() const noexcept { return endRecord - firstRecord; }
};

// An incomplete record of a unit and what its draws need.
struct CIncomplete {
    int record = 0;                // index within the unit
    int missing = 0;               // its missing X entries
    bool pMissing = false;
    bool direct = false;           // too many missing entries for a table
    std::uint32_t firstEntry = 0;  // into the unit's missing-entry arrays
};

// The values of a unit's records as the last pass left them: what a pass
// draws and what the next pass, or the next stage, starts from.  The record
// stage's first pass draws each missing POA flag from the X values that the
// hospital stage's last pass drew, so this is the hand-over between the stages.
struct CUnitValues {
    // Per record: its row of the row table for the current values of its
    // missing entries (and of its P, when that is drawn).
    std::vector<std::uint32_t> current;
    // Per record: its current P value bit.
    std::vector<unsigned char> p;
    // The X rows of the records that are evaluated directly, where the row
    // table's DirectWord says.
    std::vector<std::uint64_t> directRows;
};

// Cuts the records into units of whole hospitals of about target records
// each, in file order, and appends them to units.
void BuildUnits(const CDataSet& data, int target, std::vector<CUnit>& units);

// Replaces every unit of more than target + (its first record) / kLateSlack
// records by a HospitalsOnly unit of the same records followed by pieces of
// at most that many records, in record order.  A thread computes and formats
// a record in about the time the writer and the disk take for a dozen
// records' lines (60 variables on 15 cores: about 1.2 against 0.1 us), so a
// unit R records into the file is done before the writer wants its lines
// when it holds no more than about R / 12 records beyond the first ones;
// the units near the start are the ones that would keep the writer waiting.
constexpr int kLateSlack = 16;
void SplitEarlyUnits(int target, std::vector<CUnit>& units);

}  // namespace engine
