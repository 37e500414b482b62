#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Makes the operating-system media the driver boots, from Debian's packages
# (grub-efi-amd64-bin, linux-image-amd64, busybox-static), without root
# privileges, loop devices or mounts:
#   os-disk.img  GPT disk: partition 1 an EFI system partition (FAT, label
#                KELVOESP) with GRUB as \EFI\BOOT\BOOTX64.EFI; partition 2
#                ext4 (label KELVOROOT) with the kernel and the initramfs
#   os-cd.iso    ISO 9660 with the kernel and the initramfs, and an El Torito
#                EFI boot image (FAT) holding the same GRUB
#   WRITTEN.BIN  1 MiB of fixed pseudo-random data the UEFI Shell copies to
#                the ESP through the driver; its SHA-256 is in the initramfs
#   grubx64.efi, vmlinuz, initrd.img, the pieces
# GRUB is grub-mkstandalone's image holding only the modules listed below:
# no disk driver of its own (no ahci, ata, pata, ohci, usbms, nvme), so every
# sector it reads comes through the firmware's block I/O.
# Usage: qemu/os/make-os-media.sh OUTPUT_DIR
# Rebuilds only when an input is newer than the media.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: make-os-media.sh OUTPUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The kernel linux-image-amd64 brought: the newest under /boot with modules.
kver=$(cd /boot && ls vmlinuz-*-amd64 2>/dev/null | sed 's/^vmlinuz-//' | sort -V | while read -r v; do
  [[ -d /lib/modules/$v/kernel ]] && echo "$v"; done | tail -1)
[[ -n "$kver" ]] || { echo "os-media: no Debian kernel under /boot (install linux-image-amd64)"; exit 1; }
kernel=/boot/vmlinuz-$kver

stamp="$out/.made-from"
inputs="$kver $(stat -c %Y "$kernel" /bin/busybox /usr/lib/grub/x86_64-efi/linux.mod "$here"/* | tr '\n' ' ')"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$inputs" && -f "$out/os-disk.img" && -f "$out/os-cd.iso" ]]; then
  exit 0
fi
rm -rf "$out/work"
mkdir -p "$out/work"
work=$out/work
export SOURCE_DATE_EPOCH=1765843200 E2FSPROGS_FAKE_TIME=1765843200 MTOOLS_SKIP_CHECK=1

# ---- the file the shell writes through the driver: 1 MiB, xorshift64
perl -e 'binmode STDOUT; my $x = 0x2545F4914F6CDD1D;
         for (my $i = 0; $i < 131072; $i++) {
           $x ^= ($x << 13) & 0xFFFFFFFFFFFFFFFF; $x ^= $x >> 7; $x ^= ($x << 17) & 0xFFFFFFFFFFFFFFFF;
           print pack("Q<", $x);
         }' > "$out/WRITTEN.BIN"
written_sha=$(sha256sum "$out/WRITTEN.BIN" | cut -d' ' -f1)

# ---- initramfs: static busybox, the storage modules in load order (not the
# x86 crypto accelerators: QEMU's default CPU lacks their instructions),
# efivarfs, init and the steps it shares with the installer's
ird=$work/initramfs
mkdir -p "$ird"/{bin,dev,proc,sys,mnt/esp,mnt/cd,lib/modules}
cp /bin/busybox "$ird/bin/busybox"
: > "$ird/lib/modules/load-order"
for m in ahci sd_mod sr_mod isofs crc64_rocksoft_generic vfat nls_cp437 nls_ascii nls_iso8859_1; do
  modprobe -S "$kver" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++ && !/arch\/x86\/crypto/' | while read -r ko; do
  cp "$ko" "$ird/lib/modules/"
  basename "$ko" >> "$ird/lib/modules/load-order"
done
# efivarfs, loaded only where the firmware's variables are read
modprobe -S "$kver" --show-depends efivarfs | awk '$1 == "insmod" { print $2 }' | xargs -r cp -t "$ird/lib/modules/"
cp "$here/init" "$ird/init"
cp "$here/boot-lib.sh" "$ird/lib/boot-lib.sh"
chmod 755 "$ird/init" "$ird/bin/busybox"
echo "$written_sha  WRITTEN.BIN" > "$ird/written.sha256"
(cd "$ird" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --reproducible --owner=0:0 --quiet) |
  gzip -9 -n > "$out/initrd.img"
cp "$kernel" "$out/vmlinuz"

