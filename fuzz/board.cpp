// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "fuzz/board.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

namespace fuzz {

namespace {

// Strictness errors that a caller's own inconsistent request produces (a
// command whose direction or size does not match the protocol it is sent
// with): the HBA model stops such a command safely, and the driver cannot
// know an arbitrary opcode's meaning.
bool CallerCaused(const std::string& error) {
  static const char* const kCallerCaused[] = {
      "header W bit",
      "PACKET command without the header's A bit",
      "more data than the PRD table holds",
  };
  for (const char* text : kCallerCaused) {
    if (error.find(text) != std::string::npos) return true;
  }
  return false;
}

bool DirectionFault(const std::string& error) {
  return error.find("device write into a read-only mapping") != std::string::npos ||
         error.find("device read of a write-only mapping") != std::string::npos;
}

}  // namespace

// Short allocation stacks: every input allocates, and a finding's report
// needs only the frames near the driver.
extern "C" const char* __asan_default_options() { return "malloc_context_size=8"; }

void Finding(const std::string& what) {
  std::fprintf(stderr, "FUZZ FINDING: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

uint64_t PollTicks(uint64_t microseconds) {
  // MicroDelay waits at least the ticks asked for; the timer advances in
  // steps of TicksPerRead, and the poll itself reads the timer no more.
  return sim::VirtualClock::Microseconds(microseconds) + 2 * sim::Clock().TicksPerRead() + 2;
}

uint64_t PollsFor(uint64_t timeout) {
  uint64_t steps = timeout / 1000;
  return steps >= 0xFFFFFFFFu ? 0xFFFFFFFFu : steps + 1;
}

// Bringing a port to rest: up to three rounds of engine stop and FIS
// receive off (0.5 s each), the second after a 1 ms port reset.
uint64_t QuiesceBudget() { return 3 * 2 * PollsFor(5000000) * PollTicks(100) + PollTicks(1000); }

// The HBA reset: at most 10,001 reads of GHC, 100 us apart.
uint64_t HbaResetBudget() { return 10001 * PollTicks(100); }

uint64_t RequestBudget(uint64_t timeout) {
  constexpr uint64_t kEndingFisGracePolls = 10;
  return 6 * PollsFor(timeout) * PollTicks(100) + kEndingFisGracePolls * PollTicks(100) + QuiesceBudget() +
         PollTicks(1000);
}

uint64_t StartBudget(unsigned ports) {
  constexpr uint64_t kCommandTimeout = 30000000;  // 3 s per wait of each discovery command
  uint64_t per_port = PollsFor(5000000) * PollTicks(100)           // FIS receive up
                      + 10 * PollTicks(1000)                       // link
                      + 16000 * PollTicks(1000)                    // task file settles
                      + PollsFor(160000000) * PollTicks(100)       // signature
                      + 5 * RequestBudget(kCommandTimeout)         // identify, SMART x3, set features
                      + QuiesceBudget();                           // a port given up on
  return HbaResetBudget() + ports * per_port + PollTicks(1000);
}

uint64_t StopBudget(unsigned ports) { return ports * QuiesceBudget() + HbaResetBudget() + PollTicks(1000); }

Board::Board(uint8_t served_ports)
    // A timer read every 50 us of virtual time: a 100 us delay takes three
    // reads and the driver's longest waits stay cheap in wall time. The time
    // budgets allow for the coarser steps (see PollTicks).
    : sim::Board({.served_ports = served_ports, .ticks_per_timer_read = kTicksPerTimerRead}),
      scanned_ports(served_ports) {
  Check(entry_status == EFI_SUCCESS, "entry point failed");
  Check(binding != nullptr, "no driver binding installed");
}

EFI_STATUS Board::Start(Controller& c) {
  unsigned ports = scanned_ports < 32 ? scanned_ports : 32;
  return Timed(StartBudget(ports), "Start", [&] { return binding->Start(binding, c.handle, nullptr); });
}

EFI_STATUS Board::Stop(Controller& c) {
  unsigned ports = scanned_ports < 32 ? scanned_ports : 32;
  return Timed(StopBudget(ports), "Stop", [&] { return binding->Stop(binding, c.handle, 0, nullptr); });
}

void Board::OverTime(const char* what, uint64_t spent, uint64_t budget) {
  Finding(std::string(what) + " took " + std::to_string(spent) + " ticks of virtual time, more than its " +
          std::to_string(budget));
}

void Board::CheckHardwareUse(Controller& c) {
  // A caller that declares the wrong direction for its command (the HBA's
  // W-bit error) has the device move data against its own buffer's mapping.
  // The transfer stays inside the caller's buffer, and an IOMMU refuses it
  // the same way, so those faults are the caller's; any other host-bus
  // error is the driver's.
  bool wrong_direction = false;
  for (const std::string& error : c.hba.StrictnessErrors()) {
    if (error.find("header W bit") != std::string::npos) wrong_direction = true;
  }
  Judged& judged = judged_[&c];
  const std::vector<std::string>& pci_errors = c.pci.Errors();
  for (; judged.pci_errors_seen < pci_errors.size(); ++judged.pci_errors_seen) {
    if (wrong_direction && DirectionFault(pci_errors[judged.pci_errors_seen])) ++judged.direction_faults;
  }
  Check(c.pci.HostBusErrors() == judged.direction_faults, "the HBA reached memory outside every live mapping");
  for (const std::string& error : c.hba.StrictnessErrors()) {
    bool excused = wrong_direction && error.find("host-bus error") != std::string::npos;
    if (!excused && !CallerCaused(error)) Finding("HBA strictness: " + error);
  }
  c.hba.ClearStrictnessErrors();
}

void Board::CheckPortsIdle(Controller& c, unsigned ports) {
  using sim::AhciHba;
  for (unsigned port = 0; port < ports; ++port) {
    uint32_t cmd = c.hba.PortRegister(port, AhciHba::kPxCmd);
    uint32_t running = cmd & (AhciHba::kCmdSt | AhciHba::kCmdCr | AhciHba::kCmdFre | AhciHba::kCmdFr);
    if (running != 0) {
      char text[96];
      std::snprintf(text, sizeof(text), "port %u left with PxCMD %08x (engine or FIS receive on)", port, cmd);
      Finding(text);
    }
  }
}

void Board::CheckClean(Controller& c) {
  CheckHardwareUse(c);
  for (const std::string& left : LeftBehind(c)) Finding(left + " after Stop");
  Check(fw.Errors().empty(), "firmware misuse: " + (fw.Errors().empty() ? std::string() : fw.Errors().front()));
  // Direction faults were judged as they happened.
  for (const std::string& error : c.pci.Errors()) {
    if (!DirectionFault(error)) Finding("PCI I/O misuse: " + error);
  }
}

void RegisterLies::Install(sim::AhciHba& hba) {
  if (lies.empty()) return;
  hba.on_read = [this](uint32_t offset, uint32_t& value) {
    for (Lie& lie : lies) {
      if (lie.offset != offset) continue;
      unsigned seen = lie.seen++;
      if (seen < lie.nth || (seen > lie.nth && !lie.sticky)) continue;
      lied = true;
      switch (lie.how) {
        case 0: value = lie.value; break;
        case 1: value ^= lie.value; break;
        case 2: value |= lie.value; break;
        default: value &= ~lie.value; break;
      }
    }
  };
}

void SetForeignBases(sim::AhciHba& hba, unsigned port) { sim::SetBases(hba, port, sim::ForeignBases(port)); }

void CheckForeignBases(sim::AhciHba& hba, unsigned port) {
  sim::PortBases bases = sim::BasesOf(hba, port);
  Check(bases.command_list == sim::ForeignBases(port).command_list,
        "command-list base of port " + std::to_string(port) + " not given back");
  Check(bases.fis == sim::ForeignBases(port).fis, "FIS base of port " + std::to_string(port) + " not given back");
}

void CheckRunningPortOnLiveMemory(Controller& c, unsigned port, const std::string& after) {
  using sim::AhciHba;
  uint32_t cmd = c.hba.PortRegister(port, AhciHba::kPxCmd);
  auto check = [&](bool running, uint64_t base, uint64_t foreign, const char* what) {
    const void* host = nullptr;
    if (!running || base == foreign || c.pci.DeviceToHost(base, &host)) return;
    Finding("port " + std::to_string(port) + " still runs after " + after + " with its " + what +
            " base on memory no longer mapped");
  };
  const sim::PortBases bases = sim::BasesOf(c.hba, port), foreign = sim::ForeignBases(port);
  check((cmd & AhciHba::kCmdFr) != 0, bases.fis, foreign.fis, "FIS");
  check((cmd & AhciHba::kCmdCr) != 0, bases.command_list, foreign.command_list, "command-list");
}

// Each set of areas: page 2k holds the command list (0h), the command table
// (400h, PRD table at 480h) and the data sector (800h); page 2k + 1 the
// received-FIS area.
PortOwner::PortOwner(Controller& c, unsigned port) : c_(c), port_(port) {
  Check(c_.pci.AllocateBuffer(AllocateAnyPages, EfiBootServicesData, kPages, &host_, 0) == EFI_SUCCESS,
        "no pages for other firmware");
  std::memset(host_, kFill, kPages * 4096);
  UINTN bytes = kPages * 4096;
  EFI_PHYSICAL_ADDRESS device = 0;
  Check(c_.pci.Map(EfiPciIoOperationBusMasterCommonBuffer, host_, &bytes, &device, &mapping_) == EFI_SUCCESS,
        "other firmware's memory could not be mapped");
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
  c_.hba.Write32(sim::AhciHba::PortOffset(port_, reg), value);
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
    c_.hba.Write32(AhciHba::kGhc, c_.hba.Peek(AhciHba::kGhc) | AhciHba::kGhcIe);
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
  const uint64_t table = clb + 0xA00, data = clb + 0xC00;
  std::memset(page + 0xA00, 0, 0x600);
  std::memset(page + 0xC00, kFill, 512);
  const uint8_t fis[20] = {0x27,
                           0x80,
                           0x25,
                           0,
                           static_cast<uint8_t>(lba),
                           static_cast<uint8_t>(lba >> 8),
                           static_cast<uint8_t>(lba >> 16),
                           0x40,
                           static_cast<uint8_t>(lba >> 24),
                           0,
                           0,
                           0,
                           1};
  std::memcpy(page + 0xA00, fis, sizeof(fis));
  const uint32_t prd[4] = {static_cast<uint32_t>(data), static_cast<uint32_t>(data >> 32), 0, 511};
  std::memcpy(page + 0xA80, prd, sizeof(prd));
  const uint32_t header[8] = {5u | 1u << 16, 0, static_cast<uint32_t>(table), static_cast<uint32_t>(table >> 32)};
  std::memcpy(page + 32, header, sizeof(header));
  const uint64_t fetched = c_.hba.CommandCount(port_);
  Write(AhciHba::kPxCi, 1u << 1);
  auto ended = [&] {
    return (Read(AhciHba::kPxCi) & 2) == 0 || (Read(AhciHba::kPxIs) & AhciHba::kIsTfes) != 0 ||
           (Read(AhciHba::kPxTfd) & 1) != 0;
  };
  for (int step = 0; step < 20000 && !ended(); ++step) sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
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

namespace {
constexpr uint64_t kPage = 4096;
constexpr uint64_t kHeadFill = 65536;
}  // namespace

ExactBuffer::ExactBuffer(uint64_t bytes, unsigned misalign, uint8_t fill) : bytes_(bytes) {
  misalign &= 15;
  uint64_t room = (bytes == 0 ? 1 : bytes) + misalign;
  if (room <= kHeadFill) {
    block_ = new uint8_t[room];
    std::memset(block_, fill, room);
    data_ = block_ + misalign;
    return;
  }
  // A large buffer is fresh pages of its own, zero until written, between
  // two inaccessible pages; the few bytes between its end and the page end
  // (kept so that it starts `misalign` bytes past a 16-byte boundary) and
  // those before its start on its first page are poisoned. Only the pages
  // touched cost anything, and nothing from an earlier input is in them.
  uint64_t end_slack = (kPage - misalign - bytes % kPage) % 16;
  uint64_t span = (bytes + end_slack + kPage - 1) / kPage * kPage;
  mapped_bytes_ = span + 2 * kPage;
  void* region = mmap(nullptr, mapped_bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  Check(region != MAP_FAILED, "no address space for a " + std::to_string(bytes) + "-byte buffer");
  mapped_ = static_cast<uint8_t*>(region);
  Check(mprotect(mapped_ + kPage, span, PROT_READ | PROT_WRITE) == 0, "mprotect failed");
  uint8_t* usable = mapped_ + kPage;
  data_ = usable + span - end_slack - bytes;
  ASAN_POISON_MEMORY_REGION(usable, static_cast<size_t>(data_ - usable));
  ASAN_POISON_MEMORY_REGION(data_ + bytes, end_slack);
  // Only the head is filled: touching every page costs more than the request.
  std::memset(data_, fill, bytes < kHeadFill ? bytes : kHeadFill);
}

ExactBuffer::~ExactBuffer() {
  if (mapped_ == nullptr) {
    delete[] block_;
    return;
  }
  // The address range may serve the heap next: no poison may stay behind.
  ASAN_UNPOISON_MEMORY_REGION(mapped_ + kPage, mapped_bytes_ - 2 * kPage);
  munmap(mapped_, mapped_bytes_);
}

}  // namespace fuzz
