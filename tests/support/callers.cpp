// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tests/support/callers.h"

#include <cstring>

#include "tests/support/engine_fixture.h"

namespace callers {

EFI_STATUS Ata(EFI_ATA_PASS_THRU_PROTOCOL* ata, UINT16 port, const AtaRequest& r, DeviceRegister device) {
  EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(r.command, r.lba, static_cast<uint16_t>(r.sectors), r.features, 0x40);
  if (device == DeviceRegister::kLba28InDevice &&
      (r.command == 0x20 || r.command == 0x30 || r.command == 0xC8 || r.command == 0xCA)) {
    acb.AtaDeviceHead = static_cast<UINT8>(0x40 | ((r.lba >> 24) & 0x0F));
    acb.AtaSectorNumberExp = 0;
  }
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Asb = r.asb;
  packet.Acb = &acb;
  packet.Timeout = kTimeout;
  packet.InDataBuffer = r.in;
  packet.OutDataBuffer = r.out;
  if (r.in != nullptr) packet.InTransferLength = r.bytes;
  if (r.out != nullptr) packet.OutTransferLength = r.bytes;
  packet.Protocol = r.protocol;
  packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES | EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT;
  return ata->PassThru(ata, port, 0, &packet, nullptr);
}

ScsiResult Scsi(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi, UINT8 port, std::vector<UINT8> cdb, void* in,
                UINT32 in_bytes, UINT64 timeout) {
  UINT8 target[16];
  std::memset(target, 0xFF, sizeof(target));
  target[0] = port;
  target[1] = 0;
  alignas(8) UINT8 cdb_bytes[16] = {};
  std::memcpy(cdb_bytes, cdb.data(), cdb.size());
  ScsiResult r{};
  r.packet.Timeout = timeout != 0 ? timeout : kTimeout;
  r.packet.InDataBuffer = in;
  r.packet.InTransferLength = in_bytes;
  r.packet.Cdb = cdb_bytes;
  r.packet.CdbLength = static_cast<UINT8>(cdb.size());
  r.packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
  r.status = scsi->PassThru(scsi, target, 0, &r.packet, nullptr);
  return r;
}

std::vector<UINT8> Read10(UINT32 lba, UINT16 blocks) {
  return {0x28, 0, UINT8(lba >> 24), UINT8(lba >> 16), UINT8(lba >> 8), UINT8(lba), 0, UINT8(blocks >> 8),
          UINT8(blocks), 0};
}

std::vector<UINT16> AtaPorts(EFI_ATA_PASS_THRU_PROTOCOL* ata) {
  std::vector<UINT16> ports;
  if (ata == nullptr) return ports;
  UINT16 port = 0xFFFF;
  while (ata->GetNextPort(ata, &port) == EFI_SUCCESS) ports.push_back(port);
  return ports;
}

std::vector<UINT8> ScsiTargets(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi, Luns luns) {
  std::vector<UINT8> targets;
  if (scsi == nullptr) return targets;
  UINT8 buffer[16];
  std::memset(buffer, 0xFF, sizeof(buffer));
  UINT8* target = buffer;
  UINT64 lun = 0;
  while (scsi->GetNextTargetLun(scsi, &target, &lun) == EFI_SUCCESS) {
    if (luns == Luns::kExpectZero) {
      EXPECT_EQ(lun, 0u);
    }
    targets.push_back(buffer[0]);
  }
  return targets;
}

void ExpectPortIdle(rig::Controller& c, unsigned port) {
  uint32_t cmd = c.hba.PortRegister(port, sim::AhciHba::kPxCmd);
  EXPECT_EQ(cmd & (sim::AhciHba::kCmdSt | sim::AhciHba::kCmdCr | sim::AhciHba::kCmdFre | sim::AhciHba::kCmdFr), 0u)
      << "port " << port << " PxCMD " << std::hex << cmd;
}

}  // namespace callers
