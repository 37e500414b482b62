// Helpers shared by the engine's own source files; not part of its interface.
#pragma once

#include "ahci/ahci.h"

// AHCI has ports 0 to 31 only: no register of a higher port is ever formed,
// and no per-port bit is ever shifted out of a 32-bit word.
constexpr bool PortExists(UINT8 Port) { return Port < kMaxPorts; }

// Number of polls a wait of Timeout (100 ns units) allows: one every 100 us,
// plus the first.
UINT32 PollsFor(UINT64 Timeout);
