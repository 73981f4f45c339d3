#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test twice: a normal
# build, and a build under AddressSanitizer and UndefinedBehaviorSanitizer
# (where any report fails the test), both with warnings as errors; then runs
# every fuzz target for a short while (FUZZ_SECONDS each, 10 by default).
# Exit status 0 only when all pass.
#
# A suite alone leaves processors idle (while its tests wait on Postfix,
# MariaDB and their children, and at its end, where the longest entries
# finish), so the normal suite runs while the sanitizer and fuzz builds
# compile beside it, and the fuzz targets run beside the sanitizer suite; the
# compilers and fuzzers run at a lower priority, so that the suites' own time
# limits are never what gives. (Built beside the sanitizer suite instead, the
# fuzz targets slowed it by a third: its many short processes wait behind
# the compilers.) Each build prints how far along it is as it goes, each
# suite its progress and, as soon as it ends, its verdict: the closing
# summary when it passed, its whole output when it failed. The builds carry
# line tables only (-g1): enough for the sanitizers' reports, at two thirds
# of the compile time of full debug information; the sanitizer build is
# optimised at -O1, as AddressSanitizer advises, which halves the time its
# instrumented code takes to compile.
set -euo pipefail
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$source_dir/scripts/install-deps.sh"

jobs=$(nproc)
# Line tables only; -O2 as shipped, -O1 where the sanitizers instrument.
shipped_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
               -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
instrumented_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
                    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
logs=$(mktemp -d "${TMPDIR:-/tmp}/test-all.XXXXXX")
lock=$logs/print.lock
suite_pid= fuzz_build_pid=
# The background jobs lead process groups of their own (set -m where they
# start), so that ending the run stops them with everything they started.
trap 'for pid in $suite_pid $fuzz_build_pid; do kill -- -"$pid" 2>/dev/null; done; rm -rf "$logs"' EXIT

status=0

# Builds, suites and fuzzers print side by side: each line goes out while
# holding the lock, and a suite's output as one block under it, so that no
# line of another job lands inside a failed suite's output.
say() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    flock "$lock" printf '%s\n' "$line"
  done
}

# build VARIANT [COMMAND PREFIX...]: configures and builds build/VARIANT.
build() {
  local variant=$1 options=(-DVNT_WERROR=ON "${shipped_flags[@]}")
  shift
  [ "$variant" = sanitize ] && options=(-DVNT_WERROR=ON -DVNT_SANITIZE=ON -DVNT_BENCH=OFF "${instrumented_flags[@]}")
  echo "== $variant build"
  "$@" "$source_dir/scripts/build.sh" "$source_dir/build/$variant" "${options[@]}" 2>&1
}

# run_suite VARIANT: runs the variant's suite, printing its progress, then
# its verdict at once; the status is the suite's.
run_suite() {
  local variant=$1 suite_status=0 log=$logs/$1.log
  (cd "$source_dir/build/$variant" && ctest --output-on-failure -j "$jobs" 2>&1) |
    "$source_dir/scripts/progress" "$variant tests" "$log" | say || suite_status=$?
  if [ "$suite_status" -eq 0 ]; then
    { echo "== $variant tests passed (every test's output: build/$variant/Testing/Temporary/LastTest.log)"
      sed -n '/tests passed, /,$p' "$log"; } | flock "$lock" cat
  else
    { echo "== $variant tests FAILED; the whole output:"; cat "$log"; } | flock "$lock" cat
  fi
  return "$suite_status"
}

# Starts a variant's suite in the background; finish_suite collects its
# status. The sanitizer suite starts from the normal suite's timings, so
# that CTest begins with the entries that took longest there.
start_suite() {
  local timings=Testing/Temporary/CTestCostData.txt
  if [ "$1" = sanitize ] && [ -f "$source_dir/build/normal/$timings" ]; then
    mkdir -p "$source_dir/build/sanitize/Testing/Temporary"
    cp "$source_dir/build/normal/$timings" "$source_dir/build/sanitize/$timings"
  fi
  echo "== $1 tests started" | say
  set -m
  run_suite "$1" </dev/null &
  suite_pid=$!
  set +m
}

finish_suite() {
  wait "$suite_pid" || status=1
  suite_pid=
}

build normal
start_suite normal
# The two instrumented builds compile side by side: the last links of each
# keep few processors busy, which the other's compiles fill.
echo "== fuzz build" | say
set -m
{ nice -n 10 "$source_dir/fuzz/run" --build-only "${instrumented_flags[@]}" 2>&1 | say; } </dev/null &
fuzz_build_pid=$!
set +m
sanitize_built=1
build sanitize nice -n 10 | say || { status=1; sanitize_built=; }
wait "$fuzz_build_pid" || status=1
fuzz_build_pid=
finish_suite

if [ -n "$sanitize_built" ]; then
  start_suite sanitize
fi
echo "== fuzz targets" | say
nice -n 10 "$source_dir/fuzz/run" --time "${FUZZ_SECONDS:-10}" "${instrumented_flags[@]}" 2>&1 | say || status=1
if [ -n "$sanitize_built" ]; then
  finish_suite
fi
exit "$status"
