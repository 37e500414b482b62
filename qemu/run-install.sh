#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# An operating system installed from the CD behind the controller onto the
# blank disk behind it, then booted from there, by the firmware's boot
# manager with the driver loaded from Driver#### options and no shell
# command (see qemu/os/README.md, docs/board.md). The machine of the shell
# session (qemu/run-shell.sh): the fixture's disks on ports 0 and 1, the
# installer CD (qemu/os/make-install-media.sh) on port 2, a blank 64 MiB
# disk "KELVO BLANK DISK" on port 3. Three boots, one variable store:
#   1. set-up: OVMF's UEFI Shell runs qemu/ways-in/driver-options.nsh: the
#      Driver#### options (bcfg driver add: the stand-in, the driver,
#      BOOTREPORT.EFI), and BootOrder deleted, so that the boot manager
#      orders its boot options afresh at the next boot;
#   2. install: the boot manager loads the Driver#### options, connects the
#      controller and boots the CD: GRUB from its El Torito image loads the
#      installer through the driver, which under Linux partitions the blank
#      disk, copies the system onto its ESP with a random token, and writes
#      a Boot#### option first in BootOrder (efibootmgr), then powers off;
#   3. first boot of the installed system: the boot manager loads the
#      Driver#### options and follows the new option to the disk's ESP;
#      GRUB loads Linux through the driver, and its init checks the token.
# BOOTREPORT.EFI (qemu/ways-in/bootreport.cpp) prints at ready-to-boot which
# Driver#### options the boot manager loaded and the boot option about to
# start; the stand-in prints the controller's state at the hand-over. Then
# the installer meets three faults, each in a boot of its own started by
# QEMU without firmware: the blank disk too small, no disk, a disk that
# fails a write. Prints the lines of each boot that matter and checks them;
# exits non-zero when a check fails. A failed install ends the run with the
# installer's message; a boot option the boot manager should not have
# started, with its name.
#   --round-trip  only the three boots; --faults  only the installer's faults
#                 (no driver image needed: the test command runs them beside
#                 its other QEMU stages)
# BUILD_DIR: a CMake build directory of this project (default
# build/qemu-images); QEMU_TIMEOUT: hard limit of each boot in seconds
# (default 300).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/os/os-lib.sh"
stage_start=$SECONDS
round_trip=1 faults=1
case ${1:-} in --round-trip) faults=0;; --faults) round_trip=0;; esac
qemu_install_packages

# boot NAME ORDER [from-shell]: one boot; its console in NAME.txt.
boot() {
  local start=$SECONDS
  qemu_shell_machine "$shell_disk" "$2"
  qemu_transcript "$run_dir/$1.txt" "${3:-}"
  cp "$run_dir/serial.log" "$run_dir/$1.serial.log"
  echo "== $1 boot: $((SECONDS - start)) s, QEMU exit code $qemu_status, transcript in $run_dir/$1.txt"
  if [[ $qemu_crashed -eq 1 || $qemu_status -ne 0 ]]; then
    echo "qemu: the $1 boot did not end in a power-off (exit code $qemu_status; 124 is the hard timeout)"
    grep -v '^\s*$' "$run_dir/$1.txt" | tail -n 60
    exit 1
  fi
}

# The lines of a transcript a person reads: the boot manager's, the boot
# report's, GRUB's, the hand-over, the installer's and Linux's (without
# Linux's storage messages, which stay in the file).
key_lines() {
  grep -a -E '^(BdsDxe|BOOTREPORT|GRUB|HANDOVER|INSTALL|OSBOOT|BOARD)|^FS0:.*(bcfg|setvar)|^Option: |^  (Desc|DevPath)' "$1" |
    grep -a -v -E '^(INSTALL|OSBOOT) dmesg: '
}

# The boot option the boot manager started last, as BdsDxe names it.
started() { grep -a -E '^BdsDxe: starting ' "$1" | tail -1 | sed 's/^BdsDxe: starting //'; }

# expect_started FILE REGEX WHAT: the boot manager started the option
# matching REGEX; otherwise says which it started (or that the shell ran).
expect_started() {
  local what
  what=$(started "$1")
  if [[ $what =~ $2 ]]; then
    echo "PASS the boot manager starts $3: $what"
  else
    grep -a -q 'BOARD: the UEFI Shell started' "$1" && what="the UEFI Shell${what:+ ($what)}"
    echo "FAIL the boot manager booted ${what:-nothing} instead of $3"
    check_failures=$((check_failures + 1))
  fi
}

