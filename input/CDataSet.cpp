// CDataSet.cpp - data file reader, column elimination and missing-value counts
#include "input/CDataSet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "input/BitPlacement.h"
#include "library/CCsvLexer.h"
#include "library/CException.h"
#include "library/ErrorDetail.h"
#include "input/CFieldScanner.h"
#include "input/DigitRuns.h"
#include "input/LineFeedScan.h"
#include "input/NameSearch.h"
#include "library/ParallelFor.h"
#include "input/CRunLog.h"
#include "library/ThreadCount.h"

namespace {

constexpr int kReservedHospitals = 10000;

// The first record of each run of equal hospital IDs within a part, and the
// number of its hospital once the parts are joined.
struct CHospitalRun {
    int record;
    std::string id;
    int hospital = -1;
};

constexpr const char* kWrongFormat = "Data wrong format";
constexpr const char* kUngrouped = "Data must be grouped by hospital ID";
constexpr const char* kNoLineEnd = " does not end with a line feed";

using EColumnGroup = CDataSet::EColumnGroup;
constexpr EColumnGroup kOutcome = CDataSet::kOutcomeColumn;
constexpr EColumnGroup kPoa = CDataSet::kPoaColumns;
constexpr EColumnGroup kZ = CDataSet::kZColumns;
constexpr EColumnGroup kX = CDataSet::kXColumns;
constexpr int kGroups = CDataSet::kColumnGroups;

// What reading one part found: its hospital runs, its keys, its counts of
// complete records and of values other than 0 and 1, and its first failure.
struct CPartResult {
    std::vector<CHospitalRun> runs;
    CKeyList keys;
    int nonMissing = 0;
    int nonMissingP0 = 0;
    long long others[kGroups] = {};
    int failedRecord = std::numeric_limits<int>::max();
    std::exception_ptr failure;
    bool fileFailure = false;      // the part's file could not be opened
    bool lineEndMissing = false;   // text follows the last record's line feed
};

bool IsTrimSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A field of a line without quotes, trimmed when asked.
struct CSpan {
    const char* begin;
    const char* end;

    std::size_t Size() const noexcept { return static_cast<std::size_t>(end - begin); }
    CSpan Trimmed() const noexcept
    {
        const char* b = begin;
        const char* e = end;
        while (e > b && IsTrimSpace(e[-1])) --e;
        while (b < e && IsTrimSpace(*b)) ++b;
        return {b, e};
    }
};

// Hospital IDs are short and nearly always the one before: compared in line.
bool SameText(std::string_view text, CSpan field) noexcept
{
    if (text.size() != field.Size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != field.begin[i]) return false;
    }
    return true;
}

// Nearly every covariate field is a single 0 or 1, so a line is mostly
// "d,d,d,...": eight bytes of it hold four fields, checked and taken in a few
// word operations.  Any other shape is left to the field by field rules.
constexpr bool kWordFields = std::endian::native == std::endian::little;
constexpr std::uint64_t kPairs = 0x2C302C302C302C30;      // "0,0,0,0," as a word
constexpr std::uint64_t kPairDigits = 0x0001000100010001;  // where "1," differs from "0,"

std::uint64_t LoadWord(const char* p) noexcept
{
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

std::uint64_t LoadPairs(const char* p) noexcept { return LoadWord(p) ^ kPairs; }

// The field that begins at p, which then moves past its comma.  The comma
// is looked for eight bytes at a time: the lowest byte flagged is the first
// comma, exactly (a borrow only flags bytes after a zero byte).
CSpan NextField(const char*& p, const char* end) noexcept
{
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    const char* start = p;
    if constexpr (kWordFields) {
        for (; end - p >= 8; p += 8) {
            const std::uint64_t commas = LoadWord(p) ^ (kOnes * ',');
            const std::uint64_t found = (commas - kOnes) & ~commas & kHighs;
            if (found != 0) {
                p += std::countr_zero(found) >> 3;
                return {start, p++};
            }
        }
    }
    while (p < end && *p != ',') ++p;
    const CSpan field{start, p};
    if (p < end) ++p;
    return field;
}

// The number of leading pairs of eight bytes (already XORed with kPairs)
// that are a 0 or 1 and a comma.
int UsualPairs(std::uint64_t pairs) noexcept
{
    const std::uint64_t odd = pairs & ~kPairDigits;
    return odd == 0 ? 4 : std::countr_zero(odd) >> 4;
}

// The digits' bits of two words of usual pairs (XORed with kPairs, so that
// only bits 0, 16, 32 and 48 may be set), the first word's four in bits 0-3:
// two shifted copies move the bits at 16 and 48 next to those at 0 and 32,
// and those next to the ones at 0.
std::uint64_t PairBits(std::uint64_t low, std::uint64_t high) noexcept
{
    std::uint64_t digits = low | high << 4;
    digits |= digits >> 15;
    digits |= digits >> 30;
    return digits & 0xFF;
}

// The same for a word whose other bits may be set too.
std::uint64_t SomePairBits(std::uint64_t pairs) noexcept { return PairBits(pairs & kPairDigits, 0); }

const DigitRunFinder kWideDigitRuns = WideDigitRuns();

#if defined(__SSE2__)
constexpr bool kVectorFields = true;

// Which of the sixteen pairs of the 32 bytes at p are a 0 or 1 and a comma
// (bit k for pair k), and in ones which of them are a 1.  Each 16-bit lane
// holds one pair; packing the lanes' compare results to bytes leaves one
// mask bit per field.
std::uint32_t VectorPairs(const char* p, std::uint32_t& ones) noexcept
{
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i one = _mm_set1_epi16(0x2C31);   // "1,"
    const __m128i zero = _mm_set1_epi16(0x2C30);  // "0,"
    const __m128i oneLow = _mm_cmpeq_epi16(low, one);
    const __m128i oneHigh = _mm_cmpeq_epi16(high, one);
    const __m128i usualLow = _mm_or_si128(oneLow, _mm_cmpeq_epi16(low, zero));
    const __m128i usualHigh = _mm_or_si128(oneHigh, _mm_cmpeq_epi16(high, zero));
    ones = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(oneLow, oneHigh)));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(usualLow, usualHigh)));
}
#else
constexpr bool kVectorFields = false;

std::uint32_t VectorPairs(const char*, std::uint32_t& ones) noexcept
{
    ones = 0;
    return 0;
}
#endif

// The bits of a row put in order of their index, gathered in a register and
// stored a word at a time: or-ing each into the row in memory would chain
// every field to the store of the one before.
class CRowWords {
public:
    // The row's bits below first stay as they are.
    CRowWords(std::uint64_t* row, int first) noexcept : m_row(row), m_at(first >> 6), m_word(row[first >> 6]) {}

    // Puts count bits (up to 64) from bit j on, the next bit after those put
    // before; the row has a spare word.
    void Put(int j, std::uint64_t bits, int count) noexcept
    {
        const int at = j & 63;
        m_word |= bits << at;
        if (at + count < 64) return;
        m_row[m_at++] = m_word;
        m_word = (bits >> 1) >> (63 - at);
    }
    void Finish() noexcept { m_row[m_at] = m_word; }

private:
    std::uint64_t* m_row;
    int m_at;
    std::uint64_t m_word;
};

void PutBit(std::uint64_t* row, int j) noexcept { row[j >> 6] |= std::uint64_t{1} << (j & 63); }

// Reads records of the data file into a data set: the header from the
// caller's file, the records of one part from a file of its own.
class CDataReader {
public:
    // titles holds the header's titles of the outcome and POA columns, which
    // ReadHeader fills and the errors name.
    CDataReader(Qor::CTextFile& file, CDataSet& data, int nPoa, CDataSet::EReading reading,
                std::vector<std::string>& titles) noexcept
        : m_file(file), m_scanner(file), m_data(data), m_nPoa(nPoa), m_inPlace(reading == CDataSet::EReading::kInPlace),
          m_titles(titles)
    {
    }

