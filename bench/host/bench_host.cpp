// SPDX-License-Identifier: BSD-2-Clause-Patent
// Per-command costs of the driver on the simulated platform, for valgrind.
//
// Runs the driver's real code the way firmware does (entry point, driver
// binding Start, the ATA pass-thru) against the simulated HBA with two
// disks on ports 0 and 1 and ports 2 to 5 empty, in three segments:
//
//   discovery  binding Start on the controller
//   read4k     kCommands READ DMA EXT of 8 sectors through PassThru (Ultra DMA data-in)
//   identify   kCommands IDENTIFY DEVICE through PassThru
//
// For each segment it prints the register accesses the driver made (the
// PCI function counts every BAR 5 access) and the virtual time that passed,
// and, for discovery, where the virtual time went by port. Under callgrind
// each segment is collected alone and dumped under its name; under lackey
// the stores to a marker variable delimit the segments. bench/analyze.py
// turns either output into figures.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
// Without valgrind's header the program still runs, collecting nothing.
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/platform.h"
#include "sim/ata_disk.h"
#include "sim/board.h"

namespace {

constexpr uint8_t kServedPorts = 6;
constexpr UINT64 kTimeout = 30000000;  // 3 s

// Lackey sees every store; one to this variable marks a segment boundary.
volatile uint64_t gSegmentMarker = 0;

// Where the virtual clock stood at the driver's calls into the IDE
// controller init protocol, by port.
struct PortMarks {
  uint64_t begin = 0, presence = 0, submit = 0;
};
PortMarks gMarks[kServedPorts];
decltype(EFI_IDE_CONTROLLER_INIT_PROTOCOL::NotifyPhase) gRealNotify = nullptr;
decltype(EFI_IDE_CONTROLLER_INIT_PROTOCOL::SubmitData) gRealSubmit = nullptr;

EFI_STATUS EFIAPI MarkNotify(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, EFI_IDE_CONTROLLER_ENUM_PHASE Phase,
                             UINT8 Channel) {
  if (Channel < kServedPorts) {
    if (Phase == EfiIdeBeforeChannelEnumeration) gMarks[Channel].begin = sim::Clock().Now();
    if (Phase == EfiIdeBusBeforeDevicePresenceDetection) gMarks[Channel].presence = sim::Clock().Now();
  }
  return gRealNotify(This, Phase, Channel);
}

EFI_STATUS EFIAPI MarkSubmit(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, UINT8 Channel, UINT8 Device,
                             EFI_IDENTIFY_DATA* Data) {
  if (Channel < kServedPorts) gMarks[Channel].submit = sim::Clock().Now();
  return gRealSubmit(This, Channel, Device, Data);
}

std::string RegisterName(uint32_t offset) {
  static const char* const kGlobal[] = {"CAP", "GHC", "IS", "PI"};
  static const char* const kPort[] = {"CLB", "CLBU", "FB", "FBU", "IS", "IE", "CMD", "?1C",
                                      "TFD", "SIG", "SSTS", "SCTL", "SERR", "SACT", "CI"};
  if (offset < 0x10) return kGlobal[offset / 4];
  // Appended piece by piece: GCC 12 at -O3 sees a false overlap (-Wrestrict)
  // in string + char pointer.
  std::string name = offset < 0x100 ? "G" : "Px";
  if (offset < 0x100) return name.append(std::to_string(offset));
  uint32_t reg = (offset - 0x100) % 0x80;
  return name.append(reg / 4 < 15 ? kPort[reg / 4] : "?");
}

double Ms(uint64_t ticks) { return static_cast<double>(ticks) * 1000.0 / sim::VirtualClock::kTicksPerSecond; }

struct Segment {
  const char* name;
  uint64_t start = 0;
  uint64_t reads = 0, writes = 0, ticks = 0, timer_reads = 0;
  unsigned commands = 0;
  unsigned failures = 0;
};

class Rig {
 public:
  explicit Rig(uint64_t sectors)
      : board_({.served_ports = kServedPorts}),
        c_(board_.AddController({.ports_implemented = 0x3F, .command_slots = 32})) {
    sim::AtaDiskConfig disk;
    disk.sectors = sectors;
    c_.hba.Attach(0, std::make_unique<sim::AtaDisk>(disk));
    c_.hba.Attach(1, std::make_unique<sim::AtaDisk>(disk));
    EFI_IDE_CONTROLLER_INIT_PROTOCOL* ide = c_.ide.Protocol();
    gRealNotify = ide->NotifyPhase;
    gRealSubmit = ide->SubmitData;
    ide->NotifyPhase = MarkNotify;
    ide->SubmitData = MarkSubmit;
  }

