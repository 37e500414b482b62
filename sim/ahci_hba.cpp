// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated AHCI host bus adapter. See sim/ahci_hba.h for what it models.
#include "sim/ahci_hba.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sim {
namespace {

// PxSERR bits the HBA sets.
constexpr uint32_t kSerrErrE = 1u << 11;   // internal error
constexpr uint32_t kSerrDiagN = 1u << 16;  // PhyRdy change
constexpr uint32_t kSerrDiagX = 1u << 26;  // exchanged (COMINIT)

constexpr uint32_t kCmdCcsShift = 8;
constexpr uint32_t kCmdCcsMask = 0x1Fu << kCmdCcsShift;
// PxCMD bits software can write and read back as written.
constexpr uint32_t kCmdPlainRw = (1u << 17) /*PMA*/ | (1u << 23) /*APSTE*/ | AhciHba::kCmdAtapi |
                                 AhciHba::kCmdDlae | AhciHba::kCmdAlpe | (1u << 27) /*ASP*/;

constexpr uint8_t kFisRegH2d = 0x27;
constexpr uint8_t kFisRegD2h = 0x34;
constexpr uint8_t kFisPioSetup = 0x5F;
constexpr uint32_t kRfisPioSetup = 0x20;
constexpr uint32_t kRfisD2h = 0x40;

constexpr uint8_t kStatusBusyReady = ata::kStatusBsy | ata::kStatusReady;  // D0h: between blocks
constexpr uint8_t kStatusDataRequest = ata::kStatusReady | ata::kStatusDrq;  // 58h
constexpr uint32_t kDataFisMax = 8192;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

struct AhciHba::Port {
  std::unique_ptr<SataDevice> device;
  PortConfig config;

  uint32_t clb = 0, clbu = 0, fb = 0, fbu = 0;
  // The bases the HBA works with: the command list's taken when ST rises,
  // the received-FIS area's when FRE rises. Writing the registers later
  // changes nothing until the next rise.
  uint64_t list_base = 0, fis_base = 0;
  uint32_t is = 0, ie = 0, cmd = 0, tfd = 0x7F, sig = 0xFFFFFFFF, ssts = 0, sctl = 0, serr = 0, sact = 0, ci = 0;
  uint32_t fbs = 0;  // PxFBS.EN and DEV as written

  bool link_up = false;
  bool signature_pending = false;    // link up, the device's signature FIS not yet delivered
  bool signature_scheduled = false;
  bool soft_reset_asserted = false;  // SRST seen in a control FIS
  bool stopped_on_error = false;     // TFES/HBFS/OFS: nothing runs until ST is cleared
  bool in_flight = false;
  bool winding = false;  // ST cleared, the command in flight still running (wind_down)
  unsigned slot = 0;
  std::vector<uint8_t> trailing_fis;  // an ending D2H FIS still on its way to memory
  uint64_t trailing_gen = 0;

  uint64_t comreset_at = 0;     // tick PxSCTL.DET went to 1
  bool comreset_freed_cr = false;  // a COMRESET has freed a CR that needed one
  bool tfd_glimpse_due = false;    // the next PxTFD read shows config.tfd_glimpse
  uint64_t link_gen = 0;  // bumped by anything that restarts the link
  uint64_t cmd_gen = 0;   // bumped by anything that ends the command in flight
  uint64_t fr_gen = 0, cr_gen = 0, clo_gen = 0, wind_gen = 0;

  std::optional<CommandView> last;
  uint64_t commands = 0, to_host = 0, from_host = 0;

  // Who set going what the status bits report: each slot's issuer, the
  // link's last reset, and per PxIS bit (PCS and PRCS included) who caused
  // it while pending; and the bits already raised as an interrupt.
  std::array<int, 32> slot_actor{};
  int link_actor = kHardware;
  bool delivering_signature = false;
  std::array<int, 32> bit_actor{};
  uint32_t bit_link = 0;  // bits a link event (not a command) set
  uint32_t raised = 0;

  uint32_t EffectiveIs() const {
    return is | ((serr & kSerrDiagX) != 0 ? kIsPcs : 0) | ((serr & kSerrDiagN) != 0 ? kIsPrcs : 0);
  }
};

// The data path of one command: data-in is staged here and moved into the
// PRD buffers block by block in virtual time; data-out is fetched from the
// PRD buffers when the device asks for it.
class AhciHba::Channel : public DataChannel {
 public:
  Channel(AhciHba& hba, std::vector<PrdView> prds) : hba_(hba), prds_(std::move(prds)) {
    for (const PrdView& prd : prds_) capacity_ += prd.bytes;
  }

  uint64_t ToHost(const uint8_t* data, uint64_t length) override {
    uint64_t room = capacity_ - std::min<uint64_t>(capacity_, staged_.size());
    uint64_t take = std::min(room, length);
    if (take < length) overflow = true;
    staged_.insert(staged_.end(), data, data + take);
    return take;
  }

  uint64_t FromHost(uint8_t* data, uint64_t length) override {
    uint64_t moved = 0;
    while (moved < length && !host_bus_error) {
      if (out_cursor_.index >= prds_.size()) {
        underrun = true;
        break;
      }
      const PrdView& prd = prds_[out_cursor_.index];
      uint64_t piece = std::min<uint64_t>(prd.bytes - out_cursor_.offset, length - moved);
      uint64_t address = prd.address + out_cursor_.offset;
      if (!hba_.dma_.DmaRead(address, data + moved, piece)) {
        host_bus_error = true;
        fault_offset = fetched_;
        fault_what = "data read at " + Hex(address) + " (" + std::to_string(piece) + " bytes) not mapped";
        break;
      }
      moved += piece;
      fetched_ += piece;
      Advance(out_cursor_, piece);
    }
    return moved;
  }

  // Writes the next `length` staged bytes (from `offset`) into the PRD
  // buffers; returns how many made it (fewer on a host-bus error, with
  // fault_what set).
  uint64_t Deliver(uint64_t offset, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
      const PrdView& prd = prds_[in_cursor_.index];
      uint64_t piece = std::min<uint64_t>(prd.bytes - in_cursor_.offset, length - done);
      uint64_t address = prd.address + in_cursor_.offset;
      if (!hba_.dma_.DmaWrite(address, staged_.data() + offset + done, piece)) {
        fault_what = "data write at " + Hex(address) + " (" + std::to_string(piece) + " bytes) not mapped";
        return done;
      }
      done += piece;
      Advance(in_cursor_, piece);
    }
    return done;
  }

  uint64_t Staged() const { return staged_.size(); }
  uint64_t Capacity() const { return capacity_; }
  const std::vector<PrdView>& Prds() const { return prds_; }

  bool overflow = false;         // the device offered more than the PRDs hold
  bool underrun = false;         // the device asked for more than the PRDs hold
  bool host_bus_error = false;   // a data-out fetch failed
  uint64_t fault_offset = 0;     // bytes fetched before the failure
  std::string fault_what;

 private:
  struct Cursor {
    size_t index = 0;
    uint64_t offset = 0;
  };
  void Advance(Cursor& cursor, uint64_t bytes) {
    cursor.offset += bytes;
    while (cursor.index < prds_.size() && cursor.offset >= prds_[cursor.index].bytes) {
      cursor.offset -= prds_[cursor.index].bytes;
      ++cursor.index;
    }
  }

  AhciHba& hba_;
  std::vector<PrdView> prds_;
  uint64_t capacity_ = 0;
  std::vector<uint8_t> staged_;
  uint64_t fetched_ = 0;
  Cursor out_cursor_;
  Cursor in_cursor_;
};

// ---------------------------------------------------------------- set-up

