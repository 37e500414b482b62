// SPDX-License-Identifier: BSD-2-Clause-Patent
// The boot-load benchmark (bench/run-boot.sh): GRUB started from the OS
// disk's ESP and from the OS CD, on each controller, timed from LoadImage of
// GRUB to the loader's ExitBootServices call, with the time spent inside each
// side's pass-thru counted by wrappers on the pass-thru instances.
#pragma once

#include "qemu/fixture/support.h"

struct BOOT_LOAD_SETUP {
  EFI_HANDLE App;                       // this application's image (parent of GRUB's)
  EFI_HANDLE OursController;            // the RAID-class handle the driver serves
  EFI_DEVICE_PATH_PROTOCOL* OursPath;
  EFI_PCI_IO_PROTOCOL* OursPciIo;       // the real PCI I/O of the second controller
  EFI_HANDLE TheirsController;          // the built-in controller, the firmware's drivers
  EFI_DEVICE_PATH_PROTOCOL* TheirsPath;
  UINT64 (*Now)();                      // PM timer ticks, running total
  UINT64 TicksPerSecond;
};

// Runs the boot loads, prints the BOOTLOAD and HANDOVER lines, then ends boot
// services for real (the hand-over event reports both controllers) and ends
// QEMU through the exit device. Does not return.
[[noreturn]] void RunBootLoadBench(const BOOT_LOAD_SETUP& Setup);
