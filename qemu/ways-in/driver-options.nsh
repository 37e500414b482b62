# SPDX-License-Identifier: BSD-2-Clause-Patent
fs0:
bcfg driver add 0 RAIDPLAT.EFI "Kelvo RAID platform stand-in"
bcfg driver add 1 ahci_raid_passthru.efi "AHCI RAID pass-thru driver"
bcfg driver add 2 BOOTREPORT.EFI "Boot report"
bcfg driver dump
setvar BootOrder -guid 8BE4DF61-93CA-11D2-AA0D-00E098032B8C -nv -bs -rt =
reset -s
