// Laying one command out in the DMA areas, and borrowing a port from other
// firmware around a request.

#include "ahci/ahci.h"
#include "ahci/engine_internal.h"
#include "platform/platform.h"

// PxFBU:PxFB and PxCLBU:PxCLB as the last BorrowPort found them; one pair for
// the whole driver.
constinit UINT64 SavedFisBase = 0;
constinit UINT64 SavedCommandListBase = 0;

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

constexpr UINT32 kReceivedFisBytes = sizeof(AHCI_RECEIVED_FIS);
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
  auto* ReceivedFis = HostPointer<UINT8>(Areas->ReceivedFisHost + static_cast<UINT64>(Port) * kReceivedFisBytes);
  auto* Table = HostPointer<AHCI_COMMAND_TABLE>(Areas->CommandTableHost);
  auto* Slot0 = HostPointer<AHCI_COMMAND_HEADER>(Areas->CommandListHost);

  ZeroMem(ReceivedFis, kReceivedFisBytes);

  // Only the driver writes the command table, so it is all zero except what
  // the previous command wrote: the bytes before the PRD table and the PRD
  // entries that slot 0 still counts (the HBA never changes PRDTL). Clearing
  // those leaves the same bytes as clearing the whole table.
  UINT32 PreviousPrdCount = Slot0->Flags >> kHdrPrdtlShift;
  ZeroMem(Table, kCommandTableHeadBytes);
  ZeroMem(Table->Prd, PreviousPrdCount * sizeof(AHCI_PRD_ENTRY));

  // The table holds kMaxPrdEntries descriptors; no caller needs more than
  // 1024, and none is ever written past the table.
  if (PrdCount > kMaxPrdEntries) PrdCount = kMaxPrdEntries;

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

namespace {

constexpr UINT32 kPortRunning = kPxCmdSt | kPxCmdCr | kPxCmdFre | kPxCmdFr;
// PxCMD bits the driver changes around a command and gives back as found on
// a port that other firmware left running.
constexpr UINT32 kBorrowedCommandBits = kPxCmdAtapi | kPxCmdDlae;

// PxCMD as BorrowPort found it, when the port was running; 0 when it rested.
constinit UINT32 FoundRunning = 0;

// A port that would not rest after its command keeps the driver's bases;
// what it held before waits here until it rests (a later request, or the
// controller's Stop), and is then put back.
struct HELD_BASES {
  EFI_PCI_IO_PROTOCOL* PciIo;
  UINT64 CommandListBase;
  UINT64 FisBase;
  UINT32 FoundRunning;  // PxCMD as the owner left it, when it ran
  UINT8 Port;
  BOOLEAN Held;
};
constinit HELD_BASES Held = {};

// Brings FIS receive and then the engine back to how Found had them, each
// waiting for its running bit.
void RestartAsFound(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT32 Found) {
  UINT32 Cmd = PortRegister(Port, kPxCmd);
  if ((Found & kPxCmdFre) != 0 && (HbaRead32(PciIo, Cmd) & kPxCmdFre) == 0) {
    HbaOr32(PciIo, Cmd, kPxCmdFre);
    HbaWaitBits(PciIo, Cmd, kPxCmdFr, kPxCmdFr, kQuiesceTimeout);
  }
  if ((Found & kPxCmdSt) != 0 && (HbaRead32(PciIo, Cmd) & kPxCmdSt) == 0) {
    HbaOr32(PciIo, Cmd, kPxCmdSt);
    HbaWaitBits(PciIo, Cmd, kPxCmdCr, kPxCmdCr, kQuiesceTimeout);
  }
}

// Engine off and CR clear, then FIS receive off and FR clear: the order
// AHCI prescribes. No COMRESET here: the port is not ours to reset.
bool BringToRest(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port) {
  UINT32 Cmd = PortRegister(Port, kPxCmd);
  if (EFI_ERROR(StopCommandEngine(PciIo, Port, kQuiesceTimeout))) return false;
  if ((HbaRead32(PciIo, Cmd) & kPxCmdFre) != 0) HbaAnd32(PciIo, Cmd, ~kPxCmdFre);
  return !EFI_ERROR(HbaWaitBits(PciIo, Cmd, kPxCmdFr, 0, kQuiesceTimeout));
}

// On a resting port: the bases back and, when its owner left it running,
// PxCMD.ATAPI and DLAE as found, then FIS receive and the engine.
void GiveBack(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT32 Value, UINT64 CommandListBase, UINT64 FisBase,
              UINT32 Found) {
  SwapPair(PciIo, PortRegister(Port, kPxFb), PortRegister(Port, kPxFbu), FisBase);
  SwapPair(PciIo, PortRegister(Port, kPxClb), PortRegister(Port, kPxClbu), CommandListBase);
  if (Found == 0) return;
  if ((Value & kBorrowedCommandBits) != (Found & kBorrowedCommandBits)) {
    HbaWrite32(PciIo, PortRegister(Port, kPxCmd), (Value & ~kBorrowedCommandBits) | (Found & kBorrowedCommandBits));
  }
  RestartAsFound(PciIo, Port, Found);
}

}  // namespace

