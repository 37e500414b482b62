#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The driver in the board's own firmware image: insert_ffs (board/) puts the
# driver's firmware file and the platform stand-in's into the DXE volume of
# OVMF's image (Debian's OVMF_CODE_4M.fd: the volume sits LZMA-compressed in
# a volume-image file of the image's main volume), and OVMF boots the new
# image with no shell, no load, no Driver#### option and no volume handed
# over at run time (see docs/board.md):
#   1. insert_ffs writes the new image (same size) and reports the sizes;
#   2. UEFIExtract reads the new image with no message, as it reads the
#      original; its tree differs from the original's only in the compressed
#      section and the volumes around it, and holds both files, with their
#      UI names, in the DXE volume; the driver's PE32 section is the
#      shipping image byte for byte;
#   3. one boot of the new image on a fresh variable store: the DXE core
#      dispatches the stand-in and the driver from the built-in volume (the
#      stand-in's debug-console lines, the driver's binding managing the
#      controller), the boot manager makes its boot options itself and boots
#      GRUB from the OS disk's ESP behind the controller, GRUB loads Linux
#      through the driver, Linux's init reads the disk and the CD behind it
#      with its own AHCI driver, and the controller is quiet at the hand-over.
# Prints the lines that matter, PASS or FAIL per check; exits non-zero when
# one fails.
# BUILD_DIR: a CMake build directory of this project (default
# build/qemu-images); QEMU_TIMEOUT: hard limit in seconds (default 300).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/os/os-lib.sh"
stage_start=$SECONDS

# The names of the stand-in's and the boot report's files in the image:
# fixed here, any names not taken.
standin_guid=5A0F3C1E-6D2B-4E8A-9C71-B3F4D2E1A605
bootreport_guid=5A0F3C1E-6D2B-4E8A-9C71-B3F4D2E1A606
driver_guid=CF6C717A-03B4-45FF-BD4B-581FBC2FCDE4

qemu_install_packages
command -v UEFIExtract >/dev/null 2>&1 || apt_install uefitool-cli
qemu_build
cmake --build "$build_dir" -j"${JOBS:-2}" --target insert_ffs make_firmware_file >/dev/null
run_dir=$work_root/board-image
rm -rf "$run_dir"
mkdir -p "$run_dir"

# ---- 1. the new image
"$build_dir/make_firmware_file" "$work_root/fixture/standin.efi" "$run_dir/raid_platform_standin.ffs" - \
  raid_platform_standin 1 1.0.0 "$standin_guid"
"$build_dir/make_firmware_file" "$work_root/fixture/bootreport.efi" "$run_dir/boot_report.ffs" - \
  boot_report 1 1.0.0 "$bootreport_guid"
cp "$ovmf_code" "$run_dir/OVMF_CODE_4M.fd"
image=$run_dir/OVMF_CODE_4M.board.fd
"$build_dir/insert_ffs" "$run_dir/OVMF_CODE_4M.fd" "$image" "$build_dir/ahci_raid_passthru.ffs" \
  "$run_dir/raid_platform_standin.ffs" "$run_dir/boot_report.ffs" | tee "$run_dir/insert.txt"

echo "== checks of the new image"
verdict() { if eval "$1"; then echo "PASS $2"; else echo "FAIL $2"; check_failures=$((check_failures + 1)); fi; }
verdict '[[ $(stat -c %s "$image") -eq $(stat -c %s "$ovmf_code") ]]' "the new image has the original's size ($(stat -c %s "$image") bytes)"
# The bytes that may change: the volume-image file and the free space after it.
section=$(sed -n 's/^insert_ffs: LZMA section at 0x\([0-9A-F]*\) .*/\1/p' "$run_dir/insert.txt")
volume_end=$(sed -n 's/^insert_ffs: its volume at 0x\([0-9A-F]*\) (\([0-9]*\) bytes).*/\1 \2/p' "$run_dir/insert.txt")
read -r volume_at volume_size <<< "$volume_end"
changed=$( (cmp -l "$ovmf_code" "$image" || true) | awk -v lo=$((0x$section - 0x18)) -v hi=$((0x$volume_at + volume_size)) \
  '$1 - 1 < lo || $1 - 1 >= hi { n++ } END { print n + 0 }')
verdict '[[ $changed -eq 0 ]]' "the rest of the image is byte for byte the original (bytes changed outside the volume-image file and the free space after it: $changed)"

