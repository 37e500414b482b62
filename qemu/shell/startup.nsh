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
reset -s
