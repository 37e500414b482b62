// SPDX-License-Identifier: BSD-2-Clause-Patent
// Register access, register polling and the port's engine control: against a
// plain register file where the exact accesses matter, and against the AHCI
// model where the hardware's answer does.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/engine_fixture.h"

namespace {

using enginetest::EngineHbaFixture;
using enginetest::PlatformFixture;

constexpr uint64_t kTicksPer100us = 357;  // MicroDelay(100) on the PM timer

class RegisterTest : public PlatformFixture {
 protected:
  sim::RegisterFile& regs() { return pci_.DefaultRegisters(); }
  std::vector<std::pair<uint32_t, uint32_t>> Writes() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& a : pci_.MmioLog())
      if (a.write) out.emplace_back(a.offset, a.value);
    return out;
  }
};

// ------------------------------------------------------------------ register access

TEST_F(RegisterTest, AndAndOrAreOneReadAndOneWriteOfTheWholeWord) {
  regs().Write32(0x118, 0xF0F0F0F0);
  pci_.SetMmioLogging(true);
  HbaAnd32(PciIo(), 0x118, 0xFFFF0000);
  HbaOr32(PciIo(), 0x118, 0x0000000F);
  ASSERT_EQ(pci_.MmioLog().size(), 4u);
  EXPECT_FALSE(pci_.MmioLog()[0].write);
  EXPECT_EQ(Writes(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x118, 0xF0F00000}, {0x118, 0xF0F0000F}}));
  EXPECT_EQ(HbaRead32(PciIo(), 0x118), 0xF0F0000Fu);
}

