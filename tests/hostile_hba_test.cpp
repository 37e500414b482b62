// SPDX-License-Identifier: BSD-2-Clause-Patent
// A hostile HBA: hardware that never finishes, never stops, errs, drops its
// link or answers with nonsense, driven through the driver binding and the
// installed protocols. Whatever it does, the driver returns within its
// bounded waits (virtual time), reports the error the request deserves,
// moves no data outside live mappings, leaves every port with its engine
// and FIS receive off, and gives everything back at Stop.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/callers.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/platform_rig.h"

namespace {

using rig::Controller;
using rig::Platform;
using sim::AhciHba;

constexpr unsigned kDiskPort = 0;
constexpr unsigned kOddPort = 1;  // for devices that are not served
constexpr unsigned kCdPort = 2;
constexpr uint8_t kServedPorts = 6;
constexpr UINT64 kTimeout = 30000000;  // 3 s
constexpr uint32_t kRunning = AhciHba::kCmdSt | AhciHba::kCmdCr | AhciHba::kCmdFre | AhciHba::kCmdFr;
constexpr uint32_t kSignatureEnclosure = 0xC33C0101;
constexpr uint32_t kSignatureUnknown = 0x12340101;

sim::AtaDisk& Disk(Controller& c) { return *c.hba.DeviceAs<sim::AtaDisk>(kDiskPort); }

// A caller's buffer with guard bytes on both sides.
struct GuardedBuffer {
  static constexpr size_t kGuard = 64;
  explicit GuardedBuffer(size_t bytes) : storage(bytes + 2 * kGuard, 0xE7), size(bytes) {}
  uint8_t* data() { return storage.data() + kGuard; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (storage[i] != 0xE7 || storage[kGuard + size + i] != 0xE7) return false;
    }
    return true;
  }
  std::vector<uint8_t> Data() const { return {storage.begin() + kGuard, storage.begin() + kGuard + size}; }
  std::vector<uint8_t> storage;
  size_t size;
};

// One ATA request on the disk, lengths in sectors.
struct AtaOutcome {
  EFI_STATUS status;
  EFI_ATA_STATUS_BLOCK asb;
  std::vector<uint8_t> data;
  bool guards_intact;
};

AtaOutcome AtaRead(Platform& p, Controller& c, UINT8 protocol, UINT8 command, UINT64 lba, UINT32 sectors,
                   UINT64 timeout = kTimeout) {
  EFI_ATA_PASS_THRU_PROTOCOL* ata = c.Ata(p.fw);
  GuardedBuffer buffer(static_cast<size_t>(sectors) * 512);
  EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(command, lba, static_cast<uint16_t>(sectors));
  alignas(8) EFI_ATA_STATUS_BLOCK asb{};
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Asb = &asb;
  packet.Acb = &acb;
  packet.Timeout = timeout;
  packet.InDataBuffer = buffer.data();
  packet.InTransferLength = sectors;
  packet.Protocol = protocol;
  packet.Length = EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT;
  EFI_STATUS status = ata->PassThru(ata, kDiskPort, 0, &packet, nullptr);
  return {status, asb, buffer.Data(), buffer.GuardsIntact()};
}

AtaOutcome DmaRead(Platform& p, Controller& c, UINT64 lba, UINT32 sectors) {
  return AtaRead(p, c, EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 0x25, lba, sectors);
}
AtaOutcome PioRead(Platform& p, Controller& c, UINT64 lba, UINT32 sectors) {
  return AtaRead(p, c, EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN, 0x24, lba, sectors);
}

// COMRESETs the driver sends (PxSCTL.DET written 1), per port.
std::map<unsigned, int> g_comresets;
void CountComresets(Controller& c) {
  g_comresets.clear();
  c.hba.on_write = [](uint32_t offset, uint32_t& value) {
    for (unsigned port : {kDiskPort, kOddPort, kCdPort}) {
      if (offset == AhciHba::PortOffset(port, AhciHba::kPxSctl) && (value & 0xF) == 1) ++g_comresets[port];
    }
    return true;
  };
}

