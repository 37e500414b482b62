// SPDX-License-Identifier: BSD-2-Clause-Patent
// Laying one command out in the DMA areas, and the one-request-at-a-time
// rule.

#include "ahci/ahci.h"
#include "ahci/engine_internal.h"
#include "platform/platform.h"

namespace {
constinit BOOLEAN InFlight = false;
}  // namespace

BOOLEAN BeginRequest() {
  if (InFlight) return false;
  InFlight = true;
  return true;
}

void EndRequest() { InFlight = false; }

BOOLEAN RequestInFlight() { return InFlight; }

namespace {

// Command FIS, ATAPI command and the reserved bytes before the PRD table.
constexpr UINT32 kCommandTableHeadBytes = offsetof(AHCI_COMMAND_TABLE, Prd);

template <typename T>
T* HostPointer(UINT64 Address) {
  return reinterpret_cast<T*>(static_cast<UINTN>(Address));
}

UINT32 Low32(UINT64 Value) { return static_cast<UINT32>(Value); }
UINT32 High32(UINT64 Value) { return static_cast<UINT32>(Value >> 32); }

}  // namespace

UINT64 ReadPair(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 LowOffset, UINT32 HighOffset) {
  UINT64 Low = HbaRead32(PciIo, LowOffset);
  UINT64 High = HbaRead32(PciIo, HighOffset);
  return (High << 32) | Low;
}

void WritePair(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 LowOffset, UINT32 HighOffset, UINT64 Value) {
  HbaWrite32(PciIo, LowOffset, Low32(Value));
  HbaWrite32(PciIo, HighOffset, High32(Value));
}

// Points a base register pair at Wanted unless it already holds that value.
// Returns what it held.
UINT64 SwapPair(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 LowOffset, UINT32 HighOffset, UINT64 Wanted) {
  UINT64 Found = ReadPair(PciIo, LowOffset, HighOffset);
  if (Found != Wanted) WritePair(PciIo, LowOffset, HighOffset, Wanted);
  return Found;
}

void BuildCommandFis(UINT8* CommandFis, const EFI_ATA_COMMAND_BLOCK* AtaCommandBlock) {
  ZeroMem(CommandFis, kCommandFisBytes);
  auto* Fis = reinterpret_cast<AHCI_H2D_REGISTER_FIS*>(CommandFis);
  Fis->FisType = kFisTypeRegH2D;
  Fis->PmPortC = 0x80;  // C: the FIS updates the command register
  // The command block keeps its register bytes at the FIS's offsets.
  const auto* Block = reinterpret_cast<const UINT8*>(AtaCommandBlock);
  for (UINT32 Byte = 2; Byte <= 13; ++Byte) {
    if (Byte != 7) CommandFis[Byte] = Block[Byte];
  }
  // Bits 7 and 5 are obsolete and always set; bit 6 selects LBA addressing.
  Fis->Device = static_cast<UINT8>(AtaCommandBlock->AtaDeviceHead | 0xE0);
}

void PrepareCommand(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, UINT8 PortMultiplier,
                    UINT8* CommandFis, AHCI_COMMAND_HEADER* CommandHeader, const UINT8* AtapiCommand,
                    UINT8 AtapiCommandLength, UINT64 DataDeviceAddress, UINT32 DataLength, UINT32 PrdCount) {
  if (!PortExists(Port) || Areas == nullptr || CommandFis == nullptr || CommandHeader == nullptr) return;
  auto* ReceivedFis = HostPointer<UINT8>(PortFisHost(Areas, Port));
  auto* Table = HostPointer<AHCI_COMMAND_TABLE>(Areas->CommandTableHost);
  auto* Slot0 = HostPointer<AHCI_COMMAND_HEADER>(PortListHost(Areas, Port));
  auto* PrdsInUse = HostPointer<UINT32>(Areas->CommandTableHost + kPrdsInUseOffset);

  ZeroMem(ReceivedFis, kReceivedFisBytes);

  // Only the driver writes the command table, so it is all zero except what
  // the previous command wrote: the bytes before the PRD table and the PRD
  // entries it counted. Clearing those leaves the same bytes as clearing
  // the whole table.
  UINT32 PreviousPrdCount = *PrdsInUse <= kMaxPrdEntries ? *PrdsInUse : kMaxPrdEntries;
  ZeroMem(Table, kCommandTableHeadBytes);
  ZeroMem(Table->Prd, PreviousPrdCount * sizeof(AHCI_PRD_ENTRY));

  // The table holds kMaxPrdEntries descriptors; no caller needs more than
  // 1024, and none is ever written past the table.
  if (PrdCount > kMaxPrdEntries) PrdCount = kMaxPrdEntries;
  *PrdsInUse = PrdCount;

  UINT8 PmPort = PortMultiplier & 0x0F;
  CommandFis[1] = static_cast<UINT8>((CommandFis[1] & 0xF0) | PmPort);
  CopyMem(Table->CommandFis, CommandFis, kCommandFisBytes);

  UINT32 Cmd = PortRegister(Port, kPxCmd);
  if (AtapiCommand != nullptr) {
    // The ATAPI command field holds 16 bytes.
    UINT32 Length = AtapiCommandLength <= kAtapiCommandBytes ? AtapiCommandLength : kAtapiCommandBytes;
    if (Length != 0) CopyMem(Table->AtapiCommand, AtapiCommand, Length);
    if (DataLength == 0) {
      CommandHeader->Flags |= kHdrClearBusy;
    } else {
      CommandHeader->Flags &= ~kHdrClearBusy;
    }
    CommandHeader->Flags |= kHdrAtapi | kHdrPrefetch;
    HbaOr32(PciIo, Cmd, kPxCmdAtapi | kPxCmdDlae);
  } else {
    HbaAnd32(PciIo, Cmd, ~(kPxCmdAtapi | kPxCmdDlae));
  }

  CommandHeader->Flags = (CommandHeader->Flags & 0x0000FFFFu) | (PrdCount << kHdrPrdtlShift);

  UINT32 Remaining = DataLength;
  UINT64 Address = DataDeviceAddress;
  for (UINT32 Index = 0; Index < PrdCount; ++Index) {
    AHCI_PRD_ENTRY& Entry = Table->Prd[Index];
    Entry.DbcI = Remaining < kPrdMaxBytes ? (Remaining - 1) & kPrdDbcMask : kPrdDbcMask;
    Entry.Dba = Low32(Address);
    Entry.Dbau = High32(Address);
    Remaining -= kPrdMaxBytes;
    Address += kPrdMaxBytes;
  }
  if (PrdCount != 0) Table->Prd[PrdCount - 1].DbcI |= kPrdInterrupt;

  CopyMem(Slot0, CommandHeader, sizeof(AHCI_COMMAND_HEADER));
  Slot0->Ctba = Low32(Areas->CommandTableDevice);
  Slot0->Ctbau = High32(Areas->CommandTableDevice);
  Slot0->Flags = (Slot0->Flags & ~kHdrPmpMask) | (static_cast<UINT32>(PmPort) << kHdrPmpShift);
}
