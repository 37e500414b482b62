#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Reads the driver's firmware volume (ahci_raid_passthru.fv, made by the
# build beside ahci_raid_passthru.efi) with an independent reader, Debian's
# UEFIExtract (package uefitool-cli), prints its report and checks it:
#   - UEFIExtract says nothing but that the volume has no Volume Top File (a
#     volume that is not at the top of a flash image has none);
#   - one FFSv2 volume, named; in it one DXE driver file named
#     CF6C717A-03B4-45FF-BD4B-581FBC2FCDE4 (fixed once) and
#     ahci_raid_passthru, with a PE32 image, a UI and a version section, in
#     that order, then free space; the volume's and the file's checksums
#     valid, the erase polarity 1, the file's State F8h (valid, inverted);
#   - the PE32 section's body is the shipping image byte for byte;
#   - the version section's build number is the driver binding's version
#     (0x10) and its string the release's version (the build's
#     CMAKE_PROJECT_VERSION);
#   - ahci_raid_passthru.ffs is that same file, byte for byte, except its
#     State (07h, as written for erase polarity 0), and its first 16 bytes
#     are the file name UEFIExtract reports.
# Prints PASS or FAIL per check; exits 1 when one fails. The report, the
# dump and UEFIExtract's messages stay in WORK_DIR.
# Usage: board/check-firmware-volume.sh BUILD_DIR [WORK_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/qemu/lib.sh"
build=${1:?usage: check-firmware-volume.sh BUILD_DIR [WORK_DIR]}
work=${2:-$build/uefiextract}
image=$build/ahci_raid_passthru.efi
ffs=$build/ahci_raid_passthru.ffs
if ! command -v UEFIExtract >/dev/null 2>&1; then
  echo "board: installing Debian package uefitool-cli"
  apt_install uefitool-cli
fi

rm -rf "$work"
mkdir -p "$work"
cp "$build/ahci_raid_passthru.fv" "$work/"
set +e
(cd "$work" && UEFIExtract ahci_raid_passthru.fv > messages.txt 2>&1)
status=$?
set -e
report=$work/ahci_raid_passthru.fv.report.txt
echo "== UEFIExtract's report on ahci_raid_passthru.fv ($(stat -c %s "$work/ahci_raid_passthru.fv") bytes)"
cat "$report" 2>/dev/null || true
echo "== UEFIExtract's messages"
cat "$work/messages.txt"

failures=0
pass() { echo "PASS $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
verdict() { if eval "$1"; then pass "$2"; else fail "$2"; fi; }  # verdict TEST WHAT
# The value of FIELD in an info.txt of the dump.
field() { sed -n "s/^$2: //p" "$1" | head -1; }
# The GUID whose 16 bytes start at OFFSET of FILE, as text.
guid_at() {
  od -An -tx1 -j "$2" -N16 "$1" | tr -d ' \n' | tr a-f A-F |
    sed -E 's/^(..)(..)(..)(..)(..)(..)(..)(..)(....)/\4\3\2\1-\6\5-\8\7-\9-/'
}

echo "== checks of the firmware file and volume"
verdict '[[ $status -eq 0 ]]' "UEFIExtract parses the volume (exit code $status)"
verdict '! grep -v -x "parse: not a single Volume Top File is found, the image may be corrupted" "$work/messages.txt" | grep -q .' \
  "UEFIExtract has no complaint (its one remark: no Volume Top File, as a volume off the top of a flash image has)"
# Type and subtype of every item, in the report's order.
items=$(sed -n '2,$p' "$report" | awk -F'|' '{gsub(/^ +| +$/, "", $1); gsub(/^ +| +$/, "", $2); print $1 "/" $2}' | tr '\n' ' ')
verdict '[[ "$items" == "Image/UEFI Volume/FFSv2 File/DXE driver Section/PE32 image Section/UI Section/Version Free space/ " ]]' \
  "one volume holding one DXE driver file with PE32, UI and version sections, then free space ($items)"
volume_guid=$(sed -n 's/^ Volume .*| - \([0-9A-F-]*\)$/\1/p' "$report")
file_guid=$(sed -n 's/^ File .*| -- \([0-9A-F-]*\) | .*$/\1/p' "$report")
file_name=$(sed -n 's/^ File .*| -- [0-9A-F-]* | \(.*\)$/\1/p' "$report")
verdict '[[ -n $volume_guid && -n $file_guid && $file_name == ahci_raid_passthru ]]' \
  "the volume is named $volume_guid; the file $file_guid, ahci_raid_passthru"
# Boards find the driver by its file name: it never changes.
verdict '[[ $file_guid == CF6C717A-03B4-45FF-BD4B-581FBC2FCDE4 ]]' "the file keeps the name chosen for it once"

dump=$work/ahci_raid_passthru.fv.dump/"0 $volume_guid"
file_dir=$dump/"0 ahci_raid_passthru"
verdict '[[ $(field "$dump/info.txt" Checksum) == *valid && $(field "$dump/info.txt" "Erase polarity") == 1 ]]' \
  "the volume's header checksum is valid; its erase polarity is 1"
verdict '[[ $(field "$file_dir/info.txt" "Header checksum") == *", valid" && $(field "$file_dir/info.txt" "Data checksum") == *", valid" ]]' \
  "the file's header and data checksums are valid"
verdict '[[ $(field "$file_dir/info.txt" State) == F8h ]]' "the file's State is F8h: header and data valid, stored inverted"
verdict 'cmp -s "$file_dir/0 PE32 image section/body.bin" "$image"' \
  "the PE32 section holds the shipping image byte for byte ($(stat -c %s "$image") bytes)"
version_dir=$file_dir/"2 Version section"
build_number=$(field "$version_dir/info.txt" "Build number")
version_text=$(field "$version_dir/info.txt" "Version string")
release=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
verdict '[[ $build_number == 16 && -n $release && $version_text == "$release" ]]' \
  "the version section: build number $build_number (the binding's 0x10), string $version_text (the release, $release)"
verdict '[[ $(field "$file_dir/1 UI section/info.txt" Text) == ahci_raid_passthru ]]' "the UI section: ahci_raid_passthru"

# The .ffs against the file in the volume: one byte differs, the State.
base=$((0x$(field "$file_dir/info.txt" Base | tr -d h)))
size=$(stat -c %s "$ffs")
differences=$(cmp -l <(tail -c +$((base + 1)) "$work/ahci_raid_passthru.fv" | head -c "$size") "$ffs" | tr -s ' ' || true)
verdict '[[ "$differences" == " 24 370 7" ]]' \
  "ahci_raid_passthru.ffs ($size bytes) is the volume's file byte for byte but its State, 07h there"
verdict '[[ $(guid_at "$ffs" 0) == "$file_guid" ]]' "the .ffs is named $file_guid"

if [[ $failures -ne 0 ]]; then
  echo "board: $failures check(s) of the firmware file and volume failed"
  exit 1
fi
echo "board: UEFIExtract reads the firmware volume and file as written"
