// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's platform routines (timing, progress codes, configuration,
// pool) running against the simulated firmware and PM timer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "sim/firmware.h"
#include "sim/hw.h"
#include "sim/platform_protocols.h"

namespace {

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gST = fw_.SystemTable();
    gBS = fw_.BootServices();
    gStatusCode = nullptr;
    gPcd = nullptr;
    sim::Clock().Reset();
    sim::ResetPmTimer();
  }
  void TearDown() override {
    sim::Clock().Reset();
    sim::ResetPmTimer();
    gStatusCode = nullptr;
    gPcd = nullptr;
  }

  // A wait that misses its end on the 24-bit circle would spin for ever:
  // stop the test program instead once virtual time runs far past it.
  static void Watchdog(uint64_t ticks) {
    sim::Clock().After(ticks, [] {
      std::fprintf(stderr, "busy-wait ran far past its end\n");
      std::abort();
    });
  }

  sim::Firmware fw_;
};

// ---------------------------------------------------------------- PM timer waits
struct WaitCase {
  const char* name;
  uint32_t ticks;
  uint32_t counter_offset;  // where the 24-bit counter starts
  uint8_t upper_bits;       // bits 31:24 of the port value
  uint64_t elapsed;         // virtual ticks the wait takes
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitPmTimerTicksTest : public PlatformTest, public ::testing::WithParamInterface<WaitCase> {};

// With one tick per read, a segment of T ticks takes T + 2 reads: one to set
// its target, then reads until one lies past the target. So the elapsed time
// shows how the count was split into segments.
TEST_P(WaitPmTimerTicksTest, WaitsTheRequestedTicksInSegments) {
  const WaitCase& c = GetParam();
  sim::Clock().SetTicksPerRead(1);
  sim::Clock().SetCounterOffset(c.counter_offset);
  sim::SetPmTimerUpperBits(c.upper_bits);
  Watchdog(uint64_t{c.ticks} + 0x1000000);

  WaitPmTimerTicks(c.ticks);

  EXPECT_EQ(sim::Clock().Now(), c.elapsed);
  EXPECT_GE(sim::Clock().Now(), c.ticks);
  EXPECT_EQ(sim::StrayPortReads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Segments, WaitPmTimerTicksTest,
    ::testing::Values(
        WaitCase{"Zero", 0, 0, 0, 2},
        WaitCase{"LongestSingleSegment", 0x3FFFFF, 0, 0, 0x3FFFFF + 2},
        // 0x400000: a segment of 0 ticks, then one of 0x400000.
        WaitCase{"ExactlyOneSegmentLength", 0x400000, 0, 0, (0 + 2) + (0x400000 + 2)},
        WaitCase{"OneAboveSegmentLength", 0x400001, 0, 0, (1 + 2) + (0x400000 + 2)},
        // The target lies beyond 0xFFFFFF: the wait ends only once the
        // counter has wrapped and passed the target's low 24 bits.
        WaitCase{"TargetAcrossTheWrap", 1000, 0xFFFFFF - 500, 0, 1000 + 2},
        WaitCase{"LongSegmentAcrossTheWrap", 0x3FFFFF, 0xFFFF00, 0, 0x3FFFFF + 2},
        WaitCase{"StartsExactlyAtTheTop", 10, 0xFFFFFE, 0, 10 + 2},
        // A 32-bit timer shows count bits above bit 23; they play no part.
        WaitCase{"UpperPortBitsIgnored", 1000, 0xFFFFFF - 10, 0xA5, 1000 + 2},
        WaitCase{"UpperPortBitsIgnoredOverTwoSegments", 0x400010, 0x800000, 0x01, (0x10 + 2) + (0x400000 + 2)}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

TEST_F(PlatformTest, WaitsHoldWhenTheTimerMovesManyTicksPerRead) {
  // Coarser reads overshoot by at most two reads a segment; never undershoot.
  sim::Clock().SetTicksPerRead(37);
  sim::Clock().SetCounterOffset(0xFFFFFF - 3000);
  for (uint32_t ticks : {0u, 1u, 357u, 3579u, 0x400000u, 0x400123u}) {
    uint64_t start = sim::Clock().Now();
    Watchdog(uint64_t{ticks} + 0x1000000);
    WaitPmTimerTicks(ticks);
    uint64_t elapsed = sim::Clock().Now() - start;
    uint64_t segments = (ticks >> 22) + 1;
    EXPECT_GE(elapsed, ticks) << ticks;
    EXPECT_LE(elapsed, ticks + segments * 2 * 37) << ticks;
    sim::Clock().Reset();
    sim::Clock().SetTicksPerRead(37);
  }
}

// A timer that stops in the middle of a wait: 2048 reads that show no
// movement, then the rest of the wait (the ticks it had not yet seen) on
// Stall, rounded up to whole microseconds; later waits read the timer no
// more.
TEST_F(PlatformTest, ATimerThatStopsHandsTheRestOfTheWaitToStall) {
  sim::Clock().SetTicksPerRead(1);
  sim::SetPmTimerBehaviour({.kind = sim::PmTimerBehaviour::kStops, .at = 1000});
  Watchdog(0x1000000);
  WaitPmTimerTicks(3579);  // 1 ms

  // Reads up to tick 1000 (999 ticks seen), 2048 more that show it standing
  // still, then Stall for the 3579 - 999 ticks it had not seen.
  EXPECT_EQ(sim::Clock().Reads(), 1000u + kPmTimerStillReads);
  EXPECT_EQ(fw_.Calls("Stall"), 1u);
  // 2580 ticks are 720.8 us: Stall(721), 2581 ticks.
  EXPECT_EQ(sim::Clock().Now(), 1000u + kPmTimerStillReads + 2581);
  EXPECT_EQ(gPmTimerState, PmTimerStill);

  uint64_t reads = sim::Clock().Reads();
  uint64_t now = sim::Clock().Now();
  EXPECT_EQ(MicroDelay(100), 100u);
  EXPECT_EQ(sim::Clock().Reads(), reads);
  EXPECT_EQ(fw_.Calls("Stall"), 2u);
  EXPECT_EQ(sim::Clock().Now() - now, 358u);  // 357 ticks: Stall(100), which waits 358
}

// A step backwards adds nothing and takes nothing away: the wait counts on
// from the new reading. A wait that aims at a target reading would wait the
// jump out as well (here 0x300000 ticks, 0.88 s).
TEST_F(PlatformTest, ABackwardJumpNeitherLengthensNorShortensAWait) {
  sim::Clock().SetTicksPerRead(1);
  sim::SetPmTimerBehaviour({.kind = sim::PmTimerBehaviour::kJumpsBack, .value = 0x300000, .at = 500});
  Watchdog(0x1000000);
  WaitPmTimerTicks(3579);
  // One read more than on a ticking timer: the one that showed the jump.
  EXPECT_EQ(sim::Clock().Now(), 3579u + 2 + 1);
  EXPECT_EQ(fw_.Calls("Stall"), 0u);
  EXPECT_EQ(gPmTimerState, PmTimerTicking);
}

struct DelayCase {
  const char* name;
  uint64_t microseconds;
  uint32_t ticks;  // rounded down to whole ticks
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class MicroDelayTest : public PlatformTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(MicroDelayTest, WaitsTheDelayRoundedDownToTicks) {
  const DelayCase& c = GetParam();
  sim::Clock().SetTicksPerRead(1);
  Watchdog(uint64_t{c.ticks} + 0x1000000);
  EXPECT_EQ(MicroDelay(c.microseconds), c.microseconds);
  // One segment: the ticks plus the two reads that bracket it.
  EXPECT_EQ(sim::Clock().Now(), uint64_t{c.ticks} + 2);
}

INSTANTIATE_TEST_SUITE_P(Delays, MicroDelayTest,
                         ::testing::Values(DelayCase{"Zero", 0, 0}, DelayCase{"OnePoll", 100, 357},
                                           DelayCase{"OneMillisecond", 1000, 3579},
                                           DelayCase{"OneSecond", 1000000, 3579545}),
                         [](const ::testing::TestParamInfo<DelayCase>& info) { return info.param.name; });

TEST_F(PlatformTest, OnlyThePmTimerPortCounts) {
  EXPECT_EQ(ReadPmTimerPort(0x1234), 0xFFFFFFFFu);
  EXPECT_EQ(sim::StrayPortReads(), 1u);
  EXPECT_EQ(sim::Clock().Reads(), 0u);
  EXPECT_EQ(ReadPmTimerPort(PM_TIMER_PORT) & 0xFF000000u, 0u);
  EXPECT_EQ(sim::Clock().Reads(), 1u);
}

// ---------------------------------------------------------------- progress codes
TEST_F(PlatformTest, ProgressReachesTheStatusCodeServiceOnceInstalled) {
  EXPECT_EQ(ReportProgress(kProgressDiskEnabled), EFI_UNSUPPORTED);
  EXPECT_EQ(gStatusCode, nullptr);

  sim::StatusCodeRecorder status;
  status.SetResult(EFI_DEVICE_ERROR);  // passed back unchanged
  fw_.CreateHandle({{&kStatusCodeRuntimeProtocolGuid, status.Protocol()}});
  EXPECT_EQ(ReportProgress(kProgressDiskPresenceDetect), EFI_DEVICE_ERROR);

  ASSERT_EQ(status.Records().size(), 1u);
  const auto& r = status.Records()[0];
  EXPECT_EQ(r.type, EFI_PROGRESS_CODE);
  EXPECT_EQ(r.value, 0x01070003u);
  EXPECT_EQ(r.instance, 0u);
  ASSERT_TRUE(r.has_caller_id);
  EXPECT_TRUE(GuidEqual(r.caller_id, kDriverCallerIdGuid));
  EXPECT_FALSE(r.has_data);
}

TEST_F(PlatformTest, ProgressKeepsTheFirstStatusCodeService) {
  sim::StatusCodeRecorder first, second;
  fw_.CreateHandle({{&kStatusCodeRuntimeProtocolGuid, first.Protocol()}});
  EXPECT_EQ(ReportProgress(kProgressDiskEnabled), EFI_SUCCESS);
  fw_.CreateHandle({{&kStatusCodeRuntimeProtocolGuid, second.Protocol()}});
  EXPECT_EQ(ReportProgress(kProgressDiskEnabled), EFI_SUCCESS);
  EXPECT_EQ(ReportProgress(kProgressDiskPresenceDetect), EFI_SUCCESS);

  EXPECT_EQ(first.Records().size(), 3u);
  EXPECT_TRUE(second.Records().empty());
  EXPECT_EQ(fw_.Calls("LocateProtocol"), 1u);  // found once, kept
}

TEST_F(PlatformTest, ProgressWithoutUsableBootServicesIsUnsupported) {
  gBS = nullptr;
  EXPECT_EQ(ReportProgress(kProgressDiskEnabled), EFI_UNSUPPORTED);

  EFI_BOOT_SERVICES partial = *fw_.BootServices();
  partial.LocateProtocol = nullptr;
  gBS = &partial;
  EXPECT_EQ(ReportProgress(kProgressDiskEnabled), EFI_UNSUPPORTED);
  EXPECT_EQ(gStatusCode, nullptr);
}

// ---------------------------------------------------------------- served port count
TEST_F(PlatformTest, ServedPortCountIsReadAnewEachCall) {
  // No PCD service: no port served, and no call through a null pointer.
  EXPECT_EQ(GetServedPortCount(), 0u);
  EXPECT_EQ(gPcd, nullptr);

  sim::PcdService pcd(4);
  fw_.CreateHandle({{&kPcdProtocolGuid, pcd.Protocol()}});
  EXPECT_EQ(GetServedPortCount(), 4u);
  pcd.SetServedPortCount(2);
  EXPECT_EQ(GetServedPortCount(), 2u);

  EXPECT_EQ(pcd.Get8Reads(), (std::vector<UINTN>{301, 301}));
  EXPECT_EQ(fw_.Calls("LocateProtocol"), 2u);  // the failed lookup, then the one kept
}

TEST_F(PlatformTest, ServedPortCountWithoutBootServicesIsZero) {
  gBS = nullptr;
  EXPECT_EQ(GetServedPortCount(), 0u);
}

// ---------------------------------------------------------------- pool
TEST_F(PlatformTest, BootPoolIsBootServicesDataOrNull) {
  VOID* block = AllocateBootPool(40);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(fw_.PoolBlockSize(block), 40u);
  EXPECT_EQ(fw_.PoolBlockType(block), EfiBootServicesData);

  fw_.FailAllocatePoolAt(1);
  EXPECT_EQ(AllocateBootPool(40), nullptr);
  EXPECT_EQ(fw_.PoolLive(), 1u);

  gBS->FreePool(block);
  EXPECT_EQ(fw_.PoolLive(), 0u);
  EXPECT_TRUE(fw_.Errors().empty());
}

}  // namespace
