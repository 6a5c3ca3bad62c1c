// CStageSums.cpp - the hospital stage's and the record stage's sums of one unit
#include "prediction/engine/CStageSums.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Hospitals whose sums are added side by side.
constexpr int kHospitalLanes = 4;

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

// A hospital whose records a lane adds, the next of them, and its row
// figures' sums so far, every slot's (those the hospital rates do not hold
// are added too, and dropped); part is the unit's among those added together.
struct CLane {
    int h;
    int at;
    int to;
    const CRowPrediction* table;
    const std::uint32_t* current;
    double sum[kRowFigures];
};

// Lanes lanes each add their next n records: each lane's sums are their own
// chains of additions in their own record order, and lanes side by side keep
// the adders busy where one waits on each addition.
template <int Lanes>
[[gnu::always_inline]] inline void StepLanes(CLane* lanes, int n) noexcept
{
    const std::uint32_t* rows[Lanes];
    const CRowPrediction* tables[Lanes];
    for (int k = 0; k < Lanes; ++k) {
        rows[k] = lanes[k].current + lanes[k].at;
        tables[k] = lanes[k].table;
        lanes[k].at += n;
    }
    if constexpr (kRowIsVector) {
        static_assert(sizeof(CRowVector) == sizeof(CRowPrediction), "a row is one vector");
        CRowVector s[Lanes];
        for (int k = 0; k < Lanes; ++k) std::memcpy(&s[k], lanes[k].sum, sizeof(CRowVector));
        for (int i = 0; i < n; ++i) {
            for (int k = 0; k < Lanes; ++k) {
                CRowVector v;
                std::memcpy(&v, tables[k][rows[k][i]].value, sizeof v);
                s[k] += v;
            }
        }
        for (int k = 0; k < Lanes; ++k) std::memcpy(lanes[k].sum, &s[k], sizeof(CRowVector));
    } else {
        double s[Lanes][kRowFigures];
        for (int k = 0; k < Lanes; ++k) {
            for (int j = 0; j < kRowFigures; ++j) s[k][j] = lanes[k].sum[j];
        }
        for (int i = 0; i < n; ++i) {
            for (int k = 0; k < Lanes; ++k) {
                const CRowPrediction& v = tables[k][rows[k][i]];
                for (int j = 0; j < kRowFigures; ++j) s[k][j] += v.value[j];
            }
        }
        for (int k = 0; k < Lanes; ++k) {
            for (int j = 0; j < kRowFigures; ++j) lanes[k].sum[j] = s[k][j];
        }
    }
}

// Additions only, lane by lane, so every instruction set gives the same sums;
// the wide one adds a record's figures at once.
[[gnu::target_clones("avx2", "default")]] void AddLanes(CLane* lanes, int active, int n) noexcept
{
    static_assert(kHospitalLanes == 4, "one case per count of busy lanes");
    switch (active) {
    case 4: StepLanes<4>(lanes, n); break;
    case 3: StepLanes<3>(lanes, n); break;
    case 2: StepLanes<2>(lanes, n); break;
    default: StepLanes<1>(lanes, n); break;
    }
}

// The counts of a hospital's pass and its sums, by row slot, back into its
// rates; k is its index among the hospitals fixed was built for.
void CloseHospitalPass(CHospitalRates& rates, int h, int from, int to, const CPassView& pass, const double* sums,
                       const CFixedP0* fixed, int k) noexcept
{
    int p0Count = 0;
    int p0Outcomes = 0;
    const unsigned char* p = pass.p;
    const unsigned char* outcome = pass.outcome;
    if (fixed == nullptr) {
        for (int i = from; i < to; ++i) {
            p0Count += p[i] ^ 1;
            p0Outcomes += (p[i] ^ 1) & outcome[i];
        }
    } else {
        p0Count = fixed->P0(k);
        p0Outcomes = fixed->P0Outcomes(k);
        int ones = 0;
        for (const std::uint32_t* i = fixed->DrawnBegin(k); i != fixed->DrawnZeros(k); ++i) ones += p[*i] ^ 1;
        int zeros = 0;
        for (const std::uint32_t* i = fixed->DrawnZeros(k); i != fixed->DrawnEnd(k); ++i) zeros += p[*i] ^ 1;
        p0Outcomes += ones;
        p0Count += ones + zeros;
    }
    for (int j = 0; j < kHospitalSlotCount; ++j) {
        const EFigure figure = kRowFigureList[kHospitalSlots[j]];
        CAverage& average = rates.figures[figure][h];
        average.sum = sums[kHospitalSlots[j]];
        const bool p0Only = kModelFigures[figure].population == kP0Records;
        average.count += static_cast<double>(p0Only ? p0Count : to - from);
    }
    rates.observed[kP0Records][h].sum += static_cast<double>(p0Outcomes);
    rates.observed[kP0Records][h].count += static_cast<double>(p0Count);
}

}  // namespace

