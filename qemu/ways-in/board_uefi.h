// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware interfaces the board loaders use beyond those of
// platform/efi_protocols.h: the DXE services table (PI specification,
// volume 2), the loaded-image device path, device path to text, the
// variable services, the ready-to-boot event group and the firmware-volume
// device path nodes (UEFI 2.x). Written from the public specifications;
// layouts pinned for x86-64.
#pragma once

#include "platform/efi.h"
#include "platform/efi_protocols.h"

// ---------------------------------------------------------------- DXE services
inline constexpr EFI_GUID kDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

// The global coherency domain services come first; the loaders call only
// the dispatcher's.
struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID* MemoryAndIoSpaceServices[13];  // AddMemorySpace ... GetIoSpaceMap
  EFI_STATUS(EFIAPI* Dispatch)();
  EFI_STATUS(EFIAPI* Schedule)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
  EFI_STATUS(EFIAPI* Trust)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
  EFI_STATUS(EFIAPI* ProcessFirmwareVolume)(const VOID* FirmwareVolumeHeader, UINTN Size,
                                            EFI_HANDLE* FirmwareVolumeHandle);
  VOID* SetMemorySpaceCapabilities;
};
static_assert(offsetof(DXE_SERVICES, Dispatch) == 0x80, "DXE services layout");
static_assert(offsetof(DXE_SERVICES, ProcessFirmwareVolume) == 0x98, "DXE services layout");

// ---------------------------------------------------------------- images and paths
// On every image handle: the whole device path the image was loaded from.
inline constexpr EFI_GUID kLoadedImageDevicePathProtocolGuid = {
    0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};

inline constexpr EFI_GUID kDevicePathToTextProtocolGuid = {
    0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}};
struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  CHAR16*(EFIAPI* ConvertDeviceNodeToText)(const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                           BOOLEAN AllowShortcuts);
  CHAR16*(EFIAPI* ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL* Path, BOOLEAN DisplayOnly,
                                           BOOLEAN AllowShortcuts);
};

// Media nodes of a file in a firmware volume, and of the volume.
constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
// Both are a node header and a GUID (the file's or the volume's name), the
// shape of a vendor node.
typedef VENDOR_DEVICE_PATH FIRMWARE_NAME_DEVICE_PATH;

// ---------------------------------------------------------------- variables
inline constexpr EFI_GUID kGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// The runtime services as far as the variable services.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID* TimeAndVirtualMemoryServices[6];  // GetTime ... ConvertPointer
  EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                  UINTN* DataSize, VOID* Data);
  // Further members follow; the loaders do not use them.
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48, "runtime services layout");

// A Boot#### or Driver#### variable: UINT32 attributes, UINT16 length of
// the device path list, the description (NUL-terminated UTF-16) from byte
// 6, then the paths.
constexpr UINTN kLoadOptionDescriptionOffset = 6;
constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001;

// ---------------------------------------------------------------- events
inline constexpr EFI_GUID kEventGroupReadyToBootGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
