// poarates-generate.cpp - writes a synthetic data file, coefficient file and control file
//
// Random-stream contract: one std::mt19937_64 seeded with --seed draws the model
// (covariates, coefficients, hospital sizes and effects), a second one seeded from it
// draws the calibration sample, a third seeded with --seed xor a constant draws the records. Only the engine's raw 64-bit
// output is used (uniforms and normals are derived here, not by <random>'s
// distributions), so the same options give the same bytes with any standard library.

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The defaults are repeated in kUsage, so a change here needs the same change in the help text.
struct COptions {
    long long records = 1000;
    long long variables = 6;
    long long hospitals = 10;
    long long poaColumns = 1;
    double missingX = 0.02;
    double missingPoa = 0.05;
    long long extraColumns = 0;
    long long draws = 20;
    unsigned long long seed = 1;
    std::string out = "generated";
    std::string controlOutDir = "out";
    bool help = false;
};

constexpr const char* kUsage =
    "usage: poarates-generate [options]\n"
    "Writes data.csv, coefficients.csv and control.txt into --out; run poarates from there.\n"
    "\n"
    "  --records N          patient records (default 1000)\n"
    "  --variables V        variables of the coefficient file, intercept included, so V-1\n"
    "                       covariates, each with a Z and an X column (default 6)\n"
    "  --hospitals H        hospitals of skewed sizes, each with >= 1 record; H <= N (default 10)\n"
    "  --poa-columns K      POA indicator columns, 0 or more (default 1)\n"
    "  --missing-x RATE     share of X entries left empty, 0..1 (default 0.02)\n"
    "  --missing-poa RATE   share of records whose POA fields are all empty, 0..1 (default 0.05)\n"
    "  --extra-columns E    covariates in the data file only; the run drops them (default 0)\n"
    "  --draws D            number of imputation passes written to the control file (default 20)\n"
    "  --seed S             seed of the random streams (default 1)\n"
    "  --out DIR            folder that receives the three files, created if absent\n"
    "                       (default generated)\n"
    "  --control-out-dir NAME  output directory named in the control file (default out)\n"
    "  --help               this text\n"
    "\n"
    "Options take their value as the next argument or after '=' (--records=5000).\n"
    "The same options always give the same files.\n";

// Accepts the text only when strtoll consumes all of it, so "1e6" is refused at the 'e'. The empty
// text needs its own test because strtoll then leaves end at the terminator, as after a full
// parse.
long long ParseInteger(const std::string& flag, const std::string& text, long long lo, long long hi) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good value.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || value < lo || value > hi)
        throw std::runtime_error(flag + ": expected an integer from " + std::to_string(lo) + " to " +
                                 std::to_string(hi) + ", got '" + text + "'");
    return value;
}

double ParseRate(const std::string& flag, const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The range test is written as a negated "inside" so that "nan", for which both comparisons
    // are false, is refused too.
    if (text.empty() || *end != '\0' || !(value >= 0.0 && value <= 1.0))
        throw std::runtime_error(flag + ": expected a rate from 0 to 1, got '" + text + "'");
    return value;
}

