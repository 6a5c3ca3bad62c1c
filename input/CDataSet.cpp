// CDataSet.cpp - data file reader, column elimination and missing-value counts
#include "CDataSet.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "CException.h"
#include "CFieldScanner.h"
#include "NameSearch.h"
#include "ParallelFor.h"
#include "RunLog.h"
#include "ThreadCount.h"

namespace {

constexpr int kReservedHospitals = 10000;

// The first record of each run of equal hospital IDs within a part.
struct CHospitalRun {
    int record;
    std::string id;
};

// What reading one part found: its hospital runs and its first failure.
struct CPartResult {
    std::vector<CHospitalRun> runs;
    CKeyList keys;
    int failedRecord = std::numeric_limits<int>::max();
    const char* failure = nullptr;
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

// Reads records of the data file into a data set: the header from the
// caller's file, the records of one part from a file of its own.
class CDataReader {
public:
    CDataReader(Qor::CTextFile& file, CDataSet& data, int nPoa) noexcept : m_file(file), m_scanner(file), m_data(data), m_nPoa(nPoa) {}

    void ReadHeader();
    // Reads records [first, end); stops at the first record that is not well-formed.
    void ReadPart(int first, int end, CPartResult& result);

private:
    void ReadRecord(int r);
    void ReadRecordSlowly(int r);
    void ParseLine(int r, const char* begin, const char* end);
    bool ReadBit();
    void NoteHospital(int r, const char* id, std::size_t size);
    void ReadPoa(int r);
    void SetPoa(int r, bool present, int empty);
    static bool BitOf(CSpan field);
    static bool IsEmptyOrNonzero(CSpan field, bool& empty);

