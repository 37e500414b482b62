// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/port_owner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

// Each set of areas: page 2k holds the command list (0h), the command table
// (400h, PRD table at 480h) and the data sector (800h); page 2k + 1 the
// received-FIS area.
PortOwner::PortOwner(Controller& c, unsigned port) : c_(c), port_(port) {
  if (c_.pci.AllocateBuffer(AllocateAnyPages, EfiBootServicesData, kPages, &host_, 0) != EFI_SUCCESS) {
    std::fprintf(stderr, "no pages for other firmware\n");
    std::abort();
  }
  std::memset(host_, kFill, kPages * 4096);
  UINTN bytes = kPages * 4096;
  EFI_PHYSICAL_ADDRESS device = 0;
  if (c_.pci.Map(EfiPciIoOperationBusMasterCommonBuffer, host_, &bytes, &device, &mapping_) != EFI_SUCCESS) {
    std::fprintf(stderr, "other firmware's memory could not be mapped\n");
    std::abort();
  }
  device_ = device;
  LayStaleRead(0);
  LayStaleRead(1);
}

PortOwner::~PortOwner() {
  c_.pci.Unmap(mapping_);
  c_.pci.FreeBuffer(kPages, host_);
}

void PortOwner::LayStaleRead(unsigned set) {
  auto* page = static_cast<uint8_t*>(host_) + set * 2 * 4096;
  uint64_t table = device_ + set * 2 * 4096 + 0x400;
  uint64_t data = device_ + set * 2 * 4096 + 0x800;
  std::memset(page, 0, 0x800);
  const uint8_t fis[20] = {0x27, 0x80, 0x25, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 1};
  std::memcpy(page + 0x400, fis, sizeof(fis));
  const uint32_t prd[4] = {static_cast<uint32_t>(data), static_cast<uint32_t>(data >> 32), 0, 511};
  std::memcpy(page + 0x480, prd, sizeof(prd));
  const uint32_t header[4] = {5u | 1u << 16, 0, static_cast<uint32_t>(table), static_cast<uint32_t>(table >> 32)};
  std::memcpy(page, header, sizeof(header));
}

bool PortOwner::StaleSlotsUntouched() const {
  for (unsigned set = 0; set < 2; ++set) {
    const auto* data = static_cast<const uint8_t*>(host_) + set * 2 * 4096 + 0x800;
    for (unsigned i = 0; i < 512; ++i) {
      if (data[i] != kFill) return false;
    }
  }
  return true;
}

uint32_t PortOwner::Read(uint32_t reg) const { return c_.hba.PortRegister(port_, reg); }

void PortOwner::Write(uint32_t reg, uint32_t value) {
  acting = true;
  const int before = c_.hba.actor;
  c_.hba.actor = Actor();
  c_.hba.Write32(sim::AhciHba::PortOffset(port_, reg), value);
  c_.hba.actor = before;
  acting = false;
  // Writing PxCMD on its own bases, it sets ATAPI and DLAE as it writes
  // them (as it read them, for a read-modify-write).
  constexpr uint32_t kDeviceBits = sim::AhciHba::kCmdAtapi | sim::AhciHba::kCmdDlae;
  if (reg == sim::AhciHba::kPxCmd && OnOwnBases()) cmd_bits = (cmd_bits & ~kDeviceBits) | (value & kDeviceBits);
}

bool PortOwner::Await(uint32_t bit, bool set) {
  for (int step = 0; step < 20000; ++step) {
    if (((Read(sim::AhciHba::kPxCmd) & bit) != 0) == set) return true;
    sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
  }
  return ((Read(sim::AhciHba::kPxCmd) & bit) != 0) == set;
}

