#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# What watching the PM timer for standing still costs a first Start on a
# ticking timer: bench_host's discovery segment (binding Start on the
# simulated HBA, two disks and four empty ports) built from revision REV and
# from the working tree, compared by virtual time, PM timer reads, and the
# instructions callgrind counts in WaitPmTimerTicks and in the whole segment
# (valgrind counts instructions, so the figures do not depend on how busy
# the machine is).
# Usage: bench/run-timer-cost.sh [REV]   (REV: default the revision before
# the timer was watched, b159783). BUILD_DIR: default build/timer-cost.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:-b159783}
out=${BUILD_DIR:-$root/build/timer-cost}
jobs=${JOBS:-2}
command -v valgrind >/dev/null 2>&1 || { echo "needs valgrind (bench/run-host.sh installs it)"; exit 2; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

rm -rf "$out/rev-src"
mkdir -p "$out/rev-src"
git -C "$root" archive "$rev" | tar -x -C "$out/rev-src"

measure() {  # measure NAME SOURCE_DIR
  local name=$1 src=$2 build=$out/$1
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRIVER_FIRMWARE=OFF >/dev/null
  cmake --build "$build" -j"$jobs" --target bench_host >/dev/null
  (cd "$build" && rm -f callgrind.out* &&
   valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no --callgrind-out-file=callgrind.out \
     ./bench_host > program.txt 2> callgrind.log)
  local dump segment wait total
  dump=$(ls "$build"/callgrind.out.1 2>/dev/null || ls "$build"/callgrind.out*discovery* | head -n 1)
  segment=$(grep '^SEGMENT discovery ' "$build/program.txt")
  wait=$(callgrind_annotate --inclusive=no "$dump" 2>/dev/null | grep 'WaitPmTimerTicks' | head -n 1 | awk '{print $1}')
  total=$(callgrind_annotate "$dump" 2>/dev/null | grep 'PROGRAM TOTALS' | awk '{print $1}')
  echo "$name: $segment"
  echo "$name: instructions in WaitPmTimerTicks itself ${wait:-?}, whole segment (simulator included) ${total:-?}"
}

echo "== first Start on a ticking timer: revision $rev against the working tree"
measure before "$out/rev-src"
measure after "$root"
