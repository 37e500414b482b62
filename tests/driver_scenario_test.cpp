// SPDX-License-Identifier: BSD-2-Clause-Patent
// The whole road, driven only the way firmware and callers drive it: the
// entry point, the driver binding and the installed protocols, on simulated
// controllers with real device models.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/callers.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/platform_rig.h"

namespace {

using rig::Controller;
using rig::Platform;

constexpr unsigned kDiskPort = 0;
constexpr unsigned kEmptyPort = 2;
constexpr unsigned kCdPort = 3;
constexpr unsigned kPmPort = 5;
constexpr unsigned kUnservedPort = 7;  // implemented, but beyond the served count
constexpr uint8_t kServedPorts = 6;
constexpr uint32_t kPortsImplemented = (1u << kDiskPort) | (1u << kEmptyPort) | (1u << kCdPort) |
                                       (1u << kPmPort) | (1u << kUnservedPort);

sim::AhciHbaConfig MixedHba() {
  sim::AhciHbaConfig config;
  config.ports_implemented = kPortsImplemented;
  config.command_slots = 8;
  return config;
}

// A disk, a CD and a port multiplier on non-adjacent ports, an empty port,
// gaps in PI and a disk on a port the platform does not serve.
Controller& AddMixedController(Platform& p, sim::AtaDiskConfig disk = {}, sim::AhciHbaConfig hba = MixedHba()) {
  Controller& c = p.AddController(hba);
  c.hba.Attach(kDiskPort, std::make_unique<sim::AtaDisk>(disk));
  c.hba.Attach(kCdPort, std::make_unique<sim::AtapiCdrom>());
  c.hba.Attach(kPmPort, std::make_unique<sim::SignatureOnlyDevice>(sim::kSignaturePortMultiplier));
  c.hba.Attach(kUnservedPort, std::make_unique<sim::AtaDisk>());
  return c;
}

sim::AtaDisk& Disk(Controller& c, unsigned port = kDiskPort) { return *c.hba.DeviceAs<sim::AtaDisk>(port); }
sim::AtapiCdrom& Cd(Controller& c) { return *c.hba.DeviceAs<sim::AtapiCdrom>(kCdPort); }

// ------------------------------------------------------------------ callers

using callers::AtaPorts;
using callers::AtaRequest;
using callers::ExpectPortIdle;
using callers::Read10;
using callers::Scsi;
using callers::ScsiResult;

EFI_STATUS Ata(EFI_ATA_PASS_THRU_PROTOCOL* ata, UINT16 port, const AtaRequest& r) {
  return callers::Ata(ata, port, r, callers::DeviceRegister::kLbaBit);
}

std::vector<UINT8> ScsiTargets(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi) {
  return callers::ScsiTargets(scsi, callers::Luns::kExpectZero);
}

// ------------------------------------------------------------------ discovery

TEST(DiscoveryTest, FindsExactlyTheServedDevicesInPortOrder) {
  Platform p(kServedPorts);
  Controller& c = AddMixedController(p);
  EFI_ATA_COLLECTIVE_MODE cd_modes{};
  cd_modes.PioMode = {true, 4};
  cd_modes.MultiWordDmaMode = {true, 2};
  c.ide.SetModes(kCdPort, cd_modes);

  ASSERT_EQ(p.Supported(c), EFI_SUCCESS);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  EXPECT_EQ(p.Claims(c), 1u);
  EXPECT_EQ(c.pci.CurrentAttributes(), 0x700u);

  EFI_ATA_PASS_THRU_PROTOCOL* ata = c.Ata(p.fw);
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi = c.Scsi(p.fw);
  ASSERT_NE(ata, nullptr);
  ASSERT_NE(scsi, nullptr);
  EXPECT_EQ(AtaPorts(ata), std::vector<UINT16>{kDiskPort});
  EXPECT_EQ(ScsiTargets(scsi), std::vector<UINT8>{kCdPort});

  // The IDE controller init protocol hears of every scanned port, and is
  // asked for modes only where a device was identified.
  using Kind = sim::IdeControllerInit::CallKind;
  std::vector<std::string> calls;
  for (const auto& call : c.ide.Calls()) {
    std::string s;
    switch (call.kind) {
      case Kind::NotifyPhase: s = "notify" + std::to_string(call.phase); break;
      case Kind::SubmitData: s = "submit"; break;
      case Kind::CalculateMode: s = "calculate"; break;
      default: s = "other"; break;
    }
    calls.push_back(std::to_string(call.channel) + ":" + s);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"0:notify0", "0:notify4", "0:submit", "0:calculate",  //
                                             "2:notify0", "2:notify4",                              //
                                             "3:notify0", "3:notify4", "3:submit", "3:calculate",  //
                                             "5:notify0", "5:notify4"}));

  // Modes: Ultra DMA 5 for the disk (platform default), multiword DMA 2 for the CD.
  EXPECT_EQ(Disk(c).TransferMode(), 0x45);
  EXPECT_EQ(Cd(c).SetFeaturesMode(), 0x22);
  // SMART was supported and off on the disk: now on, with autosave.
  EXPECT_TRUE(Disk(c).SmartEnabled());
  EXPECT_TRUE(Disk(c).SmartAutosave());
  // Nothing was sent to the unserved disk or the port multiplier.
  EXPECT_EQ(c.hba.CommandCount(kUnservedPort), 0u);
  EXPECT_EQ(c.hba.CommandCount(kPmPort), 0u);
  EXPECT_EQ(Disk(c, kUnservedPort).TransferMode(), -1);

  EXPECT_EQ(p.ProgressCodes(), std::vector<EFI_STATUS_CODE_VALUE>{0x01070004});
  for (unsigned port : {kDiskPort, kEmptyPort, kCdPort, kPmPort}) ExpectPortIdle(c, port);
  EXPECT_TRUE(c.hba.StrictnessErrors().empty()) << c.hba.StrictnessErrors().front();

  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  rig::ExpectClean(p, c);
  EXPECT_EQ(c.pci.CurrentAttributes(), 0u);
}

