// SPDX-License-Identifier: BSD-2-Clause-Patent
// Running one command on one port to its end, by polling.

#include "ahci/ahci.h"
#include "ahci/debug_lines.h"
#include "ahci/engine_internal.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kPollDelayMicroseconds = 100;
constexpr UINT32 kCommandFisWords = 5;  // the 20-byte register host-to-device FIS

enum class COMPLETION {
  D2hRegisterFis,  // the device's D2H Register FIS ends the command
  PioDataIn,       // a PIO Setup FIS and a complete PRD byte count end it
};

struct COMMAND {
  UINT8 Port;
  UINT8 PortMultiplier;
  const UINT8* AtapiCommand;
  UINT8 AtapiCommandLength;
  BOOLEAN HasData;
  BOOLEAN Read;
  const EFI_ATA_COMMAND_BLOCK* AtaCommandBlock;
  VOID* Buffer;
  UINT32 Length;
  UINT64 Timeout;
  COMPLETION Completion;
  PORT_SHARING* Sharing;  // the port is other firmware's: borrow it around the command
  UINT32* Transferred;    // receives the bytes moved (see RunPioCommand); may be null
};

using RECEIVED = volatile AHCI_RECEIVED_FIS;

// The port's received-FIS structure, as the HBA fills it.
RECEIVED* PortReceivedFis(const AHCI_DMA_AREAS* Areas, UINT8 Port) {
  return reinterpret_cast<RECEIVED*>(static_cast<UINTN>(PortFisHost(Areas, Port)));
}

// FIS type: the low byte of the first 32-bit word of the FIS place.
template <typename FIS>
UINT8 FisType(volatile FIS* Fis) {
  return static_cast<UINT8>(*reinterpret_cast<volatile UINT32*>(Fis) & 0xFF);
}

bool PioSetupArrived(RECEIVED* ReceivedFis) { return FisType(&ReceivedFis->PioSetupFis) == kFisTypePioSetup; }

bool D2hArrived(RECEIVED* ReceivedFis) { return FisType(&ReceivedFis->D2hRegisterFis) == kFisTypeRegD2H; }

// Copies the device's ending registers out of a received FIS; Status is
// the FIS's status, or for a PIO Setup FIS its E_Status.
void FillFromFis(EFI_ATA_STATUS_BLOCK* StatusBlock, volatile const AHCI_DEVICE_REGISTERS* Registers, UINT8 Status) {
  StatusBlock->AsbStatus = Status;
  StatusBlock->AsbError = Registers->Error;
  StatusBlock->AsbSectorNumber = Registers->Lba0;
  StatusBlock->AsbCylinderLow = Registers->Lba1;
  StatusBlock->AsbCylinderHigh = Registers->Lba2;
  StatusBlock->AsbDeviceHead = Registers->Device;
  StatusBlock->AsbSectorNumberExp = Registers->Lba3;
  StatusBlock->AsbCylinderLowExp = Registers->Lba4;
  StatusBlock->AsbCylinderHighExp = Registers->Lba5;
  StatusBlock->AsbSectorCount = Registers->Count;
  StatusBlock->AsbSectorCountExp = Registers->CountExp;
}

// PxTFD: STS in bits 7:0, ERR in bits 15:8.
void FillFromTaskFile(EFI_ATA_STATUS_BLOCK* StatusBlock, UINT32 TaskFile) {
  StatusBlock->AsbStatus = static_cast<UINT8>(TaskFile);
  StatusBlock->AsbError = static_cast<UINT8>(TaskFile >> 8);
}

UINT32 ReadTaskFile(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port) { return HbaRead32(PciIo, PortRegister(Port, kPxTfd)); }

// Some HBAs follow the last PIO Setup FIS of a data-in command with a D2H
// Register FIS carrying the device's real ending status, and leave BSY or
// DRQ in E_Status. When E_Status says the device is not done, that D2H FIS is
// due within moments of the last data byte: give it this many polls.
constexpr UINT32 kEndingFisGracePolls = 10;

