#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The driver's main job: build the firmware images (no host tests), show what
# the image is, and run it in real firmware (OVMF on QEMU) against an emulated
# AHCI controller; the QEMU scripts build the pieces they boot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}/release
jobs=${JOBS:-2}

"$root/scripts/install-deps.sh" qemu

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRIVER_HOST_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs"

image="$build/ahci_raid_passthru.efi"
echo
echo "== the shipping image: $image ($(stat -c %s "$image") bytes)"
llvm-readobj --file-headers "$image" | grep -E 'Format|Arch|Machine:|Subsystem:|ImageBase|SizeOfImage|ImportTableRVA|BaseRelocationTableRVA|BaseRelocationTableSize'
llvm-readobj --sections "$image" | grep -E '^ +Name:' | sed 's/^ */section /'

echo
echo "== OVMF on QEMU boots into the UEFI Shell, which runs qemu/shell/startup.nsh (the serial console):"
echo
BUILD_DIR="$build" bash "$root/qemu/run-shell.sh"

echo
echo "== an operating system installed from the CD behind the controller onto the disk behind it, then booted from"
echo "   there by the boot manager, the driver loaded from Driver#### options (qemu/run-install.sh):"
BUILD_DIR="$build" bash "$root/qemu/run-install.sh"

echo
echo "== the debug image: the same driver, telling on QEMU's debug console what it does"
BUILD_DIR="$build" bash "$root/qemu/run-debug-log.sh"
