// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's own platform services: firmware tables, timing on the ACPI
// PM timer, progress codes, platform configuration and pool memory.
#pragma once

#include "platform/efi.h"
#include "platform/efi_protocols.h"

// Firmware tables, stored once by the entry point and never cleared.
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;

// Interfaces found on first use and kept for the life of the image.
extern EFI_STATUS_CODE_RUNTIME_PROTOCOL* gStatusCode;
extern PCD_PROTOCOL* gPcd;

// ACPI PM timer: 24-bit counter at 3.579545 MHz.
constexpr UINT32 kPmTimerFrequency = 3579545;
constexpr UINT32 kPmTimerSegmentTicks = 0x400000;
// A live timer moves every 0.28 us and one port read takes 0.5 to 1.5 us on
// real chipsets, so it shows a new value at every read. This many reads in a
// row without the counter moving forward (1 to 3 ms of reads, thousands of
// ticks) mean it is not there or has stopped.
constexpr UINT32 kPmTimerStillReads = 2048;

// The clock the waits run on. The first wait finds out whether the timer
// ticks; a timer that stands still, then or later, hands that wait and every
// later one to the firmware's Stall for good.
enum PM_TIMER_STATE : UINT8 {
  PmTimerUntried = 0,  // no wait has finished yet
  PmTimerTicking = 1,  // waits run on the timer
  PmTimerStill = 2,    // waits run on the boot service Stall
};
extern PM_TIMER_STATE gPmTimerState;

// The one hardware seam the host cannot touch: a 32-bit read of the PM timer
// I/O port. The firmware build uses the `in` instruction; the host build
// supplies a simulated timer.
UINT32 ReadPmTimerPort(UINT16 Port);

UINT64 MicroDelay(UINT64 Microseconds);
void WaitPmTimerTicks(UINT32 Ticks);
EFI_STATUS ReportProgress(EFI_STATUS_CODE_VALUE Value);
UINT8 GetServedPortCount();
VOID* AllocateBootPool(UINT64 Size);

// Freestanding memory helpers (the firmware build has no C library).
void ZeroMem(VOID* Buffer, UINTN Size);
void CopyMem(VOID* Destination, const VOID* Source, UINTN Size);