// A repeated option overwrites the earlier value, so the last one counts. The lower limit of 1 for
// --variables keeps variables - 1, the number of used covariates, from going negative.
void ApplyOption(COptions& o, const std::string& flag, const std::string& value) {
    constexpr long long kMax = 4'000'000'000'000LL;
    if (flag == "--records") o.records = ParseInteger(flag, value, 0, kMax);
    else if (flag == "--variables") o.variables = ParseInteger(flag, value, 1, 100'000);
    else if (flag == "--hospitals") o.hospitals = ParseInteger(flag, value, 1, kMax);
    else if (flag == "--poa-columns") o.poaColumns = ParseInteger(flag, value, 0, 1000);
    else if (flag == "--missing-x") o.missingX = ParseRate(flag, value);
    else if (flag == "--missing-poa") o.missingPoa = ParseRate(flag, value);
    else if (flag == "--extra-columns") o.extraColumns = ParseInteger(flag, value, 0, 100'000);
    else if (flag == "--draws") o.draws = ParseInteger(flag, value, 0, 2'000'000'000LL);
    else if (flag == "--seed") o.seed = static_cast<unsigned long long>(ParseInteger(flag, value, 0, kMax));
    else if (flag == "--out") o.out = value;
    else if (flag == "--control-out-dir") o.controlOutDir = value;
    else throw std::runtime_error("unknown option '" + flag + "' (see --help)");
}

void CheckOptions(const COptions& o) {
    // DrawHospitalSizes gives each hospital one record before sharing out the rest, so the
    // remainder must not be negative. As --hospitals is at least 1, this also refuses --records 0,
    // which ApplyOption lets through.
    if (o.records < o.hospitals)
        throw std::runtime_error("--records must be at least --hospitals: every hospital has a record");
    if (o.out.empty()) throw std::runtime_error("--out must not be empty");
    // ControlPath wraps a name in double quotes without escaping, so a quote inside the name would
    // end it early.
    if (o.controlOutDir.empty() || o.controlOutDir.find('"') != std::string::npos)
        throw std::runtime_error("--control-out-dir must be non-empty and hold no double quote");
}

COptions ParseOptions(int argc, char** argv) {
    COptions o;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        // Help returns at once: later arguments are not looked at and CheckOptions is skipped.
        if (flag == "--help" || flag == "-h") {
            o.help = true;
            return o;
        }
        std::string value;
        // Splits at the first '=' only, so "--out=a=b" gives the value "a=b". "--out=" gives an
        // empty value, which CheckOptions then refuses.
        if (const auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag.resize(eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            throw std::runtime_error("option '" + flag + "' needs a value (see --help)");
        }
        ApplyOption(o, flag, value);
    }
    CheckOptions(o);
    return o;
}

// Derives every variate from raw engine output. The number of engine calls a method makes is part
// of the file format in effect: one call more or less shifts all later draws of that stream.
class CRandom {
public:
    explicit CRandom(std::uint64_t seed) : m_engine(seed) {}
    std::uint64_t Next() { return m_engine(); }
    // 53 random bits, so a threshold of exactly 2^53 (probability 1) is always met.
    bool Bernoulli(std::uint64_t threshold) { return (m_engine() >> 11) < threshold; }
    // The top 53 bits times 2^-53 give a multiple of 2^-53 in [0, 1), which a double holds
    // exactly.
    double Uniform() { return static_cast<double>(m_engine() >> 11) * 0x1.0p-53; }
    double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
    // Box-Muller transform, using the cosine half only, so each call takes two engine outputs.
    // Drawing u in a statement of its own fixes which output becomes the radius and which the
    // angle.
    double Normal() {
        const double u = 1.0 - Uniform();  // in (0, 1], so the log is finite
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * Uniform());
    }
    // Turns a probability into the integer that Bernoulli compares 53 random bits with: 0.5
    // becomes 2^52, and 0 becomes 0, which no unsigned value is below.
    static std::uint64_t Threshold(double p) {
        return static_cast<std::uint64_t>(std::clamp(p, 0.0, 1.0) * 0x1.0p53);
    }

private:
    std::mt19937_64 m_engine;
};

double Logistic(double s) { return 1.0 / (1.0 + std::exp(-s)); }
// Inverse of Logistic; p must lie strictly between 0 and 1, since either end gives an infinity.
double Logit(double p) { return std::log(p / (1.0 - p)); }

// One set's entry for one variable. The spreads stay at -1 until SetSpreads fills them: spread0 is
// written as the plain sd, spread1 as the clustered one.
struct CCoefficient {
    double value = 0.0;
    double spread0 = -1.0;
    double spread1 = -1.0;
};

// One covariate column pair; the X entry is Z misread with the xGivenZ probabilities.
struct CCovariate {
    std::string name;
    // An extra covariate gets data columns but no row in the coefficient sets. Loops over
    // covariates therefore keep a separate row counter k, starting at 1 and advanced only for the
    // used ones.
    bool extra = false;
    // Probability that Z is 1.
    double prevalence = 0.0;
    double xOneGivenZ0 = 0.0;
    double xOneGivenZ1 = 1.0;
    double poaSlope = 0.0;      // P=1 given X, among all records
    double outcomeSlope = 0.0;  // Y=1 given X among P=0 records
    // The three probabilities above as integers from CRandom::Threshold, so that the loop over
    // records does no conversion. They have to be set again if a probability changes.
    std::uint64_t zThreshold = 0;
    std::uint64_t x0Threshold = 0;
    std::uint64_t x1Threshold = 0;
};

// Coefficient sets in file order: P|X, Y|Z, Y|X, Y|X,P=0, Y|X,P=0 MCMC.
enum ESet { kPGivenX, kYGivenZ, kYGivenX, kYGivenXP0, kMcmc, kSetCount };

struct CModel {
    std::vector<CCovariate> covariates;      // data file order, extras included
    // CoefficientRow writes the sets in array order, so the order of ESet must stay that of the
    // columns in kCoefficientHeader.
    std::array<std::vector<CCoefficient>, kSetCount> sets;  // row 0 is the intercept
    // Both intercepts are log odds and start at 0; Calibrate solves them so that the mean rates
    // meet the targets below.
    double poaIntercept = 0.0;
    double outcomeIntercept = 0.0;
    // Share of records with Y = 1, including those that have it because P = 1.
    double targetRate = 0.0;
    // Share of records with P = 1; drawn as a fraction of targetRate, hence smaller than it.
    double targetPoaRate = 0.0;
    // Indexed by hospital, as is hospitalEffect; the sizes add up to the number of records.
    std::vector<long long> hospitalSize;
    std::vector<double> hospitalEffect;
};

// Between-hospital spread of the P=0 outcome's log odds, so that hospitals really differ.
constexpr double kHospitalEffectSd = 0.3;
// Intra-hospital correlation behind the clustered spreads' design effect.
constexpr double kIntraHospitalCorrelation = 0.01;
// Calibrate draws two samples of this size, whatever --records says, so calibration costs the same
// for small and large files.
constexpr int kCalibrationRows = 16384;

constexpr std::array<const char*, 40> kNames = {
    "Age65",     "Emergency",  "CHF",        "Male",       "COPD",       "Diabetes",     "Renal",
    "Cancer",    "Metastasis", "Dementia",   "Stroke",     "Obesity",    "Anemia",       "Liver",
    "Alcohol",   "Dialysis",   "Shock",      "Sepsis",     "Ventilator", "Frail",        "HIV",
    "Transplant", "Burn",      "Paralysis",  "Arrhythmia", "Valve",      "Hypertension", "Depression",
    "Psychosis", "Drugs",      "WeightLoss", "Coagulopathy", "Lymphoma", "Ulcer",        "Arthritis",
    "Pulmonary", "Vascular",   "Transfer",   "Surgery",    "ICU"};

// Index 0 to 39 takes a name from the table; index 40 becomes Cov041, and numbers beyond three
// digits simply grow longer.
std::string CovariateName(std::size_t i) {
    if (i < kNames.size()) return kNames[i];
    char text[32];
    std::snprintf(text, sizeof text, "Cov%03zu", i + 1);
    return text;
}

// Extras sit evenly among the used covariates, so the run drops columns from the middle.
std::vector<bool> ExtraMask(std::size_t total, std::size_t extras) {
    // Extra e goes to the middle of the e-th of `extras` equal stretches. With 8 columns and 3
    // extras the positions are 8/6 = 1, 24/6 = 4 and 40/6 = 6. As total is at least extras,
    // positions are at least one apart and no two coincide; with no extras the loop body, and its
    // division, is not reached.
    std::vector<bool> mask(total, false);
    for (std::size_t e = 0; e < extras; ++e) mask[(2 * e + 1) * total / (2 * extras)] = true;
    return mask;
}

std::vector<CCovariate> DrawCovariates(const COptions& o, CRandom& rng) {
    const auto total = static_cast<std::size_t>(o.variables - 1 + o.extraColumns);
    const std::vector<bool> extra = ExtraMask(total, static_cast<std::size_t>(o.extraColumns));
    // Keeps the spread of the linear predictor plausible however many covariates there are.
    const double scale = std::sqrt(10.0 / std::max(10.0, static_cast<double>(o.variables - 1)));
    // The scale above is 1 for up to 10 used covariates and falls with the square root after that:
    // 40 of them give sqrt(10/40) = 0.5.
    std::vector<CCovariate> covariates(total);
    for (std::size_t i = 0; i < total; ++i) {
        CCovariate& c = covariates[i];
        c.name = CovariateName(i);
        c.extra = extra[i];
        // Extras draw these three values too, so a different --extra-columns changes the rest of
        // the model, not just the added columns.
        c.prevalence = rng.Uniform(0.03, 0.30);
        c.xOneGivenZ0 = rng.Uniform(0.005, 0.04);
        c.xOneGivenZ1 = rng.Uniform(0.85, 0.98);
        // No draw is made for an extra's slopes; at zero, its X cannot influence P or Y in the
        // data.
        c.poaSlope = c.extra ? 0.0 : scale * rng.Uniform(-0.3, 1.2);
        c.outcomeSlope = c.extra ? 0.0 : scale * rng.Uniform(-0.4, 1.0);
        c.zThreshold = CRandom::Threshold(c.prevalence);
        c.x0Threshold = CRandom::Threshold(c.xOneGivenZ0);
        c.x1Threshold = CRandom::Threshold(c.xOneGivenZ1);
    }
    return covariates;
}

// Hospital sizes from a log-normal law: a few large hospitals, many small ones.
std::vector<long long> DrawHospitalSizes(const COptions& o, CRandom& rng) {
    std::vector<double> weight(static_cast<std::size_t>(o.hospitals));
    double total = 0.0;
    // Stores each weight and sums it in the same expression.
    for (double& w : weight) total += (w = std::exp(rng.Normal()));
    // What remains after one record per hospital; not negative, because CheckOptions has compared
    // the two counts.
    const long long spare = o.records - o.hospitals;
    std::vector<long long> size(weight.size());
    double cumulative = 0.0;
    long long given = 0;
    // Rounds the running total and hands out differences, so rounding errors do not add up. With
    // 13 records, 3 hospitals and weights 1, 1, 2, spare is 10, upTo goes 2, 5, 10 and the sizes
    // are 3, 4, 6, which add up to 13.
    for (std::size_t h = 0; h < size.size(); ++h) {
        cumulative += weight[h];
        // The last hospital takes whatever is left, so no record is lost to rounding; the min
        // stops an earlier one from passing spare.
        const long long upTo = h + 1 == size.size()
                                   ? spare
                                   : std::min(spare, static_cast<long long>(spare * (cumulative / total)));
        size[h] = 1 + (upTo - given);
        given = upTo;
    }
    return size;
}

// Centred on the record-weighted mean, so that the coefficient file's models stay
// calibrated over all records whatever the few large hospitals happened to draw.
std::vector<double> DrawHospitalEffects(const std::vector<long long>& size, CRandom& rng) {
    std::vector<double> effect(size.size());
    double weighted = 0.0, records = 0.0;
    for (std::size_t h = 0; h < size.size(); ++h) {
        effect[h] = kHospitalEffectSd * rng.Normal();
        // Sizes 3 and 1 with effects 0.4 and 0 give a weighted mean of 1.2 / 4 = 0.3. The effects
        // become 0.1 and -0.3, whose weighted sum is zero. The divisor is positive because each
        // hospital has a record.
        weighted += effect[h] * static_cast<double>(size[h]);
        records += static_cast<double>(size[h]);
    }
    for (double& e : effect) e -= weighted / records;
    return effect;
}

// Per calibration row: the slope parts of the four linear predictors the intercepts shift.
struct CCalibration {
    // The four vectors run in parallel, one entry per calibration row, without any intercept.
    std::vector<double> poa, outcome, yGivenX, yGivenZ;
};

template <class F>
double SolveIntercept(F meanRate, double target) {
    // Bisection, so meanRate must rise with the intercept. Eighty halvings shrink the width of 60
    // far below the spacing of doubles at ordinary values. A target out of reach would end at -30
    // or 30 without an error.
    double lo = -30.0, hi = 30.0;
    for (int i = 0; i < 80; ++i) {
        const double mid = 0.5 * (lo + hi);
        (meanRate(mid) < target ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// Mean probability over the rows when one common intercept is added to each row's slope part.
double MeanLogistic(const std::vector<double>& slopes, double intercept) {
    double sum = 0.0;
    for (double s : slopes) sum += Logistic(intercept + s);
    return slopes.empty() ? 0.0 : sum / static_cast<double>(slopes.size());
}

// Simulates covariate rows as the data file will have them, but without missing entries or
// hospital effects. The coefficient sets must already have one row per variable, since they are
// indexed here; rows not yet filled count as zero slopes.
CCalibration DrawCalibration(const CModel& m, CRandom& rng) {
    CCalibration cal;
    for (int r = 0; r < kCalibrationRows; ++r) {
        double poa = 0.0, outcome = 0.0, yx = 0.0, yz = 0.0;
        std::size_t k = 1;
        for (const CCovariate& c : m.covariates) {
            const bool z = rng.Bernoulli(c.zThreshold);
            const bool x = rng.Bernoulli(z ? c.x1Threshold : c.x0Threshold);
            // Skipped only after both draws, so each covariate takes two engine outputs, extra or
            // not.
            if (c.extra) continue;
            if (x) poa += c.poaSlope, outcome += c.outcomeSlope, yx += m.sets[kYGivenX][k].value;
            if (z) yz += m.sets[kYGivenZ][k].value;
            ++k;
        }
        cal.poa.push_back(poa);
        cal.outcome.push_back(outcome);
        cal.yGivenX.push_back(yx);
        cal.yGivenZ.push_back(yz);
    }
    return cal;
}

// Y = 1 when P = 1, else Y from the P=0 model, so the marginal Y|X is not exactly
// logistic; its slopes are taken from records with a single covariate set, and the
// Z slopes are the X slopes attenuated by the misreading of X.
void SetMarginalSlopes(CModel& m) {
    // Needs both intercepts calibrated. If the base has p = 0.04 and q = 0.08, the marginal rate
    // is 0.04 + 0.96 x 0.08 = 0.1168. A covariate that lifts them to 0.08 and 0.15 gives 0.218, so
    // its X slope is Logit(0.218) - Logit(0.1168), about 0.746.
    const double base = Logistic(m.poaIntercept), baseQ = Logistic(m.outcomeIntercept);
    const double baseLogit = Logit(base + (1.0 - base) * baseQ);
    std::size_t k = 1;
    for (const CCovariate& c : m.covariates) {
        if (c.extra) continue;
        const double p = Logistic(m.poaIntercept + c.poaSlope);
        const double q = Logistic(m.outcomeIntercept + c.outcomeSlope);
        const double slope = Logit(p + (1.0 - p) * q) - baseLogit;
        m.sets[kYGivenX][k].value = slope;
        // With X = 1 probabilities of 0.9 and 0.02 the factor is 0.88, which turns an X slope of
        // 0.746 into a Z slope of about 0.656.
        m.sets[kYGivenZ][k].value = slope * (c.xOneGivenZ1 - c.xOneGivenZ0);
        ++k;
    }
}

// The order matters: the outcome intercept depends on the P = 1 probabilities, the marginal slopes
// on both intercepts, and the last two intercepts on those slopes.
void Calibrate(CModel& m, CRandom& rng) {
    const CCalibration cal = DrawCalibration(m, rng);
    m.poaIntercept = SolveIntercept([&](double b) { return MeanLogistic(cal.poa, b); }, m.targetPoaRate);
    std::vector<double> poaProbability(cal.poa.size());
    for (std::size_t i = 0; i < cal.poa.size(); ++i) poaProbability[i] = Logistic(m.poaIntercept + cal.poa[i]);
    // Mean over the rows of P(Y = 1) = p + (1 - p) q, where b shifts q alone. It cannot fall below
    // the mean of p, so a solution needs targetRate above targetPoaRate, which DrawModel provides.
    auto marginal = [&](double b) {
        double sum = 0.0;
        for (std::size_t i = 0; i < cal.outcome.size(); ++i)
            sum += poaProbability[i] + (1.0 - poaProbability[i]) * Logistic(b + cal.outcome[i]);
        return sum / static_cast<double>(cal.outcome.size());
    };
    m.outcomeIntercept = SolveIntercept(marginal, m.targetRate);
    SetMarginalSlopes(m);
    // The first sample was summed while the Y|X and Y|Z slopes were still zero, so these two sums
    // need a new sample.
    const CCalibration slopes = DrawCalibration(m, rng);
    m.sets[kYGivenX][0].value = SolveIntercept([&](double b) { return MeanLogistic(slopes.yGivenX, b); }, m.targetRate);
    m.sets[kYGivenZ][0].value = SolveIntercept([&](double b) { return MeanLogistic(slopes.yGivenZ, b); }, m.targetRate);
}

// Standard errors of a log odds (ratio) on the run's number of records; the clustered
// spread carries the design effect of records grouped in hospitals.
void SetSpreads(CModel& m, const COptions& o, ESet set, double rate, bool onZ) {
    // Approximates the spreads from counts instead of fitting a model. With 1000 records and a
    // rate of 0.1 the information is 90, so the intercept's spread is 1 / sqrt(90), about 0.105,
    // and a covariate present in a fifth of the records gets sqrt(1/18 + 1/72), about 0.264.
    const double n = static_cast<double>(std::max(1LL, o.records));
    const double information = n * rate * (1.0 - rate);
    const double meanSize = n / static_cast<double>(o.hospitals);
    // A factor on the spread itself, hence the root: 100 records per hospital give sqrt(1 + 99 x
    // 0.01), about 1.41. The mean size is at least 1, so the clustered spread is not below the
    // plain one.
    const double designEffect = std::sqrt(1.0 + (meanSize - 1.0) * kIntraHospitalCorrelation);
    // The MCMC set gets spreads 5 percent wider than the Y|X,P=0 set, which is computed from the
    // same rate.
    const double posterior = set == kMcmc ? 1.05 : 1.0;
    std::vector<CCoefficient>& coefs = m.sets[set];
    coefs[0].spread0 = posterior / std::sqrt(information);
    std::size_t k = 1;
    for (const CCovariate& c : m.covariates) {
        if (c.extra) continue;
        // Share of records with the indicator set. For X it combines true and false readings:
        // prevalence 0.2 with probabilities 0.9 and 0.02 gives 0.18 + 0.016 = 0.196.
        const double px = onZ ? c.prevalence
                              : c.prevalence * c.xOneGivenZ1 + (1.0 - c.prevalence) * c.xOneGivenZ0;
        coefs[k++].spread0 = posterior * std::sqrt(1.0 / (information * px) + 1.0 / (information * (1.0 - px)));
    }
    for (CCoefficient& c : coefs) c.spread1 = c.spread0 * designEffect;
}

// Copies the parameters that CDataWriter uses to draw P and Y into the P|X and Y|X,P=0 sets, then
// scatters the MCMC set around the latter. Both intercepts and the MCMC spreads must be in place,
// so DrawModel calls this last.
void SetExactSets(CModel& m, CRandom& rng) {
    m.sets[kPGivenX][0].value = m.poaIntercept;
    m.sets[kYGivenXP0][0].value = m.outcomeIntercept;
    std::size_t k = 1;
    for (const CCovariate& c : m.covariates) {
        if (c.extra) continue;
        m.sets[kPGivenX][k].value = c.poaSlope;
        // The row counter advances here, after both sets have used it.
        m.sets[kYGivenXP0][k++].value = c.outcomeSlope;
    }
    // The sampler's posterior means scatter around the P=0 fit by about half a spread.
    for (std::size_t j = 0; j < m.sets[kMcmc].size(); ++j)
        m.sets[kMcmc][j].value = m.sets[kYGivenXP0][j].value + 0.5 * m.sets[kMcmc][j].spread0 * rng.Normal();
}

// The statements that draw from rng run in a fixed order; moving one or adding a draw changes the
// files that a given seed produces.
CModel DrawModel(const COptions& o) {
    CRandom rng(o.seed);
    CModel m;
    m.covariates = DrawCovariates(o, rng);
    // Sized before Calibrate, which indexes the rows; row 0 is there even when the intercept is
    // the only variable.
    for (auto& set : m.sets) set.resize(static_cast<std::size_t>(o.variables));
    m.targetRate = rng.Uniform(0.05, 0.20);
    m.targetPoaRate = m.targetRate * rng.Uniform(0.15, 0.45);
    m.hospitalSize = DrawHospitalSizes(o, rng);
    m.hospitalEffect = DrawHospitalEffects(m.hospitalSize, rng);
    // Calibration has its own engine and takes a single output from rng, so changing
    // kCalibrationRows does not shift the draws that follow.
    CRandom calibrationRng(rng.Next());
    Calibrate(m, calibrationRng);
    // Rate of Y = 1 among records with P = 0, from solving rate = p + (1 - p) q for q. Rates of
    // 0.10 and 0.03 give 0.07 / 0.97, about 0.072.
    const double outcomeRate = (m.targetRate - m.targetPoaRate) / (1.0 - m.targetPoaRate);
    SetSpreads(m, o, kPGivenX, m.targetPoaRate, false);
    SetSpreads(m, o, kYGivenZ, m.targetRate, true);
    SetSpreads(m, o, kYGivenX, m.targetRate, false);
    SetSpreads(m, o, kYGivenXP0, outcomeRate, false);
    SetSpreads(m, o, kMcmc, outcomeRate, false);
    SetExactSets(m, rng);
    return m;
}

// Buffered file whose write errors are sticky and reported by Close.
class CBlockWriter {
public:
    // Once this much is pending, Commit hands it to the file in one write.
    static constexpr std::size_t kBlock = 8u << 20;

    explicit CBlockWriter(const std::filesystem::path& path)
        : m_path(path.string()), m_file(std::fopen(m_path.c_str(), "wb")) {
        if (!m_file) throw std::runtime_error("cannot create " + m_path + ": " + std::strerror(errno));
        // The extra half block means that, with less than kBlock pending after a Commit, a request
        // of up to 4 MiB fits without a flush.
        m_buffer.resize(kBlock + kBlock / 2);
    }
    // Closes the handle when an exception leaves the writer open. It does not write out the
    // buffer, so a finished file needs Close.
    ~CBlockWriter() {
        if (m_file) std::fclose(m_file);
    }
    CBlockWriter(const CBlockWriter&) = delete;
    CBlockWriter& operator=(const CBlockWriter&) = delete;

    // Room for at least `bytes` more characters; callers write through the cursor.
    char* Reserve(std::size_t bytes) {
        if (m_used + bytes > m_buffer.size()) {
            Flush();
            if (bytes > m_buffer.size()) m_buffer.resize(bytes);
        }
        return m_buffer.data() + m_used;
    }
    // `end` must point into the space that the last Reserve returned, one past the last character
    // written.
    void Commit(const char* end) {
        m_used = static_cast<std::size_t>(end - m_buffer.data());
        if (m_used >= kBlock) Flush();
    }
    void Write(std::string_view text) { Commit(std::copy(text.begin(), text.end(), Reserve(text.size()))); }
    void Close() {
        Flush();
        // The member is cleared before fclose, so the destructor does not close the handle a
        // second time when Fail throws. fclose is checked because stdio may still hold text whose
        // write fails only now.
        std::FILE* file = std::exchange(m_file, nullptr);
        if (std::fclose(file) != 0) Fail();
    }

private:
    void Flush() {
        if (m_used != 0 && std::fwrite(m_buffer.data(), 1, m_used, m_file) != m_used) Fail();
        m_used = 0;
    }
    [[noreturn]] void Fail() const { throw std::runtime_error("cannot write " + m_path + ": " + std::strerror(errno)); }

    std::string m_path;
    std::FILE* m_file;
    std::vector<char> m_buffer;
    std::size_t m_used = 0;
};

// Zero counts as one digit.
int DigitCount(unsigned long long v) {
    int n = 1;
    while (v >= 10) v /= 10, ++n;
    return n;
}

// Zero-padded to `width` digits, more when the value needs them.
char* PutNumber(char* p, unsigned long long v, int width) {
    // Fills from the right, so 42 at width 7 becomes 0000042 and 12345 at width 4 stays 12345.
    // Returns the position after the last digit and adds no terminator.
    const int digits = std::max(width, DigitCount(v));
    for (int i = digits - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    return p + digits;
}

char* PutText(char* p, std::string_view text) { return std::copy(text.begin(), text.end(), p); }

struct CDataCounts {
    long long outcomes = 0;
    long long poaPresent = 0;
    long long poaMissing = 0;
    // Counts the missing entries and those of extra covariates as well.
    long long xEntries = 0;
    long long xMissing = 0;
};

// Keeps references to the options and the model, so both must outlive it. Constructing it already
// creates the file, emptying an existing one; Write is meant to be called once, since it closes
// the file.
class CDataWriter {
public:
    CDataWriter(const COptions& o, const CModel& m, const std::filesystem::path& path)
        : m_options(o), m_model(m), m_file(path), m_rng(o.seed ^ 0x9E3779B97F4A7C15ULL),
          m_keyWidth(std::max(7, DigitCount(static_cast<unsigned long long>(o.records)))),
          m_idWidth(std::max(4, DigitCount(static_cast<unsigned long long>(o.hospitals)))),
          m_missingX(CRandom::Threshold(o.missingX)), m_missingPoa(CRandom::Threshold(o.missingPoa)),
          m_z(m.covariates.size()), m_x(m.covariates.size()) {}

    // Records come out hospital by hospital under one running key. As the sizes add up to
    // --records, the last key equals that number and fits m_keyWidth, so all keys are equally
    // wide.
    CDataCounts Write() {
        WriteHeader();
        long long key = 1;
        for (std::size_t h = 0; h < m_model.hospitalSize.size(); ++h)
            for (long long i = 0; i < m_model.hospitalSize[h]; ++i) WriteRecord(key++, h);
        m_file.Close();
        return m_counts;
    }

private:
    // Column order must match WriteRecord: key, hospital, outcome, POA columns, then the Z columns
    // and the X columns, both in covariate order.
    void WriteHeader() {
        std::string header = "Key,HospID,Y";
        for (long long k = 1; k <= m_options.poaColumns; ++k) header += ",POA" + std::to_string(k);
        for (const CCovariate& c : m_model.covariates) header += ",Z" + c.name;
        for (const CCovariate& c : m_model.covariates) header += ",X" + c.name;
        m_file.Write(header + "\n");
    }

    // X characters are '0', '1' or 0 for an empty (missing) entry.
    void DrawCovariateRow(double& poaScore, double& outcomeScore) {
        // With a rate of zero the missing-entry draw is left out altogether, so the record stream
        // differs from that of even a tiny positive rate.
        const bool mayMiss = m_options.missingX > 0.0;
        for (std::size_t i = 0; i < m_model.covariates.size(); ++i) {
            const CCovariate& c = m_model.covariates[i];
            const bool z = m_rng.Bernoulli(c.zThreshold);
            const bool x = m_rng.Bernoulli(z ? c.x1Threshold : c.x0Threshold);
            // Scored from the X value before it may be blanked, so a missing entry still had its
            // effect on P and Y.
            if (x) poaScore += c.poaSlope, outcomeScore += c.outcomeSlope;
            m_z[i] = z ? '1' : '0';
            m_x[i] = mayMiss && m_rng.Bernoulli(m_missingX) ? '\0' : (x ? '1' : '0');
        }
    }

    char* PutPoa(char* p, bool present) {
        const long long k = m_options.poaColumns;
        // Returns before any draw: without POA columns nothing counts as missing.
        if (k == 0) return p;
        if (m_rng.Bernoulli(m_missingPoa)) {
            ++m_counts.poaMissing;
            // One comma per column leaves all k fields empty.
            return std::fill_n(p, k, ',');
        }
        // A present outcome is flagged in one column; the others may flag it too.
        const long long flagged = present ? static_cast<long long>(m_rng.Next() % static_cast<std::uint64_t>(k)) : -1;
        // With three columns and flagged = 1, the middle column is '1' without a draw and each
        // other one is '1' with probability 0.3. When P = 0, flagged is -1, which matches no
        // column, so all are '0' and no draws are made.
        for (long long j = 0; j < k; ++j) {
            const bool one = j == flagged || (present && m_rng.Bernoulli(CRandom::Threshold(0.3)));
            *p++ = ',';
            *p++ = one ? '1' : '0';
        }
        return p;
    }

    void WriteRecord(long long key, std::size_t hospital) {
        double poaScore = m_model.poaIntercept;
        // The hospital effect shifts only the outcome model for P = 0; the chance of P = 1 is the
        // same in all hospitals for equal covariates.
        double outcomeScore = m_model.outcomeIntercept + m_model.hospitalEffect[hospital];
        DrawCovariateRow(poaScore, outcomeScore);
        const bool present = m_rng.Uniform() < Logistic(poaScore);
        // P = 1 forces Y = 1 and skips the second draw, which is the rule that Calibrate's
        // marginal rate assumes.
        const bool outcome = present || m_rng.Uniform() < Logistic(outcomeScore);
        m_counts.outcomes += outcome;
        m_counts.poaPresent += present;
        const std::size_t n = m_z.size();
        // Upper bound of the line's length: 6 fixed characters within the 8, two per POA column,
        // and two each for a covariate's Z and X. The code below writes through p without further
        // checks, so a new field must be added here as well.
        char* p = m_file.Reserve(m_keyWidth + m_idWidth + 8 + 2 * static_cast<std::size_t>(m_options.poaColumns) + 4 * n);
        *p++ = 'R';
        p = PutNumber(p, static_cast<unsigned long long>(key), m_keyWidth);
        p = PutText(p, ",H");
        p = PutNumber(p, hospital + 1, m_idWidth);
        *p++ = ',';
        *p++ = outcome ? '1' : '0';
        p = PutPoa(p, present);
        for (std::size_t i = 0; i < n; ++i) *p++ = ',', *p++ = m_z[i];
        for (std::size_t i = 0; i < n; ++i) {
            *p++ = ',';
            // A zero character writes nothing after the comma, which leaves the field empty.
            if (m_x[i]) *p++ = m_x[i];
            else ++m_counts.xMissing;
        }
        *p++ = '\n';
        m_counts.xEntries += static_cast<long long>(n);
        m_file.Commit(p);
    }

    const COptions& m_options;
    const CModel& m_model;
    CBlockWriter m_file;
    CRandom m_rng;
    int m_keyWidth;
    int m_idWidth;
    std::uint64_t m_missingX;
    std::uint64_t m_missingPoa;
    std::vector<char> m_z;
    std::vector<char> m_x;
    CDataCounts m_counts;
};

// Two names, four probabilities and three columns for each of the five sets, in the order
// CoefficientRow writes them. Titles that hold a comma are quoted, so that they remain one field.
constexpr const char* kCoefficientHeader =
    "ZName,XName,P(X=0|Z=0),P(X=1|Z=0),P(X=0|Z=1),P(X=1|Z=1),"
    "P|X,P|X sd,P|X sd clustered,Y|Z,Y|Z sd,Y|Z sd clustered,Y|X,Y|X sd,Y|X sd clustered,"
    "\"Y|X,P=0\",\"Y|X,P=0 sd\",\"Y|X,P=0 sd clustered\","
    "\"Y|X,P=0 MCMC\",\"Y|X,P=0 MCMC sd\",\"Y|X,P=0 MCMC sd clustered\"\n";

// Appends to the line, since chains of string sums trip a false -Wrestrict in g++ 12.
void AppendField(std::string& line, double v, int precision) {
    char text[40];
    std::snprintf(text, sizeof text, ",%.*g", precision, v);
    line.append(text);
}

std::string CoefficientRow(const CModel& m, std::size_t row, const std::string& name, double x1z0, double x1z1) {
    std::string line;
    line.append("Z").append(name).append(",X").append(name);
    // Each pair is a complement and adds up to 1: probabilities 0.02 and 0.9 are written as 0.98,
    // 0.02, 0.1, 0.9.
    for (double t : {1.0 - x1z0, x1z0, 1.0 - x1z1, x1z1}) AppendField(line, t, 4);
    for (const auto& set : m.sets) {
        AppendField(line, set[row].value, 6);
        AppendField(line, set[row].spread0, 4);
        AppendField(line, set[row].spread1, 4);
    }
    return line.append("\n");
}

void WriteCoefficients(const CModel& m, const std::filesystem::path& path) {
    CBlockWriter file(path);
    file.Write(kCoefficientHeader);
    // Probabilities of 1 mean that the intercept's X is 1 whatever Z is, written as 0, 1, 0, 1.
    file.Write(CoefficientRow(m, 0, "Intercept", 1.0, 1.0));
    std::size_t k = 1;
    for (const CCovariate& c : m.covariates)
        if (!c.extra) file.Write(CoefficientRow(m, k++, c.name, c.xOneGivenZ0, c.xOneGivenZ1));
    file.Close();
}

std::string ControlPath(const std::string& text) {
    // A blank or '#' needs quotes, since '#' starts the trailing comment that ControlLine adds.
    // "my out" is written with quotes, "out" without.
    return text.find_first_of(" \t#") == std::string::npos ? text : "\"" + text + "\"";
}

// Arguments are joined by single spaces without quoting, so one that holds a space cannot be told
// from two.
std::string CommandLine(int argc, char** argv) {
    std::string line = "poarates-generate";
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    return line;
}

// One field per line with its meaning as a trailing comment, aligned for reading.
std::string ControlLine(const std::string& field, const char* comment) {
    // Pads the field to 20 characters: "data.csv" gets 12 spaces, while a field of 20 or more gets
    // one, so the comment stays separate.
    return field + std::string(field.size() < 20 ? 20 - field.size() : 1, ' ') + "# " + comment + "\n";
}

void WriteControl(const COptions& o, const std::string& command, const std::filesystem::path& path) {
    // The values carry no names outside their comments, so the order of the lines tells them
    // apart. The data and coefficient names must match those that Generate passes to the writers.
    CBlockWriter file(path);
    file.Write("# made by: " + command + "\n");
    file.Write(ControlLine("data.csv", "data file"));
    file.Write(ControlLine(std::to_string(o.poaColumns), "POA indicator columns"));
    file.Write(ControlLine("coefficients.csv", "coefficient file"));
    file.Write(ControlLine(std::to_string(o.draws), "imputation passes"));
    file.Write(ControlLine(ControlPath(o.controlOutDir), "output directory"));
    file.Write(ControlLine("hospitals.csv", "hospital results"));
    file.Write(ControlLine("records.csv", "record results"));
    file.Write(ControlLine("run.log", "run log"));
    file.Close();
}

void Report(const COptions& o, const CModel& m, const CDataCounts& c, double seconds) {
    // Turns counts into shares of all records. There is at least one hospital, so max_element has
    // something to point at; xEntries is zero when there are no covariates, hence the test before
    // that division.
    const double n = static_cast<double>(std::max(1LL, o.records));
    std::printf("wrote %s: %lld records, %zu hospitals (largest %lld), %lld variables + %lld extra, %lld POA columns\n",
                o.out.c_str(), o.records, m.hospitalSize.size(),
                *std::max_element(m.hospitalSize.begin(), m.hospitalSize.end()), o.variables, o.extraColumns,
                o.poaColumns);
    std::printf("Y rate %.4f, P=1 rate %.4f, POA missing %.4f, X missing %.4f; %.2f s\n", c.outcomes / n,
                c.poaPresent / n, c.poaMissing / n,
                c.xEntries ? static_cast<double>(c.xMissing) / static_cast<double>(c.xEntries) : 0.0, seconds);
}

int Generate(int argc, char** argv) {
    const COptions o = ParseOptions(argc, argv);
    // Help leaves before the output folder is created.
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::filesystem::path dir(o.out);
    std::filesystem::create_directories(dir);
    const CModel model = DrawModel(o);
    // The writer is a temporary, so its large buffer is freed before the coefficient file is
    // written. The control file comes last, after both files it names are complete.
    const CDataCounts counts = CDataWriter(o, model, dir / "data.csv").Write();
    WriteCoefficients(model, dir / "coefficients.csv");
    WriteControl(o, CommandLine(argc, argv), dir / "control.txt");
    Report(o, model, counts, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Bad options, file errors and failed allocations all arrive here as std::exception and
        // end in one message and status 1. Files written up to that point stay in the folder.
        return Generate(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "poarates-generate: %s\n", e.what());
        return 1;
    }
}
