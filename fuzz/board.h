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

// Other firmware that owns a port: memory of its own, mapped for the
// controller as that firmware's own mapping (two sets of areas, each a 1 KiB
// command list holding a stale READ DMA EXT in slot 0, a command table, a
// data sector and a 4 KiB received-FIS area), and the AHCI steps it takes
// on its port. It waits the way firmware does (virtual time in 100 us steps,
// 2 s at most per bit), never sets ST over CR, BSY or DRQ, never changes
// PxFBS.EN under ST, and rewrites bases only on a port at rest. What it
// last set is what the driver must leave on the port (or its own live
// areas, while the port will not rest).
class PortOwner {
 public:
  PortOwner(Controller& c, unsigned port);
  ~PortOwner();
  PortOwner(const PortOwner&) = delete;
  PortOwner& operator=(const PortOwner&) = delete;

  // On a port at rest: PxFBS.EN (with `fbs`), the next set of areas, then
  // FIS receive and the engine as asked, each awaited, and with `ncq_tag`
  // an NCQ tag outstanding (PxSACT, no PxCI). False when the port was not
  // at rest (nothing done).
  bool Take(bool fre, bool st, bool fbs, bool ncq_tag);
  // Engine off and CR awaited, then FIS receive off and FR awaited; a step
  // whose bit does not clear ends it there.
  void Stop();
  // Stopped, then pointed at its other set of areas and started again as
  // last taken. With `moves` kFisOnly or kListOnly only that one base moves
  // (the other stays whatever the port holds: the owner believes it is its
  // own); kFisForSwitching moves the FIS base to a 4 KiB area and turns
  // FIS-based switching on where the HBA has it.
  enum Moves { kBoth = 0, kFisOnly = 1, kListOnly = 2, kFisForSwitching = 3 };
  void Repoint(Moves moves = kBoth);
  // A port reset (1 ms) on a port whose engine is off, then FIS receive
  // and the engine as last taken (FIS receive in any case), on whatever
  // bases the port holds now (it believes they are its own): the device's
  // new signature FIS lands where FIS receive points.
  // Stop and Restart on bases that are not its own (the driver's, kept while
  // the port would not rest) leave what it set on its own bases as it was:
  // that is what the driver, which cannot tell these steps from its own
  // leftovers, gives back.
  void Restart();

  // The registers beyond the bases and PxCMD's FRE and ST that an owner
  // sets and the driver may touch: PxIE, PxSCTL (link power and speed
  // limits), PxCMD's ALPE, ASP, PMA, ATAPI and DLAE, GHC.IE; SUD with
  // staggered spin-up and POD with cold presence detection always. Written
  // on its port as it is; then Note() takes them as what the owner set.
  void SetRegisters(uint32_t ie, uint32_t cmd_bits, uint32_t sctl, bool ghc_ie);
  // What the owner's view of its port is now: PxIE, PxSCTL, the PxCMD bits
  // above, GHC.IE, and whether its device's link is up.
  void Note();
  // Its own command: READ DMA EXT of one sector (LBA `lba`) through slot 1
  // of its own list into a buffer of its own, FIS receive and the engine
  // started first where they are off (over a device neither busy nor
  // asking for data, CR clear, each awaited 2 s at most). Only on its own
  // bases. kNotRun when the port could not be started legally (nothing
  // issued), kRan with its data in the buffer, else kFailed (the command
  // did not end within 2 s, or moved other data).
  enum class OwnCommand { kNotRun, kRan, kFailed };
  OwnCommand RunOwnCommand(uint64_t lba, const std::vector<uint8_t>& expected);

  // A command list or FIS base inside this owner's memory.
  bool Covers(uint64_t base) const { return base >= device_ && base < device_ + kPages * 4096; }
  // Its stale READ never ran: the data sectors still hold the fill.
  bool StaleSlotsUntouched() const;

  uint64_t clb = 0, fb = 0;      // bases it last wrote
  bool fre = false, st = false;  // FRE and ST as it last set them
  bool fbs = false;              // PxFBS.EN as it last set it
  uint32_t tags = 0;             // NCQ tags it left outstanding (while ST stays on)
  bool acting = false;           // inside one of its steps (its register writes are its own)
  // Noted by Note(): the registers it set besides the bases.
  static constexpr uint32_t kCmdBits = (1u << 1) /*SUD*/ | (1u << 2) /*POD*/ | (1u << 17) /*PMA*/ |
                                       (1u << 24) /*ATAPI*/ | (1u << 25) /*DLAE*/ | (1u << 26) /*ALPE*/ |
                                       (1u << 27) /*ASP*/;
  uint32_t ie = 0, sctl = 0, cmd_bits = 0;
  bool ghc_ie = false;
  bool link_up = false;

 private:
  static constexpr uint64_t kPages = 4;
  static constexpr uint8_t kFill = 0x5A;
  uint32_t Read(uint32_t reg) const;
  void Write(uint32_t reg, uint32_t value);
  bool Await(uint32_t bit, bool set);
  bool OnOwnBases() const;
  // At least one base its own: it has taken a held port back (moved one
  // base), and what it does there from then on is its own.
  bool TakenBack() const;
  void Start();
  void StopHere();
  void RestartHere();
  // What it last set, kept across a step taken on bases that are not its
  // own: there its steps change nothing of what it left on its own.
  struct Left {
    bool fre, st, fbs;
    uint32_t tags;
  };
  Left Kept() const { return {fre, st, fbs, tags}; }
  void Restore(const Left& left) {
    fre = left.fre;
    st = left.st;
    fbs = left.fbs;
    tags = left.tags;
  }
  void LayStaleRead(unsigned set);

  Controller& c_;
  unsigned port_;
  unsigned set_ = 1;  // the set in use; Take and Repoint move to the other
  // FIS receive, engine and NCQ tags as last taken (what Start brings up).
  bool plan_fre_ = false, plan_st_ = false;
  uint32_t plan_tags_ = 0;
  void* host_ = nullptr;
  void* mapping_ = nullptr;
  uint64_t device_ = 0;
};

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
