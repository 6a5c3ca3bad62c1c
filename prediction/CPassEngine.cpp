// CPassEngine.cpp - the imputation passes of both rate stages, split across threads
#include "CPassEngine.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "CCoefficientStore.h"
#include "CDataSet.h"
#include "CPassObserver.h"
#include "CRandomStream.h"
#include "RowBits.h"

namespace {

using Index = Qor::CBitArray::Index;

// Records with more missing X entries than this are evaluated directly in
// every pass instead of through a table of 2^m rows.
constexpr int kTableBits = 10;

// The four predictions of one row that the passes need.
struct CRowPrediction {
    double pGivenX;
    double yGivenX;
    double yGivenXP0;
    double mcmc;
};

// What the passes need to know about one record of a unit.
struct CRecordPlan {
    bool incomplete = false;
    bool pMissing = false;
    bool p = false;          // current P value bit
    bool y = false;
    bool direct = false;     // too many missing entries for a table
    int missing = 0;         // m, the number of missing X entries
    std::uint64_t pattern = 0;  // current values of the missing entries, bit i = entry i
    std::size_t firstMissing = 0;  // into the unit's missing-entry arrays
    std::size_t firstRow = 0;      // into the unit's prediction table, or its row words (direct)
    double yGivenZ = 0.0;
};

// Coefficient sets in the order the passes use them.
struct CSets {
    const CCoefficient* pGivenX;
    const CCoefficient* yGivenZ;
    const CCoefficient* yGivenX;
    const CCoefficient* yGivenXP0;
    const CCoefficient* mcmc;
};

struct CUnit {
    int firstHospital = 0;
    int endHospital = 0;
    int firstRecord = 0;
    int endRecord = 0;
    std::uint64_t drawOffset = 0;  // draws of the records before the unit, in one pass
};

CRowPrediction PredictRow(const std::uint64_t* row, int words, const CSets& sets) noexcept
{
    return {PredictWords(row, words, sets.pGivenX), PredictWords(row, words, sets.yGivenX),
            PredictWords(row, words, sets.yGivenXP0), PredictWords(row, words, sets.mcmc)};
}

// The shared, read-only view of a computation.
class CPassJob {
public:
    CPassJob(const CPredictionInput& in, int passes, CHospitalRates& hospitalRates, CRecordRates& recordRates,
             CPassObserver* observer)
        : m_data(in.data),
          m_store(in.store),
          m_sets{in.store.pGivenX.coefficients.GetData(), in.store.yGivenZ.coefficients.GetData(),
                 in.store.yGivenX.coefficients.GetData(), in.store.yGivenXP0.coefficients.GetData(),
                 in.set5.GetData()},
          m_passes(passes),
          m_hospitalRates(hospitalRates),
          m_recordRates(recordRates),
          m_observer(observer)
    {
    }

    const CDataSet& Data() const noexcept { return m_data; }
    const CCoefficientStore& Store() const noexcept { return m_store; }
    const CSets& Sets() const noexcept { return m_sets; }
    int Passes() const noexcept { return m_passes; }
    CHospitalRates& Hospitals() const noexcept { return m_hospitalRates; }
    CRecordRates& Records() const noexcept { return m_recordRates; }
    CPassObserver* Observer() const noexcept { return m_observer; }

    // Stream state at the start of each stage, and the jump over one pass.
    CRandomStream hospitalStart;
    CRandomStream recordStart;
    CRandomJump passJump;

private:
    const CDataSet& m_data;
    const CCoefficientStore& m_store;
    CSets m_sets;
    int m_passes;
    CHospitalRates& m_hospitalRates;
    CRecordRates& m_recordRates;
    CPassObserver* m_observer;
};

// Per-thread storage for one unit at a time, reused from unit to unit.
class CUnitWorker {
public:
    explicit CUnitWorker(const CPassJob& job) : m_job(job), m_words(RowWords(job.Data().nVariables)) {}

    void Process(const CUnit& unit);

private:
    void Plan(const CUnit& unit);
    void PlanRecord(int r, CRecordPlan& plan);
    void PlanTable(CRecordPlan& plan, const std::uint64_t* row);
    void Draw(CRecordPlan& plan, CRandomStream& random) noexcept;
    CRowPrediction Current(const CRecordPlan& plan) const noexcept;
    void RunHospitalStage(const CUnit& unit);
    void RunRecordStage(const CUnit& unit);
    void Observe(int pass, int hospital, int firstRecord, int count);
    void Keep(int i, const CRecordPlan& plan, const CRowPrediction& prediction);

