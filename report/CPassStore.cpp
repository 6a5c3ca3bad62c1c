// CPassStore.cpp - every pass's record predictions, kept compactly for the random-effects fits
#include "report/CPassStore.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>

#include "input/CDataSet.h"
#include "library/CWorkerPool.h"

bool CPassStore::CValue::operator==(const CValue& other) const noexcept
{
    if (yGivenX != other.yGivenX || p0 != other.p0) return false;
    return !p0 || (yGivenXP0 == other.yGivenXP0 && yGivenXP0Mcmc == other.yGivenXP0Mcmc);
}

namespace {

std::size_t RankBytes(int passes) noexcept { return passes <= 256 ? 1 : passes <= 65536 ? 2 : 4; }

// Records compared with their first value at a time: the few that differ are
// ranked after the run, so the comparison itself takes no branch.
constexpr int kCompareRun = 256;

}  // namespace

CPassStore::CPassStore(const CDataSet& data, int passes)
    : m_data(data),
      m_passes(passes),
      m_records(data.nRecords),
      m_rankBytes(static_cast<int>(RankBytes(passes))),
      m_start(static_cast<std::size_t>(data.nHospitals) + 1),
      m_y(std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(data.nRecords))),
      m_firstP0(std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(data.nRecords))),
      m_extraHead(std::make_unique_for_overwrite<int[]>(static_cast<std::size_t>(data.nRecords))),
      m_extras(static_cast<std::size_t>(data.nHospitals)),
      m_ranks(std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(passes > 0 ? passes : 0) *
                                                              static_cast<std::size_t>(data.nRecords) * RankBytes(passes))),
      m_fitted(static_cast<std::size_t>(passes > 0 ? passes : 0) * kStoredPopulations * static_cast<std::size_t>(data.nHospitals), 0),
      m_completeFitted(static_cast<std::size_t>(data.nHospitals))
{
    for (auto& first : m_first) first = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(data.nRecords));
    for (int h = 0; h <= data.nHospitals; ++h) m_start[static_cast<std::size_t>(h)] = data.hospitalStart[h];
}

std::size_t CPassStore::FittedAt(int pass, EStoredPopulation population, std::size_t hospital) const noexcept
{
    const std::size_t hospitals = m_start.size() - 1;
    return (static_cast<std::size_t>(pass) * kStoredPopulations + static_cast<std::size_t>(population)) * hospitals + hospital;
}

void CPassStore::SetRank(int pass, int record, std::uint32_t rank) noexcept
{
    const std::size_t at = (static_cast<std::size_t>(pass) * m_records + static_cast<std::size_t>(record)) * m_rankBytes;
    std::memcpy(&m_ranks[at], &rank, static_cast<std::size_t>(m_rankBytes));  // little-endian: the low bytes
}

std::uint32_t CPassStore::RankOf(int pass, int record) const noexcept
{
    const std::size_t at = (static_cast<std::size_t>(pass) * m_records + static_cast<std::size_t>(record)) * m_rankBytes;
    if (m_rankBytes == 1) return m_ranks[at];
    std::uint32_t rank = 0;
    std::memcpy(&rank, &m_ranks[at], static_cast<std::size_t>(m_rankBytes));
    return rank;
}

// k for the record's k-th extra value, added when new.
int CPassStore::ExtraRank(int hospital, int record, const CValue& value)
{
    std::vector<CExtra>& extras = m_extras[static_cast<std::size_t>(hospital)];
    int* link = &m_extraHead[static_cast<std::size_t>(record)];
    int rank = 1;
    for (; *link != -1; ++rank) {
        CExtra& extra = extras[static_cast<std::size_t>(*link)];
        if (extra.value == value) return rank;
        link = &extra.next;
    }
    *link = static_cast<int>(extras.size());
    extras.push_back({value, -1});
    return rank;
}

CPassStore::CValue CPassStore::FirstValue(int record) const noexcept
{
    const auto r = static_cast<std::size_t>(record);
    return {m_first[kStoredYGivenX][r], m_first[kStoredP0Set4][r], m_first[kStoredP0Set5][r], m_firstP0[r] != 0};
}

CPassStore::CValue CPassStore::ValueOf(int hospital, int record, std::uint32_t rank) const noexcept
{
    if (rank == 0) return FirstValue(record);
    const std::vector<CExtra>& extras = m_extras[static_cast<std::size_t>(hospital)];
    int link = m_extraHead[static_cast<std::size_t>(record)];
    for (std::uint32_t k = 1; k < rank; ++k) link = extras[static_cast<std::size_t>(link)].next;
    return extras[static_cast<std::size_t>(link)].value;
}

// The record's value as the pass gives it; the P = 0 predictions only where P is 0.
CPassStore::CValue CPassStore::PassValue(const CHospitalPass& figures, int i) noexcept
{
    CValue value;
    value.yGivenX = figures.predictions[kFigureYGivenX][i];
    value.p0 = figures.p0[i] != 0;
    if (value.p0) {
        value.yGivenXP0 = figures.predictions[kFigureYGivenXP0][i];
        value.yGivenXP0Mcmc = figures.predictions[kFigureYGivenXP0Mcmc][i];
    }
    return value;
}