AhciHba::AhciHba(DmaSpace& dma, VirtualClock& clock, AhciHbaConfig config)
    : dma_(dma), clock_(clock), config_(config) {
  access_state_ = config_.access_seed | 1;
  if (config_.command_slots < 1) config_.command_slots = 1;
  if (config_.command_slots > 32) config_.command_slots = 32;
  for (unsigned port = 0; port < kMaxPorts; ++port) {
    if (Implemented(port)) ports_[port] = std::make_unique<Port>();
  }
  if (config_.sam) ghc_ = kGhcAe;
  for (unsigned port = 0; port < kMaxPorts; ++port) {
    if (!Implemented(port)) continue;
    ResetPort(port);
    if (config_.reset_clears_bases) {
      Port& p = *ports_[port];
      p.clb = p.clbu = p.fb = p.fbu = 0;
    }
  }
}

AhciHba::~AhciHba() = default;

void AhciHba::Attach(unsigned port, std::unique_ptr<SataDevice> device, PortConfig config) {
  if (!Implemented(port)) {
    Strict("Attach on port " + std::to_string(port) + ", which PI does not implement");
    return;
  }
  Port& p = *ports_[port];
  p.device = std::move(device);
  p.config = config;
  ++p.cmd_gen;
  p.in_flight = false;
  p.winding = false;
  ++p.wind_gen;
  p.sig = 0xFFFFFFFF;
  StartLink(port);
}

PortConfig& AhciHba::Config(unsigned port) {
  static PortConfig unused;
  if (!Implemented(port)) return unused;
  return ports_[port]->config;
}

SataDevice* AhciHba::Device(unsigned port) { return Implemented(port) ? ports_[port]->device.get() : nullptr; }

uint32_t AhciHba::Cap() const {
  unsigned np = config_.port_count;
  if (np == 0) {
    for (unsigned port = 0; port < kMaxPorts; ++port)
      if (Implemented(port)) np = port + 1;
    if (np == 0) np = 1;
  }
  uint32_t cap = ((np - 1) & 0x1F) | ((config_.command_slots - 1) & 0x1F) << 8 | 3u << 20 /*ISS Gen 3*/;
  if (config_.sclo) cap |= 1u << 24;
  if (config_.sss) cap |= 1u << 27;
  if (config_.sam) cap |= 1u << 18;
  if (config_.fbss) cap |= 1u << 16;
  if (config_.s64a) cap |= 1u << 31;
  return cap | config_.extra_cap;
}

void AhciHba::ResetHba() {
  ++resets_;
  ghc_ = config_.sam ? kGhcAe : 0;
  is_ = 0;
  for (unsigned port = 0; port < kMaxPorts; ++port) {
    if (!Implemented(port)) continue;
    uint32_t frozen = 0;
    if (const PortConfig& pc = ports_[port]->config; pc.frozen_through_hba_reset) {
      frozen = ports_[port]->cmd & ((pc.cr_frozen ? kCmdCr : 0) | (pc.fr_frozen ? kCmdFr : 0));
    }
    ports_[port]->link_actor = actor;
    ResetPort(port);
    ports_[port]->cmd |= frozen;
    if (config_.reset_clears_bases) {
      Port& p = *ports_[port];
      p.clb = p.clbu = p.fb = p.fbu = 0;
    }
  }
}

void AhciHba::ResetPort(unsigned port) {
  Port& p = *ports_[port];
  // The base address registers survive an HBA reset; everything else goes
  // back to its reset value.
  p.is = p.ie = p.cmd = p.ssts = p.sctl = p.serr = p.sact = p.ci = p.fbs = 0;
  p.raised = 0;
  p.tfd = 0x7F;
  p.sig = 0xFFFFFFFF;
  p.soft_reset_asserted = false;
  p.stopped_on_error = false;
  p.in_flight = false;
  p.winding = false;
  ++p.cmd_gen;
  ++p.fr_gen;
  ++p.cr_gen;
  ++p.clo_gen;
  ++p.wind_gen;
  StartLink(port);
}

void AhciHba::StartLink(unsigned port, bool after_comreset) {
  Port& p = *ports_[port];
  p.trailing_fis.clear();
  ++p.link_gen;
  p.link_up = false;
  p.signature_pending = false;
  p.signature_scheduled = false;
  p.ssts = after_comreset && p.device ? 1 : 0;
  if (!p.device) {
    p.tfd = 0x7F;
    return;
  }
  // With staggered spin-up the port sends no COMRESET until SUD is set.
  if (config_.sss && (p.cmd & kCmdSud) == 0) return;
  if (p.config.link_det != 3) {
    p.ssts = p.config.link_det & 0xF;
    return;
  }
  uint64_t gen = p.link_gen;
  if (p.config.link_delay == 0) {
    LinkUp(port, gen);
  } else {
    // After a port reset the device is known to be there: DET stays 1.
    p.ssts = after_comreset ? 1 : p.config.det_before_link & 0xF;
    clock_.After(p.config.link_delay, [this, port, gen] { LinkUp(port, gen); });
  }
}

void AhciHba::LinkUp(unsigned port, uint64_t generation) {
  Port& p = *ports_[port];
  if (generation != p.link_gen || !p.device) return;
  p.link_up = true;
  p.ssts = 0x133;  // IPM active, Gen 3, device present and link up
  p.tfd = ata::kStatusBsy;
  NoteSerrCause(port, kSerrDiagN | kSerrDiagX, p.link_actor);
  p.serr |= kSerrDiagN | kSerrDiagX;
  p.device->Reset();
  p.signature_pending = true;
  UpdateGlobalIs();
  MaybeSendSignature(port);
}

void AhciHba::MaybeSendSignature(unsigned port) {
  Port& p = *ports_[port];
  if (!p.signature_pending || p.signature_scheduled || !p.link_up) return;
  if (p.config.signature_needs_fre && (p.cmd & kCmdFr) == 0) return;
  p.signature_scheduled = true;
  uint64_t gen = p.link_gen;
  if (p.config.signature_delay == 0) {
    DeliverSignature(port, gen);
  } else {
    clock_.After(p.config.signature_delay, [this, port, gen] { DeliverSignature(port, gen); });
  }
}

void AhciHba::DeliverSignature(unsigned port, uint64_t generation) {
  Port& p = *ports_[port];
  if (generation != p.link_gen || !p.device) return;
  uint32_t sig = p.device->Signature();
  uint8_t status = p.config.bsy_stuck ? ata::kStatusBsy : p.device->SignatureStatus();
  uint8_t error = p.device->SignatureError();
  uint8_t fis[20] = {};
  fis[0] = kFisRegD2h;
  fis[2] = status;
  fis[3] = error;
  fis[4] = static_cast<uint8_t>(sig >> 8);    // LBA low
  fis[5] = static_cast<uint8_t>(sig >> 16);   // LBA mid
  fis[6] = static_cast<uint8_t>(sig >> 24);   // LBA high
  fis[12] = static_cast<uint8_t>(sig);        // count
  p.signature_pending = false;
  p.sig = sig;
  p.tfd = static_cast<uint32_t>(error) << 8 | status;
  // Whatever posting it sets (a host-bus error) is the link reset's.
  p.delivering_signature = true;
  PostFis(port, kRfisD2h, fis, sizeof(fis));
  p.delivering_signature = false;
  TryIssue(port);
}

// ---------------------------------------------------------------- registers

uint32_t AhciHba::Peek(uint32_t offset) const {
  if ((offset & 3) != 0) return 0;
  if (offset < 0x100) {
    switch (offset) {
      case kCap:
        return Cap();
      case kGhc:
        return ghc_ | (reset_pending_ ? 1u : 0u);
      case kIs:
        return is_;
      case kPi:
        return config_.ports_implemented;
      case kVs:
        return config_.version;
      default:
        return 0;
    }
  }
  uint32_t port = (offset - 0x100) / 0x80;
  uint32_t reg = (offset - 0x100) % 0x80;
  if (port >= kMaxPorts || !Implemented(port)) return 0;
  const Port& p = *ports_[port];
  switch (reg) {
    case kPxClb:
      return p.clb;
    case kPxClbu:
      return p.clbu;
    case kPxFb:
      return p.fb;
    case kPxFbu:
      return p.fbu;
    case kPxIs:
      return p.EffectiveIs();
    case kPxIe:
      return p.ie;
    case kPxCmd: {
      uint32_t value = p.cmd;
      if (!config_.sss) value |= kCmdSud;
      if (!p.config.cold_presence_detect) value |= kCmdPod;
      if (p.config.cold_presence_detect) value |= kCmdCpd;
      return value;
    }
    case kPxTfd:
      return p.tfd;
    case kPxSig:
      return p.sig;
    case kPxSsts:
      return p.ssts;
    case kPxSctl:
      return p.sctl;
    case kPxSerr:
      return p.serr;
    case kPxSact:
      return p.sact;
    case kPxCi:
      return p.ci;
    case kPxFbs:
      // ADO: two devices may be active at once.
      return config_.fbss ? (p.fbs | 2u << 12) : 0;
    default:
      return 0;
  }
}

