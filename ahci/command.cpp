// SPDX-License-Identifier: BSD-2-Clause-Patent
// Laying one command out in the DMA areas, and borrowing a port from other
// firmware around a request.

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

// PxCMD bits the driver changes around a command and gives back as found on
// a port that other firmware left running.
constexpr UINT32 kBorrowedCommandBits = kPxCmdAtapi | kPxCmdDlae;

UINT32 CommandRegister(UINT8 Port) { return PortRegister(Port, kPxCmd); }

UINT64 FisBaseOf(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port) {
  return ReadPair(PciIo, PortRegister(Port, kPxFb), PortRegister(Port, kPxFbu));
}

UINT64 ListBaseOf(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port) {
  return ReadPair(PciIo, PortRegister(Port, kPxClb), PortRegister(Port, kPxClbu));
}

// A base that still points at the driver's area goes back to its owner's
// value; one the owner has changed since is the owner's and stays.
void GiveBackBase(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 LowOffset, UINT32 HighOffset, UINT64 Ours, UINT64 Owners) {
  if (ReadPair(PciIo, LowOffset, HighOffset) == Ours && Owners != Ours) WritePair(PciIo, LowOffset, HighOffset, Owners);
}

// Brings FIS receive and, with Engine, the engine back to how Found had
// them, each waiting for its running bit, and only as far as AHCI allows:
// ST only while CR is clear, the link is up and the device shows neither
// BSY nor DRQ. An engine that cannot be started legally stays off: its
// owner finds ST clear and starts it as after any stop.
void RestartAsFound(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT32 Found, UINT32 Capabilities,
                              bool Engine) {
  UINT32 Cmd = CommandRegister(Port);
  if ((Found & kPxCmdFre) != 0 && (HbaRead32(PciIo, Cmd) & kPxCmdFre) == 0) {
    HbaOr32(PciIo, Cmd, kPxCmdFre);
    HbaWaitBits(PciIo, Cmd, kPxCmdFr, kPxCmdFr, kQuiesceTimeout);
  }
  if (!Engine || (Found & kPxCmdSt) == 0) return;
  UINT32 Value = HbaRead32(PciIo, Cmd);
  if ((Value & (kPxCmdSt | kPxCmdCr)) != 0 || (Value & kPxCmdFre) == 0) return;
  if (!DeviceReadyForStart(PciIo, Port, Capabilities, kQuiesceTimeout)) return;
  HbaOr32(PciIo, Cmd, kPxCmdSt);
  HbaWaitBits(PciIo, Cmd, kPxCmdCr, kPxCmdCr, kQuiesceTimeout);
}

// Engine off and CR clear, then FIS receive off and FR clear: the order
// AHCI prescribes. No COMRESET here: the port is not ours to reset. A port
// that does not rest is restarted as far as AHCI allows: after CR stays
// set nothing may be (ST is for an engine at rest), after FR stays set
// FIS receive goes back on.
bool BringToRest(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT32 Found, UINT32 Capabilities) {
  UINT32 Cmd = CommandRegister(Port);
  bool Rests = !EFI_ERROR(StopCommandEngine(PciIo, Port, kQuiesceTimeout));
  if (Rests) {
    if ((HbaRead32(PciIo, Cmd) & kPxCmdFre) != 0) HbaAnd32(PciIo, Cmd, ~kPxCmdFre);
    Rests = !EFI_ERROR(HbaWaitBits(PciIo, Cmd, kPxCmdFr, 0, kQuiesceTimeout));
  }
  if (!Rests) RestartAsFound(PciIo, Port, Found, Capabilities, true);
  return Rests;
}