    void ReadHeader();
    // Readies the part of records from first on, whose Z and X bytes end at cellEnd.
    void BeginPart(const Qor::CCsvPart& part, Qor::CBitArray::Index cellEnd, CPartResult& result);
    // Reads records [first, end); stops at the first record that is not well-formed.
    void ReadPart(int first, int end);
    // Sets the part's Z and X bytes that no record set: all of them but the
    // last part's spare bytes when the part was read whole.
    void EndPart() noexcept;
    // Stores the Z and X bits of the part's first records rows, and no byte after them.
    void EndRows(int records) noexcept;
    // Reads record r from a line without quotes, [begin, end) before its line
    // feed, with bytes readable up to limit; true when the line holds exactly
    // the header's fields.  Throws for a value that is not well-formed.
    bool SplitLine(int r, const char* begin, const char* end, const char* limit) { return ParseLine(r, begin, end, limit); }

private:
    void ReadRecord(int r);
    void ReadRecordSlowly(int r);
    bool ParseLine(int r, const char* begin, const char* end, const char* limit);
    template <bool kX>
    const char* ParseCovariates(const char* p, const char* end, const char* limit);
    CSpan Field(const char*& p, const char* end) noexcept;
    void SkipSingle(const char*& p, const char* end) noexcept;
    bool ReadBit(int column);
    void NoteHospital(int r, const char* id, std::size_t size);
    bool IsLastHospital(CSpan field, const char* limit) const noexcept;
    void ReadPoa(int r);
    void SetPoa(int r, bool present, int empty);
    void BeginRow();
    void EndRow(int r) noexcept;
    bool BitOf(CSpan field, int column);
    bool IsEmptyOrNonzero(CSpan field, int column, bool& empty);
    bool ValueOf(std::string_view text, int column, bool& empty);
    EColumnGroup GroupOf(int column) const noexcept;
    [[noreturn]] void ThrowWrongValue(std::string_view text, int column, bool empty) const;

    Qor::CTextFile& m_file;
    CFieldScanner m_scanner;
    CDataSet& m_data;
    int m_nPoa;
    bool m_inPlace;
    std::vector<std::string>& m_titles;
    int m_firstZ = 0;  // the field of Z column 1 in a line, from 0
    int m_firstX = 0;  // the field of X column 1
    std::string m_field;
    CPartResult* m_result = nullptr;
    bool m_quoted = true;  // whether a line of the part may hold a quote
    std::size_t m_separators = 0;  // the separators of every line
    std::optional<std::string_view> m_lastHospital;  // the ID of the part's last run
    std::uint64_t m_lastHospitalWord = 0;  // its bytes as a word, zero-padded, when it has at most eight
    bool m_poaKnown = false;
    bool m_poaPresent = false;
    int m_lineEnds = 0;  // fields of the line being split that ended at its line feed
    // The row's bits are gathered in words, each with a spare word, and
    // appended once: a store through the byte arrays on every field would make
    // the compiler reload them.
    std::vector<std::uint64_t> m_rowZ;        // the line's Z bits
    std::vector<std::uint64_t> m_rowX;        // its X value bits
    std::vector<std::uint64_t> m_rowPresent;  // its X entries that are not missing
    std::vector<std::uint64_t> m_allPresent;  // a row's words with every entry present
    Qor::CBitAppender m_z;
    Qor::CBitAppender m_x;
    Qor::CBitAppender m_xMissing;
    Qor::CBitArray::Index m_cellEnd = 0;
};

void CDataReader::ReadHeader()
{
    m_scanner.SkipField();
    m_scanner.SkipField();
    m_titles.assign(static_cast<std::size_t>(1 + m_nPoa), std::string());
    for (std::string& title : m_titles) m_scanner.ReadField(title);
    m_data.zNames[0] = "ZIntercept";
    for (int j = 1; j < m_data.nVariables; ++j) {
        m_scanner.ReadField(m_field);
        m_data.zNames[j].Assign(m_field.data(), static_cast<int>(m_field.size()));
    }
    m_data.xNames[0] = "XIntercept";
    for (int j = 1; j < m_data.nVariables; ++j) {
        m_scanner.ReadField(m_field);
        m_data.xNames[j].Assign(m_field.data(), static_cast<int>(m_field.size()));
    }
}

void CDataReader::BeginPart(const Qor::CCsvPart& part, Qor::CBitArray::Index cellEnd, CPartResult& result)
{
    m_result = &result;
    m_quoted = part.quoted;
    m_separators = static_cast<std::size_t>(3 + m_nPoa + 2 * (m_data.nVariables - 1) - 1);
    m_firstZ = 3 + m_nPoa;
    m_firstX = m_firstZ + m_data.nVariables - 1;
    m_lastHospital.reset();
    const CDataSet::Index firstByte = m_data.Cell(part.firstRecord, 0) / 8;
    m_z = Qor::CBitAppender(m_data.Z, firstByte);
    m_x = Qor::CBitAppender(m_data.X.values, firstByte);
    m_xMissing = Qor::CBitAppender(m_data.X.missing, firstByte);
    m_cellEnd = cellEnd;
    const auto words = static_cast<std::size_t>((m_data.nVariables + 63) / 64 + 1);
    m_rowZ.resize(words);
    m_rowX.resize(words);
    m_rowPresent.resize(words);
    m_allPresent.assign(words, 0);
    for (int j = 0; j < m_data.nVariables; j += 64) {
        const int bits = std::min(64, m_data.nVariables - j);
        m_allPresent[static_cast<std::size_t>(j >> 6)] = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    }
}

void CDataReader::ReadPart(int first, int end)
{
    CPartResult& result = *m_result;
    result.keys.Reserve(end - first);
    try {
        for (int r = first; r < end; ++r) {
            result.failedRecord = r;
            ReadRecord(r);
        }
        result.failedRecord = std::numeric_limits<int>::max();
    } catch (const Qor::CException&) {
        result.failure = std::current_exception();
    }
}

void CDataReader::EndPart() noexcept
{
    m_z.Finish(m_data.Z, m_cellEnd, 0);
    m_x.Finish(m_data.X.values, m_cellEnd, 0);
    m_xMissing.Finish(m_data.X.missing, m_cellEnd, 0xFF);
}

void CDataReader::EndRows(int records) noexcept
{
    m_cellEnd = std::min(m_data.Z.GetByteCount(), m_data.Cell(records, 0) / 8 + 1);
    EndPart();
}

void CDataReader::NoteHospital(int r, const char* id, std::size_t size)
{
    std::vector<CHospitalRun>& runs = m_result->runs;
    if (!runs.empty() && runs.back().id.size() == size && std::memcmp(runs.back().id.data(), id, size) == 0) return;
    runs.push_back({r, std::string(id, size)});
    m_lastHospital = runs.back().id;
    m_lastHospitalWord = 0;
    if (size <= sizeof m_lastHospitalWord) std::memcpy(&m_lastHospitalWord, id, size);
}

// Most lines hold no quote and lie whole in the buffer: they are split in
// place.  Any other record is read field by field with the quote rules.
void CDataReader::ReadRecord(int r)
{
    if (!m_inPlace) {
        ReadRecordSlowly(r);
        return;
    }
    const unsigned char* p = nullptr;
    const std::size_t n = m_file.Peek(p);
    // A line without quotes holds all its separators before its line feed.
    const std::size_t least = m_quoted ? 0 : m_separators;
    const auto* lineEnd = n > least ? static_cast<const unsigned char*>(std::memchr(p + least, '\n', n - least)) : nullptr;
    if (lineEnd == nullptr || (m_quoted && std::memchr(p, '"', static_cast<std::size_t>(lineEnd - p)) != nullptr)) {
        ReadRecordSlowly(r);
        return;
    }
    ParseLine(r, reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(lineEnd),
              reinterpret_cast<const char*>(p + n));
    m_file.Consume(static_cast<std::size_t>(lineEnd - p) + 1);
}

EColumnGroup CDataReader::GroupOf(int column) const noexcept
{
    if (column < 3) return kOutcome;
    if (column < 3 + m_nPoa) return kPoa;
    return column < 3 + m_nPoa + m_data.nVariables - 1 ? kZ : kX;
}

