#!/usr/bin/env bash
# valgrind.sh - runs the example, failing runs and a selection of test binaries
# under valgrind memcheck; any invalid access, uninitialised use or leak fails
# Usage: valgrind.sh   (VALGRIND_BUILD_DIR overrides the build directory)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VALGRIND_BUILD_DIR:-$root/build-valgrind}"

"$root/scripts/install-deps.sh" valgrind
tests=(library/qor_library_test numerics/qor_numerics_test mcmc/qor_mcmc_test model/qor_model_test
  prediction/qor_prediction_test)
# An existing build directory keeps its build type; a new one gets symbols for the reports.
type=()
[ -f "$build/CMakeCache.txt" ] || type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
cmake -S "$root" -B "$build" "${type[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target poarates "${tests[@]##*/}"

memcheck=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible
  --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes --quiet)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0

# Runs one command under memcheck in a directory; expects the given exit status.
check() {
  local name="$1" dir="$2" expected="$3"
  shift 3
  local got=0
  (cd "$dir" && "${memcheck[@]}" --log-file="$work/$name.valgrind" "$@" >"$work/$name.out" 2>&1) || got=$?
  if [ "$got" -ne "$expected" ] || [ -s "$work/$name.valgrind" ]; then
    echo "FAILED: $name (status $got, expected $expected)" >&2
    cat "$work/$name.valgrind" >&2
    tail -n 20 "$work/$name.out" >&2
    status=1
  else
    echo "ok: $name"
  fi
}

cp -r "$root/examples" "$work/example"
rm -rf "$work/example/out"
check example "$work/example" 0 "$build/run/poarates" control.txt

# Failing runs leave through an exception at every stage; none may leak.
mkdir -p "$work/failing"
cp "$root/examples/data.csv" "$root/examples/coefficients.csv" "$work/failing/"
printf 'data.csv 1 coefficients.csv x out h.csv r.csv run.log\n' >"$work/failing/bad-number.txt"
printf 'data.csv 7 coefficients.csv 4 out h.csv r.csv run.log\n' >"$work/failing/bad-poa.txt"
printf 'data.csv 1 data.csv 4 out h.csv r.csv run.log\n' >"$work/failing/bad-coefficients.txt"
printf 'data.csv 1 coefficients.csv 4 out . r.csv run.log\n' >"$work/failing/bad-output.txt"
for control in bad-number bad-poa bad-coefficients bad-output; do
  check "$control" "$work/failing" 255 "$build/run/poarates" "$control.txt"
done

# The unit tests whose code a run executes, and the end-to-end harness itself.
for test in "${tests[@]}"; do
  check "$(basename "$test")" "$build" 0 "$build/tests/$test"
done
exit $status
