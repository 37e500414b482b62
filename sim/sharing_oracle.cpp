// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/sharing_oracle.h"

#include <cstdio>

namespace sim {

namespace {

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%llxh", static_cast<unsigned long long>(value));
  return text;
}

uint64_t Pair(AhciHba& hba, unsigned port, uint32_t low, uint32_t high) {
  return hba.PortRegister(port, low) | uint64_t{hba.PortRegister(port, high)} << 32;
}

}  // namespace

const char* SharingOracle::Name(Rule rule) {
  static const char* const kNames[kRules] = {"stray DMA",       "replay",          "wrong port",
                                             "link interrupt",  "reset interrupt", "command interrupt", "enabled over status", "left status",
                                             "FIS before link",
                                             "strictness",      "owner's view",    "caller's data"};
  return kNames[rule];
}

SharingOracle::SharingOracle(Controller& c) : c_(c), chained_(c.hba.on_write) {
  fetches_seen_ = c_.hba.Fetches().size();
  interrupts_seen_ = c_.hba.Interrupts().size();
  strictness_seen_ = c_.hba.StrictnessErrors().size();
  host_bus_errors_seen_ = c_.pci.HostBusErrors();
  c_.hba.on_write = [this](uint32_t offset, uint32_t& value) {
    if (chained_ && !chained_(offset, value)) return false;
    return OnWrite(offset, value);
  };
}

SharingOracle::~SharingOracle() { c_.hba.on_write = chained_; }

void SharingOracle::AddOwner(const PortOwner* owner) { owners_.push_back(owner); }

const PortOwner* SharingOracle::OwnerOf(unsigned port) const {
  for (const PortOwner* owner : owners_) {
    if (owner->Port() == port) return owner;
  }
  return nullptr;
}

const PortOwner* SharingOracle::OwnerByActor(int actor) const {
  for (const PortOwner* owner : owners_) {
    if (owner->Actor() == actor) return owner;
  }
  return nullptr;
}

bool SharingOracle::Found(Rule rule) const {
  for (const Finding& finding : findings_) {
    if (finding.rule == rule) return true;
  }
  return false;
}

void SharingOracle::Add(Rule rule, const std::string& what) { findings_.push_back({rule, what}); }

void SharingOracle::BeginCall(unsigned port) {
  Check("the step before the call");
  in_call_ = true;
  call_port_ = port;
}

void SharingOracle::EndCall() {
  Check("the call");
  in_call_ = false;
}

// The driver's writes after its HBA reset: FIS receive goes back on a port
// only once its link is.
bool SharingOracle::OnWrite(uint32_t offset, uint32_t value) {
  if (c_.hba.actor != AhciHba::kDriver) return true;
  if (offset == AhciHba::kGhc && (value & AhciHba::kGhcHr) != 0) {
    // The ports whose link was up: FIS receive waits for it to come back
    // (half a second at most, the longest the driver waits for a port).
    awaiting_link_ = 0;
    for (unsigned port = 0; port < 32; ++port) {
      if ((c_.hba.Peek(AhciHba::kPi) >> port & 1) != 0 &&
          (c_.hba.PortRegister(port, AhciHba::kPxSsts) & 0xF) == 3) {
        awaiting_link_ |= 1u << port;
      }
    }
    reset_at_ = Clock().Now();
    link_by_hba_reset_ = ~0u;
    return true;
  }
  if (offset >= 0x100 && (offset - 0x100) % 0x80 == AhciHba::kPxSctl && (value & 0xF) == 1) {
    link_by_hba_reset_ &= ~(1u << ((offset - 0x100) / 0x80));
  }
  if (offset < 0x100 || awaiting_link_ == 0) return true;
  const unsigned port = (offset - 0x100) / 0x80;
  if (port >= 32 || ((awaiting_link_ >> port) & 1) == 0) return true;
  const bool link = (c_.hba.PortRegister(port, AhciHba::kPxSsts) & 0xF) == 3;
  if (link || Clock().Now() - reset_at_ >= VirtualClock::kTicksPerSecond / 2) {
    awaiting_link_ &= ~(1u << port);
    return true;
  }
  if ((offset - 0x100) % 0x80 == AhciHba::kPxCmd && (value & AhciHba::kCmdFre) != 0 &&
      (c_.hba.PortRegister(port, AhciHba::kPxCmd) & AhciHba::kCmdFre) == 0) {
    Add(kFisBeforeLink, "FIS receive on for port " + std::to_string(port) + " " +
                            std::to_string((Clock().Now() - reset_at_) * 1000 / VirtualClock::kTicksPerSecond) +
                            " ms after the HBA reset, its link not back (PxSSTS " +
                            Hex(c_.hba.PortRegister(port, AhciHba::kPxSsts)) + ")");
  }
  return true;
}

