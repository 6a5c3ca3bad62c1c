// CUnitWorker.h - both rate stages of one unit of hospitals at a time
//
// A worker builds the unit's row table and draw plan, runs the hospital
// stage's passes, and hands the values they drew to the record stage, which
// continues from them.  Each thread keeps one worker, whose storage serves
// unit after unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "prediction/CAverage.h"
#include "prediction/CPassObserver.h"
#include "prediction/engine/CDrawPlan.h"
#include "prediction/engine/CRowTable.h"
#include "prediction/engine/CStageSums.h"
#include "prediction/engine/CUnit.h"

class CRecordSink;
struct CHospitalRates;
struct CPredictionInput;
struct CRecordRates;

namespace engine {

// The shared, read-only view of a computation, and where its figures go.
struct CPassJob {
    CPassJob(const CPredictionInput& in, int passes, CHospitalRates& hospitalRates, CRecordRates& recordRates,
             CPassObserver* observer, CRecordSink* sink);

    CRowModels models;
    int passes;
    CStreamPlan streams;
    CHospitalRates& hospitals;
    CRecordRates& records;
    CPassObserver* observer;  // null, or one that watches the passes
    CRecordSink* sink;
};

class CUnitWorker {
public:
    explicit CUnitWorker(const CPassJob& job) : m_job(job), m_table(job.models) {}

    // The stages of one unit that it asks for, timed.
    void Process(const CUnit& unit);
    const CPassTimes& Times() const noexcept { return m_times; }
    // The draws of one pass of the unit last built.
    std::size_t DrawsPerPass() const noexcept { return m_plan.DrawCount(); }

    // The unit's row table and draw plan; values become the records' values
    // as read.
    void Build(const CUnit& unit, CUnitValues& values);
    // The hospital stage's passes, from the values as read; values are left
    // as its last pass drew them.
    void RunHospitalStage(const CUnit& unit, CUnitValues& values);
    // The same draws, without the hospital figures (for a piece of a unit).
    void DrawHospitalStage(const CUnit& unit, CUnitValues& values);
    // The record stage's passes, starting from the values the hospital
    // stage's last pass drew; its figures go to the sink or the record rates.
    void RunRecordStage(const CUnit& unit, CUnitValues& drawnByHospitalStage);

private:
    CPassView View(const CUnitValues& values) const noexcept
    {
        return {m_table.Rows(), values.current.data(), values.p.data(), m_table.Outcomes()};
    }
    void ObservePass(const CUnit& unit, int pass, const CUnitValues& values);
    void Observe(int pass, int h, int first, int end, const CUnitValues& values);
    void FinishHospitals(const CUnit& unit);
    void HandOn(const CUnit& unit);

    const CPassJob& m_job;
    CRowTable m_table;
    CDrawPlan m_plan;
    CUnitValues m_values;
    CRecordSums m_recordSums;
    std::vector<int> m_hospitalStarts;  // the unit's hospitals' first records within it, and its end
    std::vector<std::uint32_t> m_drawnP;  // the unit's records whose POA flag is drawn
    CFixedP0 m_fixedP0;
    std::vector<CAverage> m_figures[kFigureCount];  // the unit's record figures, when they go to a sink
    std::vector<double> m_observed[kRowFigures];    // observer arrays of one hospital, by row slot
    std::vector<unsigned char> m_observedP0;
    CPassTimes m_times;
};

}  // namespace engine
