// CTextFileTest.cpp - opening, line ends, manipulators, number I/O and write errors
#include "library/CTextFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>

#include "library/CException.h"
#include "TempDirTest.h"

using namespace Qor;

namespace {

constexpr std::size_t kReadBuffer = std::size_t{1} << 20;

// What a reader must see of bytes read in text mode.
std::string WithoutCrBeforeLf(const std::string& bytes)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        out.push_back(bytes[i]);
    }
    return out;
}

}  // namespace

class CTextFileTest : public poarates_test::CTempDirTest {
protected:
    // Opens bytes as a text input file.
    void OpenInput(CTextFile& file, const std::string& bytes, int flags = CTextFile::modeRead | CTextFile::typeText)
    {
        file.OpenEx(WriteFile("input.txt", bytes).c_str(), flags);
    }
    std::string WrittenBy(void (*write)(CTextFile&))
    {
        const std::string path = PathOf("output.txt");
        CTextFile file;
        file.Open(path.c_str(), CTextFile::modeWrite);
        write(file);
        file.Close();
        return ReadFile(path);
    }
};

TEST_F(CTextFileTest, ManipulatorsLeaveTheStreamAfterTheirSeparator)
{
    struct Row {
        CTextFile::CManipulator* manipulator;
        std::string input;
        std::string rest;
        const char* note;
    } const rows[] = {
        {&endf, "ab,cd", "cd", "endf stops after the comma"},
        {&endf, "\"x,y\",z", "z", "endf ignores a comma inside quotes"},
        {&endf, "ab\ncd", "cd", "endf consumes the line feed of a last field"},
        {&endf, "\"a\nb\"\nc", "c", "endf ignores a line feed inside quotes"},
        {&endf, "ab", "", "endf stops at end of file"},
        {&endf, ",x", "x", "endf at an empty field"},
        {&endr, "a,\"b\nc\"\nd", "c\"\nd", "endr does not track quotes"},
        {&endr, "abc", "", "endr stops at end of file"},
        {&endr, "\nx", "x", "endr at a line feed"},
        {&eat, "  \n# comment\nabc", "abc", "eat skips blanks and a comment line"},
        {&eat, "", "", "eat at end of file"},
        {&eat, "\r\n\t x ", "x ", "eat stops at the first other character"},
        {&eat, "#a\n#b\n  y", "y", "eat skips consecutive comment lines"},
        {&eat, "  # trailing comment", "", "eat at a comment without line end"},
        {&eat, "a#b", "a#b", "eat leaves a character outside the set"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        CTextFile file;
        OpenInput(file, row.input);
        file >> *row.manipulator;
        EXPECT_EQ(Rest(file), row.rest);
    }
}

TEST_F(CTextFileTest, TextModeDropsCarriageReturnOnlyBeforeLineFeed)
{
    struct Row {
        std::string input;
        int kind;
        std::string expected;
        const char* note;
    } const rows[] = {
        {"a\r\nb\r\n", CTextFile::typeText, "a\nb\n", "CRLF line ends"},
        {"a\rb", CTextFile::typeText, "a\rb", "lone CR is an ordinary character"},
        {"a\r", CTextFile::typeText, "a\r", "CR at end of file"},
        {"\r\r\n", CTextFile::typeText, "\r\n", "only the CR next to the LF goes"},
        {"\n\r", CTextFile::typeText, "\n\r", "CR after LF stays"},
        {"a\r\nb", CTextFile::typeBinary, "a\r\nb", "binary keeps every byte"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        CTextFile file;
        OpenInput(file, row.input, CTextFile::modeRead | row.kind);
        EXPECT_EQ(Rest(file), row.expected);
    }
}

TEST_F(CTextFileTest, CarriageReturnAtTheReadBufferBoundary)
{
    struct Row {
        std::string tail;
        std::string expectedTail;
        const char* note;
    } const rows[] = {
        {"\r\nz", "\nz", "CR last in the buffer, LF first in the next"},
        {"\rz", "\rz", "CR last in the buffer followed by an ordinary byte"},
        {"\r", "\r", "file ends with the CR that fills the buffer"},
        {"\r\r\nz", "\r\nz", "two CRs straddling the boundary"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        const std::string head(kReadBuffer - 1, 'a');
        CTextFile file;
        OpenInput(file, head + row.tail);
        const std::string all = Rest(file);
        ASSERT_EQ(all.size(), head.size() + row.expectedTail.size());
        EXPECT_EQ(all.substr(head.size()), row.expectedTail);
    }
}

TEST_F(CTextFileTest, LimitedReadingEndsWhereThePartEnds)
{
    struct Row {
        std::int64_t offset;
        std::int64_t limit;
        std::size_t expectedSize;
        const char* note;
    } const rows[] = {
        {0, 0, 0, "nothing"},
        {2, 5, 5, "a few bytes from an offset"},
        {0, static_cast<std::int64_t>(kReadBuffer) + 3, kReadBuffer + 3, "past one buffer"},
        {7, static_cast<std::int64_t>(kReadBuffer) * 3, kReadBuffer * 2 + 93, "beyond the end of the file"},
    };
    std::string bytes(kReadBuffer * 2 + 100, 'a');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        CTextFile file;
        OpenInput(file, bytes);
        file.Seek(row.offset);
        file.LimitReading(row.limit);
        EXPECT_EQ(Rest(file), bytes.substr(static_cast<std::size_t>(row.offset), row.expectedSize));
        EXPECT_TRUE(file.IsEndOfFile());
        // A new position lifts the limit.
        file.Seek(row.offset);
        EXPECT_EQ(Rest(file).size(), bytes.size() - static_cast<std::size_t>(row.offset));
    }
}

TEST_F(CTextFileTest, LimitedReadingDropsTheCarriageReturnOfItsLastLine)
{
    CTextFile file;
    OpenInput(file, "ab\r\ncd\r\nef\r\n");
    file.Seek(4);
    file.LimitReading(4);
    EXPECT_EQ(Rest(file), "cd\n");
}

TEST_F(CTextFileTest, RandomLineEndsReadAsTheyWouldInTextMode)
{
    std::mt19937 random(99);
    const char alphabet[] = {'a', '\r', '\n', ','};
    std::string bytes(3 * kReadBuffer + 12345, 'a');
    for (char& c : bytes) c = alphabet[random() % 4];
    CTextFile file;
    OpenInput(file, bytes);
    EXPECT_EQ(Rest(file), WithoutCrBeforeLf(bytes));
    file.Rewind();
    std::string viaPeek;
    const unsigned char* begin = nullptr;
    while (std::size_t n = file.Peek(begin)) {
        viaPeek.append(reinterpret_cast<const char*>(begin), n);
        file.Consume(n);
    }
    EXPECT_EQ(viaPeek, WithoutCrBeforeLf(bytes));
}

TEST_F(CTextFileTest, PushBackIsSeenByTheNextRead)
{
    CTextFile file;
    OpenInput(file, std::string(kReadBuffer, 'a') + "bc");
    for (std::size_t i = 0; i < kReadBuffer; ++i) file.GetChar();
    const int b = file.GetChar();  // first character of the second buffer
    ASSERT_EQ(b, 'b');
    file.UngetChar(b);
    EXPECT_EQ(Rest(file), "bc");
    EXPECT_TRUE(file.IsEndOfFile());
    file.UngetChar(CTextFile::kEof);
    EXPECT_EQ(file.GetChar(), CTextFile::kEof);
}

TEST_F(CTextFileTest, OpenExMapsModeThenKind)
{
    struct Row {
        int flags;
        bool opens;
        const char* note;
    } const rows[] = {
        {0x104, true, "read text"},
        {0x204, true, "read binary"},
        {0x10C, false, "update modes are not offered"},
        {0x105, false, "unknown mode"},
        {0x304, false, "unknown kind"},
        {0x004, false, "no kind"},
        {0x305, false, "mode is checked first, both wrong"},
    };
    const std::string path = WriteFile("exists.txt", "x");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        CTextFile file;
        file.Open(path.c_str(), CTextFile::modeRead);  // an open file must be closed by a failed open too
        if (row.opens) {
            EXPECT_NO_THROW(file.OpenEx(path.c_str(), row.flags));
            EXPECT_TRUE(file.IsOpen());
            EXPECT_EQ(file.GetChar(), 'x');
        } else {
            EXPECT_THROW(file.OpenEx(path.c_str(), row.flags), CFileException);
            EXPECT_FALSE(file.IsOpen());
        }
    }
}

TEST_F(CTextFileTest, RejectsInputsThatAreNotRegularFiles)
{
    const std::string fifo = PathOf("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path dir = PathOf("dir");
    std::filesystem::create_directory(dir);
    struct Row {
        std::string path;
        const char* note;
    } const rows[] = {
        {PathOf("missing.txt"), "missing file"},
        {dir.string(), "directory"},
        {fifo, "FIFO, which would block"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        CTextFile file;
        try {
            file.Open(row.path.c_str(), CTextFile::modeRead);
            ADD_FAILURE() << "opened";
        } catch (const CFileException& e) {
            EXPECT_EQ(e.GetMessage(), nullptr);
        }
        EXPECT_FALSE(file.IsOpen());
        CCsvFile csv;
        EXPECT_THROW(csv.Open(row.path.c_str()), CFileException);
    }
}

TEST_F(CTextFileTest, ReopeningWritesOutTheFirstFile)
{
    const std::string first = PathOf("first.txt");
    const std::string second = PathOf("second.txt");
    CTextFile file;
    file.Open(first.c_str(), CTextFile::modeWrite);
    file << "one" << endr;
    file.Open(second.c_str(), CTextFile::modeWrite);
    file << "two";
    file.Close();
    EXPECT_EQ(ReadFile(first), "one\n");
    EXPECT_EQ(ReadFile(second), "two");
}

TEST_F(CTextFileTest, OpeningForWritingLeavesOnlyWhatIsWritten)
{
    struct Row {
        const char* name;
        const char* before;  // nullptr: no file yet
        const char* note;
    } const rows[] = {
        {"new.txt", nullptr, "a missing file is created"},
        {"empty.txt", "", "an empty file, as a run's temporaries are"},
        {"longer.txt", "0123456789\n", "a longer file is cut to what is written"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        const std::string path = row.before != nullptr ? WriteFile(row.name, row.before) : PathOf(row.name);
        CTextFile file;
        file.Open(path.c_str(), CTextFile::modeWrite);
        file << "ab";
        file.Close();
        EXPECT_EQ(ReadFile(path), "ab");
    }
    CTextFile file;
    EXPECT_THROW(file.Open(PathOf("no-such-dir/out.txt").c_str(), CTextFile::modeWrite), CFileException);
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(CTextFileTest, BigFilesKeepNoReservedBlocksPastTheirEnd)
{
    enum class EEnd { Close, Destroy, Reopen };
    struct Row {
        std::size_t bytes;
        EEnd end;
        const char* note;
    } const rows[] = {
        {100000, EEnd::Close, "below the size that reserves"},
        {1500000, EEnd::Close, "one reservation"},
        {9000000, EEnd::Close, "reservations ahead of reservations"},
        {3000000, EEnd::Destroy, "a file dropped without its Close"},
        {3000000, EEnd::Reopen, "a file left for another"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        const std::string path = PathOf("big.txt");
        std::string bytes(row.bytes, 'x');
        for (std::size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>('a' + i % 26);
        {
            CTextFile file;
            file.Open(path.c_str(), CTextFile::modeWrite);
            // Small pieces through the buffer, then one larger than the buffer.
            const std::size_t half = bytes.size() / 2;
            for (std::size_t at = 0; at < half; at += 1000) file.Write(bytes.data() + at, std::min<std::size_t>(1000, half - at));
            file.Write(bytes.data() + half, bytes.size() - half);
            if (row.end == EEnd::Close) file.Close();
            if (row.end == EEnd::Reopen) file.Open(PathOf("other.txt").c_str(), CTextFile::modeWrite);
        }
        EXPECT_EQ(ReadFile(path), bytes);
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_LE(static_cast<std::size_t>(status.st_blocks) * 512, row.bytes + (std::size_t{1} << 16))
            << "blocks reserved past the end were kept";
    }
}

TEST_F(CTextFileTest, WritesARecordAsOneChain)
{
    const std::string written = WrittenBy([](CTextFile& file) {
        const CString id("H01");
        file << id << endf << 0.1234567 << endf << 2.0 << endf << -5 << endf << "x" << endr;
        file << 1.5e-5 << endf << 1e300 << endf << 0 << endr;
    });
    EXPECT_EQ(written, "H01,0.123457,2,-5,x\n1.5e-05,1e+300,0\n");
}

TEST_F(CTextFileTest, ManipulatorAsTheFirstWrite)
{
    EXPECT_EQ(WrittenBy([](CTextFile& file) { file << endr; }), "\n");
    EXPECT_EQ(WrittenBy([](CTextFile& file) { file << endf << endf; }), ",,");
}

TEST_F(CTextFileTest, WidthAndPrecisionFollowPrintf)
{
    struct Row {
        int width;
        int precision;
        double value;
        const char* expected;
        const char* note;
    } const rows[] = {
        {0, 6, 0.1234567, "0.123457", "defaults"},
        {8, 6, 2.5, "     2.5", "width pads on the left"},
        {-6, 6, 2.5, "2.5   ", "negative width pads on the right"},
        {0, 2, 3.14159, "3.1", "precision 2"},
        {0, 0, 3.7, "4", "precision 0 means 1"},
        {0, 20, 0.1, "0.10000000000000000555", "precision beyond a double"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        const std::string path = PathOf("number.txt");
        CTextFile file;
        file.Open(path.c_str(), CTextFile::modeWrite);
        file.width = row.width;
        file.precision = row.precision;
        file << row.value;
        file.Close();
        EXPECT_EQ(ReadFile(path), row.expected);
    }
}

TEST_F(CTextFileTest, IntWidthFollowsPrintf)
{
    struct Row {
        int width;
        int value;
        const char* expected;
        const char* note;
    } const rows[] = {
        {0, -5, "-5", "shortest form"},
        {0, -2147483647 - 1, "-2147483648", "smallest int"},
        {4, 7, "   7", "padded"},
        {2, 12345, "12345", "wider than the width"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        const std::string path = PathOf("int.txt");
        CTextFile file;
        file.Open(path.c_str(), CTextFile::modeWrite);
        file.width = row.width;
        file << row.value;
        file.Close();
        EXPECT_EQ(ReadFile(path), row.expected);
    }
}

TEST_F(CTextFileTest, LargeWritesArriveWhole)
{
    std::string expected;
    const std::string written = WrittenBy([](CTextFile& file) {
        for (int i = 0; i < 70000; ++i) file << endf;  // crosses the write buffer by characters
        const std::string big(200000, 'b');
        file.Write(big.data(), big.size());  // larger than the write buffer
        file.Printf("%s|%d", std::string(1000, 'p').c_str(), 42);  // longer than a short format
    });
    expected = std::string(70000, ',') + std::string(200000, 'b') + std::string(1000, 'p') + "|42";
    EXPECT_EQ(written, expected);
}

TEST_F(CTextFileTest, WriteErrorsAreReportedByFlushAndClose)
{
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    {
        CTextFile file;
        file.Open("/dev/full", CTextFile::modeWrite);
        file << "lost" << endr;
        EXPECT_THROW(file.Flush(), CFileException);
        EXPECT_THROW(file.Flush(), CFileException) << "the error is sticky";
        EXPECT_THROW(file.Close(), CFileException);
        EXPECT_FALSE(file.IsOpen());
        EXPECT_NO_THROW(file.Close());
    }
    {
        CTextFile file;
        file.Open("/dev/full", CTextFile::modeWrite);
        const std::string big(300000, 'x');
        file.Write(big.data(), big.size());
        EXPECT_THROW(file.Close(), CFileException);
    }
    {
        CTextFile file;
        file.Open("/dev/full", CTextFile::modeWrite);
        file << 1;
        EXPECT_THROW(file.Close(), CFileException) << "a short write met only at close";
    }
}

TEST_F(CTextFileTest, ReadsIntsAsPercentD)
{
    struct Row {
        std::string input;
        int expected;
        std::string rest;
        const char* note;
    } const rows[] = {
        {"  \n\t 42,x", 42, ",x", "leading white space with line ends"},
        {"\r\n7\n", 7, "\n", "CRLF before the number"},
        {"-17", -17, "", "negative"},
        {"+8 ", 8, " ", "explicit plus"},
        {"12abc", 12, "abc", "stops at the first non-digit"},
        {"007", 7, "", "leading zeros"},
        {"abc", -99, "abc", "no number: target unchanged, text stays"},
        {",5", -99, ",5", "empty field"},
        {"", -99, "", "end of file"},
        {"1.5", 1, ".5", "fraction is not part of an int"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        CTextFile file;
        OpenInput(file, row.input);
        int value = -99;
        file >> value;
        EXPECT_EQ(value, row.expected);
        EXPECT_EQ(Rest(file), row.rest);
    }
}

TEST_F(CTextFileTest, ReadsDoublesAsPercentLg)
{
    struct Row {
        std::string input;
        double expected;
        std::string rest;
        const char* note;
    } const rows[] = {
        {"  1.5,x", 1.5, ",x", "leading blanks"},
        {"\n\n-2e-3 ", -0.002, " ", "exponent after line ends"},
        {".5", 0.5, "", "no integer part"},
        {"1e5x", 1e5, "x", "stops after the exponent"},
        {"3.", 3.0, "", "no fraction digits"},
        {"inf,", INFINITY, ",", "infinity"},
        {"-Infinity", -INFINITY, "", "long infinity"},
        {"abc", -99.0, "abc", "no number: target unchanged, text stays"},
        {"x1", -99.0, "x1", "letter other than inf or nan"},
        {",1", -99.0, ",1", "empty field"},
        {"", -99.0, "", "end of file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        CTextFile file;
        OpenInput(file, row.input);
        double value = -99.0;
        file >> value;
        EXPECT_EQ(value, row.expected);
        EXPECT_EQ(Rest(file), row.rest);
    }
    CTextFile file;
    OpenInput(file, "nan");
    double value = 0.0;
    file >> value;
    EXPECT_TRUE(std::isnan(value));
}

TEST_F(CTextFileTest, ReadsARecordAsOneChain)
{
    CTextFile file;
    OpenInput(file, "# header comment\n  12, 0.25 ,skipped\r\n-3,1e-2\n");
    int a = 0, b = 0;
    double x = 0.0, y = 0.0;
    file >> eat >> a >> endf >> x >> endf >> endr >> b >> endf >> y >> endr;
    EXPECT_EQ(a, 12);
    EXPECT_EQ(x, 0.25);
    EXPECT_EQ(b, -3);
    EXPECT_EQ(y, 0.01);
    EXPECT_EQ(file.GetChar(), CTextFile::kEof);
    EXPECT_TRUE(file.IsEndOfFile());
}

TEST_F(CTextFileTest, RewindReadsFromTheStartAgain)
{
    CTextFile file;
    OpenInput(file, "ab\r\ncd");
    EXPECT_EQ(Rest(file), "ab\ncd");
    EXPECT_TRUE(file.IsEndOfFile());
    file.Rewind();
    EXPECT_FALSE(file.IsEndOfFile());
    EXPECT_EQ(Rest(file), "ab\ncd");
}

TEST_F(CTextFileTest, ClosedFileReadsEndOfFile)
{
    CTextFile file;
    EXPECT_EQ(file.GetChar(), CTextFile::kEof);
    int value = 5;
    file >> value >> endf >> endr >> eat;
    EXPECT_EQ(value, 5);
}

TEST_F(CTextFileTest, DestructorLeavesStandardOutputOpen)
{
    {
        CTextFile console(stdout);
        console << "";
    }
    EXPECT_NE(fcntl(fileno(stdout), F_GETFD), -1);
    EXPECT_GE(std::fputs("", stdout), 0);
    EXPECT_EQ(std::fflush(stdout), 0);
    EXPECT_EQ(textOut.GetStream(), stdout);
}
