// SPDX-License-Identifier: BSD-2-Clause-Patent
// The ACPI PM timer as boards get it wrong: not there (the port floats to
// all ones), reading 0, stopping, jumping backwards, wrapping at 24 bits in
// the middle of a wait. Whatever the timer does, Start finds the devices, a
// request that times out ends within its bound in virtual time, and Stop
// gives everything back. On a ticking timer the driver reads it exactly as
// often as the wait that trusted the timer blindly did.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/support/callers.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/platform_rig.h"
#include "sim/firmware.h"

namespace {

using rig::Controller;
using rig::Platform;
using sim::PmTimerBehaviour;

constexpr unsigned kDiskPort = 0;
constexpr unsigned kCdPort = 2;
constexpr UINT64 kOneSecond = 10000000;  // request Timeout, 100 ns units
// A port read of 0.84 us, inside the 0.5 to 1.5 us of real chipsets.
constexpr uint64_t kTicksPerRead = 3;

uint64_t Ms(uint64_t ms) { return sim::VirtualClock::Microseconds(ms * 1000); }
double Seconds(uint64_t ticks) { return static_cast<double>(ticks) / sim::VirtualClock::kTicksPerSecond; }

struct TimerCase {
  const char* name;
  PmTimerBehaviour behaviour;
  uint32_t counter_offset;        // where the 24-bit counter stands at virtual time 0
  PM_TIMER_STATE clock;           // the clock the waits end on
};

void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }

// The counter reaches 0xFFFFFF and wraps to 0 at virtual time `at`.
uint32_t WrapAt(uint64_t at) { return static_cast<uint32_t>((0x1000000 - at) & 0xFFFFFF); }

// Start runs from 0 to about 12 ms; the timed-out request from about 12 ms
// to 1.5 s. Each event falls in one of them.
const TimerCase kCases[] = {
    {"TicksAtTheRealRate", {}, 0, PmTimerTicking},
    {"ReadsAllOnes", {.kind = PmTimerBehaviour::kConstant, .value = 0xFFFFFFFF}, 0, PmTimerStill},
    {"ReadsZero", {.kind = PmTimerBehaviour::kConstant, .value = 0}, 0, PmTimerStill},
    {"StopsDuringStart", {.kind = PmTimerBehaviour::kStops, .at = Ms(5)}, 0, PmTimerStill},
    {"StopsDuringTheRequest", {.kind = PmTimerBehaviour::kStops, .at = Ms(200)}, 0, PmTimerStill},
    // 0x300000 ticks (0.88 s) back: a wait that aims at a target on the
    // 24-bit circle would last that much longer.
    {"JumpsBackwardsDuringStart", {.kind = PmTimerBehaviour::kJumpsBack, .value = 0x300000, .at = Ms(5)}, 0,
     PmTimerTicking},
    {"JumpsBackwardsDuringTheRequest", {.kind = PmTimerBehaviour::kJumpsBack, .value = 0x300000, .at = Ms(200)}, 0,
     PmTimerTicking},
    {"WrapsDuringStart", {}, WrapAt(Ms(5)), PmTimerTicking},
    {"WrapsDuringTheRequest", {}, WrapAt(Ms(200)), PmTimerTicking},
};

// Timer reads of Start, of the timed-out request and of Stop on the ticking
// timer, as the wait made them before it watched the timer for standing
// still (measured on that code with this scenario). The request's include
// the 1 ms port reset that brings back the device its command left busy,
// and the wait for that link to come back before the port is given back.
constexpr uint64_t kTickingStartReads = 12918;
constexpr uint64_t kTickingRequestReads = 1212526;
constexpr uint64_t kTickingStopReads = 0;

class PmTimerBehaviourTest : public ::testing::TestWithParam<TimerCase> {};

