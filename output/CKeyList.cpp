// CKeyList.cpp - every record's key, read again from the data file
#include "CKeyList.h"

#include "CFieldScanner.h"
#include "CTextFile.h"

void CKeyList::Read(const Qor::CString& dataFile, int records)
{
    Qor::CTextFile input;
    input.Open(dataFile.GetText(), Qor::CTextFile::modeRead);
    CFieldScanner scanner(input);
    scanner.SkipRecord();
    m_start.reserve(static_cast<std::size_t>(records) + 1);
    m_start.push_back(0);
    std::string field;
    for (int r = 0; r < records; ++r) {
        if (scanner.ReadField(field) != '\n') scanner.SkipRecord();
        m_text.append(field);
        m_start.push_back(m_text.size());
    }
    input.Close();
}

std::future<CKeyList> CKeyList::ReadAhead(const Qor::CString& dataFile, int records)
{
    return std::async(std::launch::async, [dataFile, records] {
        CKeyList keys;
        keys.Read(dataFile, records);
        return keys;
    });
}
