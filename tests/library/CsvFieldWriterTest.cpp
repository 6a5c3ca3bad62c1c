// CsvFieldWriterTest.cpp - which texts are quoted, how, and that they read back as themselves
#include "library/CsvFieldWriter.h"

#include <gtest/gtest.h>

#include <string>

#include "library/CCsvLexer.h"
#include "library/CTextFile.h"
#include "TempDirTest.h"

using namespace Qor;

class CsvFieldWriterTest : public poarates_test::CTempDirTest {};

TEST_F(CsvFieldWriterTest, QuotesExactlyTheTextsThatWouldSpill)
{
    struct Row {
        std::string text;
        std::string field;
        const char* note;
    } const rows[] = {
        {"H1", "H1", "plain"},
        {"", "", "empty"},
        {" a b ", " a b ", "blanks need no quotes"},
        {"a,b", "\"a,b\"", "comma"},
        {"a\"b", "\"a\"\"b\"", "quote, doubled"},
        {"\"", "\"\"\"\"", "a lone quote"},
        {"a\nb", "\"a\nb\"", "line feed"},
        {"a\rb", "\"a\rb\"", "carriage return"},
        {"\r", "\"\r\"", "a lone carriage return"},
        {"a;b|c\t", "a;b|c\t", "other separators of other tools"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        EXPECT_EQ(NeedsCsvQuotes(row.text), row.field != row.text);
        std::string appended = "x,";
        AppendCsvField(appended, row.text);
        EXPECT_EQ(appended, "x," + row.field);
        std::string put(CsvFieldBound(row.text.size()), '?');
        put.resize(static_cast<std::size_t>(PutCsvField(put.data(), row.text) - put.data()));
        EXPECT_EQ(put, row.field);
        const std::string path = PathOf("field.csv");
        {
            CTextFile file;
            file.OpenEx(path.c_str(), CTextFile::modeWrite | CTextFile::typeBinary);
            WriteCsvField(file, row.text);
            file.Close();
        }
        EXPECT_EQ(ReadFile(path), row.field);
    }
}

// One byte that needs care at every place of texts of every length about
// the word edges, among bytes that do not (high bytes and the neighbours of
// the ones that do).
TEST_F(CsvFieldWriterTest, FindsTheByteThatNeedsQuotesAnywhere)
{
    const std::string plain = "\x80\xff+-!#\x0b\x0c\x7f\xac\xa2\x8d\x8a aZ09";
    for (std::size_t length = 1; length <= 25; ++length) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += plain[(i * 7 + length) % plain.size()];
        SCOPED_TRACE(length);
        EXPECT_FALSE(NeedsCsvQuotes(text));
        for (std::size_t at = 0; at < length; ++at) {
            for (const char c : {',', '"', '\r', '\n'}) {
                std::string marked = text;
                marked[at] = c;
                EXPECT_TRUE(NeedsCsvQuotes(marked)) << "at " << at << " byte " << static_cast<int>(c);
            }
        }
        std::string put(CsvFieldBound(length), '?');
        put.resize(static_cast<std::size_t>(PutCsvField(put.data(), text) - put.data()));
        EXPECT_EQ(put, text);
    }
}

TEST_F(CsvFieldWriterTest, EveryWrittenFieldReadsBackAsItself)
{
    // Every text of up to five bytes from the bytes that need care.
    const char alphabet[] = {'a', ',', '"', '\r', '\n', ' '};
    constexpr int kLetters = sizeof alphabet;
    for (int length = 0; length <= 5; ++length) {
        int combinations = 1;
        for (int i = 0; i < length; ++i) combinations *= kLetters;
        for (int code = 0; code < combinations; ++code) {
            std::string text;
            for (int i = 0, rest = code; i < length; ++i, rest /= kLetters) text.push_back(alphabet[rest % kLetters]);
            std::string line;
            AppendCsvField(line, text);
            line += ",next";
            CCsvLexer lexer(CDelimiterSet().Add(',').Add('\n'));
            std::string value;
            const std::size_t end = lexer.ScanField(reinterpret_cast<const unsigned char*>(line.data()), line.size(),
                                                    [&value](const char* p, std::size_t n) { value.append(p, n); });
            ASSERT_EQ(value, text);
            ASSERT_EQ(line.substr(end), ",next");
        }
    }
}
