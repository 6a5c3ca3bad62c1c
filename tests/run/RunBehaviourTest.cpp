// RunBehaviourTest.cpp - what a successful run writes for inputs of telling shapes
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "RunHarness.h"
#include "RunScenario.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

struct CRunOutput {
    CRunResult result;
    std::string hospitals;
    std::string records;
    std::string log;
};

CRunOutput RunScenario(const CScenario& scenario)
{
    CScratchDir work;
    WriteScenario(work, scenario);
    CRunOutput output;
    output.result = RunProgram(BuiltProgram("poarates"), {"control.txt"}, work.Path());
    output.hospitals = ReadFile(work / "out/h.csv");
    output.records = ReadFile(work / "out/r.csv");
    output.log = ReadFile(work / "out/run.log");
    return output;
}

// Field index of a comma-separated line without quotes.
std::string Field(const std::string& line, int index)
{
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = line.find(',', start) + 1;
    return line.substr(start, line.find(',', start) - start);
}

std::string Line(const std::string& text, int index)
{
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// The text of a line after its first count fields.
std::string After(const std::string& line, int count)
{
    std::size_t start = 0;
    for (int i = 0; i < count; ++i) start = line.find(',', start) + 1;
    return line.substr(start);
}

const std::string kHospitalHeader = "HospitalID,Y,Y|Z,Y|X,\"Y,P=0\",\"Y|X,P=0\",\"Y|X,P=0 MCMC\"\n";
const std::string kRecordHeader = "Key,HospId,Y,Y|Z,Y|X,\"Y|X,P=0\",\"Y|X,P=0 MCMC\",P,P|X";

TEST(RunBehaviourTest, PoaFlagFollowsItsIndicatorColumns)
{
    struct CRow {
        const char* note;
        int k;
        const char* poa;  // the k POA fields of the one record, comma-joined
        const char* expectedP;
    };
    const CRow rows[] = {
        {"no column: always missing", 0, "", ""},
        {"one column, empty", 1, "", ""},
        {"one column, blanks only", 1, "  ", ""},
        {"one column, zero", 1, "0", "0"},
        {"one column, trimmed nonzero", 1, " 1 ", "1"},
        {"one column, whole number with a zero fraction", 1, "1.0", "1"},
        {"one column, long zero-led digit run", 1, "00000000000000000000000000000001", "1"},
        {"two columns, both zero", 2, "0,0", "0"},
        {"two columns, first empty", 2, ",0", ""},
        {"two columns, last empty", 2, "0,", ""},
        {"two columns, empty and nonzero", 2, ",3", "1"},
        {"two columns, nonzero and empty", 2, "1,", "1"},
        {"two columns, both empty", 2, ",", ""},
        {"three columns, all zero", 3, "0,0,0", "0"},
        {"three columns, one empty", 3, "0,,0", ""},
        {"three columns, one nonzero", 3, ",,-2", "1"},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        std::string header = "Key,Hosp,Y";
        std::string line = "k1,H1,1";
        for (int i = 0; i < row.k; ++i) header += ",POA" + std::to_string(i);
        if (row.k > 0) line += std::string(",") + row.poa;
        CScenario scenario;
        scenario.data = header + ",ZA,XA\n" + line + ",1,1\n";
        scenario.control = "data.csv " + std::to_string(row.k) + " coef.csv 3 out h.csv r.csv run.log\n";
        const auto output = RunScenario(scenario);
        ASSERT_EQ(output.result.status, 0) << output.result.out;
        EXPECT_EQ(Field(Line(output.records, 1), 7), row.expectedP);
    }
}

TEST(RunBehaviourTest, CompleteDataRunsOnePassOfExactFigures)
{
    // Intercept -1 and A 0.5 in every set: a record with A = 1 has s = -0.5.
    CScenario scenario;
    scenario.data = "Key,Hosp,Y,POA,ZA,XA\nk1,H1,1,0,1,1\nk2,H1,0,0,0,0\nk3,H2,1,1,1,1\n";
    scenario.control = "data.csv 1 coef.csv 1000 out h.csv r.csv run.log\n";
    const auto output = RunScenario(scenario);
    ASSERT_EQ(output.result.status, 0) << output.result.out;
    // H1: Y 1/2; predictions sigma(-0.5) = 0.377541 and sigma(-1) = 0.268941, mean 0.323241.
    EXPECT_EQ(output.hospitals, kHospitalHeader +
                                    "H1,0.5,0.323241,0.323241,0.5,0.323241,0.323241\n"
                                    "H2,1,0.377541,0.377541,,,\n");
    EXPECT_EQ(Line(output.records, 3), "k3,H2,1,0.377541,0.377541,,,1,0.377541,1,1,1,1");
}

TEST(RunBehaviourTest, NoPassWithZeroDrawsLeavesEveryFigureEmpty)
{
    CScenario scenario;
    scenario.control = "data.csv 1 coef.csv 0 out h.csv r.csv run.log\n";
    const auto output = RunScenario(scenario);
    ASSERT_EQ(output.result.status, 0) << output.result.out;
    EXPECT_EQ(output.hospitals, kHospitalHeader + "H1,,,,,,\nH2,,,,,,\n");
    EXPECT_EQ(Line(output.records, 1), "k1,H1,1,,,,,0,,1,1,1,1");
    EXPECT_EQ(Line(output.records, 2), "k2,H1,0,,,,,,,1,0,1,");
}

TEST(RunBehaviourTest, CoefficientFileWithoutRowsDropsEveryVariable)
{
    CScenario scenario;
    scenario.coefficients = kCoefficientHeader;
    const auto output = RunScenario(scenario);
    ASSERT_EQ(output.result.status, 0) << output.result.out;
    EXPECT_EQ(output.log, kDataLog +
                              "Warning: the coefficient file has no intercept rows (ZIntercept, XIntercept): the models "
                              "run without a constant term\n"
                              "Warning: 1 data column pair without a coefficient row is not used: ZA, XA\n"
                              "Eliminating columns:\nZIntercept\tXIntercept\nZA\tXA\n"
                              "Number of variables: 0\n"
                              "Counting non missing records:\n"
                              "Number of non-missing records: 2\n"
                              "Number of non-missing records with P = 0: 1\n");
    EXPECT_EQ(Line(output.records, 0), kRecordHeader);
    EXPECT_EQ(Line(output.records, 1), "k1,H1,1,0.5,0.5,0.5,0.5,0,0.5");
}

TEST(RunBehaviourTest, QuotedInputFieldsAreReadAndWrittenSafely)
{
    CScenario scenario;
    scenario.data =
        "Key,Hosp,Y,POA,\"Z,A\",XA\n"
        "\"k,1\",\"H,\"\"1\"\"\",\"1\",0,1,\"1\"\n"
        "\"multi\nline\",H2,0,0,0,0\n"
        "k3,H2,0,0,0,0\n";
    scenario.coefficients = kCoefficientHeader + CoefficientRow("ZIntercept", "XIntercept", "\"-1\"") +
                            CoefficientRow("\"Z,A\"", "XA", "0.5");
    const auto output = RunScenario(scenario);
    ASSERT_EQ(output.result.status, 0) << output.result.out;
    EXPECT_EQ(Line(output.hospitals, 1), "\"H,\"\"1\"\"\",1,0.377541,0.377541,1,0.377541,0.377541");
    EXPECT_EQ(Line(output.records, 0), kRecordHeader + ",ZIntercept,\"Z,A\",XIntercept,XA");
    EXPECT_EQ(Line(output.records, 1), "\"k,1\",\"H,\"\"1\"\"\",1,0.377541,0.377541,0.377541,0.377541,0,0.377541,1,1,1,1");
    EXPECT_EQ(Line(output.records, 2), "\"multi");
    EXPECT_EQ(Line(output.records, 3), "line\",H2,0,0.268941,0.268941,0.268941,0.268941,0,0.268941,1,0,1,0");
    EXPECT_EQ(Line(output.records, 4), "k3,H2,0,0.268941,0.268941,0.268941,0.268941,0,0.268941,1,0,1,0");
}

// Keys and hospital IDs holding quotes, commas and line ends: the results
// write each as the one quoted form that reads back as itself, and the
// results' fields taken in again as data give the same results.
TEST(RunBehaviourTest, KeysAndIdsRoundTripThroughTheResults)
{
    struct CRow {
        std::string key;   // as the data file writes it
        std::string id;
        std::string rest;  // outcome, POA, ZA, XA
        std::string keyOut;  // as the results write it
        std::string idOut;
    } const rows[] = {
        {"\"a\"\"b\"", "H2", "1,0,1,1", "\"a\"\"b\"", "H2"},
        {"a\"\"b", "H2", "0,0,0,0", "ab", "H2"},
        {"\"x,y\"", "\"H\"\"2\"", "1,0,1,1", "\"x,y\"", "\"H\"\"2\""},
        {"\"line\nfeed\"", "\"H\"\"2\"", "0,0,0,0", "\"line\nfeed\"", "\"H\"\"2\""},
        {"\"k\"\"\"\"5\"", "H\"\"961", "0,1,1,1", "\"k\"\"\"\"5\"", "H961"},
        {"\"cr\rx\"", "\"H,3\"", "1,,1,", "\"cr\rx\"", "\"H,3\""},
        {"\"plain\"", "\" H4 \"", "0,0,0,0", "plain", " H4 "},
    };
    CScenario first;
    CScenario again;
    first.data = again.data = "Key,Hosp,Y,POA,ZA,XA\n";
    for (const CRow& row : rows) {
        first.data += row.key + "," + row.id + "," + row.rest + "\n";
        again.data += row.keyOut + "," + row.idOut + "," + row.rest + "\n";
    }
    const auto output = RunScenario(first);
    ASSERT_EQ(output.result.status, 0) << output.result.out;
    EXPECT_NE(output.log.find("Number of hospitals: 5\n"), std::string::npos) << "H\"2 and H2 are two hospitals";
    std::size_t at = output.records.find('\n') + 1;
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.keyOut);
        EXPECT_EQ(output.records.substr(at, row.keyOut.size() + row.idOut.size() + 2), row.keyOut + "," + row.idOut + ",");
        at = output.records.find("\n", at + row.keyOut.size()) + 1;
    }
    for (const char* id : {"H2,", "\"H\"\"2\",", "H961,", "\"H,3\",", " H4 ,"}) {
        EXPECT_NE(output.hospitals.find(std::string("\n") + id), std::string::npos) << id;
    }
    const auto second = RunScenario(again);
    ASSERT_EQ(second.result.status, 0) << second.result.out;
    EXPECT_EQ(second.records, output.records);
    EXPECT_EQ(second.hospitals, output.hospitals);
}

