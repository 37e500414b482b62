// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_ATA_PASS_THRU_PROTOCOL: the controller's ATA disks, one command per
// request, run to completion on a borrowed port before PassThru returns.
#include "ahci/ahci.h"
#include "driver/driver.h"
#include "passthru/passthru.h"
#include "passthru/sata_device_path.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kSectorBytes = 512;
constexpr UINT32 kSectorShift = 9;  // log2 of kSectorBytes

constexpr UINT32 kSmallLimitSectors = 256;
constexpr UINT32 kLargeLimitSectors = 65536;

// IDENTIFY DEVICE: word 83 says whether the 48-bit address feature set is
// supported (bit 10), valid only when bits 15:14 read 01b; words 100-103
// hold the highest LBA for 48-bit commands.
constexpr UINT32 kIdentifyWordCommandSets = 83;
constexpr UINT32 kIdentifyWordMaxLba48 = 100;
constexpr UINT16 kWord83ValidityAnd48BitMask = 0xC400;
constexpr UINT16 kWord83ValidWith48Bit = 0x4400;
constexpr UINT64 kLba28Highest = 0x0FFFFFFF;

constexpr UINT16 kAnyValue = 0xFFFF;  // start value of both enumerations

bool Misaligned(const VOID* Buffer, UINT32 IoAlign) {
  return IoAlign > 1 && (reinterpret_cast<UINTN>(Buffer) & (IoAlign - 1)) != 0;
}

// One command may move 65536 sectors on a disk that has 48-bit addressing
// and needs it (more than 2^28 sectors), else 256.
UINT32 TransferLimitSectors(const ATTACHED_DEVICE* Device) {
  UINT32 Sectors = kSmallLimitSectors;
  const UINT8* Identify = Device->IdentifyData;
  if (Identify != nullptr) {
    UINT16 Word83 = IdentifyWord(Identify, kIdentifyWordCommandSets);
    UINT64 MaxLba48 = 0;
    for (UINT32 I = 0; I < 4; ++I) {
      MaxLba48 |= static_cast<UINT64>(IdentifyWord(Identify, kIdentifyWordMaxLba48 + I)) << (16 * I);
    }
    if ((Word83 & kWord83ValidityAnd48BitMask) == kWord83ValidWith48Bit && MaxLba48 > kLba28Highest) {
      Sectors = kLargeLimitSectors;
    }
  }
  return Sectors;
}

enum class AtaRoutine { None, NonData, Pio, Dma };

// A request's lengths in bytes, converted from the caller's units into
// locals: the caller's packet keeps its own units until the driver reports
// what moved. 64 bits, so no sector count wraps.
struct AtaLengths {
  UINT64 In;
  UINT64 Out;
};

struct AtaRequestShape {
  AtaRoutine Routine;
  BOOLEAN Read;
  VOID* Buffer;
};

// How a Protocol value is carried out; Routine None for every value the
// driver does not run.
AtaRequestShape ShapeOf(const EFI_ATA_PASS_THRU_COMMAND_PACKET* Packet) {
  switch (Packet->Protocol) {
    case EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA:
      return {AtaRoutine::NonData, false, nullptr};
    case EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN:
      return {AtaRoutine::Pio, true, Packet->InDataBuffer};
    case EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT:
      return {AtaRoutine::Pio, false, Packet->OutDataBuffer};
    case EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN:
      return {AtaRoutine::Dma, true, Packet->InDataBuffer};
    case EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT:
      return {AtaRoutine::Dma, false, Packet->OutDataBuffer};
    default:
      return {AtaRoutine::None, false, nullptr};
  }
}

// How far a length in the caller's units is shifted to give bytes: by a
// sector when the lengths count sectors. Back in the caller's units a byte
// count gives whole sectors.
UINT32 UnitShift(const EFI_ATA_PASS_THRU_COMMAND_PACKET* Packet) {
  return (Packet->Length & EFI_ATA_PASS_THRU_LENGTH_BYTES) == 0 ? kSectorShift : 0;
}

