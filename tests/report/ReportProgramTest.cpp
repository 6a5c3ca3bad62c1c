// ReportProgramTest.cpp - poarates-report end to end: same rates as poarates, its own files only, the page in a browser
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "RunHarness.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// Folder is the subdirectory of the build tree that holds the binary, so a target that moves to
// another folder needs its callers here changed too.
fs::path Built(const std::string& folder, const std::string& name)
{
    return fs::path(POARATES_BINARY_DIR) / folder / name;
}

// Strips the last three components of POARATES_FIXTURES, so that macro has to name a folder
// exactly three levels below the source root, without a trailing slash, which would use up one of
// the steps. The bundled example is found through it.
fs::path SourceRoot() { return fs::path(POARATES_FIXTURES).parent_path().parent_path().parent_path(); }

// The fields of one RFC 4180 record (no line ends inside fields here).
std::vector<std::string> CsvFields(const std::string& line)
{
    // Starting with one empty field means that an empty line gives one field, and that "a," gives
    // two, the second empty. Callers can therefore index field 0 of whatever row they get.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // A doubled quote has to be tested before the single one, or it would close and reopen the
        // quoting and lose the character. In "a""b" the first quote opens, the middle pair adds
        // one quote and is skipped as two characters, and the last one closes, which leaves a"b.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back().push_back('"');
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            // Only a comma outside quotes separates fields; a quoted heading such as "Y|X,P=0 O"
            // stays in one piece.
            fields.emplace_back();
        } else if (c != '\r') {
            // getline cuts at the line feed alone, so the carriage return of a CR LF line end is
            // still there and is dropped here. Otherwise it would stick to the last field of each
            // row and break text comparisons.
            fields.back().push_back(c);
        }
    }
    return fields;
}

// The header is row 0 and data starts at row 1. A line end at the end of the text adds no extra
// row, so the row count is the number of hospitals or populations plus one.
std::vector<std::vector<std::string>> CsvRows(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) rows.push_back(CsvFields(line));
    return rows;
}

// Gives the first match if a name occurs twice. The match is exact, which matters because some
// headings begin with others, such as "Y|X,P=0 O" and "Y|X,P=0 O/E".
int Column(const std::vector<std::string>& header, const std::string& name)
{
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == name) return static_cast<int>(i);
    }
    // A missing column is a non-fatal failure, because the fatal gtest macros work only in
    // functions returning void. Index 0 is returned so that the caller can go on with a column
    // that exists.
    ADD_FAILURE() << "no column " << name;
    return 0;
}

// Counts matches that do not overlap, since each search resumes after the previous match. The text
// searched for must not be empty, or the position would never advance.
std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// Writes generated inputs into dir; their control file names output folder out.
void Generate(const fs::path& dir, const std::string& options)
{
    std::vector<std::string> args;
    std::istringstream words(options + " --out " + dir.string());
    // Arguments are split at white space and quotes mean nothing, so neither an option value nor
    // the path of dir may contain a space.
    for (std::string word; words >> word;) args.push_back(word);
    const CRunResult result = RunProgram(Built("examples", "poarates-generate"), args, fs::current_path());
    // A fatal failure in a helper leaves only the helper. The calling test goes on after it,
    // though it is already marked as failed.
    ASSERT_EQ(result.status, 0) << result.out << result.err;
}

