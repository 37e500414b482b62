#!/usr/bin/env bash
# Runs every test: the host tests (plain and with ASan/UBSan) against the
# simulated platform, the firmware image checks, the fuzz targets for a
# bounded time, and the firmware run in QEMU.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-2}

"$root/scripts/install-deps.sh" qemu

echo "== host tests and firmware images"
cmake -S "$root" -B "$build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/release" -j"$jobs"
ctest --test-dir "$build/release" -j"$jobs" --output-on-failure

# Optimised (-O2) like the stage above: optimisation exposes undefined
# behaviour that -O0 hides, and the sanitizers then report it.
echo "== host tests at -O2 with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$root" -B "$build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRIVER_SANITIZE=ON -DDRIVER_FIRMWARE=OFF >/dev/null
cmake --build "$build/sanitize" -j"$jobs"
ctest --test-dir "$build/sanitize" -j"$jobs" --output-on-failure

echo "== fuzzing: each libFuzzer target for a bounded time"
BUILD_DIR="$build" JOBS="$jobs" "$root/scripts/fuzz.sh"

if [[ -x "$root/qemu/run-tests.sh" ]]; then
  echo "== the driver image in OVMF on QEMU"
  BUILD_DIR="$build/release" "$root/qemu/run-tests.sh"
fi

if [[ -x "$root/qemu/run-shell.sh" ]]; then
  echo "== the driver in the UEFI Shell: the session of README's run command, checked"
  BUILD_DIR="$build/release" "$root/qemu/run-shell.sh" --check
  echo "== the same session ending in Linux booted from the CD behind the controller, checked"
  BUILD_DIR="$build/release" "$root/qemu/run-shell.sh" --check --cd
fi

if [[ -x "$root/qemu/run-debug-log.sh" ]]; then
  echo "== the debug image in OVMF on QEMU: its log on the debug console, on the UART, then with no timer at its port"
  BUILD_DIR="$build/release" "$root/qemu/run-debug-log.sh"
  BUILD_DIR="$build/release" DEBUG_LOG_OUTPUT=uart "$root/qemu/run-debug-log.sh"
  BUILD_DIR="$build/release" DEBUG_LOG_PM_TIMER_PORT=0x1808 "$root/qemu/run-debug-log.sh"
fi
