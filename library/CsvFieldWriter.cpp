// CsvFieldWriter.cpp - the one writer of text fields into comma-separated files
#include "library/CsvFieldWriter.h"

#include <cstring>

#include "library/CTextFile.h"

namespace Qor {

char* CsvDetail::PutQuotedCsvField(char* out, std::string_view text) noexcept
{
    *out++ = '"';
    for (const char c : text) {
        if (c == '"') *out++ = '"';
        *out++ = c;
    }
    *out++ = '"';
    return out;
}

void AppendCsvField(std::string& out, std::string_view text)
{
    const std::size_t at = out.size();
    out.resize(at + CsvFieldBound(text.size()));
    char* end = PutCsvField(out.data() + at, text);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

void WriteCsvField(CTextFile& file, std::string_view text)
{
    if (!NeedsCsvQuotes(text)) {
        file.Write(text.data(), text.size());
        return;
    }
    std::string field;
    AppendCsvField(field, text);
    file.Write(field.data(), field.size());
}

}  // namespace Qor
