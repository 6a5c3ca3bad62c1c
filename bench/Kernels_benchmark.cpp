// Kernels_benchmark.cpp - micro-benchmarks of the hot kernels of a run
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "prediction/CCoefficientStore.h"
#include "input/CDataSet.h"
#include "input/CKeyList.h"
#include "input/CRunLog.h"
#include "prediction/CPassEngine.h"
#include "numerics/CRandomStream.h"
#include "prediction/CRates.h"
#include "library/CTextFile.h"
#include "output/ResultWriters.h"
#include "prediction/Predictor.h"
#include "prediction/RowBits.h"

namespace {

namespace fs = std::filesystem;

// One hospital takes 500 consecutive records (r / 500 in WriteData), so 200000 records make 400
// hospitals, H0000 to H0399.
constexpr int kRecords = 200000;
// Counts the intercept, so the loops that start at 1 write 39 Z and 39 X columns.
constexpr int kVariables = 40;

// A data file and a coefficient file of the shape of a real run, written once.
class CInputs {
public:
    CInputs()
    {
        // The process id in the name keeps two benchmark processes running side by side from
        // overwriting or removing each other's files.
        m_dir = fs::temp_directory_path() / ("poarates-kernels-" + std::to_string(getpid()));
        fs::create_directories(m_dir);
        WriteData();
        WriteCoefficients();
    }
    ~CInputs() { fs::remove_all(m_dir); }

    std::string Data() const { return (m_dir / "data.csv").string(); }
    std::string Coefficients() const { return (m_dir / "coefficients.csv").string(); }

private:
    void WriteData() const
    {
        // The fixed seed gives the same file in each process, so timings of different runs parse
        // the same data.
        std::mt19937_64 random(5);
        std::FILE* file = std::fopen(Data().c_str(), "w");
        std::fputs("Key,Hosp,Y,POA", file);
        for (int j = 1; j < kVariables; ++j) std::fprintf(file, ",Z%d", j);
        for (int j = 1; j < kVariables; ++j) std::fprintf(file, ",X%d", j);
        std::fputc('\n', file);
        for (int r = 0; r < kRecords; ++r) {
            std::fprintf(file, "R%07d,H%04d,%d,", r, r / 500, random() % 10 == 0 ? 1 : 0);
            if (random() % 20 != 0) std::fputc('0', file);
            std::string z;
            std::string x;
            // Each Z and X pair is drawn together, but the header puts every Z column before the X
            // columns, hence the two strings. X repeats Z's bit except in about one entry of 50,
            // which is left empty.
            for (int j = 1; j < kVariables; ++j) {
                const bool bit = random() % 5 == 0;
                z += bit ? ",1" : ",0";
                x += random() % 50 == 0 ? "," : (bit ? ",1" : ",0");
            }
            std::fputs(z.c_str(), file);
            std::fputs(x.c_str(), file);
            std::fputc('\n', file);
        }
        std::fclose(file);
    }

    void WriteCoefficients() const
    {
        std::FILE* file = std::fopen(Coefficients().c_str(), "w");
        std::fputs("Z,X,a,b,c,d,p,ps,pc,z,zs,zc,x,xs,xc,x0,x0s,x0c,m,ms,mc\n", file);
        for (int j = 0; j < kVariables; ++j) {
            if (j == 0) std::fputs("ZIntercept,XIntercept", file);
            else std::fprintf(file, "Z%d,X%d", j, j);
            // Five values follow the four probabilities, each with two empty spread fields, which
            // makes 21 fields as in the header. Row 10, for example, gets -1, 0.5, -0.2, 0.03 and
            // -0.5.
            std::fprintf(file, ",0.9,0.1,0.2,0.8,%g,,,%g,,,%g,,,%g,,,%g,,\n", -0.1 * j, 0.05 * j, -0.02 * j, 0.03, -0.5);
        }
        std::fclose(file);
    }

