// SafeOutputsTest.cpp - the three programs never write an input, publish all or nothing, one run per directory, survive signals and limits
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "RunHarness.h"
#include "RunScenario.h"
#include "run/OutputRoles.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// The final-named files of a directory by name; temporaries are left out.
using CFileSet = std::map<std::string, std::string>;

bool IsTemporary(const std::string& name)
{
    static const std::regex pattern(R"(\..+\.tmp-poarates-[0-9]+)");
    return std::regex_match(name, pattern);
}

CFileSet Snapshot(const fs::path& dir)
{
    CFileSet files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (!IsTemporary(name)) files[name] = fs::is_regular_file(entry.symlink_status()) ? ReadFile(entry.path()) : "<other>";
    }
    return files;
}

int Temporaries(const fs::path& dir)
{
    int n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) n += IsTemporary(entry.path().filename()) ? 1 : 0;
    return n;
}

void Restore(const fs::path& dir, const CFileSet& files)
{
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!IsTemporary(entry.path().filename())) fs::remove(entry.path());
    }
    for (const auto& [name, text] : files) WriteFile(dir / name, text);
}

struct CProgram {
    const char* folder;  // of the build tree
    const char* name;
    const char* log;     // its log's name for the control file below
    // Threads of the runs that are stopped: poarates writes its record results
    // from several; the report's many short parallel loops would only add
    // their start-up to each of its runs.
    const char* killThreads;
};

const CProgram kPrograms[] = {{"run", "poarates", "run.log", "3"},
                              {"run", "poarates-mcmc", "run.mcmc.log", "1"},
                              {"report", "poarates-report", "report.log", "1"}};

fs::path Built(const CProgram& program) { return fs::path(POARATES_BINARY_DIR) / program.folder / program.name; }

// Control fields of every program; the sampler's own run passes * 5 sweeps after 5.
std::string Control(const std::string& data = "data.csv", const std::string& coefficients = "coefficients.csv",
                    int passes = 4, const std::string& outputs = "h.csv r.csv run.log", const std::string& copy = "copy.csv")
{
    return "\"" + data + "\" 1 \"" + coefficients + "\" " + std::to_string(passes) + " out " + outputs + " " +
           std::to_string(passes * 5) + " 5 0 1e-6 25 0 \"" + copy + "\"\n";
}

// Data and coefficients of the generator in dir.
void Generate(const fs::path& dir, int records)
{
    const CRunResult result = RunProgram(fs::path(POARATES_BINARY_DIR) / "examples" / "poarates-generate",
                                         {"--records", std::to_string(records), "--variables", "4", "--hospitals", "12",
                                          "--out", dir.string()},
                                         dir.parent_path());
    ASSERT_EQ(result.status, 0) << result.out;
    fs::remove(dir / "control.txt");
}

CRunResult RunIn(const CProgram& program, const fs::path& dir, const std::string& control,
               const std::string& environment = "")
{
    WriteFile(dir / "control.txt", control);
    return RunProgram(Built(program), {"control.txt"}, dir, environment);
}