// The title of a column as the header gives it: the outcome's and the POA
// columns' from the header's own fields, the covariates' from their names.
std::string ColumnTitle(const CDataSet& data, const std::vector<std::string>& titles, int nPoa, int column)
{
    if (column >= 2 && column < 3 + nPoa) return titles[static_cast<std::size_t>(column - 2)];
    const int z = column - 3 - nPoa + 1;
    if (z < data.nVariables) return data.zNames[z].GetText();
    return data.xNames[z - data.nVariables + 1].GetText();
}

void CDataReader::ThrowWrongValue(std::string_view text, int column, bool empty) const
{
    std::string detail = "column " + ColumnTitle(m_data, m_titles, m_nPoa, column) + ": ";
    if (empty) {
        detail += "empty, but the outcome and Z columns must hold 0 or 1";
        throw Qor::CException(kWrongFormat, detail);
    }
    detail += Qor::QuoteValue(text) + " is not 0, 1 or another whole number";
    if (GroupOf(column) == kPoa) {
        const CSpan letter = CSpan{text.data(), text.data() + text.size()}.Trimmed();
        if (letter.Size() == 1 && std::strchr("YNUWynuw", *letter.begin) != nullptr) {
            detail += "; POA flags are 0, 1 or empty, recode Y/N/U/W first";
        }
    }
    throw Qor::CException(kWrongFormat, detail);
}

// A field of the given column: whether it is nonzero, or empty (only POA and
// X fields may be).  Whole numbers other than 0 and 1 count as 1 and are
// counted; anything else ends the reading.
bool CDataReader::ValueOf(std::string_view text, int column, bool& empty)
{
    const EColumnGroup group = GroupOf(column);
    empty = false;
    switch (ClassifyField(text)) {
    case EFieldValue::kZero: return false;
    case EFieldValue::kOne: return true;
    case EFieldValue::kOtherWhole: ++m_result->others[group]; return true;
    case EFieldValue::kEmpty:
        if (group == kOutcome || group == kZ) ThrowWrongValue(text, column, true);
        empty = true;
        return false;
    case EFieldValue::kNotWhole: break;
    }
    ThrowWrongValue(text, column, false);
}

// An outcome or Z field.
bool CDataReader::BitOf(CSpan field, int column)
{
    if (field.Size() == 1 && (*field.begin == '0' || *field.begin == '1')) return *field.begin == '1';
    bool empty = false;
    return ValueOf(std::string_view(field.begin, field.Size()), column, empty);
}

// A POA or X field: empty (missing), or a number whose value counts as
// nonzero or not.
bool CDataReader::IsEmptyOrNonzero(CSpan field, int column, bool& empty)
{
    if (field.Size() == 1 && (*field.begin == '0' || *field.begin == '1')) {
        empty = false;
        return *field.begin == '1';
    }
    return ValueOf(std::string_view(field.begin, field.Size()), column, empty);
}

void CDataReader::BeginRow()
{
    std::fill(m_rowZ.begin(), m_rowZ.end(), 0);
    std::fill(m_rowX.begin(), m_rowX.end(), 0);
    std::fill(m_rowPresent.begin(), m_rowPresent.end(), 0);
    PutBit(m_rowZ.data(), 0);
    PutBit(m_rowX.data(), 0);
    PutBit(m_rowPresent.data(), 0);
}

// Stores the row and notes whether the record is complete: its P known and
// none of its X entries missing.
void CDataReader::EndRow(int r) noexcept
{
    const int n = m_data.nVariables;
    // Copies of the appenders can stay in registers: the bytes they store
    // might otherwise be the members they work on.
    Qor::CBitAppender z = m_z;
    Qor::CBitAppender x = m_x;
    Qor::CBitAppender xMissing = m_xMissing;
    z.Append(m_rowZ.data(), n);
    x.Append(m_rowX.data(), n);
    xMissing.Append(m_rowPresent.data(), n, ~std::uint64_t{0});
    m_z = z;
    m_x = x;
    m_xMissing = xMissing;
    bool complete = m_poaKnown;
    for (int w = 0; w < Qor::RowWords(n); ++w) {
        if (m_rowPresent[static_cast<std::size_t>(w)] != m_allPresent[static_cast<std::size_t>(w)]) complete = false;
    }
    if (!complete) {
        m_data.incomplete.SetBit(r);
        return;
    }
    ++m_result->nonMissing;
    if (!m_poaPresent) ++m_result->nonMissingP0;
}

// The Z fields (or, with kX, the X fields) 1 to nVariables - 1 of a line
// without quotes, from p on; returns where they end.  The line ends at its
// line feed, end; the buffer can be read up to limit.
template <bool kX>
const char* CDataReader::ParseCovariates(const char* p, const char* end, const char* limit)
{
    const int n = m_data.nVariables;
    CRowWords values(kX ? m_rowX.data() : m_rowZ.data(), 1);
    // Every X entry is known but those found empty.
    std::uint64_t* known = m_rowPresent.data();
    if constexpr (kX) std::copy(m_allPresent.begin(), m_allPresent.begin() + Qor::RowWords(n), known);
    auto single = [&]() noexcept { return (*p == '0' || *p == '1') && (p + 1 == end || p[1] == ','); };
    int j = 1;
    while (j < n) {
        if (kWideDigitRuns != nullptr && limit - p >= 128) {
            // Sixty-four fields at a time while they are usual; the loads may
            // reach past the line's end as far as limit, whose line feed
            // ends the usual pairs.
            const CDigitRun run = kWideDigitRuns(p);
            const int usual = std::min(run.length, n - j);
            values.Put(j, usual == 64 ? run.ones : run.ones & ((std::uint64_t{1} << usual) - 1), usual);
            p += 2 * usual;
            j += usual;
            if (usual == 64 || j == n) continue;
        } else if (kVectorFields && limit - p >= 32) {
            // Sixteen fields at a time while they are usual; the loads may
            // reach past the line's end as far as limit, whose line feed
            // ends the usual pairs.
            std::uint32_t ones = 0;
            const std::uint32_t pairs = VectorPairs(p, ones);
            if (pairs == 0xFFFF && n - j >= 16) {
                // The usual case steps on without waiting for the compares.
                values.Put(j, ones, 16);
                p += 32;
                j += 16;
                continue;
            }
            const int usual = std::min(std::countr_one(pairs), n - j);
            values.Put(j, ones & ((1u << usual) - 1), usual);
            p += 2 * usual;
            j += usual;
            if (j == n) break;
        } else if constexpr (kWordFields) {
            // Sixteen fields, then eight, while they are usual; then the
            // usual ones of the next four.  Words may reach past the line's
            // end as far as limit: its line feed ends the usual pairs.
            for (auto steps = std::min<std::ptrdiff_t>((n - j) >> 4, (limit - p) >> 5); steps > 0; --steps) {
                const std::uint64_t a = LoadPairs(p);
                const std::uint64_t b = LoadPairs(p + 8);
                const std::uint64_t c = LoadPairs(p + 16);
                const std::uint64_t d = LoadPairs(p + 24);
                if (((a | b | c | d) & ~kPairDigits) != 0) break;
                values.Put(j, PairBits(a, b) | PairBits(c, d) << 8, 16);
                p += 32;
                j += 16;
            }
            if (n - j >= 8 && limit - p >= 16) {
                const std::uint64_t low = LoadPairs(p);
                const std::uint64_t high = LoadPairs(p + 8);
                if (((low | high) & ~kPairDigits) == 0) {
                    values.Put(j, PairBits(low, high), 8);
                    p += 16;
                    j += 8;
                }
            }
            if (limit - p >= 8) {
                const std::uint64_t pairs = LoadPairs(p);
                const int usual = std::min(UsualPairs(pairs), n - j);
                values.Put(j, SomePairBits(pairs) & ((1u << usual) - 1), usual);
                p += 2 * usual;
                j += usual;
                if (usual == 4 || j == n) continue;
            }
        }
        if constexpr (kX) {
            bool empty = false;
            bool value = false;
            if (p < end && single()) {
                value = *p == '1';
                SkipSingle(p, end);
            } else if (p < end && *p == ',') {
                empty = true;
                ++p;
            } else {
                value = IsEmptyOrNonzero(Field(p, end), m_firstX + j - 1, empty);
            }
            if (empty) known[j >> 6] &= ~(std::uint64_t{1} << (j & 63));
            values.Put(j, !empty && value ? 1 : 0, 1);
        } else {
            bool bit = false;
            if (p < end && single()) {
                bit = *p == '1';
                SkipSingle(p, end);
            } else {
                bit = BitOf(Field(p, end), m_firstZ + j - 1);
            }
            values.Put(j, bit ? 1 : 0, 1);
        }
        ++j;
    }
    values.Finish();
    return p;
}

