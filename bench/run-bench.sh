#!/usr/bin/env bash
# run-bench.sh - builds Release, makes the workloads if missing, and prints for
# all cores, 2 cores and 1 core the page-cache floor and the end-to-end time of
# every workload, the time per output byte of the wide-data points, and the
# phase times and peak memory on all cores.
#
# Usage: bench/run-bench.sh [--smoke] [--runs N] [--poarates PROGRAM] [--against PROGRAM] [WORKLOAD...]
#   WORKLOAD is S (10^5 records), M (10^6), L (5 x 10^6) or W20, W200 (10^6
#   records of 20 and 200 variables; with M, of 60, they are the wide-data
#   points); default: S M L W20 W200.  --smoke runs S once.  --poarates times
#   another build of poarates on the same workloads; --against also times a
#   second build, its runs alternating with the first's, and prints its table
#   after the first's (an A/B comparison in one sitting).
#   Workloads are kept in $BENCH_DIR (default build-bench/workloads).
#   Each figure is the median of N runs (default 5), taken in one sitting: the
#   floor of each core setting is measured beside the runs it is compared with.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
work="${BENCH_DIR:-$build/workloads}"
runs=5
program=""
against=""
workloads=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) workloads=(S); runs=1 ;;
    --runs) runs="$2"; shift ;;
    --poarates) program="$(realpath "$2")"; shift ;;
    --against) against="$(realpath "$2")"; shift ;;
    *) workloads+=("$1") ;;
  esac
  shift
done
[ ${#workloads[@]} -eq 0 ] && workloads=(S M L W20 W200)

# GNU time gives the peak resident memory of the program itself.
"$root/scripts/install-deps.sh" libbenchmark-dev time
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"${BUILD_JOBS:-$(nproc)}" --target poarates poarates-phases poarates-generate poarates-floor >/dev/null
[ -n "$program" ] || program="$build/run/poarates"

# The commands that make each workload: one POA column, 2 % of X entries and
# 5 % of POA flags missing, 100 passes.
options_of() {
  case "$1" in
    S) echo "--records 100000 --variables 60 --hospitals 100" ;;
    M) echo "--records 1000000 --variables 60 --hospitals 1000" ;;
    L) echo "--records 5000000 --variables 80 --hospitals 4000" ;;
    W20) echo "--records 1000000 --variables 20 --hospitals 1000" ;;
    W200) echo "--records 1000000 --variables 200 --hospitals 1000" ;;
    *) echo "unknown workload $1" >&2; exit 2 ;;
  esac
}

make_workload() {
  local name="$1" options
  options="$(options_of "$name")"
  [ -f "$work/$name/data.csv" ] && grep -q -- "$options" "$work/$name/control.txt" && return
  echo "making workload $name ..."
  rm -rf "${work:?}/$name"
  # shellcheck disable=SC2086
  "$build/examples/poarates-generate" $options --poa-columns 1 --missing-x 0.02 --missing-poa 0.05 \
    --draws 100 --seed 1 --out "$work/$name" >/dev/null
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The core settings: every core the process may use, then the first two, then one.
settings=(all 2 1)
pin() {
  case "$1" in
    all) shift; "$@" ;;
    2) shift; taskset -c 0,1 "$@" ;;
    1) shift; taskset -c 0 "$@" ;;
  esac
}

# Both the floor and poarates are timed from outside, the same way, and each
# writes fresh files: truncating an old output of the same size would add the
# time the system takes to free it.  Dirty pages of earlier runs are written
# out first, so that no run is slowed by the writeback of another's output.
seconds() {
  local start end
  rm -f out/records.csv out/hospitals.csv out/run.log floor.out floor.out.tmp
  sync
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  end=$EPOCHREALTIME
  awk "BEGIN { print $end - $start }"
}

programs=("$program")
[ -z "$against" ] || programs+=("$against")
declare -A floor_of ours_of bytes_of
for name in "${workloads[@]}"; do
  make_workload "$name"
  cd "$work/$name"
  "$program" control.txt >/dev/null  # warm the page cache and make the outputs
  bytes_of[$name]=$(stat -c %s out/records.csv)
  for setting in "${settings[@]}"; do
    # The floor and the program alternate, so that a change in the machine's
    # load falls on both.
    floors=()
    declare -A times=()
    for _ in $(seq "$runs"); do
      floors+=("$(seconds pin "$setting" "$build/bench/poarates-floor" data.csv floor.out "${bytes_of[$name]}")")
      for p in "${!programs[@]}"; do
        times[$p]+="$(seconds pin "$setting" "${programs[$p]}" control.txt) "
      done
    done
    floor_of[$name,$setting]=$(printf '%s\n' "${floors[@]}" | median)
    for p in "${!programs[@]}"; do
      ours_of[$name,$setting,$p]=$(printf '%s\n' ${times[$p]} | median)
    done
    unset times
  done
  rm -f floor.out
