// RandomEffects.cpp - the hospital random-intercept model over fixed record predictions
#include "report/RandomEffects.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "library/CWorkerPool.h"
#include "report/GaussHermite.h"

namespace {

constexpr int kLanes = 8;
// Factors 1 + x multiplied per lane before one logarithm: with x below 1e38
// eight of them stay finite.
constexpr int kProductRun = 8;
// The largest running product of runs before its logarithm is taken.
constexpr double kLargeProduct = 1e300;
constexpr double kDifferenceStep = 1e-5;
constexpr double kLargestStep = 3.0;
constexpr double kArmijo = 1e-4;
constexpr int kHalvings = 50;
constexpr double kTrustedStep = 1e-6;
// After a Newton step up to this long the fit nearly always ends where it
// lands (the next step is of the order of its square, below stepTolerance):
// its evaluation also takes the hospitals' next rules for the check there.
constexpr double kEndingStep = 1e-5;
constexpr int kModeIterations = 200;
constexpr double kMinLogSigma = -16.0;  // below this, sigma is taken as 0
constexpr std::size_t kMaxNodes = kMaxQuadraturePoints;
constexpr std::size_t kNoNode = kMaxNodes;
// With this many nodes the identity's Hessian is close to that of the
// quadrature's own log-likelihood, and Newton's steps need no differences;
// with fewer (Laplace) the Hessian comes from differences of the gradient.
constexpr std::size_t kIdentityNodes = 5;
// Times the hospitals' rules are checked where a fit ended (each check that
// finds a rule wanting gives it more points and steps on).
constexpr int kRefineRounds = 4;
constexpr std::size_t kCacheLine = 64;
// Record terms (one logarithm or division each) that make a helper thread
// worth waking for one loop.
constexpr double kTermsPerThread = 32768.0;

// Threads for a loop that visits every fitted record `visits` times.
int ThreadsFor(const CGroupedRecords& records, double visits, int requested) noexcept
{
    return Qor::ThreadsForWork(static_cast<double>(records.odds.size()) * visits, kTermsPerThread, requested);
}

struct CParameters {
    double mu = 0.0;
    double logSigma = 0.0;
};

// Sums over a hospital's records at shift b (t = e^b): q = x / (1 + x) with x = odds t.
struct CModeSums {
    double s1 = 0.0;  // sum q
    double w = 0.0;   // sum q (1 - q)
    double w3 = 0.0;  // sum q (1 - q) (1 - 2q)
    double laneOdds = 0.0;  // the largest of the lanes' sums of odds (see RunsBounded)
};

// A row of kLanes records: each operation on it is the same IEEE operation
// on every lane, so any instruction set gives the same bits.  Each lane
// sums its records (every kLanes-th of a hospital's) in record order, and
// the lanes' sums are added in one fixed order at the end.  The row is held
// as whole vectors V: with AVX-512 one wide vector (on the machine we
// measured, two quads there made the fits half as slow again); otherwise two
// quads (lanes 0-3 and 4-7), which such a processor keeps in registers
// where it would move a wide vector's sums through memory.
typedef double CWide __attribute__((vector_size(kLanes * sizeof(double))));
typedef double CQuad __attribute__((vector_size(kLanes / 2 * sizeof(double))));

template <typename V>
struct CRow {
    static constexpr std::size_t kWidth = sizeof(V) / sizeof(double);
    static constexpr std::size_t kParts = kLanes / kWidth;
    V part[kParts] = {};
};

template <typename V>
void LoadRow(CRow<V>& row, const double* from) noexcept
{
    for (std::size_t k = 0; k < CRow<V>::kParts; ++k) std::memcpy(&row.part[k], from + k * CRow<V>::kWidth, sizeof(V));
}

// A row whose entries from `count` on are odds 0: a record of odds 0 adds 0
// to every sum and 1 to every product, which leaves them as they are.
template <typename V>
void LoadPaddedRow(CRow<V>& row, const double* from, std::size_t count) noexcept
{
    // Entry by entry, unrolled: a copy of a varying length would be a call.
    double padded[kLanes] = {};
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kLanes; ++k) {
        if (k < count) padded[k] = from[k];
    }
    LoadRow(row, padded);
}

// The lanes in order, for the work lane by lane: copies rather than
// references to the vectors' elements, which would keep the vectors in
// memory in the record loops too.
template <typename V>
void StoreRow(double* to, const CRow<V>& row) noexcept
{
    for (std::size_t k = 0; k < CRow<V>::kParts; ++k) std::memcpy(to + k * CRow<V>::kWidth, &row.part[k], sizeof(V));
}

template <typename V>
void SetOnes(CRow<V>& row) noexcept
{
    for (V& part : row.part) part = V{} + 1.0;
}

template <typename V>
double LaneMax(const CRow<V>& row) noexcept
{
    double lanes[kLanes];
    StoreRow(lanes, row);
    return *std::max_element(lanes, lanes + kLanes);
}