TEST(DiscoveryTest, SmartAlreadyOnIsLeftAlone) {
  Platform p(kServedPorts);
  sim::AtaDiskConfig disk;
  disk.word85 = 0x0001;
  Controller& c = AddMixedController(p, disk);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  for (const auto& logged : Disk(c).CommandLog()) EXPECT_NE(logged.opcode, 0xB0);
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
}

TEST(DiscoveryTest, SmartUnsupportedGetsNoSmartCommands) {
  Platform p(kServedPorts);
  sim::AtaDiskConfig disk;
  disk.word82 = 0;
  Controller& c = AddMixedController(p, disk);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  for (const auto& logged : Disk(c).CommandLog()) EXPECT_NE(logged.opcode, 0xB0);
  EXPECT_EQ(AtaPorts(c.Ata(p.fw)), std::vector<UINT16>{kDiskPort});
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
}

struct SkipCase {
  const char* name;
  void (*arrange)(Controller&);
  std::vector<UINT16> ata_ports;
  std::vector<UINT8> scsi_targets;
  std::vector<EFI_STATUS_CODE_VALUE> codes;
};

class DiscoverySkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(DiscoverySkipTest, SkipsThePortAndStaysClean) {
  Platform p(kServedPorts);
  Controller& c = AddMixedController(p);
  GetParam().arrange(c);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  EXPECT_EQ(AtaPorts(c.Ata(p.fw)), GetParam().ata_ports);
  EXPECT_EQ(ScsiTargets(c.Scsi(p.fw)), GetParam().scsi_targets);
  EXPECT_EQ(p.ProgressCodes(), GetParam().codes);
  // A port given up on never keeps FIS receive on.
  for (unsigned port : {kDiskPort, kEmptyPort, kCdPort, kPmPort}) ExpectPortIdle(c, port);
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  rig::ExpectClean(p, c);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DiscoverySkipTest,
    ::testing::Values(
        SkipCase{"DiskIdentifyFails",
                 [](Controller& c) { Disk(c).FailOpcode(0xEC); },
                 {}, {kCdPort}, {0x01070003}},
        SkipCase{"DiskNeverAnswers", [](Controller& c) { c.hba.Config(kDiskPort).never_complete = true; },
                 {}, {kCdPort}, {0x01070003}},
        SkipCase{"CdIdentifyFails", [](Controller& c) { Cd(c).FailOpcode(0xA1); },
                 {kDiskPort}, {}, {0x01070004}},
        SkipCase{"DiskSetFeaturesFails", [](Controller& c) { Disk(c).FailOpcode(0xEF); },
                 {}, {kCdPort}, {}},
        SkipCase{"CalculateModeFails",
                 [](Controller& c) { c.ide.SetCalculateModeStatus(kDiskPort, EFI_DEVICE_ERROR); },
                 {}, {kCdPort}, {}},
        SkipCase{"DiskSmartFailsButIsServed", [](Controller& c) { Disk(c).FailOpcode(0xB0); },
                 {kDiskPort}, {kCdPort}, {0x01070004}},
        SkipCase{"FisReceiveNeverRuns", [](Controller& c) { c.hba.Config(kDiskPort).fr_frozen = true; },
                 {}, {kCdPort}, {}}),
    [](const ::testing::TestParamInfo<SkipCase>& info) { return info.param.name; });

// The disk's task file shows ERR, with BSY and DRQ clear, from link-up on
// (status 51h, error ABRT): the device has not settled. It gets no command
// until ERR clears, and is skipped at the end of the settling wait when ERR
// never clears.
struct ErrCase {
  const char* name;
  uint64_t err_microseconds;  // from the start of Start; 0: for ever
  bool served;
};

class DiscoveryErrTest : public ::testing::TestWithParam<ErrCase> {};