void AhciHba::AccessTakesTime() {
  if (config_.access_step == 0) return;
  // xorshift64: the same seed gives the same steps.
  access_state_ ^= access_state_ << 13;
  access_state_ ^= access_state_ >> 7;
  access_state_ ^= access_state_ << 17;
  uint64_t step = access_state_ % (config_.access_step + 1);
  if (step != 0) clock_.Advance(step);
}

uint32_t AhciHba::Read32(uint32_t offset) {
  AccessTakesTime();
  if ((offset & 3) != 0) Strict("register read at misaligned offset " + Hex(offset));
  uint32_t value = Peek(offset);
  if (offset >= 0x100 && (offset - 0x100) % 0x80 == kPxTfd) {
    unsigned port = (offset - 0x100) / 0x80;
    if (Implemented(port) && ports_[port]->tfd_glimpse_due) {
      ports_[port]->tfd_glimpse_due = false;
      value = (value & ~0xFFu) | ports_[port]->config.tfd_glimpse;
    }
  }
  if (offset == kGhc && reset_pending_) {
    if (reset_reads_left_ == kNever) {
      value |= 1;
    } else if (reset_reads_left_ > 0) {
      --reset_reads_left_;
      value |= 1;
    } else {
      reset_pending_ = false;
      value &= ~1u;
    }
  }
  if (on_read) on_read(offset, value);
  return value;
}

// How software's write reaches one register. `check` runs first: it records
// what the HBA would punish and may change the value or drop the write
// (false). Then the written bits land by the masks (a bit in none of them is
// read-only), and `after` does what the hardware does besides, given the
// register's value before the write and the value written.
template <typename Owner>
struct AhciHba::RegisterRule {
  const char* name = nullptr;        // in strictness lines
  uint32_t Owner::*field = nullptr;  // where the value is kept; null: read-only
  uint32_t read_write = 0;           // bits that take the written value
  uint32_t write_1_clear = 0;        // bits a written 1 clears
  uint32_t write_1_set = 0;          // bits a written 1 sets
  uint32_t locked_by = 0;            // PxCMD bits under which a base must not change
  bool (AhciHba::*check)(unsigned port, const RegisterRule& rule, uint32_t& value) = nullptr;
  void (AhciHba::*after)(unsigned port, uint32_t old, uint32_t value) = nullptr;
};

const AhciHba::GlobalRule* AhciHba::GlobalRegister(uint32_t offset) {
  static constexpr GlobalRule kGhcRule = {.name = "GHC",
                                          .field = &AhciHba::ghc_,
                                          .read_write = kGhcAe | kGhcIe,
                                          .check = &AhciHba::ResetOnHr,
                                          .after = &AhciHba::KeepAeWithSam};
  static constexpr GlobalRule kIsRule = {
      .name = "IS", .field = &AhciHba::is_, .write_1_clear = ~0u, .after = &AhciHba::InterruptsChanged};
  switch (offset) {
    case kGhc:
      return &kGhcRule;
    case kIs:
      return &kIsRule;
    default:
      return nullptr;  // CAP, PI, VS and the rest are read-only
  }
}

const AhciHba::PortRule* AhciHba::PortRegisterRule(uint32_t reg) {
  static constexpr auto kRules = [] {
    std::array<PortRule, 0x80 / 4> rules{};  // the reserved space: read-only
    // The bases keep their alignment bits 0; the upper halves exist with
    // 64-bit addressing only.
    rules[kPxClb / 4] = {.name = "PxCLB", .field = &Port::clb, .read_write = ~0x3FFu,
                         .locked_by = kCmdSt | kCmdCr, .check = &AhciHba::CheckBase};
    rules[kPxClbu / 4] = {.name = "PxCLBU", .field = &Port::clbu, .read_write = ~0u,
                          .locked_by = kCmdSt | kCmdCr, .check = &AhciHba::CheckBase};
    rules[kPxFb / 4] = {.name = "PxFB", .field = &Port::fb, .read_write = ~0xFFu,
                        .locked_by = kCmdFre | kCmdFr, .check = &AhciHba::CheckBase};
    rules[kPxFbu / 4] = {.name = "PxFBU", .field = &Port::fbu, .read_write = ~0u,
                         .locked_by = kCmdFre | kCmdFr, .check = &AhciHba::CheckBase};
    // PCS and PRCS are not kept here: they clear with PxSERR.
    rules[kPxIs / 4] = {.name = "PxIS", .field = &Port::is, .write_1_clear = ~0u,
                        .after = &AhciHba::InterruptsChanged};
    rules[kPxIe / 4] = {.name = "PxIE", .field = &Port::ie, .read_write = ~0u,
                        .after = &AhciHba::InterruptsChanged};
    // ST, FRE and CLO start what the HBA does; SUD and POD are writable with
    // staggered spin-up and cold presence detection; ICC is taken and reads
    // 0 again; CCS, FR and CR are the HBA's.
    rules[kPxCmd / 4] = {.name = "PxCMD", .field = &Port::cmd, .read_write = kCmdPlainRw,
                         .after = &AhciHba::CmdWritten};
    rules[kPxTfd / 4] = {.name = "PxTFD"};
    rules[kPxSig / 4] = {.name = "PxSIG"};
    rules[kPxSsts / 4] = {.name = "PxSSTS"};
    rules[kPxSctl / 4] = {.name = "PxSCTL", .field = &Port::sctl, .read_write = 0xFFFFF,
                          .after = &AhciHba::SctlWritten};
    rules[kPxSerr / 4] = {.name = "PxSERR", .field = &Port::serr, .write_1_clear = ~0u,
                          .after = &AhciHba::InterruptsChanged};
    rules[kPxSact / 4] = {.name = "PxSACT", .field = &Port::sact, .write_1_set = ~0u,
                          .check = &AhciHba::CheckSact};
    rules[kPxCi / 4] = {.name = "PxCI", .field = &Port::ci, .write_1_set = ~0u, .check = &AhciHba::CheckCi,
                        .after = &AhciHba::CommandsIssued};
    // DEC is done at once (no device error to clear); SDE and DWE stay 0.
    rules[kPxFbs / 4] = {.name = "PxFBS", .field = &Port::fbs, .read_write = kFbsEn | kFbsDevMask,
                         .check = &AhciHba::CheckFbs};
    return rules;
  }();
  return &kRules[reg / 4];
}

template <typename Owner>
void AhciHba::WriteRegister(Owner& owner, unsigned port, const RegisterRule<Owner>& rule, uint32_t value) {
  if (rule.check != nullptr && !(this->*rule.check)(port, rule, value)) return;
  if (rule.field == nullptr) return;
  uint32_t& reg = owner.*rule.field;
  const uint32_t old = reg;
  reg = (reg & ~rule.read_write) | (value & rule.read_write);
  reg &= ~(value & rule.write_1_clear);
  reg |= value & rule.write_1_set;
  if (rule.after != nullptr) (this->*rule.after)(port, old, value);
}

