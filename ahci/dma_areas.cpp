// SPDX-License-Identifier: BSD-2-Clause-Patent
// The controller's three bus-master areas: received-FIS area, command list
// and command table.

#include "ahci/ahci.h"
#include "platform/platform.h"

namespace {

constexpr UINT64 kFourGiB = 0x100000000ull;
constexpr UINT64 kCommandHeaderBytes = sizeof(AHCI_COMMAND_HEADER);

// The members of AHCI_DMA_AREAS that describe one area.
struct AREA {
  UINT64* Host;
  UINT64* Device;
  UINT64* Size;
  UINT64* Mapping;
};

AREA ReceivedFisArea(AHCI_DMA_AREAS* Areas) {
  return {&Areas->ReceivedFisHost, &Areas->ReceivedFisDevice, &Areas->ReceivedFisSize, &Areas->ReceivedFisMapping};
}
AREA CommandListArea(AHCI_DMA_AREAS* Areas) {
  return {&Areas->CommandListHost, &Areas->CommandListDevice, &Areas->CommandListSize, &Areas->CommandListMapping};
}
AREA CommandTableArea(AHCI_DMA_AREAS* Areas) {
  return {&Areas->CommandTableHost, &Areas->CommandTableDevice, &Areas->CommandTableSize,
          &Areas->CommandTableMapping};
}

VOID* HostPointer(UINT64 Address) { return reinterpret_cast<VOID*>(static_cast<UINTN>(Address)); }

// An HBA without 64-bit addressing reaches only the first 4 GiB: every byte
// of the area must lie below that, not just the first.
bool ReachableBy32BitHba(UINT64 DeviceAddress, UINT64 Size) {
  if (DeviceAddress >= kFourGiB) return false;
  return Size <= kFourGiB - DeviceAddress;
}

// Unmaps and frees one area that was obtained, and forgets it.
void ReleaseArea(EFI_PCI_IO_PROTOCOL* PciIo, const AREA& Area) {
  if (*Area.Host == 0) return;
  PciIo->Unmap(PciIo, HostPointer(*Area.Mapping));
  PciIo->FreeBuffer(PciIo, PagesFor(*Area.Size), HostPointer(*Area.Host));
  *Area.Host = 0;
  *Area.Device = 0;
  *Area.Size = 0;
  *Area.Mapping = 0;
}

// Allocates, clears and maps one area. On failure nothing of this area is
// left allocated or mapped and its members are zero again.
EFI_STATUS ObtainArea(EFI_PCI_IO_PROTOCOL* PciIo, const AREA& Area, UINT64 Size, bool Wide) {
  UINT64 Pages = PagesFor(Size);
  VOID* Host = nullptr;
  if (EFI_ERROR(PciIo->AllocateBuffer(PciIo, AllocateAnyPages, EfiBootServicesData, Pages, &Host, 0))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Size != 0) ZeroMem(Host, Size);

  UINTN Bytes = Size;
  EFI_PHYSICAL_ADDRESS Device = 0;
  VOID* Mapping = nullptr;
  EFI_STATUS Status =
      PciIo->Map(PciIo, EfiPciIoOperationBusMasterCommonBuffer, Host, &Bytes, &Device, &Mapping);
  if (EFI_ERROR(Status)) {
    PciIo->FreeBuffer(PciIo, Pages, Host);
    return EFI_OUT_OF_RESOURCES;
  }
  if (Bytes != Size) {
    PciIo->Unmap(PciIo, Mapping);
    PciIo->FreeBuffer(PciIo, Pages, Host);
    return EFI_OUT_OF_RESOURCES;
  }
  if (!Wide && !ReachableBy32BitHba(Device, Size)) {
    PciIo->Unmap(PciIo, Mapping);
    PciIo->FreeBuffer(PciIo, Pages, Host);
    return EFI_DEVICE_ERROR;
  }

  *Area.Host = reinterpret_cast<UINTN>(Host);
  *Area.Size = Size;
  *Area.Mapping = reinterpret_cast<UINTN>(Mapping);
  *Area.Device = Device;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS AllocateDmaAreas(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas) {
  if (PciIo == nullptr || Areas == nullptr) return EFI_INVALID_PARAMETER;

  UINT32 Capabilities = HbaRead32(PciIo, kHbaCap);
  UINT64 Slots = ((Capabilities >> kCapNcsShift) & kCapNcsMask) + 1;
  bool Wide = (Capabilities & kCapS64a) != 0;

  EFI_STATUS Status =
      ObtainArea(PciIo, ReceivedFisArea(Areas), GetServedPortCount() * static_cast<UINT64>(kReceivedFisBytes), Wide);
  if (EFI_ERROR(Status)) return Status;

  Status = ObtainArea(PciIo, CommandListArea(Areas), Slots * kCommandHeaderBytes, Wide);
  if (EFI_ERROR(Status)) {
    ReleaseArea(PciIo, ReceivedFisArea(Areas));
    return Status;
  }

  Status = ObtainArea(PciIo, CommandTableArea(Areas), sizeof(AHCI_COMMAND_TABLE), Wide);
  if (EFI_ERROR(Status)) {
    // Latest first.
    ReleaseArea(PciIo, CommandListArea(Areas));
    ReleaseArea(PciIo, ReceivedFisArea(Areas));
    return Status;
  }
  return EFI_SUCCESS;
}

void ReleaseDmaAreas(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas) {
  if (PciIo == nullptr || Areas == nullptr) return;
  ReleaseArea(PciIo, CommandTableArea(Areas));
  ReleaseArea(PciIo, CommandListArea(Areas));
  ReleaseArea(PciIo, ReceivedFisArea(Areas));
}
