#!/usr/bin/env bash
# test.sh - installs what is missing, builds and runs every test, then again
# under AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

# chromium renders the report page in its end-to-end test.
"$root/scripts/install-deps.sh" chromium chromium-driver

build="${BUILD_DIR:-$root/build-test}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$jobs"
(cd "$build" && ctest --output-on-failure -j"$jobs")

sanitized="${SANITIZE_BUILD_DIR:-$root/build-sanitize}"
cmake -S "$root" -B "$sanitized" -DCMAKE_BUILD_TYPE=Debug -DPOARATES_SANITIZE=ON >/dev/null
cmake --build "$sanitized" -j"$jobs"
# The huge-input test runs in the Release pass above; under the sanitizers it
# would need several times its memory and time.
(cd "$sanitized" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$jobs" -LE huge)

# A smoke run of the benchmark script on a small input (the full workloads are
# for measuring by hand: bench/run-bench.sh M L).
"$root/bench/run-bench.sh" --smoke

# The fuzzers need clang-14: they run wherever it is installed or can be installed.
if command -v clang++-14 >/dev/null || { command -v apt-get >/dev/null && { [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null; }; }; then
  "$root/scripts/fuzz.sh"
else
  echo "Skipping the fuzzers: clang-14 is neither installed nor installable here"
fi