void AhciHba::Write32(uint32_t offset, uint32_t value) {
  AccessTakesTime();
  if (on_write && !on_write(offset, value)) return;
  if ((offset & 3) != 0) {
    Strict("register write at misaligned offset " + Hex(offset));
    return;
  }
  if (offset < 0x100) {
    if (const GlobalRule* rule = GlobalRegister(offset)) WriteRegister(*this, 0, *rule, value);
    return;
  }
  uint32_t port = (offset - 0x100) / 0x80;
  uint32_t reg = (offset - 0x100) % 0x80;
  if (port >= kMaxPorts || !Implemented(port)) return;
  if (reset_pending_) Strict(port, "register " + Hex(reg) + " written while the HBA reset is in progress");
  if (!config_.sam && (ghc_ & kGhcAe) == 0) Strict(port, "register " + Hex(reg) + " written while GHC.AE is 0");
  WriteRegister(*ports_[port], port, *PortRegisterRule(reg), value);
}

// ------------------------------------------------ what register writes do

bool AhciHba::ResetOnHr(unsigned, const GlobalRule&, uint32_t& value) {
  if ((value & kGhcHr) == 0) return true;
  // The reset is done at once; HR reads 1 for a while all the same.
  ResetHba();
  reset_pending_ = true;
  reset_reads_left_ = config_.reset_busy_reads;
  return false;
}

void AhciHba::KeepAeWithSam(unsigned, uint32_t, uint32_t) {
  if (config_.sam) ghc_ |= kGhcAe;
}

// Only a PxIE write can raise an interrupt here (the others clear): one
// raised so is the enables' doing.
void AhciHba::InterruptsChanged(unsigned, uint32_t, uint32_t) {
  enabling_ = true;
  UpdateGlobalIs();
  enabling_ = false;
}

void AhciHba::CommandsIssued(unsigned port, uint32_t, uint32_t) { TryIssue(port); }

// The bases: a misaligned low half, an upper half without 64-bit addressing
// (dropped) and a change under the engine that uses the base are punished.
bool AhciHba::CheckBase(unsigned port, const PortRule& rule, uint32_t& value) {
  const Port& p = *ports_[port];
  if (rule.read_write == ~0u && !config_.s64a) {
    if (value != 0) Strict(port, rule.name + (" " + Hex(value)) + " written without 64-bit addressing");
    return false;
  }
  if (const uint32_t align = ~rule.read_write + 1; align != 0 && (value & (align - 1)) != 0) {
    Strict(port, rule.name + (" " + Hex(value)) + " not " +
                     (align >= 1024 ? std::to_string(align / 1024) + " KiB" : std::to_string(align) + "-byte") +
                     " aligned");
  }
  if ((value & rule.read_write) != p.*rule.field && (p.cmd & rule.locked_by) != 0) {
    Strict(port, rule.name + std::string(" changed while ") +
                     ((rule.locked_by & kCmdSt) != 0 ? "ST or CR" : "FRE or FR") + " is set");
  }
  return true;
}

bool AhciHba::CheckSact(unsigned port, const PortRule&, uint32_t& value) {
  if (value == 0) return false;
  if ((ports_[port]->cmd & kCmdSt) == 0) {
    Strict(port, "PxSACT " + Hex(value) + " set while ST is clear");
    return false;
  }
  return true;
}

bool AhciHba::CheckCi(unsigned port, const PortRule&, uint32_t& value) {
  if (value == 0) return false;
  Port& p = *ports_[port];
  uint32_t slots = config_.command_slots >= 32 ? 0xFFFFFFFFu : (1u << config_.command_slots) - 1;
  if ((value & ~slots) != 0) Strict(port, "PxCI " + Hex(value) + " names a slot beyond CAP.NCS");
  value &= slots;
  if ((p.cmd & kCmdSt) == 0) {
    Strict(port, "PxCI " + Hex(value) + " set while ST is clear");
    return false;
  }
  if ((p.cmd & kCmdFr) == 0) Strict(port, "PxCI " + Hex(value) + " set while FR is clear");
  for (unsigned slot = 0; slot < 32; ++slot) {
    if (((value & ~p.ci) >> slot & 1) != 0) p.slot_actor[slot] = actor;
  }
  return true;
}

bool AhciHba::CheckFbs(unsigned port, const PortRule&, uint32_t& value) {
  if (!config_.fbss) return false;
  const Port& p = *ports_[port];
  if ((value & kFbsEn) != (p.fbs & kFbsEn) && (p.cmd & kCmdSt) != 0) {
    Strict(port, "PxFBS.EN changed while ST is set");
    return false;
  }
  return true;
}

void AhciHba::SctlWritten(unsigned port, uint32_t old, uint32_t) {
  Port& p = *ports_[port];
  uint32_t old_det = old & 0xF;
  uint32_t det = p.sctl & 0xF;
  if (det == 1 && old_det != 1) {
    // COMRESET: the link drops until DET goes back to 0.
    if ((p.cmd & kCmdSt) != 0) Strict(port, "COMRESET (PxSCTL.DET 1) while ST is set");
    p.link_actor = actor;
    ++p.link_gen;
    ++p.cmd_gen;
    p.in_flight = false;
    // No more data can come over a link that is gone: a winding-down
    // engine is done.
    if (p.winding) WoundDown(port);
    p.link_up = false;
    p.signature_pending = false;
    p.ssts = p.device ? 1 : 0;  // device seen, no communication
    p.sig = 0xFFFFFFFF;
    p.tfd = p.device ? ata::kStatusBsy : 0x7F;
    p.comreset_at = clock_.Now();
    p.fbs = 0;  // a port reset turns FIS-based switching off
    // The port reset stops a command list that would not stop.
    if (p.config.cr_needs_comreset && (p.cmd & kCmdSt) == 0 && !p.comreset_freed_cr) {
      p.comreset_freed_cr = true;
      ++p.cr_gen;
      SetCr(port, false);
    }
  } else if (det == 0 && old_det == 1) {
    if (clock_.Now() - p.comreset_at < VirtualClock::Microseconds(1000))
      Strict(port, "COMRESET held " + std::to_string(clock_.Now() - p.comreset_at) + " ticks, less than 1 ms");
    ++p.link_gen;
    uint64_t gen = p.link_gen;
    clock_.After(p.config.comreset_link_delay, [this, port, gen] {
      if (gen == ports_[port]->link_gen) StartLink(port, true);
    });
  }
}

