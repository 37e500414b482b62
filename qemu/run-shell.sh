#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Boots OVMF on QEMU into its UEFI Shell, which runs qemu/shell/startup.nsh:
# the session a firmware engineer would type to bring the driver up (load the
# platform stand-in and the driver, look at them, connect, read the FAT disk
# behind the controller, disconnect and connect it again). Prints the session
# as the serial console shows it, without the terminal escapes.
#   --check  checks the transcript for the lines that matter instead of
#            printing it (qemu/check-shell-transcript.sh); prints it and exits
#            non-zero when one is missing
#   --cd     the session ends in GRUB started from the CD's El Torito image
#            instead of the OS disk's ESP (see qemu/os/README.md)
# BUILD_DIR: a CMake build directory of this project (default
# build/qemu-images); QEMU_TIMEOUT: hard limit in seconds (default 300).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
check=0 os_boot=disk
for arg in "$@"; do
  case $arg in --check) check=1;; --cd) os_boot=cd;; esac
done

qemu_install_packages
qemu_build
standin_image=$work_root/fixture/standin.efi
run_dir=$work_root/shell
[[ $os_boot == cd ]] && run_dir=$work_root/shell-cd
mkdir -p "$run_dir"

# The disks behind the controller are the fixture's; the shell's own disk is
# a virtio disk (block I/O only, no pass-thru of the firmware's) with the
# script and the two images.
qemu_shell_media
shell_disk=$run_dir/shell.img
qemu_shell_disk "$shell_disk" "$qemu_root/qemu/shell/startup.nsh" \
  "$standin_image=RAIDPLAT.EFI" "$shipping_image=ahci_raid_passthru.efi"
cp "$ovmf_vars" "$run_dir/vars.fd"
# The operating system the session boots at its end: the OS disk on port 3,
# the OS CD on port 2, the file the shell writes onto the disk's ESP.
source "$qemu_root/qemu/os/os-lib.sh"
os_shell_media "$run_dir" "$shell_disk" "$os_boot"

# The machine: q35 without its built-in SATA controller (see
# qemu_shell_machine in lib.sh), the shell's disk first in the boot order.
start=$SECONDS
qemu_shell_machine "$shell_disk" shell-first

# The session from the shell's banner on.
qemu_transcript "$run_dir/transcript.txt" from-shell
# The demonstration prints the session; the check prints it only when the
# session went wrong.
[[ $check -eq 1 ]] || cat "$run_dir/transcript.txt"
echo "== shell session: $((SECONDS - start)) s, QEMU exit code $qemu_status, transcript in $run_dir/transcript.txt"
if [[ $qemu_crashed -eq 1 ]]; then
  echo "qemu: the CPU took an exception; the machine was stopped"
  qemu_plain "$run_dir/serial.log" | grep -v '^\s*$' | tail -n 40
  exit 1
fi
if [[ $qemu_status -ne 0 ]]; then
  echo "qemu: the session did not end with the shell's reset -s (exit code $qemu_status; 124 is the hard timeout)"
  [[ $check -eq 1 ]] && tail -n 60 "$run_dir/transcript.txt"
  exit 1
fi
[[ $check -eq 1 ]] || exit 0

# A CD boot's session maps the CD's boot image before port 0's partition,
# so only its operating-system boot is checked.
if ! { [[ $os_boot == cd ]] || "$qemu_root/qemu/check-shell-transcript.sh" "$run_dir/transcript.txt"; } ||
   ! "$qemu_root/qemu/os/check-os-boot.sh" "$run_dir" "$os_boot"; then
  echo "---- the session ($run_dir/transcript.txt)"
  cat "$run_dir/transcript.txt"
  exit 1
fi