(cd "$run_dir" && UEFIExtract OVMF_CODE_4M.fd report > original.messages.txt 2>&1 &&
  UEFIExtract OVMF_CODE_4M.board.fd report > board.messages.txt 2>&1) || true
verdict '[[ -s $run_dir/OVMF_CODE_4M.board.fd.report.txt ]] && ! grep -q . "$run_dir/board.messages.txt"' \
  "UEFIExtract reads the new image with no message ($(wc -l < "$run_dir/board.messages.txt") lines; the original's: $(wc -l < "$run_dir/original.messages.txt"))"
report=$run_dir/OVMF_CODE_4M.board.fd.report.txt
# The report's tree without sizes and CRCs: only the new files differ.
tree() {
  awk -F'|' 'NR > 1 { l = ""; for (i = 1; i <= NF; i++) if (i < 3 || i > 5) { gsub(/^ +| +$/, "", $i); l = l (l == "" ? "" : "|") $i } print l }' "$1"
}
added=$(diff <(tree "$run_dir/OVMF_CODE_4M.fd.report.txt") <(tree "$report") | grep '^[<>]' | tr '\n' ';' || true)
verdict '[[ $added == "> File|DXE driver|------ $driver_guid|ahci_raid_passthru;> Section|PE32 image|------- PE32 image section;> Section|UI|------- UI section;> Section|Version|------- Version section;> File|DXE driver|------ $standin_guid|raid_platform_standin;> Section|PE32 image|------- PE32 image section;> Section|UI|------- UI section;> Section|Version|------- Version section;> File|DXE driver|------ $bootreport_guid|boot_report;> Section|PE32 image|------- PE32 image section;> Section|UI|------- UI section;> Section|Version|------- Version section;" ]]' \
  "UEFIExtract's tree of the new image is the original's plus the three DXE driver files, each with PE32, UI and version sections"
dxe_volume=$(sed -n 's/^insert_ffs: DXE volume \([0-9A-F-]*\):.*/\1/p' "$run_dir/insert.txt")
# The volume each new file sits in: the last volume line above it.
in_volume=$(awk -v g="$driver_guid" '/^ Volume /{ v = $NF } index($0, g) { print v }' "$report")
verdict '[[ -n $dxe_volume && $in_volume == "$dxe_volume" ]]' "the driver's file is in the DXE volume, $dxe_volume, as insert_ffs reported"
(cd "$run_dir" && UEFIExtract OVMF_CODE_4M.board.fd "$driver_guid" -o driver -m body -t 10 >/dev/null 2>&1) || true
body=$(find "$run_dir/driver" -name body.bin 2>/dev/null | head -1)
verdict '[[ -n $body ]] && cmp -s "$body" "$shipping_image"' \
  "UEFIExtract extracts the driver's PE32 section from the new image: the shipping image byte for byte"

# ---- 3. the boot
os_install_packages
"$qemu_root/qemu/os/make-os-media.sh" "$work_root/os" >/dev/null
"$qemu_root/qemu/make-media.sh" "$run_dir" "$fixture_image" "$shipping_image" check >/dev/null
cp --sparse=always "$work_root/os/os-disk.img" "$run_dir/os-disk.img"
# The file the shell session would have written onto the ESP, for the OS's
# own check of it.
MTOOLS_SKIP_CHECK=1 mcopy -o -i "$run_dir/os-disk.img@@$((2048 * 512))" "$work_root/os/WRITTEN.BIN" ::/WRITTEN.BIN
cp "$ovmf_vars" "$run_dir/vars.fd"
rm -f "$run_dir/serial.log" "$run_dir/debug.log"
start=$SECONDS
timeout --kill-after=10 "${QEMU_TIMEOUT:-300}" qemu-system-x86_64 \
  -machine q35,sata=off -accel tcg -m 512 -smp 1 -nodefaults -display none -no-reboot \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$image" \
  -drive if=pflash,format=raw,unit=1,file="$run_dir/vars.fd" \
  -device ich9-ahci,id=raid,addr=0x5 \
  -drive if=none,id=cd,format=raw,media=cdrom,readonly=on,file="$run_dir/cd.iso" \
  -device ide-cd,drive=cd,bus=raid.2 \
  -drive if=none,id=osdisk,format=raw,file="$run_dir/os-disk.img" \
  -device ide-hd,drive=osdisk,bus=raid.3,model="KELVO OS DISK",serial=KLV0003 \
  -serial file:"$run_dir/serial.log" \
  -debugcon file:"$run_dir/debug.log" -global isa-debugcon.iobase=0x402 &