# The Driver#### options as the boot report saw them in a boot.
expect_driver_options() {
  refuse_line 'UEFI Interactive Shell|BOARD: the UEFI Shell started' "the UEFI Shell does not start" "$1"
  expect_line '^BOOTREPORT: DriverOrder has 3 option\(s\)$' "DriverOrder: the three options" "$1"
  expect_line '^BOOTREPORT: Driver0000 "Kelvo RAID platform stand-in" PciRoot\(0x0\)/Pci\(0x3,0x0\)/\\RAIDPLAT\.EFI: loaded by the boot manager$' \
    "Driver0000: the stand-in, loaded by the boot manager" "$1"
  expect_line '^BOOTREPORT: Driver0001 "AHCI RAID pass-thru driver" PciRoot\(0x0\)/Pci\(0x3,0x0\)/\\ahci_raid_passthru\.efi: loaded by the boot manager$' \
    "Driver0001: the driver, loaded by the boot manager" "$1"
  expect_line '^BOOTREPORT:   "CSM Kelvo Raid AtaAtapiPassThru Driver" manages the controller PciRoot\(0x0\)/Pci\(0x5,0x0\)/VenHw\([0-9A-F-]+\)$' \
    "the driver manages the RAID controller the boot manager connected" "$1"
  expect_line '^HANDOVER ours at ExitBootServices: quiet; ' "the controller is quiet when Linux takes over" "$1"
  refuse_line 'ASSERT|Exception' "no assertion or exception on the console" "$1"
}

# The installer's message when it failed, else nothing.
installer_failure() { grep -a -E -m1 '^INSTALL: FAIL ' "$1" | sed 's/^INSTALL: //' || true; }

