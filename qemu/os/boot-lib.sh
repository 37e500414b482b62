# SPDX-License-Identifier: BSD-2-Clause-Patent
# Shared by the initramfs inits (init, install-init): the first steps of
# every boot. Sourced as /lib/boot-lib.sh; the sourcing init defines say
# (one console line with its prefix) and fail (a failed check) first.

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp

# The storage modules in /lib/modules/load-order, then a wait until there is
# a disk or CD for every link that came up and the list has stayed the same
# for a second (at most 20 s).
boot_modules() {
  local loaded=0 ko last="" same=0 i now links
  for ko in $(cat /lib/modules/load-order); do
    if insmod /lib/modules/$ko 2>/tmp/insmod.err || grep -q 'File exists' /tmp/insmod.err; then
      loaded=$((loaded + 1))
    else
      fail "insmod $ko: $(cat /tmp/insmod.err)"
    fi
  done
  say "modules loaded: $loaded ($(tr '\n' ' ' < /lib/modules/load-order))"
  for i in $(seq 1 80); do
    now=$(ls /sys/block | grep -E '^(sd|sr)' | tr '\n' ' ')
    links=$(dmesg | grep -c 'SATA link up' || true)
    if [ -n "$now" ] && [ "$now" = "$last" ] && [ $(echo $now | wc -w) -ge "$links" ]; then
      same=$((same + 1))
    else
      same=0
    fi
    [ $same -ge 4 ] && break
    last=$now
    sleep 0.25
  done
}

# boot_disk DEV: "sdc on ata4: ATA KELVO OS DISK, 118784 sectors of 512
# bytes (58 MiB)".
boot_disk() {
  local path=$(readlink -f /sys/block/$1/device) sectors=$(cat /sys/block/$1/size)
  echo "$1 on $(echo "$path" | sed -n 's,.*/\(ata[0-9]*\)/.*,\1,p'):" \
    "$(echo $(cat /sys/block/$1/device/vendor) $(cat /sys/block/$1/device/model)), $sectors sectors of 512 bytes ($((sectors / 2048)) MiB)"
}

# Linux's storage messages, all of them, with PREFIX, and whether one tells
# of a failed command, an exception, a link reset, an I/O error or a
# timeout (the count in $bad_storage_lines).
boot_storage_messages() {
  dmesg | grep -E ' (ata[0-9.]*|scsi|sd [0-9:]*|sr [0-9:]*|ahci [0-9a-f:.]*):? ' | sed "s/^/$1 dmesg: /"
  bad_storage_lines=$(dmesg | grep -c -i -E 'failed command|exception Emask|hard resetting link|SError:|COMRESET failed|link is slow|softreset failed|I/O error|timeout' || true)
}

# The firmware's variables (efivarfs; its module is not in the load order, as
# it loads only where the kernel was started by UEFI firmware).
boot_efivars() {
  [ -d /sys/firmware/efi ] || return 1
  insmod /lib/modules/efivarfs.ko 2>/dev/null
  mount -t efivarfs efivarfs /sys/firmware/efi/efivars 2>/dev/null || [ -e /sys/firmware/efi/efivars/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c ]
}

# boot_variable NAME: a global variable's data as hex words ("0007 0000"),
# each UINT16 little-endian, without efivarfs's attribute bytes.
boot_variable() {
  local f=/sys/firmware/efi/efivars/$1-8be4df61-93ca-11d2-aa0d-00e098032b8c
  [ -e "$f" ] || return 1
  set -- $(cat "$f" | od -An -tx2 -v)
  [ $# -ge 2 ] || return 1
  shift 2
  echo "$*" | tr a-f A-F
}