void CFixedP0::Build(int hospitals, const int* starts, const std::vector<std::uint32_t>& drawn,
                     const unsigned char* p, const unsigned char* outcome)
{
    m_drawn.clear();
    m_p0.assign(static_cast<std::size_t>(hospitals), 0);
    m_p0Outcomes.assign(static_cast<std::size_t>(hospitals), 0);
    m_drawnStart.assign(static_cast<std::size_t>(hospitals) + 1, 0);
    m_drawnZeros.assign(static_cast<std::size_t>(hospitals), 0);
    std::size_t at = 0;
    for (int h = 0; h < hospitals; ++h) {
        const auto k = static_cast<std::size_t>(h);
        m_drawnStart[k] = m_drawn.size();
        const std::size_t first = at;
        for (int i = starts[h]; i < starts[h + 1]; ++i) {
            if (at < drawn.size() && drawn[at] == static_cast<std::uint32_t>(i)) {
                if (outcome[i] != 0) m_drawn.push_back(drawn[at]);
                ++at;
                continue;
            }
            m_p0[k] += p[i] ^ 1;
            m_p0Outcomes[k] += (p[i] ^ 1) & outcome[i];
        }
        m_drawnZeros[k] = m_drawn.size();
        for (std::size_t d = first; d < at; ++d) {
            if (outcome[drawn[d]] == 0) m_drawn.push_back(drawn[d]);
        }
    }
    m_drawnStart[static_cast<std::size_t>(hospitals)] = m_drawn.size();
}

void AddHospitalPass(CHospitalRates& rates, int h, int from, int to, const CPassView& pass, const double* zPredictions,
                     bool firstPass) noexcept
{
    const int starts[2] = {from, to};
    AddHospitalsPass(rates, h, h + 1, starts, pass, zPredictions, firstPass);
}

namespace {

// Each lane takes the next hospital when it is done with one, so that
// hospitals of uneven sizes keep the lanes busy until the last ones.  With
// tail, the last hospital's records that one lane alone would add are left
// in it instead.
void AddUnitHospitals(CHospitalRates& rates, int first, int end, const int* starts, const CPassView& pass,
                      const double* zPredictions, bool firstPass, const CFixedP0* fixed, CLoneChain* tail) noexcept
{
    if (firstPass) {
        for (int h = first; h < end; ++h) {
            AddFirstPass(rates, h, starts[h - first], starts[h - first + 1], pass.outcome, zPredictions);
        }
    }
    int next = first;
    // Puts the next hospital with records into lane, closing those without.
    const auto open = [&](CLane& lane) noexcept {
        for (; next < end; ++next) {
            lane.h = next;
            lane.at = starts[next - first];
            lane.to = starts[next - first + 1];
            lane.table = pass.table;
            lane.current = pass.current;
            for (double& sum : lane.sum) sum = 0.0;
            for (const int slot : kHospitalSlots) lane.sum[slot] = rates.figures[kRowFigureList[slot]][next].sum;
            if (lane.at < lane.to) {
                ++next;
                return true;
            }
            CloseHospitalPass(rates, lane.h, lane.at, lane.to, pass, lane.sum, fixed, lane.h - first);
        }
        return false;
    };
    CLane lanes[kHospitalLanes];
    int active = 0;
    while (active < kHospitalLanes && open(lanes[active])) ++active;
    while (active > 0) {
        if (active == 1 && next == end && tail != nullptr) {
            const CLane& lane = lanes[0];
            tail->table = lane.table;
            tail->rows = lane.current + lane.at;
            tail->count = lane.to - lane.at;
            for (int j = 0; j < kRowFigures; ++j) tail->sum[j] = lane.sum[j];
            tail->h = lane.h;
            tail->from = starts[lane.h - first];
            tail->to = lane.to;
            tail->k = lane.h - first;
            tail->pass = pass;
            tail->fixed = fixed;
            return;
        }
        int n = lanes[0].to - lanes[0].at;
        for (int k = 1; k < active; ++k) n = std::min(n, lanes[k].to - lanes[k].at);
        AddLanes(lanes, active, n);
        for (int k = active - 1; k >= 0; --k) {
            CLane& lane = lanes[k];
            if (lane.at < lane.to) continue;
            CloseHospitalPass(rates, lane.h, starts[lane.h - first], lane.to, pass, lane.sum, fixed, lane.h - first);
            if (!open(lane)) lane = lanes[--active];
        }
    }
}

}  // namespace

void AddHospitalsPass(CHospitalRates& rates, int first, int end, const int* starts, const CPassView& pass,
                      const double* zPredictions, bool firstPass, const CFixedP0* fixed) noexcept
{
    AddUnitHospitals(rates, first, end, starts, pass, zPredictions, firstPass, fixed, nullptr);
}

bool AddHospitalsPassLeavingTail(CHospitalRates& rates, int first, int end, const int* starts, const CPassView& pass,
                                 const double* zPredictions, bool firstPass, const CFixedP0* fixed,
                                 CLoneChain& tail) noexcept
{
    tail.count = 0;
    AddUnitHospitals(rates, first, end, starts, pass, zPredictions, firstPass, fixed, &tail);
    return tail.count > 0;
}

void EndTailPass(CHospitalRates& rates, const CLoneChain& tail) noexcept
{
    CloseHospitalPass(rates, tail.h, tail.from, tail.to, tail.pass, tail.sum, tail.fixed, tail.k);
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
