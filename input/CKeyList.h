// CKeyList.h - every record's key: the first field of its line, quotes removed
//
// Keys are found with the reader's quote rules, so a quoted line feed inside
// a field cannot pair a key with the wrong record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "CString.h"

class CKeyList {
public:
    // Reads the first field of each of records lines after the header.
    void Read(const Qor::CString& dataFile, int records);
    // The keys of the lists one after the other, copied on a few threads.
    void Join(const std::vector<const CKeyList*>& lists);
    // Appends one key.
    void Add(std::string_view key)
    {
        if (m_start.empty()) m_start.push_back(0);
        m_text.append(key);
        m_start.push_back(m_text.size());
    }
    int GetCount() const noexcept { return m_start.empty() ? 0 : static_cast<int>(m_start.size() - 1); }

    std::string_view Key(int r) const noexcept
    {
        const auto at = static_cast<std::size_t>(r);
        return std::string_view(m_text).substr(m_start[at], m_start[at + 1] - m_start[at]);
    }

private:
    std::string m_text;
    std::vector<std::size_t> m_start;
};
