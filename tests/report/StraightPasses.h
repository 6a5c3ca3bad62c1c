// StraightPasses.h - the hospital stage evaluated the plain way, reporting every pass to an observer
//
// The reference for what the rate engine must hand an observer: one pass after
// the other, hospital after hospital, on one thread, each pass first drawing
// the missing values anew.  Also builds small data sets of telling shapes.
#pragma once

#include "SyntheticCoefficients.h"

#include <random>
#include <string>
#include <vector>

#include "CCoefficientStore.h"
#include "CDataSet.h"
#include "CPassObserver.h"
#include "CRandomStream.h"
#include "CRates.h"
#include "Predictor.h"

namespace reporttest {

inline void StraightPasses(CDataSet& data, const CCoefficientStore& store, const Qor::CArray<CCoefficient>& set5,
                           int nDraws, CRandomStream& random, CPassObserver& observer)
{
    const int passes = PassCount(data, nDraws);
    const int n = data.nVariables;
    std::vector<double> figures[3];
    std::vector<unsigned char> p0;
    for (int pass = 0; pass < passes; ++pass) {
        DrawMissing(data, store, random);
        for (int h = 0; h < data.nHospitals; ++h) {
            const int first = data.hospitalStart[h];
            const int count = data.hospitalStart[h + 1] - first;
            for (auto& f : figures) f.assign(static_cast<std::size_t>(count), 0.0);
            p0.assign(static_cast<std::size_t>(count), 0);
            for (int i = 0; i < count; ++i) {
                const auto row = data.Cell(first + i, 0);
                const auto k = static_cast<std::size_t>(i);
                figures[0][k] = Predict(data.X.values, row, n, store.yGivenX.coefficients.GetData());
                figures[1][k] = Predict(data.X.values, row, n, store.yGivenXP0.coefficients.GetData());
                figures[2][k] = Predict(data.X.values, row, n, set5.GetData());
                p0[k] = data.P.values.GetBit(first + i) ? 0 : 1;
            }
            const CHospitalPass hospitalPass{pass,  h, first, count, figures[0].data(), figures[1].data(),
                                             figures[2].data(), p0.data()};
            observer.OnHospitalPass(hospitalPass);
        }
    }
}

struct CShape {
    const char* note;
    int records;
    int variables;
    int hospitals;
    double missingX;
    double missingP;
    int passes;
};

// Hospitals of uneven size with missing POA flags and X entries.
inline void MakeData(const CShape& shape, CDataSet& data, unsigned seed = 12345)
{
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int n = shape.variables;
    data.nRecords = shape.records;
    data.nVariables = n;
    data.Y.SetSize(shape.records);
    data.Z.SetSize(static_cast<CDataSet::Index>(shape.records) * n);
    data.P.SetSize(shape.records);
    data.X.SetSize(static_cast<CDataSet::Index>(shape.records) * n);
    data.recordHospital.SetSize(shape.records);
    for (int r = 0; r < shape.records; ++r) {
        data.Y.PutBit(r, unit(generator) < 0.3);
        if (unit(generator) >= shape.missingP) {
            data.P.missing.ClearBit(r);
            data.P.values.PutBit(r, unit(generator) < 0.2);
        }
        for (int j = 0; j < n; ++j) {
            const CDataSet::Index i = data.Cell(r, j);
            const bool z = j == 0 || unit(generator) < 0.3;
            data.Z.PutBit(i, z);
            if (j == 0 || unit(generator) >= shape.missingX) {
                data.X.missing.ClearBit(i);
                data.X.values.PutBit(i, j == 0 || (unit(generator) < 0.9 ? z : !z));
            }
        }
    }
    data.nHospitals = shape.hospitals;
    data.hospitalStart.SetSize(shape.hospitals + 1);
    data.hospitalIds.SetSize(shape.hospitals);
    data.hospitalSize.SetSize(shape.hospitals);
    for (int h = 0; h <= shape.hospitals; ++h) {
        // Sizes grow with the index, every hospital at least one record.
        const long long spare = shape.records - shape.hospitals;
        data.hospitalStart[h] = h + static_cast<int>(spare * h * h / (static_cast<long long>(shape.hospitals) * shape.hospitals));
    }
    for (int h = 0; h < shape.hospitals; ++h) {
        std::string id(1, 'H');  // appends: GCC 12 warns wrongly (-Wrestrict) on "H" + text
        id.append(std::to_string(h));
        data.hospitalIds[h] = id.c_str();
        data.hospitalSize[h] = data.hospitalStart[h + 1] - data.hospitalStart[h];
        for (int r = data.hospitalStart[h]; r < data.hospitalStart[h + 1]; ++r) data.recordHospital[r] = h;
    }
    data.CountNonMissing();
}

using testsupport::MakeCoefficients;

}  // namespace reporttest