void AhciHba::CmdWritten(unsigned port, uint32_t old, uint32_t value) {
  Port& p = *ports_[port];
  // SUD and POD are software's only with staggered spin-up and cold presence
  // detection.
  if (config_.sss) p.cmd = (p.cmd & ~kCmdSud) | (value & kCmdSud);
  if (p.config.cold_presence_detect) p.cmd = (p.cmd & ~kCmdPod) | (value & kCmdPod);

  // Spin-up.
  if (config_.sss && (old & kCmdSud) == 0 && (value & kCmdSud) != 0) {
    p.link_actor = actor;
    StartLink(port);
  }
  // Spin-down: the port goes to listen mode, the link down until SUD again.
  if (config_.sss && (old & kCmdSud) != 0 && (value & kCmdSud) == 0) {
    ++p.link_gen;
    p.link_up = false;
    p.signature_pending = false;
    p.ssts = 0;
  }

  // FIS receive.
  bool fre = (value & kCmdFre) != 0;
  if (fre != ((old & kCmdFre) != 0)) {
    if (!fre && (old & (kCmdSt | kCmdCr)) != 0) Strict(port, "FRE cleared while ST or CR is set");
    p.cmd = fre ? (p.cmd | kCmdFre) : (p.cmd & ~kCmdFre);
    if (fre) {
      p.fis_base = (config_.s64a ? static_cast<uint64_t>(p.fbu) << 32 : 0) | p.fb;
      if ((p.fbs & kFbsEn) != 0 && (p.fis_base & 0xFFF) != 0)
        Strict(port, "PxFB not 4 KiB aligned with FBS on (" + Hex(p.fis_base) + ")");
    }
    uint64_t gen = ++p.fr_gen;
    if (!p.config.fr_frozen) {
      if (p.config.fr_delay == 0) {
        SetFr(port, fre);
      } else {
        clock_.After(p.config.fr_delay, [this, port, gen] {
          Port& q = *ports_[port];
          if (gen == q.fr_gen && !q.config.fr_frozen) SetFr(port, (q.cmd & kCmdFre) != 0);
        });
      }
    }
  }

  // Command list override.
  if ((value & kCmdClo) != 0 && config_.sclo && (p.cmd & kCmdClo) == 0) {
    if ((old & kCmdSt) != 0) Strict(port, "CLO set while ST is set");
    p.cmd |= kCmdClo;
    uint64_t gen = ++p.clo_gen;
    auto finish = [this, port, gen] {
      Port& q = *ports_[port];
      if (gen != q.clo_gen || (q.cmd & kCmdClo) == 0) return;
      q.tfd &= ~static_cast<uint32_t>(ata::kStatusBsy | ata::kStatusDrq);
      q.cmd &= ~kCmdClo;
      TryIssue(port);
    };
    if (p.config.clo_delay == 0) {
      finish();
    } else {
      clock_.After(p.config.clo_delay, finish);
    }
  }

  // Start.
  bool st = (value & kCmdSt) != 0;
  if (st != ((old & kCmdSt) != 0)) {
    if (st) {
      if ((p.cmd & kCmdFre) == 0) Strict(port, "ST set while FRE is clear");
      if ((old & kCmdCr) != 0) Strict(port, "ST set while CR is still set");
      if ((p.tfd & (ata::kStatusBsy | ata::kStatusDrq)) != 0) {
        // A command list override still at work will clear them: that is a
        // start made too early, not one over a busy device.
        Strict(port, ((p.cmd & kCmdClo) != 0 ? "ST set before CLO has cleared (PxTFD "
                                             : "ST set while PxTFD shows BSY or DRQ (") +
                         Hex(p.tfd) + ")");
      }
      p.cmd |= kCmdSt;
      p.list_base = (config_.s64a ? static_cast<uint64_t>(p.clbu) << 32 : 0) | p.clb;
      // Started again while winding down: the command goes on as before.
      p.winding = false;
      ++p.wind_gen;
    } else if (p.in_flight && p.config.wind_down > 0) {
      // The engine winds down: the command in flight goes on, CR set, until
      // it ends or the wind-down time is up.
      p.cmd &= ~kCmdSt;
      p.winding = true;
      ++p.cr_gen;
      uint64_t gen = ++p.wind_gen;
      clock_.After(p.config.wind_down, [this, port, gen] {
        if (gen == ports_[port]->wind_gen && ports_[port]->winding) WoundDown(port);
      });
      return;
    } else {
      p.cmd &= ~(kCmdSt | kCmdCcsMask);
      p.ci = 0;
      p.sact = 0;
      ++p.cmd_gen;
      p.in_flight = false;
      p.stopped_on_error = false;
    }
    CrFollowsSt(port, st);
  }
}

void AhciHba::AdoptLink(unsigned port, int by) {
  if (Implemented(port)) ports_[port]->link_actor = by;
}

void AhciHba::ThawCr(unsigned port, uint64_t after) {
  if (!Implemented(port)) return;
  Port& p = *ports_[port];
  p.config.cr_frozen = false;
  const uint64_t gen = ++p.cr_gen;
  clock_.After(after, [this, port, gen] {
    Port& q = *ports_[port];
    if (gen == q.cr_gen && !q.config.cr_frozen) SetCr(port, (q.cmd & kCmdSt) != 0);
  });
}

void AhciHba::CrFollowsSt(unsigned port, bool st) {
  Port& p = *ports_[port];
  uint64_t gen = ++p.cr_gen;
  bool cr_held = !st && p.config.cr_needs_comreset && !p.comreset_freed_cr;
  if (p.config.cr_frozen || cr_held) return;
  if (p.config.cr_delay == 0) {
    SetCr(port, st);
  } else {
    clock_.After(p.config.cr_delay, [this, port, gen] {
      Port& q = *ports_[port];
      if (gen == q.cr_gen && !q.config.cr_frozen) SetCr(port, (q.cmd & kCmdSt) != 0);
    });
  }
}

// The end of a wind-down: the command in flight (if it still is) ends, PxCI
// and PxSACT clear, and CR follows ST as after any stop.
void AhciHba::WoundDown(unsigned port) {
  Port& p = *ports_[port];
  p.winding = false;
  ++p.wind_gen;
  p.cmd &= ~kCmdCcsMask;
  p.ci = 0;
  p.sact = 0;
  ++p.cmd_gen;
  p.in_flight = false;
  p.stopped_on_error = false;
  CrFollowsSt(port, false);
}

void AhciHba::FlushTrailingFis(unsigned port) {
  Port& p = *ports_[port];
  if (p.trailing_fis.empty()) return;
  std::vector<uint8_t> fis = std::move(p.trailing_fis);
  p.trailing_fis.clear();
  ++p.trailing_gen;
  PostFis(port, kRfisD2h, fis.data(), static_cast<unsigned>(fis.size()));
  SetPortIs(port, kIsDhrs);
}

void AhciHba::SetFr(unsigned port, bool on) {
  Port& p = *ports_[port];
  // FR reads 0 only when the FIS receive DMA is idle: a FIS write still on
  // its way lands first.
  if (!on) FlushTrailingFis(port);
  p.cmd = on ? (p.cmd | kCmdFr) : (p.cmd & ~kCmdFr);
  if (on) MaybeSendSignature(port);
}

void AhciHba::SetCr(unsigned port, bool on) {
  Port& p = *ports_[port];
  p.cmd = on ? (p.cmd | kCmdCr) : (p.cmd & ~kCmdCr);
  if (on) TryIssue(port);
}

// ---------------------------------------------------------------- interrupts and FISes

// The status bits a command sets are its issuer's.
void AhciHba::SetPortIs(unsigned port, uint32_t bits) {
  const Port& p = *ports_[port];
  if (p.delivering_signature) {
    SetPortIsFor(port, bits, p.link_actor, true);
  } else {
    SetPortIsFor(port, bits, p.slot_actor[p.slot], false);
  }
}

void AhciHba::SetPortIsFor(unsigned port, uint32_t bits, int cause, bool link) {
  Port& p = *ports_[port];
  for (unsigned bit = 0; bit < 32; ++bit) {
    if (((bits & ~p.is) >> bit & 1) == 0) continue;
    p.bit_actor[bit] = cause;
    p.bit_link = (p.bit_link & ~(1u << bit)) | (link ? 1u << bit : 0);
  }
  p.is |= bits;
  UpdateGlobalIs();
}

// PCS and PRCS follow DIAG.X and DIAG.N: whoever set those caused them.
void AhciHba::NoteSerrCause(unsigned port, uint32_t serr_bits, int cause) {
  Port& p = *ports_[port];
  const uint32_t pending = p.EffectiveIs();
  if ((serr_bits & kSerrDiagX) != 0 && (pending & kIsPcs) == 0) p.bit_actor[6] = cause;
  if ((serr_bits & kSerrDiagN) != 0 && (pending & kIsPrcs) == 0) p.bit_actor[22] = cause;
  p.bit_link |= kIsPcs | kIsPrcs;
}

void AhciHba::UpdateGlobalIs() {
  for (unsigned port = 0; port < kMaxPorts; ++port) {
    if (!Implemented(port)) continue;
    Port& p = *ports_[port];
    const uint32_t asserted = p.EffectiveIs() & p.ie;
    if (asserted != 0) is_ |= 1u << port;
    // Each newly raised bit is an interrupt of whoever caused it.
    for (uint32_t fresh = asserted & ~p.raised; fresh != 0;) {
      const unsigned first = static_cast<unsigned>(__builtin_ctz(fresh));
      const int cause = p.bit_actor[first];
      const bool link = (p.bit_link >> first & 1) != 0;
      uint32_t bits = 0;
      for (unsigned bit = 0; bit < 32; ++bit) {
        if ((fresh >> bit & 1) != 0 && p.bit_actor[bit] == cause && ((p.bit_link >> bit & 1) != 0) == link) {
          bits |= 1u << bit;
        }
      }
      interrupts_.push_back({port, bits, cause, link, actor, enabling_, clock_.Now()});
      fresh &= ~bits;
    }
    p.raised = asserted;
  }
}