TEST_P(DiscoveryErrTest, NoCommandWhileErrShows) {
  Platform p(kServedPorts);
  Controller& c = AddMixedController(p);
  const uint64_t clears_at = GetParam().err_microseconds == 0
                                 ? UINT64_MAX
                                 : sim::Clock().Now() + sim::VirtualClock::Microseconds(GetParam().err_microseconds);
  c.hba.on_read = [clears_at](uint32_t offset, uint32_t& value) {
    if (offset != sim::AhciHba::PortOffset(kDiskPort, sim::AhciHba::kPxTfd) || sim::Clock().Now() >= clears_at) return;
    if ((value & (sim::ata::kStatusBsy | sim::ata::kStatusDrq)) != 0) return;
    value = (value & ~0xFF00u) | uint32_t{sim::ata::kErrorAbrt} << 8 | sim::ata::kStatusErr;
  };
  std::vector<std::pair<uint8_t, uint64_t>> commands;  // opcode, virtual tick
  c.hba.on_command = [&commands](unsigned port, const sim::AtaCommand& command) {
    if (port == kDiskPort) commands.emplace_back(command.Command(), sim::Clock().Now());
  };
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  for (const auto& [opcode, tick] : commands) {
    EXPECT_GE(tick, clears_at) << "command " << std::hex << int{opcode} << "h went out while PxTFD showed ERR";
  }
  if (GetParam().served) {
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front().first, 0xEC);
    EXPECT_EQ(AtaPorts(c.Ata(p.fw)), std::vector<UINT16>{kDiskPort});
  } else {
    EXPECT_TRUE(AtaPorts(c.Ata(p.fw)).empty());
  }
  EXPECT_EQ(ScsiTargets(c.Scsi(p.fw)), std::vector<UINT8>{kCdPort});
  ExpectPortIdle(c, kDiskPort);
  c.hba.on_read = nullptr;
  c.hba.on_command = nullptr;
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  rig::ExpectClean(p, c);
}

INSTANTIATE_TEST_SUITE_P(Settling, DiscoveryErrTest,
                         ::testing::Values(ErrCase{"ErrClearsAfter50Ms", 50000, true},
                                           ErrCase{"ErrNeverClears", 0, false}),
                         [](const ::testing::TestParamInfo<ErrCase>& info) { return info.param.name; });

TEST(DiscoveryTest, LinkThatNeverComesUp) {
  Platform p(kServedPorts);
  Controller& c = p.AddController(MixedHba());
  sim::PortConfig port;
  port.link_det = 1;  // device present, no communication: waited on, never signs on
  c.hba.Attach(kDiskPort, std::make_unique<sim::AtaDisk>(), port);
  c.hba.Attach(kCdPort, std::make_unique<sim::AtapiCdrom>());
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  EXPECT_TRUE(AtaPorts(c.Ata(p.fw)).empty());
  EXPECT_EQ(ScsiTargets(c.Scsi(p.fw)), std::vector<UINT8>{kCdPort});
  ExpectPortIdle(c, kDiskPort);
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  rig::ExpectClean(p, c);
}

// ------------------------------------------------------------------ a firmware disk driver on top

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(p_.Start(c_), EFI_SUCCESS);
    ata_ = c_.Ata(p_.fw);
    ASSERT_NE(ata_, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(p_.Stop(c_), EFI_SUCCESS);
    rig::ExpectClean(p_, c_);
    EXPECT_TRUE(c_.hba.StrictnessErrors().empty()) << c_.hba.StrictnessErrors().front();
  }

  // Reads IDENTIFY and works out the disk size and the transfer limit.
  void Identify(UINT64* sectors, UINT32* limit) {
    std::vector<UINT16> id(256);
    ASSERT_EQ(Ata(ata_, kDiskPort, {EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN, 0xEC, 0, 1, id.data(), nullptr, 512}),
              EFI_SUCCESS);
    *sectors = UINT64(id[100]) | UINT64(id[101]) << 16 | UINT64(id[102]) << 32 | UINT64(id[103]) << 48;
    *limit = ((id[83] & 0xC400) == 0x4400 && *sectors - 1 > 0x0FFFFFFF) ? 65536 : 256;
    std::string model;
    for (int w = 27; w <= 46; ++w) {
      model += char(id[w] >> 8);
      model += char(id[w] & 0xFF);
    }
    EXPECT_EQ(model.substr(0, 12), "SIM ATA DISK");
  }

  void ReadWholeDisk(bool dma) {
    UINT64 sectors = 0;
    UINT32 limit = 0;
    Identify(&sectors, &limit);
    ASSERT_EQ(sectors, Disk(c_).Sectors());
    std::vector<UINT8> data(sectors * 512);
    for (UINT64 lba = 0; lba < sectors; lba += limit) {
      UINT32 n = UINT32(std::min<UINT64>(limit, sectors - lba));
      AtaRequest r = dma ? AtaRequest{EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 0x25}
                         : AtaRequest{EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN, 0x24};
      r.lba = lba;
      r.sectors = n;
      r.in = &data[lba * 512];
      r.bytes = n * 512;
      ASSERT_EQ(Ata(ata_, kDiskPort, r), EFI_SUCCESS) << "lba " << lba;
      ExpectPortIdle(c_, kDiskPort);
    }
    EXPECT_TRUE(data == Disk(c_).ReadMedium(0, sectors)) << "data differs from the disk image";
  }

  void WriteWholeDisk(bool dma) {
    UINT64 sectors = Disk(c_).Sectors();
    std::vector<UINT8> data(sectors * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = UINT8(i * 31 + i / 4099);
    for (UINT64 lba = 0; lba < sectors; lba += 256) {
      AtaRequest r = dma ? AtaRequest{EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT, 0x35}
                         : AtaRequest{EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT, 0x34};
      r.lba = lba;
      r.sectors = 256;
      r.out = &data[lba * 512];
      r.bytes = 256 * 512;
      ASSERT_EQ(Ata(ata_, kDiskPort, r), EFI_SUCCESS) << "lba " << lba;
    }
    EXPECT_TRUE(data == Disk(c_).ReadMedium(0, sectors)) << "disk image differs from what was written";
  }

  Platform p_{kServedPorts};
  Controller& c_ = AddMixedController(p_);
  EFI_ATA_PASS_THRU_PROTOCOL* ata_ = nullptr;
};

