// SPDX-License-Identifier: BSD-2-Clause-Patent
// Image entry point and the driver's registration records.
#include "driver/driver.h"
#include "platform/debug_log.h"
#include "platform/platform.h"

EFI_DRIVER_BINDING_PROTOCOL DriverBinding = {
    Supported, Start, Stop, 0x10, nullptr, nullptr,
};

EFI_COMPONENT_NAME_PROTOCOL ComponentName = {GetDriverName, GetControllerName, "eng"};
EFI_COMPONENT_NAME2_PROTOCOL ComponentName2 = {GetDriverName, GetControllerName, "en"};

extern "C" EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  DEBUG_LOG("ahci_raid_passthru %s debug image loaded (driver binding version 0x%x), image handle %p",
            DRIVER_VERSION, DriverBinding.Version, ImageHandle);

  DriverBinding.ImageHandle = ImageHandle;
  DriverBinding.DriverBindingHandle = ImageHandle;

  // A failure here is not fatal: the image stays loaded and the marker below
  // decides the result.
  gBS->InstallMultipleProtocolInterfaces(&DriverBinding.DriverBindingHandle,
                                         GuidPtr(kDriverBindingProtocolGuid), &DriverBinding,
                                         GuidPtr(kComponentNameProtocolGuid), &ComponentName,
                                         GuidPtr(kComponentName2ProtocolGuid), &ComponentName2,
                                         static_cast<VOID*>(nullptr));

  EFI_HANDLE Handle = ImageHandle;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, GuidPtr(kPassThruDriverMarkerGuid),
                                                static_cast<VOID*>(nullptr), static_cast<VOID*>(nullptr));
}
