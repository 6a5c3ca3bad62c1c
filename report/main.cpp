// main.cpp - entry point of poarates-report: the run of poarates, with O/E, exact tests and funnel plots
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "library/CException.h"
#include "library/CTextFile.h"
#include "library/CWorkerPool.h"
#include "numerics/CRandomStream.h"
#include "report/CReportRun.h"
#include "run/CRun.h"
#include "run/ProgramEntry.h"

namespace {

constexpr const char* kUsage =
    "Usage: poarates-report CONTROL_FILE [--small N] [--overdispersion METHOD]\n"
    "                       [--trim SHARE] [--points N]\n"
    "\n"
    "Performs the run of poarates on the same control file and writes, into its\n"
    "output directory, hospital_summary.csv (counts, O/E, exact p-values and\n"
    "q-values, 95 % intervals, exact and adjusted bands, z-scores, risk-standardised\n"
    "rates, data quality and imputation spreads per hospital), overdispersion.csv\n"
    "(phi and tau^2 per population), funnel_limits.csv, random_effects.csv (the\n"
    "hospital random-intercept model of each population: mu, sigma, log-likelihood),\n"
    "one SVG file per funnel plot, report.html (funnel plots, a searchable\n"
    "sortable table; opens in any browser without network) and report.log.  The\n"
    "run's own three files are not written.\n"
    "\n"
    "  --small N                hospitals with fewer than N records are marked small\n"
    "                           (default 30)\n"
    "  --overdispersion METHOD  how the funnel limits allow for variation between\n"
    "                           hospitals beyond chance:\n"
    "                           log-truncated    z on the log scale, the trimmed\n"
    "                                            share left out, additive tau^2\n"
    "                                            (default)\n"
    "                           sqrt-winsorised  z on the square-root scale, the\n"
    "                                            trimmed share winsorised, tau^2\n"
    "                           none             exact Poisson limits, no adjustment\n"
    "  --trim SHARE             share of hospitals trimmed at each end before phi\n"
    "                           is estimated, 0 to below 0.5 (default 0.1)\n"
    "  --points N               Gauss-Hermite points of the random-effects fits,\n"
    "                           1 (Laplace) to 64 (default 23)\n";

struct CCommandLine {
    const char* controlFile = nullptr;
    CReportOptions options;
    bool help = false;
    bool version = false;
};

int ParseCount(const char* text)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 0 || value > 1000000000) {
        throw Qor::CException("--small needs a whole number of records");
    }
    return static_cast<int>(value);
}

double ParseShare(const char* text)
{
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (*text == '\0' || *end != '\0' || !(value >= 0.0 && value < 0.5)) {
        throw Qor::CException("--trim needs a share from 0 to below 0.5");
    }
    return value;
}

int ParsePoints(const char* text)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 1 || value > kMaxQuadraturePoints) {
        throw Qor::CException("--points needs a whole number from 1 to 64");
    }
    return static_cast<int>(value);
}

EOverdispersionMethod ParseMethodName(const char* text)
{
    EOverdispersionMethod method = EOverdispersionMethod::kLogTruncated;
    if (!ParseMethod(text, method)) {
        throw Qor::CException("--overdispersion needs log-truncated, sqrt-winsorised or none");
    }
    return method;
}

// The value of an option given as "--name=value" or "--name value"; null when arg is another option.
const char* OptionValue(const char* name, int argc, char** argv, int& i, const char* missing)
{
    const std::size_t length = std::strlen(name);
    const char* arg = argv[i];
    if (std::strncmp(arg, name, length) != 0) return nullptr;
    if (arg[length] == '=') return arg + length + 1;
    if (arg[length] != '\0') return nullptr;
    if (++i == argc) throw Qor::CException(missing);
    return argv[i];
}

CCommandLine Parse(int argc, char** argv)
{
    CCommandLine line;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) line.help = true;
        else if (std::strcmp(arg, "--version") == 0) line.version = true;
        else if (const char* small = OptionValue("--small", argc, argv, i, "--small needs a whole number of records")) {
            line.options.smallRecords = ParseCount(small);
        } else if (const char* method = OptionValue("--overdispersion", argc, argv, i,
                                                    "--overdispersion needs log-truncated, sqrt-winsorised or none")) {
            line.options.overdispersion.method = ParseMethodName(method);
        } else if (const char* share =
                       OptionValue("--trim", argc, argv, i, "--trim needs a share from 0 to below 0.5")) {
            line.options.overdispersion.share = ParseShare(share);
        } else if (const char* points = OptionValue("--points", argc, argv, i, "--points needs a whole number from 1 to 64")) {
            line.options.quadraturePoints = ParsePoints(points);
        } else if (arg[0] == '-' && arg[1] != '\0') throw Qor::CException("Unknown option");
        else if (line.controlFile != nullptr) throw Qor::CException("Wrong number of parameters in command line");
        else line.controlFile = arg;
    }
    if (!line.help && !line.version && line.controlFile == nullptr) {
        throw Qor::CException("Wrong number of parameters in command line");
    }
    return line;
}

}  // namespace

int main(int argc, char** argv)
{
    GrowHeapsInLargeSteps();
    Qor::CWorkerPool::LookBetweenLoops(true);
    // Both live in main, not in the guarded body, so that a successful run
    // can end below without freeing the data piece by piece.
    CRun run;
    CRandomStream random;
    const int status = RunGuarded([&] {
        const CCommandLine line = Parse(argc, argv);
        if (line.help) Qor::textOut << kUsage;
        else if (line.version) Qor::textOut << "poarates-report " POARATES_VERSION << Qor::endr;
        else RunReport(run, Qor::CString(line.controlFile), line.options, random);
    }, [&](const char* errorText) { run.Fail(errorText); });
    return EndProgram(status);
}
