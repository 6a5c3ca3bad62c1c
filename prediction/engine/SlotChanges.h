// SlotChanges.h - the effects of a pass's draws, and the slots whose effect the pass changed
//
// Most missing entries take the same value in nearly every pass, so most
// slots' effects are those of the pass before.  A pass that lists the slots
// whose effect changed moves only their records' rows, by the difference of
// the effects, instead of gathering every record's row anew: the rows are
// whole numbers, so they come out the same.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

// The instruction sets MarkChanges has a form for.
enum class ESlotWidth { Plain, Avx2, Avx512 };

bool HasSlotWidth(ESlotWidth width) noexcept;

// For each slot s of [0, slots): its effect, bit[s] where draws[s] is at
// most limit[s] and else 0, goes over effects[s], and s is listed in changed
// where that differs from what effects[s] held, in increasing order.  Returns
// the count listed; changed has room for slots + kSlotChangesSlack entries.
std::size_t MarkChanges(const std::uint32_t* draws, const std::uint32_t* limit, const std::uint32_t* bit,
                        std::uint32_t* effects, std::size_t slots, std::uint32_t* changed) noexcept;
// The same with a given instruction set, which the processor must have.
std::size_t MarkChangesWith(ESlotWidth width, const std::uint32_t* draws, const std::uint32_t* limit,
                            const std::uint32_t* bit, std::uint32_t* effects, std::size_t slots,
                            std::uint32_t* changed) noexcept;

// The wide forms write whole registers of entries past the last one listed.
constexpr std::size_t kSlotChangesSlack = 16;

}  // namespace engine
