// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug image's lines about devices and commands (see
// platform/debug_log.h). Declared in the debug builds only.
#pragma once

#include "platform/debug_log.h"
#include "platform/efi_protocols.h"

#if DRIVER_DEBUG_LOG

// "Ultra DMA", "multiword DMA", "PIO flow control" or "PIO default" for a
// SET FEATURES transfer-mode byte.
const CHAR8* TransferModeFamily(UINT8 Mode);

// What IDENTIFY (PACKET) DEVICE said: model, and for a disk its capacity.
void LogIdentifiedDevice(UINT8 Port, bool Atapi, const UINT8* Identify);

// One line for a command that did not succeed: the command (and the packet
// command's operation code), how it ran, the result, PxTFD when it was read,
// and the ending registers handed back in Asb.
void LogFailedCommand(UINT8 Port, const EFI_ATA_COMMAND_BLOCK* Block, const UINT8* Cdb, bool HasData, bool Read,
                      bool PioDataIn, EFI_STATUS Status, bool TaskFileRead, UINT32 TaskFile,
                      const EFI_ATA_STATUS_BLOCK* Asb);

#endif
