// CDataSet.h - the patient-level data of a run, packed one bit per value
//
// Records, variables and hospitals are numbered from 0 in file order; variable
// 0 is the intercept.  A records-by-variables matrix is one bit array in which
// entry (r, j) is bit r * nVariables + j, indexed in 64 bits.  A missing value
// is a separate flag bit; the imputation overwrites value bits of missing
// entries, never a flag.
#pragma once

#include "library/CArray.h"
#include "library/CBitArray.h"
#include "input/CKeyList.h"
#include "input/CSettings.h"
#include "library/CString.h"

class CRunLog;

class CDataSet {
public:
    using Index = Qor::CBitArray::Index;

    // How the lines are read: the usual lines split in place, every other one
    // field by field with the quote rules; or every line field by field, the
    // reference that the reading in place is tested against.
    enum class EReading { kInPlace, kFieldByField };

    // Reads the data file named by settings.dataFile with settings.nPoa POA
    // indicator columns, then counts the incomplete records; the counts go to
    // the log, the progress lines to the console.
    void Read(const CSettings& settings, CRunLog& log, EReading reading = EReading::kInPlace);
    // Drops every variable whose keep byte is 0 (keep has nVariables entries)
    // and logs the dropped ones.
    void EliminateColumns(const Qor::CArray<unsigned char>& keep, CRunLog& log);
    // Rebuilds incomplete, nNonMissing and nNonMissingP0 and logs them.
    void CountNonMissing(CRunLog& log);

    Index Cell(int r, int j) const noexcept { return static_cast<Index>(r) * nVariables + j; }
    // The hospital of record r, found among the hospitals' first records.
    int HospitalOf(int r) const noexcept;

    int nHospitals = 0;
    int nRecords = 0;
    int nVariables = 0;
    Qor::CBitArray Y;
    Qor::CBitArray Z;
    Qor::CMaskedBitArray P;
    Qor::CMaskedBitArray X;
    Qor::CArray<Qor::CString> hospitalIds;
    // Each hospital's first record, and a last entry of nRecords.
    Qor::CArray<int> hospitalStart;
    Qor::CArray<int> hospitalSize;
    Qor::CArray<Qor::CString> zNames;
    Qor::CArray<Qor::CString> xNames;
    Qor::CBitArray incomplete;
    int nNonMissing = 0;
    int nNonMissingP0 = 0;
    // Whole numbers other than 0 and 1 that were read as 1, per column group.
    enum EColumnGroup { kOutcomeColumn, kPoaColumns, kZColumns, kXColumns, kColumnGroups };
    long long otherValues[kColumnGroups] = {};
    // The key of every record, kept from the reading for the record results,
    // so that they need not read the data file a second time.
    CKeyList keys;

private:
    void ReadFile(const CSettings& settings, CRunLog& log, EReading reading);
};