// The control file is given by its bare name, so the program has to run inside dir; results then
// land in dir's "out" folder, where the tests read them.
CRunResult Report(const fs::path& dir, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args{"control.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(Built("report", "poarates-report"), args, dir);
}

// Runs both programs on identical inputs in separate directories, then compares their logs and
// their rates hospital by hospital. With separate directories, the listing of the report's output
// shows what the report alone has written.
TEST(ReportProgramTest, AveragedRatesAreThoseOfPoarates)
{
    struct CRow {
        const char* options;
        const char* note;
    };
    const CRow rows[] = {
        {"--records 3000 --hospitals 25 --variables 8 --missing-x 0.05 --missing-poa 0.1 --draws 7", "imputed"},
        {"--records 1500 --hospitals 12 --missing-x 0 --missing-poa 0 --draws 20", "complete data: one pass"},
        {"--records 2000 --hospitals 40 --poa-columns 2 --extra-columns 1 --draws 3 --seed 9", "two POA columns"},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        CScratchDir run;
        CScratchDir report;
        Generate(run.Path(), row.options);
        // The inputs are generated once and copied before either program runs. Copying later would
        // bring the output of poarates along and spoil the listing below.
        CopyTree(run.Path(), report.Path());
        ASSERT_EQ(RunProgram(Built("run", "poarates"), {"control.txt"}, run.Path()).status, 0);
        const CRunResult result = Report(report.Path());
        ASSERT_EQ(result.status, 0) << result.out;
        // The whole tree is compared, so an additional file fails the test just as a missing one
        // does.
        EXPECT_EQ(ListTree(report / "out"),
                  "f funnel-Y-X-P0-MCMC.svg\nf funnel-Y-X-P0.svg\nf funnel-Y-X.svg\nf funnel-Y-Z.svg\n"
                  "f funnel_limits.csv\nf hospital_summary.csv\nf overdispersion.csv\nf random_effects.csv\nf report.html\n"
                  "f report.log\n");
        // The logs have to agree byte for byte, so neither may hold anything that differs between
        // two runs, such as a time or its own file name.
        EXPECT_EQ(ReadFile(report / "out/report.log"), ReadFile(run / "out/run.log"));
        const auto summary = CsvRows(ReadFile(report / "out/hospital_summary.csv"));
        const auto hospitals = CsvRows(ReadFile(run / "out/hospitals.csv"));
        // This is fatal because the loop below uses one index for both tables. It also relies on
        // both files listing the hospitals in the same order, which the comparison of the first
        // fields checks.
        ASSERT_EQ(summary.size(), hospitals.size());
        const auto& header = summary[0];
        const int records = Column(header, "Records");
        const int expected = Column(header, "Y|X E");
        const int observed = Column(header, "Y|X,P=0 O");
        const int recordsP0 = Column(header, "Records P=0");
        for (std::size_t i = 1; i < summary.size(); ++i) {
            const auto& s = summary[i];
            const auto& h = hospitals[i];
            ASSERT_EQ(s[0], h[0]);
            // The last six columns are the hospital results, digit for digit.
            EXPECT_EQ(std::vector<std::string>(s.end() - 6, s.end()), std::vector<std::string>(h.begin() + 1, h.end()))
                << "hospital " << h[0];
            // The summary holds sums, not this rate, so the rate is rebuilt as expected events
            // over records. The tolerance is relative: with E = 12.5 over 100 records the rate is
            // 0.125 and may be off by 2.5e-6.
            const double rateYGivenX = std::stod(h[3]);
            EXPECT_NEAR(std::stod(s[expected]) / std::stod(s[records]), rateYGivenX, 2e-5 * rateYGivenX);
            // A hospital may have no rate for P = 0. The empty field was already compared as text
            // above, and std::stod would throw on it.
            if (h[4].empty()) continue;
            const double rateYP0 = std::stod(h[4]);
            // The small constant keeps the tolerance above zero when the rate itself is 0.
            EXPECT_NEAR(std::stod(s[observed]) / std::stod(s[recordsP0]), rateYP0, 2e-5 * rateYP0 + 1e-12);
        }
    }
}

// With no passes and incomplete records the report warns as poarates does:
// its log is poarates' log, warning included.
TEST(ReportProgramTest, NoPassesWarnAsPoaratesDoes)
{
    CScratchDir run;
    CScratchDir report;
    Generate(run.Path(), "--records 400 --hospitals 5 --variables 6 --missing-x 0.1 --draws 0");
    CopyTree(run.Path(), report.Path());
    const CRunResult rates = RunProgram(Built("run", "poarates"), {"control.txt"}, run.Path());
    ASSERT_EQ(rates.status, 0) << rates.out;
    const CRunResult result = Report(report.Path());
    ASSERT_EQ(result.status, 0) << result.out;
    const std::string warning = "Warning: 0 passes with ";
    // Both outputs are searched for the warning itself, because two logs that both lacked it would
    // still be equal. Only the start of the message is matched, so the number of incomplete
    // records does not matter.
    EXPECT_NE(rates.out.find(warning), std::string::npos) << rates.out;
    EXPECT_NE(result.out.find(warning), std::string::npos) << result.out;
    EXPECT_EQ(ReadFile(report / "out/report.log"), ReadFile(run / "out/run.log"));
}

// The same data are reported with several thresholds. The CSV flag and the marked rows of the page
// are each checked against the record counts, so the two outputs cannot drift apart.
TEST(ReportProgramTest, SmallHospitalsAreMarkedNotDropped)
{
    CScratchDir work;
    Generate(work.Path(), "--records 800 --hospitals 30 --draws 2");
    struct CRow {
        std::vector<std::string> args;
        int threshold;
        const char* note;
    };
    const CRow rows[] = {
        {{}, 30, "default"},
        {{"--small", "50"}, 50, "separate value"},
        {{"--small=0"}, 0, "nothing is small"},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        ASSERT_EQ(Report(work.Path(), row.args).status, 0);
        const auto summary = CsvRows(ReadFile(work / "out/hospital_summary.csv"));
        // A header and all 30 hospitals: small ones have to stay in the table whatever the
        // threshold.
        ASSERT_EQ(summary.size(), 31u);
        int small = 0;
        for (std::size_t i = 1; i < summary.size(); ++i) {
            const int records = std::stoi(summary[i][1]);
            // The comparison is strict. With the default of 30, a hospital of 29 records is
            // flagged "1" and one of 30 records "0"; with a threshold of 0 no count can be below
            // it.
            EXPECT_EQ(summary[i][2], records < row.threshold ? "1" : "0") << summary[i][0];
            small += records < row.threshold ? 1 : 0;
        }
        const std::string html = ReadFile(work / "out/report.html");
        std::size_t marked = 0;
        // The searched text stops before the end of the tag, so rows with further attributes after
        // the class are counted too.
        for (std::size_t at = html.find("<tr class=\"small\""); at != std::string::npos;
             at = html.find("<tr class=\"small\"", at + 1)) {
            ++marked;
        }
        EXPECT_EQ(marked, static_cast<std::size_t>(small));
    }
}

// Each case has either an output name that clashes with one of the report's files or a bad option.
// The program has to refuse it with the exact message before it writes any output.
TEST(ReportProgramTest, RefusesWhatWouldTouchTheRunsFiles)
{
    struct CRow {
        std::string control;
        std::vector<std::string> args;
        std::string error;
        const char* note;
    };
    // These are fields 1 to 5 of the control file. Each case appends fields 6 to 8, which is why a
    // clash in the first appended name is reported as field 6 and one in the last as field 8.
    const std::string head = "data.csv 1 coefficients.csv 2 out ";
    const CRow rows[] = {
        {head + "report.html r.csv run.log", {}, "Error: An output name of the control file is one of the report's own "
                                                 "file names: field 6 (hospital results) \"report.html\"\n",
         "hospital results named like the page"},
        {head + "h.csv r.csv report.log", {}, "Error: An output name of the control file is one of the report's own "
                                             "file names: field 8 (run log) \"report.log\"\n",
         "run log named like the report's log"},
        {head + "h.csv r.csv run.log", {"--small", "many"}, "Error: --small needs a whole number of records\n",
         "bad small count"},
        {head + "h.csv r.csv run.log", {"--fast"}, "Error: Unknown option\n", "unknown option"},
        {head + "random_effects.csv r.csv run.log", {}, "Error: An output name of the control file is one of the "
                                                        "report's own file names: field 6 (hospital results) "
                                                        "\"random_effects.csv\"\n",
         "named like the fits"},
        {head + "h.csv r.csv run.log", {"--points", "65"}, "Error: --points needs a whole number from 1 to 64\n",
         "too many quadrature points"},
        {head + "h.csv r.csv run.log", {"--points=0"}, "Error: --points needs a whole number from 1 to 64\n",
         "no quadrature point"},
        {head + "h.csv r.csv run.log", {"--overdispersion", "phi"},
         "Error: --overdispersion needs log-truncated, sqrt-winsorised or none\n", "unknown overdispersion method"},
        {head + "h.csv r.csv run.log", {"--trim=0.5"}, "Error: --trim needs a share from 0 to below 0.5\n",
         "trimming everything"},
        {head + "h.csv r.csv run.log", {"--trim"}, "Error: --trim needs a share from 0 to below 0.5\n", "no share"},
        {head + "funnel_limits.csv r.csv run.log", {}, "Error: An output name of the control file is one of the "
                                                       "report's own file names: field 6 (hospital results) "
                                                       "\"funnel_limits.csv\"\n",
         "named like the limits"},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        CScratchDir work;
        Generate(work.Path(), "--records 100 --hospitals 3");
        // Replaces the generated control file but keeps the generated data, so the names in the
        // shared head have to match what the generator writes.
        WriteFile(work / "control.txt", row.control);
        const CRunResult result = Report(work.Path(), row.args);
        EXPECT_EQ(result.status, 255);
        // The message is expected on standard output and has to be all of it, so a progress line
        // printed before the refusal would fail here.
        EXPECT_EQ(result.out, row.error);
        // An empty output folder is tolerated, a file in it is not. The existence test comes first
        // because fs::is_empty throws for a path that does not exist.
        EXPECT_FALSE(fs::exists(work / "out") && !fs::is_empty(work / "out")) << ListTree(work / "out");
    }
}

// The options reach overdispersion.csv; without adjustment the adjusted z is the z.
TEST(ReportProgramTest, OverdispersionOptionsReachTheirFiles)
{
    CScratchDir work;
    Generate(work.Path(), "--records 20000 --hospitals 120 --draws 3");
    struct CRow {
        std::vector<std::string> args;
        const char* method;
        const char* share;
        const char* note;
    };
    // The cases mix "--name value" with "--name=value", so both spellings are exercised for both
    // options.
    const CRow rows[] = {
        {{}, "log-truncated", "0.1", "default"},
        {{"--overdispersion", "sqrt-winsorised", "--trim=0.2"}, "sqrt-winsorised", "0.2", "the other method"},
        {{"--overdispersion=none", "--trim", "0"}, "none", "0", "no adjustment"},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        ASSERT_EQ(Report(work.Path(), row.args).status, 0);
        const auto od = CsvRows(ReadFile(work / "out/overdispersion.csv"));
        // One header and one row for each of the four populations, whose order is fixed by the
        // list below.
        ASSERT_EQ(od.size(), 5u);
        EXPECT_EQ(od[0], (std::vector<std::string>{"Population", "Method", "Share", "Hospitals", "phi", "tau2"}));
        const char* populations[] = {"Y|Z", "Y|X", "Y|X,P=0", "Y|X,P=0 MCMC"};
        for (std::size_t k = 1; k < od.size(); ++k) {
            EXPECT_EQ(od[k][0], populations[k - 1]);
            EXPECT_EQ(od[k][1], row.method);
            // The share is compared as text, so 0.2 has to be written as "0.2" and not padded to
            // "0.20".
            EXPECT_EQ(od[k][2], row.share);
        }
        const auto summary = CsvRows(ReadFile(work / "out/hospital_summary.csv"));
        const int z = Column(summary[0], "Y|X z");
        const int adjusted = Column(summary[0], "Y|X adjusted z");
        // The condition on the method makes this loop run only in the "none" case. There the
        // adjusted z has to equal the plain z as printed, and row 2 of the other table, Y|X, has
        // to show a tau2 of 0.
        for (std::size_t i = 1; i < summary.size() && std::string(row.method) == "none"; ++i) {
            EXPECT_EQ(summary[i][adjusted], summary[i][z]) << summary[i][0];
            EXPECT_EQ(od[2][5], "0");
        }
        const std::string limits = ReadFile(work / "out/funnel_limits.csv");
        // Rows end in CR LF, so counting line ends counts rows: 1 + 4 * 161 = 645.
        EXPECT_EQ(Count(limits, "\r\n"), 1u + 4u * 161u) << "a header and 161 grid points per population";
    }
}

// Hospitals of one record whose P is missing have no P = 0 record in some
// passes: no per-pass O/E to combine there, which both files say.
TEST(ReportProgramTest, EmptyPassesAreShownAsSuch)
{
    CScratchDir work;
    // 400 records over 300 hospitals is about 1.3 each, so many have a single one, and 60% of the
    // P values are missing. The seed is fixed so that the mixture stays the same from run to run.
    Generate(work.Path(), "--records 400 --hospitals 300 --missing-poa 0.6 --draws 6 --seed 3");
    ASSERT_EQ(Report(work.Path()).status, 0);
    const auto summary = CsvRows(ReadFile(work / "out/hospital_summary.csv"));
    const int passes = Column(summary[0], "Y|X,P=0 non-empty passes");
    const int sd = Column(summary[0], "Y|X,P=0 O/E between-pass SD");
    const int low = Column(summary[0], "Y|X,P=0 O/E combined 95% low");
    const int ratio = Column(summary[0], "Y|X,P=0 O/E");
    int partly = 0;
    for (std::size_t i = 1; i < summary.size(); ++i) {
        const auto& s = summary[i];
        // Keeps only hospitals that are empty in some of the 6 passes but not in all; an empty
        // field or a full count says nothing about this case.
        if (s[passes].empty() || s[passes] == "6") continue;
        ++partly;
        EXPECT_FALSE(s[ratio].empty()) << s[0] << ": the means over all passes stay";
        EXPECT_TRUE(s[sd].empty()) << s[0];
        EXPECT_TRUE(s[low].empty()) << s[0];
    }
    // Without this the test would pass with nothing checked if the data had no such hospital.
    EXPECT_GT(partly, 0) << "the data have hospitals empty in some passes";
    const std::string html = ReadFile(work / "out/report.html");
    // This is a lower bound: the page may use the same wording in other cells as well.
    EXPECT_GE(Count(html, " of 6 passes</td>"), static_cast<std::size_t>(partly));
}

// The first candidate that exists wins. If there is none, the page test is skipped instead of
// failing, so the suite also runs on machines without a browser.
std::string FindChromium()
{
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
        if (fs::exists(candidate)) return candidate;
    }
    return "";
}