TEST_F(ReaderTest, WholeDiskThroughDma) {
  c_.pci.SetBounceBuffers(true);
  ReadWholeDisk(true);
  WriteWholeDisk(true);
  ReadWholeDisk(true);
}

TEST_F(ReaderTest, WholeDiskThroughPio) {
  ReadWholeDisk(false);
  WriteWholeDisk(false);
  ReadWholeDisk(false);
}

TEST_F(ReaderTest, ErrorsComeBackAsStatusesWithTheDeviceRegisters) {
  std::vector<UINT8> data(512 * 8);
  Disk(c_).AddBadSector(100);
  EFI_ATA_STATUS_BLOCK asb{};
  AtaRequest r{EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 0x25, 96, 8, data.data(), nullptr, 4096, &asb};
  EXPECT_EQ(Ata(ata_, kDiskPort, r), EFI_DEVICE_ERROR);
  EXPECT_EQ(asb.AsbStatus & 0x01, 0x01);
  EXPECT_EQ(asb.AsbError, 0x40);  // UNC
  ExpectPortIdle(c_, kDiskPort);

  // SMART RETURN STATUS answers only through the registers.
  EFI_ATA_STATUS_BLOCK smart{};
  AtaRequest s{EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA, 0xB0};
  s.features = 0xDA;
  s.lba = 0xC24F00;
  s.asb = &smart;
  EXPECT_EQ(Ata(ata_, kDiskPort, s), EFI_SUCCESS);
  EXPECT_EQ(smart.AsbCylinderLow, 0x4F);
  EXPECT_EQ(smart.AsbCylinderHigh, 0xC2);

  // A command the disk never answers times out and leaves the port idle.
  c_.hba.Config(kDiskPort).never_complete = true;
  EXPECT_EQ(Ata(ata_, kDiskPort, {EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 0x25, 0, 1, data.data(), nullptr, 512}),
            EFI_TIMEOUT);
  ExpectPortIdle(c_, kDiskPort);
  c_.hba.Config(kDiskPort).never_complete = false;
  EXPECT_EQ(Ata(ata_, kDiskPort, {EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 0x25, 0, 1, data.data(), nullptr, 512}),
            EFI_SUCCESS);
  c_.hba.ClearStrictnessErrors();
}

// ------------------------------------------------------------------ the CD through extended SCSI

TEST(CdTest, WholeCdThroughExtendedScsi) {
  Platform p(kServedPorts);
  Controller& c = AddMixedController(p);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi = c.Scsi(p.fw);
  ASSERT_NE(scsi, nullptr);

  std::vector<UINT8> inquiry(36);
  ScsiResult r = Scsi(scsi, kCdPort, {0x12, 0, 0, 0, 36, 0}, inquiry.data(), 36);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(inquiry[0] & 0x1F, 0x05);
  EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 15), "SIMVEND");

  std::vector<UINT8> capacity(8);
  ASSERT_EQ(Scsi(scsi, kCdPort, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, capacity.data(), 8).status, EFI_SUCCESS);
  UINT32 last = UINT32(capacity[0]) << 24 | UINT32(capacity[1]) << 16 | UINT32(capacity[2]) << 8 | capacity[3];
  UINT32 block = UINT32(capacity[4]) << 24 | UINT32(capacity[5]) << 16 | UINT32(capacity[6]) << 8 | capacity[7];
  ASSERT_EQ(block, 2048u);
  ASSERT_EQ(last + 1, Cd(c).Config().blocks);

  std::vector<UINT8> image((last + 1) * 2048ull);
  for (UINT32 lba = 0; lba <= last; lba += 16) {
    UINT16 n = UINT16(std::min<UINT32>(16, last + 1 - lba));
    ASSERT_EQ(Scsi(scsi, kCdPort, Read10(lba, n), &image[lba * 2048ull], n * 2048u).status, EFI_SUCCESS);
  }
  EXPECT_TRUE(image == Cd(c).Image());
  ExpectPortIdle(c, kCdPort);

  // A bad request is a CHECK CONDITION, reported as such.
  ScsiResult bad = Scsi(scsi, kCdPort, Read10(last + 10, 1), image.data(), 2048);
  EXPECT_EQ(bad.status, EFI_DEVICE_ERROR);
  EXPECT_EQ(bad.packet.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION);
  EXPECT_EQ(bad.packet.SenseDataLength, 0);
  EXPECT_EQ(Cd(c).PendingSense().asc, 0x21);

  // IDENTIFY PACKET DEVICE comes from what discovery stored: the port is
  // not touched.
  uint64_t commands = c.hba.CommandCount(kCdPort);
  uint64_t writes = c.pci.MmioWrites();
  std::vector<UINT8> identify(512);
  ASSERT_EQ(Scsi(scsi, kCdPort, {0xA1, 0, 0, 0, 0, 0}, identify.data(), 512).status, EFI_SUCCESS);
  EXPECT_EQ(c.hba.CommandCount(kCdPort), commands);
  EXPECT_EQ(c.pci.MmioWrites(), writes);
  auto words = sim::IdentifyBytes(Cd(c).IdentifyWords());
  EXPECT_TRUE(std::equal(identify.begin(), identify.end(), words.begin()));

  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  rig::ExpectClean(p, c);
}

