// CReportRun.cpp - the report program's run: the run of poarates, watched pass by pass, then the report files
#include "report/CReportRun.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/CException.h"
#include "library/CThreadGroup.h"
#include "library/CWorkerPool.h"
#include "library/ErrorDetail.h"
#include "library/ThreadCount.h"
#include "numerics/CRandomStream.h"
#include "prediction/CRecordSink.h"
#include "report/CHospitalCollector.h"
#include "report/CHospitalFigures.h"
#include "report/CaterpillarPlot.h"
#include "report/Concurrently.h"
#include "report/CObserverPair.h"
#include "report/CPassStore.h"
#include "report/CPopulationAssessment.h"
#include "report/FunnelLimits.h"
#include "report/FunnelPlot.h"
#include "report/HtmlReport.h"
#include "report/ReportText.h"
#include "report/ShrunkenRatios.h"
#include "report/SummaryWriter.h"
#include "run/CRun.h"
#include "run/InputChecks.h"
#include "run/OutputRoles.h"

namespace {

std::vector<const char*> ReportFileNames()
{
    std::vector<const char*> names = {kSummaryFile,        kHtmlFile,         kReportLogFile,
                                      kOverdispersionFile, kFunnelLimitsFile, kRandomEffectsFile};
    for (int k = 0; k < kPopulations; ++k) names.push_back(FunnelPlotFileName(static_cast<EPopulation>(k)));
    return names;
}

void CheckOutputNames(const CRunSettings& settings)
{
    struct CField {
        const Qor::CString& name;
        const char* shown;  // as the detail of the error names it
    };
    const CField fields[] = {{settings.hospitalResultsFile, "field 6 (hospital results)"},
                             {settings.recordResultsFile, "field 7 (record results)"},
                             {settings.logFile, "field 8 (run log)"}};
    for (const char* name : ReportFileNames()) {
        const Qor::CString ours(name);
        for (const CField& field : fields) {
            if (ours != field.name) continue;
            throw Qor::CException("An output name of the control file is one of the report's own file names",
                                  std::string(field.shown) + " " + Qor::QuoteValue(name));
        }
    }
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The report's result files, declared with the run in the order of
// ReportFileNames (published in that order, the log last).
class CReportOutputs {
public:
    explicit CReportOutputs(CRun& run) : m_run(run)
    {
        for (const char* name : ReportFileNames()) {
            if (std::strcmp(name, kReportLogFile) != 0) m_index[name] = run.AddResult(Qor::CString(name), kReportFileRole);
        }
    }

    // Where the file is written until the run is published.
    std::string Path(const char* name) const { return m_run.ResultPath(m_index.at(name)).GetText(); }

    // Hands write the file's temporary path; a failure that names no file yet
    // names this one by its final path, as the user knows it.
    template <class Writer>
    void Write(const char* name, Writer&& write) const
    {
        const Qor::CString shown = m_run.Settings().OutputPath(Qor::CString(name));
        Qor::OnFile(Qor::OutputFile(shown.GetText()), [&] { write(Path(name)); });
    }

private:
    const CRun& m_run;
    std::map<std::string, int> m_index;
};

// The report writes no record results: the engine's record figures are let
// go range by range instead of held for a million records.
class CDroppedRecords final : public CRecordSink {
public:
    void OnRecordsDone(int, int, const CRecordFigures&) noexcept override {}
    void OnFailure(std::exception_ptr) noexcept override {}
};

// The page's facts; the log and the random-effects section come later.
CReportContext ContextOf(const CRun& run, const Qor::CString& controlFile, int passes, int smallRecords)
{
    CReportContext context;
    context.controlFile = controlFile.GetText();
    context.dataFile = run.Settings().dataFile.GetText();
    context.coefficientFile = run.Settings().coefficientFile.GetText();
    context.passes = passes;
    context.records = run.Data().nRecords;
    context.smallRecords = smallRecords;
    return context;
}

// The report's files in the order they were once written one after another.
enum EWriteOrder : int {
    kWriteSummary,
    kWriteOverdispersion,
    kWriteRandomEffects,
    kWriteFunnelPlots,
    kWriteFunnelLimits = kWriteFunnelPlots + kPopulations,
    kWriteHtml,
    kWrites
};

void SyncFile(const std::string& path) noexcept
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Files are written by several tasks, some of them while the random-effects
// fits still run; whichever fails first in time, the run names the first
// failing file in the order above, as when they were written one after
// another.  Each file is written by one task, so each slot has one writer.
class CReportWrites {
public:
    explicit CReportWrites(const CReportOutputs& outputs) noexcept : m_outputs(outputs) {}

    template <class Writer>
    void Write(EWriteOrder order, const char* name, Writer&& write) noexcept
    {
        try {
            m_outputs.Write(name, write);
        } catch (...) {
            m_failures[order] = std::current_exception();
        }
    }

    // As Write, then the file is put on the disk at once, while the work
    // goes on: publishing syncs every file before the first takes its name,
    // and finds this one on the disk already.  A failure to sync shows again
    // there, on the run's own descriptor of the file.
    template <class Writer>
    void WriteAndSync(EWriteOrder order, const char* name, Writer&& write) noexcept
    {
        Write(order, name, [&](const std::string& path) {
            write(path);
            SyncFile(path);
        });
    }

    void PassOnFailure() const
    {
        for (const std::exception_ptr& failure : m_failures) {
            if (failure) std::rethrow_exception(failure);
        }
    }

private:
    const CReportOutputs& m_outputs;
    std::exception_ptr m_failures[kWrites];
};

// What the figures give without the random-effects fits.
struct CFitFreeOutputs {
    std::vector<CHospitalFigures> figures;
    std::vector<CPopulationAssessment> assessments;
    std::vector<std::string> summaryLineStarts;
    CPageParts page;
};

// Each plot is drawn once, for its file and for the page.
std::vector<std::string> WriteFunnelFiles(CReportWrites& writes, const std::vector<CHospitalFigures>& figures,
                                          const std::vector<CPopulationAssessment>& assessments)
{
    std::vector<CPopulationLimits> limits;
    std::vector<std::string> embedded;
    for (const CPopulationAssessment& a : assessments) {
        limits.push_back({a.population, &a.curves});
        CFunnelPlotSvgs svgs = FunnelPlotSvgs(figures, a);
        const auto order = static_cast<EWriteOrder>(static_cast<int>(kWriteFunnelPlots) + static_cast<int>(a.population));
        writes.WriteAndSync(order, FunnelPlotFileName(a.population),
                            [&](const std::string& path) { WriteWholeFile(path, svgs.standalone); });
        embedded.push_back(std::move(svgs.embedded));
    }
    writes.WriteAndSync(kWriteFunnelLimits, kFunnelLimitsFile,
                        [&](const std::string& path) { WriteWholeFile(path, FunnelLimitsCsv(limits)); });
    return embedded;
}

// The exact tests and all that follows from them alone: the assessments,
// the files that need nothing else, and the parts of the summary and page,
// each step's independent pieces on the exact tests' threads.
void ComputeFitFreeOutputs(const CFigureInput& input, const COverdispersionSettings& overdispersion,
                           const CReportContext& context, CReportWrites& writes, CFitFreeOutputs& out)
{
    const int threads = input.threads > 0 ? input.threads : Qor::AvailableThreads();
    out.figures = ComputeHospitalFigures(input);
    out.assessments = AssessPopulations(out.figures, overdispersion, threads);
    std::vector<std::string> plots;
    std::string table;
    Qor::PoolFor(3, threads, [&](std::size_t piece, int) {
        if (piece == 0) {
            writes.WriteAndSync(kWriteOverdispersion, kOverdispersionFile, [&](const std::string& path) {
                WriteWholeFile(path, OverdispersionCsv(out.assessments));
            });
            plots = WriteFunnelFiles(writes, out.figures, out.assessments);
        } else if (piece == 1) {
            out.summaryLineStarts = SummaryLineStarts(out.figures, out.assessments);
        } else {
            table = HtmlPageTable(context, out.figures, out.assessments);
        }
    });
    out.page = {HtmlPageStart(context, out.figures, out.assessments, plots), std::move(table)};
}

// From this many threads on, the exact tests and the outputs that need only
// them run beside the random-effects fits, on a quarter of the threads
// rounded up: with the fits' chains of passes on the rest they end about
// when the fits do, where on a fifth they outlasted them (1M records x 20
// passes on 15 cores, 4 threads against 3: the stage 200 -> 183 ms, medians
// of six traced runs).  With fewer, each runs on all threads in turn.
constexpr int kBesideThreads = 6;
constexpr int kFigureShare = 4;

int AvailableFor(const CReportOptions& options) noexcept
{
    return options.threads > 0 ? options.threads : Qor::AvailableThreads();
}

int FigureThreads(const CReportOptions& options) noexcept
{
    return (AvailableFor(options) + kFigureShare - 1) / kFigureShare;
}

CFitSettings RandomEffectsSettings(const CReportOptions& options) noexcept
{
    CFitSettings settings;
    settings.points = options.quadraturePoints;
    settings.threads = options.threads;
    return settings;
}

// The fits' record buffers, unmapped beside the writing after the fits
// rather than as the process ends.
void LetGo(std::vector<CGroupedRecords> (&spent)[kPopulations]) noexcept
{
    for (std::vector<CGroupedRecords>& buffers : spent) std::vector<CGroupedRecords>().swap(buffers);
}

}  // namespace

void RunReport(CRun& run, const Qor::CString& controlFile, const CReportOptions& options, CRandomStream& random)
{
    run.ReadControl(controlFile);
    CheckOutputNames(run.Settings());
    const CReportOutputs outputs(run);
    run.ReadInputs(Qor::CString(kReportLogFile), kReportLogRole);
    WarnIfNoPasses(run.Settings(), run.Data(), run.Log());
    const int passes = PassCount(run.Data(), run.Settings().nDraws);
    // Both are let go as soon as their last reader is done, beside other
    // work: unmapping their pages takes milliseconds.
    std::optional<CHospitalCollector> collector(std::in_place, run.Data(), passes);
    std::optional<CPassStore> store(std::in_place, run.Data(), passes);
    CObserverPair observers(*collector, *store);
    CRunOptions rates;
    rates.threads = options.threads;
    rates.observer = &observers;
    CDroppedRecords droppedRecords;
    rates.recordSink = &droppedRecords;
    run.ComputeRates(random, rates);
    const bool beside = AvailableFor(options) >= kBesideThreads;
    const CFigureInput figureInput{run.Data(),
                                   run.Coefficients().yGivenZ.coefficients.GetData(),
                                   *collector,
                                   run.HospitalRates(),
                                   options.smallRecords,
                                   beside ? FigureThreads(options) : options.threads};
    CReportContext context = ContextOf(run, controlFile, passes, options.smallRecords);
    CReportWrites writes(outputs);
    CFitFreeOutputs fitFree;
    CRandomEffects effects;
    // The store is let go as soon as the last gather is done, on a thread of
    // its own, while the last fits run: unmapping its pages took as long as
    // the writing after the fits, and held up that writing's page faults.
    Qor::CThreadGroup storeRelease;
    const auto releaseStore = [&] {
        if (!storeRelease.Start([&] { store.reset(); })) store.reset();
    };
    const std::function<void()> tasks[] = {
        [&] {
            effects = ComputeRandomEffects(
                {run.Data(), figureInput.yGivenZ, *store, RandomEffectsSettings(options), releaseStore});
        },
        [&] {
            ComputeFitFreeOutputs(figureInput, options.overdispersion, context, writes, fitFree);
            collector.reset();
        }};
    if (beside) {
        RunConcurrently(tasks);
    } else {
        for (const std::function<void()>& task : tasks) task();
    }
    std::vector<CHospitalFigures>& figures = fitFree.figures;
    AttachRandomEffects(effects, figures);
    run.CloseLog();
    context.logText = ReadText(run.LogPath().GetText());
    // The cores are free again once the fits are done.
    const int writerThreads = AvailableFor(options);
    const std::function<void()> writers[] = {
        [&] {
            // Ready before the page: its sync overlaps the page's making.
            writes.WriteAndSync(kWriteSummary, kSummaryFile, [&](const std::string& path) {
                WriteHospitalSummary(path, figures, fitFree.summaryLineStarts, writerThreads);
            });
        },
        [&] {
            writes.Write(kWriteRandomEffects, kRandomEffectsFile,
                         [&](const std::string& path) { WriteRandomEffects(path, effects); });
            context.randomEffectsHtml = RandomEffectsSection(figures, effects, writerThreads);
            writes.Write(kWriteHtml, kHtmlFile,
                         [&](const std::string& path) { WriteHtmlReport(path, context, fitFree.page); });
        },
        [&] {
            storeRelease.JoinAll();
            store.reset();
            if (beside) LetGo(effects.spent);
        }};
    if (beside) {
        RunConcurrently(writers);
    } else {
        for (const std::function<void()>& writer : writers) writer();
    }
    writes.PassOnFailure();
    run.Publish();
}
