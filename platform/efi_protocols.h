// SPDX-License-Identifier: BSD-2-Clause-Patent
// Protocol declarations the driver produces or consumes, written from the
// public UEFI 2.x and PI specifications. Layouts pinned for x86-64.
#pragma once

#include "platform/efi.h"

// ---------------------------------------------------------------- GUIDs
inline constexpr EFI_GUID kDriverBindingProtocolGuid = {
    0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};
inline constexpr EFI_GUID kComponentNameProtocolGuid = {
    0x107A772C, 0xD5E1, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID kComponentName2ProtocolGuid = {
    0x6A7A5CFF, 0xE8D9, 0x4F70, {0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14}};
inline constexpr EFI_GUID kPassThruDriverMarkerGuid = {
    0x2E3044AC, 0x879F, 0x490F, {0x97, 0x60, 0xBB, 0xDF, 0xAF, 0x69, 0x5F, 0x50}};
inline constexpr EFI_GUID kLegacyBiosProtocolGuid = {
    0xDB9A1E3D, 0x45CB, 0x4ABB, {0x85, 0x3B, 0xE5, 0x38, 0x7F, 0xDB, 0x2E, 0x2D}};
inline constexpr EFI_GUID kDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kIdeControllerInitProtocolGuid = {
    0xA1E37052, 0x80D9, 0x4E65, {0xA3, 0x17, 0x3E, 0x9A, 0x55, 0xC4, 0x3E, 0xC9}};
inline constexpr EFI_GUID kPciIoProtocolGuid = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};
inline constexpr EFI_GUID kAtaPassThruProtocolGuid = {
    0x1D3DE7F0, 0x0807, 0x424F, {0xAA, 0x69, 0x11, 0xA5, 0x4E, 0x19, 0xA4, 0x6F}};
inline constexpr EFI_GUID kExtScsiPassThruProtocolGuid = {
    0x143B7632, 0xB81B, 0x4CB7, {0xAB, 0xD3, 0xB6, 0x25, 0xA5, 0xB9, 0xBF, 0xFE}};
inline constexpr EFI_GUID kStatusCodeRuntimeProtocolGuid = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
inline constexpr EFI_GUID kPcdProtocolGuid = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};
// Identifies this driver as the sender of its progress codes.
inline constexpr EFI_GUID kDriverCallerIdGuid = {
    0xA5DEFDFF, 0x944C, 0x4B4D, {0x9A, 0x76, 0x8C, 0xF3, 0xAC, 0xAD, 0x2F, 0x7B}};

// Boot services take non-const GUID pointers; the GUIDs are never written.
inline EFI_GUID* GuidPtr(const EFI_GUID& Guid) { return const_cast<EFI_GUID*>(&Guid); }

// ---------------------------------------------------------------- PCI I/O
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  EfiPciIoWidthMaximum
};

enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciIoOperationBusMasterRead,
  EfiPciIoOperationBusMasterWrite,
  EfiPciIoOperationBusMasterCommonBuffer,
  EfiPciIoOperationMaximum
};

enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
};

constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IO = 0x0100;
constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY = 0x0200;
constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_BUS_MASTER = 0x0400;

