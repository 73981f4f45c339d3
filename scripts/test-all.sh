#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test twice: a normal
# build, and a build under AddressSanitizer and UndefinedBehaviorSanitizer
# (where any report fails the test), both with warnings as errors; then runs
# every fuzz target for a short while (FUZZ_SECONDS each, 20 by default).
# Exit status 0 only when all pass.
set -euo pipefail
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$source_dir/scripts/install-deps.sh"

jobs=$(nproc)
status=0
for variant in normal sanitize; do
  build_dir=$source_dir/build/$variant
  options=(-DVNT_WERROR=ON)
  [ "$variant" = sanitize ] && options+=(-DVNT_SANITIZE=ON -DVNT_BENCH=OFF)
  echo "== $variant build"
  "$source_dir/scripts/build.sh" "$build_dir" "${options[@]}"
  echo "== $variant tests"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  (cd "$build_dir" && ctest --output-on-failure -j "$jobs") || status=1
done
echo "== fuzz targets"
"$source_dir/fuzz/run" --time "${FUZZ_SECONDS:-20}" || status=1
exit "$status"
