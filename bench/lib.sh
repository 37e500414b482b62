# SPDX-License-Identifier: BSD-2-Clause-Patent
# Shared by bench/run-qemu.sh and bench/run-boot.sh: the benchmark machine.
# q35 under TCG with the built-in AHCI controller (OVMF's own drivers,
# "theirs") and a second ich9-ahci at 00:05.0 (the driver, "ours"); the
# benchmark application boots from port 0 of the built-in controller.
# Sourced, not run.
source "$(dirname "${BASH_SOURCE[0]}")/../qemu/lib.sh"

# bench_setup NAME APP: builds the images and the applications, makes
# $run_dir (BUILD_DIR/qemu/NAME) the current directory and writes into it
# boot.img (APP as the boot loader, the q35 image as \AHCIRAID.EFI: the
# figures are those of the waits on the PM timer), port0.img for port 0 of
# the second controller (the same FAT disk without them, so that nothing
# boots from it) and vars.fd.
bench_setup() {
  local name=$1 app=$2
  qemu_install_packages
  qemu_build
  mkdir -p "$work_root/$name"
  work_root=$(cd "$work_root" && pwd)
  run_dir=$work_root/$name
  test_image=$(realpath "$q35_image")
  "$qemu_root/bench/build-app.sh" "$run_dir/app" >/dev/null
  export MTOOLS_SKIP_CHECK=1
  cd "$run_dir"
  rm -f boot.img port0.img bench.log serial.log
  mkfs.fat -C -n BENCHBOOT boot.img 8192 >/dev/null
  cp boot.img port0.img
  mmd -i boot.img ::/EFI ::/EFI/BOOT
  mcopy -i boot.img "$run_dir/app/$app" ::/EFI/BOOT/BOOTX64.EFI
  mcopy -i boot.img "$test_image" ::/AHCIRAID.EFI
  cp "$ovmf_vars" vars.fd
}

# bench_boot MEMORY_MB ICOUNT_SHIFT DEVICE_ARGS...: one boot of the machine
# with the devices DEVICE_ARGS adds to both controllers (bus ide.N: theirs,
# raid.N: ours), the application's log in bench.log; guest clocks count
# instructions (-icount shift=ICOUNT_SHIFT) unless ICOUNT_SHIFT is empty.
# Sets status to QEMU's exit code (33: the application's PASS verdict).
bench_boot() {
  local memory=$1 shift_n=$2 icount=()
  shift 2
  if [[ -n $shift_n ]]; then
    icount=(-icount "shift=$shift_n,sleep=off")
    echo "bench: guest clocks count instructions (-icount shift=$shift_n,sleep=off)"
  fi
  set +e
  timeout --kill-after=10 "${QEMU_TIMEOUT:-600}" qemu-system-x86_64 \
    -machine q35 -accel tcg "${icount[@]}" -m "$memory" -smp 1 -nodefaults -display none -no-reboot \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
    -drive if=pflash,format=raw,unit=1,file=vars.fd \
    -drive if=none,id=bootdisk,format=raw,file=boot.img \
    -device ide-hd,drive=bootdisk,bus=ide.0,bootindex=0 \
    -device ich9-ahci,id=raid,addr=0x5 \
    -drive if=none,id=ours0,format=raw,file=port0.img \
    -device ide-hd,drive=ours0,bus=raid.0 \
    "$@" \
    -serial file:serial.log \
    -debugcon file:bench.log -global isa-debugcon.iobase=0x402 \
    -device isa-debug-exit,iobase=0x501,iosize=2
  status=$?
  set -e
}

# bench_report LINES HEADING: the log's lines matching LINES, its BENCH lines
# as a table under HEADING; exits 1 unless the run ended in PASS.
bench_report() {
  grep -a -E "$1" bench.log || true
  bench_table "$2" bench.log
  if [[ $status -ne 33 ]] || ! grep -q '^VERDICT: PASS$' bench.log; then
    echo "bench: the run did not finish cleanly (QEMU exit $status); logs in $run_dir"
    tail -n 20 bench.log
    qemu_plain serial.log | grep -v '^\s*$' | tail -n 20
    exit 1
  fi
}
