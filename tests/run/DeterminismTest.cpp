// DeterminismTest.cpp - the same input gives the same bytes: again, in another locale, in another time zone
#include <gtest/gtest.h>

#include <locale.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "RunHarness.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

const fs::path kCases = fs::path(POARATES_FIXTURES) / "cases";
constexpr const char* kCommaLocale = "de_DE.UTF-8";

struct CRun {
    CRunResult result;
    std::string listing;
    std::map<std::string, std::string> files;  // every output file by name
};

CRun RunCase(const std::string& name, const std::string& environment)
{
    CScratchDir work;
    CopyTree(kCases / name / "input", work.Path());
    CRun run;
    run.result = RunProgram(BuiltProgram("poarates"), {"control.txt"}, work.Path(), environment);
    run.listing = ListTree(work.Path());
    for (const auto& entry : fs::directory_iterator(work / "out")) {
        run.files[entry.path().filename().string()] = ReadFile(entry.path());
    }
    return run;
}

// A locale whose decimal separator is a comma, made when it is missing and we may.
bool CommaLocaleAvailable()
{
    if (locale_t probe = newlocale(LC_ALL_MASK, kCommaLocale, nullptr)) {
        freelocale(probe);
        return true;
    }
    if (geteuid() != 0) return false;
    // This process may keep its first view of the locale archive; the runs are new processes.
    return std::system("localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1") == 0;
}

TEST(DeterminismTest, LocaleAndTimeZoneChangeNoByte)
{
    const bool commaLocale = CommaLocaleAvailable();
    if (!commaLocale) std::cout << "[ notice   ] " << kCommaLocale << " cannot be made here: its rows are skipped\n";
    struct CRow {
        const char* note;
        std::string environment;
        bool needsCommaLocale;
    };
    const CRow rows[] = {
        {"the same environment again", "", false},
        {"decimal comma locale", std::string("LC_ALL=") + kCommaLocale, true},
        {"decimal comma for numbers only", std::string("LANG=C LC_NUMERIC=") + kCommaLocale, true},
        {"time zone east of the date line", "TZ=Pacific/Kiritimati", false},
        {"time zone with a half-hour offset", "TZ=America/St_Johns", false},
        {"POSIX time zone rule", "TZ=XYZ-13:45", false},
        {"locale and time zone together", std::string("LC_ALL=") + kCommaLocale + " TZ=Asia/Kathmandu", true},
    };
    // Imputation passes, CRLF inputs and comments, several POA columns.
    for (const char* name : {"worked_example", "awkward_crlf", "small_ndraws2"}) {
        SCOPED_TRACE(name);
        const CRun reference = RunCase(name, "LC_ALL=C TZ=UTC");
        ASSERT_EQ(reference.result.status, 0) << reference.result.out;
        for (const CRow& row : rows) {
            SCOPED_TRACE(row.note);
            if (row.needsCommaLocale && !commaLocale) continue;
            const CRun run = RunCase(name, "env " + row.environment);
            EXPECT_EQ(run.result.status, 0);
            EXPECT_EQ(run.result.out, reference.result.out);
            EXPECT_EQ(run.result.err, "");
            EXPECT_EQ(run.listing, reference.listing);
            EXPECT_EQ(run.files, reference.files);
        }
    }
}

}  // namespace
