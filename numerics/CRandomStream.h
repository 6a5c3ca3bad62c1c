// CRandomStream.h - the system's one source of randomness
//
// Two 16-bit multiply-with-carry generators joined into one 32-bit value, from
// a fixed start (z = 1234, w = 5678) that is never reseeded, and the polar
// method for normal deviates, which keeps the second deviate of each pair as a
// spare.  Every draw of a run comes from the one process-wide stream in a fixed
// order, so a run is reproducible byte for byte.
#pragma once

#include <cstdint>

class CRandomStream {
public:
    static constexpr std::uint32_t kStartZ = 1234;
    static constexpr std::uint32_t kStartW = 5678;

    // A uniform value in [0, 1); exactly 0 when both low halves are 0.
    double Uniform() noexcept
    {
        m_z = 36969u * (m_z & 0xFFFFu) + (m_z >> 16);
        m_w = 18000u * (m_w & 0xFFFFu) + (m_w >> 16);
        const std::uint32_t x = (m_z << 16) ^ (m_w & 0xFFFFu);
        return static_cast<double>(x) * 2.3283064365386963e-10;
    }

    // A standard normal deviate; every second call returns the cached spare.
    double Normal() noexcept;

    std::uint32_t GetZ() const noexcept { return m_z; }
    std::uint32_t GetW() const noexcept { return m_w; }
    bool HasSpare() const noexcept { return m_hasSpare; }

private:
    std::uint32_t m_z = kStartZ;
    std::uint32_t m_w = kStartW;
    bool m_hasSpare = false;
    double m_spare = 0.0;
};

// The process-wide stream shared by the imputation draws and the samplers.
CRandomStream& GlobalRandom() noexcept;

inline double RandUniform() noexcept { return GlobalRandom().Uniform(); }
inline double RandNormal() noexcept { return GlobalRandom().Normal(); }
