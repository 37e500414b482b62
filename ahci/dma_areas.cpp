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

  // A list for each port discovery may reach, at least one.
  UINT64 Lists = GetServedPortCount() < kMaxPorts ? GetServedPortCount() : kMaxPorts;
  if (Lists == 0) Lists = 1;
  Status = ObtainArea(PciIo, CommandListArea(Areas), (Lists - 1) * kCommandListBytes + Slots * kCommandHeaderBytes,
                      Wide);
  if (EFI_ERROR(Status)) {
    ReleaseArea(PciIo, ReceivedFisArea(Areas));
    return Status;
  }

  Status = ObtainArea(PciIo, CommandTableArea(Areas), kCommandTableAreaBytes, Wide);
  if (EFI_ERROR(Status)) {
    // Latest first.
    ReleaseArea(PciIo, CommandListArea(Areas));
    ReleaseArea(PciIo, ReceivedFisArea(Areas));
    return Status;
  }

  // The parked table: a register FIS with the NOP command, which every
  // device aborts, and no PRD. Then every slot of every list points at it.
  auto* Parked = static_cast<AHCI_H2D_REGISTER_FIS*>(HostPointer(Areas->CommandTableHost + kParkedTableOffset));
  Parked->FisType = kFisTypeRegH2D;
  Parked->PmPortC = 0x80;
  Parked->Device = 0xE0;
  for (UINT64 List = 0; List < Lists; ++List) {
    ParkSlots(Areas, static_cast<UINT8>(List), 0, static_cast<UINT32>(Slots));
  }
  return EFI_SUCCESS;
}

void ParkSlots(const AHCI_DMA_AREAS* Areas, UINT8 Port, UINT32 First, UINT32 Slots) {
  if (Areas == nullptr || Areas->CommandListHost == 0 || Areas->CommandTableHost == 0) return;
  if ((static_cast<UINT64>(Port) * kCommandListBytes + static_cast<UINT64>(Slots) * kCommandHeaderBytes) >
      Areas->CommandListSize) {
    return;
  }
  UINT64 Parked = Areas->CommandTableDevice + kParkedTableOffset;
  auto* Headers = static_cast<AHCI_COMMAND_HEADER*>(HostPointer(PortListHost(Areas, Port)));
  for (UINT32 Slot = First; Slot < Slots; ++Slot) {
    // PRDBC stays: it tells what the last command moved.
    AHCI_COMMAND_HEADER& Header = Headers[Slot];
    Header.Flags = sizeof(AHCI_H2D_REGISTER_FIS) / sizeof(UINT32);  // CFL, no PRD
    Header.Ctba = static_cast<UINT32>(Parked);
    Header.Ctbau = static_cast<UINT32>(Parked >> 32);
  }
}

void ReleaseDmaAreas(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas) {
  if (PciIo == nullptr || Areas == nullptr) return;
  ReleaseArea(PciIo, CommandTableArea(Areas));
  ReleaseArea(PciIo, CommandListArea(Areas));
  ReleaseArea(PciIo, ReceivedFisArea(Areas));
}