template <typename V>
double LaneSum(const CRow<V>& row) noexcept
{
    double lanes[kLanes];
    StoreRow(lanes, row);
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// The row loops of a hospital: all of a row and, for the last records,
// fewer than a row, a padded one.
template <typename V, typename Add>
[[gnu::always_inline]] inline void ForRows(std::span<const double> odds, const Add& add) noexcept
{
    const std::size_t n = odds.size();
    CRow<V> o;
    for (std::size_t i = 0; i < n; i += kLanes) {
        if (i + kLanes <= n) LoadRow(o, odds.data() + i);
        else LoadPaddedRow(o, odds.data() + i, n - i);
        add(o);
    }
}

// With ahead, one line of those records is asked for at each row, the rest
// after the last: see ModeSums.
template <typename V>
[[gnu::always_inline]] inline CModeSums ModeSumsOf(std::span<const double> odds, double t,
                                                   std::span<const double> ahead) noexcept
{
    const char* line = reinterpret_cast<const char*>(ahead.data());
    const char* const end = line + ahead.size_bytes();
    CRow<V> s1;
    CRow<V> w;
    CRow<V> w3;
    CRow<V> sums;
    ForRows<V>(odds, [&](const CRow<V>& o) {
        if (line < end) {
            __builtin_prefetch(line, 0, 2);
            line += kCacheLine;
        }
        for (std::size_t k = 0; k < CRow<V>::kParts; ++k) {
            const V x = o.part[k] * t;
            const V r = 1.0 / (1.0 + x);
            const V q = x * r;
            s1.part[k] += q;
            w.part[k] += q * r;
            w3.part[k] += q * r * (r - q);
            sums.part[k] += o.part[k];
        }
    });
    for (; line < end; line += kCacheLine) __builtin_prefetch(line, 0, 2);
    return {LaneSum(s1), LaneSum(w), LaneSum(w3), LaneMax(sums)};
}

// The record loops run where most of a fit's time goes: each has a version
// per instruction set, the same operations lane by lane, called by a plain
// function that picks the one in use.
std::atomic<int> g_recordLoops{static_cast<int>(WidestRecordLoops())};

ERecordLoops CurrentLoops() noexcept { return static_cast<ERecordLoops>(g_recordLoops.load(std::memory_order_relaxed)); }

// The result of the version of a record loop for the instruction set in use.
template <typename Wide, typename Quad, typename Plain>
[[gnu::always_inline]] inline decltype(auto) ByLoops(const Wide& wide, const Quad& quad, const Plain& plain) noexcept
{
    switch (CurrentLoops()) {
    case ERecordLoops::kAvx512:
        return wide();
    case ERecordLoops::kAvx2:
        return quad();
    case ERecordLoops::kPlain:
        break;
    }
    return plain();
}

[[gnu::target("avx512f")]] CModeSums ModeSumsAvx512(std::span<const double> odds, double t,
                                                    std::span<const double> ahead) noexcept
{
    return ModeSumsOf<CWide>(odds, t, ahead);
}

[[gnu::target("avx2")]] CModeSums ModeSumsAvx2(std::span<const double> odds, double t,
                                                std::span<const double> ahead) noexcept
{
    return ModeSumsOf<CQuad>(odds, t, ahead);
}

// The sums at t; ahead: records whose lines are asked for from the memory
// meanwhile, a line at each row.  A loop over the hospitals streams far more
// records than the caches hold, and each evaluation's first pass over a
// hospital, its mode search, waited on every line of them; asked for during
// the search of the hospital before, they are in the core's second-level
// cache in time.  (All asked for at once before the hospital before, they
// held up the thread that asked, and the search still waited on a third of them.)
CModeSums ModeSums(std::span<const double> odds, double t, std::span<const double> ahead = {}) noexcept
{
    return ByLoops([&] { return ModeSumsAvx512(odds, t, ahead); }, [&] { return ModeSumsAvx2(odds, t, ahead); },
                   [&] { return ModeSumsOf<CQuad>(odds, t, ahead); });
}

// Sum q and sum q (1 - q) at t, as ModeSums adds them: a hospital's
// predicted and expected counts and the slope of the predicted one.
struct CShiftSums {
    double s1 = 0.0;
    double w = 0.0;
};

// The sums at two shifts in one pass over the records, each shift's lanes
// adding as they would alone; ahead as ModeSums takes it.
template <typename V>
[[gnu::always_inline]] inline void ShiftSumsOf(std::span<const double> odds, const double* t, CShiftSums* sums,
                                               std::span<const double> ahead) noexcept
{
    const char* line = reinterpret_cast<const char*>(ahead.data());
    const char* const end = line + ahead.size_bytes();
    CRow<V> s1[2];
    CRow<V> w[2];
    ForRows<V>(odds, [&](const CRow<V>& o) {
        if (line < end) {
            __builtin_prefetch(line, 0, 2);
            line += kCacheLine;
        }
        for (std::size_t s = 0; s < 2; ++s) {
            for (std::size_t k = 0; k < CRow<V>::kParts; ++k) {
                const V x = o.part[k] * t[s];
                const V r = 1.0 / (1.0 + x);
                const V q = x * r;
                s1[s].part[k] += q;
                w[s].part[k] += q * r;
            }
        }
    });
    for (; line < end; line += kCacheLine) __builtin_prefetch(line, 0, 2);
    for (std::size_t s = 0; s < 2; ++s) sums[s] = {LaneSum(s1[s]), LaneSum(w[s])};
}

[[gnu::target("avx512f")]] void ShiftSumsAvx512(std::span<const double> odds, const double* t, CShiftSums* sums,
                                                std::span<const double> ahead) noexcept
{
    ShiftSumsOf<CWide>(odds, t, sums, ahead);
}

[[gnu::target("avx2")]] void ShiftSumsAvx2(std::span<const double> odds, const double* t, CShiftSums* sums,
                                            std::span<const double> ahead) noexcept
{
    ShiftSumsOf<CQuad>(odds, t, sums, ahead);
}

void ShiftSumsPair(std::span<const double> odds, const double* t, CShiftSums* sums,
                   std::span<const double> ahead) noexcept
{
    return ByLoops([&] { return ShiftSumsAvx512(odds, t, sums, ahead); },
                   [&] { return ShiftSumsAvx2(odds, t, sums, ahead); },
                   [&] { return ShiftSumsOf<CQuad>(odds, t, sums, ahead); });
}

// sum log(1 + x), sum q and sum q (1 - q) at t, the logarithms taken of runs of products.
struct CNodeSums {
    double logSum = 0.0;
    double s1 = 0.0;
    double w = 0.0;
};

// One shift's sums over a hospital's records so far: the lanes' sums of q and
// q (1 - q), the product of the factors 1 + x of the current run, and the
// running product of the runs before it with the logarithms of the running
// products already too large.
template <typename V>
struct CNodeLanes {
    CRow<V> s1;
    CRow<V> w;
    CRow<V> product;
    CRow<V> running;
    CRow<V> logs;
};

// One row of records at kShifts shifts; without kWeights the sums of
// q (1 - q) stay 0 (the loop's operations are then three in four).
template <std::size_t kShifts, typename V, bool kWeights = true>
[[gnu::always_inline]] inline void AddNodeRow(const CRow<V>& o, const double* t, CNodeLanes<V>* lanes) noexcept
{
    for (std::size_t s = 0; s < kShifts; ++s) {
        for (std::size_t k = 0; k < CRow<V>::kParts; ++k) {
            const V x = o.part[k] * t[s];
            const V a = 1.0 + x;
            const V r = 1.0 / a;
            const V q = x * r;
            lanes[s].s1.part[k] += q;
            if constexpr (kWeights) lanes[s].w.part[k] += q * r;
            lanes[s].product.part[k] *= a;
        }
    }
}

// Ends a run: its product joins the running product unless that would carry
// it past kLargeProduct, where the running product's logarithm is taken
// instead.  Factors are at least 1, so most hospitals take one logarithm per
// lane, at their end.
template <typename V>
[[gnu::always_inline]] inline void EndRun(CNodeLanes<V>& lanes) noexcept
{
    CRow<V> next;
    for (std::size_t k = 0; k < CRow<V>::kParts; ++k) next.part[k] = lanes.running.part[k] * lanes.product.part[k];
    double nexts[kLanes];
    StoreRow(nexts, next);
    bool large = false;
    for (const double lane : nexts) large |= !(lane < kLargeProduct);
    if (large) {
        double running[kLanes];
        double products[kLanes];
        double logs[kLanes];
        StoreRow(running, lanes.running);
        StoreRow(products, lanes.product);
        StoreRow(logs, lanes.logs);
        for (int k = 0; k < kLanes; ++k) {
            if (nexts[k] < kLargeProduct) {
                running[k] = nexts[k];
            } else {
                logs[k] += std::log(running[k]);
                running[k] = products[k];
            }
        }
        LoadRow(lanes.running, running);
        LoadRow(lanes.logs, logs);
    } else {
        lanes.running = next;
    }
    SetOnes(lanes.product);
}

// Ends a run whose running products are known to stay below kLargeProduct:
// the same products as EndRun's, without the look at every lane.
template <typename V>
[[gnu::always_inline]] inline void EndBoundedRun(CNodeLanes<V>& lanes) noexcept
{
    for (std::size_t k = 0; k < CRow<V>::kParts; ++k) lanes.running.part[k] *= lanes.product.part[k];
    SetOnes(lanes.product);
}

// A lane's factors 1 + x multiply to at most e^(sum x), x being odds times
// t: where t times the largest of the lanes' sums of odds is at most this
// (rounding moves the products by parts in 10^13), no running product comes
// near kLargeProduct (about e^690), so the runs need no look at their lanes
// and the sums are those with the look.  (The look, lane by lane, also kept
// the lanes' sums in memory between runs: a third of the node loops' time lay
// outside their rows.)  An unknown sum (infinite) is never bounded.
constexpr double kBoundedExponent = 600.0;

std::atomic<bool> g_checkEveryRun{false};

bool RunsBounded(double laneOdds, double t) noexcept
{
    return t * laneOdds <= kBoundedExponent && !g_checkEveryRun.load(std::memory_order_relaxed);
}

// The lanes' running products multiplied together, in lane order, as far as
// they stay below kLargeProduct: most hospitals take one logarithm at a node.
template <typename V>
double LogSumOf(const CNodeLanes<V>& lanes) noexcept
{
    double running[kLanes];
    StoreRow(running, lanes.running);
    double logSum = LaneSum(lanes.logs);
    double product = running[0];
    for (int k = 1; k < kLanes; ++k) {
        const double next = product * running[k];
        if (next < kLargeProduct) {
            product = next;
        } else {
            logSum += std::log(product);
            product = running[k];
        }
    }
    return logSum + std::log(product);
}

// The sums at kShifts shifts in one pass over the records.  Each shift's
// lanes add exactly as they would alone; the shifts' independent chains of
// additions keep the adders busy where one shift's would wait on each other.
// A hospital's last records, fewer than a run, make a shorter run, the last
// row padded with odds 0.
template <std::size_t kShifts, typename V, bool kWeights = true, bool kBounded = false>
[[gnu::always_inline]] inline void NodeSumsAt(std::span<const double> odds, const double* t, CNodeSums* sums) noexcept
{
    const auto endRun = [](CNodeLanes<V>& shift) {
        if constexpr (kBounded) EndBoundedRun(shift);
        else EndRun(shift);
    };
    CNodeLanes<V> lanes[kShifts];
    for (CNodeLanes<V>& shift : lanes) {
        SetOnes(shift.product);
        SetOnes(shift.running);
    }
    const std::size_t n = odds.size();
    constexpr std::size_t block = kLanes * kProductRun;
    std::size_t i = 0;
    CRow<V> o;
    for (; i + block <= n; i += block) {
        // Row by row: unrolled, the rows' quotients would be worked out
        // ahead of their sums and wait in memory.
#pragma GCC unroll 1
        for (std::size_t j = 0; j < block; j += kLanes) {
            LoadRow(o, odds.data() + i + j);
            AddNodeRow<kShifts, V, kWeights>(o, t, lanes);
        }
        for (CNodeLanes<V>& shift : lanes) endRun(shift);
    }
    if (i < n) {
        ForRows<V>(odds.subspan(i), [&](const CRow<V>& row) { AddNodeRow<kShifts, V, kWeights>(row, t, lanes); });
        for (CNodeLanes<V>& shift : lanes) endRun(shift);
    }
    for (std::size_t s = 0; s < kShifts; ++s) sums[s] = {LogSumOf(lanes[s]), LaneSum(lanes[s].s1), LaneSum(lanes[s].w)};
}

template <typename V, bool kBounded>
[[gnu::always_inline]] inline CNodeSums NodeSumsOf(std::span<const double> odds, double t) noexcept
{
    CNodeSums sums;
    NodeSumsAt<1, V, true, kBounded>(odds, &t, &sums);
    return sums;
}

template <bool kBounded>
[[gnu::target("avx512f")]] CNodeSums NodeSumsAvx512(std::span<const double> odds, double t) noexcept
{
    return NodeSumsOf<CWide, kBounded>(odds, t);
}

template <bool kBounded>
[[gnu::target("avx2")]] CNodeSums NodeSumsAvx2(std::span<const double> odds, double t) noexcept
{
    return NodeSumsOf<CQuad, kBounded>(odds, t);
}

template <bool kBounded>
CNodeSums NodeSumsIn(std::span<const double> odds, double t) noexcept
{
    return ByLoops([&] { return NodeSumsAvx512<kBounded>(odds, t); }, [&] { return NodeSumsAvx2<kBounded>(odds, t); },
                   [&] { return NodeSumsOf<CQuad, kBounded>(odds, t); });
}

// laneOdds: as RunsBounded takes it, infinite when unknown.
CNodeSums NodeSums(std::span<const double> odds, double t,
                   double laneOdds = std::numeric_limits<double>::infinity()) noexcept
{
    return RunsBounded(laneOdds, t) ? NodeSumsIn<true>(odds, t) : NodeSumsIn<false>(odds, t);
}

template <bool kWeights, bool kBounded>
[[gnu::target("avx512f")]] void NodeSumsPairAvx512(std::span<const double> odds, const double* t, CNodeSums* sums) noexcept
{
    NodeSumsAt<2, CWide, kWeights, kBounded>(odds, t, sums);
}

template <bool kWeights, bool kBounded>
[[gnu::target("avx2")]] void NodeSumsPairAvx2(std::span<const double> odds, const double* t, CNodeSums* sums) noexcept
{
    NodeSumsAt<2, CQuad, kWeights, kBounded>(odds, t, sums);
}

// Without kWeights the sums of q (1 - q) are left out, the other sums
// having the bits of those with them.
template <bool kWeights, bool kBounded>
void NodeSumsPair(std::span<const double> odds, const double* t, CNodeSums* sums) noexcept
{
    return ByLoops([&] { return NodeSumsPairAvx512<kWeights, kBounded>(odds, t, sums); },
                   [&] { return NodeSumsPairAvx2<kWeights, kBounded>(odds, t, sums); },
                   [&] { return NodeSumsAt<2, CQuad, kWeights, kBounded>(odds, t, sums); });
}

// The sums at each of count shifts, two at a time (four at a time measured
// slower); from shift `weighted` on, pairs leave the sums of q (1 - q) at 0.
// laneOdds: as RunsBounded takes it.
void NodeSumsOf(std::span<const double> odds, const double* t, std::size_t count, CNodeSums* sums,
                std::size_t weighted, double laneOdds) noexcept
{
    std::size_t k = 0;
    for (; k + 2 <= count; k += 2) {
        const bool bounded = RunsBounded(laneOdds, std::max(t[k], t[k + 1]));
        if (k >= weighted) {
            if (bounded) NodeSumsPair<false, true>(odds, t + k, sums + k);
            else NodeSumsPair<false, false>(odds, t + k, sums + k);
        } else {
            if (bounded) NodeSumsPair<true, true>(odds, t + k, sums + k);
            else NodeSumsPair<true, false>(odds, t + k, sums + k);
        }
    }
    if (k < count) sums[k] = NodeSums(odds, t[k], laneOdds);
}

void NodeSumsOf(std::span<const double> odds, const double* t, std::size_t count, CNodeSums* sums,
                double laneOdds) noexcept
{
    NodeSumsOf(odds, t, count, sums, count, laneOdds);
}

// The quadrature rule with each node's log weight plus z^2 / 2, the change
// from the standard normal density to the adaptive scale.
struct CRule {
    std::vector<double> nodes;
    std::vector<double> logWeights;
    std::size_t zero = kNoNode;  // the node z = 0, which rules of odd sizes have
};

CRule MakeRule(int points)
{
    const CGaussHermiteRule rule = GaussHermiteRule(points);
    CRule made{rule.nodes, {}};
    for (std::size_t k = 0; k < rule.nodes.size(); ++k) {
        made.logWeights.push_back(std::log(rule.weights[k]) + 0.5 * rule.nodes[k] * rule.nodes[k]);
        if (rule.nodes[k] == 0.0) made.zero = k;
    }
    return made;
}

// Finding a rule's nodes takes some hundred thousand operations: every fit and
// pass shares one copy of each rule, made at its first use.
// (A lock rather than std::call_once: a rule that runs out of memory throws,
// and the exception must reach the run's handler.)
const CRule& SharedRule(int points)
{
    static std::mutex lock;
    static std::array<CRule, kMaxNodes + 1> rules;
    const auto n = static_cast<std::size_t>(points);
    const std::lock_guard<std::mutex> guard(lock);
    if (rules[n].nodes.empty()) rules[n] = MakeRule(points);
    return rules[n];
}

// One hospital's view of the data.
struct CHospitalData {
    std::span<const double> odds;
    double events = 0.0;
    double offsetLogLik = 0.0;
};

CHospitalData HospitalOf(const CGroupedRecords& records, int h) noexcept
{
    const auto k = static_cast<std::size_t>(h);
    const auto first = static_cast<std::size_t>(records.start[k]);
    const auto end = static_cast<std::size_t>(records.start[k + 1]);
    return {std::span<const double>(records.odds.data() + first, end - first), records.events[k],
            records.offsetLogLik[k]};
}

// A hospital's term of the log-likelihood and its gradient in (mu, log sigma).
struct CTerm {
    double value = 0.0;
    double dMu = 0.0;
    double dLogSigma = 0.0;
    // Second derivatives of the integral by the missing-information identity
    // (posterior mean of the second derivatives of log f(y, u) plus the
    // posterior covariance of its first derivatives), over the same nodes.
    double hMuMu = 0.0;
    double hMuS = 0.0;
    double hSS = 0.0;
};

// Conditional log-likelihood terms that depend on b.
double CondLogLik(const CHospitalData& d, double b, const CNodeSums& s) noexcept
{
    return d.offsetLogLik + d.events * b - s.logSum;
}

CTerm BoundaryTerm(const CHospitalData& d, double mu) noexcept
{
    const CNodeSums s = NodeSums(d.odds, std::exp(mu));
    CTerm term;
    term.value = CondLogLik(d, mu, s);
    term.dMu = d.events - s.s1;
    term.hMuMu = -s.w;
    return term;
}

// The adaptive quadrature around the mode, scaled by the curvature there.
struct CAdaptive {
    double mode = 0.0;
    double curvature = 0.0;  // w + precision at the mode
    double w3 = 0.0;
    double laneOdds = std::numeric_limits<double>::infinity();  // the records' (CModeSums), once searched
};

// A step below this (relative to 1 + |u|) leaves the mode exact to rounding:
// Halley's error after it is its cube (1.25e-16) times a factor below 1,
// |w3| and the next sum's size being at most w.
constexpr double kModeStepDone = 5e-6;

// The conditional mode of u given mu and the precision 1 / sigma^2 (the root
// of events - s1(mu + u) - precision u, a decreasing function) and the
// curvature there.  Halley steps, from the curvature and its slope that the
// sums give at no extra cost, kept inside a bracket that halves whenever a
// step would leave it; the last step's sums, moved along by it to first
// order, give the curvature, so the mode costs no final pass over the records.
// ahead: records to ask the memory for meanwhile (see ModeSums).
CAdaptive Adapt(const CHospitalData& d, double mu, double precision, double& modeStart,
                std::span<const double> ahead = {}) noexcept
{
    const double n = static_cast<double>(d.odds.size());
    double low = std::min(0.0, (d.events - n) / precision);
    double high = std::max(0.0, d.events / precision);
    double u = std::clamp(modeStart, low, high);
    CModeSums s;
    for (int step = 0; step < kModeIterations; ++step) {
        s = ModeSums(d.odds, std::exp(mu + u), step == 0 ? ahead : std::span<const double>());
        const double value = d.events - s.s1 - precision * u;
        if (value == 0.0) break;
        if (value > 0.0) low = u;
        else high = u;
        const double slope = s.w + precision;
        const double halley = 2.0 * slope * slope + value * s.w3;
        const double change = halley > 0.0 ? 2.0 * value * slope / halley : value / slope;
        if (std::abs(change) <= kModeStepDone * (1.0 + std::abs(u))) {
            // Taken before the bracket is looked at: a point at the root to
            // rounding becomes an end of the bracket, and the last step,
            // from it or towards it, may land on that end or a hair beyond,
            // where halving would only creep back to it.  Kept inside the
            // bracket, which holds the root, the step only comes closer.
            const double mode = std::clamp(u + change, low, high);
            modeStart = mode;
            return {mode, s.w + s.w3 * (mode - u) + precision, s.w3, s.laneOdds};
        }
        const double next = u + change;
        if (!(next > low && next < high)) {
            u = 0.5 * (low + high);
            continue;
        }
        u = next;
    }
    modeStart = u;
    return {u, s.w + precision, s.w3, s.laneOdds};
}

// The posterior of u over the adaptive nodes: its mean and standard deviation.
struct CPosterior {
    double mean = 0.0;
    double sd = 0.0;
};

double PrecisionOf(const CParameters& p) noexcept
{
    const double sigma = std::exp(p.logSigma);
    return 1.0 / (sigma * sigma);
}

// Where a fit started from a fit that found sigma above 0 begins: kept off
// the boundary, where the steps would not move.
CParameters WarmStart(double mu, double sigma) noexcept
{
    return {mu, std::max(std::log(sigma), kMinLogSigma + 1.0)};
}

// How the mode moves with mu and log sigma: the derivatives of the root of
// events - s1(mu + u) - precision u.
struct CModeSlopes {
    double mu = 0.0;
    double logSigma = 0.0;
};

CModeSlopes ModeSlopes(const CAdaptive& a, double precision) noexcept
{
    return {-(a.curvature - precision) / a.curvature, 2.0 * precision * a.mode / a.curvature};
}

// Where a mode search at `to` starts: the mode found at `from`, moved along
// by its slopes there, which leaves an error of the order of the move's
// square, so that near the optimum one pass over the records confirms it.
double MovedMode(const CAdaptive& a, const CParameters& from, const CParameters& to) noexcept
{
    const CModeSlopes slopes = ModeSlopes(a, PrecisionOf(from));
    return a.mode + (slopes.mu * (to.mu - from.mu) + slopes.logSigma * (to.logSigma - from.logSigma));
}

// The shifts e^(mu + u) at a rule's nodes about the adaptive mode and scale.
void NodeShifts(const CParameters& p, const CAdaptive& a, const CRule& rule, double* shifts) noexcept
{
    const double scale = 1.0 / std::sqrt(a.curvature);
    for (std::size_t k = 0; k < rule.nodes.size(); ++k) shifts[k] = std::exp(p.mu + (a.mode + rule.nodes[k] * scale));
}

// A hospital's term from its sums at the rule's nodes (as NodeShifts places them).
CTerm TermOfSums(const CHospitalData& d, const CParameters& p, const CAdaptive& a, const CRule& rule,
                 const CNodeSums* nodeSums, CPosterior& posterior) noexcept
{
    const double precision = PrecisionOf(p);
    const double h = a.curvature;
    const double scale = 1.0 / std::sqrt(h);
    // How the mode and the curvature move with mu and log sigma.
    const CModeSlopes slopes = ModeSlopes(a, precision);
    const double modeMu = slopes.mu;
    const double modeS = slopes.logSigma;
    const double curvMu = a.w3 * (1.0 + modeMu);
    const double curvS = a.w3 * modeS - 2.0 * precision;
    const double scaleMu = -0.5 * scale * curvMu / h;
    const double scaleS = -0.5 * scale * curvS / h;
    const std::size_t n = rule.nodes.size();
    double logs[kMaxNodes];
    double dMu[kMaxNodes];
    double dS[kMaxNodes];
    double l1s[kMaxNodes];
    double ws[kMaxNodes];
    double us[kMaxNodes];
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < n; ++k) {
        const double z = rule.nodes[k];
        const double u = a.mode + z * scale;
        const double b = p.mu + u;
        const CNodeSums& s = nodeSums[k];
        const double l1 = d.events - s.s1;
        l1s[k] = l1;
        ws[k] = s.w;
        us[k] = precision * u * u;
        const double slope = l1 - precision * u;  // d g / d u
        logs[k] = rule.logWeights[k] + CondLogLik(d, b, s) - 0.5 * precision * u * u;
        dMu[k] = l1 + slope * (modeMu + z * scaleMu);
        dS[k] = precision * u * u + slope * (modeS + z * scaleS);
        top = std::max(top, logs[k]);
    }
    double total = 0.0;
    double sumMu = 0.0;
    double sumS = 0.0;
    double moments[6] = {};  // posterior sums of l1, lambda u^2, w, l1^2, l1 lambda u^2, (lambda u^2)^2
    double sumZ = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double e = std::exp(logs[k] - top);
        logs[k] = e;
        total += e;
        sumZ += e * rule.nodes[k];
        sumMu += e * dMu[k];
        sumS += e * dS[k];
        moments[0] += e * l1s[k];
        moments[1] += e * us[k];
        moments[2] += e * ws[k];
        moments[3] += e * l1s[k] * l1s[k];
        moments[4] += e * l1s[k] * us[k];
        moments[5] += e * us[k] * us[k];
    }
    for (double& m : moments) m /= total;
    const double meanZ = sumZ / total;
    double squares = 0.0;
    for (std::size_t k = 0; k < n; ++k) squares += logs[k] * (rule.nodes[k] - meanZ) * (rule.nodes[k] - meanZ);
    posterior = {a.mode + meanZ * scale, std::sqrt(squares / total) * scale};
    CTerm term;
    term.hMuMu = -moments[2] + (moments[3] - moments[0] * moments[0]);
    term.hMuS = moments[4] - moments[0] * moments[1];
    term.hSS = -2.0 * moments[1] + (moments[5] - moments[1] * moments[1]);
    term.value = top + std::log(total) - 0.5 * std::log(h) - p.logSigma;
    term.dMu = sumMu / total - 0.5 * curvMu / h;
    term.dLogSigma = sumS / total - 0.5 * curvS / h - 1.0;
    return term;
}