TEST_P(PmTimerBehaviourTest, StartFindsTheDevicesRequestsTimeOutInTimeAndStopGivesAllBack) {
  const TimerCase& tc = GetParam();
  Platform p(6);
  sim::AhciHbaConfig config;
  config.ports_implemented = 0b111;  // disk, empty port, CD
  Controller& c = p.AddController(config);
  c.hba.Attach(kDiskPort, std::make_unique<sim::AtaDisk>());
  c.hba.Attach(kCdPort, std::make_unique<sim::AtapiCdrom>());
  sim::Clock().SetTicksPerRead(kTicksPerRead);
  sim::Clock().SetCounterOffset(tc.counter_offset);
  sim::SetPmTimerBehaviour(tc.behaviour);
  // An endless wait would spin for ever: stop the test program instead.
  sim::Clock().At(Ms(60000), [] {
    std::fprintf(stderr, "virtual time ran past a minute: a wait did not end\n");
    std::abort();
  });

  uint64_t reads = sim::Clock().Reads();
  uint64_t began = sim::Clock().Now();
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  uint64_t start_reads = sim::Clock().Reads() - reads;
  uint64_t start_ticks = sim::Clock().Now() - began;
  EXPECT_EQ(callers::AtaPorts(c.Ata(p.fw)), std::vector<UINT16>{kDiskPort});
  EXPECT_EQ(callers::ScsiTargets(c.Scsi(p.fw)), std::vector<UINT8>{kCdPort});
  // Discovery's fixed waits (10 ms for the empty port) and the devices'
  // commands, whichever clock measures them; finding a timer that stands
  // still costs 2048 reads (1.7 ms here) once.
  EXPECT_GE(Seconds(start_ticks), 0.010);
  EXPECT_LE(Seconds(start_ticks), 0.020);

  // A read that works, then one the disk never answers.
  std::vector<uint8_t> data(8 * 512);
  callers::AtaRequest read{EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 0x25, 0, 8, data.data(), nullptr,
                           static_cast<UINT32>(data.size())};
  ASSERT_EQ(callers::Ata(c.Ata(p.fw), kDiskPort, read, callers::DeviceRegister::kLbaBit), EFI_SUCCESS);
  EXPECT_TRUE(data == c.hba.DeviceAs<sim::AtaDisk>(kDiskPort)->ReadMedium(0, 8));

  c.hba.Config(kDiskPort).never_complete = true;
  EFI_ATA_PASS_THRU_PROTOCOL* ata = c.Ata(p.fw);
  EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(0x25, 0, 8, 0, 0x40);
  alignas(8) EFI_ATA_STATUS_BLOCK asb{};
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Asb = &asb;
  packet.Acb = &acb;
  packet.Timeout = kOneSecond;
  packet.InDataBuffer = data.data();
  packet.InTransferLength = 8;
  packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN;
  packet.Length = EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT;
  reads = sim::Clock().Reads();
  uint64_t sent = sim::Clock().Now();
  EXPECT_EQ(ata->PassThru(ata, kDiskPort, 0, &packet, nullptr), EFI_TIMEOUT);
  uint64_t request_reads = sim::Clock().Reads() - reads;
  uint64_t request_ticks = sim::Clock().Now() - sent;
  // The Timeout's polls, then the port brought to rest (0.5 s waits for CR
  // and FR that the model lets go at once once the command is abandoned).
  EXPECT_GE(Seconds(request_ticks), 1.0);
  EXPECT_LE(Seconds(request_ticks), 1.6);
  c.hba.Config(kDiskPort).never_complete = false;

  reads = sim::Clock().Reads();
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  uint64_t stop_reads = sim::Clock().Reads() - reads;
  rig::ExpectClean(p, c);
  for (const std::string& error : c.hba.StrictnessErrors()) ADD_FAILURE() << "HBA: " << error;

  EXPECT_EQ(gPmTimerState, tc.clock);
  if (tc.clock == PmTimerTicking) {
    EXPECT_EQ(p.fw.Calls("Stall"), 0u);
  } else {
    EXPECT_GT(p.fw.Calls("Stall"), 0u);
  }
  std::printf("%-32s Start %6.2f ms %7llu reads | request %7.2f ms %7llu reads | Stop %llu reads | Stall calls %llu\n",
              tc.name, Seconds(start_ticks) * 1000, static_cast<unsigned long long>(start_reads),
              Seconds(request_ticks) * 1000, static_cast<unsigned long long>(request_reads),
              static_cast<unsigned long long>(stop_reads), static_cast<unsigned long long>(p.fw.Calls("Stall")));
  if (tc.behaviour.kind == PmTimerBehaviour::kTicking) {
    EXPECT_EQ(start_reads, kTickingStartReads);
    EXPECT_EQ(request_reads, kTickingRequestReads);
    EXPECT_EQ(stop_reads, kTickingStopReads);
  }
}

