#include "platform/platform.h"

#ifndef PM_TIMER_PORT
#define PM_TIMER_PORT 0x1808
#endif

EFI_SYSTEM_TABLE* gST = nullptr;
EFI_BOOT_SERVICES* gBS = nullptr;
EFI_STATUS_CODE_RUNTIME_PROTOCOL* gStatusCode = nullptr;
PCD_PROTOCOL* gPcd = nullptr;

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

void WaitPmTimerTicks(UINT32 Ticks) {
  // A segment never asks for more than 2^22 ticks, well inside the 2^23 that
  // the wrap-safe comparison below can tell apart.
  UINT32 Segments = (Ticks >> 22) + 1;
  UINT32 SegmentTicks = Ticks & (kPmTimerSegmentTicks - 1);
  for (UINT32 Segment = 0; Segment < Segments; ++Segment) {
    UINT32 Target = (ReadPmTimerPort(kPmTimerPort) & kPmTimerCountMask) + SegmentTicks;
    // Bit 23 of (Target - reading) turns on once the reading has passed
    // Target on the 24-bit circle, also across the wrap from 0xFFFFFF to 0.
    while (((Target - ReadPmTimerPort(kPmTimerPort)) & kPmTimerHalfCircle) == 0) {
      CpuPause();
    }
    SegmentTicks = kPmTimerSegmentTicks;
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

void ZeroMem(VOID* Buffer, UINTN Size) {
  UINT8* Bytes = static_cast<UINT8*>(Buffer);
  for (UINTN I = 0; I < Size; ++I) Bytes[I] = 0;
}

void CopyMem(VOID* Destination, const VOID* Source, UINTN Size) {
  UINT8* To = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  for (UINTN I = 0; I < Size; ++I) To[I] = From[I];
}
