// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stop and a port that other firmware has half taken over: one of its two
// bases still points at the driver's areas, the other at the owner's own
// memory, and FIS receive (or the engine too) runs. The HBA can still write
// a received FIS into, or fetch a command from, the driver's area, so Stop
// must bring such a port to rest before the areas go back, or keep the
// areas. The owner's next move after Stop (its own command, a slot issued)
// then lands in memory that is still there, or nowhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/platform_rig.h"

namespace {

using rig::Controller;
using rig::Platform;
using sim::AhciHba;

constexpr unsigned kDiskPort = 0;
constexpr uint32_t kRunning = AhciHba::kCmdSt | AhciHba::kCmdCr | AhciHba::kCmdFre | AhciHba::kCmdFr;

// The other firmware's memory on the controller: a command list at 0, a
// received-FIS area at 400h and a command table at 800h, holding one FLUSH
// CACHE (no data) in slot 0.
class Owner {
 public:
  static constexpr uint64_t kList = 0x000, kFis = 0x400, kTable = 0x800;

  Owner(EFI_PCI_IO_PROTOCOL* pci, AhciHba& hba) : pci_(pci), hba_(hba) {
    EXPECT_EQ(pci_->AllocateBuffer(pci_, AllocateAnyPages, EfiBootServicesData, 1, &host_, 0), EFI_SUCCESS);
    std::memset(host_, 0, 4096);
    UINTN bytes = 4096;
    EFI_PHYSICAL_ADDRESS device = 0;
    EXPECT_EQ(pci_->Map(pci_, EfiPciIoOperationBusMasterCommonBuffer, host_, &bytes, &device, &mapping_),
              EFI_SUCCESS);
    device_ = device;
    auto* memory = static_cast<uint8_t*>(host_);
    const uint8_t fis[20] = {0x27, 0x80, sim::ata::kCmdFlushCache, 0, 0, 0, 0, 0x40};
    std::memcpy(memory + kTable, fis, sizeof(fis));
    const uint32_t header[8] = {5, 0, static_cast<uint32_t>(device_ + kTable),
                                static_cast<uint32_t>((device_ + kTable) >> 32)};
    std::memcpy(memory + kList, header, sizeof(header));
  }
  ~Owner() {
    pci_->Unmap(pci_, mapping_);
    pci_->FreeBuffer(pci_, 1, host_);
  }

  void PointList() { WritePair(AhciHba::kPxClb, AhciHba::kPxClbu, device_ + kList); }
  void PointFis() { WritePair(AhciHba::kPxFb, AhciHba::kPxFbu, device_ + kFis); }
  // Sets a PxCMD bit and lets virtual time run until the HBA shows the
  // bit that follows it.
  void Switch(uint32_t bit, uint32_t follows) {
    hba_.Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxCmd), Cmd() | bit);
    for (int i = 0; i < 100 && (Cmd() & follows) == 0; ++i) sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
    EXPECT_NE(Cmd() & follows, 0u);
  }
  // Issues slot 0 (starting the engine first if it is off, as its code
  // does) and lets 10 ms of virtual time run.
  void Issue() {
    if ((Cmd() & AhciHba::kCmdSt) == 0) Switch(AhciHba::kCmdSt, AhciHba::kCmdCr);
    hba_.Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxCi), 1);
    sim::Clock().Advance(sim::VirtualClock::Microseconds(10000));
  }
  uint32_t Cmd() const { return hba_.PortRegister(kDiskPort, AhciHba::kPxCmd); }

 private:
  void WritePair(uint32_t low, uint32_t high, uint64_t value) {
    hba_.Write32(AhciHba::PortOffset(kDiskPort, low), static_cast<uint32_t>(value));
    hba_.Write32(AhciHba::PortOffset(kDiskPort, high), static_cast<uint32_t>(value >> 32));
  }

  EFI_PCI_IO_PROTOCOL* pci_;
  AhciHba& hba_;
  VOID* host_ = nullptr;
  VOID* mapping_ = nullptr;
  uint64_t device_ = 0;
};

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
    Owner owner(c.pci.Protocol(), c.hba);
    if (hc.own_list) {
      owner.PointList();
    } else {
      owner.PointFis();
    }
    owner.Switch(AhciHba::kCmdFre, AhciHba::kCmdFr);
    if (hc.engine) owner.Switch(AhciHba::kCmdSt, AhciHba::kCmdCr);

    EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
    const uint32_t cmd = owner.Cmd();
    const bool on_driver_list = (cmd & (AhciHba::kCmdSt | AhciHba::kCmdCr)) != 0 &&
                                Base(c, AhciHba::kPxClb, AhciHba::kPxClbu) == driver_list;
    const bool on_driver_fis = (cmd & (AhciHba::kCmdFre | AhciHba::kCmdFr)) != 0 &&
                               Base(c, AhciHba::kPxFb, AhciHba::kPxFbu) == driver_fis;
    if (on_driver_list || on_driver_fis) {
      EXPECT_EQ(c.pci.PagesLive(), driver_pages + 1) << "the port still runs on the driver's areas, which are gone";
      // The owner's next move: its command through its own list, the
      // ending FIS into the driver's received-FIS area; or a slot issued
      // through the driver's command list.
      owner.Issue();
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
