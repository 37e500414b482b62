#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs every test stage in order and fails at the first stage that fails:
# the firmware images and their checks, the host tests with AddressSanitizer
# and UndefinedBehaviorSanitizer against the simulated platform, the fuzz
# targets (every seed, then a short run), and the driver image in OVMF on
# QEMU; before them the licence lines and the documents' facts, after the
# images the release archive, built twice and compared. Every stage runs: a
# stage whose script is missing fails the run, none is skipped. Prints each
# stage's time at the end, as a table in the form of docs/testing.md's.
# A QEMU boot keeps one core busy, so the debug image's boots, and the OS
# installer's alone, run beside the others, in a build directory of their own
# (each configures the image anew).
#   BUILD_DIR  build directory (default build); JOBS  parallel jobs (default 2)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-2}
mkdir -p "$build"
build=$(cd "$build" && pwd)

# stage NAME COMMAND...: runs one stage, and notes its wall time and the CPU
# time of the processes it ran.
ticks=$(getconf CLK_TCK)
stage_lines=()
started=$SECONDS
cpu_ticks() { awk '{ print $16 + $17 }' "/proc/$1/stat"; }
stage() {
  local name=$1 begin=$SECONDS shell=$BASHPID cpu
  shift
  echo "== $name"
  cpu=$(cpu_ticks "$shell")
  "$@"
  stage_lines+=("$(printf '| %s%s | %d s | %d s |' "$name" "${stage_note:-}" $((SECONDS - begin)) \
                   $((($(cpu_ticks "$shell") - cpu) / ticks)))")
}
summary() {
  local status=$?
  beside_wait || status=1
  echo
  echo "== stage times"
  echo "| stage | wall | CPU |"
  echo "|---|---:|---:|"
  printf '%s\n' "${stage_lines[@]}"
  printf '| in all%s | %d s | |\n' "$([[ $status -ne 0 ]] && echo ", FAILED at the stage after the last above")" \
    $((SECONDS - started))
}
trap summary EXIT

# beside FUNCTION: runs the stages of FUNCTION beside the script's own, its
# output kept in a log that beside_wait prints once they are done.
beside_pid=""
beside() {
  beside_log=$build/beside-$1.log
  rm -f "$beside_log" "$beside_log.times"
  ( stage_lines=()
    stage_note=" (beside the QEMU stages)"
    trap 'printf "%s\n" "${stage_lines[@]}" > "$beside_log.times"' EXIT
    "$1" ) > "$beside_log" 2>&1 &
  beside_pid=$!
}
beside_wait() {
  [[ -n $beside_pid ]] || return 0
  local pid=$beside_pid status=0
  beside_pid=""
  wait "$pid" || status=$?
  echo "== the stages that ran beside (their log: $beside_log)"
  cat "$beside_log"
  [[ -f "$beside_log.times" ]] && mapfile -t -O "${#stage_lines[@]}" stage_lines < "$beside_log.times"
  return $status
}

# -O2 with line tables only (-g1): sanitizer reports and backtraces keep
# their file and line; the full debug information would cost a quarter of
# the compile time. Each configuration is built once.
host_build() {  # host_build DIR CMAKE_OPTIONS...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

stage "packages" bash "$root/scripts/install-deps.sh" qemu
stage "the SPDX line in every source and script; the documents' counts, version and paths" \
  bash -c 'bash "$1/scripts/spdx.sh" && bash "$1/scripts/check-docs.sh"' _ "$root"

# The images the QEMU stages boot; their checks run as they link.
stage "firmware images (clang, lld-link) and their checks" \
  host_build "$build/release" -DDRIVER_HOST_TESTS=OFF
# The release archive from those images and two debug images, then again
# from a copy of the checkout in another directory: the same bytes.
stage "the release archive, its checksums checked, built again from a copy elsewhere: the same bytes" \
  env BUILD_DIR="$build" IMAGES_DIR="$build/release" JOBS="$jobs" bash "$root/scripts/release.sh" --check

# The host tests run once, with the sanitizers: the driver and the simulator
# at -O2, where the optimiser turns undefined behaviour into wrong code that
# the sanitizers then report; the test bodies unoptimised (they only call in).
stage "host build (g++, driver and simulator at -O2) with AddressSanitizer and UndefinedBehaviorSanitizer" \
  host_build "$build/sanitize" -DDRIVER_SANITIZE=ON -DDRIVER_FIRMWARE=OFF
stage "host tests with AddressSanitizer and UndefinedBehaviorSanitizer" \
  ctest --test-dir "$build/sanitize" -j"$jobs" --output-on-failure

stage "fuzz build (clang, libFuzzer, ASan and UBSan)" \
  env BUILD_DIR="$build" JOBS="$jobs" bash "$root/scripts/fuzz.sh" --build
stage "fuzzing: every seed replayed, then fuzzing on for FUZZ_SECONDS (${FUZZ_SECONDS:-30} s), two targets side by side" \
  env BUILD_DIR="$build" JOBS="$jobs" bash "$root/scripts/fuzz.sh"

debug_image_stages() {
  stage "the debug image in OVMF: its log on QEMU's debug console" \
    env BUILD_DIR="$build/debug-image" bash "$root/qemu/run-debug-log.sh"
  stage "the debug image in OVMF: its log on the UART" \
    env BUILD_DIR="$build/debug-image" DEBUG_LOG_OUTPUT=uart bash "$root/qemu/run-debug-log.sh"
  stage "the debug image in OVMF: no timer at its port, waits on Stall" \
    env BUILD_DIR="$build/debug-image" DEBUG_LOG_PM_TIMER_PORT=0x1808 bash "$root/qemu/run-debug-log.sh"
  stage "the OS installer meets a disk too small, no disk and a failed write, and says so (its kernel alone, no firmware)" \
    env BUILD_DIR="$build/debug-image" bash "$root/qemu/run-install.sh" --faults
}
beside debug_image_stages

stage "the driver image in OVMF on QEMU: the fixture's checks, then the fault machine" \
  env BUILD_DIR="$build/release" bash "$root/qemu/run-tests.sh"
stage "the UEFI Shell session of the demo, ending in Linux booted from the disk behind the controller, checked" \
  env BUILD_DIR="$build/release" bash "$root/qemu/run-shell.sh" --check
stage "the driver's firmware volume read by UEFIExtract, then dispatched from it by OVMF's DXE core, serving the controller" \
  env BUILD_DIR="$build/release" bash "$root/qemu/run-dxe-dispatch.sh" --check
stage "the driver and the stand-in inserted into OVMF's compressed DXE volume (insert_ffs), read by UEFIExtract, dispatched by the DXE core from the board's own image, booting Linux from the disk behind the controller" \
  env BUILD_DIR="$build/release" bash "$root/qemu/run-board-image.sh"
stage "the boot manager, the driver from Driver####, boots an installer from the CD behind the controller, then the system it installed on the disk behind it" \
  env BUILD_DIR="$build/release" bash "$root/qemu/run-install.sh" --round-trip
beside_wait
