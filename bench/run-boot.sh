#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The boot-load benchmark: one QEMU boot in which GRUB (qemu/os) is started
# from the OS disk's ESP and from the OS CD's El Torito image on both
# controllers, ours (the driver, second ich9-ahci) and theirs (OVMF's own
# AHCI drivers, the built-in controller), the same media on the same ports
# (2: the OS CD, 3: the OS disk). Each load is timed from LoadImage of GRUB
# to the ExitBootServices call of the kernel's EFI stub, which the
# application catches (and turns into an exit back to it); wrappers on the
# pass-thru instances count the time spent inside them, the requests and the
# bytes. At the end the application ends boot services for real and the
# hand-over event reports both controllers' registers.
# Guest clocks count instructions (-icount shift=BENCH_ICOUNT, default 0:
# 1 ns each), so the figures are what each stack executes, whatever else the
# host runs. Prints the BOOTLOAD, BENCH and HANDOVER lines.
# BUILD_DIR: a CMake build directory of this project (default
# build/qemu-images); QEMU_TIMEOUT: hard limit in seconds (600).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../qemu/os/os-lib.sh"

os_install_packages
bench_setup boot-bench boot-bench.efi
"$qemu_root/qemu/os/make-os-media.sh" "$work_root/os"
os_media=$work_root/os
rm -f os-disk-ours.img os-disk-theirs.img
cp --sparse=always "$os_media/os-disk.img" os-disk-ours.img
cp --sparse=always "$os_media/os-disk.img" os-disk-theirs.img

start=$SECONDS
bench_boot 1024 "${BENCH_ICOUNT:-0}" \
  -drive if=none,id=theirscd,format=raw,media=cdrom,readonly=on,file="$os_media/os-cd.iso" \
  -device ide-cd,drive=theirscd,bus=ide.2 \
  -drive if=none,id=theirs3,format=raw,file=os-disk-theirs.img \
  -device ide-hd,drive=theirs3,bus=ide.3,model="KELVO OS DISK",serial=KLV0003 \
  -drive if=none,id=ourscd,format=raw,media=cdrom,readonly=on,file="$os_media/os-cd.iso" \
  -device ide-cd,drive=ourscd,bus=raid.2 \
  -drive if=none,id=ours3,format=raw,file=os-disk-ours.img \
  -device ide-hd,drive=ours3,bus=raid.3,model="KELVO OS DISK",serial=KLV0003
echo "bench: $((SECONDS - start)) s in QEMU; full log in $run_dir/bench.log"
bench_report '^(BOOTLOAD|FAIL|VERDICT|HANDOVER [a-z]+ at)' "guest clocks on instructions, median of 3"