struct EFI_PCI_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_IO_PROTOCOL* This,
                                                           EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                                           UINT64 Offset, UINT64 Mask, UINT64 Value,
                                                           UINT64 Delay, UINT64* Result);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                      UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                      UINT32 Offset, UINTN Count, VOID* Buffer);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS(EFIAPI* CopyMem)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                              UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
  EFI_STATUS(EFIAPI* Map)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID* HostAddress,
                          UINTN* NumberOfBytes, EFI_PHYSICAL_ADDRESS* DeviceAddress, VOID** Mapping);
  EFI_STATUS(EFIAPI* Unmap)(EFI_PCI_IO_PROTOCOL* This, VOID* Mapping);
  EFI_STATUS(EFIAPI* AllocateBuffer)(EFI_PCI_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE Type,
                                     EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID** HostAddress,
                                     UINT64 Attributes);
  EFI_STATUS(EFIAPI* FreeBuffer)(EFI_PCI_IO_PROTOCOL* This, UINTN Pages, VOID* HostAddress);
  EFI_STATUS(EFIAPI* Flush)(EFI_PCI_IO_PROTOCOL* This);
  EFI_STATUS(EFIAPI* GetLocation)(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber, UINTN* BusNumber,
                                  UINTN* DeviceNumber, UINTN* FunctionNumber);
  EFI_STATUS(EFIAPI* Attributes)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                 UINT64 Attributes, UINT64* Result);
  EFI_STATUS(EFIAPI* GetBarAttributes)(EFI_PCI_IO_PROTOCOL* This, UINT8 BarIndex, UINT64* Supports,
                                       VOID** Resources);
  EFI_STATUS(EFIAPI* SetBarAttributes)(EFI_PCI_IO_PROTOCOL* This, UINT64 Attributes, UINT8 BarIndex,
                                       UINT64* Offset, UINT64* Length);
  UINT64 RomSize;
  VOID* RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 0x10, "PCI I/O layout");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 0x30, "PCI I/O layout");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Map) == 0x48, "PCI I/O layout");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 0x78, "PCI I/O layout");
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 0xA0, "PCI I/O layout");

// ---------------------------------------------------------------- driver model
struct EFI_DRIVER_BINDING_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_DRIVER_BINDING_SUPPORTED)(EFI_DRIVER_BINDING_PROTOCOL* This,
                                                        EFI_HANDLE ControllerHandle,
                                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
typedef EFI_STATUS(EFIAPI* EFI_DRIVER_BINDING_START)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                                    EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
typedef EFI_STATUS(EFIAPI* EFI_DRIVER_BINDING_STOP)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                                   UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer);

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 0x18, "driver binding layout");
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == 0x28, "driver binding layout");
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 0x30, "driver binding layout");

struct EFI_COMPONENT_NAME_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_COMPONENT_NAME_GET_DRIVER_NAME)(EFI_COMPONENT_NAME_PROTOCOL* This, CHAR8* Language,
                                                              CHAR16** DriverName);
typedef EFI_STATUS(EFIAPI* EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME_PROTOCOL* This,
                                                                  EFI_HANDLE ControllerHandle,
                                                                  EFI_HANDLE ChildHandle, CHAR8* Language,
                                                                  CHAR16** ControllerName);
struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  const CHAR8* SupportedLanguages;
};
static_assert(sizeof(EFI_COMPONENT_NAME_PROTOCOL) == 0x18, "component name layout");

// Both flavours have the same shape; only the language codes differ.
typedef EFI_COMPONENT_NAME_PROTOCOL EFI_COMPONENT_NAME2_PROTOCOL;

// ---------------------------------------------------------------- device path
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MSG_ATAPI_DP = 0x01;
constexpr UINT8 MSG_SATA_DP = 0x12;
constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 HW_VENDOR_DP = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
};
static_assert(sizeof(SATA_DEVICE_PATH) == 10, "SATA node is ten bytes");
static_assert(offsetof(SATA_DEVICE_PATH, HBAPortNumber) == 4, "SATA node layout");
static_assert(offsetof(SATA_DEVICE_PATH, Lun) == 8, "SATA node layout");

// ---------------------------------------------------------------- ATA pass-thru
constexpr UINT32 EFI_ATA_PASS_THRU_ATTRIBUTES_PHYSICAL = 0x0001;
constexpr UINT32 EFI_ATA_PASS_THRU_ATTRIBUTES_LOGICAL = 0x0002;
constexpr UINT32 EFI_ATA_PASS_THRU_ATTRIBUTES_NONBLOCKIO = 0x0004;

struct EFI_ATA_PASS_THRU_MODE {
  UINT32 Attributes;
  UINT32 IoAlign;
};

