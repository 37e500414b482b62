// SPDX-License-Identifier: BSD-2-Clause-Patent
// Controller matching, start and stop.
#include "driver/driver.h"
#include "passthru/passthru.h"
#include "platform/debug_log.h"
#include "platform/platform.h"

namespace {

// I/O decoding, memory decoding and bus mastering.
constexpr UINT64 kDecodeAttributes =
    EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;

constexpr UINT8 kClassMassStorage = 0x01;
constexpr UINT8 kSubClassRaid = 0x04;

// The interface of Guid on the handle, null when it has none. No open
// record is left behind: the protocol may be another driver's.
VOID* ProtocolOn(EFI_HANDLE Handle, const EFI_GUID& Guid, EFI_HANDLE Agent) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Handle, GuidPtr(Guid), &Interface, Agent, Handle,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  gBS->CloseProtocol(Handle, GuidPtr(Guid), Agent, Handle);
  return Interface;
}

// Either pass-thru on the handle. Without our claim it is another driver's:
// that driver serves the controller.
bool CarriesPassThru(EFI_HANDLE Controller, EFI_HANDLE Agent) {
  return ProtocolOn(Controller, kAtaPassThruProtocolGuid, Agent) != nullptr ||
         ProtocolOn(Controller, kExtScsiPassThruProtocolGuid, Agent) != nullptr;
}

bool ExistsInSystem(const EFI_GUID& Guid) {
  VOID* Scratch = nullptr;
  return !EFI_ERROR(gBS->LocateProtocol(GuidPtr(Guid), nullptr, &Scratch));
}

// The context this driver made for the controller, found through either of
// the pass-thrus it installed there (Start may have installed only one);
// null when the controller carries neither of ours. An interface is read
// no further than its PassThru member until that member proves it ours.
CONTROLLER_CONTEXT* OwnContext(EFI_HANDLE Controller, EFI_HANDLE Agent) {
  CONTROLLER_CONTEXT* Context = nullptr;
  auto* Ata = static_cast<EFI_ATA_PASS_THRU_PROTOCOL*>(ProtocolOn(Controller, kAtaPassThruProtocolGuid, Agent));
  auto* Scsi =
      static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(ProtocolOn(Controller, kExtScsiPassThruProtocolGuid, Agent));
  if (Ata != nullptr && Ata->PassThru == AtaPassThruPassThru) {
    Context = ContextFromAtaPassThru(Ata);
  } else if (Scsi != nullptr && Scsi->PassThru == ExtScsiPassThruPassThru) {
    Context = ContextFromExtScsiPassThru(Scsi);
  }
  if (Context == nullptr || Context->Signature != kContextSignature || Context->ControllerHandle != Controller) {
    return nullptr;
  }
  return Context;
}

// Takes down the protocols this context published on the controller. Both go
// in one call so that a refusal leaves both in place.
EFI_STATUS UninstallPassThru(CONTROLLER_CONTEXT* Context, EFI_HANDLE Agent) {
  EFI_HANDLE Controller = Context->ControllerHandle;
  bool HaveAta = ProtocolOn(Controller, kAtaPassThruProtocolGuid, Agent) == &Context->AtaPassThru;
  bool HaveScsi = ProtocolOn(Controller, kExtScsiPassThruProtocolGuid, Agent) == &Context->ExtScsiPassThru;
  if (HaveAta && HaveScsi) {
    return gBS->UninstallMultipleProtocolInterfaces(Controller, GuidPtr(kAtaPassThruProtocolGuid),
                                                    &Context->AtaPassThru, GuidPtr(kExtScsiPassThruProtocolGuid),
                                                    &Context->ExtScsiPassThru, static_cast<VOID*>(nullptr));
  }
  if (HaveAta) {
    return gBS->UninstallMultipleProtocolInterfaces(Controller, GuidPtr(kAtaPassThruProtocolGuid),
                                                    &Context->AtaPassThru, static_cast<VOID*>(nullptr));
  }
  if (HaveScsi) {
    return gBS->UninstallMultipleProtocolInterfaces(Controller, GuidPtr(kExtScsiPassThruProtocolGuid),
                                                    &Context->ExtScsiPassThru, static_cast<VOID*>(nullptr));
  }
  return EFI_SUCCESS;
}

// Everything a started context owns besides the claim and the attributes.
// Memory the HBA may still write into is never given back: when a port
// cannot be brought to rest, the DMA areas are kept for good.
void QuiesceBeforeRelease(CONTROLLER_CONTEXT* Context) {
  if (!QuiesceControllerPorts(Context)) {
    DEBUG_LOG("the HBA still runs on the DMA areas: they stay allocated for good");
    ZeroMem(&Context->DmaAreas, sizeof(Context->DmaAreas));
  }
}

