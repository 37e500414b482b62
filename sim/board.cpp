// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/board.h"

#include "driver/driver.h"
#include "platform/platform.h"

namespace sim {

namespace {

// The clock and the timer start afresh, before any model schedules on them.
void FreshClock(uint64_t ticks_per_timer_read) {
  // A rate of 0 skips SetTicksPerRead, so the clock keeps whatever rate it has after the reset; a
  // nonzero rate is applied to the fresh clock.
  Clock().Reset();
  if (ticks_per_timer_read != 0) Clock().SetTicksPerRead(ticks_per_timer_read);
  ResetPmTimer();
}

}  // namespace

// The struct declares pci before hba, so pci is already constructed when the initializer hands it
// to the AHCI model.
Controller::Controller(Firmware& fw, const AhciHbaConfig& config) : hba(pci, Clock(), config) {
  pci.SetBar5(&hba);
  pci.SetEnforceDecoding(true);
  // The handle starts with the device path, IDE controller init and PCI I/O protocols only; the
  // pass-thru protocols that Ata() and Scsi() look up are not installed here.
  handle = fw.CreateHandle({{&kDevicePathProtocolGuid, &path},
                            {&kIdeControllerInitProtocolGuid, ide.Protocol()},
                            {&kPciIoProtocolGuid, pci.Protocol()}});
}

EFI_ATA_PASS_THRU_PROTOCOL* Controller::Ata(Firmware& fw) const {
  // Firmware::Interface answers null for a dead handle or an absent protocol, so this is null
  // until a pass-thru is installed on the handle, and null again after it is removed.
  return static_cast<EFI_ATA_PASS_THRU_PROTOCOL*>(fw.Interface(handle, kAtaPassThruProtocolGuid));
}

EFI_EXT_SCSI_PASS_THRU_PROTOCOL* Controller::Scsi(Firmware& fw) const {
  return static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(fw.Interface(handle, kExtScsiPassThruProtocolGuid));
}

Board::Board(BoardOptions options) : pcd(options.served_ports) {
  FreshClock(options.ticks_per_timer_read);
  // The driver finds these on its first use of each.
  gStatusCode = nullptr;
  gPcd = nullptr;
  // A pinned handle stays live with no protocols on it, which lets the entry point install its
  // binding on it.
  image = fw.NewImageHandle();
  fw.CreateHandle({{&kLegacyBiosProtocolGuid, legacy.Protocol()}});
  fw.CreateHandle({{&kPcdProtocolGuid, pcd.Protocol()}});
  fw.CreateHandle({{&kStatusCodeRuntimeProtocolGuid, status.Protocol()}});
  // Without the driver, binding stays null, so Supported, Start and Stop must not be called on
  // such a board.
  if (!options.load_driver) {
    gST = fw.SystemTable();
    gBS = fw.BootServices();
    return;
  }
  // The status is only stored; the binding lookup below runs whatever it was, and yields null if
  // nothing was installed on the image.
  entry_status = DriverEntryPoint(image, fw.SystemTable());
  binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(fw.Interface(image, kDriverBindingProtocolGuid));
}

Board::~Board() {
  // Events of the HBA models refer to them; none may outlive them.
  controllers.clear();
  Clock().Reset();
  // Nothing of the driver's may point into a firmware that is gone.
  if (gBS == fw.BootServices()) {
    gST = nullptr;
    gBS = nullptr;
    gPcd = nullptr;
    gStatusCode = nullptr;
  }
}

Controller& Board::AddController(const AhciHbaConfig& config) {
  // Each Controller lives in its own heap block, so the returned reference and the pointers its
  // handle's protocols hold stay valid as the vector grows.
  controllers.push_back(std::make_unique<Controller>(fw, config));
  return *controllers.back();
}

uint32_t Board::Claims(Controller& c) {
  // Sums open_count over the image's records opened with exactly EFI_OPEN_PROTOCOL_BY_DRIVER; an
  // open with extra attribute bits is not counted.
  return fw.OpenCount(c.handle, kIdeControllerInitProtocolGuid, image, EFI_OPEN_PROTOCOL_BY_DRIVER);
}

std::vector<EFI_STATUS_CODE_VALUE> Board::ProgressCodes() const {
  std::vector<EFI_STATUS_CODE_VALUE> values;
  for (const auto& r : status.Records()) values.push_back(r.value);
  return values;
}

std::vector<std::string> Board::LeftBehind(Controller& c) {
  std::vector<std::string> left;
  if (fw.PoolLive() != 0) left.push_back(std::to_string(fw.PoolLive()) + " pool blocks left");
  if (c.pci.PagesLive() != 0) left.push_back(std::to_string(c.pci.PagesLive()) + " DMA pages left");
  if (c.pci.MappingsLive() != 0) left.push_back(std::to_string(c.pci.MappingsLive()) + " mappings left");
  if (Claims(c) != 0) left.push_back("claim on the controller still held");
  if (fw.HasProtocol(c.handle, kAtaPassThruProtocolGuid)) left.push_back("ATA pass-thru still installed");
  if (fw.HasProtocol(c.handle, kExtScsiPassThruProtocolGuid)) left.push_back("SCSI pass-thru still installed");
  return left;
}

// The LBA goes out one byte per register, low byte first: 0x123456789A gives SectorNumber 0x9A,
// CylinderLow 0x78, CylinderHigh 0x56, SectorNumberExp 0x34, CylinderLowExp 0x12 and
// CylinderHighExp 0, and bits above 47 are dropped. A count of 0x0102 gives SectorCount 0x02 and
// SectorCountExp 0x01.
EFI_ATA_COMMAND_BLOCK AtaBlock(uint8_t command, uint64_t lba, uint16_t count, uint8_t features, uint8_t device) {
  EFI_ATA_COMMAND_BLOCK block{};
  block.AtaCommand = command;
  block.AtaFeatures = features;
  block.AtaSectorNumber = static_cast<uint8_t>(lba);
  block.AtaCylinderLow = static_cast<uint8_t>(lba >> 8);
  block.AtaCylinderHigh = static_cast<uint8_t>(lba >> 16);
  block.AtaSectorNumberExp = static_cast<uint8_t>(lba >> 24);
  block.AtaCylinderLowExp = static_cast<uint8_t>(lba >> 32);
  block.AtaCylinderHighExp = static_cast<uint8_t>(lba >> 40);
  block.AtaSectorCount = static_cast<uint8_t>(count);
  block.AtaSectorCountExp = static_cast<uint8_t>(count >> 8);
  block.AtaDeviceHead = device;
  return block;
}

PortBases BasesOf(AhciHba& hba, unsigned port) {
  auto pair = [&](uint32_t low, uint32_t high) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined;
    // high 0x1 and low 0x23456400 give 0x123456400.
    return hba.PortRegister(port, low) | static_cast<uint64_t>(hba.PortRegister(port, high)) << 32;
  };
  return {pair(AhciHba::kPxClb, AhciHba::kPxClbu), pair(AhciHba::kPxFb, AhciHba::kPxFbu)};
}

void SetBases(AhciHba& hba, unsigned port, PortBases bases) {
  // Each base is split into its low and high 32-bit registers: ForeignBases(1) writes 0x23466400
  // and 0x1 for the command list, and 0xEDCCA000 and 0xF for the FIS.
  hba.Write32(AhciHba::PortOffset(port, AhciHba::kPxClb), static_cast<uint32_t>(bases.command_list));
  hba.Write32(AhciHba::PortOffset(port, AhciHba::kPxClbu), static_cast<uint32_t>(bases.command_list >> 32));
  hba.Write32(AhciHba::PortOffset(port, AhciHba::kPxFb), static_cast<uint32_t>(bases.fis));
  hba.Write32(AhciHba::PortOffset(port, AhciHba::kPxFbu), static_cast<uint32_t>(bases.fis >> 32));
}

}  // namespace sim
