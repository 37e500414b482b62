// SPDX-License-Identifier: BSD-2-Clause-Patent
// The host build's side of the PM timer seam: the ACPI PM timer is the
// platform's virtual clock.
#include "platform/platform.h"
#include "sim/firmware.h"
#include "sim/hw.h"

#ifndef PM_TIMER_PORT
#define PM_TIMER_PORT 0x1808
#endif

namespace sim {

namespace {
uint32_t g_upper_bits = 0;
uint64_t g_stray_reads = 0;
PmTimerBehaviour g_behaviour;
}  // namespace

void VirtualClock::Advance(uint64_t ticks) {
  now_ += ticks;
  if (now_ >= next_due_) RunDueEvents();
}

void VirtualClock::RunDueEvents() {
  while (!events_.empty() && events_.begin()->first <= now_) {
    auto event = std::move(events_.begin()->second);
    events_.erase(events_.begin());
    event();
  }
  next_due_ = events_.empty() ? kNoEvent : events_.begin()->first;
}

uint32_t VirtualClock::ReadPort() {
  ++reads_;
  if (rate_reads_ == 1) {
    Advance(rate_ticks_);
  } else {
    rate_carry_ += rate_ticks_;
    uint64_t whole = rate_carry_ / rate_reads_;
    rate_carry_ %= rate_reads_;
    if (whole != 0) Advance(whole);
  }
  return CounterAt(now_);
}

VirtualClock& Clock() {
  static VirtualClock clock;
  return clock;
}

void SetPmTimerUpperBits(uint8_t bits) { g_upper_bits = static_cast<uint32_t>(bits) << 24; }
uint64_t StrayPortReads() { return g_stray_reads; }
void SetPmTimerBehaviour(const PmTimerBehaviour& behaviour) { g_behaviour = behaviour; }
void ResetPmTimer() {
  g_upper_bits = 0;
  g_stray_reads = 0;
  g_behaviour = {};
  gPmTimerState = PmTimerUntried;
}

}  // namespace sim

UINT32 ReadPmTimerPort(UINT16 Port) {
  if (Port != static_cast<UINT16>(PM_TIMER_PORT)) {
    // Nothing decodes the port: the bus floats high.
    ++sim::g_stray_reads;
    return 0xFFFFFFFFu;
  }
  sim::VirtualClock& clock = sim::Clock();
  uint32_t count = clock.ReadPort();
  const sim::PmTimerBehaviour& b = sim::g_behaviour;
  switch (b.kind) {
    case sim::PmTimerBehaviour::kTicking:
      break;
    case sim::PmTimerBehaviour::kConstant:
      return b.value;
    case sim::PmTimerBehaviour::kStops:
      if (clock.Now() >= b.at) count = clock.CounterAt(b.at);
      break;
    case sim::PmTimerBehaviour::kJumpsBack:
      if (clock.Now() >= b.at) count = clock.CounterAt(clock.Now() - b.value);
      break;
  }
  return count | sim::g_upper_bits;
}