CTerm QuadratureTerm(const CHospitalData& d, const CParameters& p, const CAdaptive& a, const CRule& rule,
                     CPosterior& posterior) noexcept
{
    double shifts[kMaxNodes];
    NodeShifts(p, a, rule, shifts);
    CNodeSums nodeSums[kMaxNodes];
    NodeSumsOf(d.odds, shifts, rule.nodes.size(), nodeSums, a.laneOdds);
    return TermOfSums(d, p, a, rule, nodeSums, posterior);
}

// A hospital's term and posterior under a rule.
struct CRuleTerm {
    CTerm term;
    CPosterior posterior;
};

// The terms of two rules at the same mode and scale, their nodes' sums taken
// in one pass over the records: each node's sums are those QuadratureTerm
// would find, as every shift of the record loops adds alone.  The second
// rule's term is for comparing: its value, gradient and posterior are
// QuadratureTerm's, its second derivatives are not (its nodes' sums of
// q (1 - q), which only they take, are left out).
void QuadratureTerms(const CHospitalData& d, const CParameters& p, const CAdaptive& a, const CRule& rule,
                     const CRule& next, CRuleTerm& ruleTerm, CRuleTerm& nextTerm) noexcept
{
    const std::size_t n = rule.nodes.size();
    std::size_t count = n + next.nodes.size();
    double shifts[2 * kMaxNodes];
    NodeShifts(p, a, rule, shifts);
    NodeShifts(p, a, next, shifts + n);
    // Both rules' nodes z = 0 lie at the same shift, the mode's: its sums are
    // taken once, with the rule's (the next rule's sum of q (1 - q) stays 0).
    const bool shared = rule.zero != kNoNode && next.zero != kNoNode;
    const std::size_t zero = n + next.zero;
    if (shared) {
        std::copy(shifts + zero + 1, shifts + count, shifts + zero);
        --count;
    }
    CNodeSums nodeSums[2 * kMaxNodes];
    NodeSumsOf(d.odds, shifts, count, nodeSums, n, a.laneOdds);
    if (shared) {
        std::copy_backward(nodeSums + zero, nodeSums + count, nodeSums + count + 1);
        nodeSums[zero] = {nodeSums[rule.zero].logSum, nodeSums[rule.zero].s1, 0.0};
    }
    ruleTerm.term = TermOfSums(d, p, a, rule, nodeSums, ruleTerm.posterior);
    nextTerm.term = TermOfSums(d, p, a, next, nodeSums + n, nextTerm.posterior);
}

