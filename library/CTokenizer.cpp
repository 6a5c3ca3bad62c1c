// CTokenizer.cpp - token reading for every text field of every input
#include "CTokenizer.h"

#include <cassert>
#include <cstring>

namespace Qor {

namespace {

// Membership of the delimiter set plus '\n', cached for the last set used: the
// readers pass the same literal for every field of a file.
class CDelimiterTable {
public:
    bool IsDelimiter(unsigned char c) const noexcept { return m_table[c]; }

    static const CDelimiterTable& For(const char* delimiters) noexcept
    {
        thread_local CDelimiterTable cache;
        if (!cache.m_valid || cache.m_source != delimiters) cache.Load(delimiters);
        return cache;
    }

private:
    void Load(const char* delimiters) noexcept
    {
        std::memset(m_table, 0, sizeof m_table);
        if (delimiters != nullptr) {
            for (const char* p = delimiters; *p != '\0'; ++p) m_table[static_cast<unsigned char>(*p)] = true;
        }
        m_table[static_cast<unsigned char>('\n')] = true;
        m_source = delimiters;
        m_valid = true;
    }

    bool m_table[256] = {};
    const char* m_source = nullptr;
    bool m_valid = false;
};

}  // namespace

void CString::ReadToken(CTextFile& file, const char* delimiters)
{
    if (m_capacity > 0) {
        m_text[0] = '\0';
        m_length = 0;
    }
    const CDelimiterTable& table = CDelimiterTable::For(delimiters);
    constexpr int kStage = 128;
    char staging[kStage];
    int pending = 0;
    bool inQuotes = false;
    for (;;) {
        int c = file.GetChar();
        while (c == '"') {
            inQuotes = !inQuotes;
            c = file.GetChar();
        }
        if (c == CTextFile::kEof) break;
        if (!inQuotes && table.IsDelimiter(static_cast<unsigned char>(c))) {
            file.UngetChar(c);
            break;
        }
        staging[pending++] = static_cast<char>(c);
        if (pending == kStage) {
            Grow(m_length + kStage + 1);
            AppendRaw(staging, pending);
            pending = 0;
        }
    }
    const int needed = m_length + pending + 1;
    if (needed != m_capacity) {
        char* fresh = new char[static_cast<size_t>(needed)];
        std::memcpy(fresh, m_text, static_cast<size_t>(m_length));
        if (m_capacity > 0) delete[] m_text;
        m_text = fresh;
        m_capacity = needed;
    }
    AppendRaw(staging, pending);
}

void CTokenizer::Read(CTextFile& file)
{
    assert(m_targets.GetCount() > 0 && "read without a bound target");
    m_targets.GetLast()->ReadToken(file, m_targetDelimiters.GetLast());
    m_targets.RemoveLast();
    m_targetDelimiters.RemoveLast();
}

void CTokenizer::Write(CTextFile& file)
{
    assert(m_targets.GetCount() > 0 && "write without a bound target");
    file << *m_targets.GetLast();
    m_targets.RemoveLast();
    m_targetDelimiters.RemoveLast();
}

}  // namespace Qor
