// SPDX-License-Identifier: BSD-2-Clause-Patent
// Shared set-up for the AHCI engine tests: a simulated firmware with a PCD
// service, one simulated PCI function, and the driver's globals pointed at
// them. The HBA-backed fixture adds the AHCI model behind BAR 5.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ahci/ahci.h"
#include "platform/platform.h"
#include "sim/ahci_hba.h"
#include "sim/ata_disk.h"
#include "sim/atapi_cdrom.h"
#include "sim/board.h"
#include "sim/firmware.h"
#include "sim/pci_function.h"
#include "sim/platform_protocols.h"

namespace enginetest {

// The simulated board without the driver loaded (the driver's pointers to
// the firmware set, nothing allocated yet) and one PCI function of its own,
// below any driver binding.
class PlatformFixture : public ::testing::Test {
 protected:
  // Every page and mapping the driver took has been given back, and neither
  // the PCI function nor the firmware saw misuse.
  void ExpectLedgersEmpty();

  EFI_PCI_IO_PROTOCOL* PciIo() { return pci_.Protocol(); }

  // ServedPortCount as the PCD service answers it (8 unless a test sets it).
  void SetServedPorts(uint8_t count) { pcd_.SetServedPortCount(count); }

  // The AHCI model behind the PCI function's BAR 5, and taking it away
  // again: each strictness error it saw fails the test.
  sim::AhciHba& PlaceHba(const sim::AhciHbaConfig& config);
  void RemoveHba();

  sim::Board board_{{.served_ports = 8, .load_driver = false}};
  sim::Firmware& fw_ = board_.fw;
  sim::PcdService& pcd_ = board_.pcd;
  sim::PciFunction pci_;
  std::unique_ptr<sim::AhciHba> hba_;
};

// The AHCI model behind BAR 5 with devices on its ports, and the driver's DMA
// areas. Start() prepares the ports as discovery leaves them: GHC.AE on,
// PxCLB/PxFB pointing at the driver's areas, the device's signature received,
// FIS receive and the engine off.
class EngineHbaFixture : public PlatformFixture {
 protected:
  void TearDown() override;

  // The HBA; made with these settings on first use unless a test calls this
  // first. Eight ports implemented by default, as many as are served.
  sim::AhciHba& Hba(sim::AhciHbaConfig config = {.ports_implemented = 0xFF});
  sim::AtaDisk* AddDisk(uint8_t port, sim::AtaDiskConfig config = {}, sim::PortConfig port_config = {});
  sim::AtapiCdrom* AddCdrom(uint8_t port, sim::AtapiCdromConfig config = {}, sim::PortConfig port_config = {});
  void Start();

  uint32_t PortReg(uint8_t port, uint32_t reg) { return Hba().PortRegister(port, reg); }
  // ST, CR, FRE and FR all clear, and no buffer left mapped.
  void ExpectPortIdle(uint8_t port);
  // The strictness errors the HBA saw, once; the list is cleared.
  std::vector<std::string> TakeStrictnessErrors();

  AHCI_DMA_AREAS areas_{};
  std::vector<uint8_t> attached_;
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

using sim::AtaBlock;

}  // namespace enginetest