// Rules tried for a hospital, from the fewest points up: each hospital gets the
// first rule whose figures agree with the next one's.
int FirstPoints(int cap) noexcept { return std::min(cap, static_cast<int>(kIdentityNodes)); }
int NextPoints(int n, int cap) noexcept { return std::min(cap, n + 2); }

// Whether two rules give a hospital the same term and posterior to tolerance.
// The term and its gradient are compared relative to the hospital's
// curvature: that keeps the error of mu and sigma near the tolerance whatever
// the hospitals' sizes, and leaves the rounding of a large hospital's sums
// (which grows with its records) below it.
bool Agree(const CTerm& a, const CPosterior& pa, const CTerm& b, const CPosterior& pb, double curvature,
           double tolerance) noexcept
{
    const double scaled = tolerance * (1.0 + curvature);
    return std::abs(a.value - b.value) <= scaled && std::abs(a.dMu - b.dMu) <= scaled &&
           std::abs(a.dLogSigma - b.dLogSigma) <= scaled && std::abs(pa.mean - pb.mean) <= tolerance &&
           std::abs(pa.sd - pb.sd) <= tolerance;
}

// The log-likelihood and its gradient, hospital terms added in hospital order.
// Each hospital's number of points is chosen at its first evaluation and kept,
// so that every evaluation of one fit is of the same function; Refine checks
// the choice where the fit ended.
class CLikelihood {
public:
    CLikelihood(const CGroupedRecords& records, const CFitSettings& settings, const std::vector<int>* points)
        : m_records(records),
          m_settings(settings),
          m_cap(settings.points),
          m_tolerance(settings.pointTolerance),
          m_rules(static_cast<std::size_t>(settings.points) + 1, nullptr),
          m_threads(ThreadsFor(records, static_cast<double>(settings.points) + 4.0, settings.threads)),
          m_modes(static_cast<std::size_t>(records.Hospitals()), 0.0),
          m_points(static_cast<std::size_t>(records.Hospitals()), Adapting() ? 0 : settings.points),
          m_adaptive(static_cast<std::size_t>(records.Hospitals())),
          m_posteriors(static_cast<std::size_t>(records.Hospitals())),
          m_terms(static_cast<std::size_t>(records.Hospitals())),
          m_nextTerms(static_cast<std::size_t>(records.Hospitals())),
          m_nextReady(static_cast<std::size_t>(records.Hospitals()), 0),
          m_changed(static_cast<std::size_t>(records.Hospitals()), 0),
          m_startModes(static_cast<std::size_t>(records.Hospitals()), 0.0),
          m_startPoints(static_cast<std::size_t>(records.Hospitals()), 0)
    {
        m_split.Split(m_terms.size(), m_threads, [&records](std::size_t h) { return records.start[h]; });
        for (int n = Adapting() ? FirstPoints(m_cap) : m_cap;; n = NextPoints(n, m_cap)) {
            m_rules[static_cast<std::size_t>(n)] = &SharedRule(n);
            if (n == m_cap) break;
        }
        if (points != nullptr && points->size() == m_points.size()) {
            for (std::size_t h = 0; h < m_points.size(); ++h) m_points[h] = StartingPoints((*points)[h]);
        }
    }

