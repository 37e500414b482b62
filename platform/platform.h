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
