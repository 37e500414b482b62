// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_EXT_SCSI_PASS_THRU_PROTOCOL: the controller's ATAPI devices as SCSI
// targets with one logical unit each. A request becomes one ATA PACKET
// command around the caller's command descriptor block.
#include "ahci/ahci.h"
#include "driver/driver.h"
#include "passthru/passthru.h"
#include "passthru/sata_device_path.h"
#include "platform/platform.h"

namespace {

constexpr UINT8 kAtaCommandPacket = 0xA0;
constexpr UINT8 kAtaCommandIdentifyPacketDevice = 0xA1;
// Byte-count limit of each PIO data block of a PACKET command, carried in
// the LBA mid/high registers.
constexpr UINT16 kPacketByteCountLimit = 0xFFFE;

bool Misaligned(const VOID* Buffer, UINT32 IoAlign) {
  return IoAlign > 1 && (reinterpret_cast<UINTN>(Buffer) & (IoAlign - 1)) != 0;
}

bool ValidCdbLength(UINT8 Length) { return Length == 6 || Length == 10 || Length == 12 || Length == 16; }

// Bytes 2 to 15 of a target this driver hands out are all 0xFF.
bool TailIsAllOnes(const UINT8* Target) {
  for (UINT32 I = 2; I < TARGET_MAX_BYTES; ++I) {
    if (Target[I] != 0xFF) return false;
  }
  return true;
}

bool IsStartTarget(const UINT8* Target) { return Target[0] == 0xFF && Target[1] == 0xFF && TailIsAllOnes(Target); }

ATTACHED_DEVICE* FindTarget(CONTROLLER_CONTEXT* Context, const UINT8* Target) {
  return FindAttachedDevice(Context, DeviceKindAtapi, Target[0], Target[1]);
}

UINT16 TargetKey(const UINT8* Target) { return static_cast<UINT16>(Target[0] | (Target[1] << 8)); }

// Where a request's data goes: DataDirection read fills InDataBuffer, write
// sends OutDataBuffer. Bidirectional commands are not offered.
struct PacketData {
  BOOLEAN Read;
  VOID* Buffer;
  UINT32 Length;
};

PacketData DataOf(const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet) {
  if (Packet->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_READ) {
    return {true, Packet->InDataBuffer, Packet->InTransferLength};
  }
  return {false, Packet->OutDataBuffer, Packet->OutTransferLength};
}

// What a request that was carried out reports besides its status: the
// bytes moved (or, with EFI_BAD_BUFFER_SIZE, that could move) in the
// direction used and none in the other, no sense data, and the two
// statuses.
void ReportOutcome(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, BOOLEAN Read, UINT32 Moved,
                   UINT8 TargetStatus, UINT8 HostAdapterStatus) {
  Packet->InTransferLength = Read ? Moved : 0;
  Packet->OutTransferLength = Read ? 0 : Moved;
  Packet->SenseDataLength = 0;
  Packet->TargetStatus = TargetStatus;
  Packet->HostAdapterStatus = HostAdapterStatus;
}

// The next ATAPI device after the input target (or the first one, from the
// start value), walking the port-ordered list; null when there is none.
ATTACHED_DEVICE* NextTarget(CONTROLLER_CONTEXT* Context, const UINT8* Target, bool FromStart) {
  LIST_ENTRY* Head = &Context->DeviceList;
  for (LIST_ENTRY* Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    ATTACHED_DEVICE* Device = DeviceFromLink(Link);
    if (Device->Kind != DeviceKindAtapi) continue;
    if (FromStart || Device->Port > Target[0] ||
        (Device->Port == Target[0] && Device->PortMultiplierPort > Target[1])) {
      return Device;
    }
  }
  return nullptr;
}

// Moves the caller's target on to the next ATAPI device. The input must be
// the start value or the target returned last; with a logical unit (Lun not
// null) that must be the one returned last too, and it becomes 0. A failed
// call changes nothing.
EFI_STATUS AdvanceTarget(CONTROLLER_CONTEXT* Context, UINT8* Id, UINT64* Lun) {
  bool FromStart = IsStartTarget(Id);
  if (!FromStart) {
    if (!TailIsAllOnes(Id) || TargetKey(Id) != Context->PreviousTarget) return EFI_INVALID_PARAMETER;
    if (Lun != nullptr && *Lun != Context->PreviousLun) return EFI_INVALID_PARAMETER;
  }
  ATTACHED_DEVICE* Device = NextTarget(Context, Id, FromStart);
  if (Device == nullptr) return EFI_NOT_FOUND;

  Id[0] = static_cast<UINT8>(Device->Port);
  Id[1] = static_cast<UINT8>(Device->PortMultiplierPort);
  Context->PreviousTarget = TargetKey(Id);
  if (Lun != nullptr) {
    *Lun = 0;
    Context->PreviousLun = 0;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS RunPacketCommand(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, UINT8 PortMultiplier,
                            EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, PORT_SHARING* Sharing,
                            UINT32* Transferred) {
  if (Packet == nullptr || Packet->Cdb == nullptr) return EFI_INVALID_PARAMETER;
  PacketData Data = DataOf(Packet);
  if (Data.Buffer == nullptr && Data.Length != 0) return EFI_INVALID_PARAMETER;

  EFI_ATA_COMMAND_BLOCK Block;
  ZeroMem(&Block, sizeof(Block));
  Block.AtaCommand = kAtaCommandPacket;
  Block.AtaCylinderLow = static_cast<UINT8>(kPacketByteCountLimit);
  Block.AtaCylinderHigh = static_cast<UINT8>(kPacketByteCountLimit >> 8);

  const UINT8* Cdb = static_cast<const UINT8*>(Packet->Cdb);
  if (Data.Length == 0) {
    return RunNonDataCommand(PciIo, Areas, Port, PortMultiplier, Cdb, Packet->CdbLength, &Block, Packet->Timeout,
                             nullptr, Sharing);
  }
  return RunPioCommand(PciIo, Areas, Port, PortMultiplier, Cdb, Packet->CdbLength, Data.Read, &Block, Data.Buffer,
                       Data.Length, Packet->Timeout, nullptr, Sharing, Transferred);
}

namespace {

EFI_STATUS ScsiRequest(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                       EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet) {
  if (Target == nullptr || Packet == nullptr || Packet->Cdb == nullptr) return EFI_INVALID_PARAMETER;
  if (!ValidCdbLength(Packet->CdbLength)) return EFI_INVALID_PARAMETER;

  UINT32 IoAlign = This->Mode->IoAlign;
  if (Misaligned(Packet->InDataBuffer, IoAlign) || Misaligned(Packet->OutDataBuffer, IoAlign) ||
      Misaligned(Packet->SenseData, IoAlign)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Lun != 0) return EFI_INVALID_PARAMETER;

  CONTROLLER_CONTEXT* Context = ContextFromExtScsiPassThru(This);
  ATTACHED_DEVICE* Device = FindTarget(Context, Target);
  if (Device == nullptr) return EFI_INVALID_PARAMETER;

  // Reserved directions are refused, and bidirectional commands are not
  // offered; neither reaches the drive.
  if (Packet->DataDirection > EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL) return EFI_INVALID_PARAMETER;
  if (Packet->DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL) return EFI_UNSUPPORTED;

  // IDENTIFY PACKET DEVICE is answered from the data kept at discovery; the
  // device is not asked again. The whole 512 bytes must fit the caller's
  // buffer; a refusal says so in InTransferLength.
  if (static_cast<const UINT8*>(Packet->Cdb)[0] == kAtaCommandIdentifyPacketDevice) {
    if (Packet->InDataBuffer == nullptr || Packet->InTransferLength < kIdentifyDataBytes) {
      ReportOutcome(Packet, true, kIdentifyDataBytes, EFI_EXT_SCSI_STATUS_TARGET_GOOD,
                    EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK);
      return EFI_BAD_BUFFER_SIZE;
    }
    if (Device->IdentifyData == nullptr) return EFI_DEVICE_ERROR;
    if (Packet->InDataBuffer != Device->IdentifyData) {
      CopyMem(Packet->InDataBuffer, Device->IdentifyData, kIdentifyDataBytes);
    }
    ReportOutcome(Packet, true, kIdentifyDataBytes, EFI_EXT_SCSI_STATUS_TARGET_GOOD,
                  EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK);
    return EFI_SUCCESS;
  }

  // Never let the HBA move data to or from address 0.
  PacketData Data = DataOf(Packet);
  if (Data.Buffer == nullptr && Data.Length != 0) return EFI_INVALID_PARAMETER;

  UINT8 Port = Target[0];
  // The port is borrowed inside the routine, once the request is sure to
  // send a command.
  PORT_SHARING* Sharing = Context->Sharing;
  UINT32 Moved = 0;
  EFI_STATUS Status =
      RunPacketCommand(Context->PciIo, &Context->DmaAreas, Port, Target[1], Packet, Sharing, &Moved);
  if (NotCarriedOut(Status)) return Status;

  // No sense data is fetched: a device that ended with ERR reports CHECK
  // CONDITION, and the caller asks REQUEST SENSE itself. Whatever the
  // caller left in these fields is never mistaken for the device's answer.
  // A port that other firmware would not let go is the host's refusal: the
  // device never saw the command, and has no sense to give.
  bool Refused = Sharing != nullptr && Sharing->Refused;
  UINT8 TargetStatus = Status == EFI_DEVICE_ERROR && !Refused ? EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION
                                                              : EFI_EXT_SCSI_STATUS_TARGET_GOOD;
  UINT8 HostAdapterStatus = Status == EFI_TIMEOUT ? EFI_EXT_SCSI_STATUS_HOST_ADAPTER_TIMEOUT_COMMAND
                            : Refused             ? EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OTHER
                                                  : EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK;
  ReportOutcome(Packet, Data.Read, Moved, TargetStatus, HostAdapterStatus);
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI ExtScsiPassThruPassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                                          EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, EFI_EVENT Event) {
  // While another request is in flight, on this controller or another, the
  // caller is asked to come back later; nothing is read or written, not
  // even for the IDENTIFY PACKET DEVICE answer that needs no port.
  if (!BeginRequest()) return EFI_NOT_READY;
  EFI_STATUS Status = ScsiRequest(This, Target, Lun, Packet);
  EndRequest();
  return Status;
}

EFI_STATUS EFIAPI ExtScsiPassThruGetNextTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** Target,
                                                  UINT64* Lun) {
  if (Target == nullptr || Lun == nullptr || *Target == nullptr) return EFI_INVALID_PARAMETER;
  return AdvanceTarget(ContextFromExtScsiPassThru(This), *Target, Lun);
}

EFI_STATUS EFIAPI ExtScsiPassThruGetNextTarget(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** Target) {
  if (Target == nullptr || *Target == nullptr) return EFI_INVALID_PARAMETER;
  return AdvanceTarget(ContextFromExtScsiPassThru(This), *Target, nullptr);
}

EFI_STATUS EFIAPI ExtScsiPassThruBuildDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                                                 EFI_DEVICE_PATH_PROTOCOL** DevicePath) {
  if (DevicePath == nullptr || Target == nullptr) return EFI_INVALID_PARAMETER;
  if (Lun != 0) return EFI_NOT_FOUND;
  CONTROLLER_CONTEXT* Context = ContextFromExtScsiPassThru(This);
  if (FindTarget(Context, Target) == nullptr) return EFI_NOT_FOUND;
  EFI_DEVICE_PATH_PROTOCOL* Node = BuildSataNode(Target[0], Target[1]);
  if (Node == nullptr) return EFI_OUT_OF_RESOURCES;
  *DevicePath = Node;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExtScsiPassThruGetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                              EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT8** Target, UINT64* Lun) {
  if (DevicePath == nullptr || Target == nullptr || Lun == nullptr || *Target == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!IsAcceptedDeviceNode(DevicePath)) return EFI_UNSUPPORTED;

  // Only the low byte of each field is taken, at the SATA positions,
  // whatever the sub-type. An 8-byte node ends before the logical-unit
  // field and names logical unit 0.
  const UINT8* Node = reinterpret_cast<const UINT8*>(DevicePath);
  UINT8* Id = *Target;
  for (UINT32 I = 0; I < TARGET_MAX_BYTES; ++I) Id[I] = 0xFF;
  Id[0] = Node[4];
  Id[1] = Node[6];
  *Lun = DeviceNodeLength(DevicePath) == kSataNodeLength ? Node[8] : 0;

  CONTROLLER_CONTEXT* Context = ContextFromExtScsiPassThru(This);
  if (FindTarget(Context, Id) == nullptr || *Lun != 0) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}
