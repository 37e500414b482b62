// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug log's port access in the firmware image: one byte `out` and `in`.
#include "platform/debug_log.h"

void WriteDebugPort(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }

UINT8 ReadDebugPort(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