void PortOwner::Start() {
  using sim::AhciHba;
  fre = st = false;
  tags = 0;
  if (fbs) {
    // CAP.FBSS may claim a register that is not there.
    Write(AhciHba::kPxFbs, Read(AhciHba::kPxFbs) | AhciHba::kFbsEn);
    fbs = (Read(AhciHba::kPxFbs) & AhciHba::kFbsEn) != 0;
  }
  if (!plan_fre_) return;
  Write(AhciHba::kPxCmd, Read(AhciHba::kPxCmd) | AhciHba::kCmdFre);
  fre = true;
  Await(AhciHba::kCmdFr, true);
  // The engine only over a device that is neither busy nor asking for
  // data, and never while CR still winds down.
  if (!plan_st_ || (Read(AhciHba::kPxTfd) & 0x88) != 0 || (Read(AhciHba::kPxCmd) & AhciHba::kCmdCr) != 0) return;
  Write(AhciHba::kPxCmd, Read(AhciHba::kPxCmd) | AhciHba::kCmdSt);
  st = true;
  Await(AhciHba::kCmdCr, true);
  if (plan_tags_ != 0) {
    Write(AhciHba::kPxSact, plan_tags_);
    tags = plan_tags_;
  }
}

bool PortOwner::Take(bool with_fre, bool with_st, bool with_fbs, bool ncq_tag) {
  using sim::AhciHba;
  constexpr uint32_t kRunning = AhciHba::kCmdSt | AhciHba::kCmdCr | AhciHba::kCmdFre | AhciHba::kCmdFr;
  if ((Read(AhciHba::kPxCmd) & kRunning) != 0) return false;
  plan_fre_ = with_fre;
  plan_st_ = with_fre && with_st;
  plan_tags_ = plan_st_ && ncq_tag ? 1u << 5 : 0;
  fbs = with_fbs && (c_.hba.Peek(AhciHba::kCap) & (1u << 16)) != 0;
  // Setting the port up, it starts from clear status and takes the link as
  // it is (one still coming back from a reset is its to wait for).
  ClearStatus();
  c_.hba.AdoptLink(port_, Actor());
  set_ ^= 1;
  clb = device_ + set_ * 2 * 4096;
  fb = clb + 4096;
  Write(AhciHba::kPxClb, static_cast<uint32_t>(clb));
  Write(AhciHba::kPxClbu, static_cast<uint32_t>(clb >> 32));
  Write(AhciHba::kPxFb, static_cast<uint32_t>(fb));
  Write(AhciHba::kPxFbu, static_cast<uint32_t>(fb >> 32));
  Start();
  // Its writes of PxCMD set ATAPI and DLAE as it found them: setting the
  // port up anew, it takes them for its own.
  constexpr uint32_t kDeviceBits = AhciHba::kCmdAtapi | AhciHba::kCmdDlae;
  cmd_bits = (cmd_bits & ~kDeviceBits) | (Read(AhciHba::kPxCmd) & kDeviceBits);
  return true;
}

bool PortOwner::OnOwnBases() const {
  using sim::AhciHba;
  return (Read(AhciHba::kPxClb) | uint64_t{Read(AhciHba::kPxClbu)} << 32) == clb &&
         (Read(AhciHba::kPxFb) | uint64_t{Read(AhciHba::kPxFbu)} << 32) == fb;
}

bool PortOwner::TakenBack() const {
  using sim::AhciHba;
  return (Read(AhciHba::kPxClb) | uint64_t{Read(AhciHba::kPxClbu)} << 32) == clb ||
         (Read(AhciHba::kPxFb) | uint64_t{Read(AhciHba::kPxFbu)} << 32) == fb;
}

void PortOwner::Stop() {
  // On bases that are not its own (the driver's, kept while the port would
  // not rest) its steps change nothing of what it left on its own.
  const bool own = TakenBack();
  const Left kept = Kept();
  StopHere();
  if (!own) Restore(kept);
}