// Other firmware's bases (above 4 GiB) on the disk's port.
constexpr uint64_t kForeignClb = sim::ForeignBases(kDiskPort).command_list;
constexpr uint64_t kForeignFb = sim::ForeignBases(kDiskPort).fis;
void SetForeignBases(Controller& c) { sim::SetBases(c.hba, kDiskPort, sim::ForeignBases(kDiskPort)); }
uint64_t FisBase(Controller& c) { return sim::BasesOf(c.hba, kDiskPort).fis; }
uint64_t CommandListBase(Controller& c) { return sim::BasesOf(c.hba, kDiskPort).command_list; }

void ExpectMedium(Controller& c, const AtaOutcome& r, UINT64 lba, UINT32 sectors) {
  EXPECT_TRUE(r.data == Disk(c).ReadMedium(lba, sectors)) << "data differs from the disk";
}

std::vector<UINT16> AtaPorts(Platform& p, Controller& c) { return callers::AtaPorts(c.Ata(p.fw)); }

std::vector<UINT8> ScsiTargets(Platform& p, Controller& c) { return callers::ScsiTargets(c.Scsi(p.fw)); }

// An IDENTIFY DEVICE override: word -> value.
using Words = std::map<unsigned, uint16_t>;

struct HostileCase {
  const char* name;
  // Before Start: the HBA and its devices.
  std::function<void(Controller&)> arrange;
  EFI_STATUS start;                        // what Start returns
  std::vector<UINT16> ata_ports;           // what discovery serves
  std::vector<UINT8> scsi_targets;
  std::vector<EFI_STATUS_CODE_VALUE> codes;
  // After Start: requests and what they must give.
  std::function<void(Platform&, Controller&)> act;
  double bound_seconds;  // virtual time from Start to the end of Stop
  // A port that cannot be brought to rest keeps its engine or FIS receive
  // until Stop resets the HBA: then the disk's port is checked after Stop only.
  bool wedges_port = false;
  bool reset_never_completes = false;  // GHC.HR stays set for ever
  std::function<void(Controller&)> after_stop = nullptr;
  bool no_clo = false;  // the HBA has no command list override (CAP.SCLO clear)
};

class HostileHbaTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileHbaTest, BoundedCleanAndTruthful) {
  const HostileCase& hc = GetParam();
  Platform p(kServedPorts);
  sim::AhciHbaConfig config;
  config.ports_implemented = (1u << kDiskPort) | (1u << kOddPort) | (1u << kCdPort);
  config.command_slots = 8;
  if (hc.reset_never_completes) config.reset_busy_reads = AhciHba::kNever;
  config.sclo = !hc.no_clo;
  Controller& c = p.AddController(config);
  c.hba.Attach(kDiskPort, std::make_unique<sim::AtaDisk>());
  c.hba.Attach(kCdPort, std::make_unique<sim::AtapiCdrom>());
  hc.arrange(c);

  uint64_t began = sim::Clock().Now();
  ASSERT_EQ(p.Start(c), hc.start);
  bool started = hc.start == EFI_SUCCESS;
  if (started) {
    EXPECT_EQ(AtaPorts(p, c), hc.ata_ports);
    EXPECT_EQ(ScsiTargets(p, c), hc.scsi_targets);
  }
  EXPECT_EQ(p.ProgressCodes(), hc.codes);
  for (unsigned port : {kDiskPort, kOddPort, kCdPort}) {
    if (hc.wedges_port && port == kDiskPort) continue;
    EXPECT_EQ(c.hba.PortRegister(port, AhciHba::kPxCmd) & kRunning, 0u) << "port " << port << " after Start";
  }

  if (started && hc.act) {
    hc.act(p, c);
    for (unsigned port : {kDiskPort, kOddPort, kCdPort}) {
      if (hc.wedges_port && port == kDiskPort) continue;
      EXPECT_EQ(c.hba.PortRegister(port, AhciHba::kPxCmd) & kRunning, 0u) << "port " << port << " after the requests";
    }
  }
  if (started) {
    EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
    // Also after the last-resort HBA reset, AHCI mode is back on.
    EXPECT_NE(c.hba.Peek(AhciHba::kGhc) & (1u << 31), 0u) << "GHC.AE after Stop";
    if (hc.after_stop) hc.after_stop(c);
  }

