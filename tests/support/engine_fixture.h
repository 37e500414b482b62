// Shared set-up for the AHCI engine tests: a simulated firmware with a PCD
// service, one simulated PCI function, and the driver's globals pointed at
// them. The HBA-backed fixture adds the AHCI model behind BAR 5.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ahci/ahci.h"
#include "platform/platform.h"
#include "sim/firmware.h"
#include "sim/pci_function.h"
#include "sim/platform_protocols.h"

namespace enginetest {

// Firmware + PCI function, globals set, nothing allocated yet.
class PlatformFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Every page and mapping the driver took has been given back, and neither
  // the PCI function nor the firmware saw misuse.
  void ExpectLedgersEmpty();

  EFI_PCI_IO_PROTOCOL* PciIo() { return pci_.Protocol(); }

  // ServedPortCount as the PCD service answers it (8 unless a test sets it).
  void SetServedPorts(uint8_t count) { pcd_.SetServedPortCount(count); }

  sim::Firmware fw_;
  sim::PcdService pcd_{8};
  sim::PciFunction pci_;
};

// Little-endian reads and writes into host memory by address.
inline uint32_t Peek32(uint64_t host_address) {
  uint32_t value;
  __builtin_memcpy(&value, reinterpret_cast<const void*>(host_address), 4);
  return value;
}
inline void Poke32(uint64_t host_address, uint32_t value) {
  __builtin_memcpy(reinterpret_cast<void*>(host_address), &value, 4);
}

EFI_ATA_COMMAND_BLOCK AtaBlock(uint8_t command, uint64_t lba = 0, uint16_t count = 0, uint8_t features = 0,
                               uint8_t device = 0x40);

}  // namespace enginetest
