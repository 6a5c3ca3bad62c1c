// PhaseTimes.cpp - one run of the program with the wall time of every phase
//
// Runs the stages of poarates as the program does and prints one line per
// phase to standard error, told by the run as each stage ends.  The record
// results are written after the passes here, so that the two can be told
// apart; poarates itself writes them while the passes run.  The data file is
// read once, checked and parsed in the same pieces, so reading is one phase.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "library/CException.h"
#include "library/CTextFile.h"
#include "library/ThreadCount.h"
#include "numerics/CRandomStream.h"
#include "run/CRun.h"
#include "run/ProgramEntry.h"

namespace {

using Clock = std::chrono::steady_clock;

class CPhaseClock {
public:
    void Lap(const char* phase)
    {
        const auto now = Clock::now();
        std::fprintf(stderr, "%-22s %8.3f s\n", phase, std::chrono::duration<double>(now - m_last).count());
        m_last = now;
    }

private:
    Clock::time_point m_last = Clock::now();
};

void PrintSummed(const char* phase, double seconds)
{
    std::fprintf(stderr, "%-22s %8.3f s  (summed over threads)\n", phase, seconds);
}

void OnStageDone(CPhaseClock& clock, ERunStage stage, const CRun& run)
{
    switch (stage) {
    case ERunStage::OpenLog:
        clock.Lap("control, log");
        break;
    case ERunStage::ReadData:
        clock.Lap("reading");
        break;
    case ERunStage::Align:
        clock.Lap("coefficients, align");
        break;
    case ERunStage::ComputeRates:
        clock.Lap("passes, both stages");
        // The stages run unit by unit on every thread, so their shares are
        // given as the time summed over the threads.
        PrintSummed("  planning", run.PassTimes().planning);
        PrintSummed("  hospital passes", run.PassTimes().hospitalStage);
        PrintSummed("  record passes", run.PassTimes().recordStage);
        break;
    case ERunStage::WriteResults:
        clock.Lap("writing");
        break;
    default:
        break;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: poarates-phases CONTROL_FILE\n");
        return 2;
    }
    try {
        CPhaseClock clock;
        const auto start = Clock::now();
        CRunOptions options;
        options.overlapWriting = false;
        options.onStageDone = [&clock](ERunStage stage, const CRun& r) { OnStageDone(clock, stage, r); };
        CRun run;
        CRandomStream random;
        run.Execute(Qor::CString(argv[1]), random, options);
        std::fprintf(stderr, "%-22s %8.3f s  (%d threads)\n", "total",
                     std::chrono::duration<double>(Clock::now() - start).count(), Qor::AvailableThreads());
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::fprintf(stderr, "%-22s %8.1f MB\n", "peak memory", static_cast<double>(usage.ru_maxrss) / 1024.0);
    } catch (const Qor::CException& error) {
        std::fprintf(stderr, "Error: %s\n", ErrorText(error).c_str());
        return 255;
    }
    return 0;
}