// Likewise an error seen in PxTFD during a PIO data-in command: the HBA may
// update the register a moment before the device's D2H FIS, which carries
// the rest of the ending registers, reaches memory.
void AwaitEndingD2h(RECEIVED* ReceivedFis, EFI_STATUS Status, UINT64 Timeout) {
  if (D2hArrived(ReceivedFis)) return;
  if (Status == EFI_SUCCESS) {
    UINT8 EndingStatus = ReceivedFis->PioSetupFis.EndingStatus;
    if ((EndingStatus & (kTfdStsBsy | kTfdStsDrq)) == 0) return;
  } else if (Status != EFI_DEVICE_ERROR) {
    return;
  }
  UINT32 Polls = PollsFor(Timeout);
  if (Polls > kEndingFisGracePolls) Polls = kEndingFisGracePolls;
  while (!D2hArrived(ReceivedFis) && --Polls != 0) MicroDelay(kPollDelayMicroseconds);
}

// Reports the device's ending registers from the last word the device had
// on this command: its D2H Register FIS whenever one arrived (the device
// sends it last); else, for a PIO data-in command that ended on its PIO
// Setup FIS, that FIS with E_Status; else the task file's status and error,
// which is all there is. The port's received-FIS structure was cleared with
// FIS receive running before the command went out, so whatever is there
// belongs to this command.
void ReportEnding(EFI_ATA_STATUS_BLOCK* StatusBlock, RECEIVED* ReceivedFis, bool EndedByPioSetup,
                  bool TaskFileRead, UINT32 TaskFile) {
  if (StatusBlock == nullptr) return;
  if (D2hArrived(ReceivedFis)) {
    FillFromFis(StatusBlock, &ReceivedFis->D2hRegisterFis.Registers, ReceivedFis->D2hRegisterFis.Registers.Status);
  } else if (EndedByPioSetup) {
    FillFromFis(StatusBlock, &ReceivedFis->PioSetupFis.Registers, ReceivedFis->PioSetupFis.EndingStatus);
  } else if (TaskFileRead) {
    FillFromTaskFile(StatusBlock, TaskFile);
  }
}

// PRDBC of the port's slot 0: the bytes the HBA has moved for the command.
volatile UINT32* PrdByteCountOf(const AHCI_DMA_AREAS* Areas, UINT8 Port) {
  return &reinterpret_cast<volatile AHCI_COMMAND_HEADER*>(static_cast<UINTN>(PortListHost(Areas, Port)))->Prdbc;
}

UINT32 PrdByteCount(const AHCI_DMA_AREAS* Areas, UINT8 Port) { return *PrdByteCountOf(Areas, Port); }

// PIO data-in: the device's error first, then a PIO Setup FIS with every byte
// moved, then a D2H Register FIS, which before that is a failure.
EFI_STATUS WaitPioDataIn(EFI_PCI_IO_PROTOCOL* PciIo, const AHCI_DMA_AREAS* Areas, const COMMAND& Command,
                         UINT32* TaskFile) {
  RECEIVED* ReceivedFis = PortReceivedFis(Areas, Command.Port);
  volatile UINT32* Prdbc = PrdByteCountOf(Areas, Command.Port);
  UINT32 Tfd = PortRegister(Command.Port, kPxTfd);
  UINT32 Polls = PollsFor(Command.Timeout);
  do {
    // Each poll decides on one look at memory, taken before PxTFD is read:
    // PxTFD speaks for this command only once one of its FISes has come,
    // and until then may still show the previous command's ending, ERR
    // included (QEMU's HBA does not set BSY when it sends the command FIS).
    // A FIS landing after the look waits for the next poll, so the register
    // read of this poll never lends an old value this command's name, nor
    // passes over an error that came with the FIS.
    // While BSY is set the other status bits mean nothing.
    bool PioSetup = PioSetupArrived(ReceivedFis);
    bool D2h = D2hArrived(ReceivedFis);
    UINT32 Moved = *Prdbc;
    *TaskFile = HbaRead32(PciIo, Tfd);
    if ((PioSetup || D2h) && (*TaskFile & (kTfdStsErr | kTfdStsBsy)) == kTfdStsErr) return EFI_DEVICE_ERROR;
    if (PioSetup && Moved == Command.Length) return EFI_SUCCESS;
    if (D2h) return EFI_DEVICE_ERROR;
    MicroDelay(kPollDelayMicroseconds);
  } while (--Polls != 0);
  return EFI_TIMEOUT;
}

