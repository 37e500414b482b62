// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "platform/platform.h"

#include "platform/debug_log.h"

#ifndef PM_TIMER_PORT
#define PM_TIMER_PORT 0x1808
#endif

EFI_SYSTEM_TABLE* gST = nullptr;
EFI_BOOT_SERVICES* gBS = nullptr;
EFI_STATUS_CODE_RUNTIME_PROTOCOL* gStatusCode = nullptr;
PCD_PROTOCOL* gPcd = nullptr;
PM_TIMER_STATE gPmTimerState = PmTimerUntried;

namespace {

constexpr UINT16 kPmTimerPort = PM_TIMER_PORT;
constexpr UINT32 kPmTimerCountMask = 0xFFFFFF;
constexpr UINT32 kPmTimerHalfCircle = 1u << 23;

inline void CpuPause() { __builtin_ia32_pause(); }

}  // namespace

UINT64 MicroDelay(UINT64 Microseconds) {
  // The product wraps modulo 2^64 and the tick count keeps its low 32 bits;
  // the driver's own delays are 100 us and 1 ms.
  UINT64 Ticks = Microseconds * kPmTimerFrequency / 1000000;
  WaitPmTimerTicks(static_cast<UINT32>(Ticks));
  return Microseconds;
}

namespace {

// The rest of a wait, on the firmware's Stall: the ticks rounded up to whole
// microseconds, so it never waits less than the timer would have.
void StallTicks(UINT64 Ticks) {
  if (gBS == nullptr || gBS->Stall == nullptr) return;
  gBS->Stall(static_cast<UINTN>((Ticks * 1000000 + kPmTimerFrequency - 1) / kPmTimerFrequency));
}

}  // namespace

void WaitPmTimerTicks(UINT32 Ticks) {
  if (gPmTimerState == PmTimerStill) {
    StallTicks(Ticks);
    return;
  }
  // A segment never asks for more than 2^22 ticks, well inside the 2^23 that
  // one step between two readings can be told apart on the 24-bit circle.
  UINT32 Segments = (Ticks >> 22) + 1;
  UINT32 SegmentTicks = Ticks & (kPmTimerSegmentTicks - 1);
  for (UINT32 Segment = 0; Segment < Segments; ++Segment) {
    UINT32 Previous = ReadPmTimerPort(kPmTimerPort) & kPmTimerCountMask;
    UINT32 Elapsed = 0;
    UINT32 StillReads = 0;
    for (;;) {
      UINT32 Reading = ReadPmTimerPort(kPmTimerPort) & kPmTimerCountMask;
      // How far the counter moved since the last reading, across the wrap
      // from 0xFFFFFF to 0 too. A step of half the circle or more is the
      // counter going backwards: it adds nothing, and the wait goes on from
      // the new reading with what it has counted so far.
      UINT32 Step = (Reading - Previous) & kPmTimerCountMask;
      Previous = Reading;
      if (Step != 0 && Step < kPmTimerHalfCircle) {
        Elapsed += Step;
        StillReads = 0;
        // The segment ends at the first reading past its end.
        if (Elapsed > SegmentTicks) break;
      } else if (++StillReads == kPmTimerStillReads) {
        // The counter has not moved forward for far longer than a tick
        // takes: the timer is not there, or stopped. This wait and every
        // later one run on the firmware's Stall.
        gPmTimerState = PmTimerStill;
        DEBUG_LOG("clock: the ACPI PM timer at I/O port 0x%X stood still for %u reads; waits run on the firmware's Stall",
                  kPmTimerPort, kPmTimerStillReads);
        StallTicks(static_cast<UINT64>(SegmentTicks - Elapsed) +
                   static_cast<UINT64>(Segments - Segment - 1) * kPmTimerSegmentTicks);
        return;
      }
      CpuPause();
    }
    SegmentTicks = kPmTimerSegmentTicks;
  }
  if (gPmTimerState == PmTimerUntried) {
    gPmTimerState = PmTimerTicking;
    DEBUG_LOG("clock: the ACPI PM timer at I/O port 0x%X ticks; waits run on it", kPmTimerPort);
  }
}

EFI_STATUS ReportProgress(EFI_STATUS_CODE_VALUE Value) {
  if (gStatusCode == nullptr) {
    if (gBS == nullptr || gBS->LocateProtocol == nullptr) return EFI_UNSUPPORTED;
    VOID* Interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(GuidPtr(kStatusCodeRuntimeProtocolGuid), nullptr, &Interface))) {
      Interface = nullptr;
    }
    gStatusCode = static_cast<EFI_STATUS_CODE_RUNTIME_PROTOCOL*>(Interface);
    if (gStatusCode == nullptr) return EFI_UNSUPPORTED;
  }
  return gStatusCode->ReportStatusCode(EFI_PROGRESS_CODE, Value, 0, GuidPtr(kDriverCallerIdGuid), nullptr);
}

UINT8 GetServedPortCount() {
  if (gPcd == nullptr) {
    if (gBS == nullptr || gBS->LocateProtocol == nullptr) return 0;
    VOID* Interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(GuidPtr(kPcdProtocolGuid), nullptr, &Interface))) return 0;
    gPcd = static_cast<PCD_PROTOCOL*>(Interface);
  }
  // Without a PCD service no port is served.
  if (gPcd == nullptr || gPcd->Get8 == nullptr) return 0;
  return gPcd->Get8(kPcdServedPortCountToken);
}

VOID* AllocateBootPool(UINT64 Size) {
  VOID* Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

// In the firmware images one string instruction each: a few bytes of code
// where the compiler's unrolled loops took some 700, and as fast on every
// x86-64 with fast string operations. UEFI calls with the direction flag
// clear. The host build keeps the loops, which its sanitizers see.
void ZeroMem(VOID* Buffer, UINTN Size) {
#if defined(_WIN64)
  asm volatile("rep stosb" : "+D"(Buffer), "+c"(Size) : "a"(0) : "memory");
#else
  UINT8* Bytes = static_cast<UINT8*>(Buffer);
  for (UINTN I = 0; I < Size; ++I) Bytes[I] = 0;
#endif
}

void CopyMem(VOID* Destination, const VOID* Source, UINTN Size) {
#if defined(_WIN64)
  asm volatile("rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Size) : : "memory");
#else
  UINT8* To = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  for (UINTN I = 0; I < Size; ++I) To[I] = From[I];
#endif
}
