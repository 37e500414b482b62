// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the compiler may call in a freestanding image. Built into the firmware
// images only (the driver, and the QEMU test application).
#include "platform/platform.h"

extern "C" {

__attribute__((no_builtin("memset"))) void* memset(void* Destination, int Value, UINTN Size) {
  UINT8* To = static_cast<UINT8*>(Destination);
  for (UINTN I = 0; I < Size; ++I) To[I] = static_cast<UINT8>(Value);
  return Destination;
}

__attribute__((no_builtin("memcpy"))) void* memcpy(void* Destination, const void* Source, UINTN Size) {
  UINT8* To = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  for (UINTN I = 0; I < Size; ++I) To[I] = From[I];
  return Destination;
}

__attribute__((no_builtin("memmove"))) void* memmove(void* Destination, const void* Source, UINTN Size) {
  UINT8* To = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  if (To < From) {
    for (UINTN I = 0; I < Size; ++I) To[I] = From[I];
  } else {
    for (UINTN I = Size; I > 0; --I) To[I - 1] = From[I - 1];
  }
  return Destination;
}

int memcmp(const void* First, const void* Second, UINTN Size) {
  const UINT8* A = static_cast<const UINT8*>(First);
  const UINT8* B = static_cast<const UINT8*>(Second);
  for (UINTN I = 0; I < Size; ++I) {
    if (A[I] != B[I]) return A[I] < B[I] ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
