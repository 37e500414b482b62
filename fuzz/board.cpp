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
