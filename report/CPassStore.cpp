// CPassStore.cpp - every pass's record predictions, kept compactly for the random-effects fits
#include "report/CPassStore.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "input/CDataSet.h"
#include "library/CWorkerPool.h"

bool CPassStore::CValue::operator==(const CValue& other) const noexcept
{
    if (yGivenX != other.yGivenX || p0 != other.p0) return false;
    return !p0 || (yGivenXP0 == other.yGivenXP0 && yGivenXP0Mcmc == other.yGivenXP0Mcmc);
}

namespace {

std::size_t RankBytes(int passes) noexcept { return passes <= 256 ? 1 : passes <= 65536 ? 2 : 4; }

// Bit i set where byte i of word is not 0.
std::uint64_t NonZeroBytes(std::uint64_t word) noexcept
{
    word |= word >> 4;
    word |= word >> 2;
    word |= word >> 1;
    return ((word & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56;
}

// Bits [0, n) of a word, n from 0 to 64.
std::uint64_t LowBits(int n) noexcept { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// Bit i set where byte i of the n (<= 64) at bytes is not 0.
std::uint64_t FlagBits(const unsigned char* bytes, int n) noexcept
{
    std::uint64_t bits = 0;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        bits |= NonZeroBytes(word) << i;
    }
    for (; i < n; ++i) bits |= bytes[i] != 0 ? std::uint64_t{1} << i : 0;
    return bits;
}

// Bit i set where a[i] == b[i], i < n <= 64.
std::uint64_t EqualBitsPlain(const double* a, const double* b, int n) noexcept
{
    std::uint64_t bits = 0;
    for (int i = 0; i < n; ++i) bits |= a[i] == b[i] ? std::uint64_t{1} << i : 0;
    return bits;
}

[[gnu::target("avx2")]] std::uint64_t EqualBitsAvx2(const double* a, const double* b, int n) noexcept
{
    std::uint64_t bits = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d equal = _mm256_cmp_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i), _CMP_EQ_OQ);
        bits |= static_cast<std::uint64_t>(_mm256_movemask_pd(equal)) << i;
    }
    for (; i < n; ++i) bits |= a[i] == b[i] ? std::uint64_t{1} << i : 0;
    return bits;
}

using CEqualBits = std::uint64_t (*)(const double*, const double*, int) noexcept;

CEqualBits ChooseEqualBits() noexcept
{
    return __builtin_cpu_supports("avx2") ? EqualBitsAvx2 : EqualBitsPlain;
}

