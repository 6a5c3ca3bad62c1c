// DataSetReading.h - reading a data file in a test and describing all that the reading kept
#pragma once

#include <memory>
#include <string>

#include "input/CDataSet.h"
#include "input/CRunLog.h"
#include "library/CException.h"

namespace poarates_test {

struct CReading {
    std::string error;  // empty when the reading succeeded
    CDataSet data;
};

inline std::unique_ptr<CReading> ReadData(const std::string& path, int nPoa,
                                          CDataSet::EReading way = CDataSet::EReading::kInPlace)
{
    auto reading = std::make_unique<CReading>();
    CSettings settings;
    settings.dataFile = path.c_str();
    settings.nPoa = nPoa;
    try {
        CRunLog log;
        reading->data.Read(settings, log, way);
    } catch (const Qor::CException& error) {
        reading->error = error.GetMessage() != nullptr ? error.GetMessage() : "(file error)";
        if (!error.GetDetail().empty()) reading->error += ": " + error.GetDetail();
    }
    return reading;
}

inline std::string Header(int nVariables, int nPoa)
{
    std::string header = "Key,HospID,Y";
    for (int i = 1; i <= nPoa; ++i) header.append(",POA").append(std::to_string(i));
    for (const char* prefix : {"Z", "X"}) {
        for (int j = 1; j < nVariables; ++j) header.append(",").append(prefix).append(std::to_string(j));
    }
    return header.append("\n");
}

// One record's values: Y, P ('-' when missing), the Z row, the X row ('-'
// for missing entries) and whether the record is incomplete.
inline std::string DescribeRecord(const CDataSet& data, int r)
{
    std::string text;
    text += data.Y.GetBit(r) ? '1' : '0';
    text += data.P.missing.GetBit(r) ? '-' : data.P.values.GetBit(r) ? '1' : '0';
    text += ' ';
    for (int j = 0; j < data.nVariables; ++j) text += data.Z.GetBit(data.Cell(r, j)) ? '1' : '0';
    text += ' ';
    for (int j = 0; j < data.nVariables; ++j) {
        const auto cell = data.Cell(r, j);
        text += data.X.missing.GetBit(cell) ? '-' : data.X.values.GetBit(cell) ? '1' : '0';
    }
    text += data.incomplete.GetBit(r) ? " incomplete" : " complete";
    return text;
}

// Everything a reading keeps, one line per record, so that a difference
// shows where it is.
inline std::string Describe(const CReading& reading)
{
    if (!reading.error.empty()) return "error: " + reading.error;
    const CDataSet& data = reading.data;
    std::string text = "records " + std::to_string(data.nRecords) + ", variables " + std::to_string(data.nVariables) +
                       ", complete " + std::to_string(data.nNonMissing) + ", with P = 0 " +
                       std::to_string(data.nNonMissingP0) + ", other values";
    for (const long long count : data.otherValues) text += " " + std::to_string(count);
    text += "\nnames";
    for (int j = 0; j < data.nVariables; ++j) text.append(" ").append(data.zNames[j].GetText()).append("/").append(data.xNames[j].GetText());
    text += "\n";
    for (int h = 0; h < data.nHospitals; ++h) {
        text.append("hospital ").append(data.hospitalIds[h].GetText()).append(" from ");
        text.append(std::to_string(data.hospitalStart[h])).append("\n");
    }
    for (int r = 0; r < data.nRecords; ++r) {
        text.append(data.keys.Key(r)).append(" ").append(std::to_string(data.HospitalOf(r))).append(" ");
        text.append(DescribeRecord(data, r)).append("\n");
    }
    return text;
}

}  // namespace poarates_test