  template <typename Work>
  Segment Run(const char* name, unsigned commands, Work work) {
    Segment s{name};
    s.commands = commands;
    s.start = sim::Clock().Now();
    uint64_t reads = Pci().MmioReads(), writes = Pci().MmioWrites();
    uint64_t now = sim::Clock().Now(), timer = sim::Clock().Reads();
    gSegmentMarker = gSegmentMarker + 1;
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_TOGGLE_COLLECT;
    s.failures = work();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_STOP_INSTRUMENTATION;
    gSegmentMarker = gSegmentMarker + 1;
    CALLGRIND_DUMP_STATS_AT(name);
    s.reads = Pci().MmioReads() - reads;
    s.writes = Pci().MmioWrites() - writes;
    s.ticks = sim::Clock().Now() - now;
    s.timer_reads = sim::Clock().Reads() - timer;
    return s;
  }

  EFI_STATUS Start() { return board_.Start(c_); }
  EFI_STATUS Stop() { return board_.Stop(c_); }
  EFI_ATA_PASS_THRU_PROTOCOL* Ata() { return c_.Ata(board_.fw); }
  sim::PciFunction& Pci() { return c_.pci; }
  sim::AhciHba& Hba() { return c_.hba; }

 private:
  sim::Board board_;
  sim::Controller& c_;
};

EFI_STATUS Command(EFI_ATA_PASS_THRU_PROTOCOL* ata, UINT8 protocol, const EFI_ATA_COMMAND_BLOCK& acb, void* buffer,
                   UINT32 bytes, EFI_ATA_STATUS_BLOCK* asb) {
  EFI_ATA_COMMAND_BLOCK block = acb;
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Asb = asb;
  packet.Acb = &block;
  packet.Timeout = kTimeout;
  packet.InDataBuffer = buffer;
  packet.InTransferLength = bytes;
  packet.Protocol = protocol;
  packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES | EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT;
  return ata->PassThru(ata, 0, 0, &packet, nullptr);
}

void Print(const Segment& s) {
  std::printf("SEGMENT %s commands=%u failures=%u mmio_reads=%" PRIu64 " mmio_writes=%" PRIu64
              " virtual_ms=%.3f timer_reads=%" PRIu64 "\n",
              s.name, s.commands, s.failures, s.reads, s.writes, Ms(s.ticks), s.timer_reads);
}

}  // namespace

