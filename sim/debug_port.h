// SPDX-License-Identifier: BSD-2-Clause-Patent
// The host build's side of the debug log's port seam: a debug console that
// keeps every byte written to it, and a 16550 UART that keeps what was
// transmitted and how it was programmed. The debug log test reads them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/efi.h"

// The seam itself (declared by the driver in its debug builds).
void WriteDebugPort(UINT16 Port, UINT8 Value);
UINT8 ReadDebugPort(UINT16 Port);

namespace sim {

struct DebugPorts {
  uint16_t console_port = 0x402;
  uint16_t uart_base = 0x3F8;
  // Reads of the UART's line status that show the transmitter still busy
  // before it reads empty again.
  uint32_t uart_busy_reads = 0;

  std::string console;                                  // bytes written to console_port
  std::string uart;                                     // bytes the UART transmitted
  std::vector<std::pair<uint16_t, uint8_t>> writes;     // every write, in order
  uint64_t line_status_reads = 0;
  uint8_t uart_registers[8] = {};                       // last value written to base + n (DLAB clear)
  uint16_t uart_divisor = 0;
  uint64_t sent_while_busy = 0;                         // THR writes while the transmitter was busy
  uint64_t stray_accesses = 0;                          // any other port
  uint32_t busy_left = 0;
};

// The one set of ports; Reset() empties it and keeps nothing configured.
DebugPorts& DebugPortState();
void ResetDebugPorts();

}  // namespace sim
