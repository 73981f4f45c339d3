#!/usr/bin/env bash
# Configures and builds one build directory: build.sh DIR [cmake options].
# A new directory gets Ninja, which compiles a target's sources while the
# libraries it links are still being built; one made before keeps the
# generator it has. Quiet when the build succeeds; otherwise its output
# (Ninja prints compiler errors on standard output) goes to standard error.
set -euo pipefail
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$1
shift
generator=()
if [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
mkdir -p "$build_dir"
log=$build_dir/build.log
if ! { cmake -S "$source_dir" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
       cmake --build "$build_dir" -j "$(nproc)"; } >"$log" 2>&1; then
  echo "build.sh: building $build_dir failed (whole output in $log):" >&2
  grep -E -m40 -A5 'error|FAILED|Error' "$log" >&2 || tail -40 "$log" >&2
  exit 1
fi
