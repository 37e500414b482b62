// SPDX-License-Identifier: BSD-2-Clause-Patent
// Other firmware that owns a port and believes it its own: the one stand-in
// the tests, the fuzz targets and the sequence enumeration share. Between any
// two calls of the driver (and, through the virtual clock, while the driver
// waits) it may start and stop the engine and FIS receive, issue any slot of
// whatever list the port holds, leave an NCQ tag out, turn its interrupts on
// or off, clear its status, move either base or both, reset the port or hold
// the reset, turn FIS-based switching on or off and spin the port down or
// up, each the way AHCI lets software do it. Its register writes carry its
// own name (AhciHba::actor), so the HBA lays what they set going at its door
// and the oracle (sim/sharing_oracle.h) can tell its work from the driver's.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/board.h"

namespace sim {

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
  // The name its register writes carry (never the driver's).
  int Actor() const { return static_cast<int>(port_) + 1; }
  unsigned Port() const { return port_; }
  ~PortOwner();
  PortOwner(const PortOwner&) = delete;
  PortOwner& operator=(const PortOwner&) = delete;

  // On a port at rest: its status (PxIS, PxSERR) cleared, PxFBS.EN (with
  // `fbs`), the next set of areas, then FIS receive and the engine as
  // asked, each awaited, and with `ncq_tag` an NCQ tag outstanding
  // (PxSACT, no PxCI). False when the port was not at rest (nothing done).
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
  // did not end within 2 s, or moved other data). It is over once its
  // ending status is in PxIS, not when PxCI clears: some HBAs clear PxCI
  // before the ending FIS lands.
  enum class OwnCommand { kNotRun, kRan, kFailed };
  OwnCommand RunOwnCommand(uint64_t lba, const std::vector<uint8_t>& expected);

  // ------------------------------------------------ any step AHCI allows
  // The steps below act on the port as it is, on whatever bases it holds:
  // the owner believes them its own. Each waits the way firmware does and
  // gives up (doing nothing more) where AHCI forbids the next write.
  // Sets PxCI bit `slot`, FIS receive and the engine started first where
  // they are off (over a device neither busy nor asking for data, CR clear,
  // each awaited 2 s at most), then waits up to 2 s for the slot's ending.
  // False when it could not be issued legally.
  bool IssueSlot(unsigned slot);
  // Its own READ DMA EXT through slot 1 of its own list on a port that
  // runs there, issued without waiting (a step it may take at any time,
  // while the driver waits on another port, say). False where the port is
  // not running on its own bases.
  bool IssueOwnRead(uint64_t lba);
  // An NCQ tag left outstanding (PxSACT bit `tag`) on a running engine.
  bool LeaveTag(unsigned tag);
  // PxIE as given (its own enables, noted as what it set).
  void SetInterrupts(uint32_t ie_bits);
  // Clears all of PxIS and PxSERR, and its port's bit in IS.
  void ClearStatus();
  // Starts FIS receive, and with `engine` the engine, on the bases the port
  // holds; Stop() is the way back.
  void StartHere(bool engine);
  // PxSCTL.DET 1 held (engine and FIS receive off first), until Release.
  bool HoldReset();
  void ReleaseReset();
  // FIS-based switching on or off (engine off first; on only over a 4 KiB
  // aligned FIS base), the engine back as it was.
  void Switching(bool on);
  // With staggered spin-up: SUD cleared on a port at rest (the link goes to
  // listen mode) or set again (the link comes back).
  void Spin(bool up);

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
  // Waits for the ending status of a command it set going on `slot`: PxCI
  // clear and then its D2H FIS's interrupt status (DHRS, PSS) or an error
  // that was not pending in `is_before` when it issued the slot, 2 s at
  // most (some HBAs clear PxCI before the ending FIS reaches memory).
  bool AwaitEnding(unsigned slot, uint32_t is_before);
  // Lays its READ DMA EXT of one sector at `lba` in slot 1 of its list
  // (table at A00h, data at C00h of the list's page).
  void LayOwnRead(uint64_t lba);
  bool StartEngineHere();
  // Clears DHRS, PSS and DPS where pending; returns PxIS after.
  uint32_t ClearDoneStatus();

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

}  // namespace sim
