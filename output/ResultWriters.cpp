// ResultWriters.cpp - the hospital results file and the record results file
#include "ResultWriters.h"

#include <string>

#include "CDataSet.h"
#include "CFieldScanner.h"
#include "CRates.h"
#include "CTextFile.h"
#include "CsvField.h"

namespace {

void WriteBit(Qor::CTextFile& file, bool bit) { file.PutChar(bit ? '1' : '0'); }

void WriteRecordHeader(Qor::CTextFile& file, const CDataSet& data)
{
    file << "Key,HospId,Y,Y|Z,Y|X,\"Y|X,P=0\",\"Y|X,P=0 MCMC\",P,P|X";
    for (int j = 0; j < data.nVariables; ++j) {
        file << Qor::endf;
        WriteTextField(file, data.zNames[j]);
    }
    for (int j = 0; j < data.nVariables; ++j) {
        file << Qor::endf;
        WriteTextField(file, data.xNames[j]);
    }
    file << Qor::endr;
}

void WriteRecordLine(Qor::CTextFile& file, const CDataSet& data, const CRecordRates& rates, int r,
                     const Qor::CString& key)
{
    WriteTextField(file, key);
    file << Qor::endf;
    WriteTextField(file, data.hospitalIds[data.recordHospital[r]]);
    file << Qor::endf;
    WriteBit(file, data.Y.GetBit(r));
    file << Qor::endf;
    WriteFigure(file, rates.rateYGivenZ[r]);
    file << Qor::endf;
    WriteFigure(file, rates.rateYGivenX[r]);
    file << Qor::endf;
    WriteFigure(file, rates.rateYGivenXP0[r]);
    file << Qor::endf;
    WriteFigure(file, rates.rateYGivenXP0Mcmc[r]);
    file << Qor::endf;
    if (!data.P.missing.GetBit(r)) WriteBit(file, data.P.values.GetBit(r));
    file << Qor::endf;
    WriteFigure(file, rates.ratePGivenX[r]);
    const CDataSet::Index row = data.Cell(r, 0);
    for (int j = 0; j < data.nVariables; ++j) {
        file << Qor::endf;
        WriteBit(file, data.Z.GetBit(row + j));
    }
    for (int j = 0; j < data.nVariables; ++j) {
        file << Qor::endf;
        if (!data.X.missing.GetBit(row + j)) WriteBit(file, data.X.values.GetBit(row + j));
    }
    file << Qor::endr;
}

}  // namespace

void WriteHospitalResults(const Qor::CString& path, const CHospitalRates& rates)
{
    Qor::CTextFile file;
    file.Open(path.GetText(), Qor::CTextFile::modeWrite);
    file << "HospitalID,Y,Y|Z,Y|X,\"Y,P=0\",\"Y|X,P=0\",\"Y|X,P=0 MCMC\"" << Qor::endr;
    for (int h = 0; h < rates.hospitalIds.GetCount(); ++h) {
        WriteTextField(file, rates.hospitalIds[h]);
        for (const auto* figure : {&rates.rateY, &rates.rateYGivenZ, &rates.rateYGivenX, &rates.rateYP0,
                                   &rates.rateYGivenXP0, &rates.rateYGivenXP0Mcmc}) {
            file << Qor::endf;
            WriteFigure(file, (*figure)[h]);
        }
        file << Qor::endr;
    }
    file.Close();
}

void WriteRecordResults(const Qor::CString& path, const Qor::CString& dataFile, const CDataSet& data,
                        const CRecordRates& rates)
{
    Qor::CTextFile file;
    file.Open(path.GetText(), Qor::CTextFile::modeWrite);
    Qor::CTextFile input;
    input.Open(dataFile.GetText(), Qor::CTextFile::modeRead);
    WriteRecordHeader(file, data);
    // Keys are found with the reader's quote rules, so a quoted line feed
    // inside a field cannot pair a key with the wrong record.
    CFieldScanner scanner(input);
    scanner.SkipRecord();
    std::string field;
    Qor::CString key;
    for (int r = 0; r < data.nRecords; ++r) {
        if (scanner.ReadField(field) != '\n') scanner.SkipRecord();
        key.Assign(field.data(), static_cast<int>(field.size()));
        WriteRecordLine(file, data, rates, r, key);
    }
    file.Close();
    input.Close();
}