    const CPassJob& m_job;
    int m_words;
    std::vector<CRecordPlan> m_plans;
    std::vector<int> m_missingVariable;     // variable of each missing entry
    std::vector<double> m_threshold;        // t[1][z] of each missing entry
    std::vector<CRowPrediction> m_table;    // 2^m rows per table record; one row per complete record
    std::vector<std::uint64_t> m_rows;      // row words of direct records
    std::vector<std::uint64_t> m_scratch;   // one row
    std::vector<double> m_observed[3];      // observer arrays of one hospital
    std::vector<unsigned char> m_observedP0;
};

void CUnitWorker::Process(const CUnit& unit)
{
    Plan(unit);
    RunHospitalStage(unit);
    RunRecordStage(unit);
}

void CUnitWorker::Plan(const CUnit& unit)
{
    m_plans.assign(static_cast<std::size_t>(unit.endRecord - unit.firstRecord), CRecordPlan());
    m_missingVariable.clear();
    m_threshold.clear();
    m_table.clear();
    m_rows.clear();
    m_scratch.assign(static_cast<std::size_t>(m_words) * 3, 0);
    for (int r = unit.firstRecord; r < unit.endRecord; ++r) PlanRecord(r, m_plans[static_cast<std::size_t>(r - unit.firstRecord)]);
}

void CUnitWorker::PlanRecord(int r, CRecordPlan& plan)
{
    const CDataSet& data = m_job.Data();
    const int n = data.nVariables;
    const Index first = data.Cell(r, 0);
    std::uint64_t* z = m_scratch.data();
    std::uint64_t* x = z + m_words;
    std::uint64_t* missing = x + m_words;
    CopyRow(data.Z, first, n, z);
    CopyRow(data.X.values, first, n, x);
    plan.y = data.Y.GetBit(r);
    plan.p = data.P.values.GetBit(r);
    plan.pMissing = data.P.missing.GetBit(r);
    plan.incomplete = data.incomplete.GetBit(r);
    plan.yGivenZ = PredictWords(z, m_words, m_job.Sets().yGivenZ);
    plan.firstRow = m_table.size();
    if (!plan.incomplete) {
        m_table.push_back(PredictRow(x, m_words, m_job.Sets()));
        return;
    }
    CopyRow(data.X.missing, first, n, missing);
    plan.firstMissing = m_missingVariable.size();
    for (int w = 0; w < m_words; ++w) {
        for (std::uint64_t bits = missing[w]; bits != 0; bits &= bits - 1) {
            const int j = w * 64 + std::countr_zero(bits);
            if (TestWordBit(x, j)) plan.pattern |= std::uint64_t{1} << (plan.missing & 63);
            m_missingVariable.push_back(j);
            m_threshold.push_back(m_job.Store().xGivenZ[j].t[1][TestWordBit(z, j) ? 1 : 0]);
            ++plan.missing;
        }
    }
    plan.direct = plan.missing > kTableBits;
    if (plan.direct) {
        plan.firstRow = m_rows.size();
        m_rows.insert(m_rows.end(), x, x + m_words);
        return;
    }
    PlanTable(plan, x);
}

// Predictions of every row the record can take, indexed by the pattern of its
// missing entries.
void CUnitWorker::PlanTable(CRecordPlan& plan, const std::uint64_t* row)
{
    std::uint64_t* candidate = m_scratch.data();  // the Z row is no longer needed
    const int* variables = m_missingVariable.data() + plan.firstMissing;
    for (std::uint64_t pattern = 0; pattern < (std::uint64_t{1} << plan.missing); ++pattern) {
        std::copy(row, row + m_words, candidate);
        for (int i = 0; i < plan.missing; ++i) PutWordBit(candidate, variables[i], ((pattern >> i) & 1) != 0);
        m_table.push_back(PredictRow(candidate, m_words, m_job.Sets()));
    }
}

CRowPrediction CUnitWorker::Current(const CRecordPlan& plan) const noexcept
{
    if (!plan.direct) return m_table[plan.firstRow + (plan.incomplete ? plan.pattern : 0)];
    return PredictRow(m_rows.data() + plan.firstRow, m_words, m_job.Sets());
}

// The draws of one record in one pass, in the order of the straightforward
// evaluation: the POA flag from the X values before they are redrawn, then
// each missing X entry in increasing variable order.
void CUnitWorker::Draw(CRecordPlan& plan, CRandomStream& random) noexcept
{
    if (plan.pMissing) {
        const double p = plan.direct ? PredictWords(m_rows.data() + plan.firstRow, m_words, m_job.Sets().pGivenX)
                                     : m_table[plan.firstRow + plan.pattern].pGivenX;
        plan.p = random.Uniform() < p;
    }
    const double* threshold = m_threshold.data() + plan.firstMissing;
    if (!plan.direct) {
        std::uint64_t pattern = 0;
        for (int i = 0; i < plan.missing; ++i) {
            if (random.Uniform() < threshold[i]) pattern |= std::uint64_t{1} << i;
        }
        plan.pattern = pattern;
        return;
    }
    std::uint64_t* row = m_rows.data() + plan.firstRow;
    const int* variables = m_missingVariable.data() + plan.firstMissing;
    for (int i = 0; i < plan.missing; ++i) PutWordBit(row, variables[i], random.Uniform() < threshold[i]);
}

void CUnitWorker::RunHospitalStage(const CUnit& unit)
{
    const CDataSet& data = m_job.Data();
    CHospitalRates& rates = m_job.Hospitals();
    const bool observe = m_job.Observer() != nullptr;
    CRandomStream unitStart = m_job.hospitalStart;
    unitStart.Advance(unit.drawOffset);
    for (int pass = 0; pass < m_job.Passes(); ++pass) {
        CRandomStream random = unitStart;
        for (int h = unit.firstHospital; h < unit.endHospital; ++h) {
            const int first = data.hospitalStart[h];
            const int end = data.hospitalStart[h + 1];
            for (int r = first; r < end; ++r) {
                CRecordPlan& plan = m_plans[static_cast<std::size_t>(r - unit.firstRecord)];
                if (plan.incomplete) Draw(plan, random);
                const double y = plan.y ? 1.0 : 0.0;
                const CRowPrediction prediction = Current(plan);
                if (pass == 0) {
                    rates.rateY[h].Add(y);
                    rates.rateYGivenZ[h].Add(plan.yGivenZ);
                }
                rates.rateYGivenX[h].Add(prediction.yGivenX);
                if (!plan.p) {
                    rates.rateYP0[h].Add(y);
                    rates.rateYGivenXP0[h].Add(prediction.yGivenXP0);
                    rates.rateYGivenXP0Mcmc[h].Add(prediction.mcmc);
                }
                if (observe) Keep(r - first, plan, prediction);
            }
            if (observe) Observe(pass, h, first, end - first);
        }
        unitStart.Jump(m_job.passJump);
    }
    for (int h = unit.firstHospital; h < unit.endHospital; ++h) {
        for (auto* a : {&rates.rateY, &rates.rateYGivenX, &rates.rateYGivenZ, &rates.rateYP0, &rates.rateYGivenXP0,
                        &rates.rateYGivenXP0Mcmc}) {
            (*a)[h].Finish();
        }
    }
}

// Hands the observer the figures this pass added for one hospital.
void CUnitWorker::Observe(int pass, int hospital, int firstRecord, int count)
{
    CHospitalPass figures;
    figures.pass = pass;
    figures.hospital = hospital;
    figures.firstRecord = firstRecord;
    figures.count = count;
    figures.yGivenX = m_observed[0].data();
    figures.yGivenXP0 = m_observed[1].data();
    figures.yGivenXP0Mcmc = m_observed[2].data();
    figures.p0 = m_observedP0.data();
    m_job.Observer()->OnHospitalPass(figures);
}

void CUnitWorker::Keep(int i, const CRecordPlan& plan, const CRowPrediction& prediction)
{
    const auto at = static_cast<std::size_t>(i);
    if (m_observedP0.size() <= at) {
        for (auto& values : m_observed) values.resize(at + 1);
        m_observedP0.resize(at + 1);
    }
    m_observed[0][at] = prediction.yGivenX;
    m_observed[1][at] = prediction.yGivenXP0;
    m_observed[2][at] = prediction.mcmc;
    m_observedP0[at] = plan.p ? 0 : 1;
}

void CUnitWorker::RunRecordStage(const CUnit& unit)
{
    CRecordRates& rates = m_job.Records();
    CRandomStream unitStart = m_job.recordStart;
    unitStart.Advance(unit.drawOffset);
    for (int pass = 0; pass < m_job.Passes(); ++pass) {
        CRandomStream random = unitStart;
        for (int r = unit.firstRecord; r < unit.endRecord; ++r) {
            CRecordPlan& plan = m_plans[static_cast<std::size_t>(r - unit.firstRecord)];
            if (pass == 0) rates.rateYGivenZ[r].Add(plan.yGivenZ);
            else if (!plan.incomplete) continue;
            if (plan.incomplete) Draw(plan, random);
            const CRowPrediction prediction = Current(plan);
            rates.rateYGivenX[r].Add(prediction.yGivenX);
            if (!plan.p) {
                rates.rateYGivenXP0[r].Add(prediction.yGivenXP0);
                rates.rateYGivenXP0Mcmc[r].Add(prediction.mcmc);
            }
            rates.ratePGivenX[r].Add(prediction.pGivenX);
        }
        unitStart.Jump(m_job.passJump);
    }
    for (int r = unit.firstRecord; r < unit.endRecord; ++r) {
        for (auto* a : {&rates.rateYGivenZ, &rates.rateYGivenX, &rates.rateYGivenXP0, &rates.rateYGivenXP0Mcmc,
                        &rates.ratePGivenX}) {
            (*a)[r].Finish();
        }
    }
}

// Draws one record consumes in every pass: one for a missing POA flag, one per
// missing X entry.
std::uint64_t DrawsOf(const CDataSet& data, int r) noexcept
{
    if (!data.incomplete.GetBit(r)) return 0;
    std::uint64_t draws = data.P.missing.GetBit(r) ? 1 : 0;
    const Index first = data.Cell(r, 0);
    for (int j = 0; j < data.nVariables; ++j) draws += data.X.missing.GetBit(first + j) ? 1 : 0;
    return draws;
}

// Groups of whole hospitals of about target records each, with the draw
// offset of each group's first record.  Returns the draws of one pass.
std::uint64_t BuildUnits(const CDataSet& data, int target, std::vector<CUnit>& units)
{
    std::uint64_t draws = 0;
    CUnit unit;
    for (int h = 0; h < data.nHospitals; ++h) {
        if (unit.endHospital == unit.firstHospital) {
            unit.firstHospital = h;
            unit.firstRecord = data.hospitalStart[h];
            unit.drawOffset = draws;
        }
        unit.endHospital = h + 1;
        unit.endRecord = data.hospitalStart[h + 1];
        for (int r = data.hospitalStart[h]; r < unit.endRecord; ++r) draws += DrawsOf(data, r);
        if (unit.endRecord - unit.firstRecord >= target || h + 1 == data.nHospitals) {
            units.push_back(unit);
            unit = CUnit();
        }
    }
    return draws;
}

void SizeAverages(Qor::CArray<CAverage>& averages, int n)
{
    averages.SetSize(n);
    for (CAverage& a : averages) a = CAverage();
}

void SizeRates(const CDataSet& data, CHospitalRates& hospitalRates, CRecordRates& recordRates)
{
    hospitalRates.hospitalIds = data.hospitalIds;
    for (auto* a : {&hospitalRates.rateY, &hospitalRates.rateYGivenX, &hospitalRates.rateYGivenZ,
                    &hospitalRates.rateYP0, &hospitalRates.rateYGivenXP0, &hospitalRates.rateYGivenXP0Mcmc}) {
        SizeAverages(*a, data.nHospitals);
    }
    for (auto* a : {&recordRates.rateYGivenZ, &recordRates.rateYGivenX, &recordRates.rateYGivenXP0,
                    &recordRates.rateYGivenXP0Mcmc, &recordRates.ratePGivenX}) {
        SizeAverages(*a, data.nRecords);
    }
}

// Runs the units on the given number of threads; the first failure is passed on.
void RunUnits(const CPassJob& job, const std::vector<CUnit>& units, int threads)
{
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto work = [&] {
        try {
            CUnitWorker worker(job);
            for (std::size_t i = next++; i < units.size(); i = next++) worker.Process(units[i]);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failureLock);
            if (!failure) failure = std::current_exception();
            next = units.size();
        }
    };
    const int count = std::min<int>(threads, static_cast<int>(units.size()));
    std::vector<std::thread> pool;
    for (int t = 1; t < count; ++t) pool.emplace_back(work);
    work();
    for (auto& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

int AvailableThreads() noexcept
{
    if (const char* forced = std::getenv("POARATES_THREADS")) {
        const int n = std::atoi(forced);
        if (n > 0) return n;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

void ComputeRates(const CPredictionInput& in, int nDraws, CHospitalRates& hospitalRates, CRecordRates& recordRates,
                  int threads, CPassObserver* observer)
{
    const CDataSet& data = in.data;
    SizeRates(data, hospitalRates, recordRates);
    const int passes = PassCount(data, nDraws);
    if (passes <= 0) return;
    if (threads <= 0) threads = AvailableThreads();
    // Enough units for an even spread over the threads, each big enough that
    // its jumps and planning are small beside its passes.
    const int target = std::max(256, data.nRecords / std::max(1, threads * 16));
    std::vector<CUnit> units;
    const std::uint64_t drawsPerPass = BuildUnits(data, target, units);
    CPassJob job(in, passes, hospitalRates, recordRates, observer);
    job.passJump = CRandomJump::Of(drawsPerPass);
    const CRandomJump stageJump = CRandomJump::Of(drawsPerPass * static_cast<std::uint64_t>(passes));
    job.hospitalStart = in.random;
    job.recordStart = in.random;
    job.recordStart.Jump(stageJump);
    RunUnits(job, units, threads);
    in.random.Jump(stageJump.Then(stageJump));
}