void PortOwner::StopHere() {
  using sim::AhciHba;
  uint32_t cmd = Read(AhciHba::kPxCmd);
  if ((cmd & AhciHba::kCmdSt) != 0) Write(AhciHba::kPxCmd, cmd & ~AhciHba::kCmdSt);
  st = false;
  tags = 0;
  if (!Await(AhciHba::kCmdCr, false)) return;
  cmd = Read(AhciHba::kPxCmd);
  if ((cmd & AhciHba::kCmdFre) != 0) Write(AhciHba::kPxCmd, cmd & ~AhciHba::kCmdFre);
  fre = false;
  Await(AhciHba::kCmdFr, false);
}

void PortOwner::Repoint(Moves moves) {
  // A port that does not come to rest keeps its bases; if they were not its
  // own, what it set on its own stays as it was (see Stop).
  const bool own = TakenBack();
  const Left kept = Kept();
  StopHere();
  if (moves == kBoth) {
    if (!Take(plan_fre_, plan_st_, fbs, plan_tags_ != 0) && !own) Restore(kept);
    return;
  }
  using sim::AhciHba;
  constexpr uint32_t kRunning = AhciHba::kCmdSt | AhciHba::kCmdCr | AhciHba::kCmdFre | AhciHba::kCmdFr;
  if ((Read(AhciHba::kPxCmd) & kRunning) != 0) {
    if (!own) Restore(kept);
    return;
  }
  // One base moves to the other set's area; the owner takes the other
  // register for its own as it was.
  if (moves == kListOnly) {
    clb = clb == device_ ? device_ + 2 * 4096 : device_;
    Write(AhciHba::kPxClb, static_cast<uint32_t>(clb));
    Write(AhciHba::kPxClbu, static_cast<uint32_t>(clb >> 32));
    // Switching goes on only over a 4 KiB area (the HBA refuses it over
    // another): not over the driver's slot it finds there.
    fbs = fbs && (Read(AhciHba::kPxFb) & 0xFFF) == 0;
  } else {
    fb = fb == device_ + 4096 ? device_ + 3 * 4096 : device_ + 4096;
    Write(AhciHba::kPxFb, static_cast<uint32_t>(fb));
    Write(AhciHba::kPxFbu, static_cast<uint32_t>(fb >> 32));
    if (moves == kFisForSwitching) fbs = (c_.hba.Peek(AhciHba::kCap) & (1u << 16)) != 0;
  }
  Start();
  // Set up anew (as it believes, on its own bases): ATAPI and DLAE are what
  // it wrote back.
  constexpr uint32_t kDeviceBits = AhciHba::kCmdAtapi | AhciHba::kCmdDlae;
  cmd_bits = (cmd_bits & ~kDeviceBits) | (Read(AhciHba::kPxCmd) & kDeviceBits);
}

void PortOwner::SetRegisters(uint32_t ie_bits, uint32_t cmd, uint32_t sctl_bits, bool global_ie) {
  using sim::AhciHba;
  const uint32_t cap = c_.hba.Peek(AhciHba::kCap);
  uint32_t wanted = cmd & (kCmdBits & ~((1u << 1) | (1u << 2)));
  if ((cap & (1u << 27)) != 0) wanted |= 1u << 1;  // SUD
  if ((Read(AhciHba::kPxCmd) & AhciHba::kCmdCpd) != 0) wanted |= 1u << 2;  // POD
  Write(AhciHba::kPxIe, ie_bits);
  Write(AhciHba::kPxSctl, sctl_bits & ~0xFu);
  const uint32_t now = Read(AhciHba::kPxCmd);
  Write(AhciHba::kPxCmd, (now & ~(kCmdBits | AhciHba::kCmdClo)) | wanted);
  if (global_ie) {
    acting = true;
    const int before = c_.hba.actor;
    c_.hba.actor = Actor();
    c_.hba.Write32(AhciHba::kGhc, c_.hba.Peek(AhciHba::kGhc) | AhciHba::kGhcIe);
    c_.hba.actor = before;
    acting = false;
  }
  Note();
}

