// CStageSums.cpp - the hospital stage's and the record stage's sums of one unit
#include "prediction/engine/CStageSums.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "prediction/CRates.h"

namespace engine {

namespace {

// The row figures' slots that the hospital rates hold.
constexpr int CountHospitalSlots() noexcept
{
    int count = 0;
    for (const EFigure figure : kRowFigureList) count += PerHospital(kModelFigures[figure]) ? 1 : 0;
    return count;
}
constexpr int kHospitalSlotCount = CountHospitalSlots();

constexpr std::array<int, kHospitalSlotCount> HospitalSlots() noexcept
{
    std::array<int, kHospitalSlotCount> slots{};
    int at = 0;
    for (int slot = 0; slot < kRowFigures; ++slot) {
        if (PerHospital(kModelFigures[kRowFigureList[static_cast<std::size_t>(slot)]])) {
            slots[static_cast<std::size_t>(at++)] = slot;
        }
    }
    return slots;
}
constexpr std::array<int, kHospitalSlotCount> kHospitalSlots = HospitalSlots();

void AddFirstPass(CHospitalRates& rates, int h, int from, int to, const unsigned char* outcome,
                  const double* zPredictions) noexcept
{
    CAverage y = rates.observed[kAllRecords][h];
    for (int i = from; i < to; ++i) y.Add(static_cast<double>(outcome[i]));
    rates.observed[kAllRecords][h] = y;
    for (int slot = 0; slot < kZFigures; ++slot) {
        const EFigure figure = kZFigureList[static_cast<std::size_t>(slot)];
        if (!PerHospital(kModelFigures[figure])) continue;
        CAverage average = rates.figures[figure][h];
        for (int i = from; i < to; ++i) average.Add(zPredictions[static_cast<std::ptrdiff_t>(i) * kZFigures + slot]);
        rates.figures[figure][h] = average;
    }
}

// The row figures' sums of the records [from, to) of two hospitals at once,
// each its own chain of additions in its own record order: two chains side
// by side keep the adders busy where one waits on each addition.
void AddRowsOfTwo(const CPassView& pass, const int* from, const int* to, double (*sums)[kHospitalSlotCount]) noexcept
{
    double a[kHospitalSlotCount];
    double b[kHospitalSlotCount];
    for (int j = 0; j < kHospitalSlotCount; ++j) {
        a[j] = sums[0][j];
        b[j] = sums[1][j];
    }
    const CRowPrediction* table = pass.table;
    const std::uint32_t* currentA = pass.current + from[0];
    const std::uint32_t* currentB = pass.current + from[1];
    const int countA = to[0] - from[0];
    const int countB = to[1] - from[1];
    const int both = std::min(countA, countB);
    for (int i = 0; i < both; ++i) {
        const CRowPrediction& va = table[currentA[i]];
        const CRowPrediction& vb = table[currentB[i]];
        for (int j = 0; j < kHospitalSlotCount; ++j) {
            a[j] += va.value[kHospitalSlots[j]];
            b[j] += vb.value[kHospitalSlots[j]];
        }
    }
    for (int i = both; i < countA; ++i) {
        for (int j = 0; j < kHospitalSlotCount; ++j) a[j] += table[currentA[i]].value[kHospitalSlots[j]];
    }
    for (int i = both; i < countB; ++i) {
        for (int j = 0; j < kHospitalSlotCount; ++j) b[j] += table[currentB[i]].value[kHospitalSlots[j]];
    }
    for (int j = 0; j < kHospitalSlotCount; ++j) {
        sums[0][j] = a[j];
        sums[1][j] = b[j];
    }
}

// The counts of a hospital's pass and its sums back into its rates.
void CloseHospitalPass(CHospitalRates& rates, int h, int from, int to, const CPassView& pass,
                       const double* sums) noexcept
{
    int p0Count = 0;
    int p0Outcomes = 0;
    const unsigned char* p = pass.p;
    const unsigned char* outcome = pass.outcome;
    for (int i = from; i < to; ++i) {
        p0Count += p[i] ^ 1;
        p0Outcomes += (p[i] ^ 1) & outcome[i];
    }
    for (int j = 0; j < kHospitalSlotCount; ++j) {
        const EFigure figure = kRowFigureList[kHospitalSlots[j]];
        CAverage& average = rates.figures[figure][h];
        average.sum = sums[j];
        const bool p0Only = kModelFigures[figure].population == kP0Records;
        average.count += static_cast<double>(p0Only ? p0Count : to - from);
    }
    rates.observed[kP0Records][h].sum += static_cast<double>(p0Outcomes);
    rates.observed[kP0Records][h].count += static_cast<double>(p0Count);
}

}  // namespace

void AddHospitalPass(CHospitalRates& rates, int h, int from, int to, const CPassView& pass, const double* zPredictions,
                     bool firstPass) noexcept
{
    const int starts[2] = {from, to};
    AddHospitalsPass(rates, h, h + 1, starts, pass, zPredictions, firstPass);
}

// Hospitals two at a time, the last one of an odd count with no records
// beside it.
void AddHospitalsPass(CHospitalRates& rates, int first, int end, const int* starts, const CPassView& pass,
                      const double* zPredictions, bool firstPass) noexcept
{
    for (int h = first; h < end; h += 2) {
        const int pair = std::min(2, end - h);
        int from[2];
        int to[2];
        double sums[2][kHospitalSlotCount] = {};
        for (int k = 0; k < 2; ++k) {
            const int at = h + std::min(k, pair - 1) - first;
            from[k] = starts[at];
            to[k] = k < pair ? starts[at + 1] : starts[at];
        }
        for (int k = 0; k < pair; ++k) {
            if (firstPass) AddFirstPass(rates, h + k, from[k], to[k], pass.outcome, zPredictions);
            for (int j = 0; j < kHospitalSlotCount; ++j) {
                sums[k][j] = rates.figures[kRowFigureList[kHospitalSlots[j]]][h + k].sum;
            }
        }
        AddRowsOfTwo(pass, from, to, sums);
        for (int k = 0; k < pair; ++k) CloseHospitalPass(rates, h + k, from[k], to[k], pass, sums[k]);
    }
}

void CRecordSums::Begin(int count, const double* zPredictions)
{
    m_sums.assign(static_cast<std::size_t>(count), CRecordSum());
    for (std::size_t i = 0; i < m_sums.size(); ++i) {
        for (int slot = 0; slot < kZFigures; ++slot) {
            m_sums[i].sum[kZFigureList[static_cast<std::size_t>(slot)]] = zPredictions[i * kZFigures + slot];
        }
    }
}

}  // namespace engine