struct EFI_ATA_STATUS_BLOCK {
  UINT8 Reserved1[2];
  UINT8 AsbStatus;
  UINT8 AsbError;
  UINT8 AsbSectorNumber;
  UINT8 AsbCylinderLow;
  UINT8 AsbCylinderHigh;
  UINT8 AsbDeviceHead;
  UINT8 AsbSectorNumberExp;
  UINT8 AsbCylinderLowExp;
  UINT8 AsbCylinderHighExp;
  UINT8 Reserved2;
  UINT8 AsbSectorCount;
  UINT8 AsbSectorCountExp;
  UINT8 Reserved3[6];
};
static_assert(sizeof(EFI_ATA_STATUS_BLOCK) == 20, "ATA status block layout");

struct EFI_ATA_COMMAND_BLOCK {
  UINT8 Reserved1[2];
  UINT8 AtaCommand;
  UINT8 AtaFeatures;
  UINT8 AtaSectorNumber;
  UINT8 AtaCylinderLow;
  UINT8 AtaCylinderHigh;
  UINT8 AtaDeviceHead;
  UINT8 AtaSectorNumberExp;
  UINT8 AtaCylinderLowExp;
  UINT8 AtaCylinderHighExp;
  UINT8 AtaFeaturesExp;
  UINT8 AtaSectorCount;
  UINT8 AtaSectorCountExp;
  UINT8 Reserved2[6];
};
static_assert(sizeof(EFI_ATA_COMMAND_BLOCK) == 20, "ATA command block layout");
static_assert(offsetof(EFI_ATA_COMMAND_BLOCK, AtaCommand) == 2, "ATA command block layout");
static_assert(offsetof(EFI_ATA_COMMAND_BLOCK, AtaDeviceHead) == 7, "ATA command block layout");
static_assert(offsetof(EFI_ATA_COMMAND_BLOCK, AtaSectorCountExp) == 13, "ATA command block layout");

typedef UINT8 EFI_ATA_PASS_THRU_CMD_PROTOCOL;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_ATA_HARDWARE_RESET = 0x00;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_ATA_SOFTWARE_RESET = 0x01;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA = 0x02;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN = 0x04;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT = 0x05;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_DMA = 0x06;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_DMA_QUEUED = 0x07;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_DEVICE_DIAGNOSTIC = 0x08;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_DEVICE_RESET = 0x09;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN = 0x0A;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT = 0x0B;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_FPDMA = 0x0C;
constexpr UINT8 EFI_ATA_PASS_THRU_PROTOCOL_RETURN_RESPONSE = 0xFF;

typedef UINT8 EFI_ATA_PASS_THRU_LENGTH;
constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_BYTES = 0x80;
constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_MASK = 0x70;
constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_NO_DATA_TRANSFER = 0x00;
constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_FEATURES = 0x10;
constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT = 0x20;
constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_TPSIU = 0x30;
constexpr UINT8 EFI_ATA_PASS_THRU_LENGTH_COUNT = 0x0F;

struct EFI_ATA_PASS_THRU_COMMAND_PACKET {
  EFI_ATA_STATUS_BLOCK* Asb;
  EFI_ATA_COMMAND_BLOCK* Acb;
  UINT64 Timeout;
  VOID* InDataBuffer;
  VOID* OutDataBuffer;
  UINT32 InTransferLength;
  UINT32 OutTransferLength;
  EFI_ATA_PASS_THRU_CMD_PROTOCOL Protocol;
  EFI_ATA_PASS_THRU_LENGTH Length;
};
static_assert(offsetof(EFI_ATA_PASS_THRU_COMMAND_PACKET, InTransferLength) == 0x28, "ATA packet layout");
static_assert(offsetof(EFI_ATA_PASS_THRU_COMMAND_PACKET, Protocol) == 0x30, "ATA packet layout");
static_assert(sizeof(EFI_ATA_PASS_THRU_COMMAND_PACKET) == 0x38, "ATA packet layout");

struct EFI_ATA_PASS_THRU_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_ATA_PASS_THRU_PASSTHRU)(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port,
                                                      UINT16 PortMultiplierPort,
                                                      EFI_ATA_PASS_THRU_COMMAND_PACKET* Packet, EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_ATA_PASS_THRU_GET_NEXT_PORT)(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16* Port);
