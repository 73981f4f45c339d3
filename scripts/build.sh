#!/usr/bin/env bash
# Configures and builds one build directory:
#
#   build.sh DIR [cmake options...] [--target TARGET...]
#
# The cmake options go to the configure step; with --target only the named
# targets are built. A new directory gets Ninja, which compiles a target's
# sources while the libraries it links are still being built; one made
# before keeps the generator it has. CC and CXX choose the compilers, as for
# cmake. While it builds, it prints how far along it is (scripts/progress),
# and nothing else when the build succeeds; otherwise its errors (Ninja
# prints them on standard output) go to standard error. The whole output
# stays in DIR/build.log.
set -euo pipefail
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$1
shift
configure=()
while [ $# -gt 0 ] && [ "$1" != --target ]; do
  configure+=("$1")
  shift
done
targets=("$@")
generator=()
if [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
mkdir -p "$build_dir"
log=$build_dir/build.log
if ! { cmake -S "$source_dir" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" \
         >"$log" 2>&1 &&
       cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}" 2>&1 |
         "$source_dir/scripts/progress" "${build_dir#"$source_dir"/}" "$log"; }; then
  echo "build.sh: building $build_dir failed (whole output in $log):" >&2
  grep -E -m40 -A5 'error|FAILED|Error' "$log" >&2 || tail -40 "$log" >&2
  exit 1
fi
