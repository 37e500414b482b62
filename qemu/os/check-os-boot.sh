#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Checks the operating-system boot at the end of a UEFI Shell session
# (qemu/run-shell.sh, run directory RUN_DIR, BOOT disk or cd): the shell
# wrote WRITTEN.BIN onto the OS disk's ESP through the driver and started
# GRUB from the disk's ESP or the CD; GRUB loaded Linux through the
# firmware's block I/O over the driver; Linux's own AHCI driver found the
# disks and the CD and read the file back. Checks every line of Linux's
# verdict, the file on the disk image itself (byte for byte, after QEMU
# ended), Linux's storage messages, and the controller's state at the
# hand-over (the stand-in's ExitBootServices line). Prints PASS or FAIL per
# check; exits 1 when one fails.
# Usage: qemu/os/check-os-boot.sh RUN_DIR disk|cd
set -euo pipefail
run=${1:?usage: check-os-boot.sh RUN_DIR disk|cd}
boot=${2:?usage: check-os-boot.sh RUN_DIR disk|cd}
transcript=$run/transcript.txt
media=$(dirname "$run")/os
failures=0
expect() {  # expect REGEX WHAT [FILE]
  if grep -a -q -E -- "$1" "${3:-$transcript}"; then
    echo "PASS $2"
  else
    echo "FAIL $2 (no line matching /$1/)"
    failures=$((failures + 1))
  fi
}
refuse() {  # refuse REGEX WHAT [FILE]
  if grep -a -q -E -- "$1" "${3:-$transcript}"; then
    echo "FAIL $2 ($(grep -a -E -- "$1" "${3:-$transcript}" | head -3 | tr '\n' '|'))"
    failures=$((failures + 1))
  else
    echo "PASS $2"
  fi
}
echo "== checks of the operating-system boot from the $boot"
sha=$(sha256sum "$media/WRITTEN.BIN" | cut -d' ' -f1)
size=$(stat -c %s "$media/WRITTEN.BIN")
if grep -a -A1 -E '^FS0:\\> cp WRITTEN\.BIN %osesp%:\\WRITTEN\.BIN$' "$transcript" | grep -q -x -- '- \[ok\]'; then
  echo "PASS the shell copies WRITTEN.BIN onto the OS disk's ESP"
else
  echo "FAIL the shell's cp of WRITTEN.BIN onto the OS disk's ESP did not end in [ok]"
  failures=$((failures + 1))
fi
expect " $(echo "$size" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta') +WRITTEN\.BIN\$" "ls of the ESP shows WRITTEN.BIN, $size bytes"
if [[ $boot == disk ]]; then
  expect '^GRUB: started from \(hd[0-9]+,gpt1\)/EFI/BOOT$' "GRUB started from the OS disk's ESP"
  expect '^GRUB: loading the kernel and the initramfs from \(hd[0-9]+,gpt2\), boot from the disk$' \
    "GRUB loads Linux from the disk's ext4 partition"
else
  expect '^GRUB: started from \(cd[0-9]+\)' "GRUB started from the CD's El Torito image"
  expect '^GRUB: loading the kernel and the initramfs from \(cd[0-9]+\), boot from the cd$' \
    "GRUB loads Linux from the CD's ISO 9660 volume"
fi
expect '^GRUB: starting Linux$' "GRUB starts Linux"
expect '^HANDOVER ours at ExitBootServices: quiet; ports with a device 4, engine running 0, FIS receive running 0, commands outstanding 0;' \
  "the controller is quiet when Linux takes over"
expect "^OSBOOT: Linux [^ ]+ up, booted from the $boot " "Linux's init runs, booted from the $boot"
refuse '^OSBOOT: FAIL' "no check of Linux's init failed"
expect '^OSBOOT: modules loaded: [0-9]+ .*ahci\.ko.*sd_mod\.ko.*sr_mod\.ko' "the storage modules are loaded"
expect '^OSBOOT: AHCI controller 0000:00:05\.0 \[8086:2922\]' "Linux's AHCI driver has the controller"
expect '^OSBOOT: device sd[a-z] on ata1: ATA KELVO TEST DISK, 131072 sectors' "port 0: the 64 MiB disk"
expect '^OSBOOT: device sd[a-z] on ata2: ATA KELVO TEST DISK, 335544320 sectors' "port 1: the 160 GiB disk"
expect '^OSBOOT: device sr0 on ata3: QEMU QEMU DVD-ROM, ' "port 2: the CD drive"
expect '^OSBOOT: device sd[a-z] on ata4: ATA KELVO OS DISK, 118784 sectors' "port 3: the OS disk"
expect "^OSBOOT:   partition sd[a-z]1: start 2048, 32768 sectors \(16 MiB\), PARTNAME=EFI system$" "the OS disk's ESP"
expect "^OSBOOT:   partition sd[a-z]2: start 34816, 81920 sectors \(40 MiB\), PARTNAME=Kelvo root$" "the OS disk's ext4 partition"
if [[ $boot == disk ]]; then
  expect "^OSBOOT: CD sr0: ISO 9660 volume 'KELVO_TEST_CD': " "the CD's ISO 9660 volume, read by Linux"
else
  expect "^OSBOOT: CD sr0: ISO 9660 volume 'KELVO_OS_CD': .*KELVO-OS-CD" "the OS CD's ISO 9660 volume, read by Linux"
fi
expect "^OSBOOT: ESP /dev/sd[a-z]1: WRITTEN\\.BIN $size bytes, sha256 $sha\$" "Linux reads WRITTEN.BIN back: $size bytes, sha256 of the original"
expect '^OSBOOT: file check: WRITTEN\.BIN as written by the firmware through the driver, byte for byte$' "Linux's file check"
expect '^OSBOOT: storage messages: no failed command, exception or link reset$' "Linux's storage messages are clean"
refuse '^OSBOOT dmesg: .*(failed command|exception Emask|hard resetting link|SError|COMRESET|softreset failed|I/O error|timeout)' \
  "no failed command, exception or link reset among Linux's storage messages"
expect "^OSBOOT: VERDICT: PASS \\(booted from the $boot; the file written through the driver reads back byte-exact\\)\$" \
  "Linux's verdict"

# The disk itself, after QEMU ended: the file the firmware wrote, read from
# the ESP of the image by mtools.
esp_offset=$((2048 * 512))
rm -f "$run/WRITTEN.readback"
if MTOOLS_SKIP_CHECK=1 mcopy -n -i "$run/os-disk.img@@$esp_offset" ::/WRITTEN.BIN "$run/WRITTEN.readback" 2>/dev/null &&
   cmp -s "$run/WRITTEN.readback" "$media/WRITTEN.BIN"; then
  echo "PASS the OS disk image holds WRITTEN.BIN byte for byte"
else
  echo "FAIL the OS disk image does not hold WRITTEN.BIN as written"
  failures=$((failures + 1))
fi

if [[ $failures -ne 0 ]]; then
  echo "os: $failures check(s) of the operating-system boot failed"
  exit 1
fi
echo "os: the operating-system boot from the $boot shows what it should"