CRunResult RunChromium(const std::string& chromium, const fs::path& profile, const std::vector<std::string>& extra,
                       const std::string& page)
{
    // The first argument is the limit in seconds for timeout, and the browser is the command it
    // runs. A browser that hangs is stopped after two minutes with a non-zero status, which the
    // callers' status checks turn into a failure.
    std::vector<std::string> args{"120",
                                  chromium,
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile.string()};
    // Chromium refuses to start as root while its sandbox is on, as happens in many containers.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.insert(args.end(), extra.begin(), extra.end());
    // The page has to be an absolute path, since its leading slash completes the file URL. The
    // path is not escaped, so a "#" in it would start the fragment.
    args.push_back("file://" + page);
    return RunProgram("/usr/bin/timeout", args, profile);
}


// Measures the labels as the browser lays them out and writes, per plot,
// "labels:overlapping pairs:outside the frame" into the body's data-labels.
constexpr const char* kLabelProbe = R"js(<script>
(function () {
  var out = [];
  document.querySelectorAll('svg.funnel').forEach(function (svg) {
    var frame = svg.querySelector('rect.frame');
    if (frame === null) { out.push('0:0:0'); return; }
    var f = frame.getBBox();
    var boxes = Array.prototype.map.call(svg.querySelectorAll('text.label'), function (t) { return t.getBBox(); });
    var overlaps = 0, outside = 0;
    boxes.forEach(function (a, i) {
      if (a.x < f.x || a.y < f.y || a.x + a.width > f.x + f.width || a.y + a.height > f.y + f.height) ++outside;
      for (var j = i + 1; j < boxes.length; ++j) {
        var b = boxes[j];
        if (a.x + 0.5 < b.x + b.width && b.x + 0.5 < a.x + a.width && a.y + 0.5 < b.y + b.height && b.y + 0.5 < a.y + a.height) ++overlaps;
      }
    });
    out.push(boxes.length + ':' + overlaps + ':' + outside);
  });
  document.body.setAttribute('data-labels', out.join(' '));
})();
</script></body>)js";

