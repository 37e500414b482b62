// A whole simulated platform around one driver instance: firmware, a RAID
// controller (PCI function + AHCI HBA model with devices), and the platform
// protocols a board provides. Tests reach the driver only the way firmware
// and callers do: the entry point, the driver binding and the installed
// protocols.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/driver.h"
#include "platform/platform.h"
#include "sim/ahci_hba.h"
#include "sim/ata_disk.h"
#include "sim/atapi_cdrom.h"
#include "sim/firmware.h"
#include "sim/pci_function.h"
#include "sim/platform_protocols.h"

namespace rig {

// One RAID-class controller with its own HBA model.
struct Controller {
  Controller(sim::Firmware& fw, sim::AhciHbaConfig config)
      : hba(pci, sim::Clock(), config) {
    pci.SetBar5(&hba);
    pci.SetEnforceDecoding(true);
    handle = fw.CreateHandle({{&kDevicePathProtocolGuid, &path},
                              {&kIdeControllerInitProtocolGuid, ide.Protocol()},
                              {&kPciIoProtocolGuid, pci.Protocol()}});
  }

  EFI_ATA_PASS_THRU_PROTOCOL* Ata(sim::Firmware& fw) const {
    return static_cast<EFI_ATA_PASS_THRU_PROTOCOL*>(fw.Interface(handle, kAtaPassThruProtocolGuid));
  }
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* Scsi(sim::Firmware& fw) const {
    return static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(fw.Interface(handle, kExtScsiPassThruProtocolGuid));
  }

  sim::PciFunction pci;
  sim::AhciHba hba;
  sim::IdeControllerInit ide;
  EFI_DEVICE_PATH_PROTOCOL path{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  EFI_HANDLE handle = nullptr;
};

class Platform {
 public:
  explicit Platform(uint8_t served_ports = 6) : pcd(served_ports) {
    sim::Clock().Reset();
    sim::ResetPmTimer();
    gStatusCode = nullptr;
    gPcd = nullptr;
    image = fw.NewImageHandle();
    fw.CreateHandle({{&kLegacyBiosProtocolGuid, legacy.Protocol()}});
    fw.CreateHandle({{&kPcdProtocolGuid, pcd.Protocol()}});
    fw.CreateHandle({{&kStatusCodeRuntimeProtocolGuid, status.Protocol()}});
    EXPECT_EQ(DriverEntryPoint(image, fw.SystemTable()), EFI_SUCCESS);
    binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(fw.Interface(image, kDriverBindingProtocolGuid));
  }

  Controller& AddController(sim::AhciHbaConfig config) {
    controllers.push_back(std::make_unique<Controller>(fw, config));
    return *controllers.back();
  }

  EFI_STATUS Supported(Controller& c) { return binding->Supported(binding, c.handle, nullptr); }
  EFI_STATUS Start(Controller& c) { return binding->Start(binding, c.handle, nullptr); }
  EFI_STATUS Stop(Controller& c) { return binding->Stop(binding, c.handle, 0, nullptr); }

  // The IDE controller init claim this driver holds on a controller.
  uint32_t Claims(Controller& c) {
    return fw.OpenCount(c.handle, kIdeControllerInitProtocolGuid, image, EFI_OPEN_PROTOCOL_BY_DRIVER);
  }

  std::vector<EFI_STATUS_CODE_VALUE> ProgressCodes() const {
    std::vector<EFI_STATUS_CODE_VALUE> values;
    for (const auto& r : status.Records()) values.push_back(r.value);
    return values;
  }

  // Declared first: the firmware outlives everything that calls into it.
  sim::Firmware fw;
  sim::LegacyBiosStandIn legacy;
  sim::PcdService pcd;
  sim::StatusCodeRecorder status;
  EFI_HANDLE image = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL* binding = nullptr;
  std::vector<std::unique_ptr<Controller>> controllers;
};

// Every ledger of the platform is empty and nothing was misused.
inline void ExpectClean(Platform& p, Controller& c) {
  EXPECT_EQ(p.fw.PoolLive(), 0u) << "pool blocks left";
  EXPECT_EQ(c.pci.PagesLive(), 0u) << "DMA pages left";
  EXPECT_EQ(c.pci.MappingsLive(), 0u) << "mappings left";
  EXPECT_EQ(p.Claims(c), 0u) << "claim still held";
  EXPECT_FALSE(p.fw.HasProtocol(c.handle, kAtaPassThruProtocolGuid));
  EXPECT_FALSE(p.fw.HasProtocol(c.handle, kExtScsiPassThruProtocolGuid));
  EXPECT_TRUE(p.fw.Errors().empty()) << (p.fw.Errors().empty() ? "" : p.fw.Errors().front());
  EXPECT_TRUE(c.pci.Errors().empty()) << (c.pci.Errors().empty() ? "" : c.pci.Errors().front());
}

}  // namespace rig