// Whether a hospital field holds the ID of the part's last run.  A short ID,
// the usual one, is one compare of a word when the buffer holds eight bytes
// from the field on.
bool CDataReader::IsLastHospital(CSpan field, const char* limit) const noexcept
{
    if (!m_lastHospital.has_value()) return false;
    const std::size_t size = field.Size();
    if constexpr (kWordFields) {
        if (size <= 8 && size == m_lastHospital->size() && limit - field.begin >= 8) {
            const std::uint64_t kept = size == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
            return (LoadWord(field.begin) & kept) == m_lastHospitalWord;
        }
    }
    return SameText(*m_lastHospital, field);
}

// A single 0 or 1 and its comma: the usual outcome or POA field.
bool IsUsualField(const char* p, const char* end) noexcept
{
    return end - p >= 2 && (*p == '0' || *p == '1') && p[1] == ',';
}

// The field that begins at p; a field that ends at the line feed instead of
// a comma is counted, so that the split can tell whether the line held
// exactly its fields.
CSpan CDataReader::Field(const char*& p, const char* end) noexcept
{
    const CSpan field = NextField(p, end);
    if (field.end == end) ++m_lineEnds;
    return field;
}

// Moves past a single-digit field and its comma, or its line feed.
void CDataReader::SkipSingle(const char*& p, const char* end) noexcept
{
    if (p + 1 == end) {
        ++m_lineEnds;
        ++p;
        return;
    }
    p += 2;
}

// Splits a line without quotes; true when it holds exactly the fields of the
// header: every one but the last ends at a comma, and the last at end.
bool CDataReader::ParseLine(int r, const char* begin, const char* end, const char* limit)
{
    m_lineEnds = 0;
    const char* p = begin;
    const CSpan key = Field(p, end);
    m_result->keys.Add(std::string_view(key.begin, key.Size()));
    const CSpan hospital = Field(p, end);
    if (!IsLastHospital(hospital, limit)) NoteHospital(r, hospital.begin, hospital.Size());
    bool y = false;
    if (IsUsualField(p, end)) {
        y = *p == '1';
        p += 2;
    } else {
        y = BitOf(Field(p, end), 2);
    }
    if (y) m_data.Y.SetBit(r);
    bool present = false;
    int emptyCount = 0;
    for (int i = 0; i < m_nPoa; ++i) {
        bool empty = false;
        bool value = false;
        if (IsUsualField(p, end)) {
            value = *p == '1';
            p += 2;
        } else if (p < end && *p == ',') {
            empty = true;
            ++p;
        } else {
            value = IsEmptyOrNonzero(Field(p, end), 3 + i, empty);
        }
        if (value) present = true;
        emptyCount += empty ? 1 : 0;
    }
    SetPoa(r, present, emptyCount);
    // The covariates' parsing stores every word of the rows but the first.
    m_rowZ[0] = 1;
    m_rowX[0] = 1;
    p = ParseCovariates<false>(p, end, limit);
    p = ParseCovariates<true>(p, end, limit);
    EndRow(r);
    return p == end && m_lineEnds == 1;
}

// An outcome or Z field read with the quote rules.
bool CDataReader::ReadBit(int column)
{
    m_scanner.ReadField(m_field);
    bool empty = false;
    return ValueOf(m_field, column, empty);
}

// P is known when its status is recorded: with one indicator when it is not
// empty, with several when none is empty or any of them is nonzero.
void CDataReader::SetPoa(int r, bool present, int empty)
{
    m_poaKnown = m_nPoa > 0 && (empty == 0 || present);
    m_poaPresent = present;
    if (!m_poaKnown) return;
    m_data.P.missing.ClearBit(r);
    if (present) m_data.P.values.SetBit(r);
}

void CDataReader::ReadPoa(int r)
{
    bool present = false;
    int empties = 0;
    for (int i = 0; i < m_nPoa; ++i) {
        m_scanner.ReadField(m_field);
        bool empty = false;
        if (ValueOf(m_field, 3 + i, empty)) present = true;
        if (empty) ++empties;
    }
    SetPoa(r, present, empties);
}

void CDataReader::ReadRecordSlowly(int r)
{
    m_scanner.ReadField(m_field);
    m_result->keys.Add(m_field);
    m_scanner.ReadField(m_field);
    NoteHospital(r, m_field.data(), m_field.size());
    if (ReadBit(2)) m_data.Y.SetBit(r);
    ReadPoa(r);
    const int n = m_data.nVariables;
    BeginRow();
    for (int j = 1; j < n; ++j) {
        if (ReadBit(m_firstZ + j - 1)) PutBit(m_rowZ.data(), j);
    }
    for (int j = 1; j < n; ++j) {
        m_scanner.ReadField(m_field);
        bool empty = false;
        const bool value = ValueOf(m_field, m_firstX + j - 1, empty);
        if (empty) continue;
        PutBit(m_rowPresent.data(), j);
        if (value) PutBit(m_rowX.data(), j);
    }
    EndRow(r);
}

// Sets the bytes of records [first, end) of the per-record bit arrays to
// their state before reading; the last part also takes the spare bytes at
// the end.  The Z and X bytes are set by the reading itself.
void PreparePart(CDataSet& data, int first, int end, bool last) noexcept
{
    const CDataSet::Index recordEnd = last ? data.Y.GetByteCount() : end / 8;
    data.Y.FillBytes(first / 8, recordEnd, 0);
    data.P.FillMissing(first / 8, recordEnd);
    data.incomplete.FillBytes(first / 8, recordEnd, 0);
}

// Reads every part of the records on all allowed threads, each thread with
// one file of its own, opened once, for all its parts.  The last part also
// checks that nothing follows the last record.
void ReadParts(const CSettings& settings, CDataSet::EReading reading, const std::vector<Qor::CCsvPart>& starts,
               std::vector<std::string>& titles, CDataSet& data, std::vector<CPartResult>& results)
{
    const int parts = static_cast<int>(starts.size());
    results.assign(static_cast<std::size_t>(parts), CPartResult());
    const int threads = std::max(1, std::min(Qor::AvailableThreads(), parts));
    std::vector<std::unique_ptr<Qor::CTextFile>> files(static_cast<std::size_t>(threads));
    for (auto& file : files) file = std::make_unique<Qor::CTextFile>();
    Qor::ParallelFor(starts.size(), threads, [&](std::size_t at, int slot) {
        const int part = static_cast<int>(at);
        CPartResult& result = results[at];
        const int first = starts[at].firstRecord;
        const bool last = part + 1 == parts;
        const int end = last ? data.nRecords : starts[at + 1].firstRecord;
        PreparePart(data, first, end, last);
        Qor::CTextFile& file = *files[static_cast<std::size_t>(slot)];
        CDataReader reader(file, data, settings.nPoa, reading, titles);
        reader.BeginPart(starts[at], last ? data.Z.GetByteCount() : data.Cell(end, 0) / 8, result);
        try {
            if (!file.IsOpen()) file.Open(settings.dataFile.GetText(), Qor::CTextFile::modeRead);
            file.Seek(starts[at].offset);
            if (!last) file.LimitReading(starts[at + 1].offset - starts[at].offset);
            reader.ReadPart(first, end);
            if (!result.failure && last && (file.IsEndOfFile() || file.GetChar() != Qor::CTextFile::kEof)) {
                result.failedRecord = data.nRecords;
                result.lineEndMissing = true;
            }
        } catch (const Qor::CException&) {
            result.failedRecord = first;
            result.failure = std::current_exception();
            result.fileFailure = true;
        }
        reader.EndPart();
    });
}