namespace {

// A record with an extra value in a pass has it somewhere in its hospital's
// list, most likely in a cache line that no other record of the pass uses:
// asked for this many records ahead, it has arrived when the gather reaches it.
constexpr int kExtraLookAhead = 32;

}  // namespace

void CPassStore::PrefetchExtra(int hospital, int pass, int record) const noexcept
{
    if (RankOf(pass, record) == 0) return;
    const std::vector<CExtra>& extras = m_extras[static_cast<std::size_t>(hospital)];
    __builtin_prefetch(extras.data() + m_extraHead[static_cast<std::size_t>(record)]);
}

void CPassStore::OnHospitalPass(const CHospitalPass& figures)
{
    assert(figures.pass < m_passes && "pass out of range");
    CFitted fitted;
    if (figures.pass == 0) KeepFirstValues(figures, fitted);
    else RankValues(figures, fitted);
    for (int k = 0; k < kStoredPopulations; ++k) {
        m_fitted[FittedAt(figures.pass, static_cast<EStoredPopulation>(k), static_cast<std::size_t>(figures.hospital))] =
            fitted.counts[k];
    }
}

// The record's predictions, those of the P = 0 figures 0 where P is not 0
// (where a record takes no part in them, and as a CValue holds them).
CPassStore::CLoaded CPassStore::Load(const CHospitalPass& figures, int i) noexcept
{
    CLoaded v;
    v.p0 = figures.p0[i] != 0;
    v.yGivenX = figures.predictions[kFigureYGivenX][i];
    v.yGivenXP0 = v.p0 ? figures.predictions[kFigureYGivenXP0][i] : 0.0;
    v.yGivenXP0Mcmc = v.p0 ? figures.predictions[kFigureYGivenXP0Mcmc][i] : 0.0;
    return v;
}

// Counts the record where it takes part in a fit.
void CPassStore::CFitted::Add(const CLoaded& v) noexcept
{
    counts[kStoredYGivenX] += CGroupedRecords::IsFitted(v.yGivenX) ? 1 : 0;
    counts[kStoredP0Set4] += CGroupedRecords::IsFitted(v.yGivenXP0) ? 1 : 0;
    counts[kStoredP0Set5] += CGroupedRecords::IsFitted(v.yGivenXP0Mcmc) ? 1 : 0;
}

void CPassStore::KeepFirstValues(const CHospitalPass& figures, CFitted& fitted) noexcept
{
    CFitted& complete = m_completeFitted[static_cast<std::size_t>(figures.hospital)];
    complete = {};
    for (int i = 0; i < figures.count; ++i) {
        const auto r = static_cast<std::size_t>(figures.firstRecord + i);
        const CLoaded v = Load(figures, i);
        fitted.Add(v);
        if (!m_data.incomplete.GetBit(static_cast<Qor::CBitArray::Index>(r))) complete.Add(v);
        m_first[kStoredYGivenX][r] = v.yGivenX;
        m_first[kStoredP0Set4][r] = v.yGivenXP0;
        m_first[kStoredP0Set5][r] = v.yGivenXP0Mcmc;
        m_firstP0[r] = v.p0 ? 1 : 0;
        m_extraHead[r] = -1;
        m_y[r] = m_data.Y.GetBit(static_cast<Qor::CBitArray::Index>(r)) ? 1 : 0;
    }
}

// CValue's == against the first value, with the comparisons combined by bit
// operations instead of branches.
bool CPassStore::IsFirstValue(const CLoaded& v, std::size_t r) const noexcept
{
    const bool same = (v.yGivenX == m_first[kStoredYGivenX][r]) & (v.p0 == (m_firstP0[r] != 0));
    const bool sameP0 = (v.yGivenXP0 == m_first[kStoredP0Set4][r]) & (v.yGivenXP0Mcmc == m_first[kStoredP0Set5][r]);
    return same & (!v.p0 | sameP0);
}

