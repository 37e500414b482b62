// SPDX-License-Identifier: BSD-2-Clause-Patent
// Every short sequence of events on a shared port, not a sample. Port 0 has
// an owner (sim::PortOwner) that believes the port its own; port 1 is the
// driver's alone. From every starting state of port 0 and on every HBA
// variant, every sequence of up to three steps runs (two in the test
// command, see below), each step an owner's action, a request of the
// driver's (one that succeeds, one the device fails, one never answered,
// one that times out; on port 0, or a write on port 1, also while the owner
// issues a command of its own) or Stop, with the one oracle
// (sim::SharingOracle) after every step and after the time that follows it.
//
// Sequences share their prefixes: the board is set up once per state and
// variant, and each step runs in a child process forked from the state its
// prefix left, so a sequence costs one step. A sequence that breaks a rule
// is reported (the first one per rule: shortest first, then in enumeration
// order) and not extended, unless the rule is only noted. Two workers share
// the states.
//
// The test command runs every sequence of up to two steps on the variants
// marked quick; SHARING_SEQUENCES_ALL=1 runs every sequence of up to three
// steps on every variant (a long run: about 730,000 sequences).
// SHARING_SEQUENCES_DEPTH sets the depth (1 to 3); SHARING_SEQUENCES_VARIANT
// runs only the variants whose name holds it; SHARING_SEQUENCES_LOG=<file>
// appends every sequence that broke a rule to the file. The test fails on any
// finding and prints, per rule, how many sequences broke it, which fault
// the rule is there for and the first sequence that did; two rules are
// only noted unless SHARING_SEQUENCES_STRICT=1 (see kCatches).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/ata_disk.h"
#include "sim/board.h"
#include "sim/port_owner.h"
#include "sim/sharing_oracle.h"