    fs::path m_dir;
};

const CInputs& Inputs()
{
    // Built on the first call and destroyed at normal exit, which removes the directory. Loaded
    // calls this inside its own initialiser, so the files are complete before anything reads them.
    static const CInputs inputs;
    return inputs;
}

// Keeps the reader's console lines out of the benchmark's own output.
class CQuietConsole {
public:
    CQuietConsole() : m_saved(dup(STDOUT_FILENO))
    {
        // Text buffered so far belongs to the real console and has to leave before descriptor 1 is
        // redirected.
        Qor::textOut.Flush();
        const int sink = open("/dev/null", O_WRONLY);
        dup2(sink, STDOUT_FILENO);
        // Descriptor 1 keeps /dev/null open after the dup2, so this extra descriptor can go.
        close(sink);
    }
    ~CQuietConsole()
    {
        // Flushing while descriptor 1 still points at /dev/null discards the reader's buffered
        // lines; after the restore they would reach the console.
        Qor::textOut.Flush();
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }

private:
    int m_saved;
};

struct CLoaded {
    CDataSet data;
    CCoefficientStore store;
};

CLoaded& Loaded()
{
    // The library may call a benchmark function several times while it settles the iteration
    // count; the static keeps the parse to one, and callers fetch it ahead of their timed loops.
    static CLoaded loaded = [] {
        CLoaded result;
        CQuietConsole quiet;
        CSettings settings;
        settings.dataFile = Inputs().Data().c_str();
        settings.nPoa = 1;
        CRunLog log;
        result.data.Read(settings, log);
        ReadCoefficients(Qor::CString(Inputs().Coefficients().c_str()), result.store);
        return result;
    }();
    return loaded;
}

void BM_CsvOpeningScan(benchmark::State& state)
{
    // The file is opened anew in each iteration, so the time includes opening and closing it.
    for (auto _ : state) {
        Qor::CCsvFile file(Inputs().Data().c_str());
        benchmark::DoNotOptimize(file.GetRecordCount());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(Inputs().Data())));
}
BENCHMARK(BM_CsvOpeningScan)->Unit(benchmark::kMillisecond);

void BM_RecordParse(benchmark::State& state)
{
    CSettings settings;
    settings.dataFile = Inputs().Data().c_str();
    settings.nPoa = 1;
    for (auto _ : state) {
        // Declared first and so destroyed last: the log and the data set are gone before the
        // console comes back. The redirection itself is part of the measured time.
        CQuietConsole quiet;
        CDataSet data;
        CRunLog log;
        data.Read(settings, log);
        benchmark::DoNotOptimize(data.nNonMissing);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(Inputs().Data())));
}
BENCHMARK(BM_RecordParse)->Unit(benchmark::kMillisecond);

void BM_Predict(benchmark::State& state)
{
    const CLoaded& loaded = Loaded();
    std::vector<std::uint64_t> row(static_cast<std::size_t>(Qor::RowWords(kVariables)));
    int r = 0;
    for (auto _ : state) {
        // Copying the row's bits is timed together with the prediction. r moves on by one record
        // per iteration and wraps from 199999 to 0.
        loaded.data.X.values.CopyRow(loaded.data.Cell(r, 0), kVariables, row.data());
        const CCoefficient* c = loaded.store.yGivenX.coefficients.GetData();
        benchmark::DoNotOptimize(PredictWords(row.data(), Qor::RowWords(kVariables), c));
        r = (r + 1) % kRecords;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Predict);

void BM_PassLoop(benchmark::State& state)
{
    CLoaded& loaded = Loaded();
    const int passes = 10;
    for (auto _ : state) {
        // A new stream and empty results in each iteration keep one iteration's state from
        // carrying into the next.
        CRandomStream random;
        CHospitalRates hospitals;
        CRecordRates records;
        ComputeRates(CPredictionInput{loaded.data, loaded.store, random}, hospitals, records,
                     {.nDraws = passes, .threads = static_cast<int>(state.range(0))});
        benchmark::DoNotOptimize(hospitals.figures[kFigureYGivenX][0].sum);
    }
    // One iteration counts 200000 records x 10 passes x 2 stages, or 4000000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRecords * passes * 2);
    state.SetLabel("record-passes of both stages");
}
// The argument is the thread count. Wall time is used because the calling thread's CPU time would
// leave out work done on other threads.
BENCHMARK(BM_PassLoop)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrawMissing(benchmark::State& state)
{
    CLoaded& loaded = Loaded();
    CRandomStream random;
    for (auto _ : state) DrawMissing(loaded.data, loaded.store, random);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_DrawMissing)->Unit(benchmark::kMillisecond);

void BM_FormatDouble(benchmark::State& state)
{
    std::mt19937_64 random(9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> values(4096);
    // The values are drawn before the loop, so the generator's cost stays out of the formatting
    // time.
    for (double& v : values) v = unit(random);
    char text[32];
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Qor::FormatDouble(text, values[i], 6));
        i = (i + 1) % values.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FormatDouble);

// The record results of a run with missing values, formatted into /dev/null;
// pinned to one core it times the formatting of one thread.
void BM_RecordLines(benchmark::State& state)
{
    CLoaded& loaded = Loaded();
    // Computed once for the process, with ten passes on one thread; only the writing in the loop
    // below is timed.
    static const CRecordRates rates = [&] {
        CRandomStream random;
        CHospitalRates hospitals;
        CRecordRates records;
        ComputeRates(CPredictionInput{loaded.data, loaded.store, random}, hospitals, records, {.nDraws = 10, .threads = 1});
        return records;
    }();
    CKeyList keys;
    keys.Read(Inputs().Data().c_str(), kRecords);
    for (auto _ : state) WriteRecordResults("/dev/null", keys, loaded.data, rates);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRecords);
    state.SetLabel("record lines");
}
BENCHMARK(BM_RecordLines)->Unit(benchmark::kMillisecond);

}  // namespace
