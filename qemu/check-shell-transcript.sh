#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Checks the transcript of the shell session (qemu/run-shell.sh) for the
# lines that matter: the stand-in and the driver loaded, the driver's name
# and version, the controller's name, the mapped volume, the file's content,
# the disconnect and the reconnect. Prints PASS or FAIL per check; exits 1
# when one fails.
# Usage: qemu/check-shell-transcript.sh TRANSCRIPT
set -euo pipefail
transcript=${1:?usage: check-shell-transcript.sh TRANSCRIPT}

# The output of the Nth time (1 = first) the session ran COMMAND: the lines
# after its prompt line, up to the next prompt.
output_of() {  # output_of N COMMAND
  awk -v want="$1" -v cmd="$2" '
    /^(Shell|FS[0-9]+:[^>]*)> / {
      line = $0; sub(/^(Shell|FS[0-9]+:[^>]*)> /, "", line)
      if (inside) exit
      if (line == cmd && ++seen == want) inside = 1
      next
    }
    inside { print }' "$transcript"
}
failures=0
expect() {  # expect N COMMAND REGEX WHAT
  if output_of "$1" "$2" | grep -q -E -- "$3"; then
    echo "PASS $4"
  else
    echo "FAIL $4 (no line matching /$3/ after '$2' #$1)"
    failures=$((failures + 1))
  fi
}
refuse() {  # refuse N COMMAND REGEX WHAT
  if output_of "$1" "$2" | grep -q -E -- "$3"; then
    echo "FAIL $4 (a line matches /$3/ after '$2' #$1)"
    failures=$((failures + 1))
  else
    echo "PASS $4"
  fi
}
echo "== checks of the transcript"
raid=$(output_of 1 "load RAIDPLAT.EFI" | sed -n 's/^RAIDPLAT: the controller is handle \([0-9A-F]*\) .*/\1/p')
expect 1 "load RAIDPLAT.EFI" 'presented as a RAID controller \(class 01h/04h\)' \
  "the stand-in presents the AHCI controller as a RAID controller"
expect 1 "load RAIDPLAT.EFI" "^Image 'FS0:\\\\RAIDPLAT.EFI' loaded at [0-9A-F]+ - Success" "load of the stand-in"
expect 1 "load ahci_raid_passthru.efi" "^Image 'FS0:\\\\ahci_raid_passthru.efi' loaded at [0-9A-F]+ - Success" \
  "load of the driver, the shipping image"
expect 1 "drivers" '^ *[0-9A-F]+ 00000010 [BD] - - +[0-9]+ +- CSM Kelvo Raid AtaAtapiPassThru Dri.* .ahci_raid_passthru.efi$' \
  "drivers: our driver, version 00000010, managing a controller"
if [[ -n "$raid" ]]; then
  echo "PASS the stand-in names the controller's handle ($raid)"
else
  echo "FAIL the stand-in names no handle for the controller"
  failures=$((failures + 1))
  raid=NONE
fi
expect 1 "devtree %raid%" "^ *Ctrl\\[$raid\\] Kelvo Raid Controller$" "devtree: handle $raid is the Kelvo Raid Controller"
expect 1 "devtree %raid%" 'Ctrl\[[0-9A-F]+\] KELVO TEST DISK 0' "devtree: the disk on port 0 below the controller"
expect 1 "devtree %raid%" 'Ctrl\[[0-9A-F]+\] FAT File System' "devtree: its FAT file system"
expect 1 "devtree %raid%" 'Ctrl\[[0-9A-F]+\] .*DVD-ROM' "devtree: the CD on port 2 below the controller"
expect 1 "dh -d %raid%" '^ +Controller Name +: Kelvo Raid Controller$' "dh -d: the controller's name"
expect 1 "dh -d %raid%" '^ +Drv\[[0-9A-F]+\] +: CSM Kelvo Raid AtaAtapiPassThru Driver$' "dh -d: managed by our driver"
expect 1 "dh -d %raid%" '^ +Controller Type +: BUS$' "dh -d: a bus controller with children"
expect 1 "connect -r" 'Result Success' "connect -r"
sata='VenHw\([0-9A-F-]+\)/VenHw\([0-9A-F-]+\)/Sata\(0x0,0x0,0x0\)/HD\(1,MBR,0x4B4C5630,'
expect 1 "map -r" "$sata" "map -r: the FAT partition on port 0, reached through the driver"
expect 1 "ls" '^Directory of: FS1:' "ls on FS1"
expect 1 "ls" ' 47 +HELLO.TXT$' "ls: HELLO.TXT, 47 bytes"
expect 1 "ls" '<DIR> .* DOCS$' "ls: the DOCS folder"
expect 1 "type HELLO.TXT" '^Hello from port 0 behind the RAID controller\.$' "type: the file's content read through the driver"
expect 1 "disconnect %raid%" "^Disconnect - \\($raid,.*Result Success" "disconnect of the controller"
refuse 2 "map -r" 'Sata\(' "map -r after the disconnect: no disk of the controller left"
expect 1 "connect -r %raid%" "^Connect - Handle \\[$raid\\] Result Success" "connect of the controller again"
expect 3 "map -r" "$sata" "map -r after the reconnect: the FAT partition is back"
expect 2 "ls" ' 47 +HELLO.TXT$' "ls after the reconnect: HELLO.TXT"
if grep -q -a -E 'ASSERT|Exception' "$transcript"; then
  echo "FAIL the console shows an assertion or exception"
  failures=$((failures + 1))
fi
if [[ $failures -ne 0 ]]; then
  echo "qemu: $failures check(s) of the shell session failed"
  exit 1
fi
echo "qemu: the shell session shows what it should"
