#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# One QEMU boot that measures the driver image against OVMF's own AHCI
# drivers: the same bench image on port 1 of the machine's built-in AHCI
# controller (OVMF's drivers) and of a second ich9-ahci (the driver), the
# same reads and writes through the firmware's block I/O on both, timed
# with the ACPI PM timer. Prints the BENCH and DISCOVERY lines.
# BUILD_DIR: a CMake build directory of this project (default
# build/qemu-images); QEMU_TIMEOUT: hard limit in seconds (600).
# BENCH_ICOUNT=N: run the guest with -icount shift=N,sleep=off, so that its
# clocks (the PM timer too) count guest instructions, 2^N ns each, instead of
# host time: figures that no other load on the host disturbs, in which the
# emulated devices' own work costs nothing.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

bench_setup bench bench.efi
rm -f bench-ours.img bench-theirs.img

# Port 1 of both: 160 GiB, sparse, with 64 MiB of fixed pseudo-random data
# at its start (block 0 blank, so no partition table is seen). With more
# than 0x0FFFFFFF sectors both stacks use 48-bit commands of up to 65536
# sectors, so a 1 MiB request is one command on both.
truncate -s 160G bench-ours.img
perl -e 'binmode STDOUT; my $x = 0x9E3779B97F4A7C15;
         for (my $i = 0; $i < 64 * 131072; $i++) {
           $x ^= ($x << 13) & 0xFFFFFFFFFFFFFFFF; $x ^= $x >> 7; $x ^= ($x << 17) & 0xFFFFFFFFFFFFFFFF;
           print pack("Q<", $i < 64 ? 0 : $x);
         }' | dd of=bench-ours.img conv=notrunc status=none
cp --sparse=always bench-ours.img bench-theirs.img

bench_boot 256 "${BENCH_ICOUNT:-}" \
  -drive if=none,id=theirs1,format=raw,file=bench-theirs.img \
  -device ide-hd,drive=theirs1,bus=ide.1,model="KELVO BENCH DISK",serial=BENCH0001 \
  -drive if=none,id=ours1,format=raw,file=bench-ours.img \
  -device ide-hd,drive=ours1,bus=raid.1,model="KELVO BENCH DISK",serial=BENCH0001
bench_report '^(BENCHMARK|DISCOVERY|FAIL|VERDICT)|^BENCH disk' "PM timer, median of 5 runs"
rm -f bench-ours.img bench-theirs.img