INSTANTIATE_TEST_SUITE_P(Timers, PmTimerBehaviourTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TimerCase>& info) { return info.param.name; });

// A live timer read faster than it ticks: consecutive reads land between two
// ticks and show the same value. However many reads repeat a value, as long
// as fewer than 2048 in a row do, a 1 ms wait runs on the timer and never
// falls back to Stall; a dead timer (or one that moves less often than the
// rule allows) does, once.
struct RepeatCase {
  const char* name;
  uint64_t reads_per_tick;  // 0: the port reads all ones
  PM_TIMER_STATE clock;
};

void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

const RepeatCase kRepeatCases[] = {
    {"EveryReadTicks", 1, PmTimerTicking},
    // Two and three reads of each value: 3,579 ticks of 1 ms give thousands
    // of repeated readings in all, far more than 2048, but never 2048 in a row.
    {"TwoReadsPerTick", 2, PmTimerTicking},
    {"FourReadsPerTick", 4, PmTimerTicking},
    // 2047 repeats between two ticks: the most the rule lets pass.
    {"ReadsPerTickAtTheLimit", 2048, PmTimerTicking},
    {"ReadsPerTickPastTheLimit", 2049, PmTimerStill},
    {"Dead", 0, PmTimerStill},
};

class PmTimerRepeatsTest : public ::testing::TestWithParam<RepeatCase> {
 protected:
  void SetUp() override {
    gST = fw_.SystemTable();
    gBS = fw_.BootServices();
    sim::Clock().Reset();
    sim::ResetPmTimer();
  }
  void TearDown() override {
    sim::Clock().SetTicksPerRead(kTicksPerRead);
    sim::Clock().Reset();
    sim::ResetPmTimer();
  }
  sim::Firmware fw_;
};

TEST_P(PmTimerRepeatsTest, OneMillisecondWaitKeepsToALiveTimer) {
  const RepeatCase& tc = GetParam();
  if (tc.reads_per_tick == 0) {
    sim::Clock().SetTicksPerRead(kTicksPerRead);
    sim::SetPmTimerBehaviour({.kind = PmTimerBehaviour::kConstant, .value = 0xFFFFFFFF});
  } else {
    sim::Clock().SetTimerRate(1, tc.reads_per_tick);
  }
  sim::Clock().At(Ms(1000), [] {
    std::fprintf(stderr, "virtual time ran past a second: the wait did not end\n");
    std::abort();
  });

  EXPECT_EQ(MicroDelay(1000), 1000u);

  EXPECT_EQ(gPmTimerState, tc.clock);
  const uint64_t one_ms = sim::VirtualClock::Microseconds(1000);
  EXPECT_GE(sim::Clock().Now(), one_ms);
  if (tc.clock == PmTimerTicking) {
    EXPECT_EQ(fw_.Calls("Stall"), 0u);
    // The wait ends at the first reading past its 3,579 ticks (one tick
    // more when the reading that began it moved the clock too).
    EXPECT_LE(sim::Clock().Now(), one_ms + 2);
    EXPECT_GE(sim::Clock().Reads(), one_ms * tc.reads_per_tick);
  } else {
    EXPECT_EQ(fw_.Calls("Stall"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Repeats, PmTimerRepeatsTest, ::testing::ValuesIn(kRepeatCases),
                         [](const ::testing::TestParamInfo<RepeatCase>& info) { return info.param.name; });

}  // namespace