// Joins the parts' hospital runs in file order, printing each new hospital,
// up to the first record that failed; returns the part of that failure, or
// null when every part was read whole.
const CPartResult* JoinParts(std::vector<CPartResult>& results, CDataSet& data)
{
    int failedRecord = std::numeric_limits<int>::max();
    const CPartResult* failed = nullptr;
    for (const CPartResult& result : results) {
        if (result.failedRecord < failedRecord) {
            failedRecord = result.failedRecord;
            failed = &result;
        }
    }
    for (CPartResult& result : results) {
        for (CHospitalRun& run : result.runs) {
            if (run.record > failedRecord) break;
            if (data.nHospitals > 0) {
                const Qor::CString& last = data.hospitalIds[data.nHospitals - 1];
                if (static_cast<std::size_t>(last.GetLength()) == run.id.size() &&
                    std::memcmp(last.GetText(), run.id.data(), run.id.size()) == 0) {
                    run.hospital = data.nHospitals - 1;
                    continue;
                }
            }
            Qor::CString id;
            id.Assign(run.id.data(), static_cast<int>(run.id.size()));
            Qor::textOut.Printf("Hospital: %s \t record: %d / %d\n", id.GetText(), run.record, data.nRecords);
            data.hospitalStart.Add(run.record);
            data.hospitalIds.Add(id);
            run.hospital = data.nHospitals;
            ++data.nHospitals;
        }
    }
    if (failed != nullptr) return failed;
    std::vector<CKeyList*> keys;
    for (CPartResult& result : results) keys.push_back(&result.keys);
    data.keys = CKeyList();
    data.keys.Join(keys);
    return nullptr;
}

// The line of the file on which record r begins.
std::string LineText(const Qor::CString& path, int r)
{
    return "line " + std::to_string(Qor::CCsvFile::PhysicalLine(path.GetText(), static_cast<long long>(r) + 1));
}

// Throws the first failure of the reading, of its own kind, with the line
// of the record that failed.
[[noreturn]] void ThrowPartFailure(const CSettings& settings, const CPartResult& failed)
{
    if (failed.lineEndMissing) throw Qor::CException(kWrongFormat, LineText(settings.dataFile, failed.failedRecord) + kNoLineEnd);
    try {
        std::rethrow_exception(failed.failure);
    } catch (Qor::CException& error) {
        if (!failed.fileFailure) error.AddContext(LineText(settings.dataFile, failed.failedRecord));
        throw;
    }
}

// The first hospital, in file order, whose records do not follow each other.
[[noreturn]] void ThrowUngrouped(const CSettings& settings, const CDataSet& data)
{
    std::unordered_map<std::string_view, int> seen;
    for (int h = 0; h < data.nHospitals; ++h) {
        const auto [at, fresh] = seen.emplace(data.hospitalIds[h].GetView(), h);
        if (fresh) continue;
        throw Qor::CException(kUngrouped, LineText(settings.dataFile, data.hospitalStart[h]) + ": hospital " +
                                              Qor::QuoteValue(data.hospitalIds[h].GetView()) + " comes back after other hospitals (its records begin on " +
                                              LineText(settings.dataFile, data.hospitalStart[at->second]) + ")");
    }
    throw Qor::CException(kUngrouped);
}

// What the shape check found and what would fit: a line holds the key, the
// hospital ID, the outcome, the POA columns and two fields per covariate.
std::string ShapeDetail(int fields, int nPoa)
{
    if (fields == 0) return "the file is empty";
    std::string detail = std::to_string(fields) + (fields == 1 ? " field" : " fields") + " per line";
    if (fields == 1) detail += " (no comma in the first line: are the fields separated by commas?)";
    if (nPoa < 0) return detail + ", and the control file gives " + std::to_string(nPoa) + " POA columns";
    const long long least = 3LL + nPoa;
    detail += "; with " + std::to_string(nPoa) + " POA " + (nPoa == 1 ? "column" : "columns") + " a line has ";
    detail += std::to_string(least) + ", " + std::to_string(least + 2) + ", " + std::to_string(least + 4) + ", ... fields";
    if (fields < 3) return detail;
    detail += "; " + std::to_string(fields) + " fields fit ";
    const int first = (fields - 3) % 2;
    std::string fits;
    for (int k = first; k <= fields - 3 && k <= first + 8; k += 2) fits += (fits.empty() ? "" : ", ") + std::to_string(k);
    if (first + 8 < fields - 3) fits += ", ...";
    return detail + fits + " POA columns";
}

// One warning line per column group in which whole numbers other than 0 and
// 1 were read as 1, so that a coding such as 1/2 cannot pass unseen.
void CountOtherValues(const std::vector<CPartResult>& parts, CDataSet& data, CRunLog& log)
{
    static constexpr const char* kNames[kGroups] = {"Y", "POA", "Z", "X"};
    for (int group = 0; group < kGroups; ++group) {
        long long count = 0;
        for (const CPartResult& part : parts) count += part.others[group];
        data.otherValues[group] = count;
        if (count == 0) continue;
        log.Printf("Warning: %lld %s other than 0 and 1 in %s %s read as 1\n", count, count == 1 ? "value" : "values",
                   kNames[group], count == 1 ? "was" : "were");
    }
}

void LogNonMissing(const CDataSet& data, CRunLog& log)
{
    log.Printf("Number of non-missing records: %d\n", data.nNonMissing);
    log.Printf("Number of non-missing records with P = 0: %d\n", data.nNonMissingP0);
}

// Reading in one pass.  Each piece of the file is read once, by one thread,
// which checks its bytes and splits the lines that begin in it into rows of
// its own; once the pieces before it have counted their records, it places
// the rows at their records in the data set.  A piece shares at most its
// first and last byte of each bit array with its neighbours: those bytes are
// handed back and joined after every piece is placed.  Anything unusual (a
// quote, a NUL byte, a line of another shape, a value that is not
// well-formed, a file that ends inside a line) makes the reading give up, so
// that the reading in parts, with its checks and messages, takes over.

constexpr std::int64_t kOncePieceBytes = std::int64_t{1} << 20;
// Bytes read past a piece for its last line, which may go on beyond it:
// enough for the usual line, whose bytes the next piece reads again.
constexpr std::int64_t kLineSlack = std::int64_t{1} << 12;
// The header is looked for in the first bytes.
constexpr std::int64_t kHeaderBytes = std::int64_t{1} << 16;
constexpr int kNotCounted = -2;
// Pieces a reading thread may hold split but not placed before it waits.
constexpr std::size_t kMostWaiting = 8;
constexpr int kGivenUp = -1;

// The bit arrays that every record sets, and what their spare bits hold.
enum EPieceArray { kArrayY, kArrayPValues, kArrayPMissing, kArrayIncomplete, kArrayZ, kArrayXValues, kArrayXMissing, kPieceArrays };
constexpr unsigned char kSpareFill[kPieceArrays] = {0, 0, 0xFF, 0, 0, 0, 0xFF};

template <class Data>
auto& PieceArray(Data& data, int which) noexcept
{
    switch (which) {
    case kArrayY: return data.Y;
    case kArrayPValues: return data.P.values;
    case kArrayPMissing: return data.P.missing;
    case kArrayIncomplete: return data.incomplete;
    case kArrayZ: return data.Z;
    case kArrayXValues: return data.X.values;
    default: return data.X.missing;
    }
}

bool IsCellArray(int which) noexcept { return which >= kArrayZ; }

// Where a piece's records begin, what it found, and its shared bytes.
struct COncePiece {
    std::int64_t begin = 0;  // the piece's bytes, in which its lines begin
    std::int64_t end = 0;
    int firstRecord = 0;
    int records = 0;
    CEdgeByte edges[kPieceArrays][2];
};

// The rows of one piece's records, numbered from 0.
struct COnceRows {
    CDataSet data;
    int capacity = 0;  // records they can hold
};

// A reading thread's own bytes and rows, kept from one piece to the next.  A
// piece whose records cannot be placed yet, because a piece before it is
// still being read, waits with its rows, and the thread reads on.
struct COnceSlot {
    std::vector<unsigned char> bytes;
    std::vector<std::unique_ptr<COnceRows>> spare;
    std::vector<std::pair<std::size_t, std::unique_ptr<COnceRows>>> waiting;
    Qor::CTextFile unused;  // the reader's file, which lines split in place never touch
};

