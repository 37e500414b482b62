// SPDX-License-Identifier: BSD-2-Clause-Patent
// What every fuzz target shares: a whole simulated platform around one
// driver instance (firmware, one RAID controller with the AHCI model and its
// devices, the board's protocols), reached only through the entry point, the
// driver binding and the installed protocols, and the checks that turn a
// misbehaving driver into a crash libFuzzer keeps: stray DMA, a call that
// outlives the waits it is allowed, anything left behind after Stop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/platform.h"
#include "sim/ahci_hba.h"
#include "sim/port_owner.h"
#include "sim/ata_disk.h"
#include "sim/atapi_cdrom.h"
#include "sim/board.h"
#include "sim/firmware.h"
#include "sim/pci_function.h"
#include "sim/platform_protocols.h"

namespace fuzz {

// Prints what went wrong and aborts: the input becomes a crash artifact.
[[noreturn]] void Finding(const std::string& what);
inline void Check(bool ok, const std::string& what) {
  if (!ok) Finding(what);
}

// PM timer ticks that pass with each read of the timer on a board: a 100 us
// delay (357 ticks) then ends at its second read, so a poll costs two.
constexpr uint64_t kTicksPerTimerRead = 358;

// Virtual-time budgets, in PM timer ticks, of the waits the driver may make.
// One poll of a wait is a 100 us (or 1 ms) delay plus a little for the timer
// reads that round it up.
uint64_t PollTicks(uint64_t microseconds);
// Polls a wait with this Timeout allows (100 ns units; the quotient is
// taken as a 32-bit number).
uint64_t PollsFor(uint64_t timeout);
// One request: FIS receive up, CLO, the command, the ending FIS's grace
// polls, engine stop and FIS receive off (six waits of Timeout at most), and
// bringing the port to rest should the HBA not have stopped in time.
uint64_t RequestBudget(uint64_t timeout);
// Start on a controller with `ports` scanned ports: the HBA reset, then per
// port the FIS receive, link, settle and signature waits, five commands of
// three seconds per wait (identify, three SMART commands, set features), and
// bringing a port given up on to rest.
uint64_t StartBudget(unsigned ports);
// Stop: every scanned port brought to rest, then an HBA reset at worst.
uint64_t StopBudget(unsigned ports);

using Controller = sim::Controller;

// The simulated board with the fuzz targets' coarse timer steps, and the
// binding calls and checks that turn a misbehaving driver into a finding.
class Board : public sim::Board {
 public:
  explicit Board(uint8_t served_ports);

  // Binding calls, each checked against its virtual-time budget.
  EFI_STATUS Start(Controller& c);
  EFI_STATUS Stop(Controller& c);

  // Runs `call` and checks that the virtual clock moved by at most `budget`.
  template <typename Call>
  auto Timed(uint64_t budget, const char* what, Call call) {
    uint64_t before = sim::Clock().Now();
    auto result = call();
    uint64_t spent = sim::Clock().Now() - before;
    if (spent > budget) OverTime(what, spent, budget);
    return result;
  }

  // No DMA outside a live mapping and no strictness error that the driver
  // (rather than a caller's inconsistent request) is to blame for.
  void CheckHardwareUse(Controller& c);
  // Ports 0..n-1 stopped: engine and FIS receive off.
  void CheckPortsIdle(Controller& c, unsigned ports);
  // After Stop: pool, pages, mappings, claim, protocols all gone; no misuse
  // seen by the firmware or the PCI function.
  void CheckClean(Controller& c);

  unsigned scanned_ports = 0;

 private:
  [[noreturn]] static void OverTime(const char* what, uint64_t spent, uint64_t budget);

  // Per controller: the PCI I/O errors already judged, and how many of them
  // were host-bus faults a caller's wrong data direction caused.
  struct Judged {
    size_t pci_errors_seen = 0;
    uint64_t direction_faults = 0;
  };
  std::map<const Controller*, Judged> judged_;
};

// Register values an HBA lies about: at the nth read of a register (and, if
// sticky, every read after it) the value read is changed. The hook runs on
// every register read, so it lives here, without the targets' coverage
// instrumentation (the feedback that matters is the driver's), and is not
// installed at all without lies.
struct RegisterLies {
  struct Lie {
    uint32_t offset;
    unsigned nth;
    bool sticky;
    int how;  // 0 replace, 1 xor, 2 or, 3 and-not
    uint32_t value;
    unsigned seen = 0;
  };
  void Install(sim::AhciHba& hba);
  std::vector<Lie> lies;
  bool lied = false;  // a read was changed
};

// Other firmware's command-list and FIS bases on a port (distinct per port,
// never mapped for this controller), and the check that they are back.
void SetForeignBases(sim::AhciHba& hba, unsigned port);
void CheckForeignBases(sim::AhciHba& hba, unsigned port);

// A port whose FIS receive or command list still runs may write into or
// fetch from what its bases point at: that must be memory mapped for the
// controller, or other firmware's.
void CheckRunningPortOnLiveMemory(Controller& c, unsigned port, const std::string& after);

// Other firmware that owns a port: sim::PortOwner.
using PortOwner = sim::PortOwner;

// A heap block of exactly `bytes` bytes (at least one) at `misalign` bytes
// past a 16-byte boundary, so that AddressSanitizer sees any access beyond
// what a caller handed over.
class ExactBuffer {
 public:
  ExactBuffer(uint64_t bytes, unsigned misalign, uint8_t fill);
  ~ExactBuffer();
  ExactBuffer(const ExactBuffer&) = delete;
  ExactBuffer& operator=(const ExactBuffer&) = delete;
  uint8_t* data() const { return data_; }
  uint64_t size() const { return bytes_; }

