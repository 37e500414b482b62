// SPDX-License-Identifier: BSD-2-Clause-Patent
// Driver framework: entry and registration, controller matching, the
// per-controller context and its device list, start and stop, names.
#pragma once

#include "ahci/ahci.h"
#include "platform/efi.h"
#include "platform/efi_protocols.h"

struct LIST_ENTRY {
  LIST_ENTRY* ForwardLink;
  LIST_ENTRY* BackLink;
};

constexpr UINT32 DeviceKindAtapi = 0;
constexpr UINT32 DeviceKindAta = 1;

constexpr UINT32 kContextSignature = 0x74706161;  // "aapt"
constexpr UINT32 kDeviceSignature = 0x76656461;   // "adev"
constexpr UINT32 kIdentifyDataBytes = 512;

struct ATTACHED_DEVICE {
  UINT32 Signature;
  LIST_ENTRY Link;
  UINT16 Port;
  UINT16 PortMultiplierPort;
  UINT32 Kind;
  UINT8* IdentifyData;
};

struct CONTROLLER_CONTEXT {
  UINT32 Signature;
  EFI_HANDLE ControllerHandle;
  EFI_PCI_IO_PROTOCOL* PciIo;
  EFI_IDE_CONTROLLER_INIT_PROTOCOL* IdeControllerInit;
  EFI_ATA_PASS_THRU_MODE AtaPassThruMode;
  EFI_ATA_PASS_THRU_PROTOCOL AtaPassThru;
  EFI_EXT_SCSI_PASS_THRU_MODE ExtScsiPassThruMode;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL ExtScsiPassThru;
  AHCI_DMA_AREAS DmaAreas;
  LIST_ENTRY DeviceList;
  UINT64 InitialPciAttributes;
  UINT16 PreviousPort;
  UINT16 PreviousPortMultiplierPort;
  UINT16 PreviousTarget;
  UINT64 PreviousLun;
  // Per-port records of the ports borrowed from other firmware; they come
  // with the context, in the same pool block (see CONTROLLER_BLOCK).
  PORT_SHARING* Sharing;
};

// A context and its sharing records, allocated as one. The records start
// zero (every port free) and stay out of the constant template.
struct CONTROLLER_BLOCK {
  CONTROLLER_CONTEXT Context;
  PORT_SHARING Sharing;
};

extern const CONTROLLER_CONTEXT ContextTemplate;

// The context that holds a given protocol instance.
CONTROLLER_CONTEXT* ContextFromAtaPassThru(EFI_ATA_PASS_THRU_PROTOCOL* This);
CONTROLLER_CONTEXT* ContextFromExtScsiPassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This);
ATTACHED_DEVICE* DeviceFromLink(LIST_ENTRY* Link);

EFI_STATUS AddAttachedDevice(CONTROLLER_CONTEXT* Context, UINT16 Port, UINT32 Kind, const VOID* IdentifyData);
void FreeAttachedDevices(CONTROLLER_CONTEXT* Context);

// Static registration records.
extern EFI_DRIVER_BINDING_PROTOCOL DriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL ComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL ComponentName2;

extern "C" EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE* ChildHandleBuffer);

// Component names.
struct LANGUAGE_STRING_ROW {
  const CHAR8* Languages;  // ';'-separated; null ends the table
  const CHAR16* Name;
};
extern const LANGUAGE_STRING_ROW DriverNameTable[];
extern const LANGUAGE_STRING_ROW ControllerNameTable[];

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, CHAR8* Language, CHAR16** DriverName);
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, CHAR8* Language, CHAR16** ControllerName);
EFI_STATUS LookupLanguageString(const CHAR8* Language, const CHAR8* SupportedLanguages,
                                const LANGUAGE_STRING_ROW* Table, CHAR16** Out, BOOLEAN Iso639Language);
INTN CompareAsciiPrefix(const CHAR8* First, const CHAR8* Second, UINTN Length);
