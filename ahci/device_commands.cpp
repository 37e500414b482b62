// SPDX-License-Identifier: BSD-2-Clause-Patent
// The fixed commands that discovery sends to a newly found device.

#include "ahci/ahci.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kIdentifyBytes = 512;

constexpr UINT8 kAtaIdentifyDevice = 0xEC;
constexpr UINT8 kAtaIdentifyPacketDevice = 0xA1;
constexpr UINT8 kAtaSetFeatures = 0xEF;
constexpr UINT8 kSetFeaturesTransferMode = 0x03;
constexpr UINT8 kAtaSmart = 0xB0;
constexpr UINT8 kSmartEnableOperations = 0xD8;
constexpr UINT8 kSmartAttributeAutosave = 0xD2;
constexpr UINT8 kSmartAutosaveEnable = 0xF1;
constexpr UINT8 kSmartReturnStatus = 0xDA;
// SMART commands carry this signature in LBA 23:8.
constexpr UINT8 kSmartSignatureLow = 0x4F;
constexpr UINT8 kSmartSignatureHigh = 0xC2;

constexpr UINT32 kWordSmartEnabled = 85;  // bit 0: SMART feature set enabled

EFI_STATUS Identify(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, UINT8 Command, VOID* Buffer) {
  EFI_ATA_COMMAND_BLOCK Block;
  ZeroMem(&Block, sizeof(Block));
  Block.AtaCommand = Command;
  Block.AtaSectorCount = 1;
  return RunPioCommand(PciIo, Areas, Port, 0, nullptr, 0, true, &Block, Buffer, kIdentifyBytes,
                       kDeviceCommandTimeout);
}

EFI_STATUS SendSmart(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, UINT8 Feature, UINT8 Count) {
  EFI_ATA_COMMAND_BLOCK Block;
  ZeroMem(&Block, sizeof(Block));
  Block.AtaCommand = kAtaSmart;
  Block.AtaFeatures = Feature;
  Block.AtaSectorCount = Count;
  Block.AtaCylinderLow = kSmartSignatureLow;
  Block.AtaCylinderHigh = kSmartSignatureHigh;
  return RunNonDataCommand(PciIo, Areas, Port, 0, nullptr, 0, &Block, kDeviceCommandTimeout);
}

}  // namespace

EFI_STATUS IdentifyAtaDevice(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, VOID* Buffer) {
  if (Areas == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  return Identify(PciIo, Areas, Port, kAtaIdentifyDevice, Buffer);
}

EFI_STATUS IdentifyAtapiDevice(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, VOID* Buffer) {
  if (Areas == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  return Identify(PciIo, Areas, Port, kAtaIdentifyPacketDevice, Buffer);
}

EFI_STATUS SetTransferMode(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, UINT32 TransferMode) {
  EFI_ATA_COMMAND_BLOCK Block;
  ZeroMem(&Block, sizeof(Block));
  Block.AtaCommand = kAtaSetFeatures;
  Block.AtaFeatures = kSetFeaturesTransferMode;
  Block.AtaSectorCount = static_cast<UINT8>(TransferMode);
  Block.AtaSectorNumber = static_cast<UINT8>(TransferMode >> 8);
  Block.AtaCylinderLow = static_cast<UINT8>(TransferMode >> 16);
  Block.AtaCylinderHigh = static_cast<UINT8>(TransferMode >> 24);
  return RunNonDataCommand(PciIo, Areas, Port, 0, nullptr, 0, &Block, kDeviceCommandTimeout);
}

void EnableSmart(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, const VOID* IdentifyData) {
  if (IdentifyData == nullptr) return;
  const UINT8* Identify = static_cast<const UINT8*>(IdentifyData);
  if ((IdentifyWord(Identify, kWordSmartEnabled) & 0x01) != 0) return;  // already on

  if (EFI_ERROR(SendSmart(PciIo, Areas, Port, kSmartEnableOperations, 0))) return;
  if (EFI_ERROR(SendSmart(PciIo, Areas, Port, kSmartAttributeAutosave, kSmartAutosaveEnable))) return;
  // The reliability outcome the device reports is not wanted here.
  SendSmart(PciIo, Areas, Port, kSmartReturnStatus, 0);
}
