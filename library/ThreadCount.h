// ThreadCount.h - how many threads the process may usefully run
#pragma once

namespace Qor {

// The CPUs of the process's affinity mask (so `taskset -c 0` gives 1), at
// least 1.  POARATES_THREADS in the environment overrides it, for tests that
// must force a split, up to the larger of that count and kMaxForcedThreads.
int AvailableThreads() noexcept;

inline constexpr int kMaxForcedThreads = 16;

// The CPUs of the process's affinity mask, at least 1, whatever the environment says.
int CoreCount() noexcept;

}  // namespace Qor
