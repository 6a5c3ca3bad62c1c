// CDataSetTest.cpp - the data file reader: line shapes read in place and field by field, parts of big files
#include "input/CDataSet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DataSetReading.h"
#include "input/CRunLog.h"
#include "library/CException.h"
#include "TempDirTest.h"

namespace {

using namespace poarates_test;

// A line whose key is quoted is read field by field with the quote rules;
// any other line is split in place.  The two readings of the same fields
// must agree in every value and every error.
enum class EKey { plain, quoted };

// The usual value of covariate j of a line: a spread of 0s and 1s.
std::string UsualField(int line, int j) { return ((line * 7 + j * 13) % 5) < 2 ? "1" : "0"; }

// A line of single-digit fields, but for the Z field z and the X field x
// (0: none) whose text is given.
struct CLineShape {
    int z = 0;
    std::string zText;
    int x = 0;
    std::string xText;
    std::string poa = "0";
    std::string end = "\n";
};

std::string Line(EKey key, int line, int nVariables, int nPoa, const CLineShape& shape)
{
    const std::string name = "k" + std::to_string(line);
    std::string text = key == EKey::quoted ? "\"" + name + "\"" : name;
    text.append(",h").append(std::to_string(line / 2)).append(line % 3 == 0 ? ",1" : ",0");
    for (int i = 0; i < nPoa; ++i) text.append(",").append(shape.poa);
    for (int j = 1; j < nVariables; ++j) text.append(",").append(j == shape.z ? shape.zText : UsualField(line, j));
    for (int j = 1; j < nVariables; ++j) text.append(",").append(j == shape.x ? shape.xText : UsualField(line + 1, j));
    return text.append(shape.end);
}

// A file of three lines, the middle one of the given shape.
std::string File(EKey key, int nVariables, int nPoa, const CLineShape& shape)
{
    return Header(nVariables, nPoa) + Line(key, 0, nVariables, nPoa, {}) + Line(key, 1, nVariables, nPoa, shape) +
           Line(key, 2, nVariables, nPoa, {});
}

class CDataSetTest : public poarates_test::CTempDirTest {
protected:
    // Reads the file of the given shape three ways: split in place, with
    // quoted keys (those lines field by field) and all field by field.
    // Checks that they agree, errors included, and returns the first.
    std::unique_ptr<CReading> ReadBothWays(int nVariables, int nPoa, const CLineShape& shape)
    {
        const std::string path = WriteFile("data.csv", File(EKey::plain, nVariables, nPoa, shape));
        auto plain = ReadData(path, nPoa);
        auto fieldByField = ReadData(path, nPoa, CDataSet::EReading::kFieldByField);
        WriteFile("data.csv", File(EKey::quoted, nVariables, nPoa, shape));
        auto quoted = ReadData(path, nPoa);
        EXPECT_EQ(Describe(*plain), Describe(*quoted));
        EXPECT_EQ(Describe(*plain), Describe(*fieldByField));
        return plain;
    }
};

}  // namespace

