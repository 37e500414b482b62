#!/usr/bin/env bash
# Configures a build directory of this project with Ninja, which starts a
# target's compiles while the libraries it links are still building (make
# waits for them); a directory configured before with another generator is
# started afresh. Usage: scripts/configure.sh DIR CMAKE_OPTIONS...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
if [[ -f "$dir/CMakeCache.txt" ]] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
cmake -G Ninja -S "$root" -B "$dir" "$@" >/dev/null