// The interrupt status the driver's own command left is cleared, what the
// owner had pending stays, then its interrupt enables are back: an owner
// with interrupts on is never interrupted for a command it did not issue.
void GiveBackInterrupts(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, const SHARED_PORT& Record) {
  UINT32 PortIs = PortRegister(Port, kPxIs);
  UINT32 Ours = HbaRead32(PciIo, PortIs) & ~Record.PendingIs;
  if (Ours != 0) {
    // Status bits beyond a command's ending ones come with PxSERR bits, the
    // link's (PCS, PRCS) are those bits: both go.
    if ((Ours & ~kPxIsCommandEnding) != 0) {
      UINT32 Serr = PortRegister(Port, kPxSerr);
      UINT32 Errors = HbaRead32(PciIo, Serr) & ~Record.PendingSerr;
      if (Errors != 0) HbaWrite32(PciIo, Serr, Errors);
    }
    HbaWrite32(PciIo, PortIs, Ours);
  }
  if (Record.InterruptEnable != 0 && HbaRead32(PciIo, PortRegister(Port, kPxIe)) == 0) {
    HbaWrite32(PciIo, PortRegister(Port, kPxIe), Record.InterruptEnable);
  }
}

// On a resting port: each base that still points at the driver's area and
// FIS-based switching back and, when its owner left it running, PxCMD.ATAPI
// and DLAE as found, then FIS receive and (with Engine) the engine; the
// interrupt enables last, once the engine's restart has waited out the
// link of a port reset on the way.
void GiveBack(EFI_PCI_IO_PROTOCOL* PciIo, const AHCI_DMA_AREAS* Areas, UINT8 Port, const SHARED_PORT& Record,
              UINT32 Capabilities, bool Engine) {
  GiveBackBase(PciIo, PortRegister(Port, kPxFb), PortRegister(Port, kPxFbu), PortFisDevice(Areas, Port),
               Record.FisBase);
  GiveBackBase(PciIo, PortRegister(Port, kPxClb), PortRegister(Port, kPxClbu), Areas->CommandListDevice,
               Record.CommandListBase);
  if (Record.FoundFbs) HbaOr32(PciIo, PortRegister(Port, kPxFbs), kFbsEn);
  UINT32 Found = Record.FoundCommand;
  if (Found != 0) {
    UINT32 Cmd = CommandRegister(Port);
    UINT32 Value = HbaRead32(PciIo, Cmd);
    if ((Value & kBorrowedCommandBits) != (Found & kBorrowedCommandBits)) {
      HbaWrite32(PciIo, Cmd, (Value & ~kBorrowedCommandBits) | (Found & kBorrowedCommandBits));
    }
    RestartAsFound(PciIo, Port, Found, Capabilities, Engine);
  }
  GiveBackInterrupts(PciIo, Port, Record);
}

// With FIS-based switching on, the HBA would post the device's FISes at an
// offset into a 4 KiB area; the driver's slot is 256 bytes and the driver
// speaks to port-multiplier port 0 only. EN may change only while ST is
// clear, as it is on a resting port. True when switching was on.
bool SwitchingOff(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT32 Capabilities) {
  if ((Capabilities & kCapFbss) == 0 || (HbaRead32(PciIo, PortRegister(Port, kPxFbs)) & kFbsEn) == 0) return false;
  HbaAnd32(PciIo, PortRegister(Port, kPxFbs), ~kFbsEn);
  return true;
}