EFI_STATUS BorrowPort(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port) {
  if (!PortExists(Port) || Areas == nullptr) return EFI_INVALID_PARAMETER;
  // Other firmware may leave its engine and FIS receive running between its
  // own commands. The HBA keeps the bases it took when they started, so
  // bases written under a running port would send this command through the
  // other list, where a stale slot 0 would run again.
  UINT32 Found = HbaRead32(PciIo, PortRegister(Port, kPxCmd));
  FoundRunning = 0;
  if ((Found & kPortRunning) != 0) {
    // A command of the owner's still out: not ours to stop.
    if (HbaRead32(PciIo, PortRegister(Port, kPxCi)) != 0 || HbaRead32(PciIo, PortRegister(Port, kPxSact)) != 0) {
      return EFI_NOT_READY;
    }
    if (!BringToRest(PciIo, Port)) {
      RestartAsFound(PciIo, Port, Found);
      return EFI_DEVICE_ERROR;
    }
    FoundRunning = Found;
  }
  SavedFisBase = SwapPair(PciIo, PortRegister(Port, kPxFb), PortRegister(Port, kPxFbu),
                          Areas->ReceivedFisDevice + static_cast<UINT64>(Port) * kReceivedFisBytes);
  SavedCommandListBase =
      SwapPair(PciIo, PortRegister(Port, kPxClb), PortRegister(Port, kPxClbu), Areas->CommandListDevice);
  if (Held.Held && Held.PciIo == PciIo && Held.Port == Port) {
    // Still on the driver's bases from a request that could not give them
    // back: the bases to give back, and how its owner had left it, are the
    // ones held. Whatever ran until now was the driver's command.
    SavedFisBase = Held.FisBase;
    SavedCommandListBase = Held.CommandListBase;
    FoundRunning = Held.FoundRunning;
    Held.Held = false;
  }
  return EFI_SUCCESS;
}

void ReturnPort(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port) {
  if (!PortExists(Port)) return;
  // The bases may only change while the port rests. A port that could not
  // be brought to rest keeps pointing at the driver's areas, which are then
  // not given back while it may write into them.
  UINT32 Cmd = PortRegister(Port, kPxCmd);
  UINT32 Value = HbaRead32(PciIo, Cmd);
  if ((Value & kPortRunning) != 0) {
    Held = {PciIo, SavedCommandListBase, SavedFisBase, FoundRunning, Port, true};
    FoundRunning = 0;
    return;
  }
  GiveBack(PciIo, Port, Value, SavedCommandListBase, SavedFisBase, FoundRunning);
  FoundRunning = 0;
}

void ForgetHeldBases(EFI_PCI_IO_PROTOCOL* PciIo) {
  if (Held.PciIo == PciIo) Held.Held = false;
}

void ReturnHeldBases(EFI_PCI_IO_PROTOCOL* PciIo) {
  if (!Held.Held || Held.PciIo != PciIo) return;
  Held.Held = false;
  UINT32 Value = HbaRead32(PciIo, PortRegister(Held.Port, kPxCmd));
  if ((Value & kPortRunning) != 0) return;
  GiveBack(PciIo, Held.Port, Value, Held.CommandListBase, Held.FisBase, Held.FoundRunning);
}