typedef EFI_STATUS(EFIAPI* EFI_ATA_PASS_THRU_GET_NEXT_DEVICE)(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port,
                                                             UINT16* PortMultiplierPort);
typedef EFI_STATUS(EFIAPI* EFI_ATA_PASS_THRU_BUILD_DEVICE_PATH)(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port,
                                                               UINT16 PortMultiplierPort,
                                                               EFI_DEVICE_PATH_PROTOCOL** DevicePath);
typedef EFI_STATUS(EFIAPI* EFI_ATA_PASS_THRU_GET_DEVICE)(EFI_ATA_PASS_THRU_PROTOCOL* This,
                                                        EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT16* Port,
                                                        UINT16* PortMultiplierPort);
typedef EFI_STATUS(EFIAPI* EFI_ATA_PASS_THRU_RESET_PORT)(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port);
typedef EFI_STATUS(EFIAPI* EFI_ATA_PASS_THRU_RESET_DEVICE)(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port,
                                                          UINT16 PortMultiplierPort);

struct EFI_ATA_PASS_THRU_PROTOCOL {
  EFI_ATA_PASS_THRU_MODE* Mode;
  EFI_ATA_PASS_THRU_PASSTHRU PassThru;
  EFI_ATA_PASS_THRU_GET_NEXT_PORT GetNextPort;
  EFI_ATA_PASS_THRU_GET_NEXT_DEVICE GetNextDevice;
  EFI_ATA_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
  EFI_ATA_PASS_THRU_GET_DEVICE GetDevice;
  EFI_ATA_PASS_THRU_RESET_PORT ResetPort;
  EFI_ATA_PASS_THRU_RESET_DEVICE ResetDevice;
};
static_assert(sizeof(EFI_ATA_PASS_THRU_PROTOCOL) == 0x40, "ATA pass-thru layout");

// ---------------------------------------------------------------- extended SCSI pass-thru
constexpr UINT32 EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL = 0x0001;
constexpr UINT32 EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL = 0x0002;
constexpr UINT32 EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_NONBLOCKIO = 0x0004;
constexpr UINT32 TARGET_MAX_BYTES = 0x10;

constexpr UINT8 EFI_EXT_SCSI_DATA_DIRECTION_READ = 0;
constexpr UINT8 EFI_EXT_SCSI_DATA_DIRECTION_WRITE = 1;
constexpr UINT8 EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL = 2;

constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK = 0x00;
constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_TIMEOUT_COMMAND = 0x09;
constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OTHER = 0x7F;
constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_GOOD = 0x00;
constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION = 0x02;

struct EFI_EXT_SCSI_PASS_THRU_MODE {
  UINT32 AdapterId;
  UINT32 Attributes;
  UINT32 IoAlign;
};
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_MODE) == 12, "SCSI mode layout");

struct EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET {
  UINT64 Timeout;
  VOID* InDataBuffer;
  VOID* OutDataBuffer;
  VOID* SenseData;
  VOID* Cdb;
  UINT32 InTransferLength;
  UINT32 OutTransferLength;
  UINT8 CdbLength;
  UINT8 DataDirection;
  UINT8 HostAdapterStatus;
  UINT8 TargetStatus;
  UINT8 SenseDataLength;
};
static_assert(offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, InTransferLength) == 0x28, "SCSI packet");
static_assert(offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, CdbLength) == 0x30, "SCSI packet");
static_assert(offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, SenseDataLength) == 0x34, "SCSI packet");
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET) == 0x38, "SCSI packet");

struct EFI_EXT_SCSI_PASS_THRU_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_PASSTHRU)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target,
                                                           UINT64 Lun,
                                                           EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet,
                                                           EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET_LUN)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                                                      UINT8** Target, UINT64* Lun);
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_BUILD_DEVICE_PATH)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                                                    UINT8* Target, UINT64 Lun,
                                                                    EFI_DEVICE_PATH_PROTOCOL** DevicePath);
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_GET_TARGET_LUN)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                                                 EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                                 UINT8** Target, UINT64* Lun);
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_RESET_CHANNEL)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_RESET_TARGET_LUN)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                                                   UINT8* Target, UINT64 Lun);
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                                                  UINT8** Target);

