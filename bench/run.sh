#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The benchmark but the timer cost (run-timer-cost.sh, which compares two
# revisions): the driver's per-command costs on the host under
# valgrind, then two QEMU boots with the driver and OVMF's own AHCI drivers
# side by side, one timed in host time, one with guest clocks that count
# guest instructions (BENCH_ICOUNT=0). Prints figures; judges none.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
echo "== per command on the host (valgrind; instruction and store counts, register accesses)"
"$here/run-host.sh"
echo
echo "== in OVMF on QEMU: the driver (ours) and OVMF's own AHCI drivers (theirs), same image, same ports"
"$here/run-qemu.sh"
echo
echo "== the same with guest clocks counting guest instructions (1 ns each): no host load in the figures"
BENCH_ICOUNT=0 "$here/run-qemu.sh"
echo
echo "== booting Linux: GRUB to ExitBootServices through the driver and through OVMF's drivers (guest clocks on instructions)"
"$here/run-boot.sh"