// ------------------------------------------------------------------ device paths

TEST(DevicePathTest, BothProtocolsTranslateTheirOwnDevices) {
  Platform p(kServedPorts);
  Controller& c = AddMixedController(p);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  EFI_ATA_PASS_THRU_PROTOCOL* ata = c.Ata(p.fw);
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi = c.Scsi(p.fw);

  EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
  ASSERT_EQ(ata->BuildDevicePath(ata, kDiskPort, 0, &node), EFI_SUCCESS);
  const UINT8 disk_node[10] = {0x03, 0x12, 0x0A, 0x00, kDiskPort, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(node, disk_node, 10), 0);
  UINT16 port = 0xAA, pmp = 0xAA;
  EXPECT_EQ(ata->GetDevice(ata, node, &port, &pmp), EFI_SUCCESS);
  EXPECT_EQ(port, kDiskPort);
  // The disk's node names nothing the SCSI side serves, and the reverse.
  UINT8 target_buffer[16];
  UINT8* target = target_buffer;
  UINT64 lun = 7;
  EXPECT_EQ(scsi->GetTargetLun(scsi, node, &target, &lun), EFI_NOT_FOUND);
  p.fw.FreePool(node);

  UINT8 cd_target[16];
  std::memset(cd_target, 0xFF, sizeof(cd_target));
  cd_target[0] = kCdPort;
  cd_target[1] = 0;
  ASSERT_EQ(scsi->BuildDevicePath(scsi, cd_target, 0, &node), EFI_SUCCESS);
  EXPECT_EQ(scsi->GetTargetLun(scsi, node, &target, &lun), EFI_SUCCESS);
  EXPECT_EQ(target_buffer[0], kCdPort);
  EXPECT_EQ(lun, 0u);
  EXPECT_EQ(ata->GetDevice(ata, node, &port, &pmp), EFI_NOT_FOUND);
  p.fw.FreePool(node);
  EXPECT_EQ(ata->BuildDevicePath(ata, kCdPort, 0, &node), EFI_NOT_FOUND);
  EXPECT_EQ(scsi->BuildDevicePath(scsi, cd_target, 1, &node), EFI_NOT_FOUND);
  EXPECT_EQ(ata->BuildDevicePath(ata, kUnservedPort, 0, &node), EFI_NOT_FOUND);

  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  rig::ExpectClean(p, c);
}

// ------------------------------------------------------------------ sharing the ports

TEST(BorrowTest, OtherFirmwaresBasesAreBackAfterEveryRequest) {
  Platform p(kServedPorts);
  Controller& c = AddMixedController(p);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  EFI_ATA_PASS_THRU_PROTOCOL* ata = c.Ata(p.fw);
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi = c.Scsi(p.fw);

  // Another firmware component programs its own bases between our requests.
  const uint32_t foreign_clb[2] = {0x7E000400, 0x7E001400};
  const uint32_t foreign_fb[2] = {0x7E000100, 0x7E001100};
  unsigned ports[2] = {kDiskPort, kCdPort};
  for (int i = 0; i < 2; ++i) {
    c.hba.Write32(sim::AhciHba::PortOffset(ports[i], sim::AhciHba::kPxClb), foreign_clb[i]);
    c.hba.Write32(sim::AhciHba::PortOffset(ports[i], sim::AhciHba::kPxFb), foreign_fb[i]);
  }
  auto expect_foreign = [&](const char* what) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(c.hba.PortRegister(ports[i], sim::AhciHba::kPxClb), foreign_clb[i]) << what;
      EXPECT_EQ(c.hba.PortRegister(ports[i], sim::AhciHba::kPxFb), foreign_fb[i]) << what;
      EXPECT_EQ(c.hba.PortRegister(ports[i], sim::AhciHba::kPxClbu), 0u) << what;
    }
  };

  std::vector<UINT8> data(4096);
  EXPECT_EQ(Ata(ata, kDiskPort, {EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 0x25, 0, 8, data.data(), nullptr, 4096}),
            EFI_SUCCESS);
  expect_foreign("after a disk read");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), Disk(c).ReadMedium(0, 8).begin()));

  EXPECT_EQ(Ata(ata, kDiskPort, {EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 0x25, 1u << 30, 8, data.data(), nullptr,
                                 4096}),
            EFI_DEVICE_ERROR);
  expect_foreign("after a failed disk read");

  EXPECT_EQ(Ata(ata, kDiskPort, {EFI_ATA_PASS_THRU_PROTOCOL_DMA, 0x25, 0, 8, data.data(), nullptr, 4096}),
            EFI_UNSUPPORTED);
  expect_foreign("after an unsupported protocol");

  EXPECT_EQ(Scsi(scsi, kCdPort, Read10(0, 2), data.data(), 4096).status, EFI_SUCCESS);
  expect_foreign("after a CD read");
  EXPECT_EQ(Scsi(scsi, kCdPort, {0x00, 0, 0, 0, 0, 0}, nullptr, 0).status, EFI_SUCCESS);
  expect_foreign("after TEST UNIT READY");

  c.hba.Config(kCdPort).never_complete = true;
  ScsiResult timeout = Scsi(scsi, kCdPort, {0x00, 0, 0, 0, 0, 0}, nullptr, 0);
  EXPECT_EQ(timeout.status, EFI_TIMEOUT);
  EXPECT_EQ(timeout.packet.HostAdapterStatus, EFI_EXT_SCSI_STATUS_HOST_ADAPTER_TIMEOUT_COMMAND);
  expect_foreign("after a timeout");

  c.hba.ClearStrictnessErrors();
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  rig::ExpectClean(p, c);
}