void PortOwner::Note() {
  using sim::AhciHba;
  ie = Read(AhciHba::kPxIe);
  sctl = Read(AhciHba::kPxSctl);
  cmd_bits = Read(AhciHba::kPxCmd) & kCmdBits;
  ghc_ie = (c_.hba.Peek(AhciHba::kGhc) & AhciHba::kGhcIe) != 0;
  link_up = (Read(AhciHba::kPxSsts) & 0xF) == 3;
}

// Slot 1 of each set: the command table at A00h (PRD table at A80h), the
// data sector at C00h of the set's first page.
PortOwner::OwnCommand PortOwner::RunOwnCommand(uint64_t lba, const std::vector<uint8_t>& expected) {
  using sim::AhciHba;
  if (!OnOwnBases() || (clb - device_) % (2 * 4096) != 0 || clb >= device_ + kPages * 4096) return OwnCommand::kNotRun;
  // An HBA with one command slot has no slot 1.
  if (((c_.hba.Peek(AhciHba::kCap) >> 8) & 0x1F) == 0) return OwnCommand::kNotRun;
  if ((Read(AhciHba::kPxCmd) & AhciHba::kCmdFre) == 0) {
    Write(AhciHba::kPxCmd, Read(AhciHba::kPxCmd) | AhciHba::kCmdFre);
    fre = true;
    if (!Await(AhciHba::kCmdFr, true)) return OwnCommand::kNotRun;
  }
  if ((Read(AhciHba::kPxCmd) & AhciHba::kCmdSt) == 0) {
    if (!Await(AhciHba::kCmdCr, false)) return OwnCommand::kNotRun;
    // A device back from a reset is busy until its signature.
    int step = 0;
    for (; step < 20000 && (Read(AhciHba::kPxTfd) & 0x88) != 0; ++step) {
      sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
    }
    if ((Read(AhciHba::kPxTfd) & 0x88) != 0) return OwnCommand::kNotRun;
    Write(AhciHba::kPxCmd, Read(AhciHba::kPxCmd) | AhciHba::kCmdSt);
    st = true;
    if (!Await(AhciHba::kCmdCr, true)) return OwnCommand::kNotRun;
  }
  if (Read(AhciHba::kPxCi) != 0 || (Read(AhciHba::kPxTfd) & 0x88) != 0) return OwnCommand::kNotRun;
  auto* page = static_cast<uint8_t*>(host_) + (clb - device_);
  const uint64_t table = clb + 0xA00;
  LayOwnRead(lba);
  const uint64_t fetched = c_.hba.CommandCount(port_);
  const uint32_t is_before = ClearDoneStatus();
  Write(AhciHba::kPxCi, 1u << 1);
  auto ended = [&] {
    return (Read(AhciHba::kPxCi) & 2) == 0 || (Read(AhciHba::kPxIs) & AhciHba::kIsTfes) != 0 ||
           (Read(AhciHba::kPxTfd) & 1) != 0;
  };
  AwaitEnding(1, is_before);
  // The HBA must have fetched it from the owner's list (its header points
  // at the owner's table).
  const auto& last = c_.hba.LastCommand(port_);
  if (c_.hba.CommandCount(port_) == fetched || !last || last->ctba != table) return OwnCommand::kFailed;
  // A device that refuses the command (IDENTIFY data without DMA, say) has
  // answered it: the command ran.
  if ((Read(AhciHba::kPxCi) & 2) != 0) return ended() ? OwnCommand::kNotRun : OwnCommand::kFailed;
  return std::memcmp(page + 0xC00, expected.data(), 512) == 0 ? OwnCommand::kRan : OwnCommand::kFailed;
}

void PortOwner::Restart() {
  const bool own = TakenBack();
  const Left kept = Kept();
  RestartHere();
  if (!own) Restore(kept);
}