    // The likelihood at p.  With check, where the fit is expected to end at
    // p, each hospital's next rule is evaluated beside its own in the same
    // pass over its records, for Refine to compare.  With ahead, there too,
    // should the following pass's records be ready, each hospital's term of
    // the following fit's first evaluation is taken after its own, from the
    // mode just found and the points it has now, as that fit would start
    // were this its last evaluation: one loop over the hospitals for both.
    CTerm At(const CParameters& p, bool check = false, bool ahead = false)
    {
        const bool boundary = p.logSigma <= kMinLogSigma;
        const bool withNext = check && Adapting() && !boundary;
        CLikelihood* following = ahead && !boundary ? Following() : nullptr;
        const CParameters next = WarmStart(p.mu, std::exp(p.logSigma));
        Qor::PoolFor(m_split, [&](std::size_t h, int) {
            // Each mode search asks for the records searched next.
            const std::span<const double> nextOwn = OddsAfter(h);
            m_nextReady[h] = 0;
            if (boundary) {
                m_terms[h] = BoundaryTerm(HospitalOf(m_records, static_cast<int>(h)), p.mu);
                m_posteriors[h] = {};
            } else {
                m_terms[h] = HospitalTerm(h, p, withNext, following != nullptr ? following->OddsOf(h) : nextOwn);
            }
            if (following != nullptr) following->StartHospital(h, next, m_modes[h], m_points[h], nextOwn);
        });
        m_last = p;
        m_checked = false;
        m_aheadAt = following != nullptr;
        if (m_aheadAt) {
            ++m_aheadTaken;
            m_aheadStart = next;
        }
        return Total();
    }

    // Makes the evaluations asked to look ahead take following's first evaluation beside their own.
    void Follow(const CFollowingPass* following) noexcept { m_following = following; }

    // Whether this likelihood, taken ahead, is that of these records and settings.
    bool Fits(const CGroupedRecords& records, const CFitSettings& settings) const noexcept
    {
        return &records == &m_records && settings.points == m_cap && settings.pointTolerance == m_tolerance;
    }

    // The first evaluation of a fit at p from a fit's modes and points, its
    // terms taken ahead: the hospitals whose mode or points are not those
    // the terms were taken from (points a check gave after them) are
    // evaluated again, as the fit's first evaluation would.  How many, in redone.
    CTerm Resume(const std::vector<double>& modes, const std::vector<int>& points, const CParameters& p, int threads,
                 int& redone)
    {
        m_threads = ThreadsFor(m_records, static_cast<double>(m_cap) + 4.0, threads);
        m_pending.clear();
        for (std::size_t h = 0; h < m_points.size(); ++h) {
            const bool same = std::memcmp(&m_startModes[h], &modes[h], sizeof(double)) == 0;
            if (!same || m_startPoints[h] != points[h]) m_pending.push_back(h);
        }
        Qor::PoolFor(m_pending.size(), ThreadsForHospitals(m_pending), [&](std::size_t k, int) {
            const std::size_t h = m_pending[k];
            StartHospital(h, p, modes[h], points[h]);
        });
        redone = static_cast<int>(m_pending.size());
        m_last = p;
        m_checked = false;
        return Total();
    }

    // The following fit's first evaluation, when this likelihood's last
    // evaluation, at p, took it.
    std::unique_ptr<CLikelihood> HandOnAhead(const CParameters& p, CParameters& start) noexcept
    {
        if (!m_aheadAt || !LastAt(p)) return nullptr;
        start = m_aheadStart;
        return std::move(m_ahead);
    }
    int AheadTaken() const noexcept { return m_aheadTaken; }

    // The sum of the hospitals' terms at the last evaluation's point.
    CTerm Total() const noexcept
    {
        CTerm sum;
        for (const CTerm& t : m_terms) {
            sum.value += t.value;
            sum.dMu += t.dMu;
            sum.dLogSigma += t.dLogSigma;
            sum.hMuMu += t.hMuMu;
            sum.hMuS += t.hMuS;
            sum.hSS += t.hSS;
        }
        return sum;
    }