struct EFI_EXT_SCSI_PASS_THRU_PROTOCOL {
  EFI_EXT_SCSI_PASS_THRU_MODE* Mode;
  EFI_EXT_SCSI_PASS_THRU_PASSTHRU PassThru;
  EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET_LUN GetNextTargetLun;
  EFI_EXT_SCSI_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
  EFI_EXT_SCSI_PASS_THRU_GET_TARGET_LUN GetTargetLun;
  EFI_EXT_SCSI_PASS_THRU_RESET_CHANNEL ResetChannel;
  EFI_EXT_SCSI_PASS_THRU_RESET_TARGET_LUN ResetTargetLun;
  EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET GetNextTarget;
};
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_PROTOCOL) == 0x40, "SCSI pass-thru layout");

// ---------------------------------------------------------------- IDE controller init (PI)
enum EFI_IDE_CONTROLLER_ENUM_PHASE : UINT32 {
  EfiIdeBeforeChannelEnumeration,
  EfiIdeAfterChannelEnumeration,
  EfiIdeBeforeChannelReset,
  EfiIdeAfterChannelReset,
  EfiIdeBusBeforeDevicePresenceDetection,
  EfiIdeBusAfterDevicePresenceDetection,
  EfiIdeResetMode,
  EfiIdeBusPhaseMaximum
};

struct EFI_ATA_TRANSFER_MODE {
  BOOLEAN Valid;
  UINT32 Mode;
};
static_assert(sizeof(EFI_ATA_TRANSFER_MODE) == 8, "transfer mode layout");

struct EFI_ATA_EXT_TRANSFER_PROTOCOL {
  UINT32 TransferProtocol;
  UINT32 Mode;
};

struct EFI_ATA_COLLECTIVE_MODE {
  EFI_ATA_TRANSFER_MODE PioMode;
  EFI_ATA_TRANSFER_MODE SingleWordDmaMode;
  EFI_ATA_TRANSFER_MODE MultiWordDmaMode;
  EFI_ATA_TRANSFER_MODE UdmaMode;
  UINT32 ExtModeCount;
  EFI_ATA_EXT_TRANSFER_PROTOCOL ExtMode[1];
};
static_assert(offsetof(EFI_ATA_COLLECTIVE_MODE, UdmaMode) == 24, "collective mode layout");
static_assert(sizeof(EFI_ATA_COLLECTIVE_MODE) == 44, "collective mode layout");

// 512 bytes of IDENTIFY DEVICE or IDENTIFY PACKET DEVICE data.
struct EFI_IDENTIFY_DATA {
  UINT16 Words[256];
};
static_assert(sizeof(EFI_IDENTIFY_DATA) == 512, "identify data is one sector");

struct EFI_IDE_CONTROLLER_INIT_PROTOCOL;
struct EFI_IDE_CONTROLLER_INIT_PROTOCOL {
  EFI_STATUS(EFIAPI* GetChannelInfo)(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, UINT8 Channel, BOOLEAN* Enabled,
                                     UINT8* MaxDevices);
  EFI_STATUS(EFIAPI* NotifyPhase)(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, EFI_IDE_CONTROLLER_ENUM_PHASE Phase,
                                  UINT8 Channel);
  EFI_STATUS(EFIAPI* SubmitData)(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, UINT8 Channel, UINT8 Device,
                                 EFI_IDENTIFY_DATA* IdentifyData);
  EFI_STATUS(EFIAPI* DisqualifyMode)(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, UINT8 Channel, UINT8 Device,
                                     EFI_ATA_COLLECTIVE_MODE* BadModes);
  EFI_STATUS(EFIAPI* CalculateMode)(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, UINT8 Channel, UINT8 Device,
                                    EFI_ATA_COLLECTIVE_MODE** SupportedModes);
  EFI_STATUS(EFIAPI* SetTiming)(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, UINT8 Channel, UINT8 Device,
                                EFI_ATA_COLLECTIVE_MODE* Modes);
  BOOLEAN EnumAll;
  UINT8 ChannelCount;
};
static_assert(offsetof(EFI_IDE_CONTROLLER_INIT_PROTOCOL, CalculateMode) == 0x20, "IDE init layout");
static_assert(offsetof(EFI_IDE_CONTROLLER_INIT_PROTOCOL, EnumAll) == 0x30, "IDE init layout");

