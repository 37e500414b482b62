// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SATA device-path node and the device lookup shared by both pass-thru
// protocols.
#include "passthru/sata_device_path.h"

#include "platform/platform.h"

EFI_DEVICE_PATH_PROTOCOL* BuildSataNode(UINT16 Port, UINT16 PortMultiplierPort) {
  UINT8* Node = static_cast<UINT8*>(AllocateBootPool(kSataNodeLength));
  if (Node == nullptr) return nullptr;
  // Written byte by byte: pool memory carries no alignment promise for the
  // 16-bit fields, and every multi-byte field is little-endian.
  Node[0] = MESSAGING_DEVICE_PATH;
  Node[1] = MSG_SATA_DP;
  Node[2] = static_cast<UINT8>(kSataNodeLength);
  Node[3] = static_cast<UINT8>(kSataNodeLength >> 8);
  Node[4] = static_cast<UINT8>(Port);
  Node[5] = static_cast<UINT8>(Port >> 8);
  Node[6] = static_cast<UINT8>(PortMultiplierPort);
  Node[7] = static_cast<UINT8>(PortMultiplierPort >> 8);
  Node[8] = 0;  // logical unit 0
  Node[9] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Node);
}

UINT16 DeviceNodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}

UINT16 DeviceNodeWord(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT32 Offset) {
  const UINT8* Bytes = reinterpret_cast<const UINT8*>(Node);
  return static_cast<UINT16>(Bytes[Offset] | (Bytes[Offset + 1] << 8));
}

BOOLEAN IsAcceptedDeviceNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  if (Node->Type != MESSAGING_DEVICE_PATH) return false;
  if (Node->SubType != MSG_SATA_DP && Node->SubType != MSG_ATAPI_DP) return false;
  UINT16 Length = DeviceNodeLength(Node);
  return Length == kSataNodeLength || Length == kAtapiNodeLength;
}

ATTACHED_DEVICE* FindAttachedDevice(CONTROLLER_CONTEXT* Context, UINT32 Kind, UINT16 Port,
                                    UINT16 PortMultiplierPort) {
  LIST_ENTRY* Head = &Context->DeviceList;
  for (LIST_ENTRY* Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    ATTACHED_DEVICE* Device = DeviceFromLink(Link);
    if (Device->Kind == Kind && Device->Port == Port && Device->PortMultiplierPort == PortMultiplierPort) {
      return Device;
    }
  }
  return nullptr;
}
