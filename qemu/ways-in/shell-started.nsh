# SPDX-License-Identifier: BSD-2-Clause-Patent
echo "BOARD: the UEFI Shell started in the boot manager's boot"
reset -s
