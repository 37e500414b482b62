// SPDX-License-Identifier: BSD-2-Clause-Patent
// Interfaces between the simulated firmware (PCI I/O, PM timer) and the
// simulated hardware behind it (the AHCI HBA and its devices). Host only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace sim {

// One virtual clock for the whole simulated platform, in ACPI PM timer ticks
// (3.579545 MHz). It advances only when the driver reads the PM timer, so
// busy-waits finish at once in wall time while virtual time stays exact.
class VirtualClock {
 public:
  static constexpr uint64_t kTicksPerSecond = 3579545;

  uint64_t Now() const { return now_; }
  void Advance(uint64_t ticks);
  void Reset() {
    now_ = 0;
    reads_ = 0;
    rate_carry_ = 0;
    events_.clear();
    next_due_ = kNoEvent;
  }

  // Runs `event` once the clock has reached `tick` (at the next Advance or
  // timer read at or past it). Hardware models use this to complete
  // commands in virtual time, also while the driver polls memory only.
  void At(uint64_t tick, std::function<void()> event) {
    events_.emplace(tick, std::move(event));
    if (tick < next_due_) next_due_ = tick;
  }
  void After(uint64_t ticks, std::function<void()> event) { At(now_ + ticks, std::move(event)); }
  // Out of line (sim/pm_timer.cpp), so that the copy every timer read runs is
  // the simulator's own, never one a fuzz target's coverage instrumentation
  // compiled.
  void RunDueEvents();

  // Ticks that pass with every read of the timer port (rounded up when a
  // read takes a fraction of a tick).
  uint64_t TicksPerRead() const { return ticks_per_read_; }
  void SetTicksPerRead(uint64_t ticks) { SetTimerRate(ticks, 1); }
  // `ticks` pass in every `reads` reads, spread over them as evenly as whole
  // ticks allow (the clock moves at the reads where the running total
  // reaches the next whole tick). With fewer ticks than reads, a live timer
  // read faster than it ticks: consecutive reads land between two ticks and
  // show the same value. SetTimerRate(1, 4): one tick every fourth read.
  void SetTimerRate(uint64_t ticks, uint64_t reads) {
    if (reads == 0) reads = 1;
    ticks_per_read_ = (ticks + reads - 1) / reads;
    rate_ticks_ = ticks;
    rate_reads_ = reads;
    rate_carry_ = 0;
  }

  // Offset added to the counter value (to start near the 24-bit wrap).
  void SetCounterOffset(uint32_t offset) { offset_ = offset; }

  // What a 32-bit read of the PM timer port returns; advances the clock.
  uint32_t ReadPort();
  // The 24-bit counter as it stands at virtual tick `tick`.
  uint32_t CounterAt(uint64_t tick) const { return static_cast<uint32_t>((tick + offset_) & 0xFFFFFF); }
  uint64_t Reads() const { return reads_; }

  static uint64_t Microseconds(uint64_t us) { return us * kTicksPerSecond / 1000000; }

 private:
  uint64_t now_ = 0;
  uint64_t reads_ = 0;
  uint64_t ticks_per_read_ = 16;
  // The rate as a fraction; rate_carry_ holds the ticks owed, in units of
  // 1/rate_reads_ tick, between reads.
  uint64_t rate_ticks_ = 16;
  uint64_t rate_reads_ = 1;
  uint64_t rate_carry_ = 0;
  uint32_t offset_ = 0;
  std::multimap<uint64_t, std::function<void()>> events_;
  // Tick of the earliest event, so that a timer read with nothing due costs
  // one comparison.
  static constexpr uint64_t kNoEvent = ~uint64_t{0};
  uint64_t next_due_ = kNoEvent;
};

// The platform-wide clock that the host build's PM timer port reads.
VirtualClock& Clock();

// What a bus master sees: device addresses, translated through the mappings
// that PCI I/O Map made. An address range that no live mapping covers is a
// host-bus error (false), never a wild host access.
class DmaSpace {
 public:
  virtual ~DmaSpace() = default;
  virtual bool DmaRead(uint64_t device_address, void* dst, uint64_t length) = 0;
  virtual bool DmaWrite(uint64_t device_address, const void* src, uint64_t length) = 0;
};

// A memory BAR: 32-bit register reads and writes at byte offsets.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint32_t Read32(uint32_t offset) = 0;
  virtual void Write32(uint32_t offset, uint32_t value) = 0;
};

}  // namespace sim