// Column names with a doubled quote match between the data and the
// coefficient file, and the results name them in the same quoted form.
TEST(RunBehaviourTest, QuotedNamesMatchAcrossTheInputs)
{
    CScenario scenario;
    scenario.data = "Key,Hosp,Y,POA,\"Z\"\"A\",\"X\"\"A\"\nk1,H1,1,0,1,1\n";
    scenario.coefficients = kCoefficientHeader + CoefficientRow("ZIntercept", "XIntercept", "-1") +
                            CoefficientRow("\"Z\"\"A\"", "\"X\"\"A\"", "0.5");
    const auto output = RunScenario(scenario);
    ASSERT_EQ(output.result.status, 0) << output.result.out;
    EXPECT_EQ(Line(output.records, 0), kRecordHeader + ",ZIntercept,\"Z\"\"A\",XIntercept,\"X\"\"A\"");
    EXPECT_NE(output.log.find("Eliminating columns:\nnone\n"), std::string::npos);
}

// What a run reads in a way the user may not mean is said on the console
// and in the log, and the run goes on.
TEST(RunBehaviourTest, WarningsReachTheConsoleAndTheLog)
{
    struct CRow {
        const char* note;
        CScenario scenario;
        std::vector<std::string> warnings;
    };
    CScenario codedOneTwo;
    codedOneTwo.data = "Key,Hosp,Y,POA,ZA,XA\nk1,H1,2,0,1,2\nk2,H1,1,0,1,3\nk3,H2,0,2,-1,\n";
    CScenario noIntercept;
    noIntercept.coefficients = kCoefficientHeader + CoefficientRow("ZA", "XA", "0.5");
    CScenario unusedColumn;
    unusedColumn.data = "Key,Hosp,Y,POA,ZA,ZB,XA,XB\nk1,H1,1,0,1,0,1,0\n";
    CScenario noPasses;
    noPasses.control = "data.csv 1 coef.csv 0 out h.csv r.csv run.log\n";
    const CRow rows[] = {
        {"a 1/2 coding", codedOneTwo,
         {"Warning: 1 value other than 0 and 1 in Y was read as 1", "Warning: 1 value other than 0 and 1 in POA was read as 1",
          "Warning: 1 value other than 0 and 1 in Z was read as 1",
          "Warning: 2 values other than 0 and 1 in X were read as 1"}},
        {"no intercept rows", noIntercept,
         {"Warning: the coefficient file has no intercept rows (ZIntercept, XIntercept): the models run without a "
          "constant term"}},
        {"a data column without a coefficient row", unusedColumn,
         {"Warning: 1 data column pair without a coefficient row is not used: ZB, XB"}},
        {"no passes with incomplete records", noPasses,
         {"Warning: 0 passes with 1 incomplete record: every model figure is left empty (field 4 of the control "
          "file)"}},
    };
    for (const CRow& row : rows) {
        SCOPED_TRACE(row.note);
        const auto output = RunScenario(row.scenario);
        ASSERT_EQ(output.result.status, 0) << output.result.out;
        for (const std::string& warning : row.warnings) {
            EXPECT_NE(output.result.out.find("\n" + warning + "\n"), std::string::npos) << warning;
            EXPECT_NE(output.log.find("\n" + warning + "\n"), std::string::npos) << warning;
        }
    }
}

