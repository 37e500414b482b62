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
source "$(dirname "$0")/../qemu/lib.sh"

qemu_install_packages
qemu_build
mkdir -p "$work_root/bench"
run_dir=$(cd "$work_root/bench" && pwd)
# The q35 image: the figures are those of the waits on the PM timer.
test_image=$(realpath "$q35_image")
"$qemu_root/bench/build-app.sh" "$run_dir/app" >/dev/null
export MTOOLS_SKIP_CHECK=1
cd "$run_dir"
rm -f boot.img port0.img bench-ours.img bench-theirs.img bench.log serial.log

# Port 0 of the built-in controller: the boot disk (the application and the
# driver image). Port 0 of the second controller: the same disk without the
# EFI folder, so that nothing boots from it.
mkfs.fat -C -n BENCHBOOT boot.img 8192 >/dev/null
cp boot.img port0.img
mmd -i boot.img ::/EFI ::/EFI/BOOT
mcopy -i boot.img "$run_dir/app/bench.efi" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i boot.img "$test_image" ::/AHCIRAID.EFI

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
cp "$ovmf_vars" vars.fd

timeout_s=${QEMU_TIMEOUT:-600}
icount=()
if [[ -n "${BENCH_ICOUNT:-}" ]]; then
  icount=(-icount "shift=$BENCH_ICOUNT,sleep=off")
  echo "bench: guest clocks count instructions (-icount shift=$BENCH_ICOUNT,sleep=off)"
fi
set +e
timeout --kill-after=10 "$timeout_s" qemu-system-x86_64 \
  -machine q35 -accel tcg "${icount[@]}" -m 256 -smp 1 -nodefaults -display none -no-reboot \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
  -drive if=pflash,format=raw,unit=1,file=vars.fd \
  -drive if=none,id=bootdisk,format=raw,file=boot.img \
  -device ide-hd,drive=bootdisk,bus=ide.0,bootindex=0 \
  -drive if=none,id=theirs1,format=raw,file=bench-theirs.img \
  -device ide-hd,drive=theirs1,bus=ide.1,model="KELVO BENCH DISK",serial=BENCH0001 \
  -device ich9-ahci,id=raid,addr=0x5 \
  -drive if=none,id=ours0,format=raw,file=port0.img \
  -device ide-hd,drive=ours0,bus=raid.0 \
  -drive if=none,id=ours1,format=raw,file=bench-ours.img \
  -device ide-hd,drive=ours1,bus=raid.1,model="KELVO BENCH DISK",serial=BENCH0001 \
  -serial file:serial.log \
  -debugcon file:bench.log -global isa-debugcon.iobase=0x402 \
  -device isa-debug-exit,iobase=0x501,iosize=2
status=$?
set -e
grep -a -E '^(BENCHMARK|DISCOVERY|FAIL|VERDICT)|^BENCH disk' bench.log || true
bench_table "PM timer, median of 5 runs" bench.log
if [[ $status -ne 33 ]] || ! grep -q '^VERDICT: PASS$' bench.log; then
  echo "bench: the run did not finish cleanly (QEMU exit $status); logs in $run_dir"
  tail -n 20 bench.log
  qemu_plain serial.log | grep -v '^\s*$' | tail -n 20
  exit 1
fi
rm -f bench-ours.img bench-theirs.img