// A complete record (nothing missing) has its first value in every pass, and
// most incomplete ones keep it too: every record is given rank 0, the
// incomplete ones are compared without branches, and only those that differ
// look for their rank.
void CPassStore::RankValues(const CHospitalPass& figures, CFitted& fitted)
{
    if (m_rankBytes == 1) {
        const std::size_t at = static_cast<std::size_t>(figures.pass) * m_records + static_cast<std::size_t>(figures.firstRecord);
        std::memset(m_ranks.get() + at, 0, static_cast<std::size_t>(figures.count));
    } else {
        for (int i = 0; i < figures.count; ++i) SetRank(figures.pass, figures.firstRecord + i, 0);
    }
    fitted = m_completeFitted[static_cast<std::size_t>(figures.hospital)];
    int differing[kCompareRun];
    for (int begin = 0; begin < figures.count; begin += kCompareRun) {
        const int width = std::min(figures.count - begin, kCompareRun);
        int n = 0;
        for (int base = 0; base < width; base += 64) {
            std::uint64_t incomplete = m_data.incomplete.GetWord(figures.firstRecord + begin + base, std::min(64, width - base));
            for (; incomplete != 0; incomplete &= incomplete - 1) {
                const int i = begin + base + std::countr_zero(incomplete);
                const CLoaded v = Load(figures, i);
                fitted.Add(v);
                differing[n] = i;
                n += IsFirstValue(v, static_cast<std::size_t>(figures.firstRecord + i)) ? 0 : 1;
            }
        }
        for (int k = 0; k < n; ++k) {
            const int r = figures.firstRecord + differing[k];
            SetRank(figures.pass, r, static_cast<std::uint32_t>(ExtraRank(figures.hospital, r, PassValue(figures, differing[k]))));
        }
    }
}

double CPassStore::PredictionOf(EStoredPopulation population, const CValue& v) noexcept
{
    if (population == kStoredYGivenX) return v.yGivenX;
    return population == kStoredP0Set4 ? v.yGivenXP0 : v.yGivenXP0Mcmc;
}

bool CPassStore::Belongs(EStoredPopulation population, const CValue& v) noexcept
{
    return population == kStoredYGivenX || v.p0;
}

CPassStore::CFirstOdds CPassStore::FirstOdds(EStoredPopulation population, int threads) const
{
    const std::size_t hospitals = m_start.size() - 1;
    CFirstOdds made;
    made.eventStart.assign(hospitals + 1, 0);
    for (std::size_t h = 0; h < hospitals; ++h) {
        std::size_t events = 0;
        for (int r = m_start[h]; r < m_start[h + 1]; ++r) events += m_y[static_cast<std::size_t>(r)] != 0 ? 1 : 0;
        made.eventStart[h + 1] = made.eventStart[h] + events;
    }
    // Every entry is written by its hospital's thread, which so touches its pages first.
    made.odds = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(m_records));
    made.eventLogOdds = std::make_unique_for_overwrite<double[]>(made.eventStart.back());
    const double* first = m_first[population].get();
    threads = Qor::ThreadsForWork(static_cast<double>(m_records), 32768.0, threads);
    Qor::PoolFor(hospitals, threads, [&](std::size_t h, int) {
        std::size_t e = made.eventStart[h];
        for (int r = m_start[h]; r < m_start[h + 1]; ++r) {
            const auto k = static_cast<std::size_t>(r);
            const double p = first[k];
            const bool fitted = (population == kStoredYGivenX || m_firstP0[k] != 0) && CGroupedRecords::IsFitted(p);
            made.odds[k] = fitted ? CGroupedRecords::OddsOf(p) : 0.0;
            if (m_y[k] != 0) made.eventLogOdds[e++] = fitted ? std::log(made.odds[k]) : 0.0;
        }
    });
    return made;
}

void CPassStore::Gather(EStoredPopulation population, int pass, CGroupedRecords& records, int threads,
                        const CFirstOdds* firstOdds) const
{
    const std::size_t hospitals = m_start.size() - 1;
    // A helper earns its wake-up from some tens of thousands of records.
    threads = Qor::ThreadsForWork(static_cast<double>(m_records), 32768.0, threads);
    const double* first = m_first[population].get();
    // The counts come from the passes' arrival, so the records are read once.
    std::vector<int> fitted(hospitals, 0);
    for (std::size_t h = 0; h < hospitals; ++h) fitted[h] = m_fitted[FittedAt(pass, population, h)];
    records.Allocate(fitted);
    Qor::PoolFor(hospitals, threads, [&](std::size_t h, int) {
        CGroupedRecords::CFill fill(records, h);
        const int end = m_start[h + 1];
        std::size_t e = firstOdds != nullptr ? firstOdds->eventStart[h] : 0;  // the next event's place
        for (int r = m_start[h]; r < end; ++r) {
            if (pass != 0 && r + kExtraLookAhead < end) PrefetchExtra(static_cast<int>(h), pass, r + kExtraLookAhead);
            const auto k = static_cast<std::size_t>(r);
            const bool event = m_y[k] != 0;
            const std::size_t at = e;
            e += event ? 1 : 0;
            const std::uint32_t rank = pass == 0 ? 0 : RankOf(pass, r);
            if (rank == 0) {
                // Most records keep their first value: read from the population's own array.
                if (firstOdds != nullptr && firstOdds->odds[k] > 0.0) {
                    fill.AddFitted(firstOdds->odds[k], event ? firstOdds->eventLogOdds[at] : 0.0, event);
                } else if (population == kStoredYGivenX || m_firstP0[k] != 0) {
                    fill.Add(first[k], event);
                }
                continue;
            }
            const CValue v = ValueOf(static_cast<int>(h), r, rank);
            if (Belongs(population, v)) fill.Add(PredictionOf(population, v), event);
        }
        fill.Store(records);
    });
}