TEST(RunBehaviourTest, TwoRunsWriteIdenticalFiles)
{
    CScenario scenario;
    scenario.control = "data.csv 1 coef.csv 25 out h.csv r.csv run.log\n";
    const auto first = RunScenario(scenario);
    const auto second = RunScenario(scenario);
    ASSERT_EQ(first.result.status, 0);
    EXPECT_EQ(first.result.out, second.result.out);
    EXPECT_EQ(first.hospitals, second.hospitals);
    EXPECT_EQ(first.records, second.records);
    EXPECT_EQ(first.log, second.log);
}

// The covariates of a record line are those of its data line after the
// intercept, missing entries empty: rows of every length about the byte and
// word edges, a third of the X entries missing.
TEST(RunBehaviourTest, RecordLinesCopyTheCovariatesAsRead)
{
    const fs::path generator = fs::path(POARATES_BINARY_DIR) / "examples" / "poarates-generate";
    for (const int row : {2, 7, 8, 9, 16, 63, 64, 65, 130}) {
        SCOPED_TRACE(row);
        CScratchDir work;
        const auto made = RunProgram(generator,
                                     {"--records", "300", "--variables", std::to_string(row), "--hospitals", "7",
                                      "--missing-x", "0.3", "--draws", "2", "--seed", "3", "--out", work.Path().string()},
                                     work.Path());
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        ASSERT_EQ(RunProgram(BuiltProgram("poarates"), {"control.txt"}, work.Path()).status, 0);
        const std::string data = ReadFile(work / "data.csv");
        const std::string records = ReadFile(work / "out/records.csv");
        for (int r = 1; r <= 300; ++r) {
            SCOPED_TRACE(r);
            const std::string read = Line(data, r);
            const std::string written = Line(records, r);
            const std::string z = After(read, 4);
            const std::size_t xStart = After(read, 3 + row).size();
            const std::string expected = "1," + z.substr(0, z.size() - xStart - 1) + ",1," + z.substr(z.size() - xStart);
            EXPECT_EQ(After(written, 9), expected);
            for (int field = 0; field < 3; ++field) EXPECT_EQ(Field(written, field), Field(read, field));
        }
    }
}
}  // namespace
