// StoredPasses.h - a report run's inputs read and its passes run into a pass store, for the benches
//
// The benches of the report's stages after the passes start where the report
// does: the control file and inputs read, every pass run with a CPassStore
// keeping its predictions.  The run's log is closed and published by Finish.
#pragma once

#include "bench/BenchTimes.h"
#include "numerics/CRandomStream.h"
#include "prediction/CRates.h"
#include "report/CPassStore.h"
#include "report/CReportRun.h"
#include "run/CRun.h"
#include "run/OutputRoles.h"

namespace bench {

class CStoredPasses {
public:
    explicit CStoredPasses(const char* controlFile)
        : m_passes(ReadInputs(m_run, controlFile)),
          m_store(m_run.Data(), m_passes)
    {
        CRunOptions rates;
        rates.observer = &m_store;
        const auto start = Clock::now();
        m_run.ComputeRates(m_random, rates);
        m_passSeconds = SecondsSince(start);
    }

    CRun& Run() noexcept { return m_run; }
    const CPassStore& Store() const noexcept { return m_store; }
    int Passes() const noexcept { return m_passes; }
    double PassSeconds() const noexcept { return m_passSeconds; }
    void Finish()
    {
        m_run.CloseLog();
        m_run.Publish();
    }

private:
    static int ReadInputs(CRun& run, const char* controlFile)
    {
        run.ReadControl(Qor::CString(controlFile));
        run.ReadInputs(Qor::CString(kReportLogFile), kReportLogRole);
        return PassCount(run.Data(), run.Settings().nDraws);
    }

    CRun m_run;
    CRandomStream m_random;
    int m_passes;
    CPassStore m_store;
    double m_passSeconds = 0.0;
};

}  // namespace bench