void AhciHba::PostFis(unsigned port, uint32_t offset, const uint8_t* fis, unsigned length) {
  Port& p = *ports_[port];
  if ((p.cmd & kCmdFr) == 0) return;  // not accepted into memory
  uint64_t base = p.fis_base;
  // With FIS-based switching each port-multiplier port has 256 bytes of its own.
  if ((p.fbs & kFbsEn) != 0 && length > 1) base += static_cast<uint64_t>(fis[1] & 0xF) * 0x100;
  if (!dma_.DmaWrite(base + offset, fis, length)) {
    HostBusError(port, "received-FIS write at " + Hex(base + offset) + " not mapped");
  }
}

void AhciHba::Strict(unsigned port, const std::string& what) {
  strictness_.push_back("port " + std::to_string(port) + ": " + what);
  strictness_actors_.push_back(actor);
}
void AhciHba::Strict(const std::string& what) {
  strictness_.push_back(what);
  strictness_actors_.push_back(actor);
}

void AhciHba::PortFatal(unsigned port, uint32_t is_bits) {
  Port& p = *ports_[port];
  p.stopped_on_error = true;
  p.in_flight = false;
  ++p.cmd_gen;
  SetPortIs(port, is_bits);
  if (p.winding) WoundDown(port);
}

void AhciHba::HostBusError(unsigned port, const std::string& what) {
  Strict(port, "host-bus error: " + what);
  ports_[port]->serr |= kSerrErrE;
  PortFatal(port, kIsHbfs);
}

// ---------------------------------------------------------------- commands

const std::optional<AhciHba::CommandView>& AhciHba::LastCommand(unsigned port) const {
  static const std::optional<CommandView> none;
  return Implemented(port) ? ports_[port]->last : none;
}
uint64_t AhciHba::CommandCount(unsigned port) const { return Implemented(port) ? ports_[port]->commands : 0; }
uint64_t AhciHba::BytesToHost(unsigned port) const { return Implemented(port) ? ports_[port]->to_host : 0; }
uint64_t AhciHba::BytesFromHost(unsigned port) const { return Implemented(port) ? ports_[port]->from_host : 0; }
bool AhciHba::CommandInFlight(unsigned port) const { return Implemented(port) && ports_[port]->in_flight; }

void AhciHba::TryIssue(unsigned port) {
  Port& p = *ports_[port];
  if ((p.cmd & kCmdSt) == 0 || (p.cmd & kCmdCr) == 0) return;
  if (p.in_flight || p.stopped_on_error || !p.link_up || p.ci == 0) return;
  // A real HBA sends no command FIS while the device shows BSY or DRQ.
  if ((p.tfd & (ata::kStatusBsy | ata::kStatusDrq)) != 0) return;
  unsigned slot = static_cast<unsigned>(__builtin_ctz(p.ci));
  Issue(port, slot);
}

// One command on its way through the port, shared by its scheduled steps.
struct AhciHba::Flow {
  unsigned port = 0;
  uint64_t gen = 0;
  unsigned slot = 0;
  uint64_t header_address = 0;
  uint32_t prdbc = 0;
  AtaResult result;
  std::unique_ptr<Channel> channel;
  bool data_in = false;
  bool pio_in_ending = false;   // a successful PIO data-in command: it ends with its last PIO Setup FIS
  uint64_t moved = 0;           // data bytes counted in PRDBC so far
  size_t next_prd = 0;          // first PRD not yet used up
  uint64_t next_prd_start = 0;  // its offset in the transfer
  bool glimpsed = false;        // the PxTFD glimpse after the first PIO Setup FIS is armed
};

// Fetches the command in `slot`: the header at `header_address`, the command
// FIS, ATAPI command and PRD table, with the strictness checks on each. False
// on a host-bus error.
bool AhciHba::FetchCommand(unsigned port, unsigned slot, uint64_t header_address, CommandView& view) {
  Port& p = *ports_[port];
  p.in_flight = true;
  p.slot = slot;
  ++p.commands;
  p.cmd = (p.cmd & ~kCmdCcsMask) | (slot << kCmdCcsShift);

  view.slot = slot;
  view.issued_at = clock_.Now();
  uint8_t header[32];
  if (!dma_.DmaRead(header_address, header, sizeof(header))) {
    HostBusError(port, "command header read at " + Hex(header_address) + " not mapped");
    return false;
  }
  for (unsigned i = 0; i < 8; ++i) view.header[i] = Le32(header + i * 4);
  uint32_t dw0 = view.header[0];
  view.cfl = dw0 & 0x1F;
  view.atapi = (dw0 & (1u << 5)) != 0;
  view.write = (dw0 & (1u << 6)) != 0;
  view.prefetch = (dw0 & (1u << 7)) != 0;
  view.reset = (dw0 & (1u << 8)) != 0;
  view.bist = (dw0 & (1u << 9)) != 0;
  view.clear_busy = (dw0 & (1u << 10)) != 0;
  view.pmp = (dw0 >> 12) & 0xF;
  view.prdtl = dw0 >> 16;
  if ((view.header[2] & 0x7F) != 0) Strict(port, "CTBA " + Hex(view.header[2]) + " not 128-byte aligned");
  if (!config_.s64a && view.header[3] != 0)
    Strict(port, "CTBAU " + Hex(view.header[3]) + " used without 64-bit addressing");
  view.ctba = (config_.s64a ? static_cast<uint64_t>(view.header[3]) << 32 : 0) | (view.header[2] & ~0x7Fu);
  if (view.cfl != 5) Strict(port, "CFL " + std::to_string(view.cfl) + " (a register FIS is 5 dwords)");
  unsigned fis_bytes = std::min(view.cfl, 16u) * 4;
  if (fis_bytes > 0 && !dma_.DmaRead(view.ctba, view.fis.data(), fis_bytes)) {
    p.last = view;
    HostBusError(port, "command FIS read at " + Hex(view.ctba) + " not mapped");
    return false;
  }
  if (view.atapi && !dma_.DmaRead(view.ctba + 0x40, view.acmd.data(), view.acmd.size())) {
    p.last = view;
    HostBusError(port, "ATAPI command read at " + Hex(view.ctba + 0x40) + " not mapped");
    return false;
  }
  if (view.prdtl > config_.max_prdtl)
    Strict(port, "PRDTL " + std::to_string(view.prdtl) + " above " + std::to_string(config_.max_prdtl));
  if (view.prdtl > 0) {
    std::vector<uint8_t> table(view.prdtl * 16ull);
    if (!dma_.DmaRead(view.ctba + 0x80, table.data(), table.size())) {
      p.last = view;
      HostBusError(port, "PRD table read at " + Hex(view.ctba + 0x80) + " (" + std::to_string(view.prdtl) +
                             " entries) not mapped");
      return false;
    }
    view.prds.reserve(view.prdtl);
    for (unsigned i = 0; i < view.prdtl; ++i) {
      const uint8_t* entry = table.data() + i * 16;
      uint32_t dba = Le32(entry), dbau = Le32(entry + 4), dw3 = Le32(entry + 12);
      PrdView prd;
      if ((dba & 1) != 0) Strict(port, "PRD " + std::to_string(i) + " DBA " + Hex(dba) + " is odd");
      if (!config_.s64a && dbau != 0) Strict(port, "PRD " + std::to_string(i) + " DBAU used without 64-bit addressing");
      prd.address = (config_.s64a ? static_cast<uint64_t>(dbau) << 32 : 0) | (dba & ~1u);
      prd.bytes = (dw3 & 0x3FFFFF) + 1;
      prd.interrupt = (dw3 & (1u << 31)) != 0;
      prd.dw3 = dw3;
      if ((prd.bytes & 1) != 0)
        Strict(port, "PRD " + std::to_string(i) + " byte count " + std::to_string(prd.bytes) + " is odd");
      view.prds.push_back(prd);
    }
  }
  p.last = view;
  return true;
}

