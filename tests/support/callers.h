// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the scenario tests send through the installed protocols, built the
// way a firmware caller builds it: ATA pass-thru requests, SCSI requests
// with a READ data direction, and the walks over the ports and targets the
// protocols report.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/driver.h"
#include "tests/support/platform_rig.h"

namespace callers {

constexpr UINT64 kTimeout = 30000000;  // 3 s

struct AtaRequest {
  UINT8 protocol;
  UINT8 command;
  UINT64 lba = 0;
  UINT32 sectors = 0;
  void* in = nullptr;
  void* out = nullptr;
  UINT32 bytes = 0;
  EFI_ATA_STATUS_BLOCK* asb = nullptr;
  UINT8 features = 0;
};

// How the device register of a request is filled: the LBA bit alone, or,
// for the 28-bit commands (READ/WRITE SECTORS, READ/WRITE DMA), the LBA bit
// with LBA 27:24 in its low nibble and no upper LBA bytes.
enum class DeviceRegister { kLbaBit, kLba28InDevice };

// One ATA pass-thru request with a three-second Timeout, its transfer
// length counted in bytes.
EFI_STATUS Ata(EFI_ATA_PASS_THRU_PROTOCOL* ata, UINT16 port, const AtaRequest& r, DeviceRegister device);

struct ScsiResult {
  EFI_STATUS status;
  // The packet as the driver left it (its CDB pointer no longer valid).
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet;
};

// One SCSI request, data in (or none), to LUN 0 of the target on `port`.
ScsiResult Scsi(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi, UINT8 port, std::vector<UINT8> cdb, void* in,
                UINT32 in_bytes, UINT64 timeout = 0);

std::vector<UINT8> Read10(UINT32 lba, UINT16 blocks);

// The ports GetNextPort reports (none without a protocol).
std::vector<UINT16> AtaPorts(EFI_ATA_PASS_THRU_PROTOCOL* ata);

enum class Luns { kAny, kExpectZero };
// The first target byte of every target GetNextTargetLun reports (none
// without a protocol); with kExpectZero each LUN it reports is checked to
// be 0.
std::vector<UINT8> ScsiTargets(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi, Luns luns = Luns::kAny);

// The port is idle after every command: engine stopped, FIS receive off.
void ExpectPortIdle(rig::Controller& c, unsigned port);

}  // namespace callers