  double seconds = static_cast<double>(sim::Clock().Now() - began) / sim::VirtualClock::kTicksPerSecond;
  EXPECT_LE(seconds, hc.bound_seconds) << "virtual time from Start to the end of Stop";
  for (unsigned port : {kDiskPort, kOddPort, kCdPort}) {
    EXPECT_EQ(c.hba.PortRegister(port, AhciHba::kPxCmd) & kRunning, 0u) << "port " << port << " after Stop";
  }
  rig::ExpectClean(p, c);
  for (const std::string& error : c.hba.StrictnessErrors()) ADD_FAILURE() << "HBA: " << error;
}

// Freezes a PxCMD bit at its current value as the first command of the
// given opcode reaches the disk.
void FreezeOnCommand(Controller& c, uint8_t opcode, bool fr, bool cr) {
  c.hba.on_command = [&c, opcode, fr, cr](unsigned port, const sim::AtaCommand& command) {
    if (port != kDiskPort || command.Command() != opcode) return;
    if (fr) c.hba.Config(port).fr_frozen = true;
    if (cr) c.hba.Config(port).cr_frozen = true;
    c.hba.on_command = nullptr;
  };
}

HostileCase IdentifyCase(const char* name, Words words, UINT32 limit_sectors) {
  return HostileCase{
      name,
      [words](Controller& c) {
        sim::AtaDiskConfig disk;
        disk.identify_overrides = words;
        c.hba.Attach(kDiskPort, std::make_unique<sim::AtaDisk>(disk));
      },
      EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004},
      [limit_sectors](Platform& p, Controller& c) {
        // The limit follows words 83 and 100-103; one sector more is refused
        // before the port is touched.
        uint64_t commands = c.hba.CommandCount(kDiskPort);
        AtaOutcome over = DmaRead(p, c, 0, limit_sectors + 1);
        EXPECT_EQ(over.status, EFI_BAD_BUFFER_SIZE);
        EXPECT_EQ(c.hba.CommandCount(kDiskPort), commands);
        AtaOutcome read = DmaRead(p, c, 0, 256);
        EXPECT_EQ(read.status, EFI_SUCCESS);
        EXPECT_TRUE(read.guards_intact);
        ExpectMedium(c, read, 0, 256);
      },
      1.0};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileHbaTest,
    ::testing::Values(
        HostileCase{"HbaResetNeverCompletes",
                    [](Controller&) {},
                    EFI_UNSUPPORTED, {}, {}, {}, nullptr, 1.1, false, true},
        HostileCase{"FisReceiveNeverComesUp",
                    [](Controller& c) { c.hba.Config(kDiskPort).fr_frozen = true; },
                    EFI_SUCCESS, {}, {kCdPort}, {}, nullptr, 1.0},
        HostileCase{"FisReceiveNeverStops",
                    [](Controller&) {},
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004},
                    [](Platform& p, Controller& c) {
                      FreezeOnCommand(c, 0x25, true, false);
                      AtaOutcome r = DmaRead(p, c, 8, 16);
                      // The data arrived; only the port would not come to rest.
                      EXPECT_EQ(r.status, EFI_SUCCESS);
                      ExpectMedium(c, r, 8, 16);
                      EXPECT_TRUE(r.guards_intact);
                      // FIS receive was switched off; FR is what stays.
                      EXPECT_EQ(c.hba.PortRegister(kDiskPort, AhciHba::kPxCmd) & AhciHba::kCmdFre, 0u);
                    },
                    6.0, true},
        HostileCase{"EngineNeverStopsAfterARequest",
                    [](Controller&) {},
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004},
                    [](Platform& p, Controller& c) {
                      FreezeOnCommand(c, 0x25, false, true);
                      AtaOutcome r = DmaRead(p, c, 8, 16);
                      EXPECT_EQ(r.status, EFI_SUCCESS);
                      ExpectMedium(c, r, 8, 16);
                      // FIS receive stays on while the list runs: the HBA
                      // may still post a FIS for it.
                      uint32_t cmd = c.hba.PortRegister(kDiskPort, AhciHba::kPxCmd);
                      EXPECT_EQ(cmd & (AhciHba::kCmdSt | AhciHba::kCmdCr | AhciHba::kCmdFre),
                                AhciHba::kCmdCr | AhciHba::kCmdFre);
                    },
                    10.0, true},
        HostileCase{"EngineNeverStopsDuringDiscovery",
                    [](Controller& c) {
                      // IDENTIFY never answers and the engine will not stop:
                      // the port is given up with FIS receive left on, never
                      // switched off under a running list.
                      c.hba.on_command = [&c](unsigned port, const sim::AtaCommand& command) {
                        if (port != kDiskPort || command.Command() != 0xEC) return;
                        c.hba.Config(port).cr_frozen = true;
                        c.hba.Config(port).never_complete = true;
                        c.hba.on_command = nullptr;
                      };
                    },
                    EFI_SUCCESS, {}, {kCdPort}, {0x01070003},
                    [](Platform&, Controller& c) {
                      uint32_t cmd = c.hba.PortRegister(kDiskPort, AhciHba::kPxCmd);
                      EXPECT_EQ(cmd & (AhciHba::kCmdSt | AhciHba::kCmdCr | AhciHba::kCmdFre),
                                AhciHba::kCmdCr | AhciHba::kCmdFre);
                    },
                    12.0, true},
        HostileCase{"EngineNeverStopsAfterIdentify",
                    [](Controller& c) {
                      // IDENTIFY answers, then CR never clears: no later
                      // command may set ST over the running list (found by
                      // the hostile HBA target).
                      FreezeOnCommand(c, 0xEC, false, true);
                    },
                    EFI_SUCCESS, {}, {kCdPort}, {},
                    [](Platform&, Controller& c) {
                      uint32_t cmd = c.hba.PortRegister(kDiskPort, AhciHba::kPxCmd);
                      EXPECT_EQ(cmd & (AhciHba::kCmdSt | AhciHba::kCmdCr), AhciHba::kCmdCr);
                    },
                    // Each later discovery command waits its 3 s for CR.
                    22.0, true},
        HostileCase{"DeviceLeftBusyWithoutACommandListOverride",
                    [](Controller&) {},
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004},
                    [](Platform& p, Controller& c) {
                      // A command the disk never answers leaves it BSY; with
                      // no CLO the next request must not set ST over it
                      // (found by the hostile HBA target). The driver resets
                      // the device it left busy: the next request waits for
                      // its signature and reads the disk.
                      c.hba.Config(kDiskPort).never_complete = true;
                      EXPECT_EQ(DmaRead(p, c, 0, 8).status, EFI_TIMEOUT);
                      c.hba.Config(kDiskPort).never_complete = false;
                      AtaOutcome r = DmaRead(p, c, 0, 8);
                      EXPECT_EQ(r.status, EFI_SUCCESS);
                      EXPECT_TRUE(r.data == c.hba.DeviceAs<sim::AtaDisk>(kDiskPort)->ReadMedium(0, 8));
                      EXPECT_TRUE(r.guards_intact);
                    },
                    12.0, false, false, nullptr, true},
        HostileCase{"FisReceiveStuckOnKeepsOtherFirmwaresBases",
                    [](Controller&) {},
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004},
                    [](Platform& p, Controller& c) {
                      SetForeignBases(c);
                      FreezeOnCommand(c, 0x25, true, false);
                      AtaOutcome r = DmaRead(p, c, 8, 16);
                      EXPECT_EQ(r.status, EFI_SUCCESS);
                      ExpectMedium(c, r, 8, 16);
                      // FR stays on: the bases are the driver's still, not
                      // rewritten under a running FIS receive (the model
                      // flags that as well).
                      ASSERT_NE(c.hba.PortRegister(kDiskPort, AhciHba::kPxCmd) & AhciHba::kCmdFr, 0u);
                      EXPECT_NE(FisBase(c), kForeignFb);
                      EXPECT_NE(CommandListBase(c), kForeignClb);
                    },
                    6.0, true, false,
                    // Stop's HBA reset brings the port to rest; then other
                    // firmware gets its bases back.
                    [](Controller& c) {
                      EXPECT_EQ(FisBase(c), kForeignFb);
                      EXPECT_EQ(CommandListBase(c), kForeignClb);
                    }},
        HostileCase{"EngineWindsDownPastTheTimeout",
                    [](Controller&) {},
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004},
                    [](Platform& p, Controller& c) {
                      // The disk takes 2 s to end a read; told to stop after
                      // the 0.1 s Timeout, the engine winds down for 0.2 s,
                      // moving data into the caller's buffer all the while:
                      // the buffer stays the driver's until CR clears.
                      sim::PortConfig& pc = c.hba.Config(kDiskPort);
                      pc.completion_delay = 2 * sim::VirtualClock::kTicksPerSecond;
                      pc.block_latency = sim::VirtualClock::Microseconds(20000);
                      pc.wind_down = sim::VirtualClock::kTicksPerSecond / 5;
                      AtaOutcome r = AtaRead(p, c, EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 0x25, 0, 64, 1000000);
                      EXPECT_EQ(r.status, EFI_TIMEOUT);
                      EXPECT_TRUE(r.guards_intact);
                      EXPECT_FALSE(c.hba.CommandInFlight(kDiskPort));
                      pc.completion_delay = 0;
                      pc.block_latency = 0;
                      AtaOutcome again = DmaRead(p, c, 8, 16);
                      EXPECT_EQ(again.status, EFI_SUCCESS);
                      ExpectMedium(c, again, 8, 16);
                    },
                    6.0},
        HostileCase{"EngineStopsOnlyAfterAComreset",
                    [](Controller& c) { CountComresets(c); },
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004},
                    [](Platform& p, Controller& c) {
                      c.hba.Config(kDiskPort).cr_needs_comreset = true;
                      AtaOutcome r = DmaRead(p, c, 8, 16);
                      EXPECT_EQ(r.status, EFI_SUCCESS);
                      ExpectMedium(c, r, 8, 16);
                      // The port reset was held at least 1 ms (the model
                      // flags a shorter one) and released.
                      EXPECT_EQ(g_comresets[kDiskPort], 1);
                      EXPECT_EQ(c.hba.PortRegister(kDiskPort, AhciHba::kPxSctl) & 0xF, 0u);
                      EXPECT_EQ(c.hba.PortRegister(kDiskPort, AhciHba::kPxCmd) & kRunning, 0u);
                      // The next request on the port works.
                      r = DmaRead(p, c, 100, 8);
                      EXPECT_EQ(r.status, EFI_SUCCESS);
                      ExpectMedium(c, r, 100, 8);
                      EXPECT_EQ(r.asb.AsbStatus, 0x50);
                      EXPECT_EQ(g_comresets[kDiskPort], 1);
                    },
                    // The request's own 3 s wait for CR, then 0.5 s more
                    // before the port reset.
                    4.5},
        HostileCase{"OneMillisecondTimeoutOnAPortWhoseCrTakes20Ms",
                    [](Controller&) {},
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004},
                    [](Platform& p, Controller& c) {
                      // CR came up at once; from the command on it takes
                      // 20 ms to follow ST.
                      c.hba.on_command = [&c](unsigned port, const sim::AtaCommand&) {
                        c.hba.Config(port).cr_delay = sim::VirtualClock::Microseconds(20000);
                        c.hba.on_command = nullptr;
                      };
                      AtaOutcome r = AtaRead(p, c, EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 0x25, 0, 8, 10000);
                      EXPECT_EQ(r.status, EFI_SUCCESS);
                      ExpectMedium(c, r, 0, 8);
                      EXPECT_TRUE(r.guards_intact);
                      // Engine and FIS receive are off all the same.
                      EXPECT_EQ(c.hba.PortRegister(kDiskPort, AhciHba::kPxCmd) & kRunning, 0u);
                      c.hba.Config(kDiskPort).cr_delay = 0;
                      r = DmaRead(p, c, 0, 8);
                      EXPECT_EQ(r.status, EFI_SUCCESS);
                      ExpectMedium(c, r, 0, 8);
                    },
                    2.0},
        HostileCase{"PortGivenUpWhoseFrTakes20MsRestsWithoutAComreset",
                    [](Controller& c) {
                      sim::PortConfig slow;
                      slow.fr_delay = sim::VirtualClock::Microseconds(20000);
                      c.hba.Attach(kOddPort, std::make_unique<sim::SignatureOnlyDevice>(kSignatureUnknown), slow);
                      CountComresets(c);
                    },
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004},
                    [](Platform&, Controller&) { EXPECT_EQ(g_comresets[kOddPort], 0); },
                    1.0},
        HostileCase{"BsyWithErrGlimpsedAfterTheFirstPioSetupFis",
                    [](Controller&) {},
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004},
                    [](Platform& p, Controller& c) {
                      // While BSY is set, ERR means nothing.
                      c.hba.Config(kDiskPort).tfd_glimpse = 0x81;
                      AtaOutcome r = PioRead(p, c, 16, 8);
                      EXPECT_EQ(r.status, EFI_SUCCESS);
                      ExpectMedium(c, r, 16, 8);
                      EXPECT_EQ(r.asb.AsbStatus, 0x50);
                    },
                    1.0},
        HostileCase{"DeviceStaysBusy",
                    [](Controller& c) { c.hba.Config(kDiskPort).bsy_stuck = true; },
                    EFI_SUCCESS, {}, {kCdPort}, {}, nullptr, 17.0},
        HostileCase{"NoD2hFisEver",
                    [](Controller&) {},
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004},
                    [](Platform& p, Controller& c) {
                      c.hba.Config(kDiskPort).never_complete = true;
                      AtaOutcome r = DmaRead(p, c, 0, 8);
                      EXPECT_EQ(r.status, EFI_TIMEOUT);
                      EXPECT_TRUE(r.guards_intact);
                      // No FIS came: the status block shows the busy task
                      // file, not zeroes that read as a device at rest.
                      EXPECT_EQ(r.asb.AsbStatus & 0x80, 0x80);
                      r = PioRead(p, c, 0, 8);
                      EXPECT_EQ(r.status, EFI_TIMEOUT);
                      EXPECT_TRUE(r.guards_intact);
                      EXPECT_EQ(r.asb.AsbStatus & 0x80, 0x80);
                    },
                    7.0},
        HostileCase{"ErrOnEveryCommandFromPowerOn",
                    [](Controller& c) {
                      for (unsigned port : {kDiskPort, kCdPort}) {
                        c.hba.Device(port)->fail_if = [](const sim::AtaCommand&) { return true; };
                      }
                    },
                    EFI_SUCCESS, {}, {}, {0x01070003}, nullptr, 1.0},
        HostileCase{"ErrOnEveryCommandAfterStart",
                    [](Controller&) {},
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004},
                    [](Platform& p, Controller& c) {
                      Disk(c).fail_if = [](const sim::AtaCommand&) { return true; };
                      for (auto read : {DmaRead, PioRead}) {
                        AtaOutcome r = read(p, c, 0, 8);
                        EXPECT_EQ(r.status, EFI_DEVICE_ERROR);
                        EXPECT_EQ(r.asb.AsbStatus & 0x01, 0x01) << "the ending status shows ERR";
                        EXPECT_TRUE(r.guards_intact);
                      }
                    },
                    1.0},
        HostileCase{"PioTransferShorterThanAsked",
                    [](Controller&) {},
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004},
                    [](Platform& p, Controller& c) {
                      c.hba.Config(kDiskPort).short_transfer = 512;
                      AtaOutcome r = PioRead(p, c, 0, 8);
                      // Never a success with bytes missing.
                      EXPECT_EQ(r.status, EFI_TIMEOUT);
                      EXPECT_TRUE(r.guards_intact);
                      c.hba.Config(kDiskPort).short_transfer = 0;
                      r = PioRead(p, c, 0, 8);
                      EXPECT_EQ(r.status, EFI_SUCCESS);
                      ExpectMedium(c, r, 0, 8);
                    },
                    4.0},
        HostileCase{"LinkDropsMidCommand",
                    [](Controller&) {},
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004},
                    [](Platform& p, Controller& c) {
                      c.hba.Config(kDiskPort).link_drops_on_command = true;
                      AtaOutcome r = DmaRead(p, c, 0, 8);
                      EXPECT_EQ(r.status, EFI_TIMEOUT);
                      EXPECT_TRUE(r.guards_intact);
                      // The device is gone: the next request ends the same way.
                      r = DmaRead(p, c, 0, 8);
                      EXPECT_EQ(r.status, EFI_TIMEOUT);
                    },
                    7.0},
        HostileCase{"PortMultiplierSignature",
                    [](Controller& c) {
                      c.hba.Attach(kOddPort, std::make_unique<sim::SignatureOnlyDevice>(sim::kSignaturePortMultiplier));
                    },
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004}, nullptr, 1.0},
        HostileCase{"EnclosureSignature",
                    [](Controller& c) {
                      c.hba.Attach(kOddPort, std::make_unique<sim::SignatureOnlyDevice>(kSignatureEnclosure));
                    },
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004}, nullptr, 1.0},
        HostileCase{"UnknownSignature",
                    [](Controller& c) {
                      c.hba.Attach(kOddPort, std::make_unique<sim::SignatureOnlyDevice>(kSignatureUnknown));
                    },
                    EFI_SUCCESS, {kDiskPort}, {kCdPort}, {0x01070004}, nullptr, 1.0},
        IdentifyCase("HighestLbaZero", {{60, 0}, {61, 0}, {100, 0}, {101, 0}, {102, 0}, {103, 0}}, 256),
        IdentifyCase("HighestLbaAllOnes", {{100, 0xFFFF}, {101, 0xFFFF}, {102, 0xFFFF}, {103, 0xFFFF}}, 65536),
        IdentifyCase("Word83AllOnes", {{83, 0xFFFF}, {100, 0xFFFF}, {101, 0xFFFF}}, 256),
        IdentifyCase("Word0SaysPacketDevice", {{0, 0x8580}}, 256),
        IdentifyCase("ModelWithoutSpacesOrNuls", [] {
          Words words;
          for (unsigned w = 27; w <= 46; ++w) words[w] = 0x5A5A;  // "ZZZZ..."
          for (unsigned w = 10; w <= 19; ++w) words[w] = 0x4141;  // serial "AAAA..."
          return words;
        }(), 256)),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace

