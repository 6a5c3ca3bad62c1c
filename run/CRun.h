// CRun.h - one run: the stages in their fixed order, and what they read and produce
//
// The stages of poarates, each started when the one before it returned:
//   1 read the control file,
//   2 check the output names, create and lock the output directory, open the log,
//   3 read the data file,
//   4 read the coefficient file,
//   5 align the data's variables with the coefficient rows,
//   6 compute the rates,
//   7 write the hospital and record results.
// Every output is written under a temporary name and published at the end of
// a successful run, the log last (see library/COutputSet.h).  The first
// exception ends the run; Fail then removes the results' temporaries, so the
// previous results stay, and publishes the log, which holds every message up
// to the failure and the error line.  The sampler and the report share stages
// 1 to 5 (the sampler reads its control file itself) and go their own way
// after them.
//
// A program's own result files: each is declared with AddResult before
// ReadInputs, which refuses its name when it is not a plain file name, would
// replace an input or another output (the messages come from its role, see
// run/OutputRoles.h); it is written to ResultPath(index), closed, and reaches
// its name when Publish ends the run.
//
// The run holds no random stream of its own: stage 6 draws from the one it is
// given, the record stage continuing where the hospital stage left it, so a
// fresh stream gives the same bytes every time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "input/CDataSet.h"
#include "input/CRunLog.h"
#include "library/COutputSet.h"
#include "library/CString.h"
#include "prediction/CCoefficientStore.h"
#include "prediction/CPassEngine.h"
#include "prediction/CPassObserver.h"
#include "prediction/CRates.h"
#include "run/CRunSettings.h"

class CPassObserver;
class CRandomStream;
class CRun;

enum class ERunStage { ReadControl, OpenLog, ReadData, ReadCoefficients, Align, ComputeRates, WriteResults };

struct CRunOptions {
    enum class ERates {
        // The pass engine on every allowed thread.
        Engine,
        // The hospital stage, then the record stage, pass by pass and record by
        // record on one thread, the record keys read again from the data file:
        // the evaluation that the engine must equal byte for byte.
        Straightforward,
    };

    ERates rates = ERates::Engine;
    int threads = 0;                    // the engine's threads; 0: every core the process may use
    bool overlapWriting = true;         // the engine's record results written while later records are computed
    CPassObserver* observer = nullptr;  // hears every pass of the engine
    // ComputeRates alone: takes the record figures, which RecordRates then
    // lacks, for a caller that needs only the hospital rates.
    CRecordSink* recordSink = nullptr;
    std::function<void(ERunStage, const CRun&)> onStageDone;  // told after each stage
};

class CRecordResultsStream;

class CRun {
public:
    CRun();
    ~CRun();
    CRun(const CRun&) = delete;
    CRun& operator=(const CRun&) = delete;

    // Stages 1 to 7, then closes the log.
    void Execute(const Qor::CString& controlFile, CRandomStream& random, const CRunOptions& options = {});

    // Stage 1: the control file's eight fields; creates nothing.
    void ReadControl(const Qor::CString& controlFile, const CRunOptions& options = {});
    // Stage 1 for a program that reads the control file itself.
    void UseSettings(const Qor::CString& controlFile, const CRunSettings& settings);
    // Declares a result file of the program inside the output directory, with
    // the messages that refuse its name; returns its index for ResultPath.
    // Results are published in the order declared.
    int AddResult(const Qor::CString& name, const Qor::COutputRole& role);
    // A result that a setting turned off: its file from an earlier run is
    // removed when this run's files are published.
    void RetireResult(const Qor::CString& name, const Qor::COutputRole& role);
    // Stages 2 to 5, the log named logFile inside the output directory.
    void ReadInputs(const Qor::CString& logFile, const Qor::COutputRole& logRole, const CRunOptions& options = {});
    // Where a declared result is written until the run is published.
    const Qor::CString& ResultPath(int index) const { return m_outputs.WritePath(index); }
    // Where the log is written until the run is published.
    const Qor::CString& LogPath() const { return m_outputs.WritePath(m_logOutput); }
    // Closes the log and gives every output its name, the log last.
    void Publish();
    // Ends a failed run: the results' temporaries go, the log is published
    // with "Error: " errorText as its last line.
    void Fail(const char* errorText) noexcept { m_outputs.Fail(errorText); }
    // Stage 6 alone, for a program that writes files of its own.
    void ComputeRates(CRandomStream& random, const CRunOptions& options = {});
    // Stages 6 and 7.
    void ComputeAndWriteResults(CRandomStream& random, const CRunOptions& options = {});
    // Closes the log; throws CFileException when a write to it failed.
    void CloseLog() { m_log.Close(); }

    const CRunSettings& Settings() const noexcept { return m_settings; }
    CRunLog& Log() noexcept { return m_log; }
    // The data set; the rates and the sampler overwrite its imputed value bits.
    CDataSet& Data() noexcept { return m_data; }
    const CDataSet& Data() const noexcept { return m_data; }
    const CCoefficientStore& Coefficients() const noexcept { return m_coefficients; }
    const CHospitalRates& HospitalRates() const noexcept { return m_hospitalRates; }
    // Time of the engine's steps in stage 6, summed over the threads.
    const CPassTimes& PassTimes() const noexcept { return m_passTimes; }

private:
    CPredictionInput Input(CRandomStream& random) noexcept { return {m_data, m_coefficients, random}; }
    void Done(ERunStage stage, const CRunOptions& options) const;
    // An output as errors name it: its final path, not the one written to.
    std::string Shown(const Qor::CString& name) const;
    void ComputeStraightforward(CRandomStream& random, const CRunOptions& options);
    void ComputeThenWrite(CRandomStream& random, const CRunOptions& options);
    void ComputeWhileWriting(CRandomStream& random, const CRunOptions& options);

    Qor::CString m_controlFile;
    Qor::COutputSet m_outputs;
    int m_hospitalOutput = -1;
    int m_recordOutput = -1;
    int m_logOutput = -1;
    CRunLog m_log;
    CRunSettings m_settings;
    CDataSet m_data;
    CCoefficientStore m_coefficients;
    CHospitalRates m_hospitalRates;
    CRecordRates m_recordRates;
    CPassTimes m_passTimes;
    // Lives as long as the run: a successful run ends without handing the
    // stream's megabytes of text back page by page (see main).
    std::unique_ptr<CRecordResultsStream> m_recordStream;
};