// Every kind of field value in the outcome-like columns (Z) and the columns
// that may be empty (X), read in place and field by field.
TEST_F(CDataSetTest, FieldValuesAcceptedAndRejectedTheSameWayOnBothPaths)
{
    struct Row {
        const char* text;
        const char* z;  // Z bit, or "error"
        const char* x;  // X entry: 0, 1, - for missing, or "error"
        bool other;     // a whole number other than 0 and 1, read as 1 and counted
    } const rows[] = {
        {"0", "0", "0", false},      {"1", "1", "1", false},       {"01", "1", "1", false},
        {"00", "0", "0", false},     {"+1", "1", "1", false},      {"-0", "0", "0", false},
        {"1.0", "1", "1", false},    {"0.00", "0", "0", false},    {"1.", "1", "1", false},
        {".0", "0", "0", false},     {" 1", "1", "1", false},      {"1 ", "1", "1", false},
        {"\t0", "0", "0", false},    {"1\r", "1", "1", false},     {" +01.000 ", "1", "1", false},
        {"2", "1", "1", true},       {"10", "1", "1", true},       {"-1", "1", "1", true},
        {"2.0", "1", "1", true},     {"99999999999999999999999999", "1", "1", true},
        {"", "error", "-", false},   {" ", "error", "-", false},   {"\t", "error", "-", false},
        {"0.9", "error", "error", false},  {"1.5", "error", "error", false}, {"1abc", "error", "error", false},
        {"1x", "error", "error", false},   {"0x", "error", "error", false},  {"a", "error", "error", false},
        {"Y", "error", "error", false},    {"N", "error", "error", false},   {"yes", "error", "error", false},
        {"nan", "error", "error", false},  {"inf", "error", "error", false}, {"-inf", "error", "error", false},
        {"0x1", "error", "error", false},  {"1e0", "error", "error", false}, {"1e400", "error", "error", false},
        {"+", "error", "error", false},    {"-", "error", "error", false},   {".", "error", "error", false},
        {"x1", "error", "error", false},   {"0 1", "error", "error", false}, {"+-1", "error", "error", false},
        {"--1", "error", "error", false},  {"1..0", "error", "error", false},
    };
    constexpr int kVariables = 70;
    // The first field, one after eight usual ones, both sides of the first
    // word of bits, and the last.
    for (const int j : {1, 9, 63, 64, 65, 69}) {
        for (const Row& row : rows) {
            SCOPED_TRACE("field " + std::to_string(j) + " \"" + row.text + "\"");
            for (const bool inX : {false, true}) {
                CLineShape shape;
                (inX ? shape.x : shape.z) = j;
                (inX ? shape.xText : shape.zText) = row.text;
                const auto reading = ReadBothWays(kVariables, 1, shape);
                const std::string expected = inX ? row.x : row.z;
                const std::string column = std::string(inX ? "X" : "Z") + std::to_string(j);
                if (expected == "error") {
                    const std::string empty = "line 3: column " + column + ": empty";
                    const std::string wrong = "line 3: column " + column + ": \"" + std::string(row.text).substr(0, 1);
                    EXPECT_EQ(reading->error.rfind("Data wrong format: data file ", 0), 0u) << reading->error;
                    EXPECT_NE(reading->error.find(*row.text == '\0' || *row.text == ' ' || *row.text == '\t' ? empty : wrong),
                              std::string::npos) << reading->error;
                    continue;
                }
                ASSERT_EQ(reading->error, "");
                const CDataSet& data = reading->data;
                const auto cell = data.Cell(1, j);
                const char entry = inX ? (data.X.missing.GetBit(cell) ? '-' : data.X.values.GetBit(cell) ? '1' : '0')
                                       : (data.Z.GetBit(cell) ? '1' : '0');
                EXPECT_EQ(entry, expected[0]);
                if (inX) {
                    EXPECT_EQ(data.incomplete.GetBit(1), entry == '-');
                }
                EXPECT_EQ(data.otherValues[inX ? CDataSet::kXColumns : CDataSet::kZColumns], row.other ? 1 : 0);
            }
        }
    }
}

// The outcome and POA columns follow the same rules; a POA value coded
// Y/N/U/W is refused with a hint to recode it.
TEST_F(CDataSetTest, OutcomeAndPoaValuesOnBothPaths)
{
    struct Row {
        const char* y;
        const char* poa;
        const char* result;  // "Y P" as read (P: 0, 1 or -), or the end of the error
    } const rows[] = {
        {"1", "0", "1 0"},
        {"1.0", "1.0", "1 1"},
        {" 0 ", "", "0 -"},
        {"2", "3", "1 1"},
        {"0.9", "0", "column Y: \"0.9\" is not 0, 1 or another whole number"},
        {"", "0", "column Y: empty, but the outcome and Z columns must hold 0 or 1"},
        {"1", "Y", "column POA1: \"Y\" is not 0, 1 or another whole number; POA flags are 0, 1 or empty, "
                   "recode Y/N/U/W first"},
        {"1", " w ", "column POA1: \" w \" is not 0, 1 or another whole number; POA flags are 0, 1 or empty, "
                     "recode Y/N/U/W first"},
        {"1", "yes", "column POA1: \"yes\" is not 0, 1 or another whole number"},
        {"1", "0.5", "column POA1: \"0.5\" is not 0, 1 or another whole number"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("Y \"") + row.y + "\", POA \"" + row.poa + "\"");
        const std::string text = Header(3, 1) + "k1,h1," + row.y + "," + row.poa + ",1,0,1,1\n";
        const std::string path = WriteFile("data.csv", text);
        const auto plain = ReadData(path, 1);
        const auto fieldByField = ReadData(path, 1, CDataSet::EReading::kFieldByField);
        EXPECT_EQ(Describe(*plain), Describe(*fieldByField));
        const std::string result = row.result;
        if (result.find("column") == 0) {
            EXPECT_EQ(plain->error, "Data wrong format: data file " + path + ": line 2: " + result);
            continue;
        }
        ASSERT_EQ(plain->error, "");
        const CDataSet& data = plain->data;
        const std::string read = std::string(data.Y.GetBit(0) ? "1" : "0") + " " +
                                 (data.P.missing.GetBit(0) ? "-" : data.P.values.GetBit(0) ? "1" : "0");
        EXPECT_EQ(read, result);
        const bool other = std::string(row.y) == "2";
        EXPECT_EQ(data.otherValues[CDataSet::kOutcomeColumn], other ? 1 : 0);
        EXPECT_EQ(data.otherValues[CDataSet::kPoaColumns], other ? 1 : 0);
    }
}

