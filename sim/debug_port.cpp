// SPDX-License-Identifier: BSD-2-Clause-Patent
// The host build's debug console and 16550 UART behind the debug log's port
// seam.
#include "sim/debug_port.h"

namespace sim {

namespace {

constexpr uint16_t kData = 0;
constexpr uint16_t kInterruptEnable = 1;
constexpr uint16_t kLineControl = 3;
constexpr uint16_t kLineStatus = 5;
constexpr uint8_t kDlab = 0x80;
constexpr uint8_t kThrEmpty = 0x20;
constexpr uint8_t kTransmitterEmpty = 0x40;

// The UART decodes eight consecutive ports from uart_base; with the default base, 0x3F8 through
// 0x3FF.
bool InUart(const DebugPorts& p, uint16_t port) { return port >= p.uart_base && port < p.uart_base + 8; }

}  // namespace

DebugPorts& DebugPortState() {
  // One instance, created on first use and shared by both port functions and by whoever reads the
  // results.
  static DebugPorts ports;
  return ports;
}

void ResetDebugPorts() { DebugPortState() = DebugPorts{}; }

}  // namespace sim

void WriteDebugPort(UINT16 Port, UINT8 Value) {
  sim::DebugPorts& p = sim::DebugPortState();
  // Every write is logged before it is routed, including those to the console and to stray ports.
  p.writes.emplace_back(Port, Value);
  if (Port == p.console_port) {
    p.console.push_back(static_cast<char>(Value));
    return;
  }
  if (!sim::InUart(p, Port)) {
    ++p.stray_accesses;
    return;
  }
  uint16_t reg = static_cast<uint16_t>(Port - p.uart_base);
  // While the last line control value has DLAB set, registers 0 and 1 take the divisor's low and
  // high bytes instead, and nothing is transmitted.
  bool dlab = (p.uart_registers[sim::kLineControl] & sim::kDlab) != 0;
  if (dlab && reg == sim::kData) {
    p.uart_divisor = static_cast<uint16_t>((p.uart_divisor & 0xFF00) | Value);
    return;
  }
  if (dlab && reg == sim::kInterruptEnable) {
    p.uart_divisor = static_cast<uint16_t>((p.uart_divisor & 0x00FF) | (Value << 8));
    return;
  }
  p.uart_registers[reg] = Value;
  if (reg == sim::kData) {
    if (p.busy_left > 0) ++p.sent_while_busy;
    p.uart.push_back(static_cast<char>(Value));
    // Each transmitted byte restarts the busy count, so the next uart_busy_reads line status reads
    // show the transmitter busy.
    p.busy_left = p.uart_busy_reads;
  }
}

UINT8 ReadDebugPort(UINT16 Port) {
  sim::DebugPorts& p = sim::DebugPortState();
  if (!sim::InUart(p, Port)) {
    ++p.stray_accesses;
    return 0xFF;  // nothing decodes the port
  }
  uint16_t reg = static_cast<uint16_t>(Port - p.uart_base);
  if (reg != sim::kLineStatus) return p.uart_registers[reg];
  ++p.line_status_reads;
  if (p.busy_left > 0) {
    --p.busy_left;
    return 0;
  }
  // Both the holding-register-empty and the transmitter-empty bits are set, so the transmitter
  // reads idle.
  return sim::kThrEmpty | sim::kTransmitterEmpty;
}