// An open file descriptor, closed on every way out.
class CReadOnlyFile {
public:
    // Without blocking: opening a FIFO would wait for a writer; reads of a
    // regular file never wait either way.
    explicit CReadOnlyFile(const char* path) noexcept : m_fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    CReadOnlyFile(const CReadOnlyFile&) = delete;
    CReadOnlyFile& operator=(const CReadOnlyFile&) = delete;
    ~CReadOnlyFile()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool IsOpen() const noexcept { return m_fd >= 0; }
    // The size of a regular file, or -1.
    std::int64_t RegularSize() const noexcept
    {
        struct stat status;
        if (::fstat(m_fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
        return static_cast<std::int64_t>(status.st_size);
    }
    // Reads exactly n bytes at offset into out; false on an error or an early end.
    bool ReadAt(unsigned char* out, std::size_t n, std::int64_t offset) const noexcept
    {
        while (n > 0) {
            const ssize_t got = ::pread(m_fd, out, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
            offset += got;
        }
        return true;
    }

private:
    int m_fd;
};

class COnceReader {
public:
    COnceReader(const CSettings& settings, CDataSet& data) noexcept : m_settings(settings), m_data(data) {}

    // Reads the whole file into the data set; false, with the data set to be
    // read again, when the file is not one of the usual shape.
    bool Read(std::vector<CPartResult>& results, std::vector<Qor::CCsvPart>& starts);

private:
    bool ReadHeader();
    void ReadPiece(std::size_t i, int slot);
    bool SplitPiece(const COncePiece& piece, COnceSlot& slot, COnceRows& rows, CPartResult& result, int& records);
    void PlacePiece(std::size_t i, int before, const COnceRows& rows) noexcept;
    void PlaceCounted(COnceSlot& slot);
    void WaitForFrontier(std::size_t i);
    void Count(std::size_t i, int records);
    bool RecordsBefore(std::size_t i, int& before);
    void PrepareRows(COnceRows& rows, int records);
    void JoinEdges(int which);

    const CSettings& m_settings;
    CDataSet& m_data;
    std::unique_ptr<CReadOnlyFile> m_file;
    std::int64_t m_size = 0;
    std::int64_t m_dataStart = 0;  // the first record's line
    int m_fields = 0;
    std::int64_t m_leastLine = 0;  // bytes of the shortest well-formed line, its line feed included
    int m_maxRecords = 0;
    std::vector<std::string> m_titles;
    std::vector<COncePiece> m_pieces;
    std::vector<CPartResult>* m_results = nullptr;
    // Each piece's records once split, and the records before each piece up
    // to the first piece not split yet, the frontier.
    std::mutex m_countLock;
    std::condition_variable m_frontierMoved;
    std::vector<int> m_counts;
    std::vector<int> m_before;
    std::size_t m_frontier = 0;
    std::vector<COnceSlot> m_slots;
};

// The header's fields, split at commas; false when it is not of the usual
// shape for the POA columns of the settings.
bool COnceReader::ReadHeader()
{
    std::string header;
    std::size_t lineEnd = std::string::npos;
    // The first bytes, then more while they hold no line feed.
    for (std::int64_t want = kHeaderBytes; lineEnd == std::string::npos; want *= 4) {
        const std::size_t had = header.size();
        if (static_cast<std::int64_t>(had) == m_size) return false;
        header.resize(static_cast<std::size_t>(std::min(m_size, want)));
        if (!m_file->ReadAt(reinterpret_cast<unsigned char*>(header.data()) + had, header.size() - had, static_cast<std::int64_t>(had))) return false;
        lineEnd = header.find('\n', had);
    }
    header.resize(lineEnd);
    if (header.find('"') != std::string::npos || header.find('\0') != std::string::npos) return false;
    m_dataStart = static_cast<std::int64_t>(lineEnd) + 1;
    // As a text file reads it: a carriage return before the line feed is dropped.
    if (!header.empty() && header.back() == '\r') header.pop_back();
    std::vector<std::string_view> fields;
    for (std::size_t from = 0;;) {
        const std::size_t comma = header.find(',', from);
        fields.push_back(std::string_view(header).substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    const int k = m_settings.nPoa;
    m_fields = static_cast<int>(fields.size());
    const long long covariateFields = static_cast<long long>(m_fields) - 3 - k;
    if (k < 0 || covariateFields < 0 || covariateFields % 2 != 0) return false;
    const int n = static_cast<int>(covariateFields / 2 + 1);
    m_data.nVariables = n;
    m_titles.assign(fields.begin() + 2, fields.begin() + 3 + k);
    m_data.zNames.SetSize(n);
    m_data.xNames.SetSize(n);
    m_data.zNames[0] = "ZIntercept";
    m_data.xNames[0] = "XIntercept";
    for (int j = 1; j < n; ++j) {
        const std::string_view z = fields[static_cast<std::size_t>(2 + k + j)];
        const std::string_view x = fields[static_cast<std::size_t>(2 + k + n - 1 + j)];
        m_data.zNames[j].Assign(z.data(), static_cast<int>(z.size()));
        m_data.xNames[j].Assign(x.data(), static_cast<int>(x.size()));
    }
    // Every separator, the line feed, and a digit in the outcome and each Z field.
    m_leastLine = static_cast<std::int64_t>(m_fields) + n;
    return true;
}

void COnceReader::Count(std::size_t i, int records)
{
    {
        const std::lock_guard<std::mutex> lock(m_countLock);
        m_counts[i] = records;
        for (; m_frontier < m_counts.size() && m_counts[m_frontier] != kNotCounted; ++m_frontier) {
            const int before = m_before[m_frontier];
            const int count = m_counts[m_frontier];
            const bool fits = before != kGivenUp && count != kGivenUp && count <= m_maxRecords - before;
            m_before[m_frontier + 1] = fits ? before + count : kGivenUp;
        }
    }
    m_frontierMoved.notify_all();
}

// Waits until the pieces before piece i are counted.  They were all handed
// out before it, and a piece is counted as soon as it is split, before its
// thread waits for anything, so the wait ends.
void COnceReader::WaitForFrontier(std::size_t i)
{
    std::unique_lock<std::mutex> lock(m_countLock);
    m_frontierMoved.wait(lock, [&] { return m_frontier >= i; });
}

bool COnceReader::RecordsBefore(std::size_t i, int& before)
{
    const std::lock_guard<std::mutex> lock(m_countLock);
    if (m_frontier < i) return false;
    before = m_before[i];
    return true;
}

// Rows for records [0, records) of a piece, set as a part is before reading.
void COnceReader::PrepareRows(COnceRows& rows, int records)
{
    CDataSet& data = rows.data;
    if (records > rows.capacity) {
        rows.capacity = std::max(records, 2 * rows.capacity);
        data.nVariables = m_data.nVariables;
        // The spare bits let the placing read whole words past the last row.
        const CDataSet::Index spare = 128;
        data.Y.SetSizeForOverwrite(rows.capacity + spare);
        data.P.SetSizeForOverwrite(rows.capacity + spare);
        data.incomplete.SetSizeForOverwrite(rows.capacity + spare);
        data.Z.SetSizeForOverwrite(data.Cell(rows.capacity, 0) + spare);
        data.X.SetSizeForOverwrite(data.Cell(rows.capacity, 0) + spare);
        // Only a message about a value reads the names.
        data.zNames = m_data.zNames;
        data.xNames = m_data.xNames;
    }
    PreparePart(data, 0, records, true);
}

// The room to reserve for the key text of a piece's lines, from the key of
// its first line, which begins at offset first of the bytes: keys of the
// same length are usual, and a text that grows from a guess too small
// copies itself and takes fresh pages each time it doubles.  Never more
// than the piece's bytes, which hold every key.
std::size_t KeyTextGuess(const std::vector<unsigned char>& bytes, std::int64_t first, std::int64_t pieceBytes, int lines) noexcept
{
    const auto* begin = bytes.data() + first;
    const auto* comma = static_cast<const unsigned char*>(std::memchr(begin, ',', bytes.size() - static_cast<std::size_t>(first)));
    if (comma == nullptr) return 0;
    const auto key = static_cast<std::int64_t>(comma - begin);
    return static_cast<std::size_t>(std::min(pieceBytes, key * lines));
}

// Splits the lines that begin in the piece into the slot's rows; false when
// any byte or line is not of the usual shape.
bool COnceReader::SplitPiece(const COncePiece& piece, COnceSlot& slot, COnceRows& rows, CPartResult& result, int& records)
{
    records = 0;
    // From the byte before the piece on, whose line feed would start a line in it.
    const std::int64_t from = piece.begin == m_dataStart ? piece.begin : piece.begin - 1;
    std::int64_t readEnd = std::min(m_size, piece.end + kLineSlack);
    slot.bytes.resize(static_cast<std::size_t>(readEnd - from));
    if (!m_file->ReadAt(slot.bytes.data(), slot.bytes.size(), from)) return false;
    // The bytes before the first line are those of the piece before's last
    // line, which that piece checks; every line is checked as it is found,
    // and bytes after the file's last line feed make the reading give up.
    std::int64_t line = piece.begin;
    if (piece.begin != m_dataStart) {
        const void* lineFeed = std::memchr(slot.bytes.data(), '\n', static_cast<std::size_t>(piece.end - from));
        if (lineFeed == nullptr) return true;
        line = from + (static_cast<const unsigned char*>(lineFeed) - slot.bytes.data()) + 1;
        if (line >= piece.end) return true;
    }
    const auto most = static_cast<int>((piece.end - line) / m_leastLine + 1);
    PrepareRows(rows, most);
    result.keys.Reserve(most, KeyTextGuess(slot.bytes, line - from, piece.end - line, most));
    CDataReader reader(slot.unused, rows.data, m_settings.nPoa, CDataSet::EReading::kInPlace, m_titles);
    reader.BeginPart(Qor::CCsvPart{0, 0, false}, rows.data.Z.GetByteCount(), result);
    while (line < piece.end) {
        const auto* base = reinterpret_cast<const char*>(slot.bytes.data());
        const char* begin = base + (line - from);
        const char* limit = base + (readEnd - from);
        bool clean = true;
        const char* lineFeed = FindLineFeed(begin, limit, clean);
        if (lineFeed == nullptr) {
            // A line longer than the slack: read on, as far again as the
            // line has gone, unless the file ends in it.
            if (readEnd == m_size) return false;
            const std::int64_t more = std::min(m_size, readEnd + std::max(kLineSlack, readEnd - line));
            slot.bytes.resize(static_cast<std::size_t>(more - from));
            if (!m_file->ReadAt(slot.bytes.data() + (readEnd - from), static_cast<std::size_t>(more - readEnd), readEnd)) return false;
            readEnd = more;
            continue;
        }
        if (!clean || records == most || !reader.SplitLine(records, begin, lineFeed, limit)) return false;
        ++records;
        line += lineFeed - begin + 1;
    }
    reader.EndRows(records);
    return true;
}

// Copies the piece's rows to its records and makes its hospital runs count
// records of the file.
void COnceReader::PlacePiece(std::size_t i, int before, const COnceRows& rows) noexcept
{
    COncePiece& piece = m_pieces[i];
    piece.firstRecord = before;
    piece.records = m_counts[i];
    const int n = m_data.nVariables;
    for (int which = 0; which < kPieceArrays; ++which) {
        const CDataSet::Index scale = IsCellArray(which) ? n : 1;
        PlaceBits(PieceArray(m_data, which), piece.firstRecord * scale, PieceArray(rows.data, which),
                  piece.records * scale, piece.edges[which]);
    }
    for (CHospitalRun& run : (*m_results)[i].runs) run.record += piece.firstRecord;
}

// Places the slot's waiting pieces whose records before them are counted.
// A thread that runs ahead of a slow one waits once it holds a few pieces,
// so that the rows kept stay few.
void COnceReader::PlaceCounted(COnceSlot& slot)
{
    if (slot.waiting.size() > kMostWaiting) WaitForFrontier(slot.waiting.front().first);
    for (auto at = slot.waiting.begin(); at != slot.waiting.end();) {
        int before = 0;
        if (!RecordsBefore(at->first, before)) {
            ++at;
            continue;
        }
        if (before != kGivenUp && m_counts[at->first] != kGivenUp) PlacePiece(at->first, before, *at->second);
        slot.spare.push_back(std::move(at->second));
        at = slot.waiting.erase(at);
    }
}

void COnceReader::ReadPiece(std::size_t i, int slotIndex)
{
    COnceSlot& slot = m_slots[static_cast<std::size_t>(slotIndex)];
    std::unique_ptr<COnceRows> rows;
    if (slot.spare.empty()) {
        rows = std::make_unique<COnceRows>();
    } else {
        rows = std::move(slot.spare.back());
        slot.spare.pop_back();
    }
    int records = 0;
    bool split = false;
    try {
        split = SplitPiece(m_pieces[i], slot, *rows, (*m_results)[i], records);
    } catch (const Qor::CException&) {
        split = false;
    } catch (...) {
        Count(i, kGivenUp);
        throw;
    }
    Count(i, split ? records : kGivenUp);
    slot.waiting.emplace_back(i, std::move(rows));
    PlaceCounted(slot);
}

// The shared bytes of one array, each the union of the bits that the pieces
// around it hold, and the spare bits after the last record.
void COnceReader::JoinEdges(int which)
{
    CEdgeJoin join(PieceArray(m_data, which));
    for (const COncePiece& piece : m_pieces) {
        for (const CEdgeByte& edge : piece.edges[which]) join.Add(edge);
    }
    join.Finish(kSpareFill[which]);
}

bool COnceReader::Read(std::vector<CPartResult>& results, std::vector<Qor::CCsvPart>& starts)
{
    m_file = std::make_unique<CReadOnlyFile>(m_settings.dataFile.GetText());
    if (!m_file->IsOpen()) return false;
    m_size = m_file->RegularSize();
    if (m_size <= 0 || !ReadHeader() || m_dataStart >= m_size) return false;
    const std::int64_t most = (m_size - m_dataStart) / m_leastLine;
    if (most >= std::numeric_limits<int>::max() / 2) return false;
    m_maxRecords = static_cast<int>(most);
    CDataSet& data = m_data;
    const CDataSet::Index cells = data.Cell(m_maxRecords, 0);
    data.Y.SetSizeForOverwrite(m_maxRecords);
    data.P.SetSizeForOverwrite(m_maxRecords);
    data.incomplete.SetSizeForOverwrite(m_maxRecords);
    data.Z.SetSizeForOverwrite(cells);
    data.X.SetSizeForOverwrite(cells);

    const auto count = static_cast<std::size_t>((m_size - m_dataStart + kOncePieceBytes - 1) / kOncePieceBytes);
    m_pieces.assign(count, COncePiece{});
    for (std::size_t i = 0; i < count; ++i) {
        m_pieces[i].begin = m_dataStart + static_cast<std::int64_t>(i) * kOncePieceBytes;
        m_pieces[i].end = std::min(m_size, m_pieces[i].begin + kOncePieceBytes);
    }
    results.assign(count, CPartResult());
    m_results = &results;
    m_counts.assign(count, kNotCounted);
    m_before.assign(count + 1, kNotCounted);
    m_before[0] = 0;
    m_frontier = 0;
    const int threads = std::max(1, std::min(Qor::AvailableThreads(), static_cast<int>(count)));
    m_slots = std::vector<COnceSlot>(static_cast<std::size_t>(threads));
    Qor::ParallelFor(count, threads, [this](std::size_t i, int slot) { ReadPiece(i, slot); });
    // Every piece is counted now: the pieces still waiting are placed.
    Qor::ParallelFor(m_slots.size(), threads, [this](std::size_t slot, int) { PlaceCounted(m_slots[slot]); });
    m_slots.clear();
    const int records = m_before[count];
    if (records <= 0) return false;

    data.nRecords = records;
    data.Y.Shrink(records);
    data.P.values.Shrink(records);
    data.P.missing.Shrink(records);
    data.incomplete.Shrink(records);
    data.Z.Shrink(data.Cell(records, 0));
    data.X.values.Shrink(data.Cell(records, 0));
    data.X.missing.Shrink(data.Cell(records, 0));
    for (int which = 0; which < kPieceArrays; ++which) JoinEdges(which);
    starts.clear();
    for (const COncePiece& piece : m_pieces) starts.push_back(Qor::CCsvPart{piece.firstRecord, piece.begin, false});
    return true;
}

void LogShape(const CDataSet& data, CRunLog& log)
{
    log.Printf("Number of records: %d\n", data.nRecords);
    log.Printf("Number of variables: %d\n", data.nVariables);
}

void PrepareHospitals(CDataSet& data)
{
    data.hospitalStart.Reserve(kReservedHospitals);
    data.hospitalIds.Reserve(kReservedHospitals);
    data.hospitalStart.SetCount(0);
    data.hospitalIds.SetCount(0);
    data.nHospitals = 0;
}

// The reading in parts: the opening scan checks the shape and counts the
// records, then the parts are read each from its own place.
void ReadInParts(const CSettings& settings, CRunLog& log, CDataSet::EReading reading, CDataSet& data,
                 std::vector<CPartResult>& parts, std::vector<Qor::CCsvPart>& starts)
{
    Qor::CCsvFile file(settings.dataFile.GetText());
    const int k = settings.nPoa;
    const long long covariateFields = static_cast<long long>(file.GetFieldCount()) - 3 - k;
    if (k < 0 || covariateFields < 0 || covariateFields % 2 != 0) {
        throw Qor::CException("Wrong number of POA indicators in definition file", ShapeDetail(file.GetFieldCount(), k));
    }
    data.nRecords = file.GetRecordCount();
    data.nVariables = static_cast<int>(covariateFields / 2 + 1);
    LogShape(data, log);

    const CDataSet::Index cells = data.Cell(data.nRecords, 0);
    if (data.nRecords > 0) {
        // Each part of the reading sets its own bytes first.
        data.Y.SetSizeForOverwrite(data.nRecords);
        data.Z.SetSizeForOverwrite(cells);
        data.P.SetSizeForOverwrite(data.nRecords);
        data.X.SetSizeForOverwrite(cells);
        data.incomplete.SetSizeForOverwrite(data.nRecords);
    } else {
        data.Y.SetSize(data.nRecords);
        data.Z.SetSize(cells);
        data.P.SetSize(data.nRecords);
        data.X.SetSize(cells);
    }
    PrepareHospitals(data);
    data.zNames.SetSize(data.nVariables);
    data.xNames.SetSize(data.nVariables);

    std::vector<std::string> titles;
    CDataReader header(file, data, k, reading, titles);
    header.ReadHeader();
    Qor::textOut << "Reading data..." << Qor::endr;
    starts = file.GetParts();
    if (data.nRecords > 0) {
        ReadParts(settings, reading, starts, titles, data, parts);
    } else if (file.IsEndOfFile() || file.GetChar() != Qor::CTextFile::kEof) {
        throw Qor::CException(kWrongFormat, LineText(settings.dataFile, 0) + kNoLineEnd);
    }
    file.Close();
}

}  // namespace

void CDataSet::Read(const CSettings& settings, CRunLog& log, EReading reading)
{
    try {
        ReadFile(settings, log, reading);
    } catch (Qor::CException& error) {
        error.Locate("data file " + std::string(settings.dataFile.GetText()));
        throw;
    }
}

void CDataSet::ReadFile(const CSettings& settings, CRunLog& log, EReading reading)
{
    Qor::textOut << "Opening data file..." << Qor::endr;
    std::vector<CPartResult> parts;
    std::vector<Qor::CCsvPart> starts;
    if (reading == EReading::kInPlace && COnceReader(settings, *this).Read(parts, starts)) {
        LogShape(*this, log);
        PrepareHospitals(*this);
        Qor::textOut << "Reading data..." << Qor::endr;
    } else {
        ReadInParts(settings, log, reading, *this, parts, starts);
    }
    if (const CPartResult* failed = JoinParts(parts, *this)) ThrowPartFailure(settings, *failed);
    Qor::CArray<Qor::CString> sortedIds(hospitalIds);
    SortNames(sortedIds);
    if (HasDuplicateNeighbours(sortedIds)) ThrowUngrouped(settings, *this);
    log.Printf("Number of hospitals: %d\n", nHospitals);
    CountOtherValues(parts, *this, log);

    hospitalStart.Add(nRecords);
    hospitalStart.SetCapacity(hospitalStart.GetCount(), true);
    hospitalIds.SetCapacity(hospitalIds.GetCount(), true);
    hospitalSize.SetSize(nHospitals);
    for (int h = 0; h < nHospitals; ++h) hospitalSize[h] = hospitalStart[h + 1] - hospitalStart[h];
    if (nRecords > 0) {
        // The parts counted their complete records as they read them.
        log.Printf("Counting non missing records:\n");
        nNonMissing = 0;
        nNonMissingP0 = 0;
        for (const CPartResult& part : parts) {
            nNonMissing += part.nonMissing;
            nNonMissingP0 += part.nonMissingP0;
        }
        LogNonMissing(*this, log);
    } else {
        CountNonMissing(log);
    }
}

int CDataSet::HospitalOf(int r) const noexcept
{
    const int* starts = hospitalStart.GetData();
    return static_cast<int>(std::upper_bound(starts, starts + nHospitals, r) - starts) - 1;
}

void CDataSet::EliminateColumns(const Qor::CArray<unsigned char>& keep, CRunLog& log)
{
    log.Printf("Eliminating columns:\n");
    int kept = 0;
    for (int j = 0; j < nVariables; ++j) {
        if (keep[j] != 0) ++kept;
        else log.Printf("%s\t%s\n", zNames[j].GetText(), xNames[j].GetText());
    }
    if (kept == nVariables) {
        log.Printf("none\n");
        return;
    }
    const Index cells = static_cast<Index>(nRecords) * kept;
    Qor::CBitArray newZ;
    if (cells > 0) newZ.SetSize(cells);
    Qor::CMaskedBitArray newX;
    newX.SetSize(cells);
    for (int r = 0; r < nRecords; ++r) {
        Index d = static_cast<Index>(r) * kept;
        for (int j = 0; j < nVariables; ++j) {
            if (keep[j] == 0) continue;
            const Index s = Cell(r, j);
            newZ.PutBit(d, Z.GetBit(s));
            newX.values.PutBit(d, X.values.GetBit(s));
            newX.missing.PutBit(d, X.missing.GetBit(s));
            ++d;
        }
    }
    Z.Swap(newZ);
    X.Swap(newX);
    int next = 0;
    for (int j = 0; j < nVariables; ++j) {
        if (keep[j] == 0) continue;
        if (next != j) {
            zNames[next] = zNames[j];
            xNames[next] = xNames[j];
        }
        ++next;
    }
    zNames.SetCapacity(kept, true);
    xNames.SetCapacity(kept, true);
    zNames.SetCount(kept);
    xNames.SetCount(kept);
    nVariables = kept;
    log.Printf("Number of variables: %d\n", kept);
    CountNonMissing(log);
}

void CDataSet::CountNonMissing(CRunLog& log)
{
    log.Printf("Counting non missing records:\n");
    incomplete.SetSize(nRecords);
    // Blocks of whole bytes of the incomplete bits, counted on all threads.
    constexpr int kBlock = 1 << 16;
    const auto blocks = static_cast<std::size_t>((nRecords + kBlock - 1) / kBlock);
    std::vector<std::pair<int, int>> counts(blocks);
    Qor::ParallelFor(blocks, Qor::AvailableThreads(), [&](std::size_t b, int) {
        const int first = static_cast<int>(b) * kBlock;
        const int end = std::min(first + kBlock, nRecords);
        for (int r = first; r < end; ++r) {
            const bool missing =
                P.missing.GetBit(r) || (nVariables > 0 && X.missing.AnySet(Cell(r, 0), nVariables));
            incomplete.PutBit(r, missing);
            if (missing) continue;
            ++counts[b].first;
            if (!P.values.GetBit(r)) ++counts[b].second;
        }
    });
    nNonMissing = 0;
    nNonMissingP0 = 0;
    for (const auto& count : counts) {
        nNonMissing += count.first;
        nNonMissingP0 += count.second;
    }
    LogNonMissing(*this, log);
}