EFI_STATUS AtaRequest(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port, UINT16 PortMultiplierPort,
                      EFI_ATA_PASS_THRU_COMMAND_PACKET* Packet) {
  if (Packet == nullptr || Packet->Acb == nullptr) return EFI_INVALID_PARAMETER;

  UINT32 IoAlign = This->Mode->IoAlign;
  if (Misaligned(Packet->InDataBuffer, IoAlign) || Misaligned(Packet->OutDataBuffer, IoAlign) ||
      Misaligned(Packet->Asb, IoAlign)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32 Shift = UnitShift(Packet);
  AtaLengths Bytes = {static_cast<UINT64>(Packet->InTransferLength) << Shift,
                      static_cast<UINT64>(Packet->OutTransferLength) << Shift};

  CONTROLLER_CONTEXT* Context = ContextFromAtaPassThru(This);
  ATTACHED_DEVICE* Device = FindAttachedDevice(Context, DeviceKindAta, Port, PortMultiplierPort);
  if (Device == nullptr) return EFI_INVALID_PARAMETER;

  // A length over what one command may move is refused and brought down to
  // that limit, in the caller's units, so the caller may send the packet
  // again as it now stands. The status block then reads as a device at rest.
  UINT64 Limit = static_cast<UINT64>(TransferLimitSectors(Device)) * kSectorBytes;
  if (Bytes.In > Limit || Bytes.Out > Limit) {
    UINT32 LimitInUnits = static_cast<UINT32>(Limit >> Shift);
    if (Bytes.In > Limit) Packet->InTransferLength = LimitInUnits;
    if (Bytes.Out > Limit) Packet->OutTransferLength = LimitInUnits;
    if (Packet->Asb != nullptr) ZeroMem(Packet->Asb, sizeof(*Packet->Asb));
    return EFI_BAD_BUFFER_SIZE;
  }

  AtaRequestShape Shape = ShapeOf(Packet);
  UINT32 Length = static_cast<UINT32>(Shape.Read ? Bytes.In : Bytes.Out);
  if (Shape.Routine == AtaRoutine::NonData) Length = 0;
  // Never let the HBA move data to or from address 0.
  if (Shape.Routine != AtaRoutine::None && Shape.Buffer == nullptr && Length != 0) return EFI_INVALID_PARAMETER;

  EFI_PCI_IO_PROTOCOL* PciIo = Context->PciIo;
  AHCI_DMA_AREAS* Areas = &Context->DmaAreas;
  UINT8 Port8 = static_cast<UINT8>(Port);
  UINT8 Multiplier8 = static_cast<UINT8>(PortMultiplierPort);

  // The port is borrowed inside the routine, once the request is sure to
  // send a command: a refused request touches no register.
  UINT32 Moved = 0;
  EFI_STATUS Status;
  switch (Shape.Routine) {
    case AtaRoutine::NonData:
      Status = RunNonDataCommand(PciIo, Areas, Port8, Multiplier8, nullptr, 0, Packet->Acb, Packet->Timeout,
                                 Packet->Asb, Context->Sharing);
      break;
    case AtaRoutine::Pio:
      Status = RunPioCommand(PciIo, Areas, Port8, Multiplier8, nullptr, 0, Shape.Read, Packet->Acb, Shape.Buffer,
                             Length, Packet->Timeout, Packet->Asb, Context->Sharing, &Moved);
      break;
    case AtaRoutine::Dma:
      Status = RunDmaCommand(PciIo, Areas, Port8, Multiplier8, Shape.Read, Packet->Acb, Shape.Buffer, Length,
                             Packet->Timeout, Packet->Asb, Context->Sharing, &Moved);
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  if (NotCarriedOut(Status)) return Status;

  // Each length now says what moved between the HBA and its buffer (with
  // EFI_BAD_BUFFER_SIZE, what could), in the caller's units: nothing for
  // the direction the command does not use.
  UINT32 Reported = Moved >> Shift;
  Packet->InTransferLength = Shape.Read ? Reported : 0;
  Packet->OutTransferLength = Shape.Read ? 0 : Reported;
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI AtaPassThruPassThru(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port, UINT16 PortMultiplierPort,
                                      EFI_ATA_PASS_THRU_COMMAND_PACKET* Packet, EFI_EVENT Event) {
  // While another request is in flight, on this controller or another, the
  // caller is asked to come back later; nothing is read or written.
  if (!BeginRequest()) return EFI_NOT_READY;
  EFI_STATUS Status = AtaRequest(This, Port, PortMultiplierPort, Packet);
  EndRequest();
  return Status;
}

EFI_STATUS EFIAPI AtaPassThruGetNextPort(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16* Port) {
  if (Port == nullptr) return EFI_INVALID_PARAMETER;
  CONTROLLER_CONTEXT* Context = ContextFromAtaPassThru(This);
  UINT16 From = *Port;
  bool FromStart = From == kAnyValue;
  if (!FromStart && From != Context->PreviousPort) return EFI_INVALID_PARAMETER;

  LIST_ENTRY* Head = &Context->DeviceList;
  for (LIST_ENTRY* Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    ATTACHED_DEVICE* Device = DeviceFromLink(Link);
    if (Device->Kind != DeviceKindAta) continue;
    if (FromStart || Device->Port > From) {
      *Port = Device->Port;
      Context->PreviousPort = Device->Port;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI AtaPassThruGetNextDevice(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port,
                                           UINT16* PortMultiplierPort) {
  if (PortMultiplierPort == nullptr) return EFI_INVALID_PARAMETER;
  CONTROLLER_CONTEXT* Context = ContextFromAtaPassThru(This);
  UINT16 From = *PortMultiplierPort;
  bool FromStart = From == kAnyValue;
  if (!FromStart && From != Context->PreviousPortMultiplierPort) return EFI_INVALID_PARAMETER;

  LIST_ENTRY* Head = &Context->DeviceList;
  for (LIST_ENTRY* Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    ATTACHED_DEVICE* Device = DeviceFromLink(Link);
    if (Device->Kind != DeviceKindAta || Device->Port != Port) continue;
    if (FromStart || Device->PortMultiplierPort > From) {
      *PortMultiplierPort = Device->PortMultiplierPort;
      Context->PreviousPortMultiplierPort = Device->PortMultiplierPort;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI AtaPassThruBuildDevicePath(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port,
                                             UINT16 PortMultiplierPort, EFI_DEVICE_PATH_PROTOCOL** DevicePath) {
  if (DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  CONTROLLER_CONTEXT* Context = ContextFromAtaPassThru(This);
  if (FindAttachedDevice(Context, DeviceKindAta, Port, PortMultiplierPort) == nullptr) return EFI_NOT_FOUND;
  EFI_DEVICE_PATH_PROTOCOL* Node = BuildSataNode(Port, PortMultiplierPort);
  if (Node == nullptr) return EFI_OUT_OF_RESOURCES;
  *DevicePath = Node;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AtaPassThruGetDevice(EFI_ATA_PASS_THRU_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                       UINT16* Port, UINT16* PortMultiplierPort) {
  if (DevicePath == nullptr || Port == nullptr || PortMultiplierPort == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsAcceptedDeviceNode(DevicePath)) return EFI_UNSUPPORTED;
  // Read with the SATA layout whatever the sub-type: for an ATAPI node that
  // makes primary/secondary + 256 x master/slave the port and its logical
  // unit the port-multiplier port.
  *Port = DeviceNodeWord(DevicePath, 4);
  *PortMultiplierPort = DeviceNodeWord(DevicePath, 6);
  CONTROLLER_CONTEXT* Context = ContextFromAtaPassThru(This);
  if (FindAttachedDevice(Context, DeviceKindAta, *Port, *PortMultiplierPort) == nullptr) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

// No reset is offered: a caller learns so from each reset member, through
// its own type.
EFI_STATUS EFIAPI AtaPassThruResetPort(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI AtaPassThruResetDevice(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port, UINT16 PortMultiplierPort) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ExtScsiPassThruResetChannel(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI ExtScsiPassThruResetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun) {
  return EFI_UNSUPPORTED;
}
