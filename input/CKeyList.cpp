// CKeyList.cpp - every record's key: the first field of its line, quotes removed
#include "input/CKeyList.h"

#include <limits>
#include <utility>

#include "input/CFieldScanner.h"
#include "library/CException.h"
#include "library/CTextFile.h"

void CKeyList::Read(const Qor::CString& dataFile, int records)
{
    Qor::CTextFile input;
    input.Open(dataFile.GetText(), Qor::CTextFile::modeRead);
    CFieldScanner scanner(input);
    scanner.SkipRecord();
    Reserve(records);
    std::string field;
    for (int r = 0; r < records; ++r) {
        if (scanner.ReadField(field) != '\n') scanner.SkipRecord();
        Add(field);
    }
    input.Close();
    Index();
}

void CKeyList::AddSegment(int first)
{
    CSegment& segment = m_segments.emplace_back();
    segment.first = first;
    segment.start.push_back(0);
}

// A segment that the key fits in: the list's first, or one after a last
// whose text would grow too long.
void CKeyList::AddSegmentFor(std::string_view key)
{
    if (key.size() > kMostText) throw Qor::CMemoryException();
    AddSegment(GetCount());
}

void CKeyList::Reserve(int keys, std::size_t textBytes)
{
    if (m_segments.empty()) AddSegment(0);
    CSegment& last = m_segments.back();
    last.start.reserve(last.start.size() + static_cast<std::size_t>(keys));
    last.text.reserve(last.text.size() + textBytes);
}

void CKeyList::Join(const std::vector<CKeyList*>& lists)
{
    int count = GetCount();
    if (!m_segments.empty() && m_segments.back().start.size() == 1) m_segments.pop_back();
    for (CKeyList* list : lists) {
        for (CSegment& segment : list->m_segments) {
            const int keys = static_cast<int>(segment.start.size() - 1);
            if (keys == 0) continue;
            segment.first = count;
            count += keys;
            m_segments.push_back(std::move(segment));
        }
        list->m_segments.clear();
        list->m_firsts.clear();
        list->m_blockSegment.clear();
    }
    Index();
}

// The lookup of each record's segment, where there is more than one.
void CKeyList::Index()
{
    m_firsts.clear();
    m_blockSegment.clear();
    if (m_segments.size() <= 1) return;
    const int count = GetCount();
    m_firsts.reserve(m_segments.size() + 1);
    for (const CSegment& segment : m_segments) m_firsts.push_back(segment.first);
    m_firsts.push_back(std::numeric_limits<int>::max());
    const auto blocks = (static_cast<std::size_t>(count) >> kBlockShift) + 1;
    m_blockSegment.resize(blocks);
    std::uint32_t s = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const auto record = static_cast<long long>(b) << kBlockShift;
        while (s + 1 < m_segments.size() && m_firsts[s + 1] <= record) ++s;
        m_blockSegment[b] = s;
    }
}

CKeyList::CCursor CKeyList::From(int r) const noexcept
{
    CCursor cursor(m_segments);
    const std::size_t s = SegmentOf(r);
    cursor.Enter(s);
    cursor.m_at = static_cast<std::size_t>(r - m_segments[s].first);
    return cursor;
}

void CKeyList::CCursor::Enter(std::size_t segment) noexcept
{
    // Segments without keys have only their first start: they are stepped over.
    while ((*m_segments)[segment].start.size() == 1) ++segment;
    const CSegment& entered = (*m_segments)[segment];
    m_segment = segment;
    m_text = entered.text.data();
    m_start = entered.start.data();
    m_at = 0;
    m_count = entered.start.size() - 1;
}