    Qor::CTextFile& m_file;
    CFieldScanner m_scanner;
    CDataSet& m_data;
    int m_nPoa;
    std::string m_field;
    CPartResult* m_result = nullptr;
    std::vector<std::uint64_t> m_rowZ;        // the line's Z bits
    std::vector<std::uint64_t> m_rowX;        // its X value bits
    std::vector<std::uint64_t> m_rowPresent;  // its X entries that are not missing
};

void CDataReader::ReadHeader()
{
    for (int i = 0; i < 3 + m_nPoa; ++i) m_scanner.SkipField();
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

void CDataReader::ReadPart(int first, int end, CPartResult& result)
{
    m_result = &result;
    try {
        for (int r = first; r < end; ++r) {
            result.failedRecord = r;
            ReadRecord(r);
        }
        result.failedRecord = std::numeric_limits<int>::max();
    } catch (const Qor::CException& error) {
        result.failure = error.GetMessage();
    }
}

void CDataReader::NoteHospital(int r, const char* id, std::size_t size)
{
    std::vector<CHospitalRun>& runs = m_result->runs;
    if (!runs.empty() && runs.back().id.size() == size && std::memcmp(runs.back().id.data(), id, size) == 0) return;
    runs.push_back({r, std::string(id, size)});
}

// Most lines hold no quote and lie whole in the buffer: they are split in
// place.  Any other record is read field by field with the quote rules.
void CDataReader::ReadRecord(int r)
{
    const unsigned char* p = nullptr;
    const std::size_t n = m_file.Peek(p);
    const auto* lineEnd = n != 0 ? static_cast<const unsigned char*>(std::memchr(p, '\n', n)) : nullptr;
    if (lineEnd == nullptr || std::memchr(p, '"', static_cast<std::size_t>(lineEnd - p)) != nullptr) {
        ReadRecordSlowly(r);
        return;
    }
    ParseLine(r, reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(lineEnd));
    m_file.Consume(static_cast<std::size_t>(lineEnd - p) + 1);
}

// An outcome or Z field: a token that must begin with an integer.
bool CDataReader::BitOf(CSpan field)
{
    if (field.Size() == 1 && (*field.begin == '0' || *field.begin == '1')) return *field.begin == '1';
    std::string text(field.begin, field.Size());
    TrimField(text);
    if (!BeginsWithInteger(text)) throw Qor::CException("Data wrong format");
    return IsNonzeroInteger(text);
}

// A POA or X field: empty (missing) after trimming, or an integer whose value
// counts as nonzero or not.
bool CDataReader::IsEmptyOrNonzero(CSpan field, bool& empty)
{
    if (field.Size() == 1 && (*field.begin == '0' || *field.begin == '1')) {
        empty = false;
        return *field.begin == '1';
    }
    const CSpan trimmed = field.Trimmed();
    empty = trimmed.Size() == 0;
    return !empty && IsNonzeroInteger(std::string(trimmed.begin, trimmed.Size()));
}

void CDataReader::ParseLine(int r, const char* begin, const char* end)
{
    const char* p = begin;
    auto next = [&]() noexcept {
        const char* start = p;
        while (p < end && *p != ',') ++p;
        const CSpan field{start, p};
        if (p < end) ++p;
        return field;
    };
    const CSpan key = next();
    m_result->keys.Add(std::string_view(key.begin, key.Size()));
    const CSpan hospital = next();
    NoteHospital(r, hospital.begin, hospital.Size());
    if (BitOf(next())) m_data.Y.SetBit(r);
    bool present = false;
    int emptyCount = 0;
    for (int i = 0; i < m_nPoa; ++i) {
        bool empty = false;
        if (IsEmptyOrNonzero(next(), empty)) present = true;
        emptyCount += empty ? 1 : 0;
    }
    SetPoa(r, present, emptyCount);
    // The row's bits are gathered in words and stored once: a store through
    // the byte arrays on every field would make the compiler reload them.
    const int n = m_data.nVariables;
    const int words = (n + 63) / 64;
    m_rowZ.assign(static_cast<std::size_t>(words), 0);
    m_rowX.assign(static_cast<std::size_t>(words), 0);
    m_rowPresent.assign(static_cast<std::size_t>(words), 0);
    std::uint64_t* z = m_rowZ.data();
    std::uint64_t* x = m_rowX.data();
    std::uint64_t* known = m_rowPresent.data();
    const auto put = [](std::uint64_t* row, int j) noexcept { row[j >> 6] |= std::uint64_t{1} << (j & 63); };
    put(z, 0);
    put(x, 0);
    put(known, 0);
    // Nearly every covariate field is a single 0 or 1 (or, for X, empty):
    // those are taken without looking for the field's end.
    auto single = [&]() noexcept { return (*p == '0' || *p == '1') && (p + 1 == end || p[1] == ','); };
    for (int j = 1; j < n; ++j) {
        bool bit = false;
        if (p < end && single()) {
            bit = *p == '1';
            p += p + 1 == end ? 1 : 2;
        } else {
            bit = BitOf(next());
        }
        if (bit) put(z, j);
    }
    for (int j = 1; j < n; ++j) {
        bool empty = false;
        bool value = false;
        if (p < end && single()) {
            value = *p == '1';
            p += p + 1 == end ? 1 : 2;
        } else if (p < end && *p == ',') {
            empty = true;
            ++p;
        } else {
            value = IsEmptyOrNonzero(next(), empty);
        }
        if (empty) continue;
        put(known, j);
        if (value) put(x, j);
    }
    const CDataSet::Index row = m_data.Cell(r, 0);
    m_data.Z.SetRow(row, n, z);
    m_data.X.values.SetRow(row, n, x);
    m_data.X.missing.ClearRow(row, n, known);
}

// An outcome or Z field read with the quote rules.
bool CDataReader::ReadBit()
{
    m_scanner.ReadField(m_field);
    TrimField(m_field);
    if (!BeginsWithInteger(m_field)) throw Qor::CException("Data wrong format");
    return IsNonzeroInteger(m_field);
}

// P is known when its status is recorded: with one indicator when it is not
// empty, with several when none is empty or any of them is nonzero.
void CDataReader::SetPoa(int r, bool present, int empty)
{
    const bool known = m_nPoa > 0 && (empty == 0 || present);
    if (!known) return;
    m_data.P.missing.ClearBit(r);
    if (present) m_data.P.values.SetBit(r);
}

void CDataReader::ReadPoa(int r)
{
    bool present = false;
    int empty = 0;
    for (int i = 0; i < m_nPoa; ++i) {
        m_scanner.ReadField(m_field);
        TrimField(m_field);
        if (m_field.empty()) {
            ++empty;
        } else if (IsNonzeroInteger(m_field)) {
            present = true;
        }
    }
    SetPoa(r, present, empty);
}

void CDataReader::ReadRecordSlowly(int r)
{
    m_scanner.ReadField(m_field);
    m_result->keys.Add(m_field);
    m_scanner.ReadField(m_field);
    NoteHospital(r, m_field.data(), m_field.size());
    if (ReadBit()) m_data.Y.SetBit(r);
    ReadPoa(r);
    const int n = m_data.nVariables;
    const CDataSet::Index row = m_data.Cell(r, 0);
    m_data.Z.SetBit(row);
    for (int j = 1; j < n; ++j) {
        if (ReadBit()) m_data.Z.SetBit(row + j);
    }
    m_data.X.values.SetBit(row);
    m_data.X.missing.ClearBit(row);
    for (int j = 1; j < n; ++j) {
        m_scanner.ReadField(m_field);
        TrimField(m_field);
        if (m_field.empty()) continue;
        m_data.X.missing.ClearBit(row + j);
        if (IsNonzeroInteger(m_field)) m_data.X.values.SetBit(row + j);
    }
}

// Sets the bit arrays' bytes of records [first, end) to their state before
// reading; the last part also takes the spare bytes at the end.
void PreparePart(CDataSet& data, int first, int end, bool last) noexcept
{
    const auto cellByte = [&](int r) { return data.Cell(r, 0) / 8; };
    const CDataSet::Index recordEnd = last ? data.Y.GetByteCount() : end / 8;
    const CDataSet::Index cellEnd = last ? data.Z.GetByteCount() : cellByte(end);
    data.Y.FillBytes(first / 8, recordEnd, 0);
    data.P.FillMissing(first / 8, recordEnd);
    data.Z.FillBytes(cellByte(first), cellEnd, 0);
    data.X.FillMissing(cellByte(first), cellEnd);
}

// Reads every part of the records on its own file, on all allowed threads.
// The last part also checks that nothing follows the last record.
void ReadParts(const CSettings& settings, const std::vector<Qor::CCsvPart>& starts, CDataSet& data,
               std::vector<CPartResult>& results)
{
    const int parts = static_cast<int>(starts.size());
    results.assign(static_cast<std::size_t>(parts), CPartResult());
    Qor::ParallelFor(starts.size(), Qor::AvailableThreads(), [&](std::size_t at, int) {
        const int part = static_cast<int>(at);
        CPartResult& result = results[at];
        const int first = starts[at].firstRecord;
        const int end = part + 1 < parts ? starts[at + 1].firstRecord : data.nRecords;
        const bool last = part + 1 == parts;
        PreparePart(data, first, end, last);
        try {
            Qor::CTextFile file;
            file.Open(settings.dataFile.GetText(), Qor::CTextFile::modeRead);
            file.Seek(starts[at].offset);
            CDataReader reader(file, data, settings.nPoa);
            reader.ReadPart(first, end, result);
            if (result.failure == nullptr && last && (file.IsEndOfFile() || file.GetChar() != Qor::CTextFile::kEof)) {
                result.failedRecord = data.nRecords;
                result.failure = "Data wrong format";
            }
        } catch (const Qor::CException& error) {
            result.failedRecord = first;
            result.failure = error.GetMessage() != nullptr ? error.GetMessage() : "";
        }
    });
}

// Joins the parts' hospital runs in file order, printing each new hospital,
// up to the first record that failed; then reports that failure.
void JoinParts(const std::vector<CPartResult>& results, CDataSet& data)
{
    int failedRecord = std::numeric_limits<int>::max();
    const char* failure = nullptr;
    for (const CPartResult& result : results) {
        if (result.failedRecord < failedRecord) {
            failedRecord = result.failedRecord;
            failure = result.failure;
        }
    }
    for (const CPartResult& result : results) {
        for (const CHospitalRun& run : result.runs) {
            if (run.record > failedRecord) break;
            if (data.nHospitals > 0) {
                const Qor::CString& last = data.hospitalIds[data.nHospitals - 1];
                if (static_cast<std::size_t>(last.GetLength()) == run.id.size() &&
                    std::memcmp(last.GetText(), run.id.data(), run.id.size()) == 0) {
                    continue;
                }
            }
            Qor::CString id;
            id.Assign(run.id.data(), static_cast<int>(run.id.size()));
            PrintfTo(Qor::textOut, "Hospital: %s \t record: %d / %d\n", id.GetText(), run.record, data.nRecords);
            data.hospitalStart.Add(run.record);
            data.hospitalIds.Add(id);
            ++data.nHospitals;
        }
    }
    if (failedRecord == std::numeric_limits<int>::max()) {
        std::vector<const CKeyList*> keys;
        for (const CPartResult& result : results) keys.push_back(&result.keys);
        data.keys.Join(keys);
        return;
    }
    if (failure == nullptr || *failure == '\0') throw Qor::CFileException();
    throw Qor::CException(failure);
}

// True when any of count bits from bit first on is set.
bool AnyBitSet(const Qor::CBitArray& bits, Qor::CBitArray::Index first, int count) noexcept
{
    const unsigned char* bytes = bits.GetBytes();
    Qor::CBitArray::Index i = first;
    const Qor::CBitArray::Index end = first + count;
    for (; i < end && (i & 7) != 0; ++i) {
        if (bits.GetBit(i)) return true;
    }
    for (; i + 8 <= end; i += 8) {
        if (bytes[i >> 3] != 0) return true;
    }
    for (; i < end; ++i) {
        if (bits.GetBit(i)) return true;
    }
    return false;
}

}  // namespace

void CDataSet::Read(const CSettings& settings)
{
    Qor::textOut << "Opening data file..." << Qor::endr;
    Qor::CCsvFile file(settings.dataFile.GetText());
    const int k = settings.nPoa;
    const long long covariateFields = static_cast<long long>(file.GetFieldCount()) - 3 - k;
    if (k < 0 || covariateFields < 0 || covariateFields % 2 != 0) {
        throw Qor::CException("Wrong number of POA indicators in definition file");
    }
    nRecords = file.GetRecordCount();
    nVariables = static_cast<int>(covariateFields / 2 + 1);
    LogPrintf("Number of records: %d\n", nRecords);
    LogPrintf("Number of variables: %d\n", nVariables);

    const Index cells = static_cast<Index>(nRecords) * nVariables;
    if (nRecords > 0) {
        // Each part of the reading sets its own bytes first.
        Y.SetSizeForOverwrite(nRecords);
        Z.SetSizeForOverwrite(cells);
        P.SetSizeForOverwrite(nRecords);
        X.SetSizeForOverwrite(cells);
    } else {
        Y.SetSize(nRecords);
        Z.SetSize(cells);
        P.SetSize(nRecords);
        X.SetSize(cells);
    }
    hospitalStart.Reserve(kReservedHospitals);
    hospitalIds.Reserve(kReservedHospitals);
    hospitalStart.SetCount(0);
    hospitalIds.SetCount(0);
    recordHospital.SetSize(nRecords);
    zNames.SetSize(nVariables);
    xNames.SetSize(nVariables);

    CDataReader header(file, *this, k);
    header.ReadHeader();
    Qor::textOut << "Reading data..." << Qor::endr;
    nHospitals = 0;
    std::vector<CPartResult> parts;
    if (nRecords > 0) {
        ReadParts(settings, file.GetParts(), *this, parts);
    } else if (file.IsEndOfFile() || file.GetChar() != Qor::CTextFile::kEof) {
        throw Qor::CException("Data wrong format");
    }
    JoinParts(parts, *this);
    Qor::CArray<Qor::CString> sortedIds(hospitalIds);
    SortNames(sortedIds);
    if (HasDuplicateNeighbours(sortedIds)) throw Qor::CException("Data must be grouped by hospital ID");
    LogPrintf("Number of hospitals: %d\n", nHospitals);

    hospitalStart.Add(nRecords);
    hospitalStart.SetCapacity(hospitalStart.GetCount(), true);
    hospitalIds.SetCapacity(hospitalIds.GetCount(), true);
    hospitalSize.SetSize(nHospitals);
    for (int h = 0; h < nHospitals; ++h) {
        hospitalSize[h] = hospitalStart[h + 1] - hospitalStart[h];
        for (int r = hospitalStart[h]; r < hospitalStart[h + 1]; ++r) recordHospital[r] = h;
    }
    CountNonMissing();
    file.Close();
}

void CDataSet::EliminateColumns(const Qor::CArray<unsigned char>& keep)
{
    LogPrintf("Eliminating columns:\n");
    int kept = 0;
    for (int j = 0; j < nVariables; ++j) {
        if (keep[j] != 0) ++kept;
        else LogPrintf("%s\t%s\n", zNames[j].GetText(), xNames[j].GetText());
    }
    if (kept == nVariables) {
        LogPrintf("none\n");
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
    LogPrintf("Number of variables: %d\n", kept);
    CountNonMissing();
}

void CDataSet::CountNonMissing()
{
    LogPrintf("Counting non missing records:\n");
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
                P.missing.GetBit(r) || (nVariables > 0 && AnyBitSet(X.missing, Cell(r, 0), nVariables));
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
    LogPrintf("Number of non-missing records: %d\n", nNonMissing);
    LogPrintf("Number of non-missing records with P = 0: %d\n", nNonMissingP0);
}