done

for p in "${!programs[@]}"; do
  echo
  printf '%s\n' "${programs[$p]}"
  printf 'Medians of %s runs; floor = one memchr pass over the data file + writing, syncing and renaming a file of\nthe record results'"'"' size, as poarates publishes its outputs.\n' "$runs"
  printf '%-5s %9s %5s %6s %6s' "" records vars "data" results
  for setting in "${settings[@]}"; do
    label="$setting cores"
    [ "$setting" = all ] && label="all $(nproc) cores"
    [ "$setting" = 1 ] && label="1 core"
    printf ' | %-21s' "$label"
  done
  printf '\n%-5s %9s %5s %6s %6s' "" "" "" MB MB
  for _ in "${settings[@]}"; do printf ' | %6s %7s %6s' floor poarates ratio; done
  echo
  for name in "${workloads[@]}"; do
    read -r records vars < <(options_of "$name" | awk '{ print $2, $4 }')
    printf '%-5s %9s %5s %6d %6d' "$name" "$records" "$vars" "$(( $(stat -L -c %s "$work/$name/data.csv") / 1000000 ))" \
      "$(( bytes_of[$name] / 1000000 ))"
    for setting in "${settings[@]}"; do
      f=${floor_of[$name,$setting]}
      o=${ours_of[$name,$setting,$p]}
      printf ' | %6.3f %7.3f %5.2fx' "$f" "$o" "$(awk "BEGIN { print $o / $f }")"
    done
    echo
  done

  # Wide data: time per byte of record results at 20, 60 and 200 variables.
  if [ -n "${bytes_of[W20]:-}" ] && [ -n "${bytes_of[M]:-}" ] && [ -n "${bytes_of[W200]:-}" ]; then
    echo
    echo "Wide data, 10^6 records: ns per byte of record results at 20, 60 and 200 variables"
    for setting in "${settings[@]}"; do
      per() { awk "BEGIN { print ${ours_of[$1,$setting,$p]} / ${bytes_of[$1]} * 1e9 }"; }
      printf '  %-4s cores: %6.3f %6.3f %6.3f   200 / 60 = %4.2fx\n' "$setting" "$(per W20)" "$(per M)" "$(per W200)" \
        "$(awk "BEGIN { print $(per W200) / $(per M) }")"
    done
  fi
done

# Phase times and peak memory, on all cores.
for name in "${workloads[@]}"; do
  cd "$work/$name"
  phases="$work/$name/phases.txt"
  : > "$phases"
  for _ in $(seq "$runs"); do
    rm -f out/records.csv out/hospitals.csv out/run.log
    sync
    "$build/bench/poarates-phases" control.txt 2>>"$phases" >/dev/null
  done
  printf '\n%s, all cores: phases (medians)\n' "$name"
  for phase in "reading" "passes, both stages" "writing"; do
    value=$(grep "^$phase " "$phases" | awk '{ print $(NF - 1) }' | median)
    printf '  %-26s %8.3f s\n' "$phase" "$value"
  done
  # The steps of the passes, as time summed over the threads.
  for step in "planning" "hospital passes" "record passes"; do
    value=$(grep "^  $step " "$phases" | sed -E 's/.* ([0-9.]+) s  \(summed.*/\1/' | median)
    printf '    %-24s %8.3f s summed over threads\n' "$step" "$value"
  done
  peak=$(for _ in $(seq "$runs"); do
    rm -f out/records.csv out/hospitals.csv out/run.log
    /usr/bin/time -f '%M' "$program" control.txt 2>&1 >/dev/null | tail -n 1
  done | median)
  printf '  %-26s %8.1f MB\n' "peak memory, poarates" "$(awk "BEGIN { print $peak / 1024 }")"
  printf '  %-26s %8.1f MB\n' "peak memory, phases" "$(grep '^peak memory' "$phases" | awk '{ print $(NF - 1) }' | median)"
done
