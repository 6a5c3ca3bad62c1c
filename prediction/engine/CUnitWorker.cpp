// CUnitWorker.cpp - both rate stages of one unit of hospitals at a time
#include "prediction/engine/CUnitWorker.h"

#include <algorithm>
#include <chrono>

#include "input/CDataSet.h"
#include "prediction/CRates.h"
#include "prediction/CRecordSink.h"

namespace engine {

CPassJob::CPassJob(const CPredictionInput& in, int passes_, CHospitalRates& hospitalRates, CRecordRates& recordRates,
                   CPassObserver* observer_, CRecordSink* sink_)
    : models(in),
      passes(passes_),
      hospitals(hospitalRates),
      records(recordRates),
      observer(observer_ != nullptr && observer_->WatchesPasses() ? observer_ : nullptr),
      sink(sink_)
{
}

void CUnitWorker::Process(const CUnit& unit)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Build(unit, m_values);
    const auto planned = Clock::now();
    if (unit.stages == EUnitStages::RecordsOnly) DrawHospitalStage(unit, m_values);
    else RunHospitalStage(unit, m_values);
    const auto hospitals = Clock::now();
    if (unit.stages != EUnitStages::HospitalsOnly) RunRecordStage(unit, m_values);
    const auto records = Clock::now();
    m_times.planning += std::chrono::duration<double>(planned - start).count();
    m_times.hospitalStage += std::chrono::duration<double>(hospitals - planned).count();
    m_times.recordStage += std::chrono::duration<double>(records - hospitals).count();
}

void CUnitWorker::Build(const CUnit& unit, CUnitValues& values)
{
    m_table.Build(unit, values);
    m_plan.Build(m_table);
    // A piece holds part of its hospitals' records and adds none of their figures.
    if (unit.stages == EUnitStages::RecordsOnly) return;
    const CDataSet& data = m_job.models.Data();
    m_hospitalStarts.clear();
    for (int h = unit.firstHospital; h <= unit.endHospital; ++h) {
        m_hospitalStarts.push_back(data.hospitalStart[h] - unit.firstRecord);
    }
    m_drawnP.clear();
    for (const CIncomplete& record : m_table.Incomplete()) {
        if (record.pMissing) m_drawnP.push_back(static_cast<std::uint32_t>(record.record));
    }
    m_fixedP0.Build(unit.endHospital - unit.firstHospital, m_hospitalStarts.data(), m_drawnP, values.p.data(),
                    m_table.Outcomes());
}

// The last records of a pass that one hospital alone adds are added beside
// the next pass's draws, which do not wait on them.  After the first pass,
// a pass moves only the records whose draws changed.
void CUnitWorker::RunHospitalStage(const CUnit& unit, CUnitValues& values)
{
    CHospitalRates& rates = m_job.hospitals;
    CRandomStream passStart = CStreamPlan::UnitStart(m_job.streams.hospitalStart, unit);
    CLoneChain tail;
    bool tailLeft = false;
    for (int pass = 0; pass < m_job.passes; ++pass) {
        if (pass == 0) {
            m_plan.DrawPass(passStart, m_table, values);
        } else if (tailLeft) {
            m_plan.StepNextDraws(passStart, tail);
            EndTailPass(rates, tail);
            m_plan.ApplyChanges(m_table, values);
        } else {
            m_plan.DrawNextPass(passStart, m_table, values);
        }
        tailLeft = AddHospitalsPassLeavingTail(rates, unit.firstHospital, unit.endHospital, m_hospitalStarts.data(),
                                               View(values), m_table.ZPredictions(), pass == 0, &m_fixedP0, tail);
        ObservePass(unit, pass, values);
        passStart.Jump(m_job.streams.passJump);
    }
    if (tailLeft) {
        tail.Add(0, tail.count);
        EndTailPass(rates, tail);
    }
    FinishHospitals(unit);
}

void CUnitWorker::ObservePass(const CUnit& unit, int pass, const CUnitValues& values)
{
    if (m_job.observer == nullptr) return;
    for (int h = unit.firstHospital; h < unit.endHospital; ++h) {
        const int at = h - unit.firstHospital;
        Observe(pass, h, m_hospitalStarts[at], m_hospitalStarts[at + 1], values);
    }
}

void CUnitWorker::FinishHospitals(const CUnit& unit)
{
    CHospitalRates& rates = m_job.hospitals;
    for (int h = unit.firstHospital; h < unit.endHospital; ++h) {
        for (auto& observed : rates.observed) observed[h].Finish();
        for (const CModelFigure& figure : kModelFigures) {
            if (PerHospital(figure)) rates.figures[figure.figure][h].Finish();
        }
    }
}