// ------------------------------------------------------------------ start and stop

TEST(StartStopTest, RepeatedStartStopShowsNoGrowth) {
  Platform p(kServedPorts);
  Controller& c = AddMixedController(p);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(p.Supported(c), EFI_SUCCESS) << "round " << round;
    ASSERT_EQ(p.Start(c), EFI_SUCCESS);
    EXPECT_EQ(p.Supported(c), EFI_ALREADY_STARTED);
    EXPECT_EQ(AtaPorts(c.Ata(p.fw)), std::vector<UINT16>{kDiskPort});
    EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
    rig::ExpectClean(p, c);
    EXPECT_EQ(c.pci.CurrentAttributes(), 0u);
  }
}

TEST(StartStopTest, AttributesFoundAreTheAttributesLeft) {
  Platform p(kServedPorts);
  Controller& c = AddMixedController(p);
  c.pci.SetSupportedAttributes(EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | 0x1);
  c.pci.SetCurrentAttributes(0x1);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  // Only what the controller supports is switched on.
  EXPECT_EQ(c.pci.CurrentAttributes(), 0x601u);
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  EXPECT_EQ(c.pci.CurrentAttributes(), 0x1u);
}

TEST(StartStopTest, SecondControllerGetsNoProtocols) {
  Platform p(kServedPorts);
  Controller& first = AddMixedController(p);
  Controller& second = AddMixedController(p);
  ASSERT_EQ(p.Start(first), EFI_SUCCESS);
  // Nothing to install there: the second controller is left as found
  // (tests/binding_conformance_test.cpp checks every ledger).
  EXPECT_EQ(p.Start(second), EFI_UNSUPPORTED);
  EXPECT_FALSE(p.fw.HasProtocol(second.handle, kAtaPassThruProtocolGuid));
  EXPECT_FALSE(p.fw.HasProtocol(second.handle, kExtScsiPassThruProtocolGuid));
  EXPECT_EQ(p.Claims(second), 0u);
  EXPECT_EQ(p.Stop(second), EFI_DEVICE_ERROR);
  EXPECT_EQ(p.Stop(first), EFI_SUCCESS);
  EXPECT_EQ(p.Claims(first), 0u);
}

TEST(StartStopTest, OnlyTheMissingProtocolIsInstalled) {
  Platform p(kServedPorts);
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL other{};
  p.fw.CreateHandle({{&kExtScsiPassThruProtocolGuid, &other}});
  Controller& c = AddMixedController(p);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  EXPECT_TRUE(p.fw.HasProtocol(c.handle, kAtaPassThruProtocolGuid));
  EXPECT_FALSE(p.fw.HasProtocol(c.handle, kExtScsiPassThruProtocolGuid));
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  rig::ExpectClean(p, c);
}