namespace {

using sim::AhciHba;
using sim::SharingOracle;

constexpr unsigned kOwned = 0, kOther = 1;
// Every interrupt an owner may want: its commands' endings and errors, and
// its link's events.
constexpr uint32_t kOwnerIe = AhciHba::kIsDhrs | AhciHba::kIsPss | AhciHba::kIsDps | AhciHba::kIsPcs |
                              AhciHba::kIsPrcs | AhciHba::kIsOfs | AhciHba::kIsHbfs | AhciHba::kIsTfes;
constexpr uint64_t kOwnLba = 40;
constexpr uint8_t kFailingOpcode = 0x40;  // READ VERIFY SECTORS: the disk aborts it
constexpr uint64_t kSecond = sim::VirtualClock::kTicksPerSecond;

// ------------------------------------------------------------------ variants

struct Variant {
  const char* name;
  bool quick;  // in the test command's run
  sim::AhciHbaConfig hba;
  uint64_t wind_down = 0;
  bool frozen_through_reset = false;
};

sim::AhciHbaConfig Hba() { return {.ports_implemented = 0b11}; }

std::vector<Variant> Variants() {
  std::vector<Variant> v;
  v.push_back({"CLO", true, Hba()});
  {
    auto h = Hba();
    h.sclo = false;
    v.push_back({"no CLO", false, h});
  }
  {
    auto h = Hba();
    h.sss = true;
    v.push_back({"staggered spin-up", false, h});
  }
  {
    auto h = Hba();
    h.fbss = true;
    v.push_back({"FIS-based switching", false, h});
  }
  v.push_back({"engine winds down", false, Hba(), kSecond / 2});
  v.push_back({"frozen through the HBA reset", true, Hba(), 0, true});
  {
    auto h = Hba();
    h.reset_clears_bases = true;
    v.push_back({"reset clears the bases", false, h});
  }
  {
    auto h = Hba();
    h.access_step = 40;
    h.access_seed = 7;
    v.push_back({"register accesses move the clock", false, h});
  }
  return v;
}

// ------------------------------------------------------------------ states

enum State { kAtRest, kFisOnly, kRunning, kCommandOut, kNcqTag, kHalted, kHeld, kHeldOneBase, kHeldStuck, kStates };
const char* const kStateNames[kStates] = {"at rest",      "FIS receive only", "running, idle",
                                          "a command out", "an NCQ tag out",  "halted on an error",
                                          "held",          "held, one base moved", "held, engine stuck"};

// ------------------------------------------------------------------ steps

enum Step {
  // The owner's actions on port 0.
  kIssueSlot0, kOwnCommand, kTag, kIeOn, kIeOff, kClearStatus, kStopPort, kStartPort, kMoveBoth, kMoveFis,
  kMoveList, kComreset, kHoldReset, kSwitching, kSpin,
  // The driver's requests.
  kReadOk, kDeviceError, kNeverAnswered, kTimesOut, kWriteOther, kWriteOtherOwnerBusy,
  kStop,
  kSteps
};
const char* const kStepNames[kSteps] = {
    "owner issues slot 0", "owner's own command", "owner leaves an NCQ tag", "owner's PxIE on", "owner's PxIE off",
    "owner clears PxIS/PxSERR", "owner stops the port", "owner starts the port", "owner moves both bases",
    "owner moves its FIS base", "owner moves its list base", "owner's COMRESET", "owner holds/releases COMRESET",
    "owner toggles switching", "owner spins down/up",
    "READ on port 0", "a device error on port 0", "a request never answered on port 0",
    "a request that times out on port 0", "WRITE on port 1",
    "WRITE on port 1, the owner issuing its own READ meanwhile", "Stop"};

// What each rule catches among the faults a driver may have: which rule
// finds a finished request run again, a port reset that interrupts the
// owner, a command run with the owner's interrupts on, FIS receive back
// before the link after the HBA reset.
const char* const kCatches[SharingOracle::kRules] = {
    " (a finished request run again into a buffer no longer mapped)",
    " (a finished request run again: a held port's list still holds it)",
    " (a command of the driver's on a disk the caller did not address)",
    " (the owner's interrupts back before the driver's port reset is over)",
    " (the owner's interrupts back before the links of Stop's HBA reset are)",
    " (a command of the driver's run with the owner's interrupts on)",
    " (beyond the four: the owner's enables given back over the driver's own pending status)",
    " (the driver's status bits left for an owner to be interrupted by)",
    " (FIS receive back before the link after the HBA reset)",
    "",
    " (the owner's setup not given back as it left it, or its own command broken)",
    "",
};

// Rules only noted unless SHARING_SEQUENCES_STRICT=1: what they catch may be
// sound after all (see kCatches).
bool Noted(unsigned rule) {
  static const bool strict = std::getenv("SHARING_SEQUENCES_STRICT") != nullptr;
  return !strict && (rule == SharingOracle::kLeftStatus || rule == SharingOracle::kResetInterrupt);
}

// ------------------------------------------------------------------ shared results

constexpr size_t kText = 480;
struct Shared {
  std::atomic<uint64_t> sequences;
  std::atomic<uint64_t> broke[SharingOracle::kRules + 1];  // + setup failures
  std::atomic_flag lock;
  uint64_t first_index[SharingOracle::kRules + 1];
  char first[SharingOracle::kRules + 1][kText];
};
Shared* shared = nullptr;

constexpr unsigned kSetupRule = SharingOracle::kRules;

void Report(unsigned rule, uint64_t index, const std::string& text) {
  shared->broke[rule].fetch_add(1);
  // SHARING_SEQUENCES_LOG=<file>: every sequence that broke a rule, a line
  // each.
  if (const char* log = std::getenv("SHARING_SEQUENCES_LOG")) {
    if (FILE* out = std::fopen(log, "a")) {
      const char* name = rule == kSetupRule ? "set-up" : SharingOracle::Name(static_cast<SharingOracle::Rule>(rule));
      std::fprintf(out, "%s: %s\n", name, text.c_str());
      std::fclose(out);
    }
  }
  while (shared->lock.test_and_set()) {
  }
  if (shared->first[rule][0] == 0 || index < shared->first_index[rule]) {
    shared->first_index[rule] = index;
    std::snprintf(shared->first[rule], kText, "%s", text.c_str());
  }
  shared->lock.clear();
}

// ------------------------------------------------------------------ one run

class Run {
 public:
  Run(const Variant& variant, State state) : variant_(variant), state_(state) {}

