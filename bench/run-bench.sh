#!/usr/bin/env bash
# run-bench.sh - builds Release, makes the M and L workloads if missing, and
# prints the page-cache floor, the end-to-end time and the phase times.
#
# Usage: bench/run-bench.sh [--smoke] [--runs N] [WORKLOAD...]
#   WORKLOAD is M, L or S (a small smoke workload); default: M L.
#   Workloads are kept in $BENCH_DIR (default build-bench/workloads).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
work="${BENCH_DIR:-$build/workloads}"
runs=3
workloads=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) workloads=(S); runs=1 ;;
    --runs) runs="$2"; shift ;;
    *) workloads+=("$1") ;;
  esac
  shift
done
[ ${#workloads[@]} -eq 0 ] && workloads=(M L)

# GNU time gives the peak resident memory of the program itself.
"$root/scripts/install-deps.sh" libbenchmark-dev time
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target poarates poarates-phases poarates-generate poarates-floor >/dev/null

# The commands that make each workload: one POA column, 2 % of X entries and
# 5 % of POA flags missing, 100 passes.
make_workload() {
  local name="$1" options
  case "$name" in
    M) options="--records 1000000 --variables 60 --hospitals 1000" ;;
    L) options="--records 5000000 --variables 80 --hospitals 4000" ;;
    S) options="--records 20000 --variables 20 --hospitals 50" ;;
    *) echo "unknown workload $name" >&2; exit 2 ;;
  esac
  [ -f "$work/$name/data.csv" ] && return
  echo "making workload $name ..."
  # shellcheck disable=SC2086
  "$build/examples/poarates-generate" $options --poa-columns 1 --missing-x 0.02 --missing-poa 0.05 \
    --draws 100 --seed 1 --out "$work/$name" >/dev/null
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Each timed command writes fresh files, as the floor does: truncating an old
# output of the same size would add the time the system takes to free it.
# Dirty pages of earlier runs are written out first, so that no run is slowed
# by the writeback of another's output.
seconds() {
  local start end
  rm -f out/records.csv out/hospitals.csv out/run.log
  sync
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk "BEGIN { print $end - $start }"
}

for name in "${workloads[@]}"; do
  make_workload "$name"
  dir="$work/$name"
  cd "$dir"
  "$build/run/poarates" control.txt >/dev/null  # warm the page cache and make the outputs
  records_bytes=$(stat -c %s out/records.csv)
  floor=$(for _ in $(seq "$runs"); do rm -f "$dir/floor.out"; sync; "$build/bench/poarates-floor" data.csv "$dir/floor.out" "$records_bytes" | awk '{ print $(NF - 1) }'; done | median)
  rm -f "$dir/floor.out"
  ours=$(for _ in $(seq "$runs"); do seconds "$build/run/poarates" control.txt; done | median)
  one=$(for _ in $(seq "$runs"); do POARATES_THREADS=1 seconds "$build/run/poarates" control.txt; done | median)
  phases="$dir/phases.txt"
  : > "$phases"
  for _ in $(seq "$runs"); do
    rm -f out/records.csv out/hospitals.csv out/run.log
    sync
    "$build/bench/poarates-phases" control.txt 2>>"$phases" >/dev/null
  done
  printf '\n%s: %s, data %s MB, record results %s MB, %s threads\n' "$name" \
    "$(grep -o -- '--records [0-9]* --variables [0-9]* --hospitals [0-9]*' control.txt)" \
    "$(( $(stat -c %s data.csv) / 1000000 ))" "$(( records_bytes / 1000000 ))" "$(nproc)"
  printf '  %-26s %8.3f s\n' "floor (scan + write)" "$floor"
  printf '  %-26s %8.3f s   (%.2f x floor)\n' "poarates, all cores" "$ours" "$(awk "BEGIN { print $ours / $floor }")"
  printf '  %-26s %8.3f s\n' "poarates, one thread" "$one"
  for phase in "open scan" "scan + parse" "passes, both stages" "writing"; do
    value=$(grep "^$phase " "$phases" | awk '{ print $(NF - 1) }' | median)
    printf '  phase %-20s %8.3f s\n' "$phase" "$value"
  done
  # The steps of the passes, as time summed over the threads.
  for step in "planning" "hospital passes" "record passes"; do
    value=$(grep "^  $step " "$phases" | sed -E 's/.* ([0-9.]+) s  \(summed.*/\1/' | median)
    printf '    %-22s %8.3f s summed over threads\n' "$step" "$value"
  done
  printf '  %-26s %s\n' "key re-read" "none: the keys are kept from the parse"
  peak=$(for _ in $(seq "$runs"); do
    rm -f out/records.csv out/hospitals.csv out/run.log
    /usr/bin/time -f '%M' "$build/run/poarates" control.txt 2>&1 >/dev/null | tail -n 1
  done | median)
  printf '  %-26s %8.1f MB\n' "peak memory, poarates" "$(awk "BEGIN { print $peak / 1024 }")"
  printf '  %-26s %8.1f MB\n' "peak memory, phases" "$(grep '^peak memory' "$phases" | awk '{ print $(NF - 1) }' | median)"
done