    // At the last evaluation's point: gives the next rule to every hospital
    // whose rule no longer agrees with it there, with that rule's term and
    // posterior at the same mode and curvature, so that Total is the
    // likelihood with the new rules; whether any changed.  A check with no
    // evaluation since the last one looks only at the hospitals that one
    // changed: the others' figures are those it found agreeing.
    bool Refine()
    {
        if (!Adapting() || m_last.logSigma <= kMinLogSigma) return false;
        const bool again = m_checked;
        m_checks.clear();
        m_pending.clear();
        for (std::size_t h = 0; h < m_points.size(); ++h) {
            const bool unchanged = again && m_changed[h] == 0;
            m_changed[h] = 0;
            if (m_points[h] >= m_cap || unchanged) continue;
            m_checks.push_back(h);
            if (m_nextReady[h] == 0) m_pending.push_back(h);
        }
        // Candidates not evaluated beside the terms: most often none, or the
        // few hospitals that the last check gave more points.
        Qor::PoolFor(m_pending.size(), ThreadsForHospitals(m_pending), [&](std::size_t k, int) {
            const std::size_t h = m_pending[k];
            CRuleTerm& candidate = m_nextTerms[h];
            candidate.term = QuadratureTerm(HospitalOf(m_records, static_cast<int>(h)), m_last, m_adaptive[h],
                                            Rule(NextPoints(m_points[h], m_cap)), candidate.posterior);
        });
        m_adopted.clear();
        for (const std::size_t h : m_checks) {
            const bool beside = m_nextReady[h] != 0;
            m_nextReady[h] = 0;
            const CRuleTerm& candidate = m_nextTerms[h];
            if (Agree(m_terms[h], m_posteriors[h], candidate.term, candidate.posterior, m_adaptive[h].curvature,
                      m_tolerance)) {
                continue;
            }
            m_points[h] = NextPoints(m_points[h], m_cap);
            m_terms[h] = candidate.term;
            m_posteriors[h] = candidate.posterior;
            m_changed[h] = 1;
            if (beside) m_adopted.push_back(h);
        }
        // A candidate taken beside the terms lacks its second derivatives,
        // which the next steps use: the few adopted are evaluated whole.
        Qor::PoolFor(m_adopted.size(), ThreadsForHospitals(m_adopted), [&](std::size_t k, int) {
            const std::size_t h = m_adopted[k];
            m_terms[h] = QuadratureTerm(HospitalOf(m_records, static_cast<int>(h)), m_last, m_adaptive[h],
                                        Rule(m_points[h]), m_posteriors[h]);
        });
        m_checked = true;
        return std::find(m_changed.begin(), m_changed.end(), 1) != m_changed.end();
    }

    // The smallest number of points any hospital has (the rule's size when not adapting).
    std::size_t FewestPoints() const noexcept { return static_cast<std::size_t>(Adapting() ? FirstPoints(m_cap) : m_cap); }
    std::vector<double>& Modes() noexcept { return m_modes; }
    std::vector<int>& Points() noexcept { return m_points; }
    const std::vector<CPosterior>& Posteriors() const noexcept { return m_posteriors; }
    // Whether the last evaluation was at p, so that its modes and posteriors are p's.
    bool LastAt(const CParameters& p) const noexcept { return m_last.mu == p.mu && m_last.logSigma == p.logSigma; }

private:
    bool Adapting() const noexcept { return m_tolerance > 0.0 && m_cap > FirstPoints(m_cap); }
    // A hospital's points at a fit's start from those a fit before gave it:
    // kept where this fit's ladder has them, else chosen afresh.
    int StartingPoints(int n) const noexcept
    {
        if (!Adapting()) return m_cap;
        const bool kept = n >= FirstPoints(m_cap) && n <= m_cap && m_rules[static_cast<std::size_t>(n)] != nullptr;
        return kept ? n : 0;
    }
    // The following pass's likelihood, when its records are ready and of as many hospitals.
    CLikelihood* Following()
    {
        if (m_following == nullptr || !m_following->ready->load(std::memory_order_acquire)) return nullptr;
        const CGroupedRecords& next = *m_following->records;
        if (next.odds.empty() || next.Hospitals() != m_records.Hospitals()) return nullptr;
        if (!m_ahead) m_ahead = std::make_unique<CLikelihood>(next, m_settings, nullptr);
        return m_ahead.get();
    }
    // Hospital h's term of this fit's first evaluation, at p, from the mode
    // and points a fit before left it (its modes and points are not moving).
    void StartHospital(std::size_t h, const CParameters& p, double mode, int points,
                       std::span<const double> ahead = {})
    {
        m_startModes[h] = mode;
        m_startPoints[h] = points;
        m_modes[h] = mode;
        m_points[h] = StartingPoints(points);
        m_nextReady[h] = 0;
        m_terms[h] = HospitalTerm(h, p, false, ahead);
    }
    std::span<const double> OddsOf(std::size_t h) const noexcept { return HospitalOf(m_records, static_cast<int>(h)).odds; }
    // The odds of the hospital after h, if any.
    std::span<const double> OddsAfter(std::size_t h) const noexcept
    {
        return h + 1 < m_terms.size() ? OddsOf(h + 1) : std::span<const double>();
    }
    // Threads for evaluating a rule of up to m_cap points at these hospitals.
    int ThreadsForHospitals(const std::vector<std::size_t>& hospitals) const noexcept
    {
        double records = 0.0;
        for (const std::size_t h : hospitals) {
            records += static_cast<double>(m_records.start[h + 1] - m_records.start[h]);
        }
        return Qor::ThreadsForWork(records * static_cast<double>(m_cap), kTermsPerThread, m_threads);
    }
    // Whether the modes and curvatures are those of an evaluation with sigma
    // above 0, whose point is m_last: a search then starts from the mode moved along.
    bool Moving() const noexcept { return std::isfinite(m_last.mu) && m_last.logSigma > kMinLogSigma; }
    const CRule& Rule(int n) const noexcept { return *m_rules[static_cast<std::size_t>(n)]; }

    // ahead: records to ask the memory for during the mode search.
    CTerm HospitalTerm(std::size_t h, const CParameters& p, bool withNext, std::span<const double> ahead = {})
    {
        const CHospitalData d = HospitalOf(m_records, static_cast<int>(h));
        if (Moving()) m_modes[h] = MovedMode(m_adaptive[h], m_last, p);
        m_adaptive[h] = Adapt(d, p.mu, PrecisionOf(p), m_modes[h], ahead);
        const int n = m_points[h];
        if (n == 0) return ChooseRule(h, d, p);
        if (!withNext || n >= m_cap) return QuadratureTerm(d, p, m_adaptive[h], Rule(n), m_posteriors[h]);
        CRuleTerm own;
        QuadratureTerms(d, p, m_adaptive[h], Rule(n), Rule(NextPoints(n, m_cap)), own, m_nextTerms[h]);
        m_nextReady[h] = 1;
        m_posteriors[h] = own.posterior;
        return own.term;
    }

    CTerm ChooseRule(std::size_t h, const CHospitalData& d, const CParameters& p)
    {
        const CAdaptive& a = m_adaptive[h];
        int n = FirstPoints(m_cap);
        CPosterior posterior;
        CTerm term = QuadratureTerm(d, p, a, Rule(n), posterior);
        while (n < m_cap) {
            const int next = NextPoints(n, m_cap);
            CPosterior nextPosterior;
            const CTerm nextTerm = QuadratureTerm(d, p, a, Rule(next), nextPosterior);
            if (Agree(term, posterior, nextTerm, nextPosterior, a.curvature, m_tolerance)) break;
            n = next;
            term = nextTerm;
            posterior = nextPosterior;
        }
        m_points[h] = n;
        m_posteriors[h] = posterior;
        return term;
    }

    const CGroupedRecords& m_records;
    CFitSettings m_settings;
    int m_cap;
    double m_tolerance;
    std::vector<const CRule*> m_rules;  // by number of points, those of the ladder filled
    int m_threads;
    // The hospitals cut by records over m_threads: each evaluation's threads
    // find their hospitals' records where the last one left them.
    Qor::CBlockSplit m_split;
    std::vector<double> m_modes;  // each hospital's last mode, where its next search starts
    std::vector<int> m_points;    // each hospital's number of points, 0 until chosen
    std::vector<CAdaptive> m_adaptive;     // each hospital's adaptive scale at the last evaluation
    std::vector<CPosterior> m_posteriors;  // each hospital's posterior of u at the last evaluation
    std::vector<CTerm> m_terms;
    std::vector<CRuleTerm> m_nextTerms;  // each hospital's next rule at the last evaluation, when m_nextReady
    std::vector<char> m_nextReady;
    std::vector<std::size_t> m_checks;   // Refine's hospitals to check
    std::vector<std::size_t> m_pending;  // those of them without a candidate yet
    std::vector<std::size_t> m_adopted;  // those given their candidate taken beside the terms
    std::vector<char> m_changed;  // each hospital: whether the last Refine gave it more points
    bool m_checked = false;       // whether Refine ran after the last evaluation
    CParameters m_last{std::numeric_limits<double>::quiet_NaN(), 0.0};
    // Taken ahead: each hospital's mode and points the terms started from.
    std::vector<double> m_startModes;
    std::vector<int> m_startPoints;
    const CFollowingPass* m_following = nullptr;
    std::unique_ptr<CLikelihood> m_ahead;  // the following pass's, once its records were ready
    bool m_aheadAt = false;                // whether the last evaluation took m_ahead's terms
    CParameters m_aheadStart;              // where it took them
    int m_aheadTaken = 0;
};

