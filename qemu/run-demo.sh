#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds the shipping image (PM timer at 0x1808) and the q35 image (0x608),
# boots OVMF on QEMU with the shipping image serving a second AHCI controller
# (q35 has no timer at 0x1808: the driver waits on the firmware's Stall),
# and prints what the driver found and what the firmware read through it.
# BUILD_DIR: a CMake build directory of this project (default
# build/qemu-images); QEMU_TIMEOUT: hard limit in seconds (300).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

qemu_install_packages
qemu_build
differ=$(cmp -l "$shipping_image" "$q35_image" | wc -l || true)
echo "== Images"
echo "   shipping: $shipping_image ($(stat -c %s "$shipping_image") bytes, ACPI PM timer at I/O port 0x1808)"
echo "   q35:      $q35_image ($(stat -c %s "$q35_image") bytes, port 0x608; $differ bytes differ)"
echo "   fixture:  $fixture_image ($(stat -c %s "$fixture_image") bytes, UEFI application)"
echo "== Booting OVMF on QEMU (q35, TCG): boot disk on the built-in AHCI, a second ich9-ahci with"
echo "   a FAT disk on port 0, a blank disk on port 1, a CD on port 2, ports 3 to 5 empty"
start=$SECONDS
qemu_boot demo
grep -v -E '^(STEP|OPENS|TRACE|DEBUG|INFO) ' "$run_dir/fixture.log" || true
if qemu_passed; then
  echo "== Done in $((SECONDS - start)) s"
  exit 0
fi
qemu_explain_failure
exit 1