namespace {

// One disk, started; a READ DMA EXT leaves its engine running for good.
Controller& StartedWithTheEngineStuck(Platform& p) {
  sim::AhciHbaConfig config;
  config.ports_implemented = 1u << kDiskPort;
  Controller& c = p.AddController(config);
  c.hba.Attach(kDiskPort, std::make_unique<sim::AtaDisk>());
  EXPECT_EQ(p.Start(c), EFI_SUCCESS);
  FreezeOnCommand(c, 0x25, false, true);
  EXPECT_EQ(DmaRead(p, c, 0, 8).status, EFI_SUCCESS);
  if ((c.hba.PortRegister(kDiskPort, AhciHba::kPxCmd) & AhciHba::kCmdCr) == 0) {
    ADD_FAILURE() << "the engine stopped after all";
  }
  return c;
}

// The last resort: a port whose engine will not stop, on an HBA whose reset
// never completes either. The HBA may still write into the received-FIS
// area, so Stop keeps the DMA areas (pages and mappings) rather than free
// memory under it; everything else is given back.
TEST(HostileHbaStopTest, AreasStayWhileTheHbaCannotBeStopped) {
  Platform p(kServedPorts);
  Controller& c = StartedWithTheEngineStuck(p);
  if (HasFailure()) return;

  bool stuck_reset = false;
  c.hba.on_write = [&](uint32_t offset, uint32_t& value) {
    if (offset == AhciHba::kGhc && (value & 1) != 0) stuck_reset = true;
    return true;
  };
  c.hba.on_read = [&](uint32_t offset, uint32_t& value) {
    if (offset == AhciHba::kGhc && stuck_reset) value |= 1;  // HR never reads 0
  };
  uint64_t pages = c.pci.PagesLive();
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  EXPECT_TRUE(stuck_reset);
  EXPECT_EQ(c.pci.PagesLive(), pages) << "the areas the HBA may write into are kept";
  EXPECT_EQ(p.fw.PoolLive(), 0u) << "everything else is given back";
  EXPECT_EQ(p.Claims(c), 0u);
  // Nothing was done out of order on the way.
  EXPECT_TRUE(c.hba.StrictnessErrors().empty());
  c.hba.on_read = nullptr;
  c.hba.on_write = nullptr;
}

// An HBA reset that completes but leaves a port running on the driver's
// areas: they are kept as well, and AHCI mode is back on.
TEST(HostileHbaStopTest, AreasStayWhenThePortRunsAfterTheHbaReset) {
  Platform p(kServedPorts);
  Controller& c = StartedWithTheEngineStuck(p);
  if (HasFailure()) return;

  // The frozen engine runs on through the reset.
  c.hba.Config(kDiskPort).frozen_through_hba_reset = true;
  uint64_t resets = c.hba.ResetCount();
  uint64_t pages = c.pci.PagesLive();
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  EXPECT_GT(c.hba.ResetCount(), resets);
  EXPECT_NE(c.hba.PortRegister(kDiskPort, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u);
  EXPECT_EQ(c.pci.PagesLive(), pages) << "the areas the HBA may write into are kept";
  EXPECT_NE(c.hba.Peek(AhciHba::kGhc) & (1u << 31), 0u) << "GHC.AE after the HBA reset";
  EXPECT_EQ(p.fw.PoolLive(), 0u) << "everything else is given back";
  EXPECT_EQ(p.Claims(c), 0u);
}

// A port whose FIS receive would not stop after a request keeps the
// driver's bases, and what other firmware had there waits to be given back.
// When even Stop cannot bring it to rest, that wait ends with the
// controller: after a new Start on the same controller, a request on the
// port, now freed and owned again by other firmware with new bases, gives
// back those, not the ones from before.
TEST(HostileHbaStopTest, HeldBasesEndWithTheController) {
  Platform p(kServedPorts);
  sim::AhciHbaConfig config;
  config.ports_implemented = 1u << kDiskPort;
  Controller& c = p.AddController(config);
  c.hba.Attach(kDiskPort, std::make_unique<sim::AtaDisk>());
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  SetForeignBases(c);
  FreezeOnCommand(c, 0x25, true, false);
  c.hba.Config(kDiskPort).frozen_through_hba_reset = true;
  EXPECT_EQ(DmaRead(p, c, 8, 16).status, EFI_SUCCESS);
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  ASSERT_NE(c.hba.PortRegister(kDiskPort, AhciHba::kPxCmd) & AhciHba::kCmdFr, 0u);

  // FIS receive finally stops; Start again.
  c.hba.Config(kDiskPort).fr_frozen = false;
  c.hba.Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxCmd), AhciHba::kCmdFre);
  c.hba.Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxCmd), 0);
  sim::Clock().Advance(sim::VirtualClock::kTicksPerSecond);
  ASSERT_EQ(c.hba.PortRegister(kDiskPort, AhciHba::kPxCmd) & kRunning, 0u);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  constexpr uint64_t kNewClb = 0x2468AC00ull, kNewFb = 0x13579B00ull;
  c.hba.Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxClb), static_cast<uint32_t>(kNewClb));
  c.hba.Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxClbu), 0);
  c.hba.Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxFb), static_cast<uint32_t>(kNewFb));
  c.hba.Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxFbu), 0);
  AtaOutcome r = DmaRead(p, c, 8, 16);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  ExpectMedium(c, r, 8, 16);
  EXPECT_EQ(CommandListBase(c), kNewClb);
  EXPECT_EQ(FisBase(c), kNewFb);
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
}

}  // namespace