// A fresh borrowing: the port is its owner's, possibly running. Held, when
// given, is what the driver still owes the owner of a held port that the
// owner has partly set up anew: a base still on the driver's area is owed
// back as recorded there.
EFI_STATUS TakeFromOwner(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, PORT_SHARING* Sharing,
                         const SHARED_PORT* Held) {
  SHARED_PORT& Record = Sharing->Ports[Port];
  // Other firmware may leave its engine and FIS receive running between its
  // own commands. The HBA keeps the bases it took when they started, so
  // bases written under a running port would send this command through the
  // other list, where a stale slot 0 would run again.
  UINT32 Found = HbaRead32(PciIo, CommandRegister(Port));
  if ((Found & kPxCmdRunning) != 0) {
    // A command or an NCQ tag of the owner's still out: not ours to stop.
    if (HbaRead32(PciIo, PortRegister(Port, kPxCi)) != 0 || HbaRead32(PciIo, PortRegister(Port, kPxSact)) != 0) {
      return EFI_NOT_READY;
    }
    if (!BringToRest(PciIo, Port, Found, Sharing->Capabilities)) {
      Sharing->Refused = true;
      return EFI_DEVICE_ERROR;
    }
  }
  Record.FoundFbs = SwitchingOff(PciIo, Port, Sharing->Capabilities);
  Record.FoundCommand = (Found & kPxCmdRunning) != 0 ? Found : 0;
  // The owner's interrupts stay off while the driver holds the port; what
  // it had pending stays pending.
  UINT32 Enable = PortRegister(Port, kPxIe);
  Record.InterruptEnable = HbaRead32(PciIo, Enable);
  if (Record.InterruptEnable != 0) HbaWrite32(PciIo, Enable, 0);
  // An owner that took a held port back left the enables the driver had
  // turned off: they are still owed.
  if (Held != nullptr && Record.InterruptEnable == 0) Record.InterruptEnable = Held->InterruptEnable;
  Record.PendingIs = HbaRead32(PciIo, PortRegister(Port, kPxIs));
  Record.PendingSerr = HbaRead32(PciIo, PortRegister(Port, kPxSerr));
  UINT64 OurFis = PortFisDevice(Areas, Port);
  Record.FisBase = SwapPair(PciIo, PortRegister(Port, kPxFb), PortRegister(Port, kPxFbu), OurFis);
  if (Held != nullptr && Record.FisBase == OurFis) Record.FisBase = Held->FisBase;
  Record.CommandListBase =
      SwapPair(PciIo, PortRegister(Port, kPxClb), PortRegister(Port, kPxClbu), Areas->CommandListDevice);
  if (Held != nullptr && Record.CommandListBase == Areas->CommandListDevice) {
    Record.CommandListBase = Held->CommandListBase;
  }
  Record.State = kPortBorrowed;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS BorrowPort(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, PORT_SHARING* Sharing) {
  if (!PortExists(Port) || Areas == nullptr || Sharing == nullptr) return EFI_INVALID_PARAMETER;
  SHARED_PORT& Record = Sharing->Ports[Port];
  if (Record.State != kPortHeld) return TakeFromOwner(PciIo, Areas, Port, Sharing, nullptr);
  // Held since a request whose port would not rest: while both bases still
  // point at the driver's areas, whatever runs on it is the driver's own
  // leftover, and the record says what to give back.
  if (FisBaseOf(PciIo, Port) == PortFisDevice(Areas, Port) && ListBaseOf(PciIo, Port) == Areas->CommandListDevice) {
    UINT32 Found = HbaRead32(PciIo, CommandRegister(Port));
    if ((Found & kPxCmdRunning) != 0 && !BringToRest(PciIo, Port, 0, Sharing->Capabilities)) {
      Sharing->Refused = true;
      return EFI_DEVICE_ERROR;
    }
    // Switching someone turned on over the driver's areas goes off too;
    // what the owner is owed stays as recorded.
    SwitchingOff(PciIo, Port, Sharing->Capabilities);
    Record.State = kPortBorrowed;
    return EFI_SUCCESS;
  }
  // Its owner has set it up anew since, at least one base: the port is the
  // owner's again, as it is now, but for a base still on the driver's area.
  SHARED_PORT Held = Record;
  Record.State = kPortFree;
  EFI_STATUS Status = TakeFromOwner(PciIo, Areas, Port, Sharing, &Held);
  // Refused (the owner's command out, or a port that will not rest): the
  // base still on the driver's area is still owed.
  if (EFI_ERROR(Status)) Record = Held;
  return Status;
}

void ReturnPort(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, PORT_SHARING* Sharing) {
  if (!PortExists(Port) || Areas == nullptr || Sharing == nullptr) return;
  SHARED_PORT& Record = Sharing->Ports[Port];
  if (Record.State != kPortBorrowed) return;
  // The bases may only change while the port rests. A port that could not
  // be brought to rest keeps pointing at the driver's areas, which are then
  // not given back while it may write into them.
  if ((HbaRead32(PciIo, CommandRegister(Port)) & kPxCmdRunning) != 0) {
    Record.State = kPortHeld;
    return;
  }
  GiveBack(PciIo, Areas, Port, Record, Sharing->Capabilities, true);
  Record.State = kPortFree;
}

void NoteOwnersPortAtStop(EFI_PCI_IO_PROTOCOL* PciIo, const AHCI_DMA_AREAS* Areas, PORT_SHARING* Sharing,
                          UINT8 Port) {
  if (Sharing == nullptr || !PortExists(Port)) return;
  SHARED_PORT& Record = Sharing->Ports[Port];
  if (Record.State != kPortHeld) return;
  bool FisOurs = FisBaseOf(PciIo, Port) == PortFisDevice(Areas, Port);
  bool ListOurs = ListBaseOf(PciIo, Port) == Areas->CommandListDevice;
  if (FisOurs == ListOurs) return;
  // The owner runs its port as it means to, on a base it takes for its
  // own, which the driver gives back: the port runs again so once that
  // base is back.
  Record.OwnersCommand = HbaRead32(PciIo, CommandRegister(Port));
  // Bringing the port to rest may take a port reset, which turns switching
  // off.
  Record.OwnersFbs = (Sharing->Capabilities & kCapFbss) != 0 &&
                     (HbaRead32(PciIo, PortRegister(Port, kPxFbs)) & kFbsEn) != 0;
}

void ReleaseSharedPorts(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, PORT_SHARING* Sharing,
                        BOOLEAN AfterHbaReset) {
  if (Areas == nullptr || Sharing == nullptr) return;
  for (UINT32 Port = 0; Port < kMaxPorts; ++Port) {
    SHARED_PORT& Record = Sharing->Ports[Port];
    UINT8 Port8 = static_cast<UINT8>(Port);
    if (Record.State != kPortHeld) continue;
    Record.State = kPortFree;
    UINT32 Command = HbaRead32(PciIo, CommandRegister(Port8));
    bool FisOurs = FisBaseOf(PciIo, Port8) == PortFisDevice(Areas, Port8);
    bool ListOurs = ListBaseOf(PciIo, Port8) == Areas->CommandListDevice;
    if (FisOurs && ListOurs) {
      if ((Command & kPxCmdRunning) == 0) GiveBack(PciIo, Areas, Port8, Record, Sharing->Capabilities, !AfterHbaReset);
      continue;
    }
    if (!FisOurs && !ListOurs) {
      // Set up anew on areas of its own: only the enables the driver turned
      // off are still owed.
      if (Record.InterruptEnable != 0 && HbaRead32(PciIo, PortRegister(Port8, kPxIe)) == 0) {
        HbaWrite32(PciIo, PortRegister(Port8, kPxIe), Record.InterruptEnable);
      }
      continue;
    }
    // The owner has set the port up anew but for one base: that base, the
    // interrupt enables and switching are still owed, the rest is its own.
    // A base may change only while the part of the port that uses it rests
    // (the list: ST and CR; the FIS area: FRE and FR). The port runs again
    // as noted before Stop brought it to rest.
    if ((Command & (FisOurs ? (kPxCmdFre | kPxCmdFr) : (kPxCmdSt | kPxCmdCr))) != 0) continue;
    SHARED_PORT Owed = Record;
    Owed.FoundCommand = Record.OwnersCommand;
    // The port reset on the way to rest may have turned switching off.
    Owed.FoundFbs = Record.OwnersFbs && (HbaRead32(PciIo, PortRegister(Port8, kPxFbs)) & kFbsEn) == 0;
    GiveBack(PciIo, Areas, Port8, Owed, Sharing->Capabilities, !AfterHbaReset);
  }
}