int main(int argc, char** argv) {
  // "small": tiny disks and few commands, for lackey, which traces every
  // instruction and store of the whole program (the disks' images included).
  bool small = argc > 1 && std::strcmp(argv[1], "small") == 0;
  const unsigned kCommands = small ? 8 : 64;
  const uint64_t sectors = small ? 64 : 16384;
  auto rig = std::make_unique<Rig>(sectors);
  alignas(4096) static uint8_t data[4096];
  alignas(8) static EFI_ATA_STATUS_BLOCK asb;
  int local = 0;

  // Addresses the lackey analysis needs: one driver function (to place the
  // executable's symbols), the marker, and the stack.
  std::printf("ADDRESS HbaRead32 %p\n", reinterpret_cast<void*>(&HbaRead32));
  std::printf("ADDRESS marker %p\n", static_cast<void*>(const_cast<uint64_t*>(&gSegmentMarker)));
  std::printf("ADDRESS stack %p\n", static_cast<void*>(&local));
  std::printf("ADDRESS data %p %zu\n", static_cast<void*>(data), sizeof(data));
  std::fflush(stdout);  // read while the program still runs

  std::vector<Segment> segments;
  segments.push_back(rig->Run("discovery", 0, [&] { return EFI_ERROR(rig->Start()) ? 1u : 0u; }));
  for (const auto& m : rig->Pci().LiveMappings()) {
    std::printf("ADDRESS dma %p %" PRIu64 "\n", m.host, m.bytes);
  }
  EFI_ATA_PASS_THRU_PROTOCOL* ata = rig->Ata();
  if (ata == nullptr) {
    std::printf("ERROR the driver published no ATA pass-thru\n");
    return 1;
  }
  // One of each first: the first command on a port takes paths (the port's
  // bases already the driver's) that every later one takes too.
  Command(ata, EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, sim::AtaBlock(0x25, 0, 8), data, sizeof(data), &asb);
  Command(ata, EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN, sim::AtaBlock(0xEC, 0, 1), data, 512, &asb);

  segments.push_back(rig->Run("read4k", kCommands, [&] {
    unsigned failures = 0;
    for (unsigned i = 0; i < kCommands; ++i) {
      EFI_ATA_COMMAND_BLOCK read = sim::AtaBlock(0x25, 8ull * (i * 37 % (sectors / 8)), 8);
      failures += EFI_ERROR(Command(ata, EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, read, data, sizeof(data), &asb));
    }
    return failures;
  }));
  segments.push_back(rig->Run("identify", kCommands, [&] {
    unsigned failures = 0;
    for (unsigned i = 0; i < kCommands; ++i) {
      failures +=
          EFI_ERROR(Command(ata, EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN, sim::AtaBlock(0xEC, 0, 1), data, 512, &asb));
    }
    return failures;
  }));

  for (const auto& s : segments) Print(s);
  // Every register access of one more command of each kind, in order.
  for (bool identify : {false, true}) {
    rig->Pci().ClearMmioLog();
    rig->Pci().SetMmioLogging(true);
    if (identify) {
      Command(ata, EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN, sim::AtaBlock(0xEC, 0, 1), data, 512, &asb);
    } else {
      Command(ata, EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, sim::AtaBlock(0x25, 0, 8), data, sizeof(data), &asb);
    }
    rig->Pci().SetMmioLogging(false);
    std::string sequence;
    for (const auto& access : rig->Pci().MmioLog()) {
      if (!sequence.empty()) sequence.append(" ");
      sequence.append(access.write ? "W:" : "R:").append(RegisterName(access.offset));
    }
    std::printf("REGISTERS %s %s\n", identify ? "identify" : "read4k", sequence.c_str());
  }
  // Discovery by port, in virtual time (every wait of the driver is a PM
  // timer busy-wait, and the virtual clock moves only when it reads the
  // timer).
  const Segment& d = segments.front();
  for (unsigned port = 0; port < kServedPorts; ++port) {
    const PortMarks& m = gMarks[port];
    uint64_t end = port + 1 < kServedPorts ? gMarks[port + 1].begin : d.start + d.ticks;
    std::printf("PORT %u device=%d ms=%.3f identify_ms=%.3f\n", port, m.submit != 0 ? 1 : 0, Ms(end - m.begin),
                m.submit != 0 ? Ms(m.submit - m.presence) : 0.0);
  }
  std::printf("PORT before ms=%.3f\n", Ms(gMarks[0].begin - d.start));
  rig->Stop();
  bool clean = rig->Hba().StrictnessErrors().empty() && rig->Pci().Errors().empty();
  std::printf("CLEAN %s\n", clean ? "yes" : "no");
  for (const auto& s : segments) {
    if (s.failures != 0) return 1;
  }
  return clean ? 0 : 1;
}