void AhciHba::Issue(unsigned port, unsigned slot) {
  Port& p = *ports_[port];
  const uint64_t header_address = p.list_base + slot * 32ull;
  CommandView view;
  const bool fetched = FetchCommand(port, slot, header_address, view);
  fetches_.push_back({port, slot, p.list_base, p.slot_actor[slot], fetched, view});
  if (!fetched) return;
  if (view.fis[0] != kFisRegH2d) {
    // The device ignores a FIS it does not know; nothing ever answers.
    Strict(port, "command FIS type " + Hex(view.fis[0]) + " is not a register H2D FIS");
    return;
  }

  AtaCommand command;
  std::copy(view.fis.begin(), view.fis.begin() + 20, command.fis.begin());
  if (!command.CommandBit()) {
    IssueControl(port, slot, command, view.clear_busy);
    return;
  }

  // The HBA sets BSY when it sends the command FIS.
  p.tfd |= ata::kStatusBsy;

  if (command.Command() == ata::kCmdPacket) {
    if (!view.atapi) {
      // The device asks for the packet and the HBA has none to send.
      Strict(port, "PACKET command without the header's A bit");
      return;
    }
    std::copy(view.acmd.begin(), view.acmd.end(), command.packet.begin());
    command.has_packet = true;
  }

  if (on_command) on_command(port, command);
  if (p.config.link_drops_on_command) {
    DropLinkOnCommand(port);
    return;
  }
  if (p.config.never_complete || !p.device) return;

  auto channel = std::make_unique<Channel>(*this, view.prds);
  AtaResult result = p.device->Run(command, *channel);
  if (result.never_completes) return;

  bool data_in = result.transfer == Transfer::kPioIn || result.transfer == Transfer::kDmaIn;
  bool data_out = result.transfer == Transfer::kPioOut || result.transfer == Transfer::kDmaOut;
  if (data_in && view.write) Strict(port, "header W bit set for a data-in command");
  if (data_out && !view.write) Strict(port, "header W bit clear for a data-out command");

  auto flow = std::make_shared<Flow>();
  flow->port = port;
  flow->gen = p.cmd_gen;
  flow->slot = slot;
  flow->header_address = header_address;
  flow->result = result;
  flow->data_in = data_in;
  const bool trouble = channel->overflow || channel->underrun || channel->host_bus_error;
  flow->pio_in_ending = result.transfer == Transfer::kPioIn && !result.packet && !result.Failed() && !trouble;
  const uint64_t data_bytes = data_in ? channel->Staged() : (data_out ? result.bytes : 0);
  flow->channel = std::move(channel);

  // Lay the FIS sequence out in virtual time.
  uint64_t at = clock_.Now() + p.config.command_latency;
  if (result.packet) at = SchedulePacketRequest(flow, at);
  switch (result.transfer) {
    case Transfer::kPioIn:
    case Transfer::kPioOut:
      at = SchedulePio(flow, at, data_bytes);
      break;
    case Transfer::kDmaIn:
    case Transfer::kDmaOut:
      at = ScheduleDma(flow, at, data_bytes);
      break;
    case Transfer::kNone:
      break;  // non-data: only the ending FIS
  }
  if (trouble) {
    clock_.At(at, [this, flow] { Trouble(*flow); });
    return;
  }
  if (!flow->pio_in_ending) clock_.At(at + p.config.completion_delay, [this, flow] { PostEndingD2h(flow); });
}

// A device control FIS (software reset). SRST held: the device resets and
// stays busy; SRST released: it answers with its signature.
void AhciHba::IssueControl(unsigned port, unsigned slot, const AtaCommand& command, bool clear_busy) {
  Port& p = *ports_[port];
  bool srst = (command.Control() & 0x04) != 0;
  uint64_t gen = p.cmd_gen;
  if (srst) {
    p.soft_reset_asserted = true;
    p.tfd = ata::kStatusBsy;
    if (p.device) p.device->Reset();
  }
  bool release = !srst && p.soft_reset_asserted;
  clock_.After(p.config.command_latency, [this, port, slot, gen, release, clear = clear_busy] {
    Port& q = *ports_[port];
    if (gen != q.cmd_gen) return;
    if (release) {
      q.soft_reset_asserted = false;
      q.signature_pending = true;
      q.signature_scheduled = true;
      DeliverSignature(port, q.link_gen);
    } else if (clear) {
      q.tfd &= ~static_cast<uint32_t>(ata::kStatusBsy);
    } else {
      return;  // no answer comes for this FIS: the slot stays issued
    }
    q.ci &= ~(1u << slot);
    q.sact &= ~(1u << slot);
    q.in_flight = false;
    if (q.winding) {
      WoundDown(port);
      return;
    }
    TryIssue(port);
  });
}

void AhciHba::DropLinkOnCommand(unsigned port) {
  Port& p = *ports_[port];
  p.config.link_drops_on_command = false;
  ++p.link_gen;
  p.link_up = false;
  p.signature_pending = false;
  p.ssts = 0;
  NoteSerrCause(port, kSerrDiagN, p.slot_actor[p.slot]);
  p.serr |= kSerrDiagN;
  p.device.reset();
  UpdateGlobalIs();
}

// PACKET: the device asks for the command packet first.
uint64_t AhciHba::SchedulePacketRequest(const std::shared_ptr<Flow>& flow, uint64_t at) {
  const unsigned port = flow->port;
  clock_.At(at, [this, port, flow] {
    if (!Alive(*flow)) return;
    uint8_t fis[20] = {};
    fis[0] = kFisPioSetup;
    fis[1] = static_cast<uint8_t>(ports_[port]->last->pmp);
    fis[2] = kStatusDataRequest;
    fis[12] = 0x01;  // interrupt reason: command
    fis[15] = kStatusBusyReady;
    fis[16] = 12;
    PostFis(port, kRfisPioSetup, fis, sizeof(fis));
  });
  return at + ports_[port]->config.block_latency;
}

// PIO data-in and data-out: a PIO Setup FIS and a data block per DRQ block.
uint64_t AhciHba::SchedulePio(const std::shared_ptr<Flow>& flow, uint64_t at, uint64_t data_bytes) {
  const PortConfig& config = ports_[flow->port]->config;
  const AtaResult& result = flow->result;
  if (result.transfer == Transfer::kPioIn && !result.packet)
    data_bytes -= std::min(config.short_transfer, data_bytes);
  if (data_bytes == 0) {
    if (!flow->pio_in_ending) return at;
    // Nothing to move (short transfer ate it all): the ending PIO Setup FIS alone.
    clock_.At(at + config.completion_delay, [this, flow] { PioBlock(flow, 0, true); });
    return at + config.block_latency;
  }
  uint64_t block = std::max<uint64_t>(2, result.drq_block & ~1u);
  uint64_t offset = 0;
  while (offset < data_bytes) {
    uint64_t bytes = std::min(block, data_bytes - offset);
    offset += bytes;
    bool last = offset == data_bytes;
    uint64_t when = at;
    if (last && flow->pio_in_ending) when += config.completion_delay;
    clock_.At(when, [this, flow, bytes, last] { PioBlock(flow, bytes, last); });
    at += config.block_latency;
  }
  return at;
}

// DMA: Data FISes of up to 8 KiB.
uint64_t AhciHba::ScheduleDma(const std::shared_ptr<Flow>& flow, uint64_t at, uint64_t data_bytes) {
  const uint64_t step = ports_[flow->port]->config.block_latency;
  uint64_t offset = 0;
  while (offset < data_bytes) {
    uint64_t bytes = std::min<uint64_t>(kDataFisMax, data_bytes - offset);
    offset += bytes;
    clock_.At(at, [this, flow, bytes] {
      if (Alive(*flow)) Advance(*flow, bytes);
    });
    at += step;
  }
  return at;
}