// The values of a piece's records as the hospital stage's last pass leaves
// them; the unit the piece is cut from adds up the hospital figures.
void CUnitWorker::DrawHospitalStage(const CUnit& unit, CUnitValues& values)
{
    CRandomStream passStart = CStreamPlan::UnitStart(m_job.streams.hospitalStart, unit);
    for (int pass = 0; pass < m_job.passes; ++pass) {
        if (pass == 0) m_plan.DrawPass(passStart, m_table, values);
        else m_plan.DrawNextPass(passStart, m_table, values);
        passStart.Jump(m_job.streams.passJump);
    }
}

// Hands the observer the figures this pass added for one hospital, the
// unit's records [first, end).
void CUnitWorker::Observe(int pass, int h, int first, int end, const CUnitValues& values)
{
    const auto count = static_cast<std::size_t>(end - first);
    for (auto& predictions : m_observed) predictions.resize(count);
    m_observedP0.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const auto i = static_cast<std::size_t>(first) + k;
        const CRowPrediction& v = m_table.Row(values.current[i]);
        for (int slot = 0; slot < kRowFigures; ++slot) m_observed[slot][k] = v.value[slot];
        m_observedP0[k] = values.p[i] == 0 ? 1 : 0;
    }
    CHospitalPass figures;
    figures.pass = pass;
    figures.hospital = h;
    figures.firstRecord = m_job.models.Data().hospitalStart[h];
    figures.count = end - first;
    for (int slot = 0; slot < kRowFigures; ++slot) {
        const EFigure figure = kRowFigureList[static_cast<std::size_t>(slot)];
        if (PerHospital(kModelFigures[figure])) figures.predictions[figure] = m_observed[slot].data();
    }
    figures.p0 = m_observedP0.data();
    m_job.observer->OnHospitalPass(figures);
}

// Complete records contribute in the first pass only: their values cannot
// change between passes.  The later passes are drawn a block at a time, and
// each record then runs through the block's passes with its sums at hand.
void CUnitWorker::RunRecordStage(const CUnit& unit, CUnitValues& drawnByHospitalStage)
{
    CUnitValues& values = drawnByHospitalStage;
    // The rows of the values that came in, whatever drew them: the first pass
    // draws the POA flags from them.  A direct record's rows follow its row
    // words; a tabulated record's row may not be made yet.
    for (const std::uint32_t direct : m_table.Direct()) m_table.PutDirectRows(m_table.Incomplete()[direct], values);
    const std::vector<std::uint32_t>& tabulated = m_table.Tabulated();
    for (const std::uint32_t i : tabulated) m_table.EnsureRow(i, values.current[i], values.p[i]);
    m_recordSums.Begin(unit.RecordCount(), m_table.ZPredictions());
    CRandomStream passStart = CStreamPlan::UnitStart(m_job.streams.recordStart, unit);
    m_plan.DrawPass(passStart, m_table, values);
    passStart.Jump(m_job.streams.passJump);
    const CPassView view = View(values);
    for (int i = 0; i < unit.RecordCount(); ++i) m_recordSums.Add(i, view);
    for (int pass = 1; pass < m_job.passes; pass += kBlockPasses) {
        const int block = std::min(kBlockPasses, m_job.passes - pass);
        m_plan.DrawBlock(passStart, m_job.streams.passJump, block);
        for (int b = 0; b < block; ++b) passStart.Jump(m_job.streams.passJump);
        m_plan.AddBlock(block, m_table, values, m_recordSums);
    }
    HandOn(unit);
}

// The unit's record figures go to the sink from the worker's own arrays, or
// into the record rates.
void CUnitWorker::HandOn(const CUnit& unit)
{
    const CDataSet& data = m_job.models.Data();
    CRecordRates& rates = m_job.records;
    CAverage* targets[kFigureCount];
    const bool toSink = m_job.sink != nullptr;
    const int base = toSink ? unit.firstRecord : 0;  // record of entry 0 of the targets
    for (int f = 0; f < kFigureCount; ++f) {
        if (toSink) m_figures[f].resize(static_cast<std::size_t>(unit.RecordCount()));
        targets[f] = toSink ? m_figures[f].data() : rates.figures[f].GetData();
    }
    for (int r = unit.firstRecord; r < unit.endRecord; ++r) {
        m_recordSums.Finish(r - unit.firstRecord, data.incomplete.GetBit(r) ? m_job.passes : 1, targets, r - base);
    }
    if (toSink) {
        CRecordFigures handed;
        for (int f = 0; f < kFigureCount; ++f) handed.figures[f] = m_figures[f].data();
        m_job.sink->OnRecordsDone(unit.firstRecord, unit.endRecord, handed);
    }
}

}  // namespace engine
