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
# the compilers.) Each suite's output is printed whole when it
# ends. The builds carry line tables only (-g1): enough for the sanitizers'
# reports, at two thirds of the compile time of full debug information; the
# sanitizer build is optimised at -O1, as AddressSanitizer advises, which
# halves the time its instrumented code takes to compile.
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
suite_pid= fuzz_build_pid=
trap 'for pid in $suite_pid $fuzz_build_pid; do kill "$pid" 2>/dev/null; done; rm -rf "$logs"' EXIT

status=0

# build VARIANT [COMMAND PREFIX...]: configures and builds build/VARIANT.
build() {
  local variant=$1 options=(-DVNT_WERROR=ON "${shipped_flags[@]}")
  shift
  [ "$variant" = sanitize ] && options=(-DVNT_WERROR=ON -DVNT_SANITIZE=ON -DVNT_BENCH=OFF "${instrumented_flags[@]}")
  echo "== $variant build"
  "$@" "$source_dir/scripts/build.sh" "$source_dir/build/$variant" "${options[@]}"
}

# Starts a variant's suite in the background, its output kept for
# finish_suite. The sanitizer suite starts from the normal suite's timings,
# so that CTest begins with the entries that took longest there.
start_suite() {
  local timings=Testing/Temporary/CTestCostData.txt
  if [ "$1" = sanitize ] && [ -f "$source_dir/build/normal/$timings" ]; then
    mkdir -p "$source_dir/build/sanitize/Testing/Temporary"
    cp "$source_dir/build/normal/$timings" "$source_dir/build/sanitize/$timings"
  fi
  (cd "$source_dir/build/$1" && ctest --output-on-failure -j "$jobs") >"$logs/$1.log" 2>&1 &
  suite_pid=$!
}

finish_suite() {
  local suite_status=0
  wait "$suite_pid" || suite_status=$?
  suite_pid=
  echo "== $1 tests"
  cat "$logs/$1.log"
  [ "$suite_status" -eq 0 ] || status=1
}

build normal
start_suite normal
# The two instrumented builds compile side by side: the last links of each
# keep few processors busy, which the other's compiles fill.
echo "== fuzz build"
nice -n 10 "$source_dir/fuzz/run" --build-only "${instrumented_flags[@]}" &
fuzz_build_pid=$!
sanitize_built=1
build sanitize nice -n 10 || { status=1; sanitize_built=; }
wait "$fuzz_build_pid" || status=1
fuzz_build_pid=
finish_suite normal

if [ -n "$sanitize_built" ]; then
  start_suite sanitize
fi
echo "== fuzz targets"
nice -n 10 "$source_dir/fuzz/run" --time "${FUZZ_SECONDS:-10}" "${instrumented_flags[@]}" || status=1
if [ -n "$sanitize_built" ]; then
  finish_suite sanitize
fi
exit "$status"