// A command that failed may leave its device busy (BSY, or DRQ waiting for
// data that never comes): no later command could start over it, its
// owner's engine included. A port reset brings the device back; the next
// start waits for its signature. Only for a command that went out: a start
// that ran out waiting for a device still coming back must not reset it
// again. True when the port was reset.
bool RecoverStuckDevice(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port) {
  if ((ReadTaskFile(PciIo, Port) & (kTfdStsBsy | kTfdStsDrq)) == 0) return false;
  if ((HbaRead32(PciIo, PortRegister(Port, kPxCmd)) & kPxCmdSt) != 0) return false;
  PortReset(PciIo, Port);
  return true;
}

bool ValidTarget(EFI_PCI_IO_PROTOCOL* PciIo, const AHCI_DMA_AREAS* Areas, UINT8 Port,
                 const EFI_ATA_COMMAND_BLOCK* AtaCommandBlock) {
  if (PciIo == nullptr || Areas == nullptr || AtaCommandBlock == nullptr) return false;
  if (!PortExists(Port)) return false;
  // The port's received-FIS structure must lie inside the area.
  return (static_cast<UINT64>(Port) + 1) * kReceivedFisBytes <= Areas->ReceivedFisSize;
}

#if DRIVER_DEBUG_LOG
// Where the caller takes no status block, the line shows what one would have
// held, read from memory only.
void LogFailed(const COMMAND& Command, EFI_STATUS Status, bool TaskFileRead, UINT32 TaskFile,
               const EFI_ATA_STATUS_BLOCK* StatusBlock, RECEIVED* ReceivedFis) {
  EFI_ATA_STATUS_BLOCK Ending;
  ZeroMem(&Ending, sizeof(Ending));
  if (StatusBlock == nullptr && ReceivedFis != nullptr) {
    ReportEnding(&Ending, ReceivedFis, false, TaskFileRead, TaskFile);
  }
  LogFailedCommand(Command.Port, Command.AtaCommandBlock, Command.AtapiCommand, Command.HasData, Command.Read,
                   Command.Completion == COMPLETION::PioDataIn, Status, TaskFileRead, TaskFile,
                   StatusBlock != nullptr ? StatusBlock : &Ending);
}
#endif

