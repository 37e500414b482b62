# SPDX-License-Identifier: BSD-2-Clause-Patent
fs0:
load RAIDPLAT.EFI
FVLOAD.EFI
connect -r
drivers
devtree %raid%
map -r
fs1:
ls
type HELLO.TXT
fs0:
reset -s
