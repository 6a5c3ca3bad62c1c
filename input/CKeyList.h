// CKeyList.h - every record's key: the first field of its line, quotes removed
//
// Keys are found with the reader's quote rules, so a quoted line feed inside
// a field cannot pair a key with the wrong record.  The keys of a parallel
// reading stay in the segments the reading threads filled: joining them moves
// no key text, and a small table finds the segment of a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "library/CString.h"

class CKeyList {
public:
    // Reads the first field of each of records lines after the header.
    void Read(const Qor::CString& dataFile, int records);
    // Appends the keys of the lists one after the other, taking their storage.
    void Join(const std::vector<CKeyList*>& lists);
    // Room for that many more keys, and for textBytes more bytes of their
    // text, in the last segment.
    void Reserve(int keys, std::size_t textBytes = 0);
    // Appends one key.
    void Add(std::string_view key)
    {
        if (m_segments.empty() || key.size() > kMostText - m_segments.back().text.size()) [[unlikely]] AddSegmentFor(key);
        CSegment& last = m_segments.back();
        last.text.append(key);
        last.start.push_back(static_cast<std::uint32_t>(last.text.size()));
    }
    int GetCount() const noexcept
    {
        return m_segments.empty() ? 0 : m_segments.back().first + static_cast<int>(m_segments.back().start.size() - 1);
    }

    std::string_view Key(int r) const noexcept
    {
        const CSegment& segment = m_segments[SegmentOf(r)];
        const auto at = static_cast<std::size_t>(r - segment.first);
        return std::string_view(segment.text).substr(segment.start[at], segment.start[at + 1] - segment.start[at]);
    }

private:
    struct CSegment;

public:
    // The keys of records one after the other, from a record on: one look-up
    // of its segment, then steps through the segments' starts.
    class CCursor {
    public:
        // The key of the next record; there must be one.
        std::string_view Next() noexcept
        {
            if (m_at == m_count) [[unlikely]] Enter(m_segment + 1);
            const std::size_t begin = m_start[m_at];
            const std::size_t end = m_start[++m_at];
            return std::string_view(m_text + begin, end - begin);
        }

    private:
        friend class CKeyList;
        explicit CCursor(const std::vector<CSegment>& segments) noexcept : m_segments(&segments) {}
        void Enter(std::size_t segment) noexcept;

        const std::vector<CSegment>* m_segments;
        std::size_t m_segment = 0;
        const char* m_text = nullptr;
        const std::uint32_t* m_start = nullptr;
        std::size_t m_at = 0;     // the next key within the segment
        std::size_t m_count = 0;  // the segment's keys
    };

    // The keys from record r on; r is below the count.
    CCursor From(int r) const noexcept;

private:
    // Records of a block share one entry of the lookup table.  The parts of a
    // parallel reading hold at least 8 records each (but the last, and but
    // pieces of a file whose lines are longer than an eighth of a piece), so
    // a lookup is followed by at most 8 steps, or a few more.
    static constexpr int kBlockShift = 6;

    // A segment's text is at most this long, so that its starts take four
    // bytes each: half the memory, and half the pages to fault in, of eight.
    static constexpr std::size_t kMostText = std::numeric_limits<std::uint32_t>::max();

    struct CSegment {
        int first = 0;                    // the record of the first key
        std::string text;                 // the keys one after the other
        std::vector<std::uint32_t> start; // key k is text [start[k], start[k + 1])
    };

    void AddSegment(int first);
    void AddSegmentFor(std::string_view key);
    void Index();
    std::size_t SegmentOf(int r) const noexcept
    {
        if (m_segments.size() == 1) return 0;
        std::size_t s = m_blockSegment[static_cast<std::size_t>(r) >> kBlockShift];
        while (m_firsts[s + 1] <= r) ++s;
        return s;
    }

    std::vector<CSegment> m_segments;
    // With more than one segment: each segment's first record and a last
    // entry past every record, and per block the segment of its first record.
    std::vector<int> m_firsts;
    std::vector<std::uint32_t> m_blockSegment;
};
