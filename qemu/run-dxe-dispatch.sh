#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The driver dispatched by the firmware's own DXE core from its firmware
# volume, as a board's firmware would start it from its flash (see
# docs/board.md). First reads ahci_raid_passthru.fv with UEFIExtract
# (board/check-firmware-volume.sh). Then boots OVMF into its UEFI Shell on
# the machine of the shell session (qemu/run-shell.sh), which runs
# qemu/ways-in/dxe-dispatch.nsh: load the platform stand-in, run FVLOAD.EFI
# (qemu/ways-in/fvload.cpp), which hands the volume to the DXE core
# (ProcessFirmwareVolume, then Dispatch) and checks what the DXE core did,
# then connect -r, drivers, devtree of the controller, map -r, ls and type on
# the FAT disk behind it. Prints the session.
#   --check  checks the session instead of printing it: the loader's checks,
#            the volume's and the file's names in the image's device path
#            against UEFIExtract's reading, the driver with the version of
#            the file's VERSION section, the disks and the CD below the
#            controller, the file's content. Prints the session and exits
#            non-zero when a check fails.
# BUILD_DIR: a CMake build directory of this project (default
# build/qemu-images); QEMU_TIMEOUT: hard limit in seconds (default 300).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
check=0
[[ ${1:-} == --check ]] && check=1

qemu_install_packages
qemu_build
run_dir=$work_root/dxe-dispatch
mkdir -p "$run_dir"
"$qemu_root/board/check-firmware-volume.sh" "$build_dir" "$run_dir/uefiextract" > "$run_dir/uefiextract.txt" ||
  { cat "$run_dir/uefiextract.txt"; exit 1; }
[[ $check -eq 1 ]] || cat "$run_dir/uefiextract.txt"
report=$run_dir/uefiextract/ahci_raid_passthru.fv.report.txt
volume_guid=$(sed -n 's/^ Volume .*| - \([0-9A-F-]*\)$/\1/p' "$report")
file_guid=$(sed -n 's/^ File .*| -- \([0-9A-F-]*\) | .*$/\1/p' "$report")
version=$(sed -n 's/^Build number: //p' "$run_dir/uefiextract/ahci_raid_passthru.fv.dump/0 $volume_guid/0 ahci_raid_passthru/2 Version section/info.txt")

# The fixture's disks and CD behind the controller; no operating system.
qemu_shell_media
qemu_shell_disk "$run_dir/shell.img" "$qemu_root/qemu/ways-in/dxe-dispatch.nsh" \
  "$work_root/fixture/standin.efi=RAIDPLAT.EFI" "$work_root/fixture/fvload.efi=FVLOAD.EFI" \
  "$firmware_volume=ahci_raid_passthru.fv"
cp "$ovmf_vars" "$run_dir/vars.fd"
os_cd=$run_dir/cd.iso os_devices=() os_memory=256
start=$SECONDS
qemu_shell_machine "$run_dir/shell.img" shell-first
qemu_transcript "$run_dir/transcript.txt" from-shell
[[ $check -eq 1 ]] || cat "$run_dir/transcript.txt"
echo "== DXE dispatch session: $((SECONDS - start)) s, QEMU exit code $qemu_status, transcript in $run_dir/transcript.txt"
if [[ $qemu_crashed -eq 1 || $qemu_status -ne 0 ]]; then
  echo "qemu: the session did not end with the shell's reset -s (exit code $qemu_status; 124 is the hard timeout)"
  qemu_plain "$run_dir/serial.log" | grep -v '^\s*$' | tail -n 60
  exit 1
fi
[[ $check -eq 1 ]] || exit 0

t=$run_dir/transcript.txt
echo "== checks of the DXE dispatch session"
expect_line 'presented as a RAID controller \(class 01h/04h\)' "the stand-in presents the AHCI controller as a RAID controller" "$t"
expect_line "^PASS ProcessFirmwareVolume: the DXE core takes the volume \(EFI_SUCCESS; the volume's device path Fv\($volume_guid\)\)" \
  "ProcessFirmwareVolume: the volume gets a handle whose path is Fv($volume_guid)" "$t"
expect_line '^PASS Dispatch: the DXE dispatcher runs the drivers it found \(EFI_SUCCESS\)' "Dispatch: EFI_SUCCESS" "$t"
expect_line '^PASS the DXE core loaded one image from the volume \(1\)' "the DXE core loads one image from the volume" "$t"
expect_line '^PASS the image was loaded by the DXE core, not by this application' "the image's parent is not the loader" "$t"
expect_line "^FVLOAD: loaded-image device path: Fv\($volume_guid\)/FvFile\($file_guid\)\$" \
  "the loaded-image device path names the volume and the file: Fv($volume_guid)/FvFile($file_guid)" "$t"
expect_line "^PASS the DXE core started the image: its entry point installed a driver binding \(version 0x$(printf %x "$version"), CSM Kelvo Raid AtaAtapiPassThru Driver\)" \
  "the driver's entry point ran: its driver binding, version $version as the file's VERSION section says" "$t"
expect_line '^FVLOAD: VERDICT: PASS$' "the loader's verdict" "$t"
refuse_line '^FAIL ' "no check of the loader failed" "$t"
expect_line "^ *[0-9A-F]+ $(printf %08X "$version") [BD] - - +[0-9]+ +- CSM Kelvo Raid AtaAtapiPassThru Dri.* ahci_raid_passthru\$" \
  "drivers: the driver, named by its file's UI section, managing a controller" "$t"
expect_line '^ *Ctrl\[[0-9A-F]+\] Kelvo Raid Controller$' "devtree: the Kelvo Raid Controller" "$t"
expect_line 'Ctrl\[[0-9A-F]+\] KELVO TEST DISK 0' "devtree: the disk on port 0 below the controller" "$t"
expect_line 'Ctrl\[[0-9A-F]+\] FAT File System' "devtree: its FAT file system" "$t"
expect_line 'Ctrl\[[0-9A-F]+\] .*DVD-ROM' "devtree: the CD on port 2 below the controller" "$t"
expect_line 'VenHw\([0-9A-F-]+\)/VenHw\([0-9A-F-]+\)/Sata\(0x0,0x0,0x0\)/HD\(1,MBR,0x4B4C5630,' \
  "map -r: the FAT partition on port 0, reached through the driver" "$t"
expect_line ' 47 +HELLO.TXT$' "ls: HELLO.TXT, 47 bytes" "$t"
expect_line '^Hello from port 0 behind the RAID controller\.$' "type: the file's content, read through the driver" "$t"
refuse_line 'ASSERT|Exception' "no assertion or exception on the console" "$t"
if [[ $check_failures -ne 0 ]]; then
  echo "---- the session ($t)"
  cat "$t"
  echo "qemu: $check_failures check(s) of the DXE dispatch session failed"
  exit 1
fi
echo "qemu: the DXE core dispatches the driver from its volume, and the driver serves the controller"