const CEqualBits EqualBits = ChooseEqualBits();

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
      m_settled(static_cast<std::size_t>(data.nHospitals)),
      m_ranks(std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(passes > 0 ? passes : 0) *
                                                              static_cast<std::size_t>(data.nRecords) * RankBytes(passes))),
      m_fitted(static_cast<std::size_t>(passes > 0 ? passes : 0) * kStoredPopulations * static_cast<std::size_t>(data.nHospitals), 0),
      m_firstFitted(static_cast<std::size_t>(data.nHospitals))
{
    const auto records = static_cast<std::size_t>(data.nRecords);
    for (auto& first : m_first) first = std::make_unique_for_overwrite<double[]>(records);
    for (int h = 0; h <= data.nHospitals; ++h) m_start[static_cast<std::size_t>(h)] = data.hospitalStart[h];
    m_wordStart.assign(m_start.size(), 0);
    for (std::size_t h = 0; h + 1 < m_start.size(); ++h) {
        m_wordStart[h + 1] = m_wordStart[h] + static_cast<std::size_t>((m_start[h + 1] - m_start[h] + 63) / 64);
    }
    for (CFirstOdds& first : m_firstOdds) {
        for (auto* bits : {&first.belongs, &first.fitted, &first.ones}) {
            *bits = std::make_unique_for_overwrite<std::uint64_t[]>(m_wordStart.back());
        }
        first.odds = std::make_unique_for_overwrite<double[]>(records);
        first.eventLogOdds = std::make_unique_for_overwrite<double[]>(records);
        first.sums.resize(static_cast<std::size_t>(data.nHospitals));
    }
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

// Lays the hospital's extra values out record by record, each record's in
// rank order, one array per population: a gather then finds a record's value
// of a pass at its head plus rank - 1, and the values of a pass's changed
// records, visited in record order, lie in increasing order in memory.
void CPassStore::SettleExtras(int hospital)
{
    const auto h = static_cast<std::size_t>(hospital);
    std::vector<CExtra> extras = std::move(m_extras[h]);
    CSettled& settled = m_settled[h];
    for (std::vector<double>& predictions : settled.predictions) predictions.reserve(extras.size());
    for (int r = m_start[h]; r < m_start[h + 1]; ++r) {
        int& head = m_extraHead[static_cast<std::size_t>(r)];
        if (head == -1) continue;
        int link = head;
        head = static_cast<int>(settled.predictions[0].size());
        for (; link != -1; link = extras[static_cast<std::size_t>(link)].next) {
            const CValue& v = extras[static_cast<std::size_t>(link)].value;
            for (int k = 0; k < kStoredPopulations; ++k) {
                const auto population = static_cast<EStoredPopulation>(k);
                settled.predictions[k].push_back(Belongs(population, v) ? PredictionOf(population, v) : kNotInPopulation);
            }
        }
    }
}

double CPassStore::ExtraPrediction(EStoredPopulation population, std::size_t hospital, int record,
                                   std::uint32_t rank) const noexcept
{
    const auto at = static_cast<std::size_t>(m_extraHead[static_cast<std::size_t>(record)]) + rank - 1;
    return m_settled[hospital].predictions[population][at];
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

void CPassStore::OnHospitalPass(const CHospitalPass& figures)
{
    assert(figures.pass < m_passes && "pass out of range");
    CFitted fitted;
    if (figures.pass == 0) KeepFirstValues(figures, fitted);
    else RankValues(figures, fitted);
    if (figures.pass == m_passes - 1) SettleExtras(figures.hospital);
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

// Counts the record where it takes part in a fit (sign -1: takes it out again).
void CPassStore::CFitted::Add(const CLoaded& v, int sign) noexcept
{
    counts[kStoredYGivenX] += CGroupedRecords::IsFitted(v.yGivenX) ? sign : 0;
    counts[kStoredP0Set4] += CGroupedRecords::IsFitted(v.yGivenXP0) ? sign : 0;
    counts[kStoredP0Set5] += CGroupedRecords::IsFitted(v.yGivenXP0Mcmc) ? sign : 0;
}

void CPassStore::KeepFirstValues(const CHospitalPass& figures, CFitted& fitted) noexcept
{
    for (int i = 0; i < figures.count; ++i) {
        const auto r = static_cast<std::size_t>(figures.firstRecord + i);
        const CLoaded v = Load(figures, i);
        fitted.Add(v);
        m_first[kStoredYGivenX][r] = v.yGivenX;
        m_first[kStoredP0Set4][r] = v.yGivenXP0;
        m_first[kStoredP0Set5][r] = v.yGivenXP0Mcmc;
        m_firstP0[r] = v.p0 ? 1 : 0;
        m_extraHead[r] = -1;
        m_y[r] = m_data.Y.GetBit(static_cast<Qor::CBitArray::Index>(r)) ? 1 : 0;
    }
    m_firstFitted[static_cast<std::size_t>(figures.hospital)] = fitted;
    KeepFirstOdds(figures.hospital);
}

CPassStore::CLoaded CPassStore::FirstLoaded(std::size_t r) const noexcept
{
    return {m_first[kStoredYGivenX][r], m_first[kStoredP0Set4][r], m_first[kStoredP0Set5][r], m_firstP0[r] != 0};
}

// Bit i set where record begin + i of the pass (i < width <= 64) has another
// value than its first, as CValue's == tells: its Y|X prediction, whether
// its P is 0, and where it is, its P = 0 predictions.  Each comparison runs
// over the word's records as bits, without a branch.
std::uint64_t CPassStore::DifferingWord(const CHospitalPass& figures, int begin, int width) const noexcept
{
    const auto r = static_cast<std::size_t>(figures.firstRecord + begin);
    const std::uint64_t sameX = EqualBits(figures.predictions[kFigureYGivenX] + begin, m_first[kStoredYGivenX].get() + r, width);
    const std::uint64_t sameX4 = EqualBits(figures.predictions[kFigureYGivenXP0] + begin, m_first[kStoredP0Set4].get() + r, width);
    const std::uint64_t sameX5 =
        EqualBits(figures.predictions[kFigureYGivenXP0Mcmc] + begin, m_first[kStoredP0Set5].get() + r, width);
    const std::uint64_t p0 = FlagBits(figures.p0 + begin, width);
    const std::uint64_t firstP0 = FlagBits(m_firstP0.get() + r, width);
    const std::uint64_t same = sameX & ~(p0 ^ firstP0) & (~p0 | (sameX4 & sameX5));
    return ~same & LowBits(width);
}

// A complete record (nothing missing) has its first value in every pass, and
// most incomplete ones keep it too: every record is given rank 0, a word of
// records is compared at a time, and only the incomplete ones that differ
// look for their rank.  A record that keeps its first value counts for the
// fits as it did in the first pass, so the pass's counts are the first
// pass's, each differing record's first value taken out and its value added.
void CPassStore::RankValues(const CHospitalPass& figures, CFitted& fitted)
{
    if (m_rankBytes == 1) {
        const std::size_t at = static_cast<std::size_t>(figures.pass) * m_records + static_cast<std::size_t>(figures.firstRecord);
        std::memset(m_ranks.get() + at, 0, static_cast<std::size_t>(figures.count));
    } else {
        for (int i = 0; i < figures.count; ++i) SetRank(figures.pass, figures.firstRecord + i, 0);
    }
    // Counted apart from the caller's, which the ranking's stores could reach.
    CFitted counts = m_firstFitted[static_cast<std::size_t>(figures.hospital)];
    for (int base = 0; base < figures.count; base += 64) {
        const int width = std::min(64, figures.count - base);
        std::uint64_t differing = m_data.incomplete.GetWord(figures.firstRecord + base, width);
        if (differing != 0) differing &= DifferingWord(figures, base, width);
        for (; differing != 0; differing &= differing - 1) {
            const int i = base + std::countr_zero(differing);
            const int r = figures.firstRecord + i;
            counts.Add(Load(figures, i));
            counts.Add(FirstLoaded(static_cast<std::size_t>(r)), -1);
            SetRank(figures.pass, r, static_cast<std::uint32_t>(ExtraRank(figures.hospital, r, PassValue(figures, i))));
        }
    }
    fitted = counts;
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

namespace {

// One pass's ranks, record by record from record 0.
struct CPassRanks {
    const unsigned char* ranks;  // null in pass 0, where every record has its first value
    int bytes;

    std::uint32_t At(int record) const noexcept
    {
        if (bytes == 1) return ranks[record];
        std::uint32_t rank = 0;
        std::memcpy(&rank, ranks + static_cast<std::size_t>(record) * static_cast<std::size_t>(bytes),
                    static_cast<std::size_t>(bytes));  // little-endian: the low bytes
        return rank;
    }

    // Bit i set where record first + i (i < width <= 64) has another value than its first.
    std::uint64_t ChangedWord(int first, int width) const noexcept
    {
        if (ranks == nullptr) return 0;
        if (bytes == 1) return FlagBits(ranks + static_cast<std::size_t>(first), width);
        std::uint64_t changed = 0;
        for (int i = 0; i < width; ++i) changed |= At(first + i) != 0 ? std::uint64_t{1} << i : 0;
        return changed;
    }
};

// What a hospital's gather from its first values reads.
struct CHospitalSource {
    int begin;  // the hospital's records [begin, end)
    int end;
    const std::uint64_t* belongs;  // the first values' bits, as CFirstOdds keeps them
    const std::uint64_t* fitted;
    const std::uint64_t* ones;
    const double* odds;     // the hospital's first fitted odds
    const double* logOdds;  // and its events' logarithms
    const Qor::CBitArray* y;
    CPassRanks ranks;
    const int* extraHead;            // by record
    const double* extraPredictions;  // the hospital's settled ones of the population

    const double& ExtraPrediction(int record) const noexcept
    {
        return extraPredictions[static_cast<std::size_t>(extraHead[record]) + ranks.At(record) - 1];
    }
    // The pass's changed records among the word of 64 at base, none past the hospital's end.
    std::uint64_t ChangedWord(int base) const noexcept
    {
        return base < end ? ranks.ChangedWord(base, std::min(64, end - base)) : 0;
    }
};

// The hospital's records taken from its first values, run by run in record
// order: the fitted ones' odds are copied, the events' logarithms added in
// turn, as a fill adding the records one by one would.
class CFirstCursor {
public:
    CFirstCursor(const double* odds, const double* logOdds, double* out) noexcept
        : m_odds(odds), m_logOdds(logOdds), m_out(out)
    {
    }

    // Takes the first values of a run with these many fitted records and events.
    void Keep(int fitted, int events) noexcept
    {
        m_out = std::copy_n(m_odds, fitted, m_out);
        m_odds += fitted;
        for (int k = 0; k < events; ++k) m_logLik += m_logOdds[k];
        m_logOdds += events;
    }
    // Passes over a record's first value, which the pass replaced.
    void Skip(bool fitted, bool event) noexcept
    {
        m_odds += fitted ? 1 : 0;
        m_logOdds += event ? 1 : 0;
    }
    // A fitted record of the pass's own value, with its odds.
    void AddFitted(double odds, bool event)
    {
        *m_out++ = odds;
        if (event) m_logLik += std::log(odds);
    }

    const double* Out() const noexcept { return m_out; }
    double LogLik() const noexcept { return m_logLik; }

private:
    const double* m_odds;
    const double* m_logOdds;
    double* m_out;
    double m_logLik = 0.0;
};

// A record of the population added to a hospital's sums.
void Count(CPassStore::CFirstSums& sums, double prediction, bool event) noexcept
{
    sums.records += 1;
    sums.allEvents += event ? 1 : 0;
    if (CGroupedRecords::IsFitted(prediction)) sums.events += event ? 1 : 0;
    else if (prediction == 1.0) sums.fixedOnes += 1;
    else if (prediction != 0.0) sums.plain = false;
}

// The first values of the changed records of one word (bits of its 64 records) leave the sums.
void Uncount(CPassStore::CFirstSums& sums, std::uint64_t changed, std::uint64_t belongs, std::uint64_t fitted,
             std::uint64_t ones, std::uint64_t events) noexcept
{
    sums.records -= std::popcount(changed & belongs);
    sums.allEvents -= std::popcount(changed & belongs & events);
    sums.events -= std::popcount(changed & fitted & events);
    sums.fixedOnes -= std::popcount(changed & ones);
}

// The hospital's odds into out and its sums, from its first values and the
// pass's changed records.  The counts are whole numbers, the same added in
// any order, and so is the sum of the predictions not fitted while each is 0
// or 1 (sums.plain; false where one is not).  Cloned: without popcnt a bit
// count is a call.
[[gnu::target_clones("avx2", "default")]] double GatherRuns(const CHospitalSource& in, double* out,
                                                            CPassStore::CFirstSums& hospitalSums, const double*& outEnd)
{
    CPassStore::CFirstSums sums = hospitalSums;  // in registers, not through the reference
    CFirstCursor cursor(in.odds, in.logOdds, out);
    std::uint64_t next = in.ChangedWord(in.begin);
    for (int base = in.begin; base < in.end; base += 64) {
        const int width = std::min(64, in.end - base);
        const auto w = static_cast<std::size_t>(base - in.begin) / 64;
        const std::uint64_t fitted = in.fitted[w];
        const std::uint64_t events = in.y->GetWord(base, width);
        std::uint64_t changed = next;
        // The changed records' values are scattered over the hospital's
        // settled arrays, found through their heads: the heads two words on
        // and the values of the next word are asked for while this word's
        // runs are copied.
        for (int k = base + 128; k < std::min(base + 192, in.end); k += 16) __builtin_prefetch(in.extraHead + k);
        next = in.ChangedWord(base + 64);
        for (std::uint64_t ahead = next; ahead != 0; ahead &= ahead - 1) {
            __builtin_prefetch(&in.ExtraPrediction(base + 64 + std::countr_zero(ahead)));
        }
        Uncount(sums, changed, in.belongs[w], fitted, in.ones[w], events);
        std::uint64_t taken = 0;  // the records below the cursor
        for (; changed != 0; changed &= changed - 1) {
            const int i = std::countr_zero(changed);
            const std::uint64_t run = LowBits(i) & ~taken;
            cursor.Keep(std::popcount(fitted & run), std::popcount(events & run));
            taken = LowBits(i + 1);
            const bool event = ((events >> i) & 1) != 0;
            cursor.Skip(((fitted >> i) & 1) != 0, event);
            const int r = base + i;
            const double p = in.ExtraPrediction(r);
            if (p == CPassStore::kNotInPopulation) continue;
            Count(sums, p, event);
            if (CGroupedRecords::IsFitted(p)) cursor.AddFitted(CGroupedRecords::OddsOf(p), event);
        }
        const std::uint64_t run = LowBits(width) & ~taken;
        cursor.Keep(std::popcount(fitted & run), std::popcount(events & run));
    }
    hospitalSums = sums;
    outEnd = cursor.Out();
    return cursor.LogLik();
}

}  // namespace

namespace {

// What a hospital's part of FirstOdds reads.
struct CFirstSource {
    int begin;  // the hospital's records [begin, end)
    int end;
    const double* first;          // the population's first predictions, by record
    const unsigned char* firstP0; // by record; null: every record is in the population
    const Qor::CBitArray* y;
};

// What it writes: the hospital's words, odds and logarithms.
struct CFirstTarget {
    std::uint64_t* belongs;
    std::uint64_t* fitted;
    std::uint64_t* ones;
    double* odds;
    double* logOdds;
    CPassStore::CFirstSums* sums;
};

// The records [base, base + width) of one word, without a branch on any of
// them but the events' logarithms.  The odds are compacted in a buffer of
// the word's own: a store past a hospital's last fitted record would land
// in its neighbour's, which another thread writes.  Cloned: without popcnt a
// bit count is a call.
[[gnu::target_clones("avx2", "default")]] void FirstOddsWord(const CFirstSource& in, int base, int width,
                                                            std::size_t w, CFirstTarget& out)
{
    double odds[64];
    int fittedCount = 0;
    std::uint64_t belongs = 0;
    std::uint64_t fitted = 0;
    std::uint64_t ones = 0;
    std::uint64_t odd = 0;  // not fitted, neither 0 nor 1
    for (int i = 0; i < width; ++i) {
        const double p = in.first[base + i];
        const std::uint64_t bit = std::uint64_t{1} << i;
        const bool member = in.firstP0 == nullptr || in.firstP0[base + i] != 0;
        const bool isFitted = member & CGroupedRecords::IsFitted(p);
        belongs |= member ? bit : 0;
        fitted |= isFitted ? bit : 0;
        ones |= member & !isFitted & (p == 1.0) ? bit : 0;
        odd |= member & !isFitted & (p != 1.0) & (p != 0.0) ? bit : 0;
        odds[fittedCount] = CGroupedRecords::OddsOf(p);
        fittedCount += isFitted ? 1 : 0;
    }
    const std::uint64_t events = in.y->GetWord(base, width);
    for (std::uint64_t e = events; e != 0; e &= e - 1) {
        const int i = std::countr_zero(e);
        *out.logOdds++ = ((fitted >> i) & 1) != 0 ? std::log(odds[std::popcount(fitted & LowBits(i))]) : 0.0;
    }
    out.odds = std::copy_n(odds, fittedCount, out.odds);
    out.belongs[w] = belongs;
    out.fitted[w] = fitted;
    out.ones[w] = ones;
    CPassStore::CFirstSums& sums = *out.sums;
    sums.records += std::popcount(belongs);
    sums.allEvents += std::popcount(belongs & events);
    sums.events += std::popcount(fitted & events);
    sums.fixedOnes += std::popcount(ones);
    sums.plain = sums.plain && odd == 0;
}

}  // namespace

// Worked out here, on the engine's threads, the first values' odds are
// ready when the fits start.
void CPassStore::KeepFirstOdds(int hospital) noexcept
{
    const auto h = static_cast<std::size_t>(hospital);
    const int begin = m_start[h];
    const int end = m_start[h + 1];
    for (int k = 0; k < kStoredPopulations; ++k) {
        const auto population = static_cast<EStoredPopulation>(k);
        CFirstOdds& first = m_firstOdds[k];
        const CFirstSource source{begin, end, m_first[k].get(), population == kStoredYGivenX ? nullptr : m_firstP0.get(),
                                  &m_data.Y};
        const std::size_t word = m_wordStart[h];
        first.sums[h] = {};
        CFirstTarget target{first.belongs.get() + word,        first.fitted.get() + word,
                            first.ones.get() + word,           first.odds.get() + begin,
                            first.eventLogOdds.get() + begin,  &first.sums[h]};
        for (int base = begin; base < end; base += 64) {
            FirstOddsWord(source, base, std::min(64, end - base), static_cast<std::size_t>(base - begin) / 64, target);
        }
    }
}

// Hospital h's records of the pass, each looked at in turn.
void CPassStore::GatherInOrder(EStoredPopulation population, int pass, std::size_t h, CGroupedRecords& records) const
{
    const double* first = m_first[population].get();
    CGroupedRecords::CFill fill(records, h);
    for (int r = m_start[h]; r < m_start[h + 1]; ++r) {
        const auto k = static_cast<std::size_t>(r);
        const bool event = m_y[k] != 0;
        const std::uint32_t rank = pass == 0 ? 0 : RankOf(pass, r);
        if (rank == 0) {
            if (population == kStoredYGivenX || m_firstP0[k] != 0) fill.Add(first[k], event);
            continue;
        }
        const double p = ExtraPrediction(population, h, r, rank);
        if (p != kNotInPopulation) fill.Add(p, event);
    }
    fill.Store(records);
}

// Hospital h's records of the pass from its first values; false, with
// nothing stored, where a prediction not fitted is neither 0 nor 1.
bool CPassStore::GatherFromFirst(EStoredPopulation population, int pass, std::size_t h, CGroupedRecords& records) const
{
    const CFirstOdds& first = m_firstOdds[population];
    CFirstSums sums = first.sums[h];
    if (!sums.plain) return false;
    const std::size_t word = m_wordStart[h];
    const CHospitalSource source{m_start[h],
                                 m_start[h + 1],
                                 first.belongs.get() + word,
                                 first.fitted.get() + word,
                                 first.ones.get() + word,
                                 first.odds.get() + m_start[h],
                                 first.eventLogOdds.get() + m_start[h],
                                 &m_data.Y,
                                 {pass == 0 ? nullptr : m_ranks.get() + static_cast<std::size_t>(pass) * m_records * m_rankBytes,
                                  m_rankBytes},
                                 m_extraHead.get(),
                                 m_settled[h].predictions[population].data()};
    double* out = records.odds.data() + records.start[h];
    const double* outEnd = nullptr;
    const double logLik = GatherRuns(source, out, sums, outEnd);
    if (!sums.plain) return false;
    assert(outEnd == records.odds.data() + records.start[h + 1] && "fitted count differs from the pass's");
    records.events[h] += static_cast<double>(sums.events);
    records.offsetLogLik[h] += logLik;
    records.fixedSum[h] += static_cast<double>(sums.fixedOnes);
    records.records[h] += static_cast<double>(sums.records);
    records.allEvents[h] += static_cast<double>(sums.allEvents);
    return true;
}

// The counts come from the passes' arrival, so the records are read once.
void CPassStore::Allocate(EStoredPopulation population, int pass, CGroupedRecords& records) const
{
    const std::size_t hospitals = m_start.size() - 1;
    std::vector<int> fitted(hospitals, 0);
    for (std::size_t h = 0; h < hospitals; ++h) fitted[h] = m_fitted[FittedAt(pass, population, h)];
    records.Allocate(fitted);
}

void CPassStore::Gather(EStoredPopulation population, int pass, CGroupedRecords& records, int threads) const
{
    Allocate(population, pass, records);
    // A helper earns its wake-up from some tens of thousands of records.
    threads = Qor::ThreadsForWork(static_cast<double>(m_records), 32768.0, threads);
    Qor::PoolFor(m_start.size() - 1, threads, [&](std::size_t h, int) {
        if (!GatherFromFirst(population, pass, h, records)) GatherInOrder(population, pass, h, records);
    });
}

void CPassStore::GatherEachRecord(EStoredPopulation population, int pass, CGroupedRecords& records, int threads) const
{
    Allocate(population, pass, records);
    threads = Qor::ThreadsForWork(static_cast<double>(m_records), 32768.0, threads);
    Qor::PoolFor(m_start.size() - 1, threads,
                 [&](std::size_t h, int) { GatherInOrder(population, pass, h, records); });
}