TEST(StartStopTest, StopKeepsEverythingWhileAConsumerHoldsAProtocol) {
  Platform p(kServedPorts);
  Controller& c = AddMixedController(p);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  EFI_HANDLE consumer = p.fw.NewImageHandle();
  VOID* iface = nullptr;
  ASSERT_EQ(p.fw.OpenProtocol(c.handle, GuidPtr(kExtScsiPassThruProtocolGuid), &iface, consumer, c.handle,
                              EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);

  EXPECT_TRUE(EFI_ERROR(p.Stop(c)));
  EXPECT_TRUE(p.fw.HasProtocol(c.handle, kAtaPassThruProtocolGuid));
  EXPECT_TRUE(p.fw.HasProtocol(c.handle, kExtScsiPassThruProtocolGuid));
  EXPECT_EQ(p.Claims(c), 1u);
  EXPECT_EQ(c.pci.CurrentAttributes(), 0x700u);
  // The protocol the consumer holds still works.
  std::vector<UINT8> data(2048);
  EXPECT_EQ(Scsi(static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(iface), kCdPort, Read10(0, 1), data.data(), 2048)
                .status,
            EFI_SUCCESS);

  p.fw.CloseProtocol(c.handle, GuidPtr(kExtScsiPassThruProtocolGuid), consumer, c.handle);
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  rig::ExpectClean(p, c);
}

TEST(StartStopTest, StopResultIsTheAttributeRestore) {
  Platform p(kServedPorts);
  Controller& c = AddMixedController(p);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  c.pci.FailAttributeAt(EfiPciIoAttributeOperationSet, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(p.Stop(c), EFI_DEVICE_ERROR);
  // Everything is released all the same.
  EXPECT_EQ(p.fw.PoolLive(), 0u);
  EXPECT_EQ(c.pci.PagesLive(), 0u);
  EXPECT_EQ(c.pci.MappingsLive(), 0u);
  EXPECT_EQ(p.Claims(c), 0u);
}

// Every failure Start can meet leaves nothing behind.
enum class Fault { kPool, kBuffer, kMap, kAttrGet, kAttrSupported, kAttrEnable, kReset, kAtaInstall };

void CheckStartFailure(Fault fault, uint64_t nth, bool* reached) {
  Platform p(kServedPorts);
  sim::AhciHbaConfig hba = MixedHba();
  if (fault == Fault::kReset) hba.reset_busy_reads = sim::AhciHba::kNever;
  Controller& c = AddMixedController(p, {}, hba);
  const uint64_t initial = 0x1;
  c.pci.SetSupportedAttributes(0x701);
  c.pci.SetCurrentAttributes(initial);
  *reached = true;
  switch (fault) {
    case Fault::kPool: p.fw.FailAllocatePoolAt(nth); break;
    case Fault::kBuffer: c.pci.FailAllocateBufferAt(nth); break;
    case Fault::kMap: c.pci.FailMapAt(nth); break;
    case Fault::kAttrGet: c.pci.FailAttributeAt(EfiPciIoAttributeOperationGet, 1); break;
    case Fault::kAttrSupported: c.pci.FailAttributeAt(EfiPciIoAttributeOperationSupported, 1); break;
    case Fault::kAttrEnable: c.pci.FailAttributeAt(EfiPciIoAttributeOperationEnable, 1); break;
    case Fault::kReset: break;
    case Fault::kAtaInstall: p.fw.FailCall("InstallMultipleProtocolInterfaces", 2, EFI_OUT_OF_RESOURCES); break;
  }
  uint64_t pool_calls = p.fw.Calls("AllocatePool");
  uint64_t buffer_calls = c.pci.AllocateBufferCalls();
  uint64_t map_calls = c.pci.MapCalls();
  EFI_STATUS status = p.Start(c);
  // Past the last call of that kind the injection never fires: the
  // sequence is done.
  if (fault == Fault::kPool && p.fw.Calls("AllocatePool") - pool_calls < nth) *reached = false;
  if (fault == Fault::kBuffer && c.pci.AllocateBufferCalls() - buffer_calls < nth) *reached = false;
  if (fault == Fault::kMap && c.pci.MapCalls() - map_calls < nth) *reached = false;

  if (status == EFI_SUCCESS) {
    // A failure discovery absorbs (a device skipped) must still stop cleanly.
    EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  } else if (fault == Fault::kAtaInstall) {
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  } else {
    EXPECT_EQ(status, EFI_UNSUPPORTED);
  }
  rig::ExpectClean(p, c);
  EXPECT_EQ(c.pci.CurrentAttributes(), initial);
}

TEST(StartFailureTest, EveryInjectedFailureLeavesTheLedgersEmpty) {
  for (Fault fault : {Fault::kPool, Fault::kBuffer, Fault::kMap}) {
    bool reached = true;
    for (uint64_t nth = 1; reached && nth < 200; ++nth) {
      SCOPED_TRACE("fault " + std::to_string(int(fault)) + " at call " + std::to_string(nth));
      CheckStartFailure(fault, nth, &reached);
    }
  }
  for (Fault fault : {Fault::kAttrGet, Fault::kAttrSupported, Fault::kAttrEnable, Fault::kReset,
                      Fault::kAtaInstall}) {
    SCOPED_TRACE("fault " + std::to_string(int(fault)));
    bool reached = true;
    CheckStartFailure(fault, 1, &reached);
  }
}

// ------------------------------------------------------------------ Start and Stop at their edges

constexpr uint32_t kRunning = sim::AhciHba::kCmdSt | sim::AhciHba::kCmdCr | sim::AhciHba::kCmdFre | sim::AhciHba::kCmdFr;

// The PCI I/O FreeBuffer of the controller, watched: the disk's port must
// be at rest (or the HBA reset) before any DMA area goes back.
Controller* g_watched = nullptr;
EFI_STATUS(EFIAPI* g_free_buffer)(EFI_PCI_IO_PROTOCOL*, UINTN, VOID*) = nullptr;
std::vector<uint32_t> g_cmd_at_free;
EFI_STATUS EFIAPI WatchedFreeBuffer(EFI_PCI_IO_PROTOCOL* This, UINTN Pages, VOID* HostAddress) {
  g_cmd_at_free.push_back(g_watched->hba.PortRegister(kDiskPort, sim::AhciHba::kPxCmd));
  return g_free_buffer(This, Pages, HostAddress);
}

TEST(StartFailureTest, AtaInstallFailureRestsAPortDiscoveryLeftRunningBeforeTheAreasGoBack) {
  Platform p(kServedPorts);
  Controller& c = AddMixedController(p);
  // IDENTIFY never answers and the engine will not stop: discovery gives
  // the disk's port up with its list still running.
  c.hba.on_command = [&c](unsigned port, const sim::AtaCommand& command) {
    if (port != kDiskPort || command.Command() != 0xEC) return;
    c.hba.Config(port).cr_frozen = true;
    c.hba.Config(port).never_complete = true;
    c.hba.on_command = nullptr;
  };
  p.fw.FailCall("InstallMultipleProtocolInterfaces", 2, EFI_OUT_OF_RESOURCES);
  g_watched = &c;
  g_cmd_at_free.clear();
  g_free_buffer = c.pci.Protocol()->FreeBuffer;
  c.pci.Protocol()->FreeBuffer = WatchedFreeBuffer;
  EXPECT_EQ(p.Start(c), EFI_OUT_OF_RESOURCES);
  c.pci.Protocol()->FreeBuffer = g_free_buffer;
  ASSERT_EQ(g_cmd_at_free.size(), 3u) << "all three areas given back";
  for (uint32_t cmd : g_cmd_at_free) EXPECT_EQ(cmd & kRunning, 0u) << "the port rests before its areas go";
  rig::ExpectClean(p, c);
  EXPECT_TRUE(c.hba.StrictnessErrors().empty());
}

// No port served: the received-FIS area is 0 bytes, and PCI I/O refuses a
// buffer of 0 pages, so Start fails after the HBA reset; no port is
// touched and nothing stays behind.
TEST(StartStopTest, NoServedPortsTouchesNoPort) {
  Platform p(0);
  Controller& c = AddMixedController(p);
  uint64_t resets = c.hba.ResetCount();
  EXPECT_EQ(p.Start(c), EFI_UNSUPPORTED);
  EXPECT_EQ(c.hba.ResetCount(), resets + 1);
  for (unsigned port : {kDiskPort, kCdPort, kUnservedPort}) {
    EXPECT_EQ(c.hba.PortRegister(port, sim::AhciHba::kPxCmd) & kRunning, 0u);
    EXPECT_EQ(c.hba.PortRegister(port, sim::AhciHba::kPxFb), 0u) << "no port is pointed at the areas";
    EXPECT_EQ(c.hba.CommandCount(port), 0u);
  }
  rig::ExpectClean(p, c);
}

TEST(StartStopTest, ClaimHeldByAnotherDriverFailsStartUntouched) {
  Platform p(kServedPorts);
  Controller& c = AddMixedController(p);
  c.pci.SetCurrentAttributes(0x1);
  EFI_HANDLE other = p.fw.NewImageHandle();
  VOID* interface = nullptr;
  ASSERT_EQ(p.fw.SystemTable()->BootServices->OpenProtocol(c.handle, GuidPtr(kIdeControllerInitProtocolGuid),
                                                           &interface, other, c.handle, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  uint64_t resets = c.hba.ResetCount();
  EXPECT_EQ(p.Start(c), EFI_UNSUPPORTED);
  EXPECT_EQ(c.hba.ResetCount(), resets) << "no HBA reset under another driver";
  EXPECT_EQ(c.pci.CurrentAttributes(), 0x1u) << "decoding left as found";
  EXPECT_EQ(p.fw.PoolLive(), 0u);
  EXPECT_EQ(c.pci.PagesLive(), 0u);
  EXPECT_EQ(p.Claims(c), 0u);
  EXPECT_EQ(p.fw.OpenCount(c.handle, kIdeControllerInitProtocolGuid, other, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u)
      << "the other driver keeps its claim";
}

// Supported opens the device path, the IDE controller init protocol and PCI
// I/O in that order; Start the IDE controller init protocol, then PCI I/O.
TEST(StartStopTest, PciIoThatCannotBeOpened) {
  Platform p(kServedPorts);
  Controller& c = AddMixedController(p);
  p.fw.FailCall("OpenProtocol", 3, EFI_UNSUPPORTED);
  EXPECT_EQ(p.Supported(c), EFI_UNSUPPORTED);
  EXPECT_EQ(p.Claims(c), 0u);
  p.fw.FailCall("OpenProtocol", 2, EFI_UNSUPPORTED);
  uint64_t resets = c.hba.ResetCount();
  EXPECT_EQ(p.Start(c), EFI_UNSUPPORTED);
  EXPECT_EQ(c.hba.ResetCount(), resets);
  rig::ExpectClean(p, c);
  // Nothing stays broken: the next Start works.
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  rig::ExpectClean(p, c);
}

TEST(StartStopTest, StopWhenTheSupportedAttributesCannotBeRead) {
  Platform p(kServedPorts);
  Controller& c = AddMixedController(p);
  c.pci.SetSupportedAttributes(0x701);
  c.pci.SetCurrentAttributes(0x1);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  c.pci.FailAttributeAt(EfiPciIoAttributeOperationSupported, 1, EFI_DEVICE_ERROR);
  // The disable is skipped; the attributes found at Start are put back all
  // the same, and that is the result.
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  EXPECT_EQ(c.pci.CurrentAttributes(), 0x1u);
  rig::ExpectClean(p, c);
}

}  // namespace