void PortOwner::RestartHere() {
  using sim::AhciHba;
  uint32_t cmd = Read(AhciHba::kPxCmd);
  // A port reset only with the engine off (an engine still winding down is
  // waited for) and FIS receive off.
  if ((cmd & AhciHba::kCmdSt) != 0 || !Await(AhciHba::kCmdCr, false)) return;
  cmd = Read(AhciHba::kPxCmd);
  if ((cmd & AhciHba::kCmdFre) != 0) {
    Write(AhciHba::kPxCmd, cmd & ~AhciHba::kCmdFre);
    fre = false;
  }
  if (!Await(AhciHba::kCmdFr, false)) return;
  uint32_t sctl = Read(AhciHba::kPxSctl) & ~0xFu;
  Write(AhciHba::kPxSctl, sctl | 1);
  sim::Clock().Advance(sim::VirtualClock::Microseconds(1000) + 1);
  Write(AhciHba::kPxSctl, sctl);
  // The port reset turned FBS off: it goes back on only over the owner's
  // own 4 KiB area, never over the driver's (whose slot for port 0 is
  // 4 KiB aligned too).
  fbs = fbs && OnOwnBases() && (Read(AhciHba::kPxFb) & 0xFFF) == 0;
  for (int step = 0; step < 100 && (Read(AhciHba::kPxSsts) & 0xF) != 3; ++step) {
    sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
  }
  plan_fre_ = true;
  Start();
}


bool PortOwner::AwaitEnding(unsigned slot, uint32_t is_before) {
  using sim::AhciHba;
  auto failed = [&] { return (Read(AhciHba::kPxIs) & (AhciHba::kIsTfes | AhciHba::kIsHbfs | AhciHba::kIsOfs)) != 0; };
  int step = 0;
  for (; step < 20000 && (Read(AhciHba::kPxCi) >> slot & 1) != 0 && !failed(); ++step) {
    sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
  }
  if ((Read(AhciHba::kPxCi) >> slot & 1) != 0 && !failed()) return false;
  // PxCI may clear before the ending FIS is in memory: the command is over
  // once its interrupt status is in (a PIO data-in command may end with its
  // last PIO Setup FIS alone).
  constexpr uint32_t kEnding = AhciHba::kIsDhrs | AhciHba::kIsPss | AhciHba::kIsTfes | AhciHba::kIsHbfs |
                               AhciHba::kIsOfs;
  for (; step < 20000 && (Read(AhciHba::kPxIs) & kEnding & ~is_before) == 0; ++step) {
    sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
  }
  return true;
}

// A command's done bits from before (its own earlier command's, say) are
// cleared first, so that its next command's ending shows.
uint32_t PortOwner::ClearDoneStatus() {
  using sim::AhciHba;
  constexpr uint32_t kDone = AhciHba::kIsDhrs | AhciHba::kIsPss | AhciHba::kIsDps;
  if ((Read(AhciHba::kPxIs) & kDone) != 0) Write(AhciHba::kPxIs, Read(AhciHba::kPxIs) & kDone);
  return Read(AhciHba::kPxIs);
}

bool PortOwner::StartEngineHere() {
  using sim::AhciHba;
  if ((Read(AhciHba::kPxCmd) & AhciHba::kCmdSt) != 0) return true;
  if (!Await(AhciHba::kCmdCr, false)) return false;
  if ((Read(AhciHba::kPxCmd) & AhciHba::kCmdFre) == 0) {
    Write(AhciHba::kPxCmd, Read(AhciHba::kPxCmd) | AhciHba::kCmdFre);
    fre = true;
    if (!Await(AhciHba::kCmdFr, true)) return false;
  }
  if ((Read(AhciHba::kPxSctl) & 0xF) != 0) return false;
  // A device back from a reset is busy until its signature.
  for (int step = 0; step < 20000 && (Read(AhciHba::kPxTfd) & 0x88) != 0; ++step) {
    sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
  }
  if ((Read(AhciHba::kPxTfd) & 0x88) != 0) return false;
  Write(AhciHba::kPxCmd, Read(AhciHba::kPxCmd) | AhciHba::kCmdSt);
  st = true;
  return Await(AhciHba::kCmdCr, true);
}

