# SPDX-License-Identifier: BSD-2-Clause-Patent
# Shared by the qemu/run-*.sh scripts: packages, images, media,
# and one boot of OVMF on QEMU with the fixture. Sourced, not run.

qemu_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd

# Installs the Debian packages of a run, only when something is missing.
qemu_install_packages() {
  local packages=(qemu-system-x86 ovmf mtools dosfstools xorriso clang lld llvm cmake make perl)
  local needs=(qemu-system-x86_64 "$ovmf_code" mcopy mkfs.fat xorriso clang++ lld-link llvm-readobj cmake make perl)
  local missing=0 c
  for c in "${needs[@]}"; do
    if [[ "$c" == /* ]]; then [[ -e "$c" ]] || missing=1; else command -v "$c" >/dev/null 2>&1 || missing=1; fi
  done
  [[ $missing -eq 0 ]] && return 0
  echo "qemu: installing Debian packages: ${packages[*]}"
  apt_install "${packages[@]}"
}

# apt_install PACKAGE...: apt-get update and install, as root or with sudo.
apt_install() {
  local sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "$@" >/dev/null
}

# Builds both driver images in BUILD_DIR (configured here when it is not a
# CMake build directory yet) and the fixture. The runs load the shipping
# image (test_image), which finds q35's timer missing at its port and waits
# on the firmware's Stall; q35_image (the timer at 0x608) is for the runs
# that need the driver's waits on the PM timer itself.
qemu_build() {
  build_dir=${BUILD_DIR:-$qemu_root/build/qemu-images}
  if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
    cmake -S "$qemu_root" -B "$build_dir" -DDRIVER_HOST_TESTS=OFF -DDRIVER_FIRMWARE=ON >/dev/null
  fi
  cmake --build "$build_dir" -j"${JOBS:-2}" --target ahci_raid_passthru ahci_raid_passthru_q35 \
    ahci_raid_passthru_firmware_file >/dev/null
  shipping_image=$build_dir/ahci_raid_passthru.efi
  firmware_volume=$build_dir/ahci_raid_passthru.fv
  q35_image=$build_dir/ahci_raid_passthru_q35.efi
  test_image=$shipping_image
  work_root=$build_dir/qemu
  "$qemu_root/qemu/build-fixture.sh" "$work_root/fixture" >/dev/null
  fixture_image=$work_root/fixture/fixture.efi
}

# qemu_shell_media: the fixture's disks and CD (check mode) in $run_dir for
# a machine that boots from a shell disk of its own, not the fixture's.
qemu_shell_media() {
  "$qemu_root/qemu/make-media.sh" "$run_dir" "$fixture_image" "$test_image" check
  rm -f "$run_dir/boot.img"
}

# qemu_transcript OUT [from-shell]: the console of the last boot in OUT,
# without terminal escapes and the startup countdown (which rewrites one line
# in place and says nothing worth keeping); from-shell: from the UEFI
# Shell's banner on.
qemu_transcript() {
  local from=1
  [[ ${2:-} == from-shell ]] && from='/^UEFI Interactive Shell/'
  qemu_plain "$run_dir/serial.log" | sed -n "$from,\$p" | grep -v -a 'Press ESC in [0-9]* seconds' > "$1" || true
}

# qemu_shell_disk DISK SCRIPT [FILE=NAME...]: a FAT disk for the UEFI Shell
# with SCRIPT as \startup.nsh (CR LF line ends) and each FILE as \NAME.
qemu_shell_disk() {
  local disk=$1 script=$2 pair
  shift 2
  export MTOOLS_SKIP_CHECK=1
  rm -f "$disk"
  mkfs.fat -C -n SHELLDISK "$disk" 8192 >/dev/null
  sed 's/$/\r/' "$script" > "$disk.startup.nsh"
  mcopy -i "$disk" "$disk.startup.nsh" ::/startup.nsh
  for pair in "$@"; do mcopy -i "$disk" "${pair%%=*}" "::/${pair#*=}"; done
}

# qemu_shell_machine DISK ORDER: boots the machine of the UEFI Shell session
# (qemu/run-shell.sh) with the variable store $run_dir/vars.fd and waits for
# its end (qemu_wait): q35 without its built-in SATA controller, so that the
# firmware's own AHCI stack holds no controller (the driver publishes its
# pass-thrus only where no other instance exists); DISK as a virtio disk
# (block I/O only) at PCI address 3; the second ich9-ahci at 5, the one the
# stand-in presents as a RAID controller, with the fixture's disks of
# $run_dir on ports 0 and 1, $os_cd on port 2 and $os_devices
# (qemu/os/os-lib.sh); $os_memory MiB. ORDER shell-first puts DISK first in
# QEMU's boot order: the firmware then connects only it and makes no boot
# option for the disks behind the controller, and starts its shell. ORDER
# firmware gives no boot order: the firmware connects every controller and
# makes and orders its boot options itself. serial.log and debug.log (port
# 0x402) in $run_dir.
qemu_shell_machine() {
  local disk=$1 bootindex=
  [[ $2 == shell-first ]] && bootindex=,bootindex=0
  rm -f "$run_dir/serial.log" "$run_dir/debug.log"
  timeout --kill-after=10 "${QEMU_TIMEOUT:-300}" qemu-system-x86_64 \
    -machine q35,sata=off -accel tcg -m "$os_memory" -smp 1 -nodefaults -display none -no-reboot \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
    -drive if=pflash,format=raw,unit=1,file="$run_dir/vars.fd" \
    -drive if=none,id=shelldisk,format=raw,file="$disk" \
    -device virtio-blk-pci,drive=shelldisk,addr=0x3$bootindex \
    -device ich9-ahci,id=raid,addr=0x5 \
    -drive if=none,id=disk0,format=raw,file="$run_dir/disk0.img" \
    -device ide-hd,drive=disk0,bus=raid.0,model="KELVO TEST DISK 0",serial=KLV0000 \
    -drive if=none,id=disk1,format=raw,file="$run_dir/disk1.img" \
    -device ide-hd,drive=disk1,bus=raid.1,model="KELVO TEST DISK 1",serial=KLV0001 \
    -drive if=none,id=cd,format=raw,media=cdrom,readonly=on,file="$os_cd" \
    -device ide-cd,drive=cd,bus=raid.2 \
    "${os_devices[@]}" \
    -serial file:"$run_dir/serial.log" \
    -debugcon file:"$run_dir/debug.log" -global isa-debugcon.iobase=0x402 &
  qemu_wait $!
}

# Strips the terminal escapes and carriage returns of OVMF's serial console.
qemu_plain() { sed -e 's/\x1b\[[0-9;?=]*[a-zA-Z]//g' -e 's/\r//g' "$@"; }

# The devices on the second controller's ports. The fault machine (mode
# faults) puts both disks under QEMU's blkdebug driver, which fails the
# blocks make-media.sh chose, and leaves the CD drive without a medium.
qemu_raid_devices() {
  local disk0=$run_dir/disk0.img disk1=$run_dir/disk1.img
  local cd=(-drive if=none,id=cd,format=raw,media=cdrom,readonly=on,file="$run_dir/cd.iso" -device ide-cd,drive=cd,bus=raid.2)
  if [[ $1 == faults ]]; then
    disk0=blkdebug:$run_dir/faults-disk0.cfg:$disk0
    disk1=blkdebug:$run_dir/faults-disk1.cfg:$disk1
    cd=(-device ide-cd,bus=raid.2)
  fi
  raid_devices=(
    -drive if=none,id=disk0,format=raw,file="$disk0"
    -device ide-hd,drive=disk0,bus=raid.0,model="KELVO TEST DISK 0",serial=KLV0000
    -drive if=none,id=disk1,format=raw,file="$disk1"
    -device ide-hd,drive=disk1,bus=raid.1,model="KELVO TEST DISK 1",serial=KLV0001
    "${cd[@]}")
}

# Boots the fixture in MODE (check or faults). Sets run_dir, qemu_status
# (QEMU's exit code; 33 means the fixture wrote its PASS verdict, 35 FAIL,
# 124 the hard timeout) and qemu_crashed (1 when OVMF printed a CPU
# exception dump and the machine was stopped).
qemu_boot() {
  local mode=$1
  run_dir=$work_root/$mode
  "$qemu_root/qemu/make-media.sh" "$run_dir" "$fixture_image" "$test_image" "$mode"
  cp "$ovmf_vars" "$run_dir/vars.fd"
  rm -f "$run_dir/fixture.log" "$run_dir/serial.log"
  local timeout_s=${QEMU_TIMEOUT:-300}
  qemu_raid_devices "$mode"
  timeout --kill-after=10 "$timeout_s" qemu-system-x86_64 \
    -machine q35 -accel tcg -m 256 -smp 1 -nodefaults -display none -no-reboot \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
    -drive if=pflash,format=raw,unit=1,file="$run_dir/vars.fd" \
    -drive if=none,id=bootdisk,format=raw,file="$run_dir/boot.img" \
    -device ide-hd,drive=bootdisk,bus=ide.0,bootindex=0 \
    -device ich9-ahci,id=raid,addr=0x5 \
    "${raid_devices[@]}" \
    -serial file:"$run_dir/serial.log" \
    -debugcon file:"$run_dir/fixture.log" -global isa-debugcon.iobase=0x402 \
    -device isa-debug-exit,iobase=0x501,iosize=2 &
  qemu_wait $!
  touch "$run_dir/fixture.log"
}

# Waits for the QEMU process PID booted with its serial console in
# $run_dir/serial.log. Sets qemu_status (its exit code) and qemu_crashed.
# A CPU exception leaves the machine hanging: it is stopped once OVMF has
# printed the dump instead of waiting for the hard timeout.
qemu_wait() {
  local pid=$1
  qemu_crashed=0
  while kill -0 "$pid" 2>/dev/null; do
    if grep -q -a '!!!! X64 Exception' "$run_dir/serial.log" 2>/dev/null; then
      sleep 2
      qemu_crashed=1
      kill "$pid" 2>/dev/null || true
      break
    fi
    sleep 1
  done
  set +e
  wait "$pid"
  qemu_status=$?
  set -e
  touch "$run_dir/serial.log"
}

# Says why a run failed: the fixture's last lines and the serial console's
# tail, where OVMF prints CPU exception dumps.
qemu_explain_failure() {
  if [[ $qemu_crashed -eq 1 ]]; then
    echo "qemu: the CPU took an exception (dump below, with the image base it happened in; the fixture's"
    echo "      log names the bases of the fixture and the driver); the machine was stopped"
  else case $qemu_status in
    124|137) echo "qemu: no verdict within ${QEMU_TIMEOUT:-300} s (hard timeout; a hang or a crash)";;
    35) echo "qemu: the fixture's verdict is FAIL";;
    33) echo "qemu: the fixture's exit code says PASS but its log has no PASS verdict";;
    *) echo "qemu: QEMU ended with exit code $qemu_status and no verdict from the fixture";;
  esac
  fi
  echo "---- last lines of the fixture's log ($run_dir/fixture.log)"
  tail -n 40 "$run_dir/fixture.log"
  echo "---- tail of the serial console ($run_dir/serial.log)"
  qemu_plain "$run_dir/serial.log" | grep -v '^\s*$' | tail -n 60
  echo "----"
}

# expect_line REGEX WHAT FILE / refuse_line REGEX WHAT FILE: one check of a
# console transcript, PASS or FAIL with WHAT; a failure counts in
# $check_failures.
check_failures=0
expect_line() {
  if grep -a -q -E -- "$1" "$3"; then
    echo "PASS $2"
  else
    echo "FAIL $2 (no line matching /$1/)"
    check_failures=$((check_failures + 1))
  fi
}
refuse_line() {
  if grep -a -q -E -- "$1" "$3"; then
    echo "FAIL $2 ($(grep -a -E -- "$1" "$3" | head -3 | tr '\n' '|'))"
    check_failures=$((check_failures + 1))
  else
    echo "PASS $2"
  fi
}

qemu_passed() {
  [[ $qemu_status -eq 33 ]] && grep -q '^VERDICT: PASS$' "$run_dir/fixture.log"
}

# The BENCH lines of a benchmark log ("what | ours X | theirs Y | ours/theirs
# Z") as a Markdown table under the given first-column heading.
bench_table() {
  local heading=$1 log=$2
  echo
  echo "| $heading | ours (the driver) | theirs (OVMF's drivers) | ours/theirs |"
  echo "|---|---:|---:|---:|"
  grep -a '^BENCH .*| ours ' "$log" | sed -e 's/^BENCH //' -e 's/ | ours / | /' -e 's/ | theirs / | /' \
    -e 's/ | ours\/theirs / | /' -e 's/^/| /' -e 's/$/ |/' || true
}
