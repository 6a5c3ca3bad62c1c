// SyntheticData.h - generated data sets with missing values for engine and report tests
#pragma once

#include <random>
#include <string>
#include <vector>

#include "input/CDataSet.h"
#include "input/CRunLog.h"

namespace testsupport {

struct CDataShape {
    const char* note;
    int records;
    int variables;
    int hospitals;
    double missingX;
    double missingP;
    int passes;
};

// The records of a shape: outcomes, POA flags missing at the shape's rate,
// Z bits, and X entries missing at its rate that mostly follow Z.  When
// wideGapEvery > 0, record 5 and every wideGapEvery-th after it miss every X
// entry but the intercept.
inline void MakeRecords(const CDataShape& shape, CDataSet& data, std::mt19937_64& generator, int wideGapEvery)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int n = shape.variables;
    data.nRecords = shape.records;
    data.nVariables = n;
    data.Y.SetSize(shape.records);
    data.Z.SetSize(static_cast<CDataSet::Index>(shape.records) * n);
    data.P.SetSize(shape.records);
    data.X.SetSize(static_cast<CDataSet::Index>(shape.records) * n);
    for (int r = 0; r < shape.records; ++r) {
        const bool wideGap = wideGapEvery > 0 && r % wideGapEvery == 5;
        data.Y.PutBit(r, unit(generator) < 0.3);
        if (unit(generator) >= shape.missingP) {
            data.P.missing.ClearBit(r);
            data.P.values.PutBit(r, unit(generator) < 0.2);
        }
        for (int j = 0; j < n; ++j) {
            const CDataSet::Index i = data.Cell(r, j);
            const bool z = j == 0 || unit(generator) < 0.3;
            data.Z.PutBit(i, z);
            if (j == 0 || (!wideGap && unit(generator) >= shape.missingX)) {
                data.X.missing.ClearBit(i);
                data.X.values.PutBit(i, j == 0 || (unit(generator) < 0.9 ? z : !z));
            }
        }
    }
}

// Hospitals "H0", "H1", ... whose first records are starts[h], with
// starts.back() the number of records; then the record hospitals and the
// counts of complete records.
inline void SetHospitals(CDataSet& data, const std::vector<int>& starts)
{
    const int hospitals = static_cast<int>(starts.size()) - 1;
    data.nHospitals = hospitals;
    data.hospitalStart.SetSize(hospitals + 1);
    data.hospitalIds.SetSize(hospitals);
    data.hospitalSize.SetSize(hospitals);
    for (int h = 0; h <= hospitals; ++h) data.hospitalStart[h] = starts[static_cast<std::size_t>(h)];
    for (int h = 0; h < hospitals; ++h) {
        std::string id(1, 'H');  // appends: GCC 12 warns wrongly (-Wrestrict) on "H" + text
        id.append(std::to_string(h));
        data.hospitalIds[h] = id.c_str();
        data.hospitalSize[h] = data.hospitalStart[h + 1] - data.hospitalStart[h];
    }
    CRunLog log;
    data.CountNonMissing(log);
}

}  // namespace testsupport