 private:
  uint8_t* block_ = nullptr;   // a small buffer: a heap block
  uint8_t* mapped_ = nullptr;  // a large one: pages of its own
  uint64_t mapped_bytes_ = 0;
  uint8_t* data_ = nullptr;
  uint64_t bytes_ = 0;
};

}  // namespace fuzz

#include <fuzzer/FuzzedDataProvider.h>

namespace fuzz {

// A request Timeout: mostly small (so that a command that never ends costs
// little wall time), sometimes the three-second value of the discovery
// commands, sometimes a value whose poll count only fits after the 32-bit
// truncation of Timeout / 1000.
inline uint64_t DrawTimeout(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return 0;
    case 1: return in.ConsumeIntegralInRange<uint64_t>(0, 999);
    case 2: return in.ConsumeIntegralInRange<uint64_t>(1000, 200000);
    case 3: return 30000000;
    case 4: return (uint64_t{1} << 32) * 1000 + in.ConsumeIntegralInRange<uint64_t>(0, 5000);
    default: return in.ConsumeIntegralInRange<uint64_t>(0, 2000000);
  }
}

// A byte count a caller might hand over: zero, a few bytes (odd ones too), a
// few sectors, a little past one 4 MiB PRD entry, or anything up to `most`.
// Large counts are rare: each one is a buffer of that size.
inline uint32_t DrawLength(FuzzedDataProvider& in, uint32_t most = 0xFFFFFFFFu) {
  switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0: case 1: case 2: return 0;
    case 3: case 4: case 5: return in.ConsumeIntegralInRange<uint32_t>(1, 64);
    case 6: case 7: case 8: case 9: return 512 * in.ConsumeIntegralInRange<uint32_t>(1, 16);
    case 10: case 11: case 12: return in.ConsumeIntegralInRange<uint32_t>(1, 70000);
    case 13: return 0x400000 + in.ConsumeIntegralInRange<uint32_t>(0, 4096) - 2048;
    case 14: return 512 * in.ConsumeIntegralInRange<uint32_t>(65530, 65540);
    default: return in.ConsumeIntegralInRange<uint32_t>(0, most);
  }
}

// Buffers above this size are not allocated: a caller's request that large
// must be refused before anything touches the buffer, so a one-byte buffer
// stands in and any access to it is a finding.
constexpr uint64_t kLargestBuffer = 65536ull * 512 + 4096;

// What a pass-thru target's input runs through: a controller with `ports`
// scanned ports (filled in by `populate`) started with bounce buffers or
// without, then one to four calls, each an enumeration (one time in
// `enumerate_one_in`) or a request, and Stop. After Start and after every
// call: no stray DMA, every port at rest, no data buffer left mapped, and
// other firmware's command-list and FIS bases back on every port; after
// Stop, nothing left behind. Kept in the header so that the loop carries
// each target's coverage instrumentation.
enum class PassThru { kAta, kScsi };

struct PassThruTarget {
  unsigned ports;
  PassThru protocol;
  int enumerate_one_in;
  void (*populate)(Controller&);
  void (*enumerate)(Board&, Controller&, FuzzedDataProvider&);
  void (*request)(Board&, Controller&, FuzzedDataProvider&);
};

inline int RunPassThru(const PassThruTarget& target, const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Board board(static_cast<uint8_t>(target.ports));
  Controller& c = board.AddController({.ports_implemented = (1u << target.ports) - 1});
  target.populate(c);
  c.pci.SetBounceBuffers(in.ConsumeBool());
  Check(board.Start(c) == EFI_SUCCESS, "Start failed on a sound controller");
  board.CheckHardwareUse(c);
  board.CheckPortsIdle(c, target.ports);
  if (target.protocol == PassThru::kAta) {
    Check(c.Ata(board.fw) != nullptr, "no ATA pass-thru after Start");
  } else {
    Check(c.Scsi(board.fw) != nullptr, "no SCSI pass-thru after Start");
  }
  const size_t areas_mapped = c.pci.MappingsLive();
  for (unsigned port = 0; port < target.ports; ++port) SetForeignBases(c.hba, port);

  for (int call = in.ConsumeIntegralInRange<int>(1, 4); call > 0 && in.remaining_bytes() > 0; --call) {
    if (in.ConsumeIntegralInRange<int>(0, target.enumerate_one_in - 1) == 0) {
      target.enumerate(board, c, in);
    } else {
      target.request(board, c, in);
    }
    board.CheckHardwareUse(c);
    board.CheckPortsIdle(c, target.ports);
    Check(c.pci.MappingsLive() == areas_mapped, "a data buffer stayed mapped after its request");
    for (unsigned port = 0; port < target.ports; ++port) CheckForeignBases(c.hba, port);
  }

  Check(board.Stop(c) == EFI_SUCCESS, "Stop failed");
  board.CheckClean(c);
  return 0;
}

}  // namespace fuzz
