// SlotChanges.cpp - the effects of a pass's draws, and the slots whose effect the pass changed
#include "prediction/engine/SlotChanges.h"

namespace engine {

namespace {

// The scalar form, which also finishes the slots left over by the wide forms: from and count let
// it carry on where they stopped, appending to the same list. It returns the total listed, not
// just its own share.
std::size_t MarkPlain(const std::uint32_t* draws, const std::uint32_t* limit, const std::uint32_t* bit,
                      std::uint32_t* effects, std::size_t from, std::size_t slots, std::uint32_t* changed,
                      std::size_t count) noexcept
{
    for (std::size_t s = from; s < slots; ++s) {
        // The bound is inclusive and unsigned: with limit 5, draw 5 gives the bit and draw 6 gives
        // 0. A limit of 0 still lets draw 0 through.
        const std::uint32_t effect = draws[s] <= limit[s] ? bit[s] : 0;
        // Written whether or not the slot changed, which saves a branch; an unchanged slot leaves
        // count alone, so the next slot overwrites the entry. If only slots 1 and 3 of four
        // change, the list ends as 1, 3.
        changed[count] = static_cast<std::uint32_t>(s);
        count += effect != effects[s] ? 1 : 0;
        // Stored only after the comparison, which needs the previous pass's effect.
        effects[s] = effect;
    }
    return count;
}

// Eight slots' effects at a time; the changed lanes' slot numbers are packed
// to the front of a register by a byte index picked out with the lane mask.
[[gnu::target("avx2,bmi2,popcnt")]] std::size_t MarkAvx2(const std::uint32_t* draws, const std::uint32_t* limit,
                                                         const std::uint32_t* bit, std::uint32_t* effects,
                                                         std::size_t slots, std::uint32_t* changed) noexcept
{
    std::size_t count = 0;
    std::size_t s = 0;
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (; s + 8 <= slots; s += 8) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(draws + s));
        const __m256i below = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(limit + s));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bit + s));
        const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(effects + s));
        // Unsigned x <= below where the larger of the two is below.
        const __m256i atMost = _mm256_cmpeq_epi32(_mm256_max_epu32(x, below), below);
        const __m256i effect = _mm256_and_si256(atMost, b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(effects + s), effect);
        const auto same = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(effect, old))));
        // The inversion also sets the bits above the eight lanes, which would be counted as
        // changes if they stayed.
        const unsigned mask = ~same & 0xFFu;
        // Each mask bit becomes a whole byte, which then selects that lane's index. For mask
        // 0b101, bytes is 0xFF00FF and picked is 0x0200: lane 0, then lane 2.
        const std::uint64_t bytes = _pdep_u64(mask, 0x0101010101010101ull) * 0xFFu;
        const std::uint64_t picked = _pext_u64(0x0706050403020100ull, bytes);
        const __m256i order = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(picked)));
        const __m256i numbers = _mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<int>(s)));
        // All eight lanes are stored, but count advances by the changed ones alone, so the next
        // store covers the rest. As count never exceeds s, the store ends within the first s + 8
        // entries.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(changed + count), _mm256_permutevar8x32_epi32(numbers, order));
        count += static_cast<std::size_t>(_mm_popcnt_u32(mask));
    }
    // The fewer than eight slots left are done singly, since a full load would read past the
    // arrays.
    return MarkPlain(draws, limit, bit, effects, s, slots, changed, count);
}

[[gnu::target("avx512f,popcnt")]] std::size_t MarkAvx512(const std::uint32_t* draws, const std::uint32_t* limit,
                                                         const std::uint32_t* bit, std::uint32_t* effects,
                                                         std::size_t slots, std::uint32_t* changed) noexcept
{
    std::size_t count = 0;
    std::size_t s = 0;
    for (; s + 16 <= slots; s += 16) {
        count = MarkSixteen(_mm512_loadu_si512(draws + s), limit, bit, effects, s, changed, count);
    }
    return MarkPlain(draws, limit, bit, effects, s, slots, changed, count);
}

ESlotWidth BestWidth() noexcept
{
    if (HasSlotWidth(ESlotWidth::Avx512)) return ESlotWidth::Avx512;
    if (HasSlotWidth(ESlotWidth::Avx2)) return ESlotWidth::Avx2;
    return ESlotWidth::Plain;
}

}  // namespace

// Each case tests the features named in the target attribute of the matching form, so the two must
// be changed together.
bool HasSlotWidth(ESlotWidth width) noexcept
{
    switch (width) {
    case ESlotWidth::Avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("popcnt");
    case ESlotWidth::Avx2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    case ESlotWidth::Plain: return true;
    }
    return false;
}

// Nothing is checked here: a width the processor lacks would run instructions it cannot execute,
// so callers ask HasSlotWidth first.
std::size_t MarkChangesWith(ESlotWidth width, const std::uint32_t* draws, const std::uint32_t* limit,
                            const std::uint32_t* bit, std::uint32_t* effects, std::size_t slots,
                            std::uint32_t* changed) noexcept
{
    switch (width) {
    case ESlotWidth::Avx512: return MarkAvx512(draws, limit, bit, effects, slots, changed);
    case ESlotWidth::Avx2: return MarkAvx2(draws, limit, bit, effects, slots, changed);
    case ESlotWidth::Plain: break;
    }
    return MarkPlain(draws, limit, bit, effects, 0, slots, changed, 0);
}

std::size_t MarkChanges(const std::uint32_t* draws, const std::uint32_t* limit, const std::uint32_t* bit,
                        std::uint32_t* effects, std::size_t slots, std::uint32_t* changed) noexcept
{
    // Chosen once, at the first call; the initialization of a local static is thread-safe, so
    // workers may call this concurrently.
    static const ESlotWidth width = BestWidth();
    return MarkChangesWith(width, draws, limit, bit, effects, slots, changed);
}

}  // namespace engine
