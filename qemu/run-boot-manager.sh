#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The driver loaded by the firmware's boot manager from a Driver#### option,
# and the operating system booted by the boot manager from the disk behind
# the controller, with no shell command (see docs/board.md). Two boots of
# the machine of the shell session (qemu/run-shell.sh), one variable store:
#   1. set-up: OVMF's UEFI Shell runs qemu/ways-in/driver-options.nsh: load
#      the stand-in and the driver, write WRITTEN.BIN onto the OS disk's ESP
#      through the driver (as the shell session does), add the Driver####
#      options (bcfg driver add: the stand-in, the driver, BOOTREPORT.EFI),
#      and delete BootOrder, so that the boot manager orders its boot
#      options afresh at the next boot;
#   2. the boot manager's boot: no boot order from QEMU, and the shell's
#      startup script only says that the shell started. The boot manager
#      loads the Driver#### options in DriverOrder, connects every
#      controller, makes its boot options and boots them in order; GRUB from
#      the OS disk's ESP loads Linux, whose own AHCI driver reads the file
#      back (qemu/os/).
# BOOTREPORT.EFI (qemu/ways-in/bootreport.cpp) prints at ready-to-boot which
# Driver#### options the boot manager loaded, what the driver manages and
# the boot option about to start. Prints both transcripts.
#   --check  checks them instead: the options made in the set-up boot; in the
#            boot manager's boot, each Driver#### option loaded, the driver's
#            binding managing the controller, the boot option of the OS disk
#            behind the controller loaded and started, no shell; then the
#            operating-system checks of the shell session
#            (qemu/os/check-os-boot.sh) on both boots' transcripts. Prints
#            them and exits non-zero when a check fails.
# BUILD_DIR: a CMake build directory of this project (default
# build/qemu-images); QEMU_TIMEOUT: hard limit of each boot in seconds
# (default 300).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/os/os-lib.sh"
check=0
[[ ${1:-} == --check ]] && check=1

qemu_install_packages
qemu_build
run_dir=$work_root/boot-manager
mkdir -p "$run_dir"
qemu_shell_media
shell_disk=$run_dir/shell.img
qemu_shell_disk "$shell_disk" "$qemu_root/qemu/ways-in/driver-options.nsh" \
  "$work_root/fixture/standin.efi=RAIDPLAT.EFI" "$shipping_image=ahci_raid_passthru.efi" \
  "$work_root/fixture/bootreport.efi=BOOTREPORT.EFI"
os_shell_media "$run_dir" "$shell_disk" disk
cp "$ovmf_vars" "$run_dir/vars.fd"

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
boot set-up shell-first from-shell
mcopy -o -i "$shell_disk" <(sed 's/$/\r/' "$qemu_root/qemu/ways-in/shell-started.nsh") ::/startup.nsh
boot boot-manager firmware
# check-os-boot.sh reads one transcript: the set-up boot wrote the file, the
# boot manager's boot started GRUB.
cat "$run_dir/set-up.txt" "$run_dir/boot-manager.txt" > "$run_dir/transcript.txt"
if [[ $check -eq 0 ]]; then
  cat "$run_dir/set-up.txt"
  echo "== the boot manager's boot"
  cat "$run_dir/boot-manager.txt"
  exit 0
fi

echo "== checks of the set-up boot"
# bcfg's dump, one option a line.
t=$run_dir/set-up.options.txt
awk '/^Option: /{ if (l) print l; l = $0; next } l && /^  /{ l = l $0 } END { if (l) print l }' "$run_dir/set-up.txt" > "$t"
expect_line 'Driver0000 +Desc +- Kelvo RAID platform stand-in +DevPath +- PciRoot\(0x0\)/Pci\(0x3,0x0\)/\\RAIDPLAT\.EFI ' \
  "Driver0000: the stand-in" "$t"
expect_line 'Driver0001 +Desc +- AHCI RAID pass-thru driver +DevPath +- PciRoot\(0x0\)/Pci\(0x3,0x0\)/\\ahci_raid_passthru\.efi ' \
  "Driver0001: the driver, the shipping image" "$t"
expect_line 'Driver0002 +Desc +- Boot report +DevPath +- PciRoot\(0x0\)/Pci\(0x3,0x0\)/\\BOOTREPORT\.EFI ' \
  "Driver0002: the boot report" "$t"
t=$run_dir/boot-manager.txt
echo "== checks of the boot manager's boot"
refuse_line 'UEFI Interactive Shell|BOARD: the UEFI Shell started' "the UEFI Shell does not start" "$t"
expect_line '^BOOTREPORT: DriverOrder has 3 option\(s\)$' "DriverOrder: the three options" "$t"
expect_line '^BOOTREPORT: Driver0000 "Kelvo RAID platform stand-in" PciRoot\(0x0\)/Pci\(0x3,0x0\)/\\RAIDPLAT\.EFI: loaded by the boot manager$' \
  "Driver0000: the stand-in, loaded by the boot manager" "$t"
expect_line '^BOOTREPORT: Driver0001 "AHCI RAID pass-thru driver" PciRoot\(0x0\)/Pci\(0x3,0x0\)/\\ahci_raid_passthru\.efi: loaded by the boot manager$' \
  "Driver0001: the driver, loaded by the boot manager" "$t"
expect_line '^BOOTREPORT:   driver binding version 0x10, "CSM Kelvo Raid AtaAtapiPassThru Driver"$' \
  "the driver's binding" "$t"
expect_line '^BOOTREPORT:   "CSM Kelvo Raid AtaAtapiPassThru Driver" manages the controller PciRoot\(0x0\)/Pci\(0x5,0x0\)/VenHw\([0-9A-F-]+\)$' \
  "the driver manages the RAID controller the boot manager connected" "$t"
os_option='Boot[0-9A-F]{4} "[^"]*KELVO OS DISK[^"]*" from PciRoot\(0x0\)/Pci\(0x5,0x0\)/VenHw\([0-9A-F-]+\)/VenHw\([0-9A-F-]+\)/Sata\(0x3,0x0,0x0\)'
expect_line "^BdsDxe: loading $os_option\$" "the boot manager loads the boot option of the OS disk behind the controller" "$t"
expect_line "^BdsDxe: starting $os_option\$" "the boot manager starts it" "$t"
expect_line '^BOOTREPORT: ready to boot Boot[0-9A-F]{4} "[^"]*KELVO OS DISK[^"]*" PciRoot\(0x0\)/Pci\(0x5,0x0\)/.*/Sata\(0x3,0x0,0x0\)$' \
  "BootCurrent at ready-to-boot: that option" "$t"
refuse_line 'ASSERT|Exception' "no assertion or exception on the console" "$t"
failed=$check_failures
"$qemu_root/qemu/os/check-os-boot.sh" "$run_dir" disk || failed=$((failed + 1))
if [[ $failed -ne 0 ]]; then
  echo "---- the set-up boot ($run_dir/set-up.txt)"
  cat "$run_dir/set-up.txt"
  echo "---- the boot manager's boot ($run_dir/boot-manager.txt)"
  cat "$run_dir/boot-manager.txt"
  echo "qemu: check(s) of the boot manager's boot failed"
  exit 1
fi
echo "qemu: the boot manager loads the driver from Driver#### and boots Linux from the disk behind the controller"