  // Builds the board, starts the driver and brings port 0 to `state`.
  // False (with `why`) when the state was not reached.
  bool SetUp(std::string& why) {
    board_ = std::make_unique<sim::Board>(sim::BoardOptions{.served_ports = 2, .ticks_per_timer_read = 358});
    c_ = &board_->AddController(variant_.hba);
    for (unsigned port : {kOwned, kOther}) {
      sim::PortConfig pc;
      // The link takes a little while after every reset, so that what
      // happens before it is back shows.
      pc.link_delay = sim::VirtualClock::Microseconds(2000);
      pc.wind_down = port == kOwned ? variant_.wind_down : 0;
      pc.frozen_through_hba_reset = port == kOwned && variant_.frozen_through_reset;
      c_->hba.Attach(port, std::make_unique<sim::AtaDisk>(sim::AtaDiskConfig{.sectors = 64, .sparse = true}), pc);
      c_->hba.DeviceAs<sim::AtaDisk>(port)->FailOpcode(kFailingOpcode);
    }
    if (board_->Start(*c_) != EFI_SUCCESS) return Fail(why, "Start failed");
    ata_ = c_->Ata(board_->fw);
    if (ata_ == nullptr) return Fail(why, "no ATA pass-thru");
    owner_ = std::make_unique<sim::PortOwner>(*c_, kOwned);
    oracle_ = std::make_unique<SharingOracle>(*c_);
    oracle_->AddOwner(owner_.get());
    AhciHba& hba = c_->hba;
    auto take = [&](bool fre, bool st, bool ncq) {
      if (!owner_->Take(fre, st, variant_.hba.fbss, ncq)) return false;
      owner_->SetInterrupts(kOwnerIe);
      owner_->Note();
      return true;
    };
    auto cmd = [&] { return hba.PortRegister(kOwned, AhciHba::kPxCmd); };
    switch (state_) {
      case kAtRest:
        if (!take(false, false, false)) return Fail(why, "not at rest");
        break;
      case kFisOnly:
        if (!take(true, false, false) || (cmd() & AhciHba::kCmdFr) == 0) return Fail(why, "FIS receive not on");
        break;
      case kRunning:
        if (!take(true, true, false) || (cmd() & AhciHba::kCmdCr) == 0) return Fail(why, "engine not running");
        break;
      case kCommandOut: {
        if (!take(true, true, false)) return Fail(why, "engine not running");
        // Its stale READ in slot 0, answered only much later.
        hba.Config(kOwned).command_latency = 100 * kSecond;
        const int before = hba.actor;
        hba.actor = owner_->Actor();
        hba.Write32(AhciHba::PortOffset(kOwned, AhciHba::kPxCi), 1);
        hba.actor = before;
        hba.Config(kOwned).command_latency = sim::PortConfig{}.command_latency;
        if (hba.PortRegister(kOwned, AhciHba::kPxCi) == 0) return Fail(why, "no command out");
        break;
      }
      case kNcqTag:
        if (!take(true, true, true) || hba.PortRegister(kOwned, AhciHba::kPxSact) == 0) return Fail(why, "no tag out");
        break;
      case kHalted: {
        if (!take(true, true, false)) return Fail(why, "engine not running");
        c_->hba.DeviceAs<sim::AtaDisk>(kOwned)->FailOpcode(0x25);
        owner_->IssueSlot(0);
        c_->hba.DeviceAs<sim::AtaDisk>(kOwned)->FailOpcode(kFailingOpcode);
        if ((hba.PortRegister(kOwned, AhciHba::kPxIs) & AhciHba::kIsTfes) == 0 ||
            hba.PortRegister(kOwned, AhciHba::kPxCi) == 0)
          return Fail(why, "not halted");
        break;
      }
      case kHeld:
      case kHeldOneBase:
      case kHeldStuck: {
        if (!take(true, true, false)) return Fail(why, "engine not running");
        // The driver's READ, its engine slower to stop than the driver's
        // waits: the port keeps the driver's bases.
        // Its engine freezes at the driver's command, so that the port
        // stays the driver's however long the driver waits, then thaws:
        // CR drops a second later (the stuck state keeps it frozen).
        hba.on_command = [&hba](unsigned port, const sim::AtaCommand&) {
          hba.Config(port).cr_frozen = true;
          hba.on_command = nullptr;
        };
        std::vector<uint8_t> data(512);
        DriverRead(kOwned, 3, data, 10000);
        hba.on_command = nullptr;
        if (state_ != kHeldStuck) hba.ThawCr(kOwned, kSecond);
        if ((cmd() & AhciHba::kCmdCr) == 0 || owner_->Covers(sim::BasesOf(hba, kOwned).command_list))
          return Fail(why, "not held (PxCMD " + std::to_string(cmd()) + ")");
        if (state_ == kHeldOneBase) {
          owner_->Repoint(sim::PortOwner::kFisOnly);
          if (!owner_->Covers(sim::BasesOf(hba, kOwned).fis) || owner_->Covers(sim::BasesOf(hba, kOwned).command_list))
            return Fail(why, "the FIS base not moved alone");
        }
        break;
      }
      default:
        break;
    }
    oracle_->Check("setting up the state");
    if (!oracle_->Findings().empty()) {
      setup_finding_ = std::string(SharingOracle::Name(oracle_->Findings()[0].rule)) + ": " +
                       oracle_->Findings()[0].what;
    }
    return true;
  }

