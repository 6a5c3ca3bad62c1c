// SlotChanges.h - the effects of a pass's draws, and the slots whose effect the pass changed
//
// Most missing entries take the same value in nearly every pass, so most
// slots' effects are those of the pass before.  A pass that lists the slots
// whose effect changed moves only their records' rows, by the difference of
// the effects, instead of gathering every record's row anew: the rows are
// whole numbers, so they come out the same.
#pragma once

#include <immintrin.h>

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

// MarkChanges for the sixteen slots from s, whose draws are in x, with count
// slots listed so far; returns the new count.  Inline, for the loops that
// step the draws in 512-bit registers and mark them as they go.
[[gnu::target("avx512f,popcnt"), gnu::always_inline]] inline std::size_t MarkSixteen(
    __m512i x, const std::uint32_t* limit, const std::uint32_t* bit, std::uint32_t* effects, std::size_t s,
    std::uint32_t* changed, std::size_t count) noexcept
{
    const __m512i effect =
        _mm512_maskz_mov_epi32(_mm512_cmple_epu32_mask(x, _mm512_loadu_si512(limit + s)), _mm512_loadu_si512(bit + s));
    const __mmask16 moved = _mm512_cmpneq_epi32_mask(effect, _mm512_loadu_si512(effects + s));
    _mm512_storeu_si512(effects + s, effect);
    const __m512i numbers = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                             _mm512_set1_epi32(static_cast<int>(s)));
    _mm512_storeu_si512(changed + count, _mm512_maskz_compress_epi32(moved, numbers));
    return count + static_cast<std::size_t>(_mm_popcnt_u32(moved));
}

}  // namespace engine