// The page as the browser has it after its scripts ran, opened at the given fragment.
CRunResult DumpDom(const std::string& chromium, const fs::path& page, const std::string& fragment)
{
    // Each call gets a fresh profile, so no state from an earlier page load can influence the
    // result.
    CScratchDir profile;
    return RunChromium(chromium, profile.Path(), {"--dump-dom"}, page.string() + fragment);
}

// The page with the label probe added before the end of its body.
fs::path ProbedCopy(const fs::path& page)
{
    std::string html = ReadFile(page);
    // The last match is taken because the same text could occur earlier, inside a script. The 7 is
    // the length of the closing tag, which the probe brings along at its own end, so the document
    // stays closed. If the tag were absent, replace would throw std::out_of_range.
    html.replace(html.rfind("</body>"), 7, kLabelProbe);
    const fs::path copy = page.parent_path() / "probed.html";
    WriteFile(copy, html);
    return copy;
}

// Reads back what the label probe measured. For "12:0:0 9:0:0" it sees two plots with 21 labels in
// total, none overlapping and none outside the frame.
void ExpectLabelsApart(const std::string& dom, bool expectSome)
{
    // The equals sign matters: the probe's own source is part of the dumped page and names the
    // attribute too, but without "=" after it. The 13 used below is the length of this search
    // text.
    const std::size_t at = dom.find("data-labels=\"");
    ASSERT_NE(at, std::string::npos) << "the label probe did not run";
    std::istringstream plots(dom.substr(at + 13, dom.find('"', at + 13) - at - 13));
    int labelled = 0;
    for (std::string plot; plots >> plot;) {
        int labels = 0, overlaps = 0, outside = 0;
        char colon = 0;
        std::istringstream(plot) >> labels >> colon >> overlaps >> colon >> outside;
        EXPECT_EQ(overlaps, 0) << plot;
        EXPECT_EQ(outside, 0) << plot;
        labelled += labels;
    }
    // A page with few hospitals may have no labels at all, so the caller decides whether their
    // absence is a failure.
    if (expectSome) {
        EXPECT_GT(labelled, 0);
    }
}

