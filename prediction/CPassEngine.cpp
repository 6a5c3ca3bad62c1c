// CPassEngine.cpp - the imputation passes of both rate stages, split across threads
//
// The coordinator: cuts the hospitals into units, places each unit in the
// random stream, and hands the units to one worker per thread in file order.
#include "prediction/CPassEngine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "input/CDataSet.h"
#include "library/ParallelFor.h"
#include "library/ThreadCount.h"
#include "numerics/CRandomStream.h"
#include "prediction/CPassObserver.h"
#include "prediction/CRecordSink.h"
#include "prediction/engine/CDrawPlan.h"
#include "prediction/engine/CUnit.h"
#include "prediction/engine/CUnitWorker.h"

namespace engine {

void BuildUnits(const CDataSet& data, int target, std::vector<CUnit>& units)
{
    CUnit unit;
    for (int h = 0; h < data.nHospitals; ++h) {
        if (unit.endHospital == unit.firstHospital) {
            unit.firstHospital = h;
            unit.firstRecord = data.hospitalStart[h];
        }
        unit.endHospital = h + 1;
        unit.endRecord = data.hospitalStart[h + 1];
        if (unit.endRecord - unit.firstRecord >= target || h + 1 == data.nHospitals) {
            units.push_back(unit);
            unit = CUnit();
        }
    }
}

void SplitEarlyUnits(int target, std::vector<CUnit>& units)
{
    std::vector<CUnit> split;
    split.reserve(units.size());
    for (const CUnit& unit : units) {
        const int most = target + unit.firstRecord / kLateSlack;
        if (unit.RecordCount() <= most) {
            split.push_back(unit);
            continue;
        }
        CUnit hospitals = unit;
        hospitals.stages = EUnitStages::HospitalsOnly;
        split.push_back(hospitals);
        const int pieces = (unit.RecordCount() + most - 1) / most;
        for (int k = 0; k < pieces; ++k) {
            CUnit piece = unit;
            piece.stages = EUnitStages::RecordsOnly;
            piece.firstRecord = unit.firstRecord + static_cast<int>(static_cast<long long>(unit.RecordCount()) * k / pieces);
            piece.endRecord = unit.firstRecord + static_cast<int>(static_cast<long long>(unit.RecordCount()) * (k + 1) / pieces);
            split.push_back(piece);
        }
    }
    units.swap(split);
}

}  // namespace engine

namespace {

using engine::CUnit;

constexpr int kUnitsPerThread = 16;
constexpr int kMostUnitRecords = 1024;

// Enough units for an even spread over the threads, each small enough that
// its tables and sums stay in a core's cache across the passes (and its
// record lines, written as soon as it is done, in a few megabytes), and big
// enough that its jumps are nothing beside its draws.
int UnitRecords(const CDataSet& data, int threads) noexcept
{
    const int wide = std::max(1, (4 << 20) / std::max(1, 4 * data.nVariables + 64));  // records of about 4 MB of text
    return std::max(1, std::min({kMostUnitRecords, wide, std::max(64, data.nRecords / std::max(1, threads * kUnitsPerThread))}));
}

// Pieces draw their records' hospital stage once more, which pays only where
// threads would otherwise wait for the writer: when a sink takes the records
// in order as they are done, with many threads, and for a file small enough
// that the wait for the first lines is a good part of the run (its units
// are an even spread over the threads, none of them at the largest size).
// On 5 x 10^6 records the pieces cost more than they saved (15 cores,
// alternated, loaded machine: 1.06x).
constexpr int kFewestThreadsToSplit = 8;

bool SplitsEarlyUnits(const CDataSet& data, int threads, const CRecordSink* sink) noexcept
{
    const long long smallFile = static_cast<long long>(threads) * kUnitsPerThread * kMostUnitRecords;
    return sink != nullptr && sink->TakesRecordsInOrder() && threads >= kFewestThreadsToSplit &&
           data.nRecords < smallFile;
}

// The record arrays are large; when the passes run, every unit writes its own
// records' slots, so they are left unconstructed here, and when a sink takes
// the figures they are not made at all.
void SizeRates(const CDataSet& data, CHospitalRates& hospitalRates, CRecordRates& recordRates, bool unitsWriteRecords,
               bool sinkTakesRecords)
{
    ResetRates(data, hospitalRates);
    for (auto& figure : recordRates.figures) {
        if (unitsWriteRecords && sinkTakesRecords) figure.SetSize(0);
        else if (unitsWriteRecords) figure.SetSizeForOverwrite(data.nRecords);
        else ResetAverages(figure, data.nRecords);
    }
}

// Hands out the units in file order: a record sink holds back later ranges
// while it waits for the next one of its file, so the unit of that range must
// always be in progress.  (Starting big units ahead of their turn leaves the
// units in between to too few threads once the sink's queue is full.)
class CUnitQueue {
public:
    explicit CUnitQueue(const std::vector<CUnit>& units) : m_units(units) {}