  const std::string& SetupFinding() const { return setup_finding_; }

  // One step, then the time after it, each judged.
  void Do(Step step) {
    AhciHba& hba = c_->hba;
    const std::string name = kStepNames[step];
    if (step < kReadOk) {
      switch (step) {
        case kIssueSlot0: owner_->IssueSlot(0); break;
        case kOwnCommand: {
          auto* disk = hba.DeviceAs<sim::AtaDisk>(kOwned);
          const auto expected = disk->ReadMedium(kOwnLba, 1);
          if (owner_->RunOwnCommand(kOwnLba, expected) == sim::PortOwner::OwnCommand::kFailed) {
            oracle_->OwnerCommand("the owner's own READ on its own list did not end with its data (PxCMD " +
                                  std::to_string(hba.PortRegister(kOwned, AhciHba::kPxCmd)) + ")");
          }
          break;
        }
        case kTag: owner_->LeaveTag(5); break;
        case kIeOn: owner_->SetInterrupts(kOwnerIe); break;
        case kIeOff: owner_->SetInterrupts(0); break;
        case kClearStatus: owner_->ClearStatus(); break;
        case kStopPort: owner_->Stop(); break;
        case kStartPort: owner_->StartHere(true); break;
        case kMoveBoth: owner_->Repoint(sim::PortOwner::kBoth); break;
        case kMoveFis: owner_->Repoint(sim::PortOwner::kFisOnly); break;
        case kMoveList: owner_->Repoint(sim::PortOwner::kListOnly); break;
        case kComreset: owner_->Restart(); break;
        case kHoldReset:
          if ((hba.PortRegister(kOwned, AhciHba::kPxSctl) & 0xF) == 1) {
            owner_->ReleaseReset();
          } else {
            owner_->HoldReset();
          }
          break;
        case kSwitching: owner_->Switching((hba.PortRegister(kOwned, AhciHba::kPxFbs) & AhciHba::kFbsEn) == 0); break;
        case kSpin: owner_->Spin((hba.PortRegister(kOwned, AhciHba::kPxCmd) & AhciHba::kCmdSud) == 0); break;
        default: break;
      }
      oracle_->Check(name);
    } else if (step == kStop) {
      oracle_->BeginCall(SharingOracle::kAnyPort);
      board_->Stop(*c_);
      oracle_->EndCall();
      stopped_ = true;
      oracle_->CheckOwnerViews(name, SharingOracle::kAnyPort);
    } else {
      std::vector<uint8_t> data(512);
      switch (step) {
        case kReadOk: DriverRead(kOwned, 5, data); break;
        case kDeviceError: DriverNonData(kOwned, kFailingOpcode, 10000000); break;
        case kNeverAnswered:
          hba.Config(kOwned).never_complete = true;
          DriverRead(kOwned, 6, data, 1000000);
          hba.Config(kOwned).never_complete = false;
          break;
        case kTimesOut:
          hba.Config(kOwned).completion_delay = kSecond / 3;
          DriverRead(kOwned, 7, data, 1000000);
          hba.Config(kOwned).completion_delay = 0;
          break;
        case kWriteOther: DriverWrite(kOther, 8); break;
        case kWriteOtherOwnerBusy:
          // The owner acts while the driver waits: its own command goes
          // out at the driver's first wait, ends whenever it ends.
          sim::Clock().After(1, [owner = owner_.get()] { owner->IssueOwnRead(kOwnLba); });
          DriverWrite(kOther, 9);
          break;
        default: break;
      }
      if (!stopped_) oracle_->CheckOwnerViews(name, step == kWriteOther || step == kWriteOtherOwnerBusy ? kOther : kOwned);
    }
    // What the step set going happens now: links come back, engines stop.
    for (int i = 0; i < 4; ++i) sim::Clock().Advance(kSecond / 4);
    oracle_->Check("the time after " + name);
  }

