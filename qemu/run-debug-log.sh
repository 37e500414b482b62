#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds the debug image (the driver with its debug log on QEMU's debug
# console, port 0x402), boots OVMF on QEMU with it serving the second AHCI
# controller under the fixture's checks, prints the driver's lines and checks
# that they name the devices, the empty ports, the device errors the fixture
# provokes, each Start and Stop, and the first line's release (the build's
# version) and binding version. Exits 0 only when the fixture passes and
# every expected line is there.
# DEBUG_LOG_OUTPUT=uart builds the image that writes to the 16550 UART at
# 0x3F8 instead and reads its lines from the serial console.
# DEBUG_LOG_PM_TIMER_PORT (default 0x608, q35's) builds the image with
# another timer port: at 0x1808 it finds no timer on q35 and names Stall as
# its clock.
# BUILD_DIR: a CMake build directory of this project (default
# build/qemu-images); QEMU_TIMEOUT: hard limit in seconds (300).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

output=${DEBUG_LOG_OUTPUT:-debugcon}
case $output in
  debugcon) where="QEMU's debug console, port 0x402";;
  uart) where="the 16550 UART at 0x3F8, the serial console";;
  *) echo "DEBUG_LOG_OUTPUT is debugcon or uart, not '$output'"; exit 2;;
esac

timer_port=${DEBUG_LOG_PM_TIMER_PORT:-0x608}
timer_port_hex=$(printf '0x%X' "$timer_port")
if [[ $timer_port_hex == 0x608 ]]; then
  clock_line="clock: the ACPI PM timer at I/O port 0x608 ticks; waits run on it"
else
  clock_line="clock: the ACPI PM timer at I/O port $timer_port_hex stood still for 2048 reads; waits run on the firmware's Stall"
fi

qemu_install_packages
qemu_build
cmake -S "$qemu_root" -B "$build_dir" -DDRIVER_DEBUG_LOG=ON -DDEBUG_LOG_OUTPUT="$output" -DDEBUG_LOG_IO_PORT= \
      -DDEBUG_LOG_PM_TIMER_PORT="$timer_port" >/dev/null
cmake --build "$build_dir" -j"${JOBS:-2}" --target ahci_raid_passthru_debug >/dev/null
test_image=$build_dir/ahci_raid_passthru_debug.efi
work_root=$build_dir/qemu/debug-image-$output-$timer_port_hex
echo "qemu: booting OVMF with the debug image $(basename "$test_image") (log on $where; PM timer at $timer_port_hex)"
start=$SECONDS
qemu_boot check
log=$run_dir/driver.log
if [[ $output == uart ]]; then
  qemu_plain "$run_dir/serial.log" | grep -a -o 'ahci_raid: .*' | sed 's/^ahci_raid: //' > "$log" || true
else
  grep -a '^ahci_raid: ' "$run_dir/fixture.log" | sed 's/^ahci_raid: //' > "$log" || true
fi
echo "== the driver's debug log ($(wc -l < "$log") lines; all of it in $log)"
# The first Start and Stop in full; of the later cycles only their ends.
awk '/^Stop: / { stops++; print; next } stops == 0 || /^Start: E/' "$log"

failed=0
expect() {  # expect DESCRIPTION MIN_COUNT REGEX
  local count
  count=$(grep -c -E -- "$3" "$log" || true)
  if [[ $count -ge $2 ]]; then
    echo "PASS $1 ($count lines)"
  else
    echo "FAIL $1: $count lines match /$3/, wanted at least $2"
    failed=1
  fi
}
echo "== checks of the log"
release=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
first_line="ahci_raid_passthru $release debug image loaded (driver binding version 0x10), image handle "
if [[ -n $release && $(head -n 1 "$log") == "$first_line"* ]]; then
  echo "PASS the first line names the release and the binding's version: $(head -n 1 "$log")"
else
  echo "FAIL the first line: $(head -n 1 "$log"), wanted: $first_line..."
  failed=1
fi
clock_lines=$(grep -c '^clock: ' "$log" || true)
if [[ $clock_lines -eq 1 ]] && grep -q -x -F "$clock_line" "$log"; then
  echo "PASS the clock, named once: $clock_line"
else
  echo "FAIL the clock: $clock_lines lines begin with 'clock: ', wanted one: $clock_line"
  failed=1
fi
expect "the HBA reset and its time" 3 '^HBA reset: done in [0-9]+ us'
expect "port 0: the FAT disk, its model and capacity" 3 \
       '^port 0: ATA disk "KELVO TEST DISK 0", 131072 sectors of 512 bytes \(64 MiB\), 48-bit LBA$'
expect "port 1: the 160 GiB disk, its model and capacity" 3 \
       '^port 1: ATA disk "KELVO TEST DISK 1", 335544320 sectors of 512 bytes \(160 GiB\), 48-bit LBA$'
expect "port 2: the CD" 3 '^port 2: ATAPI device "QEMU DVD-ROM", device type 05h, removable$'
expect "ports 0 to 2: link up and the signatures of two disks and a CD" 9 \
       '^port [0-2]: (DET 3, device present|signature (00000101|EB140101))$'
expect "ports 0 to 2: the transfer mode chosen" 9 '^port [0-2]: transfer mode 4[0-7]h \(Ultra DMA [0-7]\)$'
expect "ports 3 to 5: skipped, nothing attached" 9 '^port [3-5]: skipped, no device \(DET 0 after 10 ms\)$'
expect "the READ DMA EXT past the end of the 160 GiB disk, with PxTFD and Asb" 1 \
       '^port 1: command 25h READ DMA EXT \(DMA data-in\) failed: EFI_DEVICE_ERROR, PxTFD [0-9A-F]{4} \(status [0-9A-F]{2}h error [0-9A-F]{2}h\), Asb status [0-9A-F]{2}h error [0-9A-F]{2}h'
expect "the READ(10) past the end of the CD" 1 \
       '^port 2: command A0h PACKET, CDB 28h READ\(10\) \(packet data-in\) failed: EFI_DEVICE_ERROR, PxTFD '
expect "Start with its result, each cycle" 3 '^Start: EFI_SUCCESS, ATA pass-thru installed, SCSI pass-thru installed$'
expect "Stop with its result, each cycle" 3 '^Stop: EFI_SUCCESS, controller handle 0x[0-9A-F]+ given back$'

if ! qemu_passed; then
  qemu_explain_failure
  exit 1
fi
if [[ $failed -ne 0 ]]; then
  echo "qemu: the fixture passed with the debug image, but its log lacks lines (fixture log: $run_dir/fixture.log)"
  exit 1
fi
echo "qemu: debug image PASS in $((SECONDS - start)) s"