// sum_h (events - s1), sum_h w and the score of sigma^2 at 0, at shift mu.
struct CBoundaryScore {
    double score = 0.0;
    double information = 0.0;
    double varianceScore = 0.0;  // sum_h (O - E)^2 - w
    double squaredW = 0.0;       // sum_h w^2
};

CBoundaryScore ScoreAtBoundary(const CGroupedRecords& records, double mu, int threads)
{
    const double t = std::exp(mu);
    std::vector<CModeSums> sums(static_cast<std::size_t>(records.Hospitals()));
    Qor::PoolFor(sums.size(), ThreadsFor(records, 1.0, threads), [&](std::size_t h, int) {
        const int k = static_cast<int>(h);
        const std::span<const double> next = h + 1 < sums.size() ? HospitalOf(records, k + 1).odds : std::span<const double>();
        sums[h] = ModeSums(HospitalOf(records, k).odds, t, next);
    });
    CBoundaryScore total;
    for (std::size_t h = 0; h < sums.size(); ++h) {
        const double residual = records.events[h] - sums[h].s1;
        total.score += residual;
        total.information += sums[h].w;
        total.varianceScore += residual * residual - sums[h].w;
        total.squaredW += sums[h].w * sums[h].w;
    }
    return total;
}

// The shift alone: a concave problem in one variable.
double FitShift(const CGroupedRecords& records, double start, int& iterations, int threads)
{
    double mu = start;
    for (int step = 0; step < kModeIterations; ++step) {
        ++iterations;
        const CBoundaryScore s = ScoreAtBoundary(records, mu, threads);
        if (!(s.information > 0.0)) break;
        const double change = std::clamp(s.score / s.information, -kLargestStep, kLargestStep);
        mu += change;
        if (std::abs(change) <= 1e-13 * (1.0 + std::abs(mu))) break;
    }
    return mu;
}

// Second derivatives from forward differences of the gradient, made symmetric.
struct CHessian {
    double mm = 0.0;
    double ms = 0.0;
    double ss = 0.0;
};

CHessian NewtonHessian(CLikelihood& likelihood, const CParameters& p, const CTerm& at)
{
    if (likelihood.FewestPoints() >= kIdentityNodes) return {at.hMuMu, at.hMuS, at.hSS};
    const CTerm mu = likelihood.At({p.mu + kDifferenceStep, p.logSigma});
    const CTerm s = likelihood.At({p.mu, p.logSigma + kDifferenceStep});
    CHessian h;
    h.mm = (mu.dMu - at.dMu) / kDifferenceStep;
    h.ss = (s.dLogSigma - at.dLogSigma) / kDifferenceStep;
    h.ms = 0.5 * ((mu.dLogSigma - at.dLogSigma) + (s.dMu - at.dMu)) / kDifferenceStep;
    return h;
}

// The ascent direction: Newton's where the Hessian is negative definite, else
// the gradient scaled by the diagonal's size.
CParameters Direction(const CHessian& h, const CTerm& g) noexcept
{
    const double det = h.mm * h.ss - h.ms * h.ms;
    CParameters d;
    if (h.mm < 0.0 && h.ss < 0.0 && det > 0.0) {
        d.mu = -(h.ss * g.dMu - h.ms * g.dLogSigma) / det;
        d.logSigma = -(h.mm * g.dLogSigma - h.ms * g.dMu) / det;
    } else {
        d.mu = g.dMu / std::max(std::abs(h.mm), 1.0);
        d.logSigma = g.dLogSigma / std::max(std::abs(h.ss), 1.0);
    }
    const double largest = std::max(std::abs(d.mu), std::abs(d.logSigma));
    if (largest > kLargestStep) {
        d.mu *= kLargestStep / largest;
        d.logSigma *= kLargestStep / largest;
    }
    return d;
}

// Newton steps from p until they end, counted in iterations; true when sigma
// reached the boundary.
bool NewtonSteps(CLikelihood& likelihood, const CFitSettings& settings, CParameters& p, CTerm& at, int& iterations,
                 bool& converged)
{
    converged = false;
    while (iterations < settings.maxIterations) {
        ++iterations;
        const CHessian h = NewtonHessian(likelihood, p, at);
        const CParameters d = Direction(h, at);
        const double length = std::max(std::abs(d.mu), std::abs(d.logSigma));
        if (length <= settings.stepTolerance) {
            converged = true;
            return false;
        }
        // Next to the optimum the gain of a step is below the rounding of the
        // sum, so a line search could only halve in vain; there the quadratic
        // model holds and the gradient, exact to its rounding, is trusted.
        if (length <= kTrustedStep) {
            p = {p.mu + d.mu, p.logSigma + d.logSigma};
            at = likelihood.At(p, true, true);
            continue;
        }
        const double slope = at.dMu * d.mu + at.dLogSigma * d.logSigma;
        double alpha = 1.0;
        CParameters next = p;
        CTerm trial = at;
        bool accepted = false;
        for (int halving = 0; halving < kHalvings; ++halving, alpha *= 0.5) {
            next = {p.mu + alpha * d.mu, p.logSigma + alpha * d.logSigma};
            trial = likelihood.At(next, length <= kEndingStep, length <= kEndingStep);
            if (trial.value >= at.value + kArmijo * alpha * slope) {
                accepted = true;
                break;
            }
        }
        const double moved = alpha * length;
        if (!accepted) {
            // No step gains: the point is the optimum to the precision of the sums.
            converged = length < 1e-6;
            return false;
        }
        p = next;
        at = trial;
        if (p.logSigma <= kMinLogSigma) return true;
        if (moved <= settings.stepTolerance) {
            converged = true;
            return false;
        }
    }
    return false;
}

bool FitsRecords(const CGroupedRecords& records) noexcept { return !records.odds.empty(); }

CFitResult BoundaryResult(const CGroupedRecords& records, double mu, int points, int iterations)
{
    CFitResult fit;
    fit.present = true;
    fit.mu = mu;
    fit.sigma = 0.0;
    fit.points = points;
    fit.iterations = iterations;
    fit.converged = true;
    for (int h = 0; h < records.Hospitals(); ++h) fit.logLik += BoundaryTerm(HospitalOf(records, h), mu).value;
    return fit;
}

}  // namespace

// A fit's likelihood whose first evaluation, at start, the fit before took.
struct CAheadStart {
    std::unique_ptr<CLikelihood> likelihood;
    CParameters start;
};

void CGroupedRecords::Clear()
{
    start.assign(1, 0);
    odds.clear();
    events.clear();
    offsetLogLik.clear();
    fixedSum.clear();
    records.clear();
    allEvents.clear();
}

void CGroupedRecords::OpenHospital()
{
    if (events.size() + 1 != start.size()) return;
    for (auto* sums : {&events, &offsetLogLik, &fixedSum, &records, &allEvents}) sums->push_back(0.0);
}

void CGroupedRecords::Add(double prediction, bool event)
{
    OpenHospital();
    const std::size_t h = events.size() - 1;
    records[h] += 1.0;
    allEvents[h] += event ? 1.0 : 0.0;
    if (!IsFitted(prediction)) {
        fixedSum[h] += prediction;
        return;
    }
    const double o = OddsOf(prediction);
    odds.push_back(o);
    if (event) {
        events[h] += 1.0;
        offsetLogLik[h] += std::log(o);
    }
}

void CGroupedRecords::Allocate(const std::vector<int>& fitted)
{
    const std::size_t hospitals = fitted.size();
    start.assign(hospitals + 1, 0);
    for (std::size_t h = 0; h < hospitals; ++h) start[h + 1] = start[h] + fitted[h];
    odds.resize(static_cast<std::size_t>(start.back()));  // every entry is written by the hospitals' fills
    for (auto* sums : {&events, &offsetLogLik, &fixedSum, &records, &allEvents}) sums->assign(hospitals, 0.0);
}

