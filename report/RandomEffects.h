// RandomEffects.h - the hospital random-intercept model over fixed record predictions
//
// logit Pr(Y = 1) = logit(p_r) + mu + u_h with u_h ~ N(0, sigma^2): the
// predictions p_r stay fixed, mu shifts every record, u_h is the hospital's
// effect.  mu and sigma are fitted by maximum likelihood, each hospital's
// integral over u_h by adaptive Gauss-Hermite quadrature around its
// conditional mode (one point is the Laplace approximation).  The optimiser is
// Newton's method on (mu, log sigma) with a backtracking line search, the
// gradient that of the quadrature's own log-likelihood and the Hessian from
// differences of it, or, with five points or more, from the posterior moments
// at the same nodes (the missing-information identity).  sigma = 0 is the answer when the likelihood falls from
// the boundary (a non-positive score for sigma^2 at sigma = 0, the fixed
// shift fitted): the hospitals then share mu alone.
//
// Each evaluation visits every record of every hospital once per quadrature
// node; the hospitals are worked on in parallel and their terms added in
// hospital order, so the results do not depend on the number of threads.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

// The records of one population in one pass, grouped by hospital.  Records
// whose prediction is exactly 0 or 1 take no part in the fit (no shift changes
// them) but count in the predicted and expected sums.
struct CGroupedRecords {
    std::vector<int> start{0};   // hospital h's fitted records are [start[h], start[h + 1])
    std::vector<double> odds;    // p / (1 - p) of each fitted record
    std::vector<double> events;  // per hospital: events among its fitted records
    std::vector<double> offsetLogLik;  // per hospital: sum of y log(odds) over its fitted records
    std::vector<double> fixedSum;      // per hospital: sum of the predictions that are 0 or 1
    std::vector<double> records;       // per hospital: the population's records
    std::vector<double> allEvents;     // per hospital: the population's events

    int Hospitals() const noexcept { return static_cast<int>(events.size()); }
    void Clear();
    // Adds a record to the hospital being built.
    void Add(double prediction, bool event);
    // Ends the hospital being built and starts the next.
    void EndHospital();
    // Gives the hospital being built its zero sums, once.
    void OpenHospital();

    // Whether a record with this prediction takes part in the fit.
    static bool IsFitted(double prediction) noexcept { return prediction > 0.0 && prediction < 1.0; }
    // p / (1 - p) of a fitted record.
    static double OddsOf(double prediction) noexcept { return prediction / (1.0 - prediction); }
    // For filling hospitals in parallel: sizes everything for hospitals with
    // these numbers of fitted records, all sums 0; each hospital's odds are
    // left for its fill to write, all of them.
    void Allocate(const std::vector<int>& fitted);
    // One hospital's records, added in their order with the same figures as
    // Add, summed apart from the shared arrays until Store: neighbouring
    // hospitals filled on other threads share the arrays' cache lines.
    class CFill {
    public:
        CFill(CGroupedRecords& records, std::size_t h) noexcept
            : m_odds(records.odds.data() + records.start[h]), m_h(h)
        {
        }
        // Inline: a gather adds every record of a pass, and its sums stay in registers.
        void Add(double prediction, bool event) noexcept
        {
            m_records += 1.0;
            m_allEvents += event ? 1.0 : 0.0;
            if (!IsFitted(prediction)) {
                m_fixedSum += prediction;
                return;
            }
            const double o = OddsOf(prediction);
            *m_odds++ = o;
            if (event) {
                m_events += 1.0;
                m_offsetLogLik += std::log(o);
            }
        }
        // A fitted record whose odds are known already, with logOdds their
        // logarithm for an event and 0 otherwise: the same sums as Add.  No
        // branch on the event: adding +0 leaves a sum that starts at +0 as it is.
        void AddFitted(double odds, double logOdds, bool event) noexcept
        {
            m_records += 1.0;
            m_allEvents += event ? 1.0 : 0.0;
            *m_odds++ = odds;
            m_events += event ? 1.0 : 0.0;
            m_offsetLogLik += logOdds;
        }
        // Writes the sums into records' arrays of hospital h.  Inline, as
        // the adders are: a fill whose address never leaves the gather keeps
        // its sums in registers, where an out-of-line call would pin them to
        // memory, each record's sums then waiting on the last one's stores.
        void Store(CGroupedRecords& records) const noexcept
        {
            records.events[m_h] += m_events;
            records.offsetLogLik[m_h] += m_offsetLogLik;
            records.fixedSum[m_h] += m_fixedSum;
            records.records[m_h] += m_records;
            records.allEvents[m_h] += m_allEvents;
        }