TEST_F(RegisterTest, WithoutPciIoReadsAreZeroWritesNothingAndWaitsFollowFromThat) {
  EXPECT_EQ(HbaRead32(nullptr, kHbaCap), 0u);
  HbaWrite32(nullptr, kHbaGhc, 1);
  HbaAnd32(nullptr, kHbaGhc, 0);
  HbaOr32(nullptr, kHbaGhc, 1);
  EXPECT_EQ(HbaWaitBits(nullptr, kHbaGhc, kGhcHr, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(HbaWaitBits(nullptr, kHbaGhc, kGhcAe, kGhcAe, 5000), EFI_TIMEOUT);
}

TEST_F(RegisterTest, AFailedRegisterReadYieldsZero) {
  pci_.SetBar5Size(0x100);  // reads past the BAR fail without touching the buffer
  EXPECT_EQ(HbaRead32(PciIo(), 0x200), 0u);
}

// ------------------------------------------------------------------ polling

struct PollCase {
  const char* name;
  uint64_t timeout;
  uint64_t polls;
};

class PollCount : public RegisterTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollCount, AllowsTimeoutOverOneThousandPlusOnePollsEachFollowedByADelay) {
  const PollCase& c = GetParam();
  sim::Clock().SetTicksPerRead(1);
  uint64_t reads = pci_.MmioReads();
  uint64_t start = sim::Clock().Now();
  EXPECT_EQ(HbaWaitBits(PciIo(), 0x118, kPxCmdFr, kPxCmdFr, c.timeout), EFI_TIMEOUT);
  EXPECT_EQ(pci_.MmioReads() - reads, c.polls);
  uint64_t elapsed = sim::Clock().Now() - start;
  EXPECT_GE(elapsed, c.polls * kTicksPer100us);
  EXPECT_LE(elapsed, c.polls * (kTicksPer100us + 4));

  // The same count for a FIS that never arrives.
  alignas(4) uint32_t fis_word = 0x00003427;
  start = sim::Clock().Now();
  EXPECT_EQ(WaitD2hFis(&fis_word, c.timeout), EFI_TIMEOUT);
  elapsed = sim::Clock().Now() - start;
  EXPECT_GE(elapsed, c.polls * kTicksPer100us);
  EXPECT_LE(elapsed, c.polls * (kTicksPer100us + 4));
}

INSTANTIATE_TEST_SUITE_P(Timeouts, PollCount,
                         ::testing::Values(PollCase{"Zero", 0, 1}, PollCase{"JustBelowOneStep", 999, 1},
                                           PollCase{"OneStep", 1000, 2}, PollCase{"AlmostTwoSteps", 1999, 2},
                                           PollCase{"ThreeMilliseconds", 30000, 31}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegisterTest, ASuccessIsSeenOnlyAtAReadNeverDuringTheFinalDelay) {
  sim::Clock().SetTicksPerRead(1);
  // Two polls: at 0 and after ~100 us; then a final delay to ~200 us.
  for (auto [set_at_us, expected] : {std::pair<uint64_t, EFI_STATUS>{50, EFI_SUCCESS}, {150, EFI_TIMEOUT}}) {
    regs().Write32(0x118, 0);
    sim::Clock().After(sim::VirtualClock::Microseconds(set_at_us), [this] { regs().Write32(0x118, kPxCmdFr); });
    EXPECT_EQ(HbaWaitBits(PciIo(), 0x118, kPxCmdFr, kPxCmdFr, 1000), expected) << "set at " << set_at_us << " us";
    sim::Clock().Advance(sim::VirtualClock::Microseconds(1000));
  }
  // A read that succeeds at once costs no delay at all.
  uint64_t start = sim::Clock().Now();
  EXPECT_EQ(HbaWaitBits(PciIo(), 0x118, kPxCmdFr, kPxCmdFr, 0), EFI_SUCCESS);
  EXPECT_EQ(sim::Clock().Now(), start);
}

TEST_F(RegisterTest, D2hFisWaitLooksAtTheTypeByteOnly) {
  alignas(4) uint32_t word = 0xFFFFFF34;
  EXPECT_EQ(WaitD2hFis(&word, 0), EFI_SUCCESS);
  word = 0x34343427;
  EXPECT_EQ(WaitD2hFis(&word, 0), EFI_TIMEOUT);
  // Memory is read afresh at every poll.
  word = 0;
  sim::Clock().After(sim::VirtualClock::Microseconds(250), [&word] { word = 0x00000034; });
  EXPECT_EQ(WaitD2hFis(&word, 5000), EFI_SUCCESS);
}

// ------------------------------------------------------------------ stopping the port

enum class Routine { DisableFis, StopEngine };

struct StopCase {
  const char* name;
  Routine routine;
  uint32_t initial;
  EFI_STATUS status;
  std::vector<uint32_t> writes;  // values written to PxCMD, in order
};

class PortStop : public RegisterTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(PortStop, WritesOnlyWhatTheStateCallsFor) {
  const StopCase& c = GetParam();
  const uint8_t port = 4;
  const uint32_t cmd = PortRegister(port, kPxCmd);
  regs().Write32(cmd, c.initial);
  pci_.SetMmioLogging(true);
  // A plain register file never changes FR or CR by itself.
  EFI_STATUS status = c.routine == Routine::DisableFis ? DisableFisReceive(PciIo(), port, 0)
                                                       : StopCommandEngine(PciIo(), port, 0);
  EXPECT_EQ(status, c.status);
  std::vector<std::pair<uint32_t, uint32_t>> want;
  for (uint32_t value : c.writes) want.emplace_back(cmd, value);
  EXPECT_EQ(Writes(), want);
}

constexpr uint32_t kSud = kPxCmdSud;
INSTANTIATE_TEST_SUITE_P(
    States, PortStop,
    ::testing::Values(
        StopCase{"FisOffRefusedWhileStarted", Routine::DisableFis, kSud | kPxCmdFre | kPxCmdFr | kPxCmdSt,
                 EFI_UNSUPPORTED, {}},
        StopCase{"FisOffRefusedWhileListRuns", Routine::DisableFis, kSud | kPxCmdFre | kPxCmdFr | kPxCmdCr,
                 EFI_UNSUPPORTED, {}},
        StopCase{"FisOffLeavesFreWhenFrIsClear", Routine::DisableFis, kSud | kPxCmdFre, EFI_SUCCESS, {}},
        StopCase{"FisOffClearsFreThenWaitsForFr", Routine::DisableFis, kSud | kPxCmdFre | kPxCmdFr, EFI_TIMEOUT,
                 {kSud | kPxCmdFr}},
        StopCase{"EngineAlreadyStopped", Routine::StopEngine, kSud | kPxCmdFre | kPxCmdFr, EFI_SUCCESS, {}},
        StopCase{"EngineOnlyCrSetWaitsWithoutWriting", Routine::StopEngine, kSud | kPxCmdCr, EFI_TIMEOUT, {}},
        StopCase{"EngineClearsSt", Routine::StopEngine, kSud | kPxCmdFre | kPxCmdSt, EFI_SUCCESS,
                 {kSud | kPxCmdFre}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ starting the port, on the AHCI model

class EngineTest : public EngineHbaFixture {};

TEST_F(EngineTest, ClearPortStatusWritesBackEveryErrorAndInterruptBitOfItsPortOnly) {
  AddDisk(0);
  AddDisk(1);
  Start();
  // Link-up left PxSERR.DIAG bits and with them PxIS.PCS/PRCS; with the
  // interrupts enabled both ports show in IS.
  Hba().Write32(PortRegister(0, kPxIe), 0xFFFFFFFF);
  Hba().Write32(PortRegister(1, kPxIe), 0xFFFFFFFF);
  ASSERT_NE(PortReg(0, kPxSerr), 0u);
  ASSERT_NE(PortReg(0, kPxIs), 0u);
  ASSERT_EQ(Hba().Peek(kHbaIs), 0b11u);
  ClearPortStatus(PciIo(), 0);
  EXPECT_EQ(PortReg(0, kPxSerr), 0u);
  EXPECT_EQ(PortReg(0, kPxIs), 0u);
  // Port 1 may belong to other firmware: its pending bit stays.
  EXPECT_EQ(Hba().Peek(kHbaIs), 0b10u);
  EXPECT_NE(PortReg(1, kPxIs), 0u);
}

// The device shows DRQ without BSY (a status some HBAs leave in PxTFD after
// a PIO data block): the override clears it once the link is up and BSY is
// clear, and the received-FIS slot is cleared just before the command goes.
TEST_F(EngineTest, StartTouchesTheRegistersInTheOrderTheHardwareNeeds) {
  AddDisk(1);
  Start();
  // A FLUSH CACHE in slot 0 for the engine to issue.
  EFI_ATA_COMMAND_BLOCK flush = enginetest::AtaBlock(0xE7);
  uint8_t fis[kCommandFisBytes];
  BuildCommandFis(fis, &flush);
  AHCI_COMMAND_HEADER header{};
  header.Flags = 5;
  PrepareCommand(PciIo(), &areas_, 1, 0, fis, &header, nullptr, 0, 0, 0, 0);
  HbaOr32(PciIo(), PortRegister(1, kPxCmd), kPxCmdAlpe);
  auto* slot = reinterpret_cast<uint8_t*>(areas_.ReceivedFisHost + 1 * kReceivedFisBytes);
  // Until the override, PxTFD shows DRQ; a FIS lands during the waits.
  unsigned tfd_reads = 0;
  Hba().on_read = [&](uint32_t offset, uint32_t& value) {
    if (offset != PortRegister(1, kPxTfd) || ++tfd_reads > 1) return;
    value = 0x58;
    slot[0x40] = 0x34;
  };
  pci_.SetMmioLogging(true);
  ASSERT_EQ(StartCommandEngine(PciIo(), 1, 30000, slot), EFI_SUCCESS);
  Hba().on_read = nullptr;

  auto reg = [](uint32_t r) { return PortRegister(1, r); };
  const std::vector<std::pair<bool, uint32_t>> want = {
      {false, kHbaCap},                                       // CAP (SCLO)
      {false, reg(kPxSerr)}, {true, reg(kPxSerr)},            // clear errors
      {false, reg(kPxIs)},   {true, reg(kPxIs)},              // and interrupts
      {true, kHbaIs},                                         // HBA-wide, this port's bit
      {false, reg(kPxCmd)},  {true, reg(kPxCmd)},             // FRE
      {false, reg(kPxCmd)},                                   // FR came up
      {false, reg(kPxCmd)},                                   // ALPE and ICC; CR clear
      {false, reg(kPxSsts)},                                  // the link is up
      {false, reg(kPxTfd)},                                   // BSY clear, DRQ
      {false, reg(kPxCmd)},  {true, reg(kPxCmd)},             // CLO
      {false, reg(kPxCmd)},                                   // CLO done
      {false, reg(kPxTfd)},                                   // BSY and DRQ clear now
      {false, reg(kPxCmd)},  {true, reg(kPxCmd)},             // ST (and ICC)
      {false, reg(kPxSact)}, {true, reg(kPxSact)}, {false, reg(kPxSact)}, {true, reg(kPxSact)},
      {false, reg(kPxCi)},   {true, reg(kPxCi)},   {false, reg(kPxCi)},   {true, reg(kPxCi)},
  };
  std::vector<std::pair<bool, uint32_t>> got;
  for (const auto& a : pci_.MmioLog()) got.emplace_back(a.write, a.offset);
  EXPECT_EQ(got, want);
  EXPECT_NE(slot[0x40], 0x34) << "a FIS from before the command passes for its ending";
  StopCommandEngine(PciIo(), 1, 30000);
  DisableFisReceive(PciIo(), 1, 30000);
}

TEST_F(EngineTest, AggressiveLinkPowerManagementAsksForActiveInTheStartWrite) {
  AddDisk(0);
  Start();
  std::vector<uint32_t> st_writes;
  Hba().on_write = [&](uint32_t offset, uint32_t& value) {
    if (offset == PortRegister(0, kPxCmd) && (value & kPxCmdSt) != 0) st_writes.push_back(value);
    return true;
  };
  EFI_ATA_COMMAND_BLOCK flush = enginetest::AtaBlock(0xE7);
  for (bool alpe : {false, true}) {
    if (alpe) HbaOr32(PciIo(), PortRegister(0, kPxCmd), kPxCmdAlpe);
    ASSERT_EQ(RunNonDataCommand(PciIo(), &areas_, 0, 0, nullptr, 0, &flush, 30000), EFI_SUCCESS);
  }
  ASSERT_EQ(st_writes.size(), 2u);
  EXPECT_EQ(st_writes[0] & (kPxCmdIccMask | kPxCmdAlpe), 0u);
  EXPECT_EQ(st_writes[1] & (kPxCmdIccMask | kPxCmdAlpe), kPxCmdIccActive | kPxCmdAlpe);
  EXPECT_NE(st_writes[1] & kPxCmdFre, 0u);
  ExpectPortIdle(0);
}

// A device that stays BSY: the engine is never started over it, with or
// without a command list override (which would only hide BSY from the
// HBA), and the command never goes out.
class BusyDevice : public EngineHbaFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(BusyDevice, TheEngineIsNeverStartedOverABusyDevice) {
  Hba({.ports_implemented = 0xFF, .sclo = GetParam()});
  AddDisk(2, {}, {.bsy_stuck = true});
  Start();
  ASSERT_NE(PortReg(2, kPxTfd) & kTfdStsBsy, 0u);
  EFI_ATA_COMMAND_BLOCK flush = enginetest::AtaBlock(0xE7);
  EXPECT_EQ(RunNonDataCommand(PciIo(), &areas_, 2, 0, nullptr, 0, &flush, 30000), EFI_TIMEOUT);
  ExpectPortIdle(2);
  EXPECT_TRUE(TakeStrictnessErrors().empty());
  EXPECT_EQ(Hba().CommandCount(2), 0u);
}

INSTANTIATE_TEST_SUITE_P(Override, BusyDevice, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Supported" : "NotSupported"); });

// What the engine start reports when the port will not let ST rise: a list
// that never stops is a port gone wrong (EFI_DEVICE_ERROR); a command list
// override that never finishes is a wait that ran out (EFI_TIMEOUT) within
// one Timeout. Either way ST stays clear and nothing is issued.
struct RefusedStartCase {
  const char* name;
  bool list_never_stops;
  EFI_STATUS status;
};

class RefusedStart : public EngineHbaFixture, public ::testing::WithParamInterface<RefusedStartCase> {};

TEST_P(RefusedStart, NothingIsIssuedAndTheWaitIsBounded) {
  const RefusedStartCase& c = GetParam();
  AddDisk(0);
  Start();
  const uint32_t cmd = PortRegister(0, kPxCmd);
  if (c.list_never_stops) {
    HbaOr32(PciIo(), cmd, kPxCmdFre);
    HbaOr32(PciIo(), cmd, kPxCmdSt);
    sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
    Hba().Config(0).cr_frozen = true;
    HbaAnd32(PciIo(), cmd, ~kPxCmdSt);
  } else {
    // DRQ left in PxTFD, and an override that never finishes.
    Hba().Config(0).clo_delay = sim::VirtualClock::Microseconds(10000000);
    Hba().on_read = [](uint32_t offset, uint32_t& value) {
      if (offset == PortRegister(0, kPxTfd)) value = 0x58;
    };
  }
  bool st_written = false, ci_written = false;
  Hba().on_write = [&](uint32_t offset, uint32_t& value) {
    st_written |= offset == cmd && (value & kPxCmdSt) != 0;
    ci_written |= offset == PortRegister(0, kPxCi);
    return true;
  };
  constexpr UINT64 kTimeout = 10000;  // 1 ms: 11 polls
  const uint64_t start = sim::Clock().Now();
  EXPECT_EQ(StartCommandEngine(PciIo(), 0, kTimeout), c.status);
  const uint64_t elapsed = sim::Clock().Now() - start;
  Hba().on_read = nullptr;
  Hba().on_write = nullptr;
  EXPECT_FALSE(st_written);
  EXPECT_FALSE(ci_written);
  EXPECT_LE(elapsed, sim::VirtualClock::Microseconds(1300)) << "one Timeout, not more";
  TakeStrictnessErrors();
}

INSTANTIATE_TEST_SUITE_P(Engine, RefusedStart,
                         ::testing::Values(RefusedStartCase{"ListNeverStops", true, EFI_DEVICE_ERROR},
                                           RefusedStartCase{"OverrideNeverFinishes", false, EFI_TIMEOUT}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device plugged in while the port is at rest is seen (DET 1) before its
// link is up (DET 3). No command goes out over a link that is not up: the
// device's signature would come in its place and pass for its ending. Once
// the link is up the command runs.
TEST_F(EngineTest, NoCommandGoesOutBeforeTheLinkIsUp) {
  AddDisk(0);
  Start();
  sim::PortConfig plugged;
  plugged.link_delay = sim::VirtualClock::Microseconds(5000);
  plugged.det_before_link = 1;
  Hba().Attach(0, std::make_unique<sim::AtaDisk>(), plugged);
  ASSERT_EQ(PortReg(0, kPxSsts) & kSstsDetMask, 1u);
  ASSERT_EQ(PortReg(0, kPxTfd) & (kTfdStsBsy | kTfdStsDrq), 0u) << "only the link says the device is not there yet";
  bool ci_written = false;
  Hba().on_write = [&](uint32_t offset, uint32_t&) {
    ci_written |= offset == PortRegister(0, kPxCi);
    return true;
  };
  std::vector<uint8_t> buffer(512);
  EFI_ATA_COMMAND_BLOCK identify = enginetest::AtaBlock(0xEC, 0, 1, 0, 0);
  EXPECT_EQ(RunPioCommand(PciIo(), &areas_, 0, 0, nullptr, 0, true, &identify, buffer.data(), 512, 10000),
            EFI_TIMEOUT);
  EXPECT_FALSE(ci_written);
  ExpectPortIdle(0);

  sim::Clock().Advance(sim::VirtualClock::Microseconds(5000));
  ASSERT_EQ(PortReg(0, kPxSsts) & kSstsDetMask, 3u);
  EXPECT_EQ(RunPioCommand(PciIo(), &areas_, 0, 0, nullptr, 0, true, &identify, buffer.data(), 512, 30000000),
            EFI_SUCCESS);
  EXPECT_TRUE(ci_written);
  ExpectPortIdle(0);
}

// A device busy at the first look that then shows DRQ alone (an HBA that
// keeps a PIO data block's status in PxTFD): the status after BSY clears is
// the one that counts, and the override clears DRQ before ST rises.
TEST_F(EngineTest, DrqThatFollowsBsyIsClearedBeforeTheEngineStarts) {
  Hba({.ports_implemented = 0xFF, .e_status_keeps_drq = true});
  sim::AtaDisk* disk = AddDisk(0);
  Start();
  std::vector<uint8_t> data(512);
  EFI_ATA_COMMAND_BLOCK read = enginetest::AtaBlock(0x20, 3, 1);
  ASSERT_EQ(RunPioCommand(PciIo(), &areas_, 0, 0, nullptr, 0, true, &read, data.data(), 512, 30000000),
            EFI_SUCCESS);
  ASSERT_EQ(PortReg(0, kPxTfd) & (kTfdStsBsy | kTfdStsDrq), kTfdStsDrq);
  unsigned busy_reads = 0;
  Hba().on_read = [&](uint32_t offset, uint32_t& value) {
    if (offset == PortRegister(0, kPxTfd) && busy_reads++ == 0) value = kTfdStsBsy;
  };
  read = enginetest::AtaBlock(0x20, 4, 1);
  EXPECT_EQ(RunPioCommand(PciIo(), &areas_, 0, 0, nullptr, 0, true, &read, data.data(), 512, 30000000),
            EFI_SUCCESS);
  Hba().on_read = nullptr;
  ASSERT_GE(busy_reads, 2u) << "BSY was seen, then the register read again";
  EXPECT_TRUE(data == disk->ReadMedium(4, 1));
  EXPECT_TRUE(TakeStrictnessErrors().empty());
  ExpectPortIdle(0);
}

TEST_F(EngineTest, FisReceiveThatNeverComesUpFailsTheCommandBeforeItIsIssued) {
  sim::AtaDisk* disk = AddDisk(0);
  Start();
  Hba().Config(0).fr_frozen = true;
  std::vector<uint8_t> buffer(512);
  EFI_ATA_COMMAND_BLOCK identify = enginetest::AtaBlock(0xEC, 0, 1, 0, 0);
  uint64_t ci_writes = 0;
  Hba().on_write = [&](uint32_t offset, uint32_t&) {
    ci_writes += offset == PortRegister(0, kPxCi);
    return true;
  };
  EFI_ATA_STATUS_BLOCK asb{};
  EXPECT_EQ(RunPioCommand(PciIo(), &areas_, 0, 0, nullptr, 0, true, &identify, buffer.data(), 512, 20000, &asb),
            EFI_TIMEOUT);
  EXPECT_EQ(ci_writes, 0u);
  // No FIS of the command: the status block shows the task file.
  EXPECT_EQ(asb.AsbStatus, PortReg(0, kPxTfd) & 0xFF);
  EXPECT_NE(asb.AsbStatus, 0);
  EXPECT_TRUE(disk->CommandLog().empty());
  EXPECT_EQ(PortReg(0, kPxCmd) & (kPxCmdSt | kPxCmdCr | kPxCmdFr), 0u);
  EXPECT_EQ(pci_.MappingsLive(), 3u);
}

// ------------------------------------------------------------------ ports that do not exist

TEST_F(EngineTest, APortAbove31IsNeverAddressed) {
  SetServedPorts(255);  // the FIS area has room for these ports: only their number stops them
  AddDisk(0);
  Start();
  pci_.SetMmioLogging(true);
  uint64_t maps = pci_.MapCalls();
  std::vector<uint8_t> buffer(512);
  EFI_ATA_COMMAND_BLOCK block = enginetest::AtaBlock(0xEC, 0, 1);
  const uint8_t packet[12] = {0x12};
  for (uint8_t port : {32, 64, 255}) {
    ClearPortStatus(PciIo(), port);
    EXPECT_EQ(EnableFisReceive(PciIo(), port, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(DisableFisReceive(PciIo(), port, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(StopCommandEngine(PciIo(), port, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(StartCommandEngine(PciIo(), port, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(RunPioCommand(PciIo(), &areas_, port, 0, nullptr, 0, true, &block, buffer.data(), 512, 0),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(RunDmaCommand(PciIo(), &areas_, port, 0, true, &block, buffer.data(), 512, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(RunNonDataCommand(PciIo(), &areas_, port, 0, packet, 12, &block, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(IdentifyAtaDevice(PciIo(), &areas_, port, buffer.data()), EFI_INVALID_PARAMETER);
  }
  EXPECT_TRUE(pci_.MmioLog().empty());
  EXPECT_EQ(pci_.MapCalls(), maps);
}

TEST_F(EngineTest, APortWhoseFisSlotLiesOutsideTheAreaIsRefused) {
  SetServedPorts(2);
  AddDisk(0);
  Start();
  pci_.SetMmioLogging(true);
  EFI_ATA_COMMAND_BLOCK flush = enginetest::AtaBlock(0xE7);
  EXPECT_EQ(RunNonDataCommand(PciIo(), &areas_, 2, 0, nullptr, 0, &flush, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(pci_.MmioLog().empty());
  EXPECT_EQ(RunNonDataCommand(PciIo(), &areas_, 0, 0, nullptr, 0, &flush, 30000), EFI_SUCCESS);
}

TEST_F(EngineTest, MissingPciIoAreasOrCommandBlockAreRefusedBeforeAnythingHappens) {
  AddDisk(0);
  Start();
  std::vector<uint8_t> buffer(512);
  EFI_ATA_COMMAND_BLOCK block = enginetest::AtaBlock(0xEC, 0, 1);
  uint64_t maps = pci_.MapCalls();
  EXPECT_EQ(RunDmaCommand(nullptr, &areas_, 0, 0, true, &block, buffer.data(), 512, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RunPioCommand(nullptr, &areas_, 0, 0, nullptr, 0, true, &block, buffer.data(), 512, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(RunPioCommand(PciIo(), nullptr, 0, 0, nullptr, 0, true, &block, buffer.data(), 512, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(RunNonDataCommand(PciIo(), &areas_, 0, 0, nullptr, 0, nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pci_.MapCalls(), maps);
  EXPECT_EQ(Hba().CommandCount(0), 0u);
}

}  // namespace