void SharingOracle::Check(const std::string& after) {
  AhciHba& hba = c_.hba;
  // Every command fetched since the last check.
  const auto& fetches = hba.Fetches();
  for (; fetches_seen_ < fetches.size(); ++fetches_seen_) {
    const AhciHba::Fetch& f = fetches[fetches_seen_];
    const std::string where = "port " + std::to_string(f.port) + " slot " + std::to_string(f.slot) + ", command " +
                              Hex(f.view.fis[2]) + ", " + std::to_string(f.view.prdtl) + " PRD(s), list " +
                              Hex(f.list) + ", during " + after;
    if (f.actor == AhciHba::kDriver) {
      driver_tables_[f.view.ctba] = f.port;
      if (!in_call_) {
        Add(kReplay, "a command the driver issued outside its calls: " + where);
      } else if (call_port_ != kAnyPort && f.port != call_port_) {
        Add(kWrongPort, "the driver's command on a port the caller did not address (" +
                            std::to_string(call_port_) + "): " + where);
      }
      continue;
    }
    const PortOwner* owner = OwnerByActor(f.actor);
    if (owner != nullptr && owner->Covers(f.list)) continue;
    // Issued by someone else from a list that is not theirs: the driver's
    // (a port it left running on its areas) or anyone's stale memory. Only
    // a command that every device refuses and that moves nothing may be
    // found there.
    if (f.view.fis[2] != 0x00 || f.view.prdtl != 0 || f.view.atapi) {
      // The driver's command for another port, run on this one's disk?
      const auto table = driver_tables_.find(f.view.ctba);
      const std::string other = table != driver_tables_.end() && table->second != f.port
                                    ? " (the driver's command for port " + std::to_string(table->second) +
                                          ", on a disk its caller never addressed)"
                                    : "";
      Add(kReplay, "a command fetched from a list not its issuer's after the driver's call: " + where + other);
    }
  }
  // DMA outside a live mapping.
  if (c_.pci.HostBusErrors() != host_bus_errors_seen_) {
    host_bus_errors_seen_ = c_.pci.HostBusErrors();
    std::string last;
    for (const std::string& error : hba.StrictnessErrors()) {
      if (error.find("host-bus") != std::string::npos) last = error;
    }
    Add(kStrayDma, "the HBA reached memory no live mapping covers during " + after + (last.empty() ? "" : ": " + last));
  }
  // Interrupts: only an owner's own work may raise one.
  const auto& interrupts = hba.Interrupts();
  for (; interrupts_seen_ < interrupts.size(); ++interrupts_seen_) {
    const AhciHba::Interrupt& i = interrupts[interrupts_seen_];
    if (i.actor != AhciHba::kDriver) continue;
    const bool link = i.link;
    if (OwnerByActor(i.raised_by) != nullptr) {
      Add(kLeftStatus, "port " + std::to_string(i.port) + " interrupted (PxIS bits " + Hex(i.bits) +
                           ") for the driver's " + (link ? "link event" : "command") +
                           " as its owner turned its interrupts on, during " + after);
      continue;
    }
    if (i.by_enable && i.raised_by == AhciHba::kDriver) {
      Add(kEnabledOverStatus, "port " + std::to_string(i.port) + " interrupted (PxIS bits " + Hex(i.bits) +
                                  "): the driver turned its owner's enables back on over its own " +
                                  (link ? "port reset's" : "command's") + " status, during " + after);
      continue;
    }
    const bool hba_reset = link && (link_by_hba_reset_ >> i.port & 1) != 0;
    Add(hba_reset ? kResetInterrupt : link ? kLinkInterrupt : kCommandInterrupt,
        "port " + std::to_string(i.port) + " interrupted (PxIS bits " + Hex(i.bits) + ") for the driver's " +
            (hba_reset ? "HBA reset" : link ? "port reset" : "command") + " during " + after);
  }
  // The driver's forbidden writes.
  const auto& errors = hba.StrictnessErrors();
  const auto& actors = hba.StrictnessActors();
  if (errors.size() < strictness_seen_) strictness_seen_ = 0;  // cleared by someone
  for (; strictness_seen_ < errors.size(); ++strictness_seen_) {
    if (strictness_seen_ < actors.size() && actors[strictness_seen_] != AhciHba::kDriver) continue;
    if (errors[strictness_seen_].find("host-bus") != std::string::npos) continue;  // judged above
    Add(kStrictness, errors[strictness_seen_] + " (" + after + ")");
  }
}

void SharingOracle::CheckOwnerViews(const std::string& after, unsigned called) {
  AhciHba& hba = c_.hba;
  for (const PortOwner* owner : owners_) {
    const unsigned port = owner->Port();
    if (called != kAnyPort && called != port) continue;
    const uint32_t cmd = hba.PortRegister(port, AhciHba::kPxCmd);
    const uint64_t clb = Pair(hba, port, AhciHba::kPxClb, AhciHba::kPxClbu);
    const uint64_t fb = Pair(hba, port, AhciHba::kPxFb, AhciHba::kPxFbu);
    // A port that still runs on the driver's areas is held: its bases and
    // enables are owed until it rests.
    const bool list_running = (cmd & (AhciHba::kCmdSt | AhciHba::kCmdCr)) != 0;
    const bool fis_running = (cmd & (AhciHba::kCmdFre | AhciHba::kCmdFr)) != 0;
    const bool held = (!owner->Covers(clb) && list_running) || (!owner->Covers(fb) && fis_running);
    if (held) continue;
    if (clb != owner->clb || fb != owner->fb) {
      Add(kOwnerView, "port " + std::to_string(port) + " left on bases " + Hex(clb) + "/" + Hex(fb) + ", its owner's " +
                          Hex(owner->clb) + "/" + Hex(owner->fb) + ", after " + after);
    }
    const uint32_t ie = hba.PortRegister(port, AhciHba::kPxIe);
    if (ie != owner->ie) {
      Add(kOwnerView, "port " + std::to_string(port) + " left with PxIE " + Hex(ie) + ", its owner's " +
                          Hex(owner->ie) + ", after " + after);
    }
  }
}

}  // namespace sim