// Opened at #find=ID, the page marks the hospital's table row and its point in
// every plot, and nothing else.
void ExpectSearchHighlights(const std::string& chromium, const fs::path& page, const std::string& id,
                            std::size_t plots)
{
    const CRunResult dom = DumpDom(chromium, page, "#find=" + id);
    ASSERT_EQ(dom.status, 0) << dom.err;
    EXPECT_NE(dom.out.find("data-search=\"ready\""), std::string::npos) << "the search script did not run";
    const std::string key = "data-id=\"" + id + "\"";
    std::size_t marked = 0;
    // Looks at each element carrying this hospital's ID. From the attribute it goes back to the
    // "<" and on to the next ">", so that "hit" is searched for in that tag alone.
    for (std::size_t at = dom.out.find(key); at != std::string::npos; at = dom.out.find(key, at + 1)) {
        const std::size_t open = dom.out.rfind('<', at);
        const std::string tag = dom.out.substr(open, dom.out.find('>', at) - open);
        EXPECT_NE(tag.find("hit"), std::string::npos) << tag;
        ++marked;
    }
    EXPECT_EQ(marked, plots + 1) << "one point per plot, and the table row";
    // The loop above shows that this hospital is marked; this count over the whole page shows that
    // no other is. The two patterns are for "hit" as the last of several classes and as the only
    // class, so no element is counted twice.
    EXPECT_EQ(Count(dom.out, " hit\"") + Count(dom.out, "class=\"hit\""), plots + 1) << "only that hospital";
    EXPECT_NE(dom.out.find("<span id=\"find-status\">1 hospital</span>"), std::string::npos);
}

