// ReferenceCasesTest.cpp - whole runs compared byte for byte with reference outputs
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "RunHarness.h"

namespace {

namespace fs = std::filesystem;
using testsupport::BuiltProgram;
using testsupport::CopyTree;
using testsupport::CScratchDir;
using testsupport::ListTree;
using testsupport::ReadFile;
using testsupport::RunProgram;

const fs::path kCases = fs::path(POARATES_FIXTURES) / "cases";

// Runs one reference case in a fresh copy of its inputs and compares the
// console, the status, every file and the directory tree.
void CheckCase(const std::string& name)
{
    SCOPED_TRACE(name);
    const fs::path expected = kCases / name / "expected";
    CScratchDir work;
    CopyTree(kCases / name / "input", work.Path());
    const auto result = RunProgram(BuiltProgram("poarates"), {"control.txt"}, work.Path());
    EXPECT_EQ(result.out, ReadFile(expected / "stdout"));
    EXPECT_EQ(std::to_string(result.status) + "\n", ReadFile(expected / "status"));
    EXPECT_EQ(result.err, "");
    for (const auto& entry : fs::recursive_directory_iterator(expected / "files")) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = fs::relative(entry.path(), expected / "files");
        SCOPED_TRACE(relative.string());
        EXPECT_EQ(ReadFile(work.Path() / relative), ReadFile(entry.path()));
    }
    EXPECT_EQ(ListTree(work.Path()), ReadFile(expected / "tree.txt"));
}

TEST(ReferenceCasesTest, OutputsMatchByteForByte)
{
    const char* cases[] = {
        "worked_example",           // two passes; the record stage continues the random stream
        "tiny_k1",                  // one POA column: missing exactly when empty
        "small_ndraws2",            // two POA columns, several hospitals
        "extra_variables_dropped",  // data-only covariates dropped and logged, counts logged again
        "awkward_crlf",             // CRLF inputs, comments in the control file, LF outputs
        "err_coef_order",           // rows in another order than the columns
    };
    for (const char* name : cases) CheckCase(name);
}

}  // namespace