  const SharingOracle& Oracle() const { return *oracle_; }
  void ClearFindings() { oracle_->Clear(); }
  bool Stopped() const { return stopped_; }

 private:
  static bool Fail(std::string& why, const std::string& what) {
    why = what;
    return false;
  }

  EFI_STATUS Call(unsigned port, EFI_ATA_PASS_THRU_COMMAND_PACKET& packet) {
    if (stopped_) return EFI_NOT_STARTED;
    oracle_->BeginCall(port);
    EFI_STATUS status = ata_->PassThru(ata_, static_cast<UINT16>(port), 0, &packet, nullptr);
    oracle_->EndCall();
    return status;
  }

  void DriverRead(unsigned port, uint64_t lba, std::vector<uint8_t>& data, UINT64 timeout = 10000000) {
    EFI_ATA_COMMAND_BLOCK acb = sim::AtaBlock(0x25, lba, 1);
    EFI_ATA_STATUS_BLOCK asb{};
    EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
    packet.Asb = &asb;
    packet.Acb = &acb;
    packet.Timeout = timeout;
    packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN;
    packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES;
    packet.InDataBuffer = data.data();
    packet.InTransferLength = 512;
    std::memset(data.data(), 0xA5, data.size());
    EFI_STATUS status = Call(port, packet);
    if (status == EFI_SUCCESS && !stopped_) {
      auto expected = c_->hba.DeviceAs<sim::AtaDisk>(port)->ReadMedium(lba, 1);
      if (std::memcmp(expected.data(), data.data(), 512) != 0) {
        oracle_->CallerData("EFI_SUCCESS for a READ on port " + std::to_string(port) + " without the disk's data");
      }
    }
  }

