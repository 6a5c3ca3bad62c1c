// GatherTimes.cpp - the time a report run's pass store takes to gather each population's records of a pass
//
// Reads the inputs and runs the passes as poarates-report does, keeping every
// pass's predictions, then, for each imputed population, times the gathers
// of every pass, from the first values and record by record, on one thread
// and on the threads given (default: the threads a
// report gives the work beside one population's fit).  Prints medians per
// pass and nanoseconds per record to standard error, and the time of the
// passes, which work out the first values' odds; writes nothing but the
// report's log.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/BenchTimes.h"
#include "bench/StoredPasses.h"
#include "library/CException.h"
#include "report/CPassStore.h"
#include "report/Concurrently.h"
#include "run/ProgramEntry.h"

namespace {

using bench::Clock;
using bench::Median;
using bench::SecondsSince;

// Seconds per pass (median) of gathering every pass, rounds times over.
double GatherSeconds(const CPassStore& store, EStoredPopulation population, int threads, bool eachRecord, int rounds)
{
    std::vector<double> seconds;
    CGroupedRecords records;
    for (int round = 0; round < rounds; ++round) {
        for (int pass = 0; pass < store.Passes(); ++pass) {
            const auto start = Clock::now();
            if (eachRecord) store.GatherEachRecord(population, pass, records, threads);
            else store.Gather(population, pass, records, threads);
            seconds.push_back(SecondsSince(start));
        }
    }
    return Median(seconds);
}

void Run(const char* controlFile, int threads, int rounds)
{
    bench::CStoredPasses stored(controlFile);
    const CPassStore& store = stored.Store();
    const int passes = stored.Passes();
    const double passSeconds = stored.PassSeconds();
    const double records = stored.Run().Data().nRecords;
    std::fprintf(stderr, "%d records, %d passes in %.4f s; gathers per pass (medians of %d rounds):\n",
                 stored.Run().Data().nRecords, passes, passSeconds, rounds);
    const char* names[] = {"Y|X", "Y|X,P=0", "Y|X,P=0 MCMC"};
    for (int k = 0; k < kStoredPopulations; ++k) {
        const auto population = static_cast<EStoredPopulation>(k);
        for (int t : {1, threads}) {
            const double fromFirst = GatherSeconds(store, population, t, false, rounds);
            const double inOrder = GatherSeconds(store, population, t, true, rounds);
            std::fprintf(stderr, "  %-13s %2d threads: from the first values %.4f s (%.2f ns per record), "
                         "record by record %.4f s (%.2f ns)\n",
                         names[k], t, fromFirst, fromFirst / records * 1e9, inOrder, inOrder / records * 1e9);
        }
    }
    stored.Finish();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: poarates-gather-times CONTROL_FILE [THREADS [ROUNDS]]\n");
        return 2;
    }
    try {
        const int threads = argc >= 3 ? std::atoi(argv[2]) : std::max(1, ThreadsPerTask(0, kStoredPopulations) / 2);
        Run(argv[1], std::max(1, threads), argc == 4 ? std::max(1, std::atoi(argv[3])) : 3);
    } catch (const Qor::CException& error) {
        std::fprintf(stderr, "Error: %s\n", ErrorText(error).c_str());
        return 255;
    }
    return 0;
}