EFI_STATUS RunCommand(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, const COMMAND& Command,
                      EFI_ATA_STATUS_BLOCK* StatusBlock) {
  UINT32 Ignored = 0;
  UINT32* Transferred = Command.Transferred != nullptr ? Command.Transferred : &Ignored;
  *Transferred = 0;
  if (StatusBlock != nullptr) ZeroMem(StatusBlock, sizeof(*StatusBlock));
  if (Command.Sharing != nullptr) Command.Sharing->Refused = false;
  if (!ValidTarget(PciIo, Areas, Command.Port, Command.AtaCommandBlock)) return EFI_INVALID_PARAMETER;

  // A PRD entry holds an even byte count; the HBA would move an odd one
  // rounded up, one byte past the caller's buffer. Refused like a buffer
  // that cannot be mapped, before anything is touched; the even part could
  // move.
  if (Command.HasData && (Command.Length & 1) != 0) {
    *Transferred = Command.Length & ~1u;
    return EFI_BAD_BUFFER_SIZE;
  }

  EFI_PHYSICAL_ADDRESS DataDeviceAddress = 0;
  VOID* Mapping = nullptr;
  if (Command.HasData) {
    // The device writes memory for a data-in command and reads it for data-out.
    EFI_PCI_IO_PROTOCOL_OPERATION Operation =
        Command.Read ? EfiPciIoOperationBusMasterWrite : EfiPciIoOperationBusMasterRead;
    UINTN Bytes = Command.Length;
    if (EFI_ERROR(PciIo->Map(PciIo, Operation, Command.Buffer, &Bytes, &DataDeviceAddress, &Mapping))) {
      return EFI_BAD_BUFFER_SIZE;
    }
    if (Bytes != Command.Length) {
      // The mapping took only part of the buffer: that part, kept even,
      // is what one command could move.
      PciIo->Unmap(PciIo, Mapping);
      *Transferred = static_cast<UINT32>(Bytes < Command.Length ? Bytes : Command.Length) & ~1u;
      return EFI_BAD_BUFFER_SIZE;
    }
  }

  UINT8 CommandFis[kCommandFisBytes];
  BuildCommandFis(CommandFis, Command.AtaCommandBlock);

  AHCI_COMMAND_HEADER Header;
  ZeroMem(&Header, sizeof(Header));
  Header.Flags = kCommandFisWords;
  if (Command.HasData && !Command.Read) Header.Flags |= kHdrWrite;

  UINT32 PrdCount = 0;
  if (Command.HasData) {
    PrdCount = static_cast<UINT32>((static_cast<UINT64>(Command.Length) + kPrdMaxBytes - 1) / kPrdMaxBytes);
  }

  EFI_STATUS Status = EFI_SUCCESS;
  const SHARED_PORT* Owner = nullptr;
  if (Command.Sharing != nullptr) {
    Status = BorrowPort(PciIo, Areas, Command.Port, Command.Sharing);
    if (EFI_ERROR(Status)) {
      // EFI_NOT_READY: the owner's command is still out and no register was
      // touched. Else the port would not rest and is as it was found.
      if (Status != EFI_NOT_READY && StatusBlock != nullptr) {
        FillFromTaskFile(StatusBlock, ReadTaskFile(PciIo, Command.Port));
      }
      if (Command.HasData) PciIo->Unmap(PciIo, Mapping);
      return Status;
    }
    Owner = &Command.Sharing->Ports[Command.Port];
  }
  RECEIVED* ReceivedFis = PortReceivedFis(Areas, Command.Port);
  PrepareCommand(PciIo, Areas, Command.Port, Command.PortMultiplier, CommandFis, &Header, Command.AtapiCommand,
                 Command.AtapiCommandLength, DataDeviceAddress, Command.Length, PrdCount);
  // The engine start clears the received-FIS slot once the link is up and
  // the device has left BSY: a signature the device sends after a port
  // reset lands before that, and cannot pass for this command's ending.
  Status = StartCommandEngine(PciIo, Command.Port, Command.Timeout, ReceivedFis, Owner);
  bool Issued = !EFI_ERROR(Status);
  DEBUG_LOG_ONLY(if (EFI_ERROR(Status)) LogFailed(Command, Status, false, 0, StatusBlock, nullptr);)
  if (EFI_ERROR(Status) && StatusBlock != nullptr) {
    // The command never went out; what the device shows is in the task file.
    FillFromTaskFile(StatusBlock, ReadTaskFile(PciIo, Command.Port));
  }
  if (!EFI_ERROR(Status)) {
    UINT32 TaskFile = 0;
    bool TaskFileRead = false;
    if (Command.Completion == COMPLETION::PioDataIn) {
      Status = WaitPioDataIn(PciIo, Areas, Command, &TaskFile);
      TaskFileRead = true;
    } else {
      Status = WaitD2hFis(reinterpret_cast<volatile UINT32*>(&ReceivedFis->D2hRegisterFis), Command.Timeout);
      if (!EFI_ERROR(Status)) {
        TaskFile = ReadTaskFile(PciIo, Command.Port);
        TaskFileRead = true;
        Status = (TaskFile & kTfdStsErr) != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
        // An ATA data command moves exactly its length; one that ends with
        // bytes unmoved did not do what it was asked, whatever the device
        // says. A packet command may move less: the caller is told how much.
        if (Status == EFI_SUCCESS && Command.HasData && Command.AtapiCommand == nullptr &&
            PrdByteCount(Areas, Command.Port) != Command.Length) {
          Status = EFI_DEVICE_ERROR;
        }
      }
    }
    bool EndedByPioSetup = Command.Completion == COMPLETION::PioDataIn && Status == EFI_SUCCESS;
    if (Command.Completion == COMPLETION::PioDataIn && StatusBlock != nullptr) {
      AwaitEndingD2h(ReceivedFis, Status, Command.Timeout);
    }
    if (StatusBlock != nullptr && !TaskFileRead && !D2hArrived(ReceivedFis)) {
      // No FIS of this command came (a timeout): a caller reading zeroes
      // would take a busy device for one at rest.
      TaskFile = ReadTaskFile(PciIo, Command.Port);
      TaskFileRead = true;
    }
    ReportEnding(StatusBlock, ReceivedFis, EndedByPioSetup, TaskFileRead, TaskFile);
    // PRDBC is what the HBA moved, on success or not; never more than the
    // command asked for.
    if (Command.HasData) {
      UINT32 Moved = PrdByteCount(Areas, Command.Port);
      *Transferred = Moved < Command.Length ? Moved : Command.Length;
    }
    DEBUG_LOG_ONLY(if (EFI_ERROR(Status)) LogFailed(Command, Status, TaskFileRead, TaskFile, StatusBlock, ReceivedFis);)
  }

  // Whatever happened: engine off, then FIS receive off, then the buffer
  // handed back.
  StopCommandEngine(PciIo, Command.Port, Command.Timeout);
  DisableFisReceive(PciIo, Command.Port, Command.Timeout);
  // A short Timeout may not give the HBA time to stop; FIS receive must not
  // stay on behind the command either way.
  BOOLEAN LinkReset = false;
  QuiescePort(PciIo, Command.Port, &LinkReset);
  if (Issued && EFI_ERROR(Status) && RecoverStuckDevice(PciIo, Command.Port)) LinkReset = true;
  // The command is over: slot 0 points at the parked table again, so an
  // engine started on this list later (its owner's, on a port still held)
  // runs a NOP, never this command again into a buffer no longer mapped.
  ParkSlots(Areas, Command.Port, 0, 1);
  if (Command.Sharing != nullptr) ReturnPort(PciIo, Areas, Command.Port, Command.Sharing, LinkReset);
  if (Command.HasData) PciIo->Unmap(PciIo, Mapping);
  return Status;
}

}  // namespace

