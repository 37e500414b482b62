// SPDX-License-Identifier: BSD-2-Clause-Patent
// Helpers shared by the engine's own source files; not part of its interface.
#pragma once

#include "ahci/ahci.h"

// AHCI has ports 0 to 31 only: no register of a higher port is ever formed,
// and no per-port bit is ever shifted out of a 32-bit word.
constexpr bool PortExists(UINT8 Port) { return Port < kMaxPorts; }

// Number of polls a wait of Timeout (100 ns units) allows: one every 100 us,
// plus the first.
UINT32 PollsFor(UINT64 Timeout);

// A 64-bit base held in a low and a high register (PxCLB/PxCLBU,
// PxFB/PxFBU): read, written, or pointed at Wanted unless it already holds
// that value (SwapPair returns what it held).
UINT64 ReadPair(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 LowOffset, UINT32 HighOffset);
void WritePair(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 LowOffset, UINT32 HighOffset, UINT64 Value);
UINT64 SwapPair(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 LowOffset, UINT32 HighOffset, UINT64 Wanted);

// Before ST is set: true once the link is up (PxSSTS.DET 3) and the device
// has left BSY, each awaited up to Timeout, and DRQ is clear too, through a
// command list override where CAP.SCLO allows one.
bool DeviceReadyForStart(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT32 Capabilities, UINT64 Timeout);

// The HBA clears GHC.HR once its reset is done: true within 1 s.
inline bool HbaResetDone(EFI_PCI_IO_PROTOCOL* PciIo) {
  return !EFI_ERROR(HbaWaitBits(PciIo, kHbaGhc, kGhcHr, 0, 10000000));
}

// COMRESET: PxSCTL.DET 1 held for 1 ms, then 0. Only with ST clear. The
// link comes back and the device sends its signature when it is ready.
void PortReset(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port);

// The port's slot of the received-FIS area, as the HBA addresses it and as
// the driver reads it.
inline UINT64 PortFisDevice(const AHCI_DMA_AREAS* Areas, UINT8 Port) {
  return Areas->ReceivedFisDevice + static_cast<UINT64>(Port) * kReceivedFisBytes;
}
inline UINT64 PortFisHost(const AHCI_DMA_AREAS* Areas, UINT8 Port) {
  return Areas->ReceivedFisHost + static_cast<UINT64>(Port) * kReceivedFisBytes;
}
