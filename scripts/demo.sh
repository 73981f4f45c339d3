#!/usr/bin/env bash
# The main job: installs the dependencies, builds, and runs mail-provision on
# an example domain inside the test sandbox (scratch copies of the system
# paths, the panel's own tools as stand-ins, the real ortix-transport),
# printing what it did (and, before, how far along the build is).
set -euo pipefail
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
echo "== installing the dependencies"
"$source_dir/scripts/install-deps.sh"
build_dir=$source_dir/build/normal
echo "== building build/normal"
"$source_dir/scripts/build.sh" "$build_dir"
echo
exec "$source_dir/tests/sandbox/vnt-sandbox" --build "$build_dir" -- "$source_dir/scripts/demo-inside.sh"