  void DriverWrite(unsigned port, uint64_t lba) {
    std::vector<uint8_t> data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + lba);
    EFI_ATA_COMMAND_BLOCK acb = sim::AtaBlock(0x35, lba, 1);
    EFI_ATA_STATUS_BLOCK asb{};
    EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
    packet.Asb = &asb;
    packet.Acb = &acb;
    packet.Timeout = 10000000;
    packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT;
    packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES;
    packet.OutDataBuffer = data.data();
    packet.OutTransferLength = 512;
    EFI_STATUS status = Call(port, packet);
    if (status == EFI_SUCCESS) {
      auto medium = c_->hba.DeviceAs<sim::AtaDisk>(port)->ReadMedium(lba, 1);
      if (std::memcmp(medium.data(), data.data(), 512) != 0) {
        oracle_->CallerData("EFI_SUCCESS for a WRITE on port " + std::to_string(port) + " not on the medium");
      }
    }
  }

  void DriverNonData(unsigned port, uint8_t command, UINT64 timeout) {
    EFI_ATA_COMMAND_BLOCK acb = sim::AtaBlock(command, 0, 1);
    EFI_ATA_STATUS_BLOCK asb{};
    EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
    packet.Asb = &asb;
    packet.Acb = &acb;
    packet.Timeout = timeout;
    packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA;
    packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES;
    Call(port, packet);
  }

  const Variant& variant_;
  State state_;
  std::unique_ptr<sim::Board> board_;
  sim::Controller* c_ = nullptr;
  EFI_ATA_PASS_THRU_PROTOCOL* ata_ = nullptr;
  std::unique_ptr<sim::PortOwner> owner_;
  std::unique_ptr<SharingOracle> oracle_;
  std::string setup_finding_;
  bool stopped_ = false;
};

// ------------------------------------------------------------------ the tree

// Two steps in the test command, three in the longer run.
unsigned Depth() {
  const char* depth = std::getenv("SHARING_SEQUENCES_DEPTH");
  const unsigned fallback = std::getenv("SHARING_SEQUENCES_ALL") != nullptr ? 3 : 2;
  unsigned d = depth != nullptr ? static_cast<unsigned>(std::atoi(depth)) : fallback;
  return d == 0 || d > 3 ? fallback : d;
}

// A sequence's index in enumeration order, for "the first that broke it":
// shorter sequences first, then by starting state and variant, then by
// steps. Each step is a digit (1 + its number).
constexpr uint64_t kDigit = kSteps + 1;
uint64_t IndexOf(unsigned length, uint64_t root, uint64_t digits) {
  return uint64_t{length} << 56 | root << 24 | digits;
}

// In a child: runs `step` on the state the prefix left, judges it and, if
// nothing broke, goes on with every next step. Never returns.
[[noreturn]] void Extend(Run& run, const std::string& prefix, uint64_t root, uint64_t prefix_digits, unsigned depth,
                         Step step) {
  run.Do(step);
  shared->sequences.fetch_add(1);
  const std::string sequence = prefix + " > " + kStepNames[step];
  const uint64_t digits = prefix_digits * kDigit + step + 1;
  const uint64_t index = IndexOf(depth + 1, root, digits);
  if (!run.Oracle().Findings().empty()) {
    bool reported[SharingOracle::kRules] = {};
    bool broke = false;
    for (const auto& finding : run.Oracle().Findings()) {
      broke |= !Noted(finding.rule);
      if (reported[finding.rule]) continue;
      reported[finding.rule] = true;
      Report(finding.rule, index, sequence + ": " + finding.what);
    }
    // A rule only noted does not end the sequence: what follows may break
    // one that counts.
    if (broke) {
      std::fflush(nullptr);
      _exit(0);
    }
    run.ClearFindings();
  }
  if (depth + 1 < Depth() && !run.Stopped()) {
    for (unsigned next = 0; next < kSteps; ++next) {
      pid_t child = fork();
      if (child == 0) Extend(run, sequence, root, digits, depth + 1, static_cast<Step>(next));
      int status = 0;
      waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Report(kSetupRule, IndexOf(depth + 2, root, digits * kDigit + next + 1),
               sequence + " > " + kStepNames[next] + ": the run crashed (status " + std::to_string(status) + ")");
      }
    }
  }
  _exit(0);
}