# ---- GRUB: standalone image, configuration in its memdisk
grub_modules="normal configfile echo test regexp search search_fs_file part_gpt part_msdos fat ext2 iso9660 linux gzio sleep"
grub-mkstandalone -O x86_64-efi --locales= --fonts= --themes= \
  --install-modules="$grub_modules" --modules="part_gpt part_msdos fat ext2 iso9660 search_fs_file" \
  -o "$out/grubx64.efi" "boot/grub/grub.cfg=$here/grub.cfg"

# ---- the ESP and the ext4 partition, then the GPT disk around them
esp_mib=16 root_mib=40
mkdir -p "$work/root/boot"
cp "$out/vmlinuz" "$out/initrd.img" "$work/root/boot/"
echo "Kelvo OS disk: kernel and initramfs on ext4" > "$work/root/KELVO-OS-DISK"
rm -f "$work/root.img"
mke2fs -q -t ext4 -L KELVOROOT -U 4b4c564f-0000-4000-8000-000000000002 -E root_owner=0:0,hash_seed=4b4c564f-0000-4000-8000-0000000000aa \
  -d "$work/root" "$work/root.img" "${root_mib}M" >/dev/null
rm -f "$work/esp.img"
mkfs.fat -C -F 16 -n KELVOESP -i 4B4C5645 "$work/esp.img" $((esp_mib * 1024)) >/dev/null
mmd -i "$work/esp.img" ::/EFI ::/EFI/BOOT ::/EFI/KELVO
mcopy -i "$work/esp.img" "$out/grubx64.efi" ::/EFI/BOOT/BOOTX64.EFI
echo "Kelvo OS disk ESP" > "$work/OSDISK.TAG"
mcopy -i "$work/esp.img" "$work/OSDISK.TAG" ::/EFI/KELVO/OSDISK.TAG

disk=$out/os-disk.img
rm -f "$disk"
truncate -s $(( (1 + esp_mib + root_mib + 1) * 1024 * 1024 )) "$disk"
sgdisk -o -U 4B4C564F-0000-4000-8000-0000000000D0 \
  -n 1:2048:+${esp_mib}M -t 1:ef00 -c 1:"EFI system" -u 1:4B4C564F-0000-4000-8000-0000000000E1 \
  -n 2:0:+${root_mib}M -t 2:8300 -c 2:"Kelvo root" -u 2:4B4C564F-0000-4000-8000-0000000000E2 "$disk" >/dev/null 2>&1
start1=$(sgdisk -i 1 "$disk" | sed -n 's/^First sector: \([0-9]*\).*/\1/p')
start2=$(sgdisk -i 2 "$disk" | sed -n 's/^First sector: \([0-9]*\).*/\1/p')
dd if="$work/esp.img" of="$disk" bs=512 seek="$start1" conv=notrunc status=none
dd if="$work/root.img" of="$disk" bs=512 seek="$start2" conv=notrunc status=none

# ---- the CD: El Torito EFI image (FAT with the same GRUB), kernel and
# initramfs on ISO 9660
mkdir -p "$work/cd/boot" "$work/cd/efi"
cp "$out/vmlinuz" "$out/initrd.img" "$work/cd/boot/"
echo "Kelvo OS CD: kernel and initramfs on ISO 9660" > "$work/cd/KELVO-OS-CD"
rm -f "$work/cd/efi/efiboot.img"
mkfs.fat -C -n KELVOCDEFI -i 4B4C5643 "$work/cd/efi/efiboot.img" 2048 >/dev/null
mmd -i "$work/cd/efi/efiboot.img" ::/EFI ::/EFI/BOOT ::/EFI/KELVO
mcopy -i "$work/cd/efi/efiboot.img" "$out/grubx64.efi" ::/EFI/BOOT/BOOTX64.EFI
echo "Kelvo OS CD boot image" > "$work/OSCD.TAG"
mcopy -i "$work/cd/efi/efiboot.img" "$work/OSCD.TAG" ::/EFI/KELVO/OSCD.TAG
xorriso -as mkisofs -quiet -o "$out/os-cd.iso" -V KELVO_OS_CD -J -R \
  -e efi/efiboot.img -no-emul-boot "$work/cd" 2>/dev/null

rm -rf "$work"
echo "$inputs" > "$stamp"
echo "os-media: kernel $kver, initramfs $(stat -c %s "$out/initrd.img") bytes, GRUB $(stat -c %s "$out/grubx64.efi") bytes"