void FreeContext(CONTROLLER_CONTEXT* Context) {
  FreeAttachedDevices(Context);
  ReleaseDmaAreas(Context->PciIo, &Context->DmaAreas);
  gBS->FreePool(Context);
}

}  // namespace

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  // Only where the compatibility support module is present.
  VOID* LegacyBios = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(GuidPtr(kLegacyBiosProtocolGuid), nullptr, &LegacyBios);
  if (EFI_ERROR(Status)) return Status;

  // A device path and an IDE controller init protocol that no driver holds.
  VOID* Interface = nullptr;
  Status = gBS->OpenProtocol(ControllerHandle, GuidPtr(kDevicePathProtocolGuid), &Interface,
                             This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  gBS->CloseProtocol(ControllerHandle, GuidPtr(kDevicePathProtocolGuid), This->DriverBindingHandle,
                     ControllerHandle);

  Status = gBS->OpenProtocol(ControllerHandle, GuidPtr(kIdeControllerInitProtocolGuid), &Interface,
                             This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  gBS->CloseProtocol(ControllerHandle, GuidPtr(kIdeControllerInitProtocolGuid), This->DriverBindingHandle,
                     ControllerHandle);

  EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
  Status = gBS->OpenProtocol(ControllerHandle, GuidPtr(kPciIoProtocolGuid), reinterpret_cast<VOID**>(&PciIo),
                             This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;

  // Programming interface, sub-class, base class.
  UINT8 ClassCode[3] = {0, 0, 0};
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 9, 3, ClassCode))) return EFI_UNSUPPORTED;
  if (ClassCode[2] != kClassMassStorage || ClassCode[1] != kSubClassRaid) return EFI_UNSUPPORTED;
  return CarriesPassThru(ControllerHandle, This->DriverBindingHandle) ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  EFI_HANDLE Agent = This->DriverBindingHandle;
  EFI_IDE_CONTROLLER_INIT_PROTOCOL* IdeControllerInit = nullptr;
  EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
  UINT64 InitialAttributes = 0;
  UINT64 SupportedAttributes = 0;
  bool HaveInitialAttributes = false;
  CONTROLLER_CONTEXT* Context = nullptr;
  // A failure before the pass-thrus are installed means this controller is
  // not one the driver can serve.
  EFI_STATUS Result = EFI_UNSUPPORTED;
  DEBUG_LOG("Start: controller handle %p", ControllerHandle);

  // The BY_DRIVER open of the IDE controller init protocol is our claim.
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, GuidPtr(kIdeControllerInitProtocolGuid),
                                        reinterpret_cast<VOID**>(&IdeControllerInit), Agent, ControllerHandle,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    IdeControllerInit = nullptr;
    goto Failed;
  }
  Status = gBS->OpenProtocol(ControllerHandle, GuidPtr(kPciIoProtocolGuid), reinterpret_cast<VOID**>(&PciIo),
                             Agent, ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) goto Failed;
  // Decided before the controller is touched: one that would get neither
  // protocol (both exist in the system) is left as found. (One that carries
  // another driver's pass-thru never gets here: Supported declines it.)
  if (ExistsInSystem(kAtaPassThruProtocolGuid) && ExistsInSystem(kExtScsiPassThruProtocolGuid)) {
    DEBUG_LOG("Start: both pass-thrus exist already, nothing to install: controller handle %p left as found",
              ControllerHandle);
    goto Failed;
  }

  Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &InitialAttributes);
  if (EFI_ERROR(Status)) goto Failed;
  HaveInitialAttributes = true;
  Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &SupportedAttributes);
  if (EFI_ERROR(Status)) goto Failed;
  Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, SupportedAttributes & kDecodeAttributes,
                             nullptr);
  if (EFI_ERROR(Status)) goto Failed;

  {
    auto* Block = static_cast<CONTROLLER_BLOCK*>(AllocateBootPool(sizeof(CONTROLLER_BLOCK)));
    if (Block == nullptr) goto Failed;
    Context = &Block->Context;
    CopyMem(Context, &ContextTemplate, sizeof(CONTROLLER_CONTEXT));
    ZeroMem(&Block->Sharing, sizeof(Block->Sharing));
    Context->Sharing = &Block->Sharing;
  }
  Context->ControllerHandle = ControllerHandle;
  Context->IdeControllerInit = IdeControllerInit;
  Context->PciIo = PciIo;
  Context->InitialPciAttributes = InitialAttributes;
  Context->AtaPassThru.Mode = &Context->AtaPassThruMode;
  Context->ExtScsiPassThru.Mode = &Context->ExtScsiPassThruMode;
  Context->DeviceList.ForwardLink = &Context->DeviceList;
  Context->DeviceList.BackLink = &Context->DeviceList;

  Status = InitializeController(Context);
  if (EFI_ERROR(Status)) goto Failed;

  {
    // Each protocol is published only if no instance exists in the system yet.
    bool ScsiInstalled = false;
    if (!ExistsInSystem(kExtScsiPassThruProtocolGuid)) {
      EFI_HANDLE Handle = ControllerHandle;
      ScsiInstalled = !EFI_ERROR(gBS->InstallMultipleProtocolInterfaces(
          &Handle, GuidPtr(kExtScsiPassThruProtocolGuid), &Context->ExtScsiPassThru, static_cast<VOID*>(nullptr)));
    }
    if (ExistsInSystem(kAtaPassThruProtocolGuid)) {
      // Stop finds the context through whichever pass-thru is ours; with
      // neither installed there is nothing to find it by, so nothing stays.
      if (!ScsiInstalled) goto Failed;
      DEBUG_LOG("Start: EFI_SUCCESS, SCSI pass-thru installed, ATA pass-thru not installed: one exists already");
      return EFI_SUCCESS;
    }

    EFI_HANDLE Handle = ControllerHandle;
    Status = gBS->InstallMultipleProtocolInterfaces(&Handle, GuidPtr(kAtaPassThruProtocolGuid),
                                                    &Context->AtaPassThru, static_cast<VOID*>(nullptr));
    if (!EFI_ERROR(Status)) {
      DEBUG_LOG("Start: EFI_SUCCESS, ATA pass-thru installed, SCSI pass-thru %s",
                ScsiInstalled ? "installed" : "not installed: one exists already or the install failed");
      return EFI_SUCCESS;
    }

    // Nothing may keep pointing into a context we are about to free.
    if (ScsiInstalled) {
      gBS->UninstallMultipleProtocolInterfaces(ControllerHandle, GuidPtr(kExtScsiPassThruProtocolGuid),
                                               &Context->ExtScsiPassThru, static_cast<VOID*>(nullptr));
    }
    Result = Status;
  }