bool PortOwner::IssueSlot(unsigned slot) {
  using sim::AhciHba;
  const unsigned slots = ((c_.hba.Peek(AhciHba::kCap) >> 8) & 0x1F) + 1;
  if (slot >= slots || !StartEngineHere()) return false;
  // A port halted on an error takes no command until its engine restarts.
  if ((Read(AhciHba::kPxIs) & AhciHba::kIsTfes) != 0 || (Read(AhciHba::kPxCi) >> slot & 1) != 0) return false;
  const uint32_t is_before = ClearDoneStatus();
  Write(AhciHba::kPxCi, 1u << slot);
  AwaitEnding(slot, is_before);
  return true;
}

bool PortOwner::LeaveTag(unsigned tag) {
  using sim::AhciHba;
  if ((Read(AhciHba::kPxCmd) & AhciHba::kCmdSt) == 0 || (Read(AhciHba::kPxCmd) & AhciHba::kCmdFr) == 0) return false;
  Write(AhciHba::kPxSact, 1u << tag);
  if (OnOwnBases()) tags |= 1u << tag;
  return true;
}

void PortOwner::SetInterrupts(uint32_t ie_bits) {
  // Writing what PxIE already holds changes nothing anyone can see: over
  // the enables the driver turned off on a port it holds, the owner is
  // still owed what it had.
  const bool unseen = Read(sim::AhciHba::kPxIe) == ie_bits;
  Write(sim::AhciHba::kPxIe, ie_bits);
  if (!unseen) ie = ie_bits;
}

void PortOwner::ClearStatus() {
  using sim::AhciHba;
  Write(AhciHba::kPxSerr, 0xFFFFFFFFu);
  Write(AhciHba::kPxIs, 0xFFFFFFFFu);
  acting = true;
  const int before = c_.hba.actor;
  c_.hba.actor = Actor();
  c_.hba.Write32(AhciHba::kIs, 1u << port_);
  c_.hba.actor = before;
  acting = false;
}

void PortOwner::StartHere(bool engine) {
  using sim::AhciHba;
  if ((Read(AhciHba::kPxSctl) & 0xF) != 0) return;
  if ((Read(AhciHba::kPxCmd) & AhciHba::kCmdFre) == 0) {
    Write(AhciHba::kPxCmd, Read(AhciHba::kPxCmd) | AhciHba::kCmdFre);
    fre = true;
    if (!Await(AhciHba::kCmdFr, true)) return;
  }
  if (engine) StartEngineHere();
}

bool PortOwner::HoldReset() {
  using sim::AhciHba;
  StopHere();
  if ((Read(AhciHba::kPxCmd) & (AhciHba::kCmdSt | AhciHba::kCmdCr)) != 0) return false;
  Write(AhciHba::kPxSctl, (Read(AhciHba::kPxSctl) & ~0xFu) | 1);
  return true;
}

void PortOwner::ReleaseReset() {
  using sim::AhciHba;
  const uint32_t sctl = Read(AhciHba::kPxSctl);
  if ((sctl & 0xF) != 1) return;
  // The reset is held at least 1 ms.
  sim::Clock().Advance(sim::VirtualClock::Microseconds(1000) + 1);
  Write(AhciHba::kPxSctl, sctl & ~0xFu);
  for (int step = 0; step < 100 && (Read(AhciHba::kPxSsts) & 0xF) != 3; ++step) {
    sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
  }
}

