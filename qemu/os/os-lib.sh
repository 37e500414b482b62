# SPDX-License-Identifier: BSD-2-Clause-Patent
# The operating-system boot at the end of the UEFI Shell session: packages,
# media, and the devices the session's machine gets. Sourced by
# qemu/run-shell.sh and qemu/run-install.sh after qemu/lib.sh, not run.

# Installs the Debian packages the OS media are made from, only when one is
# missing.
os_install_packages() {
  local packages=(grub-efi-amd64-bin linux-image-amd64 busybox-static gdisk e2fsprogs dosfstools mtools xorriso cpio kmod perl efibootmgr)
  local missing=0 p
  for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing=1
  done
  ls /boot/vmlinuz-*-amd64 >/dev/null 2>&1 || missing=1
  [[ $missing -eq 0 ]] && return 0
  echo "os: installing Debian packages: ${packages[*]}"
  apt_install "${packages[@]}"
}

# os_shell_media RUN_DIR SHELL_DISK BOOT (disk or cd): makes the media (once,
# in $work_root/os), gives the run a fresh copy of the OS disk, puts the file
# to write (and, for a CD boot, BOOTCD.TAG) on the shell's disk. Sets
# os_cd (the CD image for port 2), os_devices (QEMU arguments: the OS disk
# on port 3) and os_memory.
os_shell_media() {
  local run=$1 shell_disk=$2 boot=$3
  os_install_packages
  "$qemu_root/qemu/os/make-os-media.sh" "$work_root/os"
  cp --sparse=always "$work_root/os/os-disk.img" "$run/os-disk.img"
  mcopy -o -i "$shell_disk" "$work_root/os/WRITTEN.BIN" ::/WRITTEN.BIN
  if [[ $boot == cd ]]; then
    echo "boot from the CD" > "$run/BOOTCD.TAG"
    mcopy -o -i "$shell_disk" "$run/BOOTCD.TAG" ::/BOOTCD.TAG
  fi
  # A disk boot keeps the session's own CD (an El Torito image would get a
  # file-system mapping before port 0's FAT partition and move FS1); a CD
  # boot gets the OS CD.
  os_cd=$run/cd.iso
  [[ $boot == cd ]] && os_cd=$work_root/os/os-cd.iso
  os_devices=(
    -drive if=none,id=osdisk,format=raw,file="$run/os-disk.img"
    -device ide-hd,drive=osdisk,bus=raid.3,model="KELVO OS DISK",serial=KLV0003)
  os_memory=512
}

# os_install_media RUN_DIR: the OS media and the installer CD (once, in
# $work_root/os and $work_root/install-media), and a blank 64 MiB disk
# "KELVO BLANK DISK" for the installer in RUN_DIR. Sets os_cd (the installer
# CD for port 2), os_devices (the blank disk on port 3) and os_memory.
os_install_media() {
  local run=$1
  os_install_packages
  "$qemu_root/qemu/os/make-os-media.sh" "$work_root/os"
  "$qemu_root/qemu/os/make-install-media.sh" "$work_root/os" "$work_root/install-media"
  rm -f "$run/blank-disk.img"
  truncate -s 64M "$run/blank-disk.img"
  os_cd=$work_root/install-media/install.iso
  os_devices=(
    -drive if=none,id=osdisk,format=raw,file="$run/blank-disk.img"
    -device ide-hd,drive=osdisk,bus=raid.3,model="KELVO BLANK DISK",serial=KLV0003)
  os_memory=512
}