// ---------------------------------------------------------------- status codes
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;
constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;

// Progress code values this driver sends.
constexpr EFI_STATUS_CODE_VALUE kProgressDiskPresenceDetect = 0x01070003;  // FIXED_MEDIA | PRESENCE_DETECT
constexpr EFI_STATUS_CODE_VALUE kProgressDiskEnabled = 0x01070004;         // FIXED_MEDIA | ENABLE

struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};

struct EFI_STATUS_CODE_RUNTIME_PROTOCOL {
  EFI_STATUS(EFIAPI* ReportStatusCode)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                       EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data);
};

// ---------------------------------------------------------------- PCD protocol
// The platform configuration database, as published by the platform's PCD
// driver. Only Get8 is called; the rest keep the table's shape.
struct PCD_PROTOCOL {
  VOID(EFIAPI* SetSku)(UINTN SkuId);
  UINT8(EFIAPI* Get8)(UINTN TokenNumber);
  UINT16(EFIAPI* Get16)(UINTN TokenNumber);
  UINT32(EFIAPI* Get32)(UINTN TokenNumber);
  UINT64(EFIAPI* Get64)(UINTN TokenNumber);
  VOID*(EFIAPI* GetPtr)(UINTN TokenNumber);
  BOOLEAN(EFIAPI* GetBool)(UINTN TokenNumber);
  UINTN(EFIAPI* GetSize)(UINTN TokenNumber);
  UINT8(EFIAPI* Get8Ex)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT16(EFIAPI* Get16Ex)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT32(EFIAPI* Get32Ex)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT64(EFIAPI* Get64Ex)(const EFI_GUID* Guid, UINTN TokenNumber);
  VOID*(EFIAPI* GetPtrEx)(const EFI_GUID* Guid, UINTN TokenNumber);
  BOOLEAN(EFIAPI* GetBoolEx)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINTN(EFIAPI* GetSizeEx)(const EFI_GUID* Guid, UINTN TokenNumber);
  EFI_STATUS(EFIAPI* Set8)(UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI* Set16)(UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI* Set32)(UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI* Set64)(UINTN TokenNumber, UINT64 Value);
  EFI_STATUS(EFIAPI* SetPtr)(UINTN TokenNumber, UINTN* SizeOfBuffer, VOID* Buffer);
  EFI_STATUS(EFIAPI* SetBool)(UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI* Set8Ex)(const EFI_GUID* Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI* Set16Ex)(const EFI_GUID* Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI* Set32Ex)(const EFI_GUID* Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI* Set64Ex)(const EFI_GUID* Guid, UINTN TokenNumber, UINT64 Value);
  EFI_STATUS(EFIAPI* SetPtrEx)(const EFI_GUID* Guid, UINTN TokenNumber, UINTN* SizeOfBuffer, VOID* Buffer);
  EFI_STATUS(EFIAPI* SetBoolEx)(const EFI_GUID* Guid, UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI* CallbackOnSet)(const EFI_GUID* Guid, UINTN TokenNumber, VOID* CallBackFunction);
  EFI_STATUS(EFIAPI* CancelCallback)(const EFI_GUID* Guid, UINTN TokenNumber, VOID* CallBackFunction);
  EFI_STATUS(EFIAPI* GetNextToken)(const EFI_GUID* Guid, UINTN* TokenNumber);
  EFI_STATUS(EFIAPI* GetNextTokenSpace)(const EFI_GUID** Guid);
};
static_assert(offsetof(PCD_PROTOCOL, Get8) == 0x08, "PCD layout");
static_assert(sizeof(PCD_PROTOCOL) == 31 * 8, "PCD layout");

