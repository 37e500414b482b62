// SPDX-License-Identifier: BSD-2-Clause-Patent
// The per-controller context, its template and the list of attached devices.
#include "driver/driver.h"
#include "passthru/passthru.h"
#include "platform/platform.h"

const CONTROLLER_CONTEXT ContextTemplate = {
    kContextSignature,
    nullptr,
    nullptr,
    nullptr,
    {EFI_ATA_PASS_THRU_ATTRIBUTES_PHYSICAL, 8},
    {
        nullptr,
        AtaPassThruPassThru,
        AtaPassThruGetNextPort,
        AtaPassThruGetNextDevice,
        AtaPassThruBuildDevicePath,
        AtaPassThruGetDevice,
        AtaPassThruResetPort,
        AtaPassThruResetDevice,
    },
    {0, EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL, 8},
    {
        nullptr,
        ExtScsiPassThruPassThru,
        ExtScsiPassThruGetNextTargetLun,
        ExtScsiPassThruBuildDevicePath,
        ExtScsiPassThruGetTargetLun,
        ExtScsiPassThruResetChannel,
        ExtScsiPassThruResetTargetLun,
        ExtScsiPassThruGetNextTarget,
    },
    {},
    {nullptr, nullptr},
    0,
    0,
    0,
    0,
    0,
    nullptr,
};

CONTROLLER_CONTEXT* ContextFromAtaPassThru(EFI_ATA_PASS_THRU_PROTOCOL* This) {
  return reinterpret_cast<CONTROLLER_CONTEXT*>(reinterpret_cast<UINT8*>(This) -
                                               offsetof(CONTROLLER_CONTEXT, AtaPassThru));
}

CONTROLLER_CONTEXT* ContextFromExtScsiPassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This) {
  return reinterpret_cast<CONTROLLER_CONTEXT*>(reinterpret_cast<UINT8*>(This) -
                                               offsetof(CONTROLLER_CONTEXT, ExtScsiPassThru));
}

ATTACHED_DEVICE* DeviceFromLink(LIST_ENTRY* Link) {
  return reinterpret_cast<ATTACHED_DEVICE*>(reinterpret_cast<UINT8*>(Link) - offsetof(ATTACHED_DEVICE, Link));
}

EFI_STATUS AddAttachedDevice(CONTROLLER_CONTEXT* Context, UINT16 Port, UINT32 Kind, const VOID* IdentifyData) {
  ATTACHED_DEVICE* Device = static_cast<ATTACHED_DEVICE*>(AllocateBootPool(sizeof(ATTACHED_DEVICE)));
  if (Device == nullptr) return EFI_OUT_OF_RESOURCES;
  ZeroMem(Device, sizeof(*Device));
  Device->Kind = Kind;
  Device->Signature = kDeviceSignature;
  Device->Port = Port;
  Device->PortMultiplierPort = 0;

  if (IdentifyData != nullptr) {
    // Discovery reuses one buffer for every port: keep a copy of our own.
    UINT8* Copy = static_cast<UINT8*>(AllocateBootPool(kIdentifyDataBytes));
    if (Copy == nullptr) {
      gBS->FreePool(Device);
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(Copy, IdentifyData, kIdentifyDataBytes);
    Device->IdentifyData = Copy;
  }

  LIST_ENTRY* Head = &Context->DeviceList;
  LIST_ENTRY* Last = Head->BackLink;
  Device->Link.ForwardLink = Head;
  Device->Link.BackLink = Last;
  Last->ForwardLink = &Device->Link;
  Head->BackLink = &Device->Link;
  return EFI_SUCCESS;
}

void FreeAttachedDevices(CONTROLLER_CONTEXT* Context) {
  LIST_ENTRY* Head = &Context->DeviceList;
  LIST_ENTRY* Link = Head->ForwardLink;
  while (Link != Head) {
    LIST_ENTRY* Next = Link->ForwardLink;
    Link->BackLink->ForwardLink = Next;
    Next->BackLink = Link->BackLink;
    ATTACHED_DEVICE* Device = DeviceFromLink(Link);
    if (Device->IdentifyData != nullptr) gBS->FreePool(Device->IdentifyData);
    gBS->FreePool(Device);
    Link = Next;
  }
}