void PortOwner::Switching(bool on) {
  using sim::AhciHba;
  if ((c_.hba.Peek(AhciHba::kCap) & (1u << 16)) == 0) return;
  const bool engine = (Read(AhciHba::kPxCmd) & AhciHba::kCmdSt) != 0;
  if (engine) {
    Write(AhciHba::kPxCmd, Read(AhciHba::kPxCmd) & ~AhciHba::kCmdSt);
    st = false;
    tags = 0;
    if (!Await(AhciHba::kCmdCr, false)) return;
  }
  // Switching on needs a 4 KiB FIS area, taken when FIS receive rises.
  if (on && (Read(AhciHba::kPxFb) & 0xFFF) != 0) return;
  if (on && (Read(AhciHba::kPxCmd) & (AhciHba::kCmdFre | AhciHba::kCmdFr)) != 0) return;
  const uint32_t fbs_now = Read(AhciHba::kPxFbs);
  Write(AhciHba::kPxFbs, on ? fbs_now | AhciHba::kFbsEn : fbs_now & ~AhciHba::kFbsEn);
  if (OnOwnBases()) fbs = on;
  if (engine) StartEngineHere();
}

void PortOwner::Spin(bool up) {
  using sim::AhciHba;
  if ((c_.hba.Peek(AhciHba::kCap) & (1u << 27)) == 0) return;
  const uint32_t cmd = Read(AhciHba::kPxCmd);
  if (up) {
    Write(AhciHba::kPxCmd, cmd | AhciHba::kCmdSud);
    for (int step = 0; step < 100 && (Read(AhciHba::kPxSsts) & 0xF) != 3; ++step) {
      sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
    }
  } else {
    // Only a port at rest, its link not held in reset, is spun down.
    constexpr uint32_t kRunning = AhciHba::kCmdSt | AhciHba::kCmdCr | AhciHba::kCmdFre | AhciHba::kCmdFr;
    if ((cmd & kRunning) != 0 || (Read(AhciHba::kPxSctl) & 0xF) != 0) return;
    Write(AhciHba::kPxCmd, cmd & ~AhciHba::kCmdSud);
  }
  cmd_bits = (cmd_bits & ~AhciHba::kCmdSud) | (Read(AhciHba::kPxCmd) & AhciHba::kCmdSud);
}

void PortOwner::LayOwnRead(uint64_t lba) {
  auto* page = static_cast<uint8_t*>(host_) + (clb - device_);
  const uint64_t table = clb + 0xA00, data = clb + 0xC00;
  std::memset(page + 0xA00, 0, 0x600);
  std::memset(page + 0xC00, kFill, 512);
  const uint8_t fis[20] = {0x27, 0x80, 0x25, 0, static_cast<uint8_t>(lba), static_cast<uint8_t>(lba >> 8),
                           static_cast<uint8_t>(lba >> 16), 0x40, static_cast<uint8_t>(lba >> 24), 0, 0, 0, 1};
  std::memcpy(page + 0xA00, fis, sizeof(fis));
  const uint32_t prd[4] = {static_cast<uint32_t>(data), static_cast<uint32_t>(data >> 32), 0, 511};
  std::memcpy(page + 0xA80, prd, sizeof(prd));
  const uint32_t header[8] = {5u | 1u << 16, 0, static_cast<uint32_t>(table), static_cast<uint32_t>(table >> 32)};
  std::memcpy(page + 32, header, sizeof(header));
}

bool PortOwner::IssueOwnRead(uint64_t lba) {
  using sim::AhciHba;
  if (!OnOwnBases() || (clb - device_) % (2 * 4096) != 0 || clb >= device_ + kPages * 4096) return false;
  if (((c_.hba.Peek(AhciHba::kCap) >> 8) & 0x1F) == 0) return false;
  const uint32_t cmd = Read(AhciHba::kPxCmd);
  if ((cmd & AhciHba::kCmdSt) == 0 || (cmd & AhciHba::kCmdCr) == 0 || (cmd & AhciHba::kCmdFr) == 0) return false;
  if (Read(AhciHba::kPxCi) != 0 || (Read(AhciHba::kPxIs) & AhciHba::kIsTfes) != 0) return false;
  LayOwnRead(lba);
  Write(AhciHba::kPxCi, 1u << 1);
  return true;
}

}  // namespace sim