# The three boots and their checks.
round_trip() {
  qemu_build
  run_dir=$work_root/install
  mkdir -p "$run_dir"
  qemu_shell_media
  shell_disk=$run_dir/shell.img
  qemu_shell_disk "$shell_disk" "$qemu_root/qemu/ways-in/driver-options.nsh" \
    "$work_root/fixture/standin.efi=RAIDPLAT.EFI" "$shipping_image=ahci_raid_passthru.efi" \
    "$work_root/fixture/bootreport.efi=BOOTREPORT.EFI"
  os_install_media "$run_dir"
  cp "$ovmf_vars" "$run_dir/vars.fd"
  boot set-up shell-first from-shell
  key_lines "$run_dir/set-up.txt"
  mcopy -o -i "$shell_disk" <(sed 's/$/\r/' "$qemu_root/qemu/ways-in/shell-started.nsh") ::/startup.nsh
  boot install firmware
  echo "== the install boot: what the boot manager, GRUB and the installer said"
  key_lines "$run_dir/install.txt"
  controller='PciRoot\(0x0\)/Pci\(0x5,0x0\)/VenHw\([0-9A-F-]+\)'
  expect_started "$run_dir/install.txt" "^Boot[0-9A-F]{4} \"UEFI [^\"]*DVD-ROM[^\"]*\" from $controller/Sata\(0x2,0x0,0x0\)\$" \
    "the installer CD behind the controller"
  failure=$(installer_failure "$run_dir/install.txt")
  if [[ -n $failure ]]; then
    echo "qemu: the install failed: $failure"
    exit 1
  elif ! grep -a -q '^INSTALL: VERDICT: PASS' "$run_dir/install.txt"; then
    echo "qemu: the installer did not run to its end (the boot manager's last start above, the transcript in $run_dir/install.txt)"
    exit 1
  fi
  # The option the installer wrote, the partition it names, the token's hash.
  t=$run_dir/install.txt
  new=$(sed -n 's/^INSTALL: Boot\([0-9A-F]\{4\}\) "Kelvo OS" first in BootOrder.*/\1/p' "$t")
  token=$(sed -n 's/^INSTALL: token: .*, sha256 \([0-9a-f]\{64\}\)$/\1/p' "$t")
  partition=$(sed -n "s/^INSTALL efibootmgr: Boot$new\* Kelvo OS\s*HD(1,GPT,\([0-9a-f-]*\),.*/\1/p" "$t" | tr a-f A-F)
  hd="HD\\(1,GPT,${partition:-NONE},0x800,0x10000\\)"
  echo "== the installer powered the machine off; it starts again on the same variable store"
  boot installed firmware
  echo "== the installed system's first boot"
  key_lines "$run_dir/installed.txt"
  expect_started "$run_dir/installed.txt" "^Boot${new:-NONE} \"Kelvo OS\" from $hd/\\\\EFI\\\\KELVO\\\\GRUBX64\\.EFI\$" \
    "the installed option Boot${new:-?}"
  if [[ $check_failures -ne 0 ]]; then
    echo "qemu: the boot manager did not boot the installed system (the transcript in $run_dir/installed.txt)"
    exit 1
  fi

  echo "== checks of the set-up boot"
  t=$run_dir/set-up.options.txt
  awk '/^Option: /{ if (l) print l; l = $0; next } l && /^  /{ l = l $0 } END { if (l) print l }' "$run_dir/set-up.txt" > "$t"
  expect_line 'Driver0000 +Desc +- Kelvo RAID platform stand-in +DevPath +- PciRoot\(0x0\)/Pci\(0x3,0x0\)/\\RAIDPLAT\.EFI ' \
    "Driver0000: the stand-in" "$t"
  expect_line 'Driver0001 +Desc +- AHCI RAID pass-thru driver +DevPath +- PciRoot\(0x0\)/Pci\(0x3,0x0\)/\\ahci_raid_passthru\.efi ' \
    "Driver0001: the driver, the shipping image" "$t"
  expect_line 'Driver0002 +Desc +- Boot report +DevPath +- PciRoot\(0x0\)/Pci\(0x3,0x0\)/\\BOOTREPORT\.EFI ' \
    "Driver0002: the boot report" "$t"

  t=$run_dir/install.txt
  echo "== checks of the install boot"
  expect_driver_options "$t"
  expect_line '^GRUB: started from \(cd[0-9]+\)/EFI/BOOT$' "GRUB starts from the CD's El Torito image" "$t"
  expect_line '^GRUB: loading the installer from \(cd[0-9]+\)$' "GRUB, with the installer CD's grub.cfg, loads the installer from the CD" "$t"
  expect_line '^INSTALL: target: /dev/sd[a-z], 64 MiB$' "the installer takes the blank disk" "$t"
  expect_line '^INSTALL: GPT written: 1 2048 67583 32\.0 MiB EF00 EFI system$' "a GPT with a 32 MiB EFI system partition" "$t"
  expect_line '^INSTALL: FAT16 file system made on /dev/sd[a-z]1' "its FAT file system" "$t"
  expect_line '^INSTALL: files on the ESP: GRUBX64\.EFI [0-9]+; TOKEN\.BIN 64; grub\.cfg [0-9]+; initrd\.img [0-9]+; vmlinuz [0-9]+; read back as written$' \
    "the payload and the token on the ESP, read back" "$t"
  expect_line '^INSTALL efibootmgr: Boot[0-9A-F]{4}\* Kelvo OS\s+HD\(1,GPT,[0-9a-f-]+,0x800,0x10000\)/File\(\\EFI\\KELVO\\GRUBX64\.EFI\)' \
    "efibootmgr lists the new option: GRUB on the ESP" "$t"
  expect_line '^INSTALL: Boot[0-9A-F]{4} "Kelvo OS" first in BootOrder; DriverOrder 0000 0001 0002 left alone$' \
    "the option first in BootOrder, the Driver#### options left alone" "$t"
  expect_line '^INSTALL: token: .*, sha256 [0-9a-f]{64}$' "the token's hash on the console" "$t"
  expect_line '^INSTALL: VERDICT: PASS ' "the installer's verdict" "$t"

  t=$run_dir/installed.txt
  echo "== checks of the installed system's first boot"
  expect_driver_options "$t"
  expect_line "^BOOTREPORT:   short-form path, on the partition $controller/VenHw\\([0-9A-F-]+\\)/Sata\\(0x3,0x0,0x0\\)/$hd/" \
    "its partition: the ESP of the disk behind the controller" "$t"
  expect_line '^GRUB: started from \(hd[0-9]+,gpt1\)/EFI/KELVO$' "GRUB starts from the ESP" "$t"
  expect_line '^GRUB: loading Linux from \(hd[0-9]+,gpt1\)/EFI/KELVO$' "GRUB, with the installed grub.cfg, loads Linux from the ESP" "$t"
  expect_line '^OSBOOT: Linux [^ ]+ up, booted from the installed ' "the installed system's init runs" "$t"
  refuse_line '^OSBOOT: FAIL' "no check of the installed system failed" "$t"
  expect_line '^OSBOOT: device sd[a-z] on ata4: ATA KELVO BLANK DISK, 131072 sectors' "port 3: the installed disk" "$t"
  expect_line '^OSBOOT:   partition sd[a-z]1: start 2048, 65536 sectors \(32 MiB\), PARTNAME=EFI system$' "its ESP" "$t"
  expect_line "^OSBOOT: CD sr0: ISO 9660 volume 'KELVO_INSTALL': " "the installer CD still in the drive" "$t"
  expect_line "^OSBOOT: ESP /dev/sd[a-z]1: TOKEN\\.BIN 64 bytes, sha256 ${token:-NONE}\$" "the token reads back with the hash the installer printed" "$t"
  expect_line "^OSBOOT: BootCurrent Boot${new:-NONE}; BootOrder ${new:-NONE} .*; DriverOrder 0000 0001 0002$" "BootCurrent: the installed option" "$t"
  expect_line '^OSBOOT: storage messages: no failed command, exception or link reset$' "Linux's storage messages are clean" "$t"
  expect_line "^OSBOOT: VERDICT: PASS .*sha256 ${token:-NONE}\\)\$" "the installed system's verdict" "$t"
  rm -f "$run_dir/TOKEN.readback"
  if MTOOLS_SKIP_CHECK=1 mcopy -n -i "$run_dir/blank-disk.img@@$((2048 * 512))" ::/EFI/KELVO/TOKEN.BIN "$run_dir/TOKEN.readback" 2>/dev/null &&
     [[ $(sha256sum < "$run_dir/TOKEN.readback" | cut -d' ' -f1) == "${token:-NONE}" ]]; then
    echo "PASS the disk image holds TOKEN.BIN with the installer's hash"
  else
    echo "FAIL the disk image holds no TOKEN.BIN with the installer's hash"
    check_failures=$((check_failures + 1))
  fi
}