// The platform's number of served AHCI ports.
constexpr UINTN kPcdServedPortCountToken = 301;

// ================================================================ the QEMU pieces
// What the platform fixture, the stand-in, the board loaders and the
// benchmark application use beyond the driver's own interfaces: console
// output, loaded image, block I/O, simple file system and file, the memory
// map's event and task-priority constants and the Legacy BIOS protocol's
// shape, written from the public UEFI 2.x and CSM specifications. The
// driver uses none of it, and its images are the same bytes with it.

// ---------------------------------------------------------------- GUIDs of the QEMU pieces
inline constexpr EFI_GUID kLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kBlockIoProtocolGuid = {
    0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kSimpleFileSystemProtocolGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kFileInfoGuid = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kFileSystemInfoGuid = {
    0x09576E93, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kDiskIoProtocolGuid = {
    0xCE345171, 0xBA0B, 0x11D2, {0x8E, 0x4F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// ---------------------------------------------------------------- console
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* String);
  VOID* TestString;
  VOID* QueryMode;
  VOID* SetMode;
  VOID* SetAttribute;
  VOID* ClearScreen;
  VOID* SetCursorPosition;
  VOID* EnableCursor;
  VOID* Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 0x50, "text output layout");

// ---------------------------------------------------------------- loaded image
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI* Unload)(EFI_HANDLE ImageHandle);
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x58, "loaded image layout");

// ---------------------------------------------------------------- block I/O
typedef UINT64 EFI_LBA;

struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  EFI_LBA LastBlock;
};
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12, "block media layout");
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24, "block media layout");

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_STATUS(EFIAPI* Reset)(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI* ReadBlocks)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                 VOID* Buffer);
  EFI_STATUS(EFIAPI* WriteBlocks)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                  VOID* Buffer);
  EFI_STATUS(EFIAPI* FlushBlocks)(EFI_BLOCK_IO_PROTOCOL* This);
};
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 0x30, "block I/O layout");

// ---------------------------------------------------------------- files
constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "time layout");

struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
};
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72, "file info layout");
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80, "file info layout");

struct EFI_FILE_SYSTEM_INFO {
  UINT64 Size;
  BOOLEAN ReadOnly;
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  CHAR16 VolumeLabel[1];
};
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16, "file system info layout");
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel) == 36, "file system info layout");

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, const CHAR16* FileName,
                           UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Delete)(EFI_FILE_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* Write)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* GetPosition)(EFI_FILE_PROTOCOL* This, UINT64* Position);
  EFI_STATUS(EFIAPI* SetPosition)(EFI_FILE_PROTOCOL* This, UINT64 Position);
  EFI_STATUS(EFIAPI* GetInfo)(EFI_FILE_PROTOCOL* This, EFI_GUID* InformationType, UINTN* BufferSize,
                              VOID* Buffer);
  EFI_STATUS(EFIAPI* SetInfo)(EFI_FILE_PROTOCOL* This, EFI_GUID* InformationType, UINTN BufferSize,
                              VOID* Buffer);
  EFI_STATUS(EFIAPI* Flush)(EFI_FILE_PROTOCOL* This);
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 0x20, "file layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 0x50, "file layout");

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);
};

// ---------------------------------------------------------------- device path nodes
constexpr UINT8 HW_PCI_DP = 0x01;
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 MSG_SCSI_DP = 0x02;

struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20, "vendor node layout");

// ---------------------------------------------------------------- memory map
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;

// ---------------------------------------------------------------- Legacy BIOS
// The compatibility support module's protocol is a table of 12 functions
// (Int86 to BootUnconventionalDevice). The driver only locates it; the
// stand-in answers every call with EFI_UNSUPPORTED.
constexpr UINTN kLegacyBiosMemberCount = 12;
