#!/usr/bin/env bash
# fuzz.sh - builds the input readers' fuzz targets with clang and runs each for a
# bounded time; fails on any crash, leak, hang or sanitizer report
# Usage: fuzz.sh [target...]   FUZZ_SECONDS (default 60) bounds each target's run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"

declare -A corpus=(
  [control-file-fuzzer]=run/fuzz/corpus
  [data-reader-fuzzer]=input/fuzz/corpus
  [coefficient-file-fuzzer]=prediction/fuzz/corpus
)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(control-file-fuzzer data-reader-fuzzer coefficient-file-fuzzer)

"$root/scripts/install-deps.sh" clang-14 libclang-rt-14-dev
CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_FUZZERS=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  binary="$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)"
  # The seeds stay as they are in the source tree; what the run adds lives in the build tree.
  work="$build/fuzz-work/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -n "$root/${corpus[$target]}"/* "$work/corpus/"
  log="$work/fuzz.log"
  echo "== $target for ${seconds} s"
  if TMPDIR="$work" ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
      -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus" >"$log" 2>&1; then
    summary="$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)"
    runs="$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)"
    echo "   ok: ${runs:-?} executions; last status: ${summary}"
  else
    echo "   FAILED: a finding is in $work/artifacts; the log follows" >&2
    tail -n 60 "$log" >&2
    status=1
  fi
done
exit $status
