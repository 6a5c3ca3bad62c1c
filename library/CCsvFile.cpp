// CCsvFile.cpp - comma-separated table: shape check and record count on opening
#include "CTextFile.h"

#include <limits>

#include "CException.h"

namespace Qor {

namespace {

// Counts fields and lines of the whole stream; one pass over the buffer with
// no per-character call.
class CShapeScan {
public:
    explicit CShapeScan(unsigned char separator) noexcept : m_separator(separator) {}

    void Feed(const unsigned char* p, const unsigned char* end)
    {
        for (; p < end; ++p) {
            const unsigned char c = *p;
            if (c == '"') {
                m_inQuotes = !m_inQuotes;
            } else if (!m_inQuotes) {
                if (c == m_separator) {
                    ++m_separators;
                } else if (c == '\n') {
                    EndLine();
                }
            }
        }
    }

    // The last line without a line end is ignored unless it holds a separator.
    void Finish() const
    {
        if (m_separators != 0 || m_inQuotes) throw CFileException();
    }

    int GetFields() const noexcept { return m_fields; }
    int GetRecords() const noexcept { return static_cast<int>(m_line); }

private:
    void EndLine()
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
    }

    unsigned char m_separator;
    bool m_inQuotes = false;
    long long m_line = -1;
    long long m_separators = 0;
    int m_fields = 0;
};

}  // namespace

void CCsvFile::Open(const char* path)
{
    m_separator = ',';
    m_fields = 0;
    m_records = 0;
    OpenEx(path, modeRead | typeText);
    CShapeScan scan(static_cast<unsigned char>(m_separator));
    const unsigned char* begin = nullptr;
    while (std::size_t n = Peek(begin)) {
        scan.Feed(begin, begin + n);
        Consume(n);
    }
    scan.Finish();
    m_fields = scan.GetFields();
    m_records = scan.GetRecords();
    Rewind();
}

}  // namespace Qor
