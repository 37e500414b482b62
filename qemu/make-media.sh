#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Makes the media of one QEMU run in WORK_DIR:
#   boot.img   FAT: \EFI\BOOT\BOOTX64.EFI (the fixture), \AHCIRAID.EFI (the
#              driver image), \FIXTURE.CFG (the fixture's mode)
#   disk0.img  64 MiB: MBR, one FAT16 partition from block 2048 with files of
#              known content
#   disk1.img  160 GiB, blank and sparse (more than 0x0FFFFFFF sectors)
#   cd.iso     ISO 9660 volume with files of known content
# qemu/fixture/media.h describes the same content to the fixture.
# Usage: qemu/make-media.sh WORK_DIR FIXTURE_EFI DRIVER_EFI check|faults
set -euo pipefail
work=${1:?work dir} fixture=${2:?fixture image} driver=${3:?driver image} mode=${4:?mode}
export MTOOLS_SKIP_CHECK=1
mkdir -p "$work"
cd "$work"
rm -rf boot.img disk0.img disk1.img cd.iso part.img cd-root files faults-disk0.cfg faults-disk1.cfg

# Byte i of a pattern file with seed s, as PatternByte() in media.h computes it.
pattern() {  # pattern BYTES SEED FILE
  perl -e 'my ($n, $s) = @ARGV; binmode STDOUT; my $b = "";
           for (my $i = 0; $i < $n; $i++) {
             my $m = ($i * 2654435761) & 0xFFFFFFFF;
             $b .= chr((($m >> 13) ^ ($i >> 9) ^ $s) & 0xFF);
           }
           print $b;' "$1" "$2" > "$3"
}

# Boot disk on the firmware's own controller.
mkfs.fat -C -n FIXTUREBOOT boot.img 16384 >/dev/null
mmd -i boot.img ::/EFI ::/EFI/BOOT
mcopy -i boot.img "$fixture" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i boot.img "$driver" ::/AHCIRAID.EFI
printf '%s\n' "$mode" > FIXTURE.CFG
mcopy -i boot.img FIXTURE.CFG ::/FIXTURE.CFG
rm FIXTURE.CFG

# Port 0: a partitioned disk with a FAT16 file system.
mkdir -p files/DATA files/DOCS
printf 'Hello from port 0 behind the RAID controller.\r\n' > files/HELLO.TXT
pattern $((1048576 + 4321)) $((0x5A)) files/DATA/PATTERN.BIN
printf 'This volume sits on port 0 of a RAID-class AHCI controller.\r\nThe firmware reads it through the driver under test.\r\n' > files/DOCS/README.TXT
printf 'Port 1 holds a blank disk, port 2 a CD, ports 3 to 5 are empty.\r\n' > files/DOCS/PORTS.TXT
mkfs.fat -C -F 16 -h 2048 -n KELVODISK part.img $((63 * 1024)) >/dev/null
mcopy -i part.img -s files/HELLO.TXT files/DATA files/DOCS ::/
perl -e 'binmode STDOUT; my $mbr = "\0" x 512;
         substr($mbr, 0x1B8, 4) = pack("V", 0x4B4C5630);
         substr($mbr, 0x1BE, 16) = pack("C C3 C C3 V V", 0, 0xFE, 0xFF, 0xFF, 0x0E, 0xFE, 0xFF, 0xFF, 2048, 63 * 2048);
         substr($mbr, 510, 2) = "\x55\xAA";
         print $mbr, "\0" x (2048 * 512 - 512);' > disk0.img
cat part.img >> disk0.img
rm part.img

# The fault machine's failing blocks, as blkdebug rules (media.h names the
# same sectors): on port 0 the blocks that hold sectors 1500 (reads fail) and
# 256 (writes fail) of \DATA\PATTERN.BIN, found by their content; on port 1
# blocks 0x10000 (reads) and 0x20000 (writes).
if [[ $mode == faults ]]; then
  block_of() {  # block_of FILE SECTOR IMAGE: the image block that holds that sector of FILE
    perl -e 'my ($file, $sector, $image) = @ARGV; local $/;
             open(my $f, "<:raw", $file) or die; seek($f, $sector * 512, 0); read($f, my $want, 512) == 512 or die;
             open(my $i, "<:raw", $image) or die; my $all = <$i>;
             my $at = index($all, $want); die "sector $sector not found\n" if $at < 0 || $at % 512;
             print $at / 512;' "$@"
  }
  rule() {  # rule EVENT BLOCK
    printf '[inject-error]\nevent = "%s"\nerrno = "5"\nsector = "%s"\n\n' "$1" "$2"
  }
  read_block=$(block_of files/DATA/PATTERN.BIN 1500 disk0.img)
  write_block=$(block_of files/DATA/PATTERN.BIN 256 disk0.img)
  { rule read_aio "$read_block"; rule write_aio "$write_block"; } > faults-disk0.cfg
  { rule read_aio $((0x10000)); rule write_aio $((0x20000)); } > faults-disk1.cfg
  echo "faults: port 0 fails reads of block $read_block and writes of block $write_block (\\DATA\\PATTERN.BIN);" \
       "port 1 reads of block $((0x10000)), writes of block $((0x20000))"
fi

# Port 1: blank and sparse; it takes no room on the host.
truncate -s 160G disk1.img

# Port 2: a CD.
mkdir -p cd-root
pattern 300000 $((0xC3)) cd-root/PATTERN.BIN
printf 'A CD on port 2, read through the extended SCSI pass-thru.\r\n' > cd-root/README.TXT
xorriso -as mkisofs -quiet -V KELVO_TEST_CD -sysid KELVO -o cd.iso cd-root 2>/dev/null
rm -rf cd-root files