TEST_F(CDataSetTest, LineShapesReadInPlaceAsFieldByField)
{
    struct Row {
        int nVariables;
        int nPoa;
        CLineShape shape;
        const char* note;
    } const rows[] = {
        {1, 1, {}, "no covariate"},
        {1, 0, {}, "no covariate and no POA column"},
        {2, 1, {}, "one covariate"},
        {2, 1, {1, "01", 0, ""}, "one covariate, Z of two digits"},
        {2, 1, {0, "", 1, ""}, "one covariate, X empty"},
        {9, 1, {}, "eight covariates"},
        {10, 1, {0, "", 5, ""}, "an empty X field inside a word of fields"},
        {17, 1, {0, "", 16, ""}, "the last X field empty"},
        {17, 1, {0, "", 16, "1 "}, "the last X field with a blank"},
        {17, 1, {0, "", 16, "01"}, "the last X field of two digits"},
        {17, 1, {16, "01", 0, ""}, "the last Z field of two digits"},
        {64, 1, {}, "64 variables"},
        {65, 1, {}, "65 variables"},
        {66, 1, {60, "1 ", 61, ""}, "66 variables, odd fields at the word boundary"},
        {130, 1, {}, "more than two words of bits"},
        {130, 2, {127, "+1", 128, " "}, "two POA columns, odd fields near the end"},
        {20, 1, {0, "", 0, "", "0", "\r\n"}, "CRLF line ends"},
        {20, 1, {0, "", 19, "", "0", "\r\n"}, "CRLF line ends, the last X field empty"},
        {20, 1, {0, "", 0, "", ""}, "POA empty"},
        {20, 1, {0, "", 0, "", " 1"}, "POA with a blank"},
        {20, 2, {0, "", 0, "", ""}, "both POA empty"},
        {20, 0, {3, "0 ", 4, "\t"}, "no POA column"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        const auto reading = ReadBothWays(row.nVariables, row.nPoa, row.shape);
        EXPECT_EQ(reading->error, "");
    }
}

TEST_F(CDataSetTest, WrongFieldsFailTheSameWayInPlaceAsFieldByField)
{
    struct Row {
        int nVariables;
        std::string line;
        const char* error;
        const char* note;
    } const rows[] = {
        {3, "k,h,x,0,1,1,0,0", "Data wrong format", "Y without a number"},
        {3, "k,h,,0,1,1,0,0", "Data wrong format", "Y empty"},
        {3, "k,h,1,0,1,,0,0", "Data wrong format", "Z empty"},
        {12, "k,h,1,0,1,1,1,1,1,1,1,1,1,1,z,0,0,0,0,0,0,0,0,0,0,0", "Data wrong format", "last Z without a number"},
        {3, "k,h,1,0,1,1,0,a", "Data wrong format", "X without a number"},
        {3, "k,,1,0,1,1,0,0", "", "empty hospital IDs"},
        {3, "k, h ,1,0,1,1,0,0", "", "hospital IDs with blanks"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        // The line twice, so that the second one continues the hospital of the first.
        const std::string header = Header(row.nVariables, 1);
        const std::string quotedLine = "\"" + row.line.substr(0, 1) + "\"" + row.line.substr(1) + "\n";
        auto plain = ReadData(WriteFile("data.csv", header + row.line + "\n" + row.line + "\n"), 1);
        auto quoted = ReadData(WriteFile("data.csv", header + quotedLine + quotedLine), 1);
        EXPECT_EQ(plain->error.substr(0, std::string(row.error).size()), row.error);
        EXPECT_EQ(Describe(*plain), Describe(*quoted));
    }
}

// Records spread over several parts of the parallel reading: every record,
// key and hospital comes out as in a file of one copy of its lines, with any
// number of threads, and the complete records are those that a count over
// the whole data set finds.
TEST_F(CDataSetTest, BigFileReadOnManyThreadsAsOneCopy)
{
    constexpr int kVariables = 13;
    constexpr int kPoa = 2;
    const CLineShape shapes[] = {
        {},
        {0, "", 4, ""},
        {3, "01", 12, ""},
        {12, " 1", 1, "-0", "", "\r\n"},
        {0, "", 0, "", "1"},
        {5, "+1", 6, "10", "0", "\r\n"},
    };
    constexpr int kShapes = static_cast<int>(sizeof shapes / sizeof shapes[0]);
    // Parts with a quoted line are read field by field there; parts without
    // quotes skip the search for them.
    for (const bool withQuotes : {true, false}) {
        SCOPED_TRACE(withQuotes ? "some keys quoted" : "no quotes");
        std::string one = Header(kVariables, kPoa);
        for (int i = 0; i < kShapes; ++i) one += Line(withQuotes && i % 4 == 3 ? EKey::quoted : EKey::plain, i, kVariables, kPoa, shapes[i]);
        const auto once = ReadData(WriteFile("once.csv", one), kPoa);
        ASSERT_EQ(once->error, "");

        // Copy c of the lines gets keys of its own and hospital c / 500.
        std::string many = Header(kVariables, kPoa);
        int copies = 0;
        while (many.size() < (std::size_t{3} << 20) + 1234) {
            for (int i = 0; i < kShapes; ++i) {
                std::string line = Line(withQuotes && i % 4 == 3 ? EKey::quoted : EKey::plain, i, kVariables, kPoa, shapes[i]);
                const std::size_t hospital = line.find(",h");
                line.replace(hospital + 2, line.find(',', hospital + 1) - hospital - 2, std::to_string(copies / 500));
                line.insert(line[0] == '"' ? 1 : 0, std::to_string(copies) + "_");
                many += line;
            }
            ++copies;
        }
        const std::string path = WriteFile("many.csv", many);
        for (const char* threads : {"1", "3", "16"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            setenv("POARATES_THREADS", threads, 1);
            const auto reading = ReadData(path, kPoa);
            unsetenv("POARATES_THREADS");
            ASSERT_EQ(reading->error, "");
            const CDataSet& data = reading->data;
            ASSERT_EQ(data.nRecords, copies * kShapes);
            ASSERT_EQ(data.nHospitals, (copies + 499) / 500);
            EXPECT_EQ(data.nNonMissing, copies * once->data.nNonMissing);
            EXPECT_EQ(data.nNonMissingP0, copies * once->data.nNonMissingP0);
            for (int r = 0; r < data.nRecords; ++r) {
                const int copy = r / kShapes;
                const int line = r % kShapes;
                ASSERT_EQ(DescribeRecord(data, r), DescribeRecord(once->data, line)) << "record " << r;
                ASSERT_EQ(data.keys.Key(r), std::to_string(copy) + "_k" + std::to_string(line)) << "record " << r;
                ASSERT_EQ(data.HospitalOf(r), copy / 500) << "record " << r;
            }
            std::vector<bool> incomplete(static_cast<std::size_t>(data.nRecords));
            for (int r = 0; r < data.nRecords; ++r) incomplete[static_cast<std::size_t>(r)] = data.incomplete.GetBit(r);
            const int complete = data.nNonMissing;
            const int completeP0 = data.nNonMissingP0;
            CRunLog log;
            reading->data.CountNonMissing(log);
            EXPECT_EQ(data.nNonMissing, complete);
            EXPECT_EQ(data.nNonMissingP0, completeP0);
            for (int r = 0; r < data.nRecords; ++r) ASSERT_EQ(data.incomplete.GetBit(r), incomplete[static_cast<std::size_t>(r)]) << r;
        }
    }
}

// Files of several pieces of the reading, whole or damaged at one record far
// into them: the reading in place finds what the reading field by field finds,
// errors included, with one thread and with several.  Keys of varied length
// put the rows of each piece at every bit offset of the bit arrays.
TEST_F(CDataSetTest, BigFilesReadInPlaceAsFieldByField)
{
    struct Row {
        int nVariables;
        int damaged;          // the record whose line is replaced, or -1
        std::string line;     // its text, without the line end
        std::string ending;   // what follows the last line end
        const char* note;
    };
    // The fields after the key of a line of six variables, of record 9000's hospital.
    const std::string usual = "h12,1,0,1,1,1,0,0,0,0,1,0,1";
    const Row rows[] = {
        {1, -1, "", "", "no covariate"},
        {3, -1, "", "", "two covariates"},
        {64, -1, "", "", "64 variables"},
        {65, -1, "", "", "65 variables"},
        {6000, -1, "", "", "a header longer than the first bytes looked at"},
        {6, 9000, "k," + usual, "", "the usual line"},
        {6, 9000, "k," + usual.substr(0, usual.size() - 2), "", "a line with one field too few"},
        {6, 9000, "k," + usual + ",1", "", "a line with one field too many"},
        {6, 9000, "k," + usual + ",", "", "a line with an empty field too many"},
        {6, 9000, "k," + usual.substr(0, usual.size() - 1), "", "the last field empty"},
        {6, 9000, "k," + usual + "\r", "", "one line with a carriage return"},
        {6, 9000, "k," + usual.substr(0, usual.size() - 1) + "2", "", "a value other than 0 and 1"},
        {6, 9000, "k," + usual.substr(0, usual.size() - 1) + "0.5", "", "a value that is not whole"},
        {6, 9000, std::string("k\0y,", 4) + usual, "", "a NUL byte in a key"},
        {6, 9000, "\"k,1\"," + usual, "", "a quoted key far into the file"},
        {6, 9000, std::string(300000, 'k') + "," + usual, "", "a line longer than a piece"},
        {6, 9000, "k," + usual + "\"", "", "a quote in the last field"},
        {6, 9000, "k," + usual + std::string(1, '\0'), "", "a NUL byte in the last field"},
        {6, 9000, std::string(900000, 'k') + "\"," + usual, "", "a quote in the bytes of the next piece before its first line"},
        {6, 9000, std::string(900000, 'k') + std::string(1, '\0') + "," + usual, "", "a NUL byte in the bytes of the next piece before its first line"},
        {6, 9000, "", "", "an empty line"},
        {6, -1, "", "k," + usual, "no line end after the last line"},
        {6, -1, "", "x", "a byte after the last line end"},
        {6, -1, "", "\"", "a quote after the last line end"},
        {6, -1, "", std::string(1, '\0'), "a NUL byte after the last line end"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        std::string text = Header(row.nVariables, 1);
        for (int r = 0; text.size() < (std::size_t{5} << 19); ++r) {
            if (r == row.damaged) {
                text.append(row.line).append("\n");
                continue;
            }
            text.append("k").append(std::string(static_cast<std::size_t>(r % 11), 'x')).append(std::to_string(r));
            text.append(",h").append(std::to_string(r / 700)).append(r % 3 == 0 ? ",1" : ",0").append(r % 17 == 0 ? "," : r % 4 == 0 ? ",0" : ",1");
            for (int j = 1; j < row.nVariables; ++j) text.append(",").append(UsualField(r, j));
            for (int j = 1; j < row.nVariables; ++j) text.append(",").append(r % 13 == j ? "" : UsualField(r + 1, j));
            text.append(r % 5 == 0 ? "\r\n" : "\n");
        }
        text += row.ending;
        const std::string path = WriteFile("data.csv", text);
        const std::string expected = Describe(*ReadData(path, 1, CDataSet::EReading::kFieldByField));
        for (const char* threads : {"1", "3"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            setenv("POARATES_THREADS", threads, 1);
            const auto reading = ReadData(path, 1);
            unsetenv("POARATES_THREADS");
            EXPECT_EQ(Describe(*reading), expected);
        }
    }
}

TEST(CDataSetHospitalsTest, HospitalOfEveryRecordIsTheRunThatHoldsIt)
{
    struct Row {
        std::vector<int> sizes;  // records of each hospital, in order
        const char* note;
    } const rows[] = {
        {{1}, "one record"},
        {{5}, "one hospital"},
        {{1, 1, 1, 1}, "a record each"},
        {{3, 1, 7, 2, 64, 1}, "runs of mixed sizes"},
        {std::vector<int>(1000, 3), "many hospitals"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        CDataSet data;
        data.nHospitals = static_cast<int>(row.sizes.size());
        data.hospitalStart.SetSize(data.nHospitals + 1);
        std::vector<int> expected;
        for (int h = 0; h < data.nHospitals; ++h) {
            data.hospitalStart[h] = static_cast<int>(expected.size());
            expected.insert(expected.end(), static_cast<std::size_t>(row.sizes[static_cast<std::size_t>(h)]), h);
        }
        data.nRecords = static_cast<int>(expected.size());
        data.hospitalStart[data.nHospitals] = data.nRecords;
        for (int r = 0; r < data.nRecords; ++r) ASSERT_EQ(data.HospitalOf(r), expected[static_cast<std::size_t>(r)]) << r;
    }
}
