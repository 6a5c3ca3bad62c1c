// CKeyList.h - every record's key, read again from the data file
//
// Keys are found with the reader's quote rules, so a quoted line feed inside
// a field cannot pair a key with the wrong record.
#pragma once

#include <cstddef>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "CString.h"

class CKeyList {
public:
    // Reads the first field of each of records lines after the header.
    void Read(const Qor::CString& dataFile, int records);
    // Starts reading on a thread of its own, so that the reading overlaps
    // other work; the future gives the keys or the reading's exception.
    static std::future<CKeyList> ReadAhead(const Qor::CString& dataFile, int records);

    std::string_view Key(int r) const noexcept
    {
        const auto at = static_cast<std::size_t>(r);
        return std::string_view(m_text).substr(m_start[at], m_start[at + 1] - m_start[at]);
    }

private:
    std::string m_text;
    std::vector<std::size_t> m_start;
};