// Every output field of each program, set to each input by its name, by a
// symbolic link and by a hard link in the output directory, and names that
// leave the directory or repeat another output: each run is refused before it
// creates anything, and every input stays as it was.
TEST(SafeOutputsTest, RefusesOutputNamesThatWouldLoseData)
{
    struct CRow {
        const CProgram* program;
        std::string outputs;  // fields 6 to 8
        std::string copy;     // field 15
        std::string data;     // the data file's name inside the output directory
        std::string error;
        std::string note;
    };
    const CProgram& run = kPrograms[0];
    const CProgram& sampler = kPrograms[1];
    const CProgram& report = kPrograms[2];
    std::vector<CRow> rows;
    const char* inputs[] = {"control.txt", "data.csv", "coefficients.csv"};
    for (int i = 0; i < 3; ++i) {
        for (const char* how : {"", "link-", "hard-"}) {
            const std::string name = std::string(how) + inputs[i];
            const std::string note = std::string(inputs[i]) + (how[0] == 'l' ? " by a symbolic link" : how[0] == 'h' ? " by a hard link" : " by name");
            rows.push_back({&run, name + " r.csv run.log", "copy.csv", "data.csv", kHospitalResultsRole.replacesInput[i], "hospital results = " + note});
            rows.push_back({&run, "h.csv " + name + " run.log", "copy.csv", "data.csv", kRecordResultsRole.replacesInput[i], "record results = " + note});
            rows.push_back({&run, "h.csv r.csv " + name, "copy.csv", "data.csv", kRunLogRole.replacesInput[i], "run log = " + note});
            rows.push_back({&sampler, "h.csv r.csv run.log", name, "data.csv", kCoefficientOutputRole.replacesInput[i], "sampler copy = " + note});
        }
    }
    rows.push_back({&sampler, "h.csv r.csv x.log", "copy.csv", "x.mcmc.log", kSamplerLogRole.replacesInput[1], "sampler log = the data file"});
    for (const char* own : {"report.log", "hospital_summary.csv", "report.html", "funnel_limits.csv"}) {
        const bool log = std::string(own) == "report.log";
        rows.push_back({&report, "h.csv r.csv run.log", "copy.csv", own, (log ? kReportLogRole : kReportFileRole).replacesInput[1], std::string("report's ") + own + " = the data file"});
    }
    for (const char* name : {"..", ".", "../h.csv", "sub/h.csv", "/tmp/h.csv"}) {
        rows.push_back({&run, std::string(name) + " r.csv run.log", "copy.csv", "data.csv", kHospitalResultsRole.badName, std::string("hospital results ") + name});
        rows.push_back({&run, std::string("h.csv r.csv ") + name, "copy.csv", "data.csv", kRunLogRole.badName, std::string("run log ") + name});
        rows.push_back({&sampler, "h.csv r.csv run.log", name, "data.csv", kCoefficientOutputRole.badName, std::string("sampler copy ") + name});
    }
    // The detail names the other output.
    const std::string hospitals = ": the hospital results file (field 6), out/h.csv";
    const std::string records = ": the record results file (field 7), out/r.csv";
    rows.push_back({&run, "h.csv h.csv run.log", "copy.csv", "data.csv", kRecordResultsRole.sameAsOther + hospitals, "record results = hospital results"});
    rows.push_back({&run, "h.csv r.csv h.csv", "copy.csv", "data.csv", kRunLogRole.sameAsOther + hospitals, "run log = hospital results"});
    rows.push_back({&run, "h.csv r.csv r.csv", "copy.csv", "data.csv", kRunLogRole.sameAsOther + records, "run log = record results"});
    rows.push_back({&run, "h.csv link-h.csv run.log", "copy.csv", "data.csv", kRecordResultsRole.sameAsOther + hospitals, "record results = a link to the hospital results"});

    CScratchDir work;
    Generate(work / "out", 200);
    fs::create_directory(work / "out" / "sub");
    for (const CRow& row : rows) {
        SCOPED_TRACE(std::string(row.program->name) + ": " + row.note);
        const fs::path out = work / "out";
        if (row.data != "data.csv") fs::rename(out / "data.csv", out / row.data);
        // The control file lives in the output directory too, so that it can be named as an output.
        WriteFile(out / "control.txt", Control("out/" + row.data, "out/coefficients.csv", 4, row.outputs, row.copy));
        WriteFile(out / "h.csv", "previous\n");
        for (const char* input : inputs) {
            if (!fs::exists(out / input)) continue;
            fs::create_symlink(input, out / (std::string("link-") + input));
            fs::create_hard_link(out / input, out / (std::string("hard-") + input));
        }
        fs::create_symlink("h.csv", out / "link-h.csv");
        const std::string treeBefore = ListTree(work.Path());
        const CFileSet before = Snapshot(out);
        const CRunResult result = RunProgram(Built(*row.program), {"out/control.txt"}, work.Path());
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "Error: " + row.error + "\n");
        EXPECT_EQ(Snapshot(out), before);
        EXPECT_EQ(ListTree(work.Path()), treeBefore);
        for (const char* input : inputs) {
            fs::remove(out / (std::string("link-") + input));
            fs::remove(out / (std::string("hard-") + input));
        }
        fs::remove(out / "link-h.csv");
        if (row.data != "data.csv") fs::rename(out / row.data, out / "data.csv");
    }
}

