#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Installs the Debian packages a build needs, only when something is missing.
# Usage: scripts/install-deps.sh [qemu]
set -euo pipefail

packages=(cmake make g++ libgtest-dev clang lld llvm liblzma-dev)
commands=(cmake make g++ /usr/include/gtest/gtest.h clang++ lld-link llvm-readobj /usr/include/lzma.h)
if [[ "${1:-}" == "qemu" ]]; then
  packages+=(qemu-system-x86 ovmf mtools dosfstools xorriso)
  commands+=(qemu-system-x86_64 /usr/share/OVMF/OVMF_CODE_4M.fd mcopy mkfs.fat xorriso)
  # The operating-system media and the installer CD (qemu/os/), made by
  # stages that run side by side: installed here, once, before them.
  packages+=(grub-efi-amd64-bin linux-image-amd64 busybox-static gdisk e2fsprogs cpio kmod efibootmgr)
  commands+=(/usr/lib/grub/x86_64-efi/linux.mod /usr/share/doc/linux-image-amd64 /bin/busybox sgdisk mke2fs cpio
             modprobe efibootmgr)
  # The board image's reader (qemu/run-board-image.sh, board/check-firmware-volume.sh).
  packages+=(uefitool-cli)
  commands+=(UEFIExtract)
fi

missing=0
for c in "${commands[@]}"; do
  if [[ "$c" == /* ]]; then [[ -e "$c" ]] || missing=1; else command -v "$c" >/dev/null 2>&1 || missing=1; fi
done
if [[ $missing -eq 1 ]]; then
  sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${packages[@]}" >/dev/null
fi