    // The next unit to work on, or nullptr when none is left or one failed.
    const CUnit* Take()
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        if (m_failed || m_next == m_units.size()) return nullptr;
        return &m_units[m_next++];
    }

    // Keeps the first failure; no unit is handed out after it.
    void Fail(std::exception_ptr failure)
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        if (!m_failure) m_failure = failure;
        m_failed = true;
    }

    void Rethrow() const
    {
        if (m_failure) std::rethrow_exception(m_failure);
    }

private:
    const std::vector<CUnit>& m_units;
    std::size_t m_next = 0;
    bool m_failed = false;
    std::exception_ptr m_failure;
    std::mutex m_lock;
};

// Each thread keeps one worker, whose storage serves unit after unit.  A
// failed unit never reaches the sink, so a sink waiting for it is told.
CPassTimes RunUnits(const engine::CPassJob& job, const std::vector<CUnit>& units, int threads)
{
    CUnitQueue queue(units);
    CPassTimes times;
    std::mutex timesLock;
    Qor::ParallelFor(static_cast<std::size_t>(std::max(1, threads)), threads, [&](std::size_t, int) {
        try {
            engine::CUnitWorker worker(job);
            for (const CUnit* unit = queue.Take(); unit != nullptr; unit = queue.Take()) worker.Process(*unit);
            const std::lock_guard<std::mutex> lock(timesLock);
            times.planning += worker.Times().planning;
            times.hospitalStage += worker.Times().hospitalStage;
            times.recordStage += worker.Times().recordStage;
        } catch (...) {
            queue.Fail(std::current_exception());
            if (job.sink != nullptr) job.sink->OnFailure(std::current_exception());
        }
    });
    queue.Rethrow();
    return times;
}

}  // namespace

void ComputeRates(const CPredictionInput& in, CHospitalRates& hospitalRates, CRecordRates& recordRates,
                  const CRateOptions& options)
{
    const CDataSet& data = in.data;
    const int passes = PassCount(data, options.nDraws);
    SizeRates(data, hospitalRates, recordRates, passes > 0, options.sink != nullptr);
    if (passes <= 0) return;
    const int threads = options.threads > 0 ? options.threads : Qor::AvailableThreads();
    std::vector<CUnit> units;
    const int target = UnitRecords(data, threads);
    engine::BuildUnits(data, target, units);
    if (SplitsEarlyUnits(data, threads, options.sink)) engine::SplitEarlyUnits(target, units);
    const std::uint64_t drawsPerPass = engine::SetDrawOffsets(data, units, threads);
    engine::CPassJob job(in, passes, hospitalRates, recordRates, options.observer, options.sink);
    job.streams = engine::CStreamPlan::Of(in.random, drawsPerPass, passes);
    const CPassTimes times = RunUnits(job, units, threads);
    in.random = job.streams.end;
    if (options.observer != nullptr) options.observer->OnTimes(times);
}

CRecordFigures FiguresOf(const CRecordRates& rates, int first) noexcept
{
    CRecordFigures figures;
    for (int f = 0; f < kFigureCount; ++f) figures.figures[f] = rates.figures[f].GetData() + first;
    return figures;
}
