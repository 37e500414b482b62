// SPDX-License-Identifier: BSD-2-Clause-Patent
// Shared set-up for the pass-thru protocol tests: a controller context made
// from the driver's template with hand-made device entries, and, for tests
// that send commands, the simulated AHCI HBA with real device models behind
// the simulated PCI function.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/driver.h"
#include "passthru/passthru.h"
#include "sim/ahci_hba.h"
#include "sim/ata_disk.h"
#include "sim/atapi_cdrom.h"
#include "tests/support/engine_fixture.h"

namespace passthrutest {

using Identify = std::array<uint8_t, 512>;

// IDENTIFY DEVICE data with the two things the ATA pass-thru reads: word 83
// and the 48-bit highest LBA in words 100-103.
Identify DiskIdentify(uint16_t word83, uint64_t max_lba48);
// IDENTIFY PACKET DEVICE data with a recognisable pattern in every byte.
Identify CdromIdentify(uint8_t seed);

// Sixteen target bytes: port, port-multiplier port, then fourteen 0xFF.
std::array<uint8_t, 16> TargetOf(uint8_t port, uint8_t multiplier = 0);
std::array<uint8_t, 16> StartTarget();

// Fills `context` the way Start sets one up: the driver's template, the
// Mode pointers, an empty device list and the controller's PCI I/O.
// `sharing` receives the context's port-sharing records, all free.
void InitContext(CONTROLLER_CONTEXT& context, EFI_PCI_IO_PROTOCOL* pci_io, PORT_SHARING* sharing);

// A context as Start makes it (template copy, Mode pointers, empty device
// list) with the driver's globals pointed at the simulated firmware and the
// PCI I/O of the simulated function. No DMA areas and no HBA: a request
// that gets as far as the port shows up as an MMIO access.
class ContextFixture : public enginetest::PlatformFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  void AddDevice(uint16_t port, uint32_t kind, const Identify& identify);
  EFI_ATA_PASS_THRU_PROTOCOL* Ata() { return &context_.AtaPassThru; }
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* Scsi() { return &context_.ExtScsiPassThru; }
  // Register accesses through BAR 5 so far (reads and writes).
  uint64_t MmioAccesses() const { return pci_.MmioReads() + pci_.MmioWrites(); }
  // The bytes of a device-path node, and FreePool of it.
  static std::vector<uint8_t> NodeBytes(const EFI_DEVICE_PATH_PROTOCOL* node, size_t length);
  void FreeNode(EFI_DEVICE_PATH_PROTOCOL* node);

  CONTROLLER_CONTEXT context_{};
  PORT_SHARING sharing_{};
};

// The context on a real (simulated) controller: HBA with ports 0-7
// implemented, DMA areas allocated as discovery would, and each attached
// device's port pointed at them, its signature received and FIS receive off
// again. Devices are entered in the context with their own IDENTIFY data
// unless a test passes other data.
class PassThruHbaFixture : public ContextFixture {
 protected:
  void SetUp() override;
  // The HBA a test wants; ports 0-7 implemented unless it says otherwise.
  virtual sim::AhciHbaConfig HbaConfig() const { return {.ports_implemented = 0xFF}; }
  void TearDown() override;

  sim::AtaDisk* AttachDisk(unsigned port, sim::AtaDiskConfig config = {}, sim::PortConfig port_config = {});
  sim::AtapiCdrom* AttachCdrom(unsigned port, sim::AtapiCdromConfig config = {}, sim::PortConfig port_config = {});
  // Attaches a disk whose device entry carries `identify` instead of the
  // disk's own data (the driver sizes its limits from the entry).
  sim::AtaDisk* AttachDiskWithEntry(unsigned port, const Identify& identify);

  // Other firmware's command-list and FIS base values on the port, as found
  // before a request and due back after it.
  void SetForeignBases(unsigned port);
  void ExpectForeignBases(unsigned port);

  uint64_t CommandsOn(unsigned port) const { return hba_->CommandCount(port); }

 private:
  void BringUp(unsigned port);
};

}  // namespace passthrutest
