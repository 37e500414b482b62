#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The driver's per-command costs on the host, under valgrind (instruction
# and store counts do not depend on how busy the machine is): callgrind for
# instructions, lackey for the bytes the driver stores, the simulated PCI
# function's counters for register accesses. Prints a Markdown table.
# BUILD_DIR: the CMake build directory to use (default build/bench, or
# build/bench-firmware-code). BENCH_FIRMWARE_CODE=1: the driver's code
# compiled as in the firmware images (clang, their optimisation, freestanding)
# instead of the host build's g++ -O2.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
firmware_code=${BENCH_FIRMWARE_CODE:-0}
build=${BUILD_DIR:-$root/build/bench$([[ $firmware_code == 1 ]] && echo -firmware-code)}

"$root/scripts/install-deps.sh"
if ! command -v valgrind >/dev/null 2>&1 || [[ ! -e /usr/include/valgrind/callgrind.h ]]; then
  sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq valgrind python3 >/dev/null
fi

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  if [[ $firmware_code == 1 ]]; then
    # DWARF 4: valgrind 3.19 cannot read clang 14's default DWARF 5.
    CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRIVER_FIRMWARE=OFF \
      -DDRIVER_HOST_FIRMWARE_CODE=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gdwarf-4 -DNDEBUG" >/dev/null
  else
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRIVER_FIRMWARE=OFF >/dev/null
  fi
fi
build=$(cd "$build" && pwd)
cmake --build "$build" -j"${JOBS:-2}" --target bench_host >/dev/null
out=$build/bench-host
mkdir -p "$out"
cd "$out"
rm -f callgrind.out*

# Each segment is collected alone and dumped under its name (.1 .2 .3).
valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no --callgrind-out-file=callgrind.out \
  "$build/bench_host" > program.txt 2> callgrind.log
python3 "$root/bench/analyze.py" callgrind "$root" program.txt callgrind.out > callgrind.json

# Lackey traces every instruction and store of the whole program: the small
# run (tiny disks, 8 commands a segment) keeps the trace near 100 MB.
valgrind --tool=lackey --trace-mem=yes --log-fd=3 "$build/bench_host" small 3>&1 >program-small.txt 2>lackey.log |
  grep -v '^ L' > lackey.trace
python3 "$root/bench/analyze.py" lackey "$root" "$build/bench_host" program-small.txt < lackey.trace > lackey.json
rm -f lackey.trace

python3 "$root/bench/analyze.py" table callgrind.json lackey.json
