// SPDX-License-Identifier: BSD-2-Clause-Patent
// A whole simulated board, built one way for every test, fuzz target and
// benchmark: the firmware, the protocols a board provides (the legacy BIOS,
// the PCD service, status codes), the driver loaded through its entry point,
// and RAID-class controllers, each a PCI function on a handle of its own with
// the AHCI model behind BAR 5. Whoever builds one reaches the driver only the
// way firmware and callers do: the driver binding and the installed
// protocols.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/efi.h"
#include "sim/ahci_hba.h"
#include "sim/firmware.h"
#include "sim/pci_function.h"
#include "sim/platform_protocols.h"

namespace sim {

struct BoardOptions {
  // What the PCD service answers for the number of ports the driver serves.
  uint8_t served_ports = 6;
  // Runs the driver's entry point. Without it only the driver's pointers to
  // the system table and boot services are set: for tests that call the
  // AHCI engine below the driver binding.
  bool load_driver = true;
  // PM timer ticks that pass with each read of the timer; 0 leaves the
  // clock's rate as it is. Fuzz targets take coarse steps, so that the
  // driver's longest waits cost little wall time.
  uint64_t ticks_per_timer_read = 0;
};

// One RAID-class controller: the PCI function and its AHCI model, with the
// IDE controller init protocol and a device path beside its PCI I/O.
struct Controller {
  Controller(Firmware& fw, const AhciHbaConfig& config);

  EFI_ATA_PASS_THRU_PROTOCOL* Ata(Firmware& fw) const;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* Scsi(Firmware& fw) const;

  PciFunction pci;
  AhciHba hba;
  IdeControllerInit ide;
  EFI_DEVICE_PATH_PROTOCOL path{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  EFI_HANDLE handle = nullptr;
};

class Board {
 public:
  explicit Board(BoardOptions options = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Controller& AddController(const AhciHbaConfig& config);

  EFI_STATUS Supported(Controller& c) { return binding->Supported(binding, c.handle, nullptr); }
  EFI_STATUS Start(Controller& c) { return binding->Start(binding, c.handle, nullptr); }
  EFI_STATUS Stop(Controller& c) { return binding->Stop(binding, c.handle, 0, nullptr); }

  // The claim on the controller's IDE controller init protocol the driver
  // holds.
  uint32_t Claims(Controller& c);
  // The status codes the driver reported, in order.
  std::vector<EFI_STATUS_CODE_VALUE> ProgressCodes() const;
  // What a Stop left behind on the controller: pool, DMA pages, mappings,
  // the claim, either pass-thru protocol. Empty when nothing was.
  std::vector<std::string> LeftBehind(Controller& c);

  // Declared first: the firmware outlives everything that calls into it.
  Firmware fw;
  LegacyBiosStandIn legacy;
  PcdService pcd;
  StatusCodeRecorder status;
  EFI_HANDLE image = nullptr;
  // What the entry point returned, and the binding it installed.
  EFI_STATUS entry_status = EFI_NOT_STARTED;
  EFI_DRIVER_BINDING_PROTOCOL* binding = nullptr;
  std::vector<std::unique_ptr<Controller>> controllers;
};

// The ATA command block a caller hands the ATA pass-thru: the command, a
// 48-bit LBA, a 16-bit count, the features and the device register.
EFI_ATA_COMMAND_BLOCK AtaBlock(uint8_t command, uint64_t lba = 0, uint16_t count = 0, uint8_t features = 0,
                               uint8_t device = 0x40);

// Command-list and FIS bases other firmware left on a port: distinct for
// each port, 1 KiB and 256-byte aligned, and never mapped for the
// controller.
struct PortBases {
  uint64_t command_list;
  uint64_t fis;
  bool operator==(const PortBases&) const = default;
};
constexpr PortBases ForeignBases(unsigned port) {
  return {0x0000000123456400ull + port * 0x10000ull, 0x0000000FEDCBA000ull + port * 0x10000ull};
}
// The bases a port holds, and writing both.
PortBases BasesOf(AhciHba& hba, unsigned port);
void SetBases(AhciHba& hba, unsigned port, PortBases bases);

}  // namespace sim
