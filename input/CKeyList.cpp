// CKeyList.cpp - every record's key: the first field of its line, quotes removed
#include "CKeyList.h"

#include "CFieldScanner.h"
#include "CTextFile.h"
#include "ParallelFor.h"
#include "ThreadCount.h"

#include <algorithm>
#include <iterator>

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

void CKeyList::Join(const std::vector<const CKeyList*>& lists)
{
    std::vector<std::size_t> textAt(lists.size() + 1, m_text.size());
    std::vector<std::size_t> keyAt(lists.size() + 1, m_start.empty() ? 0 : m_start.size() - 1);
    for (std::size_t i = 0; i < lists.size(); ++i) {
        textAt[i + 1] = textAt[i] + lists[i]->m_text.size();
        keyAt[i + 1] = keyAt[i] + static_cast<std::size_t>(lists[i]->GetCount());
    }
    if (m_start.empty()) m_start.push_back(0);
    m_text.resize(textAt.back());
    m_start.resize(keyAt.back() + 1);
    Qor::ParallelFor(lists.size(), Qor::AvailableThreads(), [&](std::size_t i, int) {
        const CKeyList& list = *lists[i];
        std::copy(list.m_text.begin(), list.m_text.end(), m_text.begin() + static_cast<std::ptrdiff_t>(textAt[i]));
        for (std::size_t k = 1; k < list.m_start.size(); ++k) m_start[keyAt[i] + k] = textAt[i] + list.m_start[k];
    });
}
