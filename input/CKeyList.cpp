// CKeyList.cpp - every record's key: the first field of its line, quotes removed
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

void CKeyList::Append(const CKeyList& other)
{
    if (m_start.empty()) m_start.push_back(0);
    const std::size_t base = m_text.size();
    m_text.append(other.m_text);
    for (std::size_t i = 1; i < other.m_start.size(); ++i) m_start.push_back(base + other.m_start[i]);
}
