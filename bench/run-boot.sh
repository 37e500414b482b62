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
source "$(dirname "$0")/../qemu/lib.sh"
source "$(dirname "$0")/../qemu/os/os-lib.sh"

qemu_install_packages
os_install_packages
qemu_build
mkdir -p "$work_root/boot-bench"
run_dir=$(cd "$work_root/boot-bench" && pwd)
# The q35 image: the figures are those of the waits on the PM timer.
test_image=$(realpath "$q35_image")
"$qemu_root/bench/build-app.sh" "$run_dir/app" >/dev/null
"$qemu_root/qemu/os/make-os-media.sh" "$work_root/os"
os_media=$(cd "$work_root/os" && pwd)
export MTOOLS_SKIP_CHECK=1
cd "$run_dir"
rm -f boot.img port0.img os-disk-ours.img os-disk-theirs.img bench.log serial.log

mkfs.fat -C -n BENCHBOOT boot.img 8192 >/dev/null
cp boot.img port0.img
mmd -i boot.img ::/EFI ::/EFI/BOOT
mcopy -i boot.img "$run_dir/app/boot-bench.efi" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i boot.img "$test_image" ::/AHCIRAID.EFI
cp --sparse=always "$os_media/os-disk.img" os-disk-ours.img
cp --sparse=always "$os_media/os-disk.img" os-disk-theirs.img
cp "$ovmf_vars" vars.fd

timeout_s=${QEMU_TIMEOUT:-600}
shift_n=${BENCH_ICOUNT:-0}
echo "bench: guest clocks count instructions (-icount shift=$shift_n,sleep=off)"
start=$SECONDS
set +e
timeout --kill-after=10 "$timeout_s" qemu-system-x86_64 \
  -machine q35 -accel tcg -icount "shift=$shift_n,sleep=off" -m 1024 -smp 1 -nodefaults -display none -no-reboot \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
  -drive if=pflash,format=raw,unit=1,file=vars.fd \
  -drive if=none,id=bootdisk,format=raw,file=boot.img \
  -device ide-hd,drive=bootdisk,bus=ide.0,bootindex=0 \
  -drive if=none,id=theirscd,format=raw,media=cdrom,readonly=on,file="$os_media/os-cd.iso" \
  -device ide-cd,drive=theirscd,bus=ide.2 \
  -drive if=none,id=theirs3,format=raw,file=os-disk-theirs.img \
  -device ide-hd,drive=theirs3,bus=ide.3,model="KELVO OS DISK",serial=KLV0003 \
  -device ich9-ahci,id=raid,addr=0x5 \
  -drive if=none,id=ours0,format=raw,file=port0.img \
  -device ide-hd,drive=ours0,bus=raid.0 \
  -drive if=none,id=ourscd,format=raw,media=cdrom,readonly=on,file="$os_media/os-cd.iso" \
  -device ide-cd,drive=ourscd,bus=raid.2 \
  -drive if=none,id=ours3,format=raw,file=os-disk-ours.img \
  -device ide-hd,drive=ours3,bus=raid.3,model="KELVO OS DISK",serial=KLV0003 \
  -serial file:serial.log \
  -debugcon file:bench.log -global isa-debugcon.iobase=0x402 \
  -device isa-debug-exit,iobase=0x501,iosize=2
status=$?
set -e
grep -a -E '^(BOOTLOAD|FAIL|VERDICT|HANDOVER [a-z]+ at)' bench.log || true
bench_table "guest clocks on instructions, median of 3" bench.log
echo "bench: $((SECONDS - start)) s in QEMU; full log in $run_dir/bench.log"
if [[ $status -ne 33 ]] || ! grep -q '^VERDICT: PASS$' bench.log; then
  echo "bench: the run did not finish cleanly (QEMU exit $status); logs in $run_dir"
  tail -n 20 bench.log
  qemu_plain serial.log | grep -v '^\s*$' | tail -n 20
  exit 1
fi