# fault NAME EXPECTED DEVICE...: the installer started by QEMU itself (its
# kernel and initramfs, no firmware) with the installer CD on port 2 and
# DEVICE on port 3; it must end in a power-off with its message.
fault() {
  local name=$1 expected=$2 start=$SECONDS message transcript=$run_dir/fault-${1// /-}.txt
  shift 2
  rm -f "$run_dir/serial.log"
  timeout --kill-after=10 "${QEMU_TIMEOUT:-300}" qemu-system-x86_64 -machine q35,sata=off -accel tcg -m "$os_memory" \
    -smp 1 -nodefaults -display none -no-reboot -kernel "$work_root/os/vmlinuz" \
    -initrd "$work_root/install-media/install.img" -append "console=ttyS0,115200 loglevel=4 panic=-1" \
    -device ich9-ahci,id=raid,addr=0x5 -drive if=none,id=cd,format=raw,media=cdrom,readonly=on,file="$os_cd" \
    -device ide-cd,drive=cd,bus=raid.2 "$@" -serial file:"$run_dir/serial.log" &
  qemu_wait $!
  qemu_transcript "$transcript"
  message=$(installer_failure "$transcript")
  if [[ $qemu_status -eq 0 && $message =~ $expected ]]; then
    echo "PASS $name: the installer says \"$message\" and powers off ($((SECONDS - start)) s)"
  else
    echo "FAIL $name: exit code $qemu_status, the installer says \"${message:-nothing}\", not /$expected/"
    tail -n 20 "$transcript"
    check_failures=$((check_failures + 1))
  fi
}

# The installer's faults: the media only, no driver image.
faults() {
  work_root=${BUILD_DIR:-$qemu_root/build/qemu-images}/qemu
  run_dir=$work_root/install-faults
  mkdir -p "$run_dir"
  os_install_media "$run_dir"
  echo "== the installer meets faults (its kernel started by QEMU, no firmware)"
  truncate -s 16M "$run_dir/small-disk.img"
  fault "a disk too small" '^FAIL the disk /dev/sd[a-z] .* is too small: 16 MiB' \
    -drive if=none,id=t,format=raw,file="$run_dir/small-disk.img" -device ide-hd,drive=t,bus=raid.3,model="KELVO BLANK DISK"
  fault "no disk" "^FAIL no disk 'KELVO BLANK DISK' behind the controller"
  rm -f "$run_dir/blank-disk.img" && truncate -s 64M "$run_dir/blank-disk.img"
  printf '[inject-error]\nevent = "write_aio"\nerrno = "5"\nsector = "%s"\n' 2048 > "$run_dir/write-fault.cfg"
  fault "a failed write" '^FAIL mkfs\.fat on /dev/sd[a-z]1 failed: mkfs\.fat: failed whilst writing' \
    -drive if=none,id=t,format=raw,file="blkdebug:$run_dir/write-fault.cfg:$run_dir/blank-disk.img" \
    -device ide-hd,drive=t,bus=raid.3,model="KELVO BLANK DISK"
}

[[ $round_trip -eq 1 ]] && round_trip
[[ $faults -eq 1 ]] && faults
echo "== install stage: $((SECONDS - stage_start)) s"
if [[ $check_failures -ne 0 ]]; then
  echo "qemu: $check_failures check(s) of the install failed (transcripts in $run_dir)"
  exit 1
fi
[[ $round_trip -eq 1 ]] && echo "qemu: VERDICT: PASS: installed from the CD behind the controller onto the disk behind it," \
  "booted from there by the boot manager through the driver; token sha256 $token"
[[ $faults -eq 1 ]] && echo "qemu: VERDICT: PASS: the installer ends with its message on a disk too small, no disk, a failed write"
exit 0
