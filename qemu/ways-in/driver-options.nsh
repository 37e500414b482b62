# SPDX-License-Identifier: BSD-2-Clause-Patent
fs0:
load RAIDPLAT.EFI
load ahci_raid_passthru.efi
connect -r
map -r
echo -off
for %d in fs1 fs2 fs3 fs4 fs5 fs6 fs7 fs8
  if exist %d:\EFI\KELVO\OSDISK.TAG then
    set osesp %d
  endif
endfor
echo -on
echo "the OS disk's ESP is %osesp%"
cp WRITTEN.BIN %osesp%:\WRITTEN.BIN
ls %osesp%:\
bcfg driver add 0 RAIDPLAT.EFI "Kelvo RAID platform stand-in"
bcfg driver add 1 ahci_raid_passthru.efi "AHCI RAID pass-thru driver"
bcfg driver add 2 BOOTREPORT.EFI "Boot report"
bcfg driver dump
bcfg boot dump
setvar BootOrder -guid 8BE4DF61-93CA-11D2-AA0D-00E098032B8C -nv -bs -rt =
reset -s
