#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Makes the installer CD from the operating-system media of make-os-media.sh
# (run first, into OS_MEDIA_DIR) and Debian's packages (gdisk, dosfstools,
# efibootmgr), without root privileges, loop devices or mounts:
#   install.iso  ISO 9660 (KELVO_INSTALL): /boot/vmlinuz and /boot/install.img,
#                the installer; /payload, the system it installs: GRUB
#                (GRUBX64.EFI), the grub.cfg it gets (grub-installed.cfg,
#                the token's hash still to fill in), the kernel and the
#                OS media's initramfs (initrd.img), whose init checks the
#                installed system; its El Torito EFI boot image (FAT) holds the
#                same GRUB, and /EFI/BOOT/grub.cfg (grub-install-cd.cfg) is
#                where GRUB started from that image looks beside itself
#   install.img  the installer's initramfs: the OS media's (busybox, the
#                storage modules, efivarfs) followed by a second archive
#                holding install-init as /init, sgdisk, mkfs.fat and
#                efibootmgr with the libraries they link
# Usage: qemu/os/make-install-media.sh OS_MEDIA_DIR OUTPUT_DIR
# Rebuilds only when an input is newer than the media.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
os=$(cd "${1:?usage: make-install-media.sh OS_MEDIA_DIR OUTPUT_DIR}" && pwd)
out=${2:?usage: make-install-media.sh OS_MEDIA_DIR OUTPUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
tools=(/usr/sbin/sgdisk /usr/sbin/mkfs.fat /usr/bin/efibootmgr)

stamp="$out/.made-from"
inputs="$(stat -c %Y "$os/vmlinuz" "$os/initrd.img" "$os/grubx64.efi" "${tools[@]}" "$here"/install-init "$here"/grub-*.cfg | tr '\n' ' ')"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$inputs" && -f "$out/install.iso" ]]; then
  exit 0
fi
rm -rf "$out/work"
work=$out/work
mkdir -p "$work/overlay/bin"
export SOURCE_DATE_EPOCH=1765843200 MTOOLS_SKIP_CHECK=1

# ---- the installer's initramfs: the OS media's, then the installer's
# archive on top (the kernel unpacks both, the later files winning)
ov=$work/overlay
cp "$here/install-init" "$ov/init"
chmod 755 "$ov/init"
cp "${tools[@]}" "$ov/bin/"
for lib in $(ldd "${tools[@]}" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\/.*ld-linux/ { print $1 }' | sort -u); do
  mkdir -p "$ov$(dirname "$lib")"
  cp -L "$lib" "$ov$lib"
done
(cd "$ov" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --reproducible --owner=0:0 --quiet) |
  gzip -9 -n > "$work/overlay.cpio.gz"
cat "$os/initrd.img" "$work/overlay.cpio.gz" > "$out/install.img"

# ---- the CD
cd_root=$work/cd
mkdir -p "$cd_root/boot" "$cd_root/payload" "$cd_root/efi"
cp "$os/vmlinuz" "$out/install.img" "$cd_root/boot/"
cp "$os/grubx64.efi" "$cd_root/payload/GRUBX64.EFI"
cp "$here/grub-installed.cfg" "$cd_root/payload/grub.cfg"
cp "$os/vmlinuz" "$os/initrd.img" "$cd_root/payload/"
echo "Kelvo installer CD: the installer under /boot, the system it installs under /payload" > "$cd_root/KELVO-INSTALL"
mkfs.fat -C -n KELVOINST -i 4B4C5649 "$cd_root/efi/efiboot.img" 2048 >/dev/null
mmd -i "$cd_root/efi/efiboot.img" ::/EFI ::/EFI/BOOT
mcopy -i "$cd_root/efi/efiboot.img" "$os/grubx64.efi" ::/EFI/BOOT/BOOTX64.EFI
# GRUB started from the El Torito image names the CD's ISO 9660 volume as
# its $cmdpath ((cd0)/EFI/BOOT): its grub.cfg goes there.
mkdir -p "$cd_root/EFI/BOOT"
cp "$here/grub-install-cd.cfg" "$cd_root/EFI/BOOT/grub.cfg"
xorriso -as mkisofs -quiet -o "$out/install.iso" -V KELVO_INSTALL -J -R \
  -e efi/efiboot.img -no-emul-boot "$cd_root" 2>/dev/null

rm -rf "$work"
echo "$inputs" > "$stamp"
echo "install-media: installer initramfs $(stat -c %s "$out/install.img") bytes, CD $(stat -c %s "$out/install.iso") bytes"
