// CsvField.cpp - writing text and figures into comma-separated result files
#include "CsvField.h"

#include <cstring>

void WriteTextField(Qor::CTextFile& file, const Qor::CString& text)
{
    const char* p = text.GetText();
    if (std::strpbrk(p, ",\"\r\n") == nullptr) {
        file << text;
        return;
    }
    file.PutChar('"');
    for (; *p != '\0'; ++p) {
        if (*p == '"') file.PutChar('"');
        file.PutChar(*p);
    }
    file.PutChar('"');
}
