// CDataSet.cpp - data file reader, column elimination and missing-value counts
#include "CDataSet.h"

#include <limits>
#include <string>

#include "CException.h"
#include "CFieldScanner.h"
#include "NameSearch.h"
#include "RunLog.h"

namespace {

constexpr int kReservedHospitals = 10000;

// Reads the records of an opened data file into a data set.
class CDataReader {
public:
    CDataReader(Qor::CTextFile& file, CDataSet& data, int nPoa) noexcept : m_scanner(file), m_data(data), m_nPoa(nPoa) {}

    void ReadHeader();
    void ReadRecord(int r);

private:
    bool ReadBit();
    void ReadHospital(int r);
    void ReadPoa(int r);

    CFieldScanner m_scanner;
    CDataSet& m_data;
    int m_nPoa;
    std::string m_field;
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

// An outcome or Z field: a token that must begin with an integer.
bool CDataReader::ReadBit()
{
    m_scanner.ReadField(m_field);
    TrimField(m_field);
    if (!BeginsWithInteger(m_field)) throw Qor::CException("Data wrong format");
    return IsNonzeroInteger(m_field);
}

void CDataReader::ReadHospital(int r)
{
    m_scanner.ReadField(m_field);
    const int last = m_data.nHospitals - 1;
    if (last >= 0) {
        const Qor::CString& id = m_data.hospitalIds[last];
        if (static_cast<std::size_t>(id.GetLength()) == m_field.size() &&
            std::memcmp(id.GetText(), m_field.data(), m_field.size()) == 0) {
            return;
        }
    }
    Qor::CString id;
    id.Assign(m_field.data(), static_cast<int>(m_field.size()));
    PrintfTo(Qor::textOut, "Hospital: %s \t record: %d / %d\n", id.GetText(), r, m_data.nRecords);
    m_data.hospitalStart.Add(r);
    m_data.hospitalIds.Add(id);
    ++m_data.nHospitals;
}

// P is known when its status is recorded: with one indicator when it is not
// empty, with several when none is empty or any of them is nonzero.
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
    const bool known = m_nPoa > 0 && (empty == 0 || present);
    if (!known) return;
    m_data.P.missing.ClearBit(r);
    if (present) m_data.P.values.SetBit(r);
}

void CDataReader::ReadRecord(int r)
{
    m_scanner.SkipField();
    ReadHospital(r);
    m_data.recordHospital[r] = m_data.nHospitals - 1;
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
    Y.SetSize(nRecords);
    Z.SetSize(cells);
    P.SetSize(nRecords);
    X.SetSize(cells);
    hospitalStart.Reserve(kReservedHospitals);
    hospitalIds.Reserve(kReservedHospitals);
    hospitalStart.SetCount(0);
    hospitalIds.SetCount(0);
    recordHospital.SetSize(nRecords);
    zNames.SetSize(nVariables);
    xNames.SetSize(nVariables);

    CDataReader reader(file, *this, k);
    reader.ReadHeader();
    Qor::textOut << "Reading data..." << Qor::endr;
    nHospitals = 0;
    for (int r = 0; r < nRecords; ++r) reader.ReadRecord(r);

    if (file.IsEndOfFile() || file.GetChar() != Qor::CTextFile::kEof) throw Qor::CException("Data wrong format");
    Qor::CArray<Qor::CString> sortedIds(hospitalIds);
    SortNames(sortedIds);
    if (HasDuplicateNeighbours(sortedIds)) throw Qor::CException("Data must be grouped by hospital ID");
    LogPrintf("Number of hospitals: %d\n", nHospitals);

    hospitalStart.Add(nRecords);
    hospitalStart.SetCapacity(hospitalStart.GetCount(), true);
    hospitalIds.SetCapacity(hospitalIds.GetCount(), true);
    hospitalSize.SetSize(nHospitals);
    for (int h = 0; h < nHospitals; ++h) hospitalSize[h] = hospitalStart[h + 1] - hospitalStart[h];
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
    nNonMissing = 0;
    nNonMissingP0 = 0;
    for (int r = 0; r < nRecords; ++r) {
        const bool missing = P.missing.GetBit(r) || (nVariables > 0 && AnyBitSet(X.missing, Cell(r, 0), nVariables));
        incomplete.PutBit(r, missing);
        if (missing) continue;
        ++nNonMissing;
        if (!P.values.GetBit(r)) ++nNonMissingP0;
    }
    LogPrintf("Number of non-missing records: %d\n", nNonMissing);
    LogPrintf("Number of non-missing records with P = 0: %d\n", nNonMissingP0);
}