bool AhciHba::Alive(const Flow& flow) const {
  const Port& p = *ports_[flow.port];
  return flow.gen == p.cmd_gen && p.in_flight;
}

// Writes PRDBC into the command header; false on a host-bus error.
bool AhciHba::WritePrdbc(Flow& flow) {
  uint8_t le[4] = {static_cast<uint8_t>(flow.prdbc), static_cast<uint8_t>(flow.prdbc >> 8),
                   static_cast<uint8_t>(flow.prdbc >> 16), static_cast<uint8_t>(flow.prdbc >> 24)};
  if (!dma_.DmaWrite(flow.header_address + 4, le, 4)) {
    HostBusError(flow.port, "PRDBC write at " + Hex(flow.header_address + 4) + " not mapped");
    return false;
  }
  return true;
}

// Moves PRDBC forward by `bytes` (data-in: writes the staged data first).
// False when the command has ended on the way.
bool AhciHba::Advance(Flow& flow, uint64_t bytes) {
  const unsigned port = flow.port;
  Port& q = *ports_[port];
  uint64_t arrived = flow.data_in && bytes > 0 ? flow.channel->Deliver(flow.moved, bytes) : bytes;
  flow.moved += arrived;
  (flow.data_in ? q.to_host : q.from_host) += arrived;
  flow.prdbc = static_cast<uint32_t>(flow.moved);
  if ((!config_.prdbc_at_end || arrived < bytes) && !WritePrdbc(flow)) return false;
  if (arrived < bytes) {
    HostBusError(port, flow.channel->fault_what);
    return false;
  }
  // Descriptor processed: a PRD with the I bit has been used up.
  const auto& prds = flow.channel->Prds();
  while (flow.next_prd < prds.size() && flow.next_prd_start + prds[flow.next_prd].bytes <= flow.moved) {
    flow.next_prd_start += prds[flow.next_prd].bytes;
    if (prds[flow.next_prd].interrupt) SetPortIs(port, kIsDps);
    ++flow.next_prd;
  }
  return true;
}

// Ends the command with PxTFD = `tfd`: PxCI (and PxSACT) clear, or the port
// stops on an error.
void AhciHba::EndCommand(Flow& flow, uint32_t tfd) {
  if (!Alive(flow)) return;
  const unsigned port = flow.port;
  Port& q = *ports_[port];
  q.tfd = tfd;
  if ((tfd & ata::kStatusErr) != 0) {
    PortFatal(port, kIsTfes);
    return;
  }
  q.ci &= ~(1u << flow.slot);
  q.sact &= ~(1u << flow.slot);
  q.in_flight = false;
  if (q.winding) {
    WoundDown(port);
    return;
  }
  TryIssue(port);
}

// The ending D2H Register FIS, and with it the end of the command.
void AhciHba::PostEndingD2h(const std::shared_ptr<Flow>& flow) {
  if (!Alive(*flow)) return;
  const unsigned port = flow->port;
  const AtaResult& r = flow->result;
  if (config_.prdbc_at_end && !WritePrdbc(*flow)) return;
  uint8_t fis[20] = {};
  fis[0] = kFisRegD2h;
  fis[1] = 0x40 | static_cast<uint8_t>(ports_[port]->last->pmp);  // I
  fis[2] = r.status;
  fis[3] = r.error;
  fis[4] = r.lba[0];
  fis[5] = r.lba[1];
  fis[6] = r.lba[2];
  fis[7] = r.device;
  fis[8] = r.lba[3];
  fis[9] = r.lba[4];
  fis[10] = r.lba[5];
  fis[12] = static_cast<uint8_t>(r.count);
  fis[13] = static_cast<uint8_t>(r.count >> 8);
  uint32_t tfd = static_cast<uint32_t>(r.error) << 8 | r.status;
  // PxTFD takes the FIS's registers when the HBA receives it, no later than
  // the FIS reaches memory.
  auto post = [&] {
    if (!Alive(*flow)) return;
    ports_[port]->tfd = tfd;
    if (!ports_[port]->config.d2h_lost) PostFis(port, kRfisD2h, fis, sizeof(fis));
    if (Alive(*flow)) SetPortIs(port, kIsDhrs);
  };
  const uint64_t lag = config_.ending_lag;
  if (config_.ci_clears_before_fis && lag > 0) {
    // The register side finishes first; the FIS write to memory trails.
    // (The command is over by then; the FIS still lands.)
    // FIS receive stops only once the write is done (see SetFr).
    Port& q = *ports_[port];
    if (!q.config.d2h_lost) q.trailing_fis.assign(fis, fis + sizeof(fis));
    uint64_t gen = ++q.trailing_gen;
    EndCommand(*flow, tfd);
    clock_.After(lag, [this, port, gen] {
      if (gen == ports_[port]->trailing_gen) FlushTrailingFis(port);
    });
  } else if (lag > 0) {
    post();
    clock_.After(lag, [this, flow, tfd] { EndCommand(*flow, tfd); });
  } else {
    post();
    EndCommand(*flow, tfd);
  }
}

// A PIO Setup FIS for one DRQ block of `bytes`, then the block itself.
void AhciHba::PioBlock(const std::shared_ptr<Flow>& flow, uint64_t bytes, bool last) {
  if (!Alive(*flow)) return;
  const unsigned port = flow->port;
  Port& q = *ports_[port];
  const AtaResult& r = flow->result;
  const bool to_host = flow->data_in;
  const bool packet = r.packet;
  bool pio_in_end = last && !r.Failed() && to_host && !r.packet;
  uint8_t ending = kStatusBusyReady;
  if (pio_in_end) ending = config_.e_status_keeps_drq ? (r.status | ata::kStatusDrq) : r.status;
  uint8_t fis[20] = {};
  fis[0] = kFisPioSetup;
  fis[1] = static_cast<uint8_t>((to_host ? 0x20 : 0) | (to_host ? 0x40 : 0) | q.last->pmp);
  fis[2] = kStatusDataRequest;
  if (packet) {
    fis[5] = static_cast<uint8_t>(bytes);  // byte count of this block
    fis[6] = static_cast<uint8_t>(bytes >> 8);
    fis[12] = to_host ? 0x02 : 0x00;  // interrupt reason: I/O
  }
  fis[15] = ending;
  fis[16] = static_cast<uint8_t>(bytes);
  fis[17] = static_cast<uint8_t>(bytes >> 8);
  q.tfd = (q.tfd & 0xFF00) | kStatusDataRequest;
  PostFis(port, kRfisPioSetup, fis, sizeof(fis));
  if (!Alive(*flow)) return;
  if (q.config.tfd_glimpse != 0 && !flow->glimpsed) {
    flow->glimpsed = true;
    q.tfd_glimpse_due = true;
  }
  if (to_host) SetPortIs(port, kIsPss);
  if (!Advance(*flow, bytes)) return;
  if (!config_.tfd_from_pio_status) q.tfd = (q.tfd & 0xFF00) | ending;
  if (!pio_in_end) return;
  if (config_.pio_in_ends_with_d2h) {
    PostEndingD2h(flow);
    return;
  }
  if (config_.prdbc_at_end && !WritePrdbc(*flow)) return;
  EndCommand(*flow, static_cast<uint32_t>(r.error) << 8 | (q.tfd & 0xFF));
}

// The data did not fit the PRD table, or a data-out fetch failed.
void AhciHba::Trouble(Flow& flow) {
  if (!Alive(flow)) return;
  const unsigned port = flow.port;
  const Channel& channel = *flow.channel;
  if (channel.host_bus_error) {
    HostBusError(port, channel.fault_what);
  } else if (channel.overflow) {
    Strict(port, "the device sent more data than the PRD table holds (" + std::to_string(channel.Capacity()) +
                     " bytes)");
    PortFatal(port, kIsOfs);
  } else {
    Strict(port, "the device asked for more data than the PRD table holds (" +
                     std::to_string(channel.Capacity()) + " bytes)");
    ports_[port]->in_flight = true;  // it waits for data that never comes
  }
}

}  // namespace sim
