// SPDX-License-Identifier: BSD-2-Clause-Patent
// The two pass-thru protocols published on every managed controller.
#pragma once

#include "ahci/ahci.h"
#include "platform/efi.h"
#include "platform/efi_protocols.h"

// ATA pass-thru members.
// The statuses after which a request was not carried out at all: the
// caller may send the very same packet again, so it keeps what it held.
inline bool NotCarriedOut(EFI_STATUS Status) {
  return Status == EFI_INVALID_PARAMETER || Status == EFI_UNSUPPORTED || Status == EFI_NOT_READY;
}

EFI_STATUS EFIAPI AtaPassThruPassThru(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port, UINT16 PortMultiplierPort,
                                      EFI_ATA_PASS_THRU_COMMAND_PACKET* Packet, EFI_EVENT Event);
EFI_STATUS EFIAPI AtaPassThruGetNextPort(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16* Port);
EFI_STATUS EFIAPI AtaPassThruGetNextDevice(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port,
                                           UINT16* PortMultiplierPort);
EFI_STATUS EFIAPI AtaPassThruBuildDevicePath(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port,
                                             UINT16 PortMultiplierPort, EFI_DEVICE_PATH_PROTOCOL** DevicePath);
EFI_STATUS EFIAPI AtaPassThruGetDevice(EFI_ATA_PASS_THRU_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                       UINT16* Port, UINT16* PortMultiplierPort);

// The four reset members: each ignores its arguments and answers
// EFI_UNSUPPORTED.
EFI_STATUS EFIAPI AtaPassThruResetPort(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port);
EFI_STATUS EFIAPI AtaPassThruResetDevice(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port, UINT16 PortMultiplierPort);
EFI_STATUS EFIAPI ExtScsiPassThruResetChannel(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This);
EFI_STATUS EFIAPI ExtScsiPassThruResetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun);

// Extended SCSI pass-thru members.
EFI_STATUS EFIAPI ExtScsiPassThruPassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                                          EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, EFI_EVENT Event);
EFI_STATUS EFIAPI ExtScsiPassThruGetNextTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** Target,
                                                  UINT64* Lun);
EFI_STATUS EFIAPI ExtScsiPassThruBuildDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                                                 EFI_DEVICE_PATH_PROTOCOL** DevicePath);
EFI_STATUS EFIAPI ExtScsiPassThruGetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                              EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT8** Target, UINT64* Lun);
EFI_STATUS EFIAPI ExtScsiPassThruGetNextTarget(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** Target);

// Runs one SCSI request as an ATA PACKET command, reading for
// DataDirection read and writing otherwise (PassThru lets no other
// direction through); with Sharing the port is borrowed around the command,
// and Transferred receives the bytes moved (see RunPioCommand).
EFI_STATUS RunPacketCommand(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, UINT8 PortMultiplier,
                            EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, PORT_SHARING* Sharing,
                            UINT32* Transferred = nullptr);