Failed:
  // One way back from every failure. A failed discovery has already given
  // its DMA areas back; after a successful one the ports rest before they go.
  if (Context != nullptr) {
    QuiesceBeforeRelease(Context);
    FreeContext(Context);
  }
  if (HaveInitialAttributes) PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSet, InitialAttributes, nullptr);
  if (IdeControllerInit != nullptr) {
    gBS->CloseProtocol(ControllerHandle, GuidPtr(kIdeControllerInitProtocolGuid), Agent, ControllerHandle);
  }
  DEBUG_LOG("Start: %r (%r on the way)%s", Result, Status, Context == nullptr ? ", no context" : "");
  return Result;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE* ChildHandleBuffer) {
  EFI_HANDLE Agent = This->DriverBindingHandle;
  // The driver makes no child handles: asked to stop only children, it has
  // none of them to stop, and the controller stays started.
  if (NumberOfChildren != 0) {
    DEBUG_LOG("Stop: EFI_SUCCESS, %u children that are not ours; controller handle %p stays started",
              static_cast<UINT32>(NumberOfChildren), ControllerHandle);
    return EFI_SUCCESS;
  }
  CONTROLLER_CONTEXT* Context = OwnContext(ControllerHandle, Agent);
  if (Context == nullptr) {
    DEBUG_LOG("Stop: EFI_DEVICE_ERROR, no pass-thru of ours on controller handle %p", ControllerHandle);
    return EFI_DEVICE_ERROR;
  }
  EFI_PCI_IO_PROTOCOL* PciIo = Context->PciIo;

  // Called from an event while a request polls: the request still needs
  // the areas, so the controller stays started.
  if (RequestInFlight()) return EFI_DEVICE_ERROR;

  // The protocols point into the context: while a consumer keeps one of them
  // the controller stays started, untouched.
  EFI_STATUS Status = UninstallPassThru(Context, Agent);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG("Stop: %r, the pass-thru protocols are still in use; the controller stays started", Status);
    return Status;
  }
  QuiesceBeforeRelease(Context);

  UINT64 SupportedAttributes = 0;
  if (!EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &SupportedAttributes))) {
    PciIo->Attributes(PciIo, EfiPciIoAttributeOperationDisable, SupportedAttributes & kDecodeAttributes, nullptr);
  }
  Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSet, Context->InitialPciAttributes, nullptr);

  gBS->CloseProtocol(ControllerHandle, GuidPtr(kIdeControllerInitProtocolGuid), Agent, ControllerHandle);
  FreeContext(Context);
  DEBUG_LOG("Stop: %r, controller handle %p given back", Status, ControllerHandle);
  return Status;
}
