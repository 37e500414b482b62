# SPDX-License-Identifier: BSD-2-Clause-Patent
fs0:
load RAIDPLAT.EFI
load ahci_raid_passthru.efi
drivers
devtree %raid%
dh -d %raid%
connect -r
map -r
fs1:
ls
type HELLO.TXT
fs0:
disconnect %raid%
map -r
connect -r %raid%
map -r
fs1:
ls
fs0:
echo -off
for %d in fs1 fs2 fs3 fs4 fs5 fs6 fs7 fs8
  if exist %d:\EFI\KELVO\OSDISK.TAG then
    set osesp %d
  endif
  if exist %d:\EFI\KELVO\OSCD.TAG then
    set oscd %d
  endif
endfor
echo -on
echo "the OS disk's ESP is %osesp%, the OS CD's boot image %oscd%"
cp WRITTEN.BIN %osesp%:\WRITTEN.BIN
ls %osesp%:\
if exist BOOTCD.TAG then
  %oscd%:\EFI\BOOT\BOOTX64.EFI
else
  %osesp%:\EFI\BOOT\BOOTX64.EFI
endif
reset -s
