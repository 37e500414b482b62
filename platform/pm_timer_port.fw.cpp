// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PM timer port read of the firmware image: one 32-bit `in`.
#include "platform/platform.h"

UINT32 ReadPmTimerPort(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
