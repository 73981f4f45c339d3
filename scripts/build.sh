#!/usr/bin/env bash
# Configures and builds one build directory: build.sh DIR [cmake options].
# A new directory gets Ninja, which compiles a target's sources while the
# libraries it links are still being built; one made before keeps the
# generator it has.
set -euo pipefail
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$1
shift
generator=()
if [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
cmake -S "$source_dir" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" >/dev/null