// The complete set of a run of control, made in a fresh directory.
CFileSet CompleteSet(const CProgram& program, const fs::path& dir, const std::string& control)
{
    fs::remove_all(dir / "out");
    const CRunResult result = RunIn(program, dir, control);
    EXPECT_EQ(result.status, 0) << result.out;
    return Snapshot(dir / "out");
}

// Each file of the directory is one of the two complete sets' versions, the
// log the previous one unless every file is new: the renames of a publication
// are the one place where a stop can fall between two files.
bool BetweenSets(const CFileSet& now, const CFileSet& previous, const CFileSet& next, const std::string& log)
{
    if (now == previous || now == next) return true;
    if (now.size() != next.size() || now.at(log) != previous.at(log)) return false;
    for (const auto& [name, text] : now) {
        if (text != previous.at(name) && text != next.at(name)) return false;
    }
    return true;
}

// A run stopped at each of its file steps in turn (every hand-over of bytes
// to the system, every creation, flush and rename of the publication), by
// SIGKILL as a power cut or the OOM killer would, and by SIGTERM: the
// directory holds the previous complete set or the new one, plus temporaries
// only, and no temporaries once a signal the run handles has ended it.  The
// run that is not stopped removes the temporaries that the killed ones left.
TEST(SafeOutputsTest, RunStoppedAtAnyStepLeavesThePreviousOrTheNewSet)
{
    CScratchDir work;
    Generate(work / "in", 6000);
    int checked = 0;
    int betweenFiles = 0;
    for (const CProgram& program : kPrograms) {
        SCOPED_TRACE(program.name);
        const fs::path out = work / "in" / "out";
        const CFileSet next = CompleteSet(program, work / "in", Control("data.csv", "coefficients.csv", 4));
        const CFileSet previous = CompleteSet(program, work / "in", Control("data.csv", "coefficients.csv", 3));
        ASSERT_NE(previous, next);
        for (const int signal : {SIGKILL, SIGTERM}) {
            bool finished = false;
            for (int n = 1; !finished && n < 10000; ++n) {
                SCOPED_TRACE("stopped by signal " + std::to_string(signal) + " at step " + std::to_string(n));
                Restore(out, previous);
                const CRunResult result =
                    RunIn(program, work / "in", Control("data.csv", "coefficients.csv", 4),
                        "env POARATES_THREADS=" + std::string(program.killThreads) +
                            " POARATES_KILL_AT=" + std::to_string(n) + " POARATES_KILL_SIGNAL=" + std::to_string(signal));
                const CFileSet now = Snapshot(out);
                finished = result.status == 0;
                if (finished) {
                    EXPECT_EQ(now, next);
                    EXPECT_EQ(Temporaries(out), 0) << "stale temporaries are removed";
                    continue;
                }
                ++checked;
                // 128 + n from the shell that ran it, 1000 + n when the shell gave way to it.
                EXPECT_TRUE(result.status == 128 + signal || result.status == 1000 + signal) << result.status;
                if (signal == SIGKILL) {
                    EXPECT_TRUE(BetweenSets(now, previous, next, program.log));
                    if (now != previous && now != next) ++betweenFiles;
                } else {
                    // A handled signal waits for the renames in progress.
                    EXPECT_TRUE(now == previous || now == next);
                    EXPECT_EQ(Temporaries(out), 0);
                }
            }
            EXPECT_TRUE(finished);
            EXPECT_GT(checked, 0) << "the run was never stopped";
        }
    }
    RecordProperty("StoppedRunsChecked", checked);
    std::printf("%d stopped runs checked, %d killed between two renames\n", checked, betweenFiles);
}