qemu_wait $!
qemu_transcript "$run_dir/transcript.txt"
t=$run_dir/transcript.txt d=$run_dir/debug.log
echo "== the boot of the new image: $((SECONDS - start)) s, QEMU exit code $qemu_status, transcript in $t"
grep -a -E '^RAIDPLAT' "$d" || true
grep -a -E '^(BdsDxe|BOOTREPORT|GRUB|HANDOVER|OSBOOT: (Linux|AHCI|device|VERDICT))' "$t" || true
if [[ $qemu_crashed -eq 1 || $qemu_status -ne 0 ]]; then
  echo "qemu: the boot did not end in Linux's power-off (exit code $qemu_status; 124 is the hard timeout)"
  grep -a -v '^\s*$' "$t" | tail -n 60
  exit 1
fi

echo "== checks of the boot"
refuse_line 'UEFI Interactive Shell|Shell>' "the UEFI Shell never starts" "$t"
expect_line '^RAIDPLAT: no PCI I/O yet; waiting for the controller: installed$' \
  "the DXE core starts the stand-in from the built-in volume, before the PCI bus is enumerated" "$d"
expect_line '^RAIDPLAT: AHCI controller 8086:2922 at PciRoot\(0x0\)/Pci\(0x5,0x0\) presented as a RAID controller \(class 01h/04h\)$' \
  "the stand-in presents the controller once the PCI bus has it" "$d"
controller='PciRoot\(0x0\)/Pci\(0x5,0x0\)/VenHw\([0-9A-F-]+\)'
expect_line "^BOOTREPORT: built in: the driver's image Fv\\($dxe_volume\\)/FvFile\\($driver_guid\\), loaded by FvFile\\(D6A2CB7F-6A18-4E2F-B43B-9920A733700A\\)\$" \
  "the DXE core loaded the driver from its file in the image's DXE volume" "$t"
expect_line '^BOOTREPORT:   driver binding version 0x10, "CSM Kelvo Raid AtaAtapiPassThru Driver"$' "its entry point ran: its driver binding" "$t"
expect_line "^BOOTREPORT:   \"CSM Kelvo Raid AtaAtapiPassThru Driver\" manages the controller $controller\$" \
  "the driver manages the RAID controller the boot manager connected" "$t"
expect_line '^BOOTREPORT: DriverOrder has 0 option\(s\)$' "no Driver#### option" "$t"
expect_line "^BdsDxe: starting Boot[0-9A-F]{4} \"UEFI KELVO OS DISK [^\"]*\" from $controller/VenHw\\([0-9A-F-]+\\)/Sata\\(0x3,0x0,0x0\\)\$" \
  "the boot manager boots the OS disk behind the driver's controller, an option it made itself" "$t"
expect_line '^GRUB: started from \(hd[0-9]+,gpt1\)/EFI/BOOT$' "GRUB starts from the OS disk's ESP" "$t"
expect_line '^HANDOVER ours at ExitBootServices: quiet; ' "the controller is quiet when Linux takes over" "$t"
expect_line '^OSBOOT: Linux [^ ]+ up, booted from the disk ' "Linux booted from the disk" "$t"
expect_line '^OSBOOT: device sd[a-z] on ata4: ATA KELVO OS DISK, ' "Linux's own AHCI driver sees the OS disk on port 3" "$t"
expect_line '^OSBOOT: storage messages: no failed command, exception or link reset$' "Linux's storage messages are clean" "$t"
expect_line '^OSBOOT: VERDICT: PASS ' "the OS's verdict" "$t"
refuse_line 'ASSERT|Exception' "no assertion or exception on the console" "$t"
echo "== board image stage: $((SECONDS - stage_start)) s"
if [[ $check_failures -ne 0 ]]; then
  echo "qemu: $check_failures check(s) of the board's own image failed (logs in $run_dir)"
  exit 1
fi
echo "qemu: VERDICT: PASS: the driver inserted into OVMF's compressed DXE volume, dispatched from it by the DXE core, boots Linux from the disk behind the controller"
