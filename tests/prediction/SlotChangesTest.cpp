// SlotChangesTest.cpp - every form of MarkChanges against the definition
#include "prediction/engine/SlotChanges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using engine::ESlotWidth;

struct CSlots {
    std::vector<std::uint32_t> draws;
    std::vector<std::uint32_t> limit;
    std::vector<std::uint32_t> bit;
    std::vector<std::uint32_t> effects;
};

// Slots whose draws fall on either side of their limits and on them, limits
// of 0 and all ones, slots without a bit, and effects of a pass before that
// agree with most slots, as they do in a run.
CSlots MakeSlots(std::size_t count, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    CSlots slots;
    for (std::size_t s = 0; s < count; ++s) {
        const auto r = static_cast<std::uint32_t>(random());
        std::uint32_t limit = static_cast<std::uint32_t>(random());
        if (r % 11 == 0) limit = 0;
        if (r % 13 == 0) limit = ~std::uint32_t{0};
        std::uint32_t draw = static_cast<std::uint32_t>(random());
        if (r % 5 == 0) draw = limit;
        if (r % 7 == 0) draw = limit + 1;
        const std::uint32_t bit = r % 9 == 0 ? 0 : std::uint32_t{1} << (r % 12);
        const std::uint32_t effect = draw <= limit ? bit : 0;
        slots.draws.push_back(draw);
        slots.limit.push_back(limit);
        slots.bit.push_back(bit);
        slots.effects.push_back(random() % 4 == 0 ? bit ^ effect : effect);
    }
    return slots;
}

TEST(SlotChangesTest, EveryWidthGivesTheEffectsAndTheChangedSlotsInOrder)
{
    const struct {
        std::size_t slots;
        const char* note;
    } kRows[] = {
        {0, "no slots"},
        {1, "one slot"},
        {7, "less than a narrow register"},
        {8, "one narrow register"},
        {15, "a narrow register and a rest"},
        {16, "one wide register"},
        {17, "a wide register and one slot"},
        {40, "wide, narrow and single slots"},
        {1000, "many registers"},
    };
    const ESlotWidth kWidths[] = {ESlotWidth::Plain, ESlotWidth::Avx2, ESlotWidth::Avx512};
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.note);
        const CSlots given = MakeSlots(row.slots, row.slots + 1);
        std::vector<std::uint32_t> expectedEffects(row.slots);
        std::vector<std::uint32_t> expectedChanged;
        for (std::size_t s = 0; s < row.slots; ++s) {
            expectedEffects[s] = given.draws[s] <= given.limit[s] ? given.bit[s] : 0;
            if (expectedEffects[s] != given.effects[s]) expectedChanged.push_back(static_cast<std::uint32_t>(s));
        }
        for (const ESlotWidth width : kWidths) {
            if (!engine::HasSlotWidth(width)) continue;
            SCOPED_TRACE(static_cast<int>(width));
            CSlots slots = given;
            std::vector<std::uint32_t> changed(row.slots + engine::kSlotChangesSlack);
            const std::size_t count = engine::MarkChangesWith(width, slots.draws.data(), slots.limit.data(),
                                                              slots.bit.data(), slots.effects.data(), row.slots,
                                                              changed.data());
            changed.resize(count);
            EXPECT_EQ(slots.effects, expectedEffects);
            EXPECT_EQ(changed, expectedChanged);
        }
    }
}

}  // namespace