EFI_STATUS RunPioCommand(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, UINT8 PortMultiplier,
                         const UINT8* AtapiCommand, UINT8 AtapiCommandLength, BOOLEAN Read,
                         const EFI_ATA_COMMAND_BLOCK* AtaCommandBlock, VOID* Buffer, UINT32 Length, UINT64 Timeout,
                         EFI_ATA_STATUS_BLOCK* StatusBlock, PORT_SHARING* Sharing, UINT32* Transferred) {
  // A packet command ends with the D2H Register FIS whatever its direction.
  COMPLETION Completion =
      (Read && AtapiCommand == nullptr) ? COMPLETION::PioDataIn : COMPLETION::D2hRegisterFis;
  COMMAND Command = {Port,   PortMultiplier, AtapiCommand, AtapiCommandLength, true,      Read,
                     AtaCommandBlock, Buffer, Length,     Timeout,            Completion, Sharing, Transferred};
  return RunCommand(PciIo, Areas, Command, StatusBlock);
}

EFI_STATUS RunDmaCommand(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, UINT8 PortMultiplier,
                         BOOLEAN Read, const EFI_ATA_COMMAND_BLOCK* AtaCommandBlock, VOID* Buffer, UINT32 Length,
                         UINT64 Timeout, EFI_ATA_STATUS_BLOCK* StatusBlock, PORT_SHARING* Sharing,
                         UINT32* Transferred) {
  COMMAND Command = {Port,   PortMultiplier, nullptr, 0,       true,    Read,
                     AtaCommandBlock, Buffer, Length, Timeout, COMPLETION::D2hRegisterFis, Sharing, Transferred};
  return RunCommand(PciIo, Areas, Command, StatusBlock);
}

EFI_STATUS RunNonDataCommand(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, UINT8 PortMultiplier,
                             const UINT8* AtapiCommand, UINT8 AtapiCommandLength,
                             const EFI_ATA_COMMAND_BLOCK* AtaCommandBlock, UINT64 Timeout,
                             EFI_ATA_STATUS_BLOCK* StatusBlock, PORT_SHARING* Sharing) {
  COMMAND Command = {Port,   PortMultiplier, AtapiCommand, AtapiCommandLength, false,   false,
                     AtaCommandBlock, nullptr, 0,         Timeout,            COMPLETION::D2hRegisterFis, Sharing,
                     nullptr};
  return RunCommand(PciIo, Areas, Command, StatusBlock);
}