// Checks the finished page at three sizes, from 6 to 1,500 hospitals: structure after the scripts
// have run, search, label placement and a screenshot. The page is loaded anew for each of these,
// because the fragment and the probe change what the browser holds.
TEST(ReportPageTest, RendersInHeadlessChromium)
{
    const std::string chromium = FindChromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed: the page was not rendered";
    struct CRow {
        const char* options;  // generator options, or empty for the bundled example
        std::size_t hospitals;
        const char* screenshot;
        const char* note;
    };
    const CRow rows[] = {
        {"", 6, "report-page-example.png", "bundled example"},
        {"--records 20000 --hospitals 150 --draws 4", 150, "report-page-150.png", "150 hospitals"},
        {"--records 150000 --hospitals 1500 --draws 3 --seed 5", 1500, "report-page-1500.png", "1,500 hospitals"},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        CScratchDir work;
        if (*row.options == '\0') {
            for (const char* name : {"control.txt", "data.csv", "coefficients.csv"}) {
                // The example is copied to a scratch directory because the program writes its
                // output beside the control file, which would otherwise be in the source tree.
                fs::copy_file(SourceRoot() / "examples" / name, work / name);
            }
        } else {
            Generate(work.Path(), row.options);
        }
        ASSERT_EQ(Report(work.Path()).status, 0);
        // Gives the absolute path that a file URL needs, and throws if the page was not written.
        const fs::path page = fs::canonical(work / "out/report.html");
        const CRunResult dom = DumpDom(chromium, page, "");
        ASSERT_EQ(dom.status, 0) << dom.err;
        EXPECT_NE(dom.out.find("data-sortable=\"ready\""), std::string::npos) << "the inline script did not run";
        std::size_t plots = 0;
        // The class value is left open in the search text so that plots of class "funnel dense"
        // are found as well.
        for (std::size_t at = dom.out.find("<svg class=\"funnel"); at != std::string::npos;
             at = dom.out.find("<svg class=\"funnel", at + 1)) {
            const std::string svg = dom.out.substr(at, dom.out.find("</svg>", at) - at);
            EXPECT_EQ(Count(svg, "<g class=\"pt "), row.hospitals) << "plot " << plots;
            EXPECT_EQ(Count(svg, "<polyline class=\"limit l95 "), 2u) << "plot " << plots;
            EXPECT_EQ(Count(svg, "<polyline class=\"limit l998 "), 2u) << "plot " << plots;
            // Plots switch to the dense form above 300 hospitals, so of the three cases only the
            // one with 1,500 may have it.
            EXPECT_EQ(svg.find("funnel dense") != std::string::npos, row.hospitals > 300) << "plot " << plots;
            ++plots;
        }
        EXPECT_EQ(plots, 4u);
        EXPECT_EQ(Count(dom.out, "<svg class=\"caterpillar\""), 4u);
        EXPECT_EQ(Count(dom.out, "<svg class=\"shrinkage\""), 4u);
        // Two of the matches are not hospital rows: a page with 150 hospitals has to contain 152.
        EXPECT_EQ(Count(dom.out, "<tr") - 2, row.hospitals) << "table rows";
        // The standalone plot is an SVG document the browser reads without complaint.
        const CRunResult file = DumpDom(chromium, fs::canonical(work / "out/funnel-Y-X.svg"), "");
        ASSERT_EQ(file.status, 0) << file.err;
        EXPECT_EQ(file.out.find("parsererror"), std::string::npos) << file.out.substr(0, 2000);
        EXPECT_EQ(Count(file.out, "<g class=\"pt "), row.hospitals) << "funnel-Y-X.svg";
        const auto summary = CsvRows(ReadFile(work / "out/hospital_summary.csv"));
        // Takes a hospital from the middle of the table, with one added for the header: row 4 of 6
        // hospitals, row 76 of 150.
        ExpectSearchHighlights(chromium, page, summary[row.hospitals / 2 + 1][0], plots);
        const CRunResult probed = DumpDom(chromium, ProbedCopy(page), "");
        ASSERT_EQ(probed.status, 0) << probed.err;
        ExpectLabelsApart(probed.out, row.hospitals > 100);
        const fs::path shot = fs::path(POARATES_BINARY_DIR) / row.screenshot;
        // The picture stays in the build folder after the test, so an old one is removed first.
        // Otherwise it could pass the checks below although the browser wrote nothing.
        fs::remove(shot);
        CScratchDir shotProfile;
        const CRunResult picture = RunChromium(
            chromium, shotProfile.Path(), {"--hide-scrollbars", "--window-size=1400,1800", "--screenshot=" + shot.string()},
            page);
        ASSERT_EQ(picture.status, 0) << picture.err;
        const std::string png = ReadFile(shot);
        // These are the eight bytes that open a PNG file.
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        // The signature alone would also accept a nearly empty picture, so a minimum size is
        // required as well.
        EXPECT_GT(png.size(), 20000u);
        std::printf("screenshot: %s\n", shot.string().c_str());
    }
}

}  // namespace
