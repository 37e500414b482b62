// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SATA device-path node that both pass-thru protocols build and accept,
// and the device-list lookup they share.
#pragma once

#include "driver/driver.h"
#include "platform/efi.h"
#include "platform/efi_protocols.h"

constexpr UINT16 kSataNodeLength = sizeof(SATA_DEVICE_PATH);  // 10 bytes
constexpr UINT16 kAtapiNodeLength = 8;

// A new standalone SATA node (no end node follows it) in boot-services pool,
// owned by the caller; null when the pool is exhausted.
EFI_DEVICE_PATH_PROTOCOL* BuildSataNode(UINT16 Port, UINT16 PortMultiplierPort);

// True for a node this driver can translate: a messaging node of sub-type
// SATA or ATAPI, 8 or 10 bytes long, in any pairing. Both are read with the
// SATA layout: port at bytes 4-5, port-multiplier port at 6-7, and, in a
// 10-byte node only, the logical unit at 8-9.
BOOLEAN IsAcceptedDeviceNode(const EFI_DEVICE_PATH_PROTOCOL* Node);
UINT16 DeviceNodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node);
UINT16 DeviceNodeWord(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT32 Offset);

// The first device of the given kind at (Port, PortMultiplierPort), walking
// the list from its head; null when there is none.
ATTACHED_DEVICE* FindAttachedDevice(CONTROLLER_CONTEXT* Context, UINT32 Kind, UINT16 Port,
                                    UINT16 PortMultiplierPort);