void CGroupedRecords::EndHospital()
{
    OpenHospital();
    start.push_back(static_cast<int>(odds.size()));
}

namespace {

// The likelihood a fit from start takes ahead at p, if any, for these records.
std::unique_ptr<CLikelihood> AheadOf(const CGroupedRecords& records, const CFitSettings& settings,
                                     const CFitResult& start, const CParameters& p)
{
    CAheadStart* ahead = start.ahead.get();
    if (ahead == nullptr || !ahead->likelihood || !ahead->likelihood->Fits(records, settings)) return nullptr;
    if (ahead->start.mu != p.mu || ahead->start.logSigma != p.logSigma) return nullptr;
    const auto hospitals = static_cast<std::size_t>(records.Hospitals());
    if (start.modes.size() != hospitals || start.hospitalPoints.size() != hospitals) return nullptr;
    return std::move(ahead->likelihood);
}

}  // namespace

CFitResult FitRandomEffects(const CGroupedRecords& records, const CFitSettings& settings, const CFitResult* start,
                            const CFollowingPass* following)
{
    if (!FitsRecords(records)) return {};
    const bool warm = start != nullptr && start->present;
    assert(settings.points >= 1 && static_cast<std::size_t>(settings.points) <= kMaxNodes && "points out of range");
    const int threads = settings.threads;
    CParameters p;
    std::unique_ptr<CLikelihood> ahead;
    if (warm && start->sigma > 0.0) {
        // A fit of nearly the same records (the previous pass) found sigma
        // above 0: the steps start there, and should these records want
        // sigma = 0 they lead to the boundary themselves.
        p = WarmStart(start->mu, start->sigma);
        ahead = AheadOf(records, settings, *start, p);
    } else {
        int shiftIterations = 0;
        const double shift = FitShift(records, warm ? start->mu : 0.0, shiftIterations, threads);
        const CBoundaryScore score = ScoreAtBoundary(records, shift, threads);
        if (!(score.varianceScore > 0.0)) return BoundaryResult(records, shift, settings.points, shiftIterations);
        p = {shift, 0.5 * std::log(score.varianceScore / score.squaredW)};
    }
    p.logSigma = std::max(p.logSigma, kMinLogSigma + 1.0);

    CFitResult fit;
    CLikelihood likelihood = ahead ? std::move(*ahead) : CLikelihood(records, settings, warm ? &start->hospitalPoints : nullptr);
    likelihood.Follow(following);
    CTerm at;
    if (ahead) {
        fit.aheadUsed = true;
        at = likelihood.Resume(start->modes, start->hospitalPoints, p, threads, fit.aheadRedone);
    } else {
        if (warm && start->modes.size() == likelihood.Modes().size()) likelihood.Modes() = start->modes;
        at = likelihood.At(p);
    }
    ahead.reset();
    fit.present = true;
    fit.points = settings.points;
    int iterations = 0;
    for (int round = 0;; ++round) {
        if (NewtonSteps(likelihood, settings, p, at, iterations, fit.converged)) {
            return BoundaryResult(records, FitShift(records, p.mu, iterations, threads), settings.points, iterations);
        }
        if (!likelihood.LastAt(p)) at = likelihood.At(p, round < kRefineRounds, true);
        // Hospitals whose rule no longer holds where the fit ended get more
        // points, and the steps go on from there.
        if (round == kRefineRounds || !likelihood.Refine()) break;
        at = likelihood.Total();
    }
    fit.mu = p.mu;
    fit.sigma = std::exp(p.logSigma);
    fit.logLik = at.value;
    fit.iterations = iterations;
    fit.aheadTaken = likelihood.AheadTaken();
    CParameters aheadStart;
    if (std::unique_ptr<CLikelihood> next = likelihood.HandOnAhead(p, aheadStart)) {
        fit.ahead = std::make_shared<CAheadStart>(CAheadStart{std::move(next), aheadStart});
    }
    fit.modes = std::move(likelihood.Modes());
    fit.hospitalPoints = std::move(likelihood.Points());
    for (const CPosterior& posterior : likelihood.Posteriors()) {
        fit.posteriorMeans.push_back(posterior.mean);
        fit.posteriorSds.push_back(posterior.sd);
    }
    return fit;
}

namespace {

CPosterior PosteriorMoments(const CHospitalData& d, double mu, double precision, const CAdaptive& a, const CRule& rule)
{
    const double scale = 1.0 / std::sqrt(a.curvature);
    const std::size_t n = rule.nodes.size();
    double logs[kMaxNodes];
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < n; ++k) {
        const double u = a.mode + rule.nodes[k] * scale;
        const double b = mu + u;
        logs[k] = rule.logWeights[k] + CondLogLik(d, b, NodeSums(d.odds, std::exp(b), a.laneOdds)) - 0.5 * precision * u * u;
        top = std::max(top, logs[k]);
    }
    double total = 0.0;
    double first = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        logs[k] = std::exp(logs[k] - top);
        total += logs[k];
        first += logs[k] * rule.nodes[k];
    }
    const double meanZ = first / total;
    double second = 0.0;
    for (std::size_t k = 0; k < n; ++k) second += logs[k] * (rule.nodes[k] - meanZ) * (rule.nodes[k] - meanZ);
    return {a.mode + meanZ * scale, std::sqrt(second / total) * scale};
}

// ahead: records to ask the memory for meanwhile (see ModeSums).
CHospitalEffect EffectOf(const CGroupedRecords& records, int h, const CFitResult& fit, const CRule& rule,
                         std::span<const double> ahead)
{
    const auto k = static_cast<std::size_t>(h);
    const CHospitalData d = HospitalOf(records, h);
    const double fixed = records.fixedSum[static_cast<std::size_t>(h)];
    CHospitalEffect effect;
    if (fit.sigma > 0.0) {
        const double precision = 1.0 / (fit.sigma * fit.sigma);
        CPosterior posterior;
        if (k < fit.posteriorMeans.size() && k < fit.modes.size()) {
            // The fit's last evaluation was at its mu and sigma: its modes
            // and posteriors are theirs.
            effect.mode = fit.modes[k];
            posterior = {fit.posteriorMeans[k], fit.posteriorSds[k]};
        } else {
            double start = k < fit.modes.size() ? fit.modes[k] : 0.0;
            const CAdaptive a = Adapt(d, fit.mu, precision, start);
            effect.mode = a.mode;
            posterior = PosteriorMoments(d, fit.mu, precision, a, rule);
        }
        effect.mean = posterior.mean;
        effect.sd = posterior.sd;
        effect.reliability = 1.0 - posterior.sd * posterior.sd * precision;
    }
    const double shifts[] = {std::exp(fit.mu), std::exp(fit.mu + effect.mean)};
    CShiftSums sums[2];
    ShiftSumsPair(d.odds, shifts, sums, ahead);
    const CShiftSums& expected = sums[0];
    const CShiftSums& predicted = sums[1];
    effect.expected = expected.s1 + fixed;
    effect.predicted = predicted.s1 + fixed;
    effect.ratioPresent = effect.expected > 0.0;
    if (effect.predicted > 0.0) effect.logRatioSlope = predicted.w / effect.predicted;
    return effect;
}

}  // namespace

std::vector<CHospitalEffect> HospitalEffects(const CGroupedRecords& records, const CFitResult& fit, int threads)
{
    std::vector<CHospitalEffect> effects(static_cast<std::size_t>(records.Hospitals()));
    if (!fit.present) return effects;
    const CRule& rule = SharedRule(std::max(fit.points, 1));
    Qor::PoolFor(effects.size(), ThreadsFor(records, static_cast<double>(fit.points) + 8.0, threads),
                 [&](std::size_t h, int) {
                     const std::span<const double> next =
                         h + 1 < effects.size() ? HospitalOf(records, static_cast<int>(h) + 1).odds : std::span<const double>();
                     effects[h] = EffectOf(records, static_cast<int>(h), fit, rule, next);
                 });
    return effects;
}

ERecordLoops WidestRecordLoops() noexcept
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return ERecordLoops::kAvx512;
    if (__builtin_cpu_supports("avx2")) return ERecordLoops::kAvx2;
    return ERecordLoops::kPlain;
}

bool CheckEveryRun(bool check) noexcept { return g_checkEveryRun.exchange(check); }

ERecordLoops UseRecordLoops(ERecordLoops loops) noexcept
{
    const ERecordLoops used = std::min(loops, WidestRecordLoops());
    return static_cast<ERecordLoops>(g_recordLoops.exchange(static_cast<int>(used)));
}
