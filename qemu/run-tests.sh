#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Boots OVMF on QEMU with the driver image on a second AHCI controller and
# runs the platform fixture's checks. Exits 0 only on the fixture's PASS.
# BUILD_DIR: a CMake build directory of this project to build the images in
# (default build/qemu-images); QEMU_TIMEOUT: hard limit in seconds (300).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

qemu_install_packages
qemu_build
echo "qemu: booting OVMF with the shipping image $(basename "$test_image") (PM timer at 0x1808, absent on q35: waits on Stall)"
start=$SECONDS
qemu_boot check
grep -v -E '^(STEP|OPENS|TRACE|DEBUG) ' "$run_dir/fixture.log" || true
if ! qemu_passed; then
  qemu_explain_failure
  exit 1
fi
echo "qemu: PASS in $((SECONDS - start)) s"

# The fault machine: the same disks failing chosen blocks, a CD drive with
# no medium. It runs the q35 image, so that the driver's waits on the ACPI
# PM timer itself also meet real firmware, under requests that fail and
# time out.
test_image=$q35_image
echo "qemu: booting the fault machine with $(basename "$test_image") (PM timer at 0x608)"
start=$SECONDS
qemu_boot faults
grep -v -E '^(STEP|OPENS|TRACE|DEBUG) ' "$run_dir/fixture.log" || true
if ! qemu_passed; then
  qemu_explain_failure
  exit 1
fi
echo "qemu: fault machine PASS in $((SECONDS - start)) s"
