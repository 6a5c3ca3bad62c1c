// CRun.cpp - the stages of a run in their fixed order
#include "run/CRun.h"

#include "library/ErrorDetail.h"
#include "numerics/CRandomStream.h"
#include "output/ResultWriters.h"
#include "prediction/CPassEngine.h"
#include "prediction/CPassObserver.h"
#include "run/InputChecks.h"
#include "run/OutputRoles.h"
#include "run/VariableAlignment.h"

namespace {

// Hands the engine's passes on to the caller's observer, if any, and keeps
// the engine's step times for the run; they stay 0 when no pass runs.
class CTimesKeeper final : public CPassObserver {
public:
    CTimesKeeper(CPassObserver* caller, CPassTimes& times) : m_caller(caller), m_times(times) { m_times = {}; }

    bool WatchesPasses() const noexcept override { return m_caller != nullptr && m_caller->WatchesPasses(); }
    void OnHospitalPass(const CHospitalPass& figures) override { m_caller->OnHospitalPass(figures); }
    void OnTimes(const CPassTimes& times) override
    {
        m_times = times;
        if (m_caller != nullptr) m_caller->OnTimes(times);
    }

private:
    CPassObserver* m_caller;
    CPassTimes& m_times;
};

}  // namespace

CRun::CRun() = default;

CRun::~CRun() = default;

void CRun::Execute(const Qor::CString& controlFile, CRandomStream& random, const CRunOptions& options)
{
    ReadControl(controlFile, options);
    m_hospitalOutput = AddResult(m_settings.hospitalResultsFile, kHospitalResultsRole);
    m_recordOutput = AddResult(m_settings.recordResultsFile, kRecordResultsRole);
    ReadInputs(m_settings.logFile, kRunLogRole, options);
    WarnIfNoPasses(m_settings, m_data, m_log);
    ComputeAndWriteResults(random, options);
    Publish();
}

void CRun::ReadControl(const Qor::CString& controlFile, const CRunOptions& options)
{
    m_controlFile = controlFile;
    m_settings.Read(controlFile);
    Done(ERunStage::ReadControl, options);
}

void CRun::UseSettings(const Qor::CString& controlFile, const CRunSettings& settings)
{
    m_controlFile = controlFile;
    m_settings = settings;
}

int CRun::AddResult(const Qor::CString& name, const Qor::COutputRole& role) { return m_outputs.AddResult(name, role); }

void CRun::RetireResult(const Qor::CString& name, const Qor::COutputRole& role) { m_outputs.AddRetired(name, role); }

void CRun::ReadInputs(const Qor::CString& logFile, const Qor::COutputRole& logRole, const CRunOptions& options)
{
    m_logOutput = m_outputs.AddLog(logFile, logRole);
    m_outputs.Check(m_settings.outputDirectory, {m_controlFile, m_settings.dataFile, m_settings.coefficientFile});
    m_outputs.Begin();
    m_log.Open(LogPath(), m_settings.OutputPath(logFile));
    Done(ERunStage::OpenLog, options);
    try {
        m_data.Read(m_settings, m_log);
        Done(ERunStage::ReadData, options);
        ReadCoefficients(m_settings.coefficientFile, m_coefficients);
    } catch (Qor::CException& error) {
        NoteUnresolvedInputPath(m_settings, error);
        throw;
    }
    Done(ERunStage::ReadCoefficients, options);
    AlignVariables(m_data, m_coefficients, m_log);
    Done(ERunStage::Align, options);
}

void CRun::ComputeRates(CRandomStream& random, const CRunOptions& options)
{
    CTimesKeeper keeper(options.observer, m_passTimes);
    ::ComputeRates(Input(random), m_hospitalRates, m_recordRates,
                   {.nDraws = m_settings.nDraws, .threads = options.threads, .observer = &keeper, .sink = options.recordSink});
    Done(ERunStage::ComputeRates, options);
}

void CRun::ComputeAndWriteResults(CRandomStream& random, const CRunOptions& options)
{
    if (options.rates == CRunOptions::ERates::Straightforward) ComputeStraightforward(random, options);
    else if (!options.overlapWriting) ComputeThenWrite(random, options);
    else ComputeWhileWriting(random, options);
}

void CRun::Publish()
{
    CloseLog();
    m_outputs.Publish();
}

std::string CRun::Shown(const Qor::CString& name) const
{
    return Qor::OutputFile(m_settings.OutputPath(name).GetText());
}

void CRun::Done(ERunStage stage, const CRunOptions& options) const
{
    if (options.onStageDone) options.onStageDone(stage, *this);
}

void CRun::ComputeStraightforward(CRandomStream& random, const CRunOptions& options)
{
    const CPredictionInput input = Input(random);
    m_hospitalRates.Compute(input, m_settings.nDraws);
    m_recordRates.Compute(input, m_settings.nDraws);
    m_passTimes = CPassTimes{};
    Done(ERunStage::ComputeRates, options);
    Qor::OnFile(Shown(m_settings.hospitalResultsFile),
                [&] { WriteHospitalResults(ResultPath(m_hospitalOutput), m_hospitalRates); });
    Qor::OnFile(Shown(m_settings.recordResultsFile), [&] {
        WriteRecordResults(ResultPath(m_recordOutput), m_settings.dataFile, m_data, m_recordRates);
    });
    Done(ERunStage::WriteResults, options);
}

void CRun::ComputeThenWrite(CRandomStream& random, const CRunOptions& options)
{
    ComputeRates(random, options);
    Qor::OnFile(Shown(m_settings.hospitalResultsFile),
                [&] { WriteHospitalResults(ResultPath(m_hospitalOutput), m_hospitalRates); });
    Qor::OnFile(Shown(m_settings.recordResultsFile),
                [&] { WriteRecordResults(ResultPath(m_recordOutput), m_data.keys, m_data, m_recordRates); });
    Done(ERunStage::WriteResults, options);
}

void CRun::ComputeWhileWriting(CRandomStream& random, const CRunOptions& options)
{
    Qor::CTextFile hospitals;
    const std::string shownHospitals = Shown(m_settings.hospitalResultsFile);
    Qor::OnFile(shownHospitals, [&] { hospitals.Open(ResultPath(m_hospitalOutput).GetText(), Qor::CTextFile::modeWrite); });
    m_recordStream = std::make_unique<CRecordResultsStream>(ResultPath(m_recordOutput), m_data.keys, m_data, m_recordRates);
    CRecordResultsStream& records = *m_recordStream;
    CTimesKeeper keeper(options.observer, m_passTimes);
    ::ComputeRates(Input(random), m_hospitalRates, m_recordRates,
                   {.nDraws = m_settings.nDraws, .threads = options.threads, .observer = &keeper, .sink = &records});
    Done(ERunStage::ComputeRates, options);
    Qor::OnFile(shownHospitals, [&] {
        WriteHospitalResults(hospitals, m_hospitalRates);
        hospitals.Close();
    });
    Qor::OnFile(Shown(m_settings.recordResultsFile), [&] { records.Finish(); });
    Done(ERunStage::WriteResults, options);
}
