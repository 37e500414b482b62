// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the caller and the owners of shared ports can observe of the driver,
// judged after every step: the one oracle the tests, the fuzz targets and
// the sequence enumeration share. It watches the HBA (every command fetched,
// every interrupt raised, each with who set it going, every register write)
// and the PCI function (every DMA outside a live mapping), and says which
// rule broke:
//   kStrayDma        the HBA reached memory no live mapping covers, ever
//                    (also once the call has returned and the caller's
//                    buffer is unmapped)
//   kReplay          a command fetched from the driver's areas once
//                    PassThru had returned that moves data or is anything
//                    but a NOP (00h) without PRDs: a finished request can
//                    be run again by whoever starts the port
//   kWrongPort       a command the driver issued on a port the caller did
//                    not address
//   kLinkInterrupt   an owner interrupted for the driver's port reset: PCS,
//                    PRCS (or what its signature's posting set) of a link
//                    event the driver caused (a COMRESET, an HBA reset),
//                    raised with the owner's enable on
//   kResetInterrupt  an owner interrupted for the link events of the
//                    driver's HBA reset (Stop's last resort)
//   kCommandInterrupt an owner interrupted for the driver's command: a
//                    status bit (DHRS, PSS, TFES, ...) of a command the
//                    driver issued, raised with an enable on
//   kEnabledOverStatus the driver gave an owner its interrupt enables back
//                    over status bits of its own still pending (a held
//                    port's command's, say)
//   kLeftStatus      the driver's status bits left pending on a port it
//                    handed back (or still holds): an owner that turns its
//                    interrupts on is interrupted for the driver's work
//   kFisBeforeLink   after the driver's HBA reset, FIS receive turned on
//                    on a port whose link was up and is not back, before
//                    half a second (the driver's wait for a port) is over
//   kStrictness      a write of the driver's that AHCI forbids (the HBA
//                    model's strictness errors in the driver's accesses)
//   kOwnerView       an owner's port not as it left it once the driver's
//                    call returned: its bases (unless the port still runs
//                    on the driver's areas), its interrupt enables; or its
//                    own command on its own list that did not end or
//                    moved other data
//   kCallerData      a request that succeeded without the device's data
// Each finding names its rule, so a run can say which rule caught what.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/port_owner.h"

namespace sim {

class SharingOracle {
 public:
  enum Rule {
    kStrayDma,
    kReplay,
    kWrongPort,
    kLinkInterrupt,
    kResetInterrupt,
    kCommandInterrupt,
    kEnabledOverStatus,
    kLeftStatus,
    kFisBeforeLink,
    kStrictness,
    kOwnerView,
    kCallerData,
    kRules
  };
  static const char* Name(Rule rule);

  struct Finding {
    Rule rule;
    std::string what;
  };

  // Watches `c` (takes its HBA's on_write hook, chaining any set before).
  explicit SharingOracle(Controller& c);
  ~SharingOracle();
  SharingOracle(const SharingOracle&) = delete;
  SharingOracle& operator=(const SharingOracle&) = delete;

  // An owner whose port, memory and actions are judged as its own.
  void AddOwner(const PortOwner* owner);

  // Around a call of the driver: a request on `port` (kAnyPort for Stop,
  // which may touch every port).
  static constexpr unsigned kAnyPort = ~0u;
  void BeginCall(unsigned port);
  void EndCall();
  bool InCall() const { return in_call_; }

  // Judges everything new since the last check; `after` names the step.
  void Check(const std::string& after);
  // A request's data: the caller's buffer or the medium differed.
  void CallerData(const std::string& what) { Add(kCallerData, what); }
  // An owner's own command on its own list did not end, or moved other
  // data.
  void OwnerCommand(const std::string& what) { Add(kOwnerView, what); }

  // The owners' views (bases and enables) after a call on `port` (kAnyPort:
  // Stop), judged on that port only: a port the driver holds is given back
  // at the next request on it or at Stop, once it rests; until then (and
  // while it still runs on the driver's areas) it is not judged.
  void CheckOwnerViews(const std::string& after, unsigned port);

  const std::vector<Finding>& Findings() const { return findings_; }
  bool Found(Rule rule) const;
  void Clear() { findings_.clear(); }

 private:
  void Add(Rule rule, const std::string& what);
  const PortOwner* OwnerOf(unsigned port) const;
  const PortOwner* OwnerByActor(int actor) const;
  bool OnWrite(uint32_t offset, uint32_t value);

  Controller& c_;
  std::function<bool(uint32_t, uint32_t&)> chained_;
  std::vector<const PortOwner*> owners_;
  std::vector<Finding> findings_;
  size_t fetches_seen_ = 0, interrupts_seen_ = 0, strictness_seen_ = 0;
  uint64_t host_bus_errors_seen_ = 0;
  bool in_call_ = false;
  unsigned call_port_ = 0;
  // Ports the driver's HBA reset took the link from, until it is back (or
  // half a second has passed), and when the reset was.
  uint32_t awaiting_link_ = 0;
  uint64_t reset_at_ = 0;
  // Per port, whether the driver's last link event was its HBA reset (not
  // a port reset of its own).
  uint32_t link_by_hba_reset_ = 0;
  // The command tables the driver's commands came from, each with the port
  // the last one ran on.
  std::map<uint64_t, unsigned> driver_tables_;
};

}  // namespace sim