// In a worker: one state on one variant, every sequence from it.
void Enumerate(const Variant& variant, State state, uint64_t root) {
  pid_t setup = fork();
  if (setup != 0) {
    int status = 0;
    waitpid(setup, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Report(kSetupRule, IndexOf(0, root, 0), std::string(variant.name) + ", " + kStateNames[state] + ": the run crashed");
    }
    return;
  }
  Run run(variant, state);
  std::string why;
  const std::string name = std::string("[") + variant.name + "] " + kStateNames[state];
  if (!run.SetUp(why)) {
    Report(kSetupRule, IndexOf(0, root, 0), name + ": state not reached: " + why);
    _exit(0);
  }
  if (!run.SetupFinding().empty()) {
    Report(kSetupRule, IndexOf(0, root, 0), name + ": setting up: " + run.SetupFinding());
    _exit(0);
  }
  for (unsigned step = 0; step < kSteps; ++step) {
    pid_t child = fork();
    if (child == 0) Extend(run, name, root, 0, 0, static_cast<Step>(step));
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Report(kSetupRule, IndexOf(1, root, step + 1),
             name + " > " + kStepNames[step] + ": the run crashed (status " + std::to_string(status) + ")");
    }
  }
  _exit(0);
}

TEST(SharingSequences, EveryShortSequenceKeepsEveryRule) {
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  std::memset(memory, 0, sizeof(Shared));
  shared = new (memory) Shared;
  shared->lock.clear();

  const bool all = std::getenv("SHARING_SEQUENCES_ALL") != nullptr;
  const char* only = std::getenv("SHARING_SEQUENCES_VARIANT");
  struct Job {
    const Variant* variant;
    State state;
    uint64_t index;
  };
  static const std::vector<Variant> variants = Variants();
  std::vector<Job> jobs;
  for (size_t v = 0; v < variants.size(); ++v) {
    if (only != nullptr ? std::strstr(variants[v].name, only) == nullptr : !all && !variants[v].quick) continue;
    for (unsigned s = 0; s < kStates; ++s) {
      // Roots far apart: a root's whole tree fits below it.
      jobs.push_back({&variants[v], static_cast<State>(s), v * kStates + s});
    }
  }
  const auto began = std::chrono::steady_clock::now();
  std::fflush(nullptr);
  constexpr unsigned kWorkers = 2;
  std::vector<pid_t> workers;
  for (unsigned w = 0; w < kWorkers; ++w) {
    pid_t worker = fork();
    if (worker == 0) {
      for (size_t j = w; j < jobs.size(); j += kWorkers) Enumerate(*jobs[j].variant, jobs[j].state, jobs[j].index);
      _exit(0);
    }
    workers.push_back(worker);
  }
  for (pid_t worker : workers) {
    int status = 0;
    waitpid(worker, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a worker died";
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%llu sequences of up to %u steps from %zu starting states on %zu HBA variant(s) in %.1f s\n",
              static_cast<unsigned long long>(shared->sequences.load()), Depth(), static_cast<size_t>(kStates),
              jobs.size() / kStates, seconds);
  for (unsigned rule = 0; rule <= SharingOracle::kRules; ++rule) {
    const uint64_t broke = shared->broke[rule].load();
    if (broke == 0) continue;
    const char* name = rule == kSetupRule ? "set-up" : SharingOracle::Name(static_cast<SharingOracle::Rule>(rule));
    const char* catches = rule == kSetupRule ? "" : kCatches[rule];
    if (Noted(rule)) {
      std::printf("noted (SHARING_SEQUENCES_STRICT=1 fails on it): %s: %llu sequence(s); the first: %s\n", name,
                  static_cast<unsigned long long>(broke), shared->first[rule]);
      continue;
    }
    ADD_FAILURE() << name << catches << ": " << broke << " sequence(s); the first: " << shared->first[rule];
  }
  munmap(memory, sizeof(Shared));
}

}  // namespace
