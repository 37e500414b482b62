// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stop and a port that other firmware has half taken over: one of its two
// bases still points at the driver's areas, the other at the owner's own
// memory, and FIS receive (or the engine too) runs. The HBA can still write
// a received FIS into, or fetch a command from, the driver's area, so Stop
// must bring such a port to rest before the areas go back, or keep the
// areas. The owner's next move after Stop (its own command, a slot issued)
// then lands in memory that is still there, or nowhere. The owner is the
// one every sharing test uses (sim/port_owner.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "sim/port_owner.h"
#include "tests/support/platform_rig.h"

namespace {

using rig::Controller;
using rig::Platform;
using sim::AhciHba;

constexpr unsigned kDiskPort = 0;
constexpr uint32_t kRunning = AhciHba::kCmdSt | AhciHba::kCmdCr | AhciHba::kCmdFre | AhciHba::kCmdFr;

uint64_t Base(Controller& c, uint32_t low, uint32_t high) {
  return c.hba.PortRegister(kDiskPort, low) | uint64_t{c.hba.PortRegister(kDiskPort, high)} << 32;
}

struct HalfCase {
  const char* name;
  bool own_list;  // the owner re-pointed PxCLB (else PxFB)
  bool engine;    // and started the engine, not only FIS receive
};

class StopRestTest : public ::testing::TestWithParam<HalfCase> {};

TEST_P(StopRestTest, PortOnOneOfTheDriversBasesRestsOrKeepsTheAreas) {
  const HalfCase& hc = GetParam();
  Platform p(1);
  sim::AhciHbaConfig config;
  config.ports_implemented = 1u << kDiskPort;
  Controller& c = p.AddController(config);
  c.hba.Attach(kDiskPort, std::make_unique<sim::AtaDisk>());
  // The other firmware has the controller decoding and mastering; Stop
  // leaves it so, and the HBA's memory accesses after Stop still happen.
  c.pci.SetCurrentAttributes(EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                             EFI_PCI_IO_ATTRIBUTE_BUS_MASTER);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  ASSERT_EQ(c.hba.PortRegister(kDiskPort, AhciHba::kPxCmd) & kRunning, 0u);

  const uint64_t driver_pages = c.pci.PagesLive();
  // Discovery left the port on the driver's areas.
  const uint64_t driver_list = Base(c, AhciHba::kPxClb, AhciHba::kPxClbu);
  const uint64_t driver_fis = Base(c, AhciHba::kPxFb, AhciHba::kPxFbu);
  {
    sim::PortOwner owner(c, kDiskPort);
    owner.Repoint(hc.own_list ? sim::PortOwner::kListOnly : sim::PortOwner::kFisOnly);
    owner.StartHere(hc.engine);
    ASSERT_NE(c.hba.PortRegister(kDiskPort, AhciHba::kPxCmd) & AhciHba::kCmdFr, 0u);
    if (hc.engine) {
      ASSERT_NE(c.hba.PortRegister(kDiskPort, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u);
    }
    const uint64_t owner_pages = c.pci.PagesLive() - driver_pages;

    EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
    const uint32_t cmd = c.hba.PortRegister(kDiskPort, AhciHba::kPxCmd);
    const bool on_driver_list = (cmd & (AhciHba::kCmdSt | AhciHba::kCmdCr)) != 0 &&
                                Base(c, AhciHba::kPxClb, AhciHba::kPxClbu) == driver_list;
    const bool on_driver_fis = (cmd & (AhciHba::kCmdFre | AhciHba::kCmdFr)) != 0 &&
                               Base(c, AhciHba::kPxFb, AhciHba::kPxFbu) == driver_fis;
    if (on_driver_list || on_driver_fis) {
      EXPECT_EQ(c.pci.PagesLive(), driver_pages + owner_pages)
          << "the port still runs on the driver's areas, which are gone";
      // The owner's next move: a slot issued (the engine started first if
      // it is off), through its own list with the ending FIS into the
      // driver's received-FIS area, or through the driver's command list.
      owner.IssueSlot(0);
    }
    EXPECT_TRUE(c.pci.Errors().empty()) << (c.pci.Errors().empty() ? "" : c.pci.Errors().front());
    for (const std::string& error : c.hba.StrictnessErrors()) ADD_FAILURE() << "HBA: " << error;
    EXPECT_EQ(p.fw.PoolLive(), 0u);
    EXPECT_EQ(p.Claims(c), 0u);
  }
  if (c.pci.PagesLive() == 0) rig::ExpectClean(p, c);
}

INSTANTIATE_TEST_SUITE_P(
    Halves, StopRestTest,
    ::testing::Values(
        // Its own command list, the driver's received-FIS area, FIS receive on.
        HalfCase{"OwnListDriversFisAreaFisReceiveOn", true, false},
        HalfCase{"OwnListDriversFisAreaEngineOn", true, true},
        // Its own received-FIS area, the driver's command list, the engine on.
        HalfCase{"OwnFisAreaDriversListEngineOn", false, true}),
    [](const ::testing::TestParamInfo<HalfCase>& info) { return info.param.name; });

}  // namespace