    private:
        double* m_odds;
        std::size_t m_h;
        double m_events = 0.0;
        double m_offsetLogLik = 0.0;
        double m_fixedSum = 0.0;
        double m_records = 0.0;
        double m_allEvents = 0.0;
    };
};

inline constexpr int kDefaultQuadraturePoints = 23;
inline constexpr int kMaxQuadraturePoints = 64;

struct CFitSettings {
    // The most points a hospital's quadrature takes: 1 (Laplace) to kMaxQuadraturePoints.
    int points = kDefaultQuadraturePoints;
    // From 5 points up a hospital takes the fewest points (5, 7, 9, ...) whose
    // term, gradient and posterior mean and SD agree within this with those of
    // two more points; 0 gives every hospital `points`.
    double pointTolerance = 1e-8;
    int maxIterations = 100;
    double stepTolerance = 1e-10;  // largest Newton step in mu and log sigma that ends the fit
    int threads = 0;               // 0: every core the process may use
};

// The first evaluation of the following pass's fit, taken ahead (opaque).
struct CAheadStart;

struct CFitResult {
    bool present = false;  // the population had fitted records
    double mu = 0.0;
    double sigma = 0.0;
    double logLik = 0.0;
    int points = 0;
    int iterations = 0;
    bool converged = false;
    // Each hospital's conditional mode at the last evaluation: where the
    // searches of a later fit started from this one begin.
    std::vector<double> modes;
    // Each hospital's number of points (where a later fit starts too).
    std::vector<int> hospitalPoints;
    // Each hospital's posterior mean and SD of u_h at (mu, sigma), from the
    // same evaluation; empty on the boundary.
    std::vector<double> posteriorMeans;
    std::vector<double> posteriorSds;
    // Where the following pass's records were ready: its first evaluation,
    // taken beside this fit's last one at the point the following fit starts
    // from; null when this fit did not end at such an evaluation.
    std::shared_ptr<CAheadStart> ahead;
    // How the evaluations ahead went: this fit's evaluations that took the
    // following pass's terms beside its own; whether this fit started from
    // one taken by the fit before it, and how many hospitals it then
    // evaluated again (those whose points changed after it was taken).
    int aheadTaken = 0;
    bool aheadUsed = false;
    int aheadRedone = 0;
};

// The pass after the one being fitted, gathered while it is fitted: once
// ready holds true, records are complete and stay unchanged.
struct CFollowingPass {
    const CGroupedRecords* records = nullptr;
    const std::atomic<bool>* ready = nullptr;
};

// One hospital's figures given the fit.
struct CHospitalEffect {
    double mode = 0.0;  // conditional mode of u_h
    double mean = 0.0;  // posterior mean of u_h
    double sd = 0.0;    // posterior standard deviation of u_h
    bool ratioPresent = false;  // the expected sum is above 0
    double predicted = 0.0;     // sum of the predictions shifted by mu + posterior mean
    double expected = 0.0;      // sum of the predictions shifted by mu
    double logRatioSlope = 0.0; // derivative of log(predicted / expected) in u_h at the mean
    double reliability = 0.0;   // 1 - posterior variance / sigma^2
};

// The record loops' versions by instruction set, all with the same bits:
// each run takes the widest the processor has, and tests narrower ones.
enum class ERecordLoops { kPlain, kAvx2, kAvx512 };
ERecordLoops WidestRecordLoops() noexcept;
// Makes the fits use loops (or the widest the processor has, if narrower); gives the loops used before.
ERecordLoops UseRecordLoops(ERecordLoops loops) noexcept;
// With check, the record loops look at every run of products for one near
// overflow, also where a hospital's odds show that none can be (for tests:
// the bits are the same); gives the setting before.
bool CheckEveryRun(bool check) noexcept;

// Fits the model; start, when given and present, is where the search begins.
// With following, where this fit is expected to end it also takes the
// following pass's first evaluation (for the fit started from this one),
// should that pass's records be ready by then; the bits are those without.
CFitResult FitRandomEffects(const CGroupedRecords& records, const CFitSettings& settings,
                            const CFitResult* start = nullptr, const CFollowingPass* following = nullptr);
// Every hospital's figures at the fit's mu and sigma, with the fit's number of points; fit must be
// the fit of these records (its posteriors are taken over).
std::vector<CHospitalEffect> HospitalEffects(const CGroupedRecords& records, const CFitResult& fit, int threads = 0);
