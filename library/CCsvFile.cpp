// CCsvFile.cpp - comma-separated table: shape check and record count on opening
#include "CTextFile.h"

#include <bit>
#include <cstring>
#include <limits>

#include "CException.h"

namespace Qor {

namespace {

// Occurrences of c in [p, p + n), eight bytes at a time.
std::size_t CountByte(const unsigned char* p, std::size_t n, unsigned char c) noexcept
{
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t pattern = 0x0101010101010101ULL * c;
    std::size_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        const std::uint64_t x = word ^ pattern;  // zero bytes where word holds c
        const std::uint64_t nonzero = ((x & kLow7) + kLow7) | x;
        count += static_cast<std::size_t>(std::popcount(~nonzero & ~kLow7));
    }
    for (; i < n; ++i) count += p[i] == c ? 1 : 0;
    return count;
}

// Counts fields and lines of the whole stream.  A line without quotes, the
// usual case, costs three fast passes over its bytes; a line with quotes is
// followed character by character.
class CShapeScan {
public:
    CShapeScan(const CTextFile& file, unsigned char separator, int interval, std::vector<std::int64_t>& checkpoints) noexcept
        : m_file(file), m_separator(separator), m_interval(interval), m_checkpoints(checkpoints)
    {
    }

    void Feed(const unsigned char* p, const unsigned char* end)
    {
        // A NUL byte cannot stand in a name or a path and would cut one short
        // wherever the text is used as a C string; memchr keeps the check cheap.
        if (std::memchr(p, '\0', static_cast<std::size_t>(end - p)) != nullptr) throw CFileException();
        while (p < end) p = m_inQuotes ? FeedSlowly(p, end) : FeedLine(p, end);
    }

    // The last line without a line end is ignored unless it holds a separator.
    void Finish() const
    {
        if (m_separators != 0 || m_inQuotes) throw CFileException();
    }

    int GetFields() const noexcept { return m_fields; }
    int GetRecords() const noexcept { return static_cast<int>(m_line); }

private:
    const unsigned char* FeedLine(const unsigned char* p, const unsigned char* end)
    {
        const auto* lineEnd = static_cast<const unsigned char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (lineEnd == nullptr || std::memchr(p, '"', static_cast<std::size_t>(lineEnd - p)) != nullptr) {
            return FeedSlowly(p, end);
        }
        m_separators += static_cast<long long>(CountByte(p, static_cast<std::size_t>(lineEnd - p), m_separator));
        EndLine(lineEnd + 1);
        return lineEnd + 1;
    }

    // Character by character through the next line end outside quotes.
    const unsigned char* FeedSlowly(const unsigned char* p, const unsigned char* end)
    {
        for (; p < end; ++p) {
            const unsigned char c = *p;
            if (c == '"') {
                m_inQuotes = !m_inQuotes;
            } else if (!m_inQuotes) {
                if (c == m_separator) {
                    ++m_separators;
                } else if (c == '\n') {
                    EndLine(p + 1);
                    return p + 1;
                }
            }
        }
        return end;
    }

    void EndLine(const unsigned char* next)
    {
        const long long fields = m_separators + 1;
        if (m_line == -1) {
            if (fields > std::numeric_limits<int>::max()) throw CFileException();
            m_fields = static_cast<int>(fields);
        } else if (fields != m_fields) {
            throw CFileException();
        }
        if (m_line == std::numeric_limits<int>::max()) throw CFileException();  // too many records to count
        ++m_line;
        m_separators = 0;
        if (m_interval > 0 && m_line % m_interval == 0) m_checkpoints.push_back(m_file.OffsetOf(next));
    }

    const CTextFile& m_file;
    unsigned char m_separator;
    int m_interval;
    std::vector<std::int64_t>& m_checkpoints;
    bool m_inQuotes = false;
    long long m_line = -1;
    long long m_separators = 0;
    int m_fields = 0;
};

}  // namespace

void CCsvFile::Open(const char* path, int checkpointInterval)
{
    m_separator = ',';
    m_fields = 0;
    m_records = 0;
    m_checkpoints.clear();
    OpenEx(path, modeRead | typeText);
    CShapeScan scan(*this, static_cast<unsigned char>(m_separator), checkpointInterval, m_checkpoints);
    const unsigned char* begin = nullptr;
    while (std::size_t n = Peek(begin)) {
        scan.Feed(begin, begin + n);
        Consume(n);
    }
    scan.Finish();
    m_fields = scan.GetFields();
    m_records = scan.GetRecords();
    // A checkpoint at the record count marks the end of the file, not a record.
    if (checkpointInterval > 0) {
        const auto wanted = static_cast<std::size_t>((static_cast<long long>(m_records) + checkpointInterval - 1) /
                                                     checkpointInterval);
        if (m_checkpoints.size() > wanted) m_checkpoints.resize(wanted);
    }
    Rewind();
}

}  // namespace Qor