// While another run holds the output directory, a run fails at once and
// changes nothing; once it is free, the run goes ahead.
TEST(SafeOutputsTest, SecondRunIntoTheDirectoryFailsAndChangesNothing)
{
    CScratchDir work;
    Generate(work / "in", 300);
    for (const CProgram& program : kPrograms) {
        SCOPED_TRACE(program.name);
        const CFileSet previous = CompleteSet(program, work / "in", Control());
        const int held = open((work / "in" / "out").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        const std::string tree = ListTree(work.Path());
        const CRunResult refused = RunIn(program, work / "in", Control());
        EXPECT_EQ(refused.status, 255);
        EXPECT_EQ(LastLine(refused.out), "Error: Another run is writing into the output directory: output directory out");
        EXPECT_EQ(ListTree(work.Path()), tree);
        EXPECT_EQ(Snapshot(work / "in" / "out"), previous);
        close(held);
        EXPECT_EQ(RunIn(program, work / "in", Control()).status, 0);
    }
}

// Runs program in dir with its console a pipe whose reader has gone, as in
// `poarates control.txt | head -1` after head has ended; the exit status.
int RunIntoClosedPipe(const CProgram& program, const fs::path& dir)
{
    int ends[2];
    if (pipe(ends) != 0) return -1;
    close(ends[0]);
    const std::string path = Built(program).string();
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(ends[1], 1);
        if (chdir(dir.c_str()) != 0) _exit(99);
        execl(path.c_str(), path.c_str(), "control.txt", static_cast<char*>(nullptr));
        _exit(98);
    }
    close(ends[1]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A console that cannot be written costs the console only; a file-size
// limit fails the run as a full disk does; too little address space or too
// many threads asked for end in a good run or in "Out of memory", never in
// an abort.  A failed run leaves the previous results and no temporaries.
TEST(SafeOutputsTest, ConsoleLossAndLimitsEndInAGoodRunOrAnError)
{
    CScratchDir work;
    Generate(work / "in", 20000);
    for (const CProgram& program : kPrograms) {
        SCOPED_TRACE(program.name);
        const fs::path out = work / "in" / "out";
        const CFileSet complete = CompleteSet(program, work / "in", Control());
        WriteFile(work / "in" / "control.txt", Control());
        EXPECT_EQ(RunIntoClosedPipe(program, work / "in"), 0) << "a closed console pipe";
        EXPECT_EQ(Snapshot(out), complete);

        // 512 bytes stop the first file written; 4 KB let every log through
        // but stop some result of each program, whose error names the file by
        // its final name.  (The console is captured in a file too, which the
        // smaller limit cuts short.)
        struct CFileLimit {
            const char* blocks;
            bool errorShown;
        };
        for (const CFileLimit limit : {CFileLimit{"1", false}, CFileLimit{"8", true}}) {
            SCOPED_TRACE(std::string("ulimit -f ") + limit.blocks);
            const CRunResult limited = RunIn(program, work / "in", Control(),
                                             std::string("sh -c 'ulimit -f ") + limit.blocks + "; exec \"$0\" \"$@\"'");
            EXPECT_EQ(limited.status, 255);
            static const std::regex tooLarge(
                R"(Error: File cannot be opened or is not well-formed: output file out/[^./][^/]*: File too large)");
            if (limit.errorShown) {
                EXPECT_TRUE(std::regex_match(LastLine(limited.out), tooLarge)) << LastLine(limited.out);
            }
            CFileSet results = Snapshot(out);
            results.erase(program.log);
            CFileSet completeResults = complete;
            completeResults.erase(program.log);
            EXPECT_EQ(results, completeResults);
        }

        struct CLimit {
            std::string environment;
            bool mayRunOutOfMemory;
        };
        std::vector<CLimit> limits = {{"env POARATES_THREADS=99999", false}};
#if !defined(__SANITIZE_ADDRESS__)
        // The address sanitizer maps terabytes of shadow memory at the start,
        // so a sanitized program cannot start under an address-space limit.
        // 250 MB, a few times what these runs hold, is enough: under a limit
        // the threads share one malloc arena instead of reserving 64 MB each.
        for (const char* kilobytes : {"60000", "100000", "150000", "200000", "250000"}) {
            const bool enough = std::string(kilobytes) == "250000";
            for (int repeat = 0; repeat < 3; ++repeat) {
                limits.push_back({std::string("sh -c 'ulimit -v ") + kilobytes + "; exec \"$0\" \"$@\"'", !enough});
            }
        }
#endif
        for (const CLimit& limit : limits) {
            SCOPED_TRACE(limit.environment);
            const CRunResult result = RunIn(program, work / "in", Control(), limit.environment);
            if (result.status == 0) {
                EXPECT_EQ(Snapshot(out), complete);
            } else {
                EXPECT_TRUE(limit.mayRunOutOfMemory);
                EXPECT_EQ(result.status, 255);
                EXPECT_EQ(LastLine(result.out), "Error: Out of memory");
            }
            EXPECT_EQ(Temporaries(out), 0);
        }
    }
}

}  // namespace
