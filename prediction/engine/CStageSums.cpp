// CStageSums.cpp - the hospital stage's and the record stage's sums of one unit
#include "prediction/engine/CStageSums.h"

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

}  // namespace

// Its running sums are held in locals for the length of the hospital: the
// same additions in the same order.
void AddHospitalPass(CHospitalRates& rates, int h, int from, int to, const CPassView& pass, const double* zPredictions,
                     bool firstPass) noexcept
{
    const unsigned char* outcome = pass.outcome;
    if (firstPass) AddFirstPass(rates, h, from, to, outcome, zPredictions);
    double sums[kRowFigures] = {};
    for (const int slot : kHospitalSlots) sums[slot] = rates.figures[kRowFigureList[slot]][h].sum;
    const CRowPrediction* table = pass.table;
    const std::uint32_t* current = pass.current;
    for (int i = from; i < to; ++i) {
        const CRowPrediction& v = table[current[i]];
        for (const int slot : kHospitalSlots) sums[slot] += v.value[slot];
    }
    int p0Count = 0;
    int p0Outcomes = 0;
    const unsigned char* p = pass.p;
    for (int i = from; i < to; ++i) {
        p0Count += p[i] ^ 1;
        p0Outcomes += (p[i] ^ 1) & outcome[i];
    }
    for (const int slot : kHospitalSlots) {
        CAverage& average = rates.figures[kRowFigureList[slot]][h];
        average.sum = sums[slot];
        const bool p0Only = kModelFigures[kRowFigureList[slot]].population == kP0Records;
        average.count += static_cast<double>(p0Only ? p0Count : to - from);
    }
    rates.observed[kP0Records][h].sum += static_cast<double>(p0Outcomes);
    rates.observed[kP0Records][h].count += static_cast<double>(p0Count);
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
