// SPDX-License-Identifier: BSD-2-Clause-Patent
// A hostile HBA: capabilities, port layout, reset, FR/CR/CLO/BSY timing
// (slow, frozen, frozen mid-command, CR that only a COMRESET stops), link and
// signature, how the ending FISes are posted (D2H after PIO data-in, DRQ in
// E_Status, PxCI clearing before the D2H FIS lands, a D2H FIS that never
// lands, BSY|ERR glimpsed in PxTFD after the first PIO Setup FIS), the
// devices' IDENTIFY data, register values the driver reads, FIS bytes posted
// while a command runs and the PRD byte count, all drawn from the input,
// driving Start (discovery), a few requests through both pass-thrus, and
// Stop. Whatever the hardware does, every call returns within its waits and
// Stop leaves nothing behind; while the registers tell the truth, every port
// whose engine can stop is at rest with other firmware's bases after each
// call and every port at rest after Stop, no COMRESET is left asserted, a
// port left running still has the memory its bases point at, an honest disk
// is found and set to the platform's transfer mode, and the HBA never
// reaches memory outside a live mapping either, also after Stop. Whatever
// the hardware does, a request that returns EFI_SUCCESS has moved the
// device's data: a read's buffer (filled beforehand with a byte no sector
// holds throughout) holds the disk's sectors or IDENTIFY data, a READ(10)
// the CD's block for the length reported, a write is on the medium.
//
// An input may begin with "PF" and a platform section (see Platform): boot
// services and an attribute query that fail, another driver's claim, frozen
// engines that an HBA reset does not stop, the transfer modes the platform
// picks, and a bad sector that fails a 4-sector request part-way, its
// ending D2H FIS lost. Inputs without it keep the platform well behaved.
//
// After that, an input may carry "OW" and an owners section (see Owners):
// other firmware owning ports with memory of its own, several at once,
// leaving FIS receive and the engine running on them, an NCQ tag
// outstanding, FIS-based switching on (the HBA then has CAP.FBSS), CR or FR
// stuck once it has started them, CR slow to stop after the driver's first
// command (the port keeps the driver's areas for a while), and between the driver's calls (and after
// Stop) stopping its port, re-pointing it at new areas or restarting it
// after a port reset on whatever bases it holds. Checked after every call
// and after Stop: each base of an owned port is its owner's or the driver's
// live area, each on its own; a port on its owner's bases has what its owner
// last set (FRE, ST unless a lingering CR, the task file or Stop's HBA reset
// forbids setting it again, PxFBS.EN, its NCQ tag, PxIE, ATAPI and DLAE where
// it left the port running); PxSCTL, PxCMD's SUD, POD, ALPE, ASP and PMA and
// GHC.IE are as the owner set them (but on a port frozen through Stop's HBA
// reset); PxIS is across each request what was pending before it on every
// owned port given back (no HBA reset or port reset of the driver's in
// between; PCS and PRCS may rise with the link's own events); no stale
// command of the owner ever runs, a request on a port with an NCQ tag
// outstanding writes no register of it and leaves the status block zero,
// no FIS the HBA posts, also once the owners restart their ports after
// Stop, lands in memory no live mapping covers; and 30 s after Stop each
// owner's link that was up is up and its own command runs on its own list.
// The owners are sim::PortOwner; the one oracle (sim::SharingOracle) also
// judges every call and owner's step: no command of the driver's on a port
// not addressed or fetched after its call (but a NOP without PRDs), no
// owner interrupted for the driver's command or port reset, no FIS receive
// before the link after the driver's HBA reset.
//
// After that, an input may carry "XT" and an extras section (see Extras):
// register accesses that move the clock (FISes land between any two of
// them), engines that wind down after ST is cleared, and per owner the
// registers it sets, a re-pointing that moves one base only, and the
// rounds after which it runs a command of its own.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/board.h"
#include "passthru/passthru.h"
#include "sim/sharing_oracle.h"

namespace {

constexpr unsigned kFuzzPorts = 4;

struct Platform {
  unsigned failing_open = 0;     // the nth OpenProtocol from Start on fails (0: none)
  unsigned failing_install = 0;  // the nth InstallMultipleProtocolInterfaces fails (0: none)
  bool stop_attributes_fail = false;  // Stop cannot read the supported attributes
  bool claim_held = false;            // another driver holds the controller
  bool four_sector_requests = false;  // the requests move 4 sectors from LBA 0, not 1
  uint8_t frozen_through_reset = 0;   // ports (a bit each) whose frozen CR or FR outlives an HBA reset
  uint8_t bad_sector = 0;             // the LBA (1 to 7) of a bad sector on every disk; 0: none
  bool d2h_lost = false;              // once Start is done, every port loses its ending D2H FISes
  // Per port: 0 the platform's default modes; otherwise bits 7:6 say PIO
  // only (1), multiword DMA (2) or Ultra DMA (3), and bits 2:0 the mode,
  // taken modulo the modes a disk offers by default (PIO 0-4, multiword
  // DMA 0-2, Ultra DMA 0-6).
  std::array<uint8_t, kFuzzPorts> modes{};
};

constexpr uint8_t kPlatformMagic[] = {'P', 'F'};
constexpr size_t kPlatformBytes = sizeof(kPlatformMagic) + 2 + kFuzzPorts;

// Takes the platform section off the front of the input, if there is one.
Platform ReadPlatform(const uint8_t*& data, size_t& size) {
  Platform platform;
  if (size < kPlatformBytes || std::memcmp(data, kPlatformMagic, sizeof(kPlatformMagic)) != 0) return platform;
  const uint8_t* p = data + sizeof(kPlatformMagic);
  platform.failing_open = p[0] & 7;
  platform.failing_install = (p[0] >> 3) & 3;
  platform.stop_attributes_fail = (p[0] & 0x20) != 0;
  platform.claim_held = (p[0] & 0x40) != 0;
  platform.four_sector_requests = (p[0] & 0x80) != 0;
  platform.frozen_through_reset = p[1] & 0x0F;
  platform.bad_sector = (p[1] >> 4) & 7;
  platform.d2h_lost = (p[1] & 0x80) != 0;
  for (unsigned port = 0; port < kFuzzPorts; ++port) platform.modes[port] = p[2 + port];
  data += kPlatformBytes;
  size -= kPlatformBytes;
  return platform;
}

// Other firmware on the ports: a byte for the HBA (bit 0 CAP.FBSS, bits 2:1
// how re-pointing moves the bases, bits 6:3 ports whose frozen engine
// outlives an HBA reset), per port a set-up byte (kOwn* bits) and, for each
// request and for after Stop, what each owner does next (two bits a port:
// kStay, kStop, kRepoint, kRestart).
constexpr uint8_t kOwn = 1, kOwnFre = 2, kOwnSt = 4, kOwnNcq = 8, kOwnFbs = 16, kOwnCrStuck = 32, kOwnFrStuck = 64;
// CR takes 4 s to follow ST from the driver's first command on the port on:
// the driver's waits give up, and the port keeps the driver's areas until it
// comes to rest on its own (within the owner's 2 s wait, say).
constexpr uint8_t kOwnCrSlow = 128;
enum OwnerStep : uint8_t { kStay = 0, kStop = 1, kRepoint = 2, kRestart = 3 };
constexpr unsigned kOwnerRounds = 4;  // after requests 1 to 3, and after Stop

struct Owners {
  bool fbss = false;  // the HBA has CAP.FBSS
  // How every owner's re-pointing moves the bases (an extras section may
  // say otherwise per port): both, or one only.
  fuzz::PortOwner::Moves moves = fuzz::PortOwner::kBoth;
  // Ports (a bit each) whose frozen CR or FR outlives an HBA reset, beside
  // the platform section's.
  uint8_t frozen_through_reset = 0;
  std::array<uint8_t, kFuzzPorts> setup{};
  std::array<uint8_t, kOwnerRounds> steps{};
  OwnerStep Step(unsigned round, unsigned port) const {
    return static_cast<OwnerStep>((steps[round] >> (2 * port)) & 3);
  }
};

constexpr uint8_t kOwnersMagic[] = {'O', 'W'};
constexpr size_t kOwnersBytes = sizeof(kOwnersMagic) + 1 + kFuzzPorts + kOwnerRounds;

Owners ReadOwners(const uint8_t*& data, size_t& size) {
  Owners owners;
  if (size < kOwnersBytes || std::memcmp(data, kOwnersMagic, sizeof(kOwnersMagic)) != 0) return owners;
  const uint8_t* p = data + sizeof(kOwnersMagic);
  owners.fbss = (p[0] & 1) != 0;
  owners.moves = static_cast<fuzz::PortOwner::Moves>((p[0] >> 1) & 3);
  owners.frozen_through_reset = (p[0] >> 3) & 0x0F;
  for (unsigned port = 0; port < kFuzzPorts; ++port) owners.setup[port] = p[1 + port];
  for (unsigned round = 0; round < kOwnerRounds; ++round) owners.steps[round] = p[1 + kFuzzPorts + round];
  data += kOwnersBytes;
  size -= kOwnersBytes;
  return owners;
}

// After that, an input may carry "XT" and an extras section: register
// accesses that take time (the clock moves by up to `access_step` ticks at
// each, so FISes land between any two of them), engines that wind down
// after ST is cleared, per port, and for each owner the registers it sets
// besides the bases, how its re-pointing moves the bases (both, or one
// only), and the rounds after which it runs a command of its own.
struct Extras {
  bool present = false;
  uint8_t access_step = 0;
  uint8_t access_seed = 0;
  std::array<uint8_t, kFuzzPorts> wind_down{};
  // Per owner: kReg* bits.
  std::array<uint8_t, kFuzzPorts> registers{};
  // Per owner: bits 1:0 how Repoint moves the bases (fuzz::PortOwner::Moves),
  // bits 5:2 the rounds (a bit each) after which it runs its own command.
  std::array<uint8_t, kFuzzPorts> moves{};
  fuzz::PortOwner::Moves Moving(unsigned port) const { return static_cast<fuzz::PortOwner::Moves>(moves[port] & 3); }
  bool OwnCommandAfter(unsigned round, unsigned port) const { return ((moves[port] >> (2 + round)) & 1) != 0; }
};
constexpr uint8_t kRegIe = 1, kRegAtapi = 2, kRegDlae = 4, kRegAlpe = 8, kRegAsp = 16, kRegPma = 32, kRegSctl = 64,
                  kRegGhcIe = 128;

constexpr uint8_t kExtrasMagic[] = {'X', 'T'};
constexpr size_t kExtrasBytes = sizeof(kExtrasMagic) + 2 + 3 * kFuzzPorts;

Extras ReadExtras(const uint8_t*& data, size_t& size) {
  Extras extras;
  if (size < kExtrasBytes || std::memcmp(data, kExtrasMagic, sizeof(kExtrasMagic)) != 0) return extras;
  const uint8_t* p = data + sizeof(kExtrasMagic);
  extras.present = true;
  extras.access_step = p[0];
  extras.access_seed = p[1];
  for (unsigned port = 0; port < kFuzzPorts; ++port) {
    extras.wind_down[port] = p[2 + port];
    extras.registers[port] = p[2 + kFuzzPorts + port];
    extras.moves[port] = p[2 + 2 * kFuzzPorts + port];
  }
  data += kExtrasBytes;
  size -= kExtrasBytes;
  return extras;
}

// A wind-down from its byte: bits 5:0 times a scale bits 7:6 pick, from
// tens of microseconds to over 5 s (past a request's Timeout and the
// driver's 0.5 s waits).
uint64_t WindDown(uint8_t byte) {
  constexpr uint64_t kScale[] = {64, 1600, 32000, 300000};
  return (byte & 63) * kScale[byte >> 6];
}

EFI_ATA_COLLECTIVE_MODE ModesFor(uint8_t byte) {
  EFI_ATA_COLLECTIVE_MODE modes{};
  uint8_t mode = byte & 7;
  switch (byte >> 6) {
    case 1: modes.PioMode = {true, static_cast<UINT8>(mode % 5)}; break;
    case 2: modes.PioMode = {true, 4}; modes.MultiWordDmaMode = {true, static_cast<UINT8>(mode % 3)}; break;
    default: modes.PioMode = {true, 4}; modes.UdmaMode = {true, static_cast<UINT8>(mode % 7)}; break;
  }
  return modes;
}

// Whether a SET FEATURES transfer-mode value (ATA8-ACS, subcommand 03h)
// selects the mode the platform picked: Ultra DMA 40h+n, multiword DMA
// 20h+n, PIO flow control 08h+n, or for PIO 0 to 2, which need no flow
// control, the PIO default mode (00h, or 01h with IORDY off).
bool SelectsMode(uint8_t value, const EFI_ATA_COLLECTIVE_MODE& modes) {
  if (modes.UdmaMode.Valid) return value == (0x40 | modes.UdmaMode.Mode);
  if (modes.MultiWordDmaMode.Valid) return value == (0x20 | modes.MultiWordDmaMode.Mode);
  if (value == (0x08 | modes.PioMode.Mode)) return true;
  return modes.PioMode.Mode <= 2 && value <= 0x01;
}

// Mostly none; waits of about a millisecond and of tens of milliseconds
// (a slow CR or FR) often; up to 0.6 s and up to 20 s (past every wait of
// the driver, and costly to run through) rarely.
uint64_t DrawDelay(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 31)) {
    case 0: case 1: case 2: case 3: return in.ConsumeIntegralInRange<uint64_t>(1, 4000);  // ~1 ms
    case 4: case 5: case 6: case 7: return in.ConsumeIntegralInRange<uint64_t>(4000, 100000);  // ~28 ms
    case 8: case 9: return in.ConsumeIntegralInRange<uint64_t>(100000, 2000000);  // up to ~0.6 s
    case 10: return in.ConsumeIntegralInRange<uint64_t>(2000000, 70000000);       // up to ~20 s
    default: return 0;
  }
}

// Mostly a signature the driver does not serve but that arrives framed
// (low word 0101h); now and then one that never matches, which costs the
// driver's whole 16 s signature wait.
uint32_t DrawSignature(FuzzedDataProvider& in) {
  constexpr uint32_t kSignatures[] = {sim::kSignaturePortMultiplier, 0xC33C0101, sim::kSignatureAta,
                                      sim::kSignatureAtapi, 0xFFFFFFFF, 0x00000000};
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return in.PickValueInArray(kSignatures);
    case 1: return in.ConsumeIntegral<uint32_t>();
    default: return in.ConsumeIntegral<uint32_t>() << 16 | 0x0101;
  }
}

sim::PortConfig DrawPortConfig(FuzzedDataProvider& in) {
  sim::PortConfig config;
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) config.link_det = in.ConsumeIntegralInRange<uint8_t>(0, 4);
  config.link_delay = DrawDelay(in);
  config.signature_needs_fre = in.ConsumeIntegralInRange<int>(0, 7) != 0;
  config.signature_delay = DrawDelay(in);
  config.cold_presence_detect = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  config.fr_delay = DrawDelay(in);
  config.cr_delay = DrawDelay(in);
  config.fr_frozen = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  config.cr_frozen = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  config.clo_delay = DrawDelay(in);
  config.command_latency = in.ConsumeBool() ? config.command_latency : DrawDelay(in);
  config.block_latency = DrawDelay(in);
  config.completion_delay = DrawDelay(in);
  config.never_complete = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  config.bsy_stuck = in.ConsumeIntegralInRange<int>(0, 31) == 0;
  config.short_transfer = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegralInRange<uint64_t>(1, 600) : 0;
  config.cr_needs_comreset = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  config.comreset_link_delay = DrawDelay(in);
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    config.tfd_glimpse = in.ConsumeBool() ? 0x81 : in.ConsumeIntegral<uint8_t>();  // BSY|ERR, or anything
  }
  config.d2h_lost = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  config.link_drops_on_command = in.ConsumeIntegralInRange<int>(0, 31) == 0;
  return config;
}

// IDENTIFY words with absurd values where the input says so.
std::map<unsigned, uint16_t> DrawIdentify(FuzzedDataProvider& in) {
  constexpr unsigned kWords[] = {0, 49, 53, 60, 61, 63, 64, 82, 83, 85, 86, 88, 100, 101, 102, 103, 255};
  std::map<unsigned, uint16_t> words;
  for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) {
    unsigned word = in.ConsumeBool() ? in.PickValueInArray(kWords) : in.ConsumeIntegralInRange<unsigned>(0, 255);
    words[word] = in.ConsumeBool() ? 0xFFFF : in.ConsumeIntegral<uint16_t>();
  }
  return words;
}

std::unique_ptr<sim::SataDevice> DrawDevice(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return nullptr;
    case 1:
    case 2: {
      sim::AtaDiskConfig config{.sectors = 64, .sparse = true};
      config.identify_overrides = DrawIdentify(in);
      config.word82 = in.ConsumeBool() ? 0x0001 : in.ConsumeIntegral<uint16_t>();
      config.word85 = in.ConsumeIntegral<uint16_t>();
      if (in.ConsumeBool()) config.model = in.ConsumeRandomLengthString(48);
      auto disk = std::make_unique<sim::AtaDisk>(config);
      if (in.ConsumeIntegralInRange<int>(0, 7) == 0) disk->FailOpcode(in.ConsumeIntegral<uint8_t>());
      return disk;
    }
    case 3: {
      sim::AtapiCdromConfig config{.blocks = 16};
      config.word0 = in.ConsumeBool() ? config.word0 : in.ConsumeIntegral<uint16_t>();
      config.unit_attention_on_reset = in.ConsumeBool();
      auto cdrom = std::make_unique<sim::AtapiCdrom>(config);
      if (in.ConsumeIntegralInRange<int>(0, 7) == 0) cdrom->FailOpcode(in.ConsumeIntegral<uint8_t>());
      return cdrom;
    }
    default:
      return std::make_unique<sim::SignatureOnlyDevice>(DrawSignature(in));
  }
}

uint32_t DrawRegister(FuzzedDataProvider& in) {
  using sim::AhciHba;
  constexpr uint32_t kGlobal[] = {AhciHba::kCap, AhciHba::kGhc, AhciHba::kIs, AhciHba::kPi};
  constexpr uint32_t kPort[] = {AhciHba::kPxCmd, AhciHba::kPxTfd,  AhciHba::kPxSig, AhciHba::kPxSsts,
                                AhciHba::kPxSerr, AhciHba::kPxIs, AhciHba::kPxCi,  AhciHba::kPxClb,
                                AhciHba::kPxFb};
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) return in.PickValueInArray(kGlobal);
  return AhciHba::PortOffset(in.ConsumeIntegralInRange<unsigned>(0, kFuzzPorts - 1), in.PickValueInArray(kPort));
}

// Bytes a hostile HBA writes while a command runs: into the port's received
// FIS area (where it may write while FIS receive runs) or over the PRD byte
// count of the command header, some ticks after the command reached the
// device.
struct Scribble {
  bool prdbc;
  uint32_t offset;  // into the received-FIS structure
  std::vector<uint8_t> bytes;
  uint64_t delay;
};

}  // namespace

// HOSTILE_HBA_TRACE=1 in the environment: one line for each port's device,
// Start, each request and each owner's set-up, to read what an input does.
bool Tracing() {
  static const bool on = std::getenv("HOSTILE_HBA_TRACE") != nullptr;
  return on;
}
#define TRACE(...)                                     \
  do {                                                 \
    if (Tracing()) std::fprintf(stderr, __VA_ARGS__);  \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using sim::AhciHba;
  const Platform platform = ReadPlatform(data, size);
  const Owners owner_plan = ReadOwners(data, size);
  const Extras extras = ReadExtras(data, size);
  FuzzedDataProvider in(data, size);
  uint8_t served = in.ConsumeIntegralInRange<uint8_t>(0, kFuzzPorts);
  fuzz::Board board(served);

  sim::AhciHbaConfig hba_config;
  hba_config.ports_implemented = in.ConsumeIntegralInRange<uint32_t>(0, (1u << kFuzzPorts) - 1);
  if (hba_config.ports_implemented == 0 && in.ConsumeBool()) hba_config.ports_implemented = 1;
  hba_config.command_slots = in.ConsumeIntegralInRange<unsigned>(1, 32);
  hba_config.s64a = in.ConsumeBool();
  hba_config.sclo = in.ConsumeBool();
  hba_config.sss = in.ConsumeBool();
  hba_config.sam = in.ConsumeBool();
  hba_config.extra_cap = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>() & ~0x1Fu;
  // How the ending FISes are posted.
  hba_config.pio_in_ends_with_d2h = in.ConsumeBool();
  hba_config.e_status_keeps_drq = in.ConsumeBool();
  hba_config.tfd_from_pio_status = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  hba_config.prdbc_at_end = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  hba_config.ci_clears_before_fis = in.ConsumeBool();
  hba_config.ending_lag = DrawDelay(in);
  hba_config.fbss = owner_plan.fbss;
  hba_config.access_step = extras.access_step;
  hba_config.access_seed = extras.access_seed;
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: hba_config.reset_busy_reads = AhciHba::kNever; break;
    case 1: hba_config.reset_busy_reads = in.ConsumeIntegralInRange<int>(0, 20000); break;
    default: hba_config.reset_busy_reads = in.ConsumeIntegralInRange<int>(0, 3); break;
  }
  fuzz::Controller& c = board.AddController(hba_config);

  std::array<sim::PortConfig, kFuzzPorts> configs{};
  bool engine_frozen = false;
  for (unsigned port = 0; port < kFuzzPorts; ++port) {
    if (((hba_config.ports_implemented >> port) & 1) == 0) continue;
    auto device = DrawDevice(in);
    if (!device) continue;
    configs[port] = DrawPortConfig(in);
    configs[port].frozen_through_hba_reset =
        (((platform.frozen_through_reset | owner_plan.frozen_through_reset) >> port) & 1) != 0;
    configs[port].wind_down = WindDown(extras.wind_down[port]);
    engine_frozen |= configs[port].fr_frozen || configs[port].cr_frozen;
    TRACE("port %u: device signature %08x%s%s, link %.3f s (%.3f s after a port reset), signature %.3f s\n", port,
          device->Signature(), configs[port].cr_frozen ? ", CR frozen" : "", configs[port].fr_frozen ? ", FR frozen" : "",
          static_cast<double>(configs[port].link_delay) / sim::VirtualClock::kTicksPerSecond,
          static_cast<double>(configs[port].comreset_link_delay) / sim::VirtualClock::kTicksPerSecond,
          static_cast<double>(configs[port].signature_delay) / sim::VirtualClock::kTicksPerSecond);
    c.hba.Attach(port, std::move(device), configs[port]);
    if (platform.modes[port] != 0) c.ide.SetModes(static_cast<uint8_t>(port), ModesFor(platform.modes[port]));
    if (auto* disk = c.hba.DeviceAs<sim::AtaDisk>(port); disk != nullptr && platform.bad_sector != 0) {
      disk->AddBadSector(platform.bad_sector);
    }
  }
  // FR or CR of one port freezes as its nth command reaches the device: an
  // engine or FIS receive left running after a request.
  struct Freeze {
    unsigned port = 0;
    uint64_t command = 0;
    bool fr = false, cr = false;
  } freeze;
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    freeze.port = in.ConsumeIntegralInRange<unsigned>(0, kFuzzPorts - 1);
    freeze.command = in.ConsumeIntegralInRange<uint64_t>(1, 12);
    freeze.fr = in.ConsumeBool();
    freeze.cr = !freeze.fr || in.ConsumeBool();
    engine_frozen = true;
  }

  fuzz::RegisterLies liar;
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
    liar.lies.push_back({DrawRegister(in), in.ConsumeIntegralInRange<unsigned>(0, 64), in.ConsumeBool(),
                         in.ConsumeIntegralInRange<int>(0, 3), in.ConsumeIntegral<uint32_t>()});
  }
  liar.Install(c.hba);
  const bool& lied = liar.lied;

  std::vector<Scribble> scribbles;
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
    Scribble s;
    s.prdbc = in.ConsumeBool();
    s.offset = in.PickValueInArray({0x00u, 0x20u, 0x40u, 0x58u, 0x60u}) + in.ConsumeIntegralInRange<uint32_t>(0, 3);
    s.bytes = in.ConsumeBytes<uint8_t>(s.prdbc ? 4 : in.ConsumeIntegralInRange<size_t>(1, 20));
    s.delay = in.ConsumeIntegralInRange<uint64_t>(0, 2000);
    scribbles.push_back(std::move(s));
  }
  size_t next_scribble = 0;
  std::array<bool, kFuzzPorts> slow_cr_armed{};
  c.hba.on_command = [&](unsigned port, const sim::AtaCommand& command) {
    if (command.Command() == 0xEF && command.Features() == 0x03 && platform.modes[port] != 0 &&
        !SelectsMode(command.Count(), ModesFor(platform.modes[port]))) {
      fuzz::Finding("SET FEATURES transfer mode " + std::to_string(command.Count()) + " on port " +
                    std::to_string(port) + ", not the platform's pick " + std::to_string(platform.modes[port]));
    }
    if (slow_cr_armed[port]) {
      slow_cr_armed[port] = false;
      c.hba.Config(port).cr_delay = 4 * sim::VirtualClock::kTicksPerSecond;
      configs[port].cr_delay = c.hba.Config(port).cr_delay;
    }
    if (freeze.command != 0 && port == freeze.port && c.hba.CommandCount(port) == freeze.command) {
      c.hba.Config(port).fr_frozen |= freeze.fr;
      c.hba.Config(port).cr_frozen |= freeze.cr;
    }
    if (next_scribble >= scribbles.size()) return;
    const Scribble* s = &scribbles[next_scribble++];
    sim::Clock().After(s->delay, [&c, port, s] {
      // Only while the command is out: the bases are then the driver's.
      if (!c.hba.CommandInFlight(port)) return;
      if (s->prdbc) {
        uint64_t clb = c.hba.PortRegister(port, AhciHba::kPxClb) |
                       uint64_t{c.hba.PortRegister(port, AhciHba::kPxClbu)} << 32;
        c.pci.DmaWrite(clb + 4, s->bytes.data(), s->bytes.size());
      } else if ((c.hba.PortRegister(port, AhciHba::kPxCmd) & AhciHba::kCmdFr) != 0) {
        uint64_t fb = c.hba.PortRegister(port, AhciHba::kPxFb) |
                      uint64_t{c.hba.PortRegister(port, AhciHba::kPxFbu)} << 32;
        c.pci.DmaWrite(fb + s->offset, s->bytes.data(), s->bytes.size());
      }
    });
  };

  // A port whose engine and FIS receive stop within the driver's 0.5 s
  // waits (a CR that needs a COMRESET gets one) must be at rest after every
  // call; others may be left running, with their bases untouched.
  constexpr uint64_t kStopsInTime = 4 * sim::VirtualClock::kTicksPerSecond / 10;
  auto stops_in_time = [&](unsigned port) {
    const sim::PortConfig& config = configs[port];
    if (config.fr_frozen || config.cr_frozen) return false;
    if (freeze.command != 0 && port == freeze.port) return false;
    return config.cr_delay < kStopsInTime && config.fr_delay < kStopsInTime;
  };
  constexpr uint32_t kRunning = AhciHba::kCmdSt | AhciHba::kCmdCr | AhciHba::kCmdFre | AhciHba::kCmdFr;
  auto at_rest = [&](unsigned port) { return (c.hba.PortRegister(port, AhciHba::kPxCmd) & kRunning) == 0; };
  std::array<bool, kFuzzPorts> foreign{};

  // Other firmware's ports. The driver may hand such a port back as its
  // owner last set it, or keep its own areas on it while it will not rest.
  std::array<std::unique_ptr<fuzz::PortOwner>, kFuzzPorts> owners;
  // The oracle every sharing test shares, once the owners have their ports:
  // no command of the driver's fetched after its call or on a port it was
  // not addressed to, no interrupt of an owner's for the driver's work, no
  // FIS receive before the link after the HBA reset. Judged while the
  // registers tell the truth and the HBA writes nothing of its own.
  std::unique_ptr<sim::SharingOracle> oracle;
  auto judge = [&](const std::string& after) {
    if (!oracle) return;
    oracle->Check(after);
    if (lied || !scribbles.empty()) return;
    for (const auto& finding : oracle->Findings()) {
      switch (finding.rule) {
        case sim::SharingOracle::kReplay:
        case sim::SharingOracle::kWrongPort:
        case sim::SharingOracle::kLinkInterrupt:
        case sim::SharingOracle::kCommandInterrupt:
        case sim::SharingOracle::kEnabledOverStatus:
        case sim::SharingOracle::kFisBeforeLink:
          fuzz::Finding(std::string(sim::SharingOracle::Name(finding.rule)) + ": " + finding.what);
        default:
          break;
      }
    }
    oracle->Clear();
  };
  uint64_t resets_when_owned = 0;  // HBA resets before the owners took their ports
  auto pair = [&](unsigned port, uint32_t low, uint32_t high) {
    return c.hba.PortRegister(port, low) | uint64_t{c.hba.PortRegister(port, high)} << 32;
  };
  auto holds_owners = [&](unsigned port) {
    const fuzz::PortOwner& o = *owners[port];
    return pair(port, AhciHba::kPxClb, AhciHba::kPxClbu) == o.clb && pair(port, AhciHba::kPxFb, AhciHba::kPxFbu) == o.fb;
  };
  // A port frozen through an HBA reset keeps its frozen engine and nothing
  // else the reset would clear can be judged on it.
  auto frozen_through_reset = [&](unsigned port) {
    const sim::PortConfig& pc = c.hba.Config(port);
    return pc.frozen_through_hba_reset && (pc.cr_frozen || pc.fr_frozen);
  };
  auto hex = [](uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "%llxh", static_cast<unsigned long long>(value));
    return std::string(text);
  };
  // Ports whose owner took them back (re-pointed a port the driver held)
  // since the driver last wrote to them: the interrupt enables the driver
  // turned off are owed, and given back at its next borrowing or at Stop.
  std::array<bool, kFuzzPorts> enables_owed{};
  // Ports whose owner ran a command of its own since the last call: its
  // ending may still set status bits during the next one.
  std::array<bool, kFuzzPorts> own_command_ran{};
  auto check_owned = [&](unsigned port, const std::string& after) {
    if (lied || !owners[port]) return;
    const fuzz::PortOwner& o = *owners[port];
    const std::string where = "other firmware's port " + std::to_string(port) + " after " + after;
    fuzz::Check(o.StaleSlotsUntouched(), "the owner's stale command ran on " + where);
    const uint32_t cmd = c.hba.PortRegister(port, AhciHba::kPxCmd);
    const bool en = (c.hba.PortRegister(port, AhciHba::kPxFbs) & AhciHba::kFbsEn) != 0;
    const bool hba_reset = c.hba.ResetCount() != resets_when_owned;
    // What the owner set besides the bases is its own whatever the driver
    // did, Stop's HBA reset included (which clears them all): interrupt
    // enables, link control, spin-up and power-on, link power management,
    // GHC.IE. Not on a port frozen through that reset. Judged after the
    // bases and the running bits.
    auto check_registers = [&] {
      if (hba_reset && frozen_through_reset(port)) return;
      constexpr uint32_t kKept = fuzz::PortOwner::kCmdBits & ~(AhciHba::kCmdAtapi | AhciHba::kCmdDlae);
      const uint32_t ie = c.hba.PortRegister(port, AhciHba::kPxIe);
      const uint32_t sctl = c.hba.PortRegister(port, AhciHba::kPxSctl);
      fuzz::Check((cmd & kKept) == (o.cmd_bits & kKept), "PxCMD " + hex(cmd) + " without the SUD/POD/ALPE/ASP/PMA " +
                                                              "bits its owner set (" + hex(o.cmd_bits) + ") on " + where);
      fuzz::Check(sctl == o.sctl, "PxSCTL " + hex(sctl) + ", its owner set " + hex(o.sctl) + ", on " + where);
      // The driver may keep the owner's interrupts off while it holds the
      // port (its own command's events are none of the owner's business).
      fuzz::Check(ie == o.ie || !holds_owners(port) || enables_owed[port],
                  "PxIE " + hex(ie) + ", its owner set " + hex(o.ie) + ", on " + where);
      fuzz::Check(!o.ghc_ie || (c.hba.Peek(AhciHba::kGhc) & AhciHba::kGhcIe) != 0,
                  "GHC.IE clear, set by the owner of port " + std::to_string(port) + ", after " + after);
    };
    if (holds_owners(port)) {
      // FIS receive goes back after Stop's HBA reset once the link is up:
      // judged where it comes within the driver's short waits.
      constexpr uint64_t kPromptLinkBack = 100000;  // ~28 ms
      const bool link_late = hba_reset && c.hba.Config(port).link_delay > kPromptLinkBack;
      fuzz::Check(link_late || ((cmd & AhciHba::kCmdFre) != 0) == o.fre,
                  "FIS receive not as its owner left it on " + where);
      // A port its owner left running gets PxCMD.ATAPI and DLAE back as
      // found (on a port at rest they follow the driver's command).
      if (o.fre) {
        constexpr uint32_t kBorrowed = AhciHba::kCmdAtapi | AhciHba::kCmdDlae;
        fuzz::Check((cmd & kBorrowed) == (o.cmd_bits & kBorrowed),
                    "PxCMD " + hex(cmd) + " without the ATAPI/DLAE bits its owner set (" + hex(o.cmd_bits) + ") on " +
                        where);
      }
      // ST back where it was, unless CR never cleared or the device is
      // busy: then nothing may set it again. After Stop's last-resort HBA
      // reset (which resets the devices too) the engine stays off: its owner
      // starts it as after any stop.
      const bool busy = (c.hba.PortRegister(port, AhciHba::kPxTfd) & 0x88) != 0;
      // A CR that lingers after ST is cleared (slow, frozen, or one only a
      // COMRESET stops) may still have been set when the port was given
      // back, and cleared since: ST then stayed clear, as it must.
      const sim::PortConfig& pc = c.hba.Config(port);
      const bool cr_lingers = pc.cr_delay >= kStopsInTime || pc.cr_frozen || pc.cr_needs_comreset;
      if (o.st && !hba_reset && !cr_lingers) {
        fuzz::Check((cmd & (AhciHba::kCmdSt | AhciHba::kCmdCr)) != 0 || busy,
                    "the engine not started again on " + where);
      } else if (!o.st) {
        fuzz::Check((cmd & AhciHba::kCmdSt) == 0, "the engine started on " + where);
      }
      fuzz::Check(en == o.fbs, "PxFBS.EN not as its owner left it on " + where);
      // An HBA reset (Stop's last resort) ends the device's queued command
      // with it: no one can put that tag back.
      if (!hba_reset) {
        fuzz::Check((c.hba.PortRegister(port, AhciHba::kPxSact) & o.tags) == o.tags,
                    "the owner's NCQ tag gone on " + where);
      }
      check_registers();
      return;
    }
    // Each base on its own: the owner's, or the driver's live area (on a
    // port that would not rest; an owner may have moved the other base
    // since).
    const void* host = nullptr;
    const uint64_t clb = pair(port, AhciHba::kPxClb, AhciHba::kPxClbu);
    const uint64_t fb = pair(port, AhciHba::kPxFb, AhciHba::kPxFbu);
    auto drivers = [&](uint64_t base) { return !o.Covers(base) && c.pci.DeviceToHost(base, &host); };
    if ((clb != o.clb && !drivers(clb)) || (fb != o.fb && !drivers(fb))) {
      const char* which = clb == o.clb ? "the FIS base" : fb == o.fb ? "the command-list base" : "both bases";
      fuzz::Finding(std::string(which) + " neither the driver's live area nor what its owner set (bases " + hex(clb) +
                    "/" + hex(fb) + ", the owner's " + hex(o.clb) + "/" + hex(o.fb) + ") on " + where);
    }
    // Switching on over the driver's FIS area is the driver's doing only
    // where the owner did not turn it on itself: an owner that moved only
    // its list may turn it on over a FIS base it takes for its own, which
    // the driver gives back at its next request or at Stop.
    fuzz::Check(fb == o.fb || !en || o.fbs, "FBS on with the driver's FIS area on " + where);
    check_registers();
  };
  // The owner's own command on its own list, where its port can run one:
  // a disk whose link came up, with no fault drawn that keeps commands from
  // ending, and FISes within seconds. It must end with the disk's data in
  // the owner's buffer; its interrupt status stays pending for the owner.
  constexpr uint64_t kOwnLba = 40;  // past the platform's bad sectors
  auto own_command_runs = [&](unsigned port) {
    const sim::PortConfig& pc = c.hba.Config(port);
    auto* disk = c.hba.DeviceAs<sim::AtaDisk>(port);
    // Not where CAP claims more (command slots, say) than the HBA has.
    if (lied || !scribbles.empty() || disk == nullptr || disk->fail_if || !owners[port]->link_up ||
        hba_config.extra_cap != 0)
      return false;
    if (pc.link_det != 3 || pc.fr_frozen || pc.cr_frozen || pc.never_complete || pc.bsy_stuck ||
        pc.link_drops_on_command || pc.cr_needs_comreset)
      return false;
    for (uint64_t delay : {pc.fr_delay, pc.cr_delay, pc.command_latency, pc.block_latency, pc.completion_delay,
                           pc.signature_delay, pc.link_delay, pc.comreset_link_delay, pc.clo_delay,
                           hba_config.ending_lag}) {
      if (delay > 1000000) return false;  // ~0.28 s
    }
    return true;
  };
  auto run_own_command = [&](unsigned port, unsigned round) {
    if (!owners[port] || !own_command_runs(port) || !holds_owners(port)) return;
    own_command_ran[port] = true;
    auto* disk = c.hba.DeviceAs<sim::AtaDisk>(port);
    const auto result = owners[port]->RunOwnCommand(kOwnLba, disk->ReadMedium(kOwnLba, 1));
    TRACE("owner of port %u: its own command after round %u: %d\n", port, round, static_cast<int>(result));
    fuzz::Check(result != fuzz::PortOwner::OwnCommand::kFailed,
                "the owner's own command on port " + std::to_string(port) + " did not run on its own list (round " +
                    std::to_string(round) + ", PxCMD " + hex(c.hba.PortRegister(port, AhciHba::kPxCmd)) + ", PxSSTS " +
                    hex(c.hba.PortRegister(port, AhciHba::kPxSsts)) + ")");
  };
  // The steps other firmware takes between the driver's calls; its own
  // waits pass virtual time.
  auto owners_step = [&](unsigned round) {
    for (unsigned port = 0; port < kFuzzPorts; ++port) {
      if (!owners[port]) continue;
      TRACE("owner of port %u before its step %u: PxCMD %08x, bases %s\n", port, owner_plan.Step(round, port),
            c.hba.PortRegister(port, AhciHba::kPxCmd), holds_owners(port) ? "its own" : "not its own");
      const bool held = !holds_owners(port);
      switch (owner_plan.Step(round, port)) {
        case kStay: break;
        case kStop: owners[port]->Stop(); break;
        case kRepoint:
          owners[port]->Repoint(extras.present ? extras.Moving(port) : owner_plan.moves);
          break;
        case kRestart: owners[port]->Restart(); break;
      }
      if (held && holds_owners(port)) enables_owed[port] = true;
      if (round < kOwnerRounds - 1 && extras.OwnCommandAfter(round, port)) run_own_command(port, round);
    }
  };
  auto owner_acting = [&] {
    for (const auto& o : owners) {
      if (o && o->acting) return true;
    }
    return false;
  };

  auto check_ports = [&](const char* after) {
    if (lied) return;
    for (unsigned port = 0; port < kFuzzPorts; ++port) {
      if (((hba_config.ports_implemented >> port) & 1) == 0) continue;
      check_owned(port, after);
      if (!owners[port] && stops_in_time(port) && !at_rest(port)) {
        fuzz::Finding("port " + std::to_string(port) + " not at rest after " + after + " (PxCMD " +
                      std::to_string(c.hba.PortRegister(port, AhciHba::kPxCmd)) + ")");
      }
      // A COMRESET always ends: DET goes back to 0.
      if ((c.hba.PortRegister(port, AhciHba::kPxSctl) & 0xF) != 0) {
        fuzz::Finding("port " + std::to_string(port) + " left with PxSCTL.DET " +
                      std::to_string(c.hba.PortRegister(port, AhciHba::kPxSctl) & 0xF) + " after " + after);
      }
      fuzz::CheckRunningPortOnLiveMemory(c, port, after);
      // A port a request left running keeps the bases it had then, also
      // once it comes to rest by itself.
      if (!at_rest(port)) foreign[port] = false;
      if (foreign[port]) fuzz::CheckForeignBases(c.hba, port);
    }
  };

  // COMRESETs sent per port (by anyone: each frees a CR that needs one),
  // and the driver's writes to each port's registers.
  std::array<unsigned, kFuzzPorts> comresets{};
  std::array<uint64_t, kFuzzPorts> driver_writes{};
  std::array<uint64_t, kFuzzPorts> tfd_reads{};
  c.hba.on_write = [&](uint32_t offset, uint32_t& value) {
    if (offset < 0x100) return true;
    unsigned port = (offset - 0x100) / 0x80;
    if (port >= kFuzzPorts) return true;
    if ((offset - 0x100) % 0x80 == AhciHba::kPxSctl && (value & 0xF) == 1) ++comresets[port];
    if (!owner_acting()) {
      ++driver_writes[port];
      enables_owed[port] = false;
    }
    return true;
  };
  // An honest port: a disk that fails nothing, on an HBA that neither lies
  // nor scribbles, with every delay within tens of milliseconds, no
  // frozen or COMRESET-only engine, nothing lost or cut short, and a
  // glimpse of PxTFD (if any) with BSY set. A PIO data-in request there,
  // with a Timeout that covers those delays, must succeed, report an
  // ending status without BSY, DRQ or ERR (unless the device left DRQ in
  // E_Status with no D2H FIS in time to say otherwise), and take no longer
  // than the delays plus the driver's short waits.
  constexpr uint64_t kShort = 100000;     // ~28 ms
  constexpr uint64_t kPromptLink = 20000;  // ~6 ms, inside discovery's 10 ms wait for the link
  auto honest = [&](unsigned port) -> bool {
    if (lied || !scribbles.empty() || port >= served || platform.bad_sector != 0 || platform.d2h_lost || owners[port])
      return false;
    const sim::PortConfig& pc = configs[port];
    auto* disk = c.hba.DeviceAs<sim::AtaDisk>(port);
    if (disk == nullptr || disk->fail_if) return false;
    // A CR that needs a COMRESET is honest once one has freed it.
    if (pc.link_det != 3 || pc.fr_frozen || pc.cr_frozen || pc.never_complete || pc.bsy_stuck ||
        pc.short_transfer != 0 || pc.link_drops_on_command || pc.d2h_lost || (pc.cr_needs_comreset && comresets[port] == 0))
      return false;
    if (pc.tfd_glimpse != 0 && (pc.tfd_glimpse & 0x80) == 0) return false;
    if (freeze.command != 0 && freeze.port == port) return false;
    for (uint64_t delay : {pc.fr_delay, pc.cr_delay, pc.clo_delay, pc.command_latency, pc.block_latency,
                           pc.completion_delay, hba_config.ending_lag}) {
      if (delay > kShort) return false;
    }
    return true;
  };
  auto honest_ticks = [&](unsigned port) {
    const sim::PortConfig& pc = configs[port];
    const uint64_t blocks = platform.four_sector_requests ? 5 : 2;
    return 2 * (pc.fr_delay + pc.cr_delay) + pc.clo_delay + pc.command_latency + blocks * pc.block_latency +
           pc.completion_delay + hba_config.ending_lag + 20 * sim::VirtualClock::kTicksPerSecond / 1000;
  };
  // The D2H FIS that ends a data-in whose E_Status keeps DRQ may come later
  // than the driver's grace for it: the status block then shows DRQ.
  const bool drq_may_show = hba_config.e_status_keeps_drq &&
                            (!hba_config.pio_in_ends_with_d2h ||
                             (hba_config.ci_clears_before_fis && hba_config.ending_lag > 1500));
  // The model flags what real hardware would punish; with registers that
  // tell the truth, the driver is to blame for every such line but a
  // host-bus error a scribbled PRD byte count or FIS may cause, and the
  // engine started while a command list override was still at work (one
  // that does not finish within the request's Timeout), or over BSY or DRQ
  // after an override that CAP claims (an extra SCLO bit) and the HBA
  // ignores. ST set over BSY or DRQ with no override at all is the driver's.
  const bool clo_ignored = (hba_config.extra_cap & (1u << 24)) != 0 && !hba_config.sclo;
  auto check_strictness = [&](const char* after) {
    if (lied) return;
    for (const std::string& error : c.hba.StrictnessErrors()) {
      if (error.find("host-bus error") != std::string::npos && !scribbles.empty()) continue;
      if (error.find("ST set before CLO has cleared") != std::string::npos) continue;
      if (clo_ignored && error.find("ST set while PxTFD shows BSY or DRQ") != std::string::npos) continue;
      fuzz::Finding(std::string("HBA strictness after ") + after + ": " + error);
    }
  };

  // The platform's faults for Start; what Start does not meet is called off.
  if (platform.claim_held) {
    VOID* interface = nullptr;
    fuzz::Check(board.fw.SystemTable()->BootServices->OpenProtocol(
                    c.handle, const_cast<EFI_GUID*>(&kIdeControllerInitProtocolGuid), &interface,
                    board.fw.NewImageHandle(), c.handle, EFI_OPEN_PROTOCOL_BY_DRIVER) == EFI_SUCCESS,
                "another driver's claim could not be made");
  }
  if (platform.failing_open != 0) board.fw.FailCall("OpenProtocol", platform.failing_open, EFI_UNSUPPORTED);
  if (platform.failing_install != 0) {
    board.fw.FailCall("InstallMultipleProtocolInterfaces", platform.failing_install, EFI_OUT_OF_RESOURCES);
  }
  uint64_t accesses_before = c.pci.MmioReads() + c.pci.MmioWrites();
  // A port whose frozen engine outlived Stop's HBA reset: the HBA may still
  // post a FIS there, which turning bus mastering off refuses.
  bool runs_after_stop = false;
  EFI_STATUS started = board.Start(c);
  TRACE("served %u, implemented %x, sclo %d, fbss %d, CAP %08x: Start %llx\n", served, hba_config.ports_implemented,
        hba_config.sclo, hba_config.fbss, c.hba.Peek(AhciHba::kCap), static_cast<unsigned long long>(started));
  board.fw.FailCall("OpenProtocol", 0, EFI_SUCCESS);
  board.fw.FailCall("InstallMultipleProtocolInterfaces", 0, EFI_SUCCESS);
  check_strictness("Start");
  if (platform.claim_held) {
    fuzz::Check(started != EFI_SUCCESS, "Start succeeded on a controller another driver holds");
    fuzz::Check(c.pci.MmioReads() + c.pci.MmioWrites() == accesses_before,
                "Start touched the HBA of a controller another driver holds");
  }
  // A Start that fails leaves the ports as Stop would (but for bases).
  if (started != EFI_SUCCESS) check_ports("a failed Start");
  // Ports beyond the served count are never touched.
  for (unsigned port = served; port < kFuzzPorts; ++port) {
    fuzz::Check(c.hba.CommandCount(port) == 0 && c.hba.PortRegister(port, AhciHba::kPxFb) == 0 &&
                    c.hba.PortRegister(port, AhciHba::kPxClb) == 0,
                "port " + std::to_string(port) + " beyond the served count was touched");
  }
  if (started == EFI_SUCCESS) {
    EFI_ATA_PASS_THRU_PROTOCOL* ata = c.Ata(board.fw);
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi = c.Scsi(board.fw);
    // Start goes on without the SCSI pass-thru if installing it (the first
    // install) fails.
    fuzz::Check(ata != nullptr && (scsi != nullptr || platform.failing_install == 1),
                "pass-thru protocols missing after Start");
    check_ports("Start");
    // A disk with plain IDENTIFY data on an honest port is found, where the
    // HBA's CAP has no bits beyond the model's, the link and the signature
    // come within the driver's waits, and the engine stops without a
    // COMRESET (which takes the link down under the next command). Not
    // where IDENTIFY DEVICE left DRQ in PxTFD for good (no D2H FIS after PIO
    // data-in) and no command list override clears it: SET FEATURES, the
    // next command, can never be sent there.
    const bool drq_blocks = (hba_config.e_status_keeps_drq || hba_config.tfd_from_pio_status) &&
                            !hba_config.pio_in_ends_with_d2h && !hba_config.sclo;
    auto findable = [&](unsigned port) {
      if (drq_blocks || hba_config.extra_cap != 0 || !honest(port)) return false;
      const sim::PortConfig& pc = configs[port];
      return !pc.cr_needs_comreset && pc.link_delay <= kPromptLink && pc.signature_delay <= kShort &&
             c.hba.DeviceAs<sim::AtaDisk>(port)->Config().identify_overrides.empty();
    };
    std::array<bool, kFuzzPorts> found{};
    for (UINT16 port = 0xFFFF; ata->GetNextPort(ata, &port) == EFI_SUCCESS;) {
      if (port < kFuzzPorts) found[port] = true;
    }
    for (unsigned port = 0; port < kFuzzPorts; ++port) {
      if (findable(port)) fuzz::Check(found[port], "the disk on honest port " + std::to_string(port) + " was not found");
    }
    for (unsigned port = 0; port < kFuzzPorts && platform.d2h_lost; ++port) {
      if (((hba_config.ports_implemented >> port) & 1) != 0) c.hba.Config(port).d2h_lost = true;
    }
    // Other firmware takes the ports the owners section gives it; CR or FR
    // sticks once it has started them, where the input says so.
    resets_when_owned = c.hba.ResetCount();
    for (unsigned port = 0; port < kFuzzPorts; ++port) {
      const uint8_t setup = owner_plan.setup[port];
      if ((setup & kOwn) == 0 || ((hba_config.ports_implemented >> port) & 1) == 0) continue;
      owners[port] = std::make_unique<fuzz::PortOwner>(c, port);
      if (!owners[port]->Take((setup & kOwnFre) != 0, (setup & kOwnSt) != 0, (setup & kOwnFbs) != 0,
                              (setup & kOwnNcq) != 0)) {
        owners[port].reset();
        continue;
      }
      if (extras.present) {
        // The owner's interrupt enables: the events it waits for.
        constexpr uint32_t kOwnerIe = AhciHba::kIsDhrs | AhciHba::kIsPss | AhciHba::kIsDps | AhciHba::kIsPcs |
                                      AhciHba::kIsPrcs | AhciHba::kIsOfs | AhciHba::kIsHbfs | AhciHba::kIsTfes;
        const uint8_t r = extras.registers[port];
        uint32_t cmd_bits = 0;
        if ((r & kRegAtapi) != 0) cmd_bits |= AhciHba::kCmdAtapi;
        if ((r & kRegDlae) != 0) cmd_bits |= AhciHba::kCmdDlae;
        if ((r & kRegAlpe) != 0) cmd_bits |= AhciHba::kCmdAlpe;
        if ((r & kRegAsp) != 0) cmd_bits |= 1u << 27;
        if ((r & kRegPma) != 0) cmd_bits |= 1u << 17;
        // Link control: no partial or slumber, Gen 2 at most.
        const uint32_t sctl = (r & kRegSctl) != 0 ? 0x320 : c.hba.PortRegister(port, AhciHba::kPxSctl);
        owners[port]->SetRegisters((r & kRegIe) != 0 ? kOwnerIe : 0, cmd_bits, sctl, (r & kRegGhcIe) != 0);
      } else {
        owners[port]->Note();
      }
      sim::PortConfig& pc = c.hba.Config(port);
      slow_cr_armed[port] = (setup & kOwnCrSlow) != 0;
      pc.cr_frozen |= (setup & kOwnCrStuck) != 0;
      pc.fr_frozen |= (setup & kOwnFrStuck) != 0;
      configs[port].cr_frozen = pc.cr_frozen;
      configs[port].fr_frozen = pc.fr_frozen;
      engine_frozen |= pc.cr_frozen || pc.fr_frozen;
      TRACE("owner of port %u: PxCMD %08x PxSACT %x PxFBS %x\n", port, c.hba.PortRegister(port, AhciHba::kPxCmd),
            c.hba.PortRegister(port, AhciHba::kPxSact), c.hba.PortRegister(port, AhciHba::kPxFbs));
    }
    check_strictness("the owners took their ports");
    oracle = std::make_unique<sim::SharingOracle>(c);
    for (const auto& o : owners) {
      if (o) oracle->AddOwner(o.get());
    }
    // With owners and registers that tell the truth: the driver's PxTFD
    // reads, per port (a refused request reads none).
    bool owned_any = false;
    for (const auto& o : owners) owned_any |= o != nullptr;
    if (owned_any && liar.lies.empty()) {
      c.hba.on_read = [&tfd_reads](uint32_t offset, uint32_t&) {
        if (offset >= 0x100 && (offset - 0x100) % 0x80 == AhciHba::kPxTfd && (offset - 0x100) / 0x80 < kFuzzPorts) {
          ++tfd_reads[(offset - 0x100) / 0x80];
        }
      };
    }
    // Other firmware's bases (above 4 GiB) on every other port at rest; a
    // request must give them back, and must not rewrite them on a port left
    // running.
    for (unsigned port = 0; port < kFuzzPorts && hba_config.s64a; ++port) {
      if (((hba_config.ports_implemented >> port) & 1) == 0 || !at_rest(port) || owners[port]) continue;
      fuzz::SetForeignBases(c.hba, port);
      foreign[port] = true;
    }
    unsigned request = 0;
    for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0 && in.remaining_bytes() > 0; --n) {
      const unsigned round = request++;
      uint64_t timeout = fuzz::DrawTimeout(in);
      uint8_t port = in.ConsumeIntegralInRange<uint8_t>(0, kFuzzPorts - 1);
      // A port whose owner has an NCQ tag outstanding (and nothing in PxCI)
      // is refused untouched.
      const bool tag_outstanding = owners[port] && !lied && holds_owners(port) &&
                                   (c.hba.PortRegister(port, AhciHba::kPxCmd) & AhciHba::kCmdSt) != 0 &&
                                   c.hba.PortRegister(port, AhciHba::kPxSact) != 0 &&
                                   c.hba.PortRegister(port, AhciHba::kPxCi) == 0;
      const uint64_t writes_before = driver_writes[port];
      const uint64_t tfd_reads_before = tfd_reads[port];
      // Each owner's pending interrupt status stays as it was across the
      // driver's call, and no bit of the driver's own command is left on a
      // port given back: not across an HBA reset (which clears PxIS), nor
      // a port reset of the driver's (whose link events are the HBA's to
      // report). PCS and PRCS follow the link's own events (an owner's port
      // reset coming back), so of those only the pending ones must stay. A
      // port the driver held before the call is not judged: what is pending
      // there is its own command's.
      std::array<uint32_t, kFuzzPorts> is_before{};
      std::array<bool, kFuzzPorts> owners_before{};
      const auto comresets_before = comresets;
      const uint64_t resets_before_call = c.hba.ResetCount();
      for (unsigned p = 0; p < kFuzzPorts; ++p) {
        if (!owners[p]) continue;
        is_before[p] = c.hba.PortRegister(p, AhciHba::kPxIs);
        // A command of the owner's own still out may end during the call
        // and set its status bits: not the driver's.
        owners_before[p] = holds_owners(p) && c.hba.PortRegister(p, AhciHba::kPxCi) == 0 &&
                           !c.hba.CommandInFlight(p) && !own_command_ran[p];
        own_command_ran[p] = false;
      }
      auto check_interrupts = [&](const char* what) {
        if (lied || c.hba.ResetCount() != resets_before_call) return;
        constexpr uint32_t kLink = AhciHba::kIsPcs | AhciHba::kIsPrcs;
        for (unsigned p = 0; p < kFuzzPorts; ++p) {
          if (!owners[p] || comresets[p] != comresets_before[p] || !owners_before[p] || !holds_owners(p) ||
              c.hba.Config(p).link_drops_on_command)
            continue;
          const uint32_t is = c.hba.PortRegister(p, AhciHba::kPxIs);
          if ((is & ~kLink) != (is_before[p] & ~kLink) || (is_before[p] & kLink & ~is) != 0) {
            fuzz::Finding("PxIS " + hex(is) + " after " + what + ", " + hex(is_before[p]) +
                          " pending before it, on other firmware's port " + std::to_string(p));
          }
        }
      };
      auto check_refused = [&](const char* what) {
        if (!tag_outstanding) return;
        fuzz::Check(driver_writes[port] == writes_before,
                    std::string(what) + " wrote a register of port " + std::to_string(port) +
                        ", which has an NCQ tag outstanding");
        fuzz::Check(tfd_reads[port] == tfd_reads_before,
                    std::string(what) + " read PxTFD of port " + std::to_string(port) +
                        ", which has an NCQ tag outstanding");
      };
      auto after_request = [&] {
        owners_step(round);
        judge("an owner's step");
        check_strictness("an owner's step");
      };
      // Data-in lands on a fill no sector holds (a sector of one repeated
      // byte), so a buffer left untouched shows; data-out is a pattern of
      // its own.
      constexpr uint8_t kUntouched = 0xA5;
      fuzz::ExactBuffer buffer(2048, 0, kUntouched);
      const uint32_t sectors = platform.four_sector_requests ? 4 : 1;
      if (in.ConsumeBool()) {
        constexpr uint8_t kCommands[] = {0xEC, 0x25, 0x20, 0x35, 0xE7, 0xC8};
        EFI_ATA_COMMAND_BLOCK acb{};
        acb.AtaCommand = in.PickValueInArray(kCommands);
        acb.AtaDeviceHead = 0x40;
        acb.AtaSectorCount = static_cast<UINT8>(sectors);
        EFI_ATA_STATUS_BLOCK asb{};
        EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
        packet.Asb = &asb;
        packet.Acb = &acb;
        packet.Timeout = timeout;
        packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES;
        switch (acb.AtaCommand) {
          case 0xEC:
          case 0x20:
            packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN;
            packet.InDataBuffer = buffer.data();
            packet.InTransferLength = acb.AtaCommand == 0xEC ? 512 : 512 * sectors;
            break;
          case 0x25:
          case 0xC8:
            packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN;
            packet.InDataBuffer = buffer.data();
            packet.InTransferLength = 512 * sectors;
            break;
          case 0x35:
            packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT;
            packet.OutDataBuffer = buffer.data();
            packet.OutTransferLength = 512 * sectors;
            for (unsigned i = 0; i < buffer.size(); ++i) buffer.data()[i] = static_cast<uint8_t>(i * 29 + round * 61 + 7);
            break;
          default:
            packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA;
            break;
        }
        // A device an earlier request left busy keeps the HBA from sending
        // anything, unless a command list override clears its BSY.
        bool device_idle = (c.hba.PortRegister(port, AhciHba::kPxTfd) & 0x88) == 0 || hba_config.sclo;
        bool was_at_rest = at_rest(port);
        uint64_t began = sim::Clock().Now();
        if (oracle) oracle->BeginCall(port);
        EFI_STATUS status = board.Timed(fuzz::RequestBudget(timeout), "ATA PassThru",
                                        [&] { return ata->PassThru(ata, port, 0, &packet, nullptr); });
        if (oracle) oracle->EndCall();
        judge("an ATA request");
        TRACE("ATA %02x on port %u, Timeout %llu: %llx after %.3f s\n", acb.AtaCommand, port,
              static_cast<unsigned long long>(timeout), static_cast<unsigned long long>(status),
              static_cast<double>(sim::Clock().Now() - began) / sim::VirtualClock::kTicksPerSecond);
        uint64_t took = sim::Clock().Now() - began;
        check_ports("an ATA request");
        check_strictness("an ATA request");
        check_refused("an ATA request");
        check_interrupts("an ATA request");
        // The data oracle: a request that succeeds moved the device's data.
        // Any other status leaves the claim open.
        auto* disk = c.hba.DeviceAs<sim::AtaDisk>(port);
        if (status == EFI_SUCCESS && !lied && scribbles.empty() && disk != nullptr) {
          const uint64_t lba = acb.AtaSectorNumber | uint64_t{acb.AtaCylinderLow} << 8 |
                               uint64_t{acb.AtaCylinderHigh} << 16;
          std::vector<uint8_t> device;
          if (acb.AtaCommand == 0xEC) {
            for (uint16_t word : disk->IdentifyWords()) {
              device.push_back(static_cast<uint8_t>(word));
              device.push_back(static_cast<uint8_t>(word >> 8));
            }
          } else if (acb.AtaCommand == 0x20 || acb.AtaCommand == 0x25 || acb.AtaCommand == 0xC8 ||
                     acb.AtaCommand == 0x35) {
            device = disk->ReadMedium(lba, sectors);
          }
          for (size_t i = 0; i < device.size(); ++i) {
            if (device[i] == buffer.data()[i]) continue;
            fuzz::Finding(std::string("EFI_SUCCESS for ATA ") + hex(acb.AtaCommand) + " on port " +
                          std::to_string(port) + (acb.AtaCommand == 0x35 ? ": the device holds " : ": the buffer holds ") +
                          hex(acb.AtaCommand == 0x35 ? device[i] : buffer.data()[i]) + " at byte " + std::to_string(i) +
                          ", not " + hex(acb.AtaCommand == 0x35 ? buffer.data()[i] : device[i]) + " (status block " +
                          hex(asb.AsbStatus) + "/" + hex(asb.AsbError) + ", count " + hex(asb.AsbSectorCount) + ")");
          }
        }
        if (tag_outstanding && found[port]) {
          fuzz::Check(status == EFI_NOT_READY, "an ATA request on port " + std::to_string(port) +
                                                   " with an NCQ tag outstanding returned " + std::to_string(status));
          static constexpr EFI_ATA_STATUS_BLOCK kZero{};
          fuzz::Check(std::memcmp(&asb, &kZero, sizeof(asb)) == 0, "EFI_NOT_READY with a status block filled in");
        }
        bool pio_in = acb.AtaCommand == 0xEC || acb.AtaCommand == 0x20;
        if (pio_in && honest(port) && device_idle && status != EFI_INVALID_PARAMETER &&
            fuzz::PollsFor(timeout) * fuzz::PollTicks(100) > 2 * honest_ticks(port)) {
          fuzz::Check(status == EFI_SUCCESS, "PIO data-in on an honest port failed: " + std::to_string(status));
          fuzz::Check(drq_may_show || (asb.AsbStatus & 0x89) == 0,
                      "PIO data-in on an honest port ended with status " + std::to_string(asb.AsbStatus));
          fuzz::Check(took <= honest_ticks(port), "PIO data-in on an honest port took " + std::to_string(took) +
                                                      " ticks, more than its " + std::to_string(honest_ticks(port)));
        }
        // A device error the registers told the truth about shows ERR in
        // the ending status, wherever the driver found it (a port left
        // running that cannot be borrowed fails without any command).
        if (status == EFI_DEVICE_ERROR && !lied && scribbles.empty() && was_at_rest) {
          fuzz::Check((asb.AsbStatus & 0x01) != 0,
                      "a device error reported with ending status " + std::to_string(asb.AsbStatus));
        }
      } else {
        constexpr std::array<uint8_t, 12> kCdbs[] = {
            {0x12, 0, 0, 0, 36},                // INQUIRY
            {0x28, 0, 0, 0, 0, 0, 0, 0, 1},     // READ(10), one block
            {0x00},                             // TEST UNIT READY
            {0x25},                             // READ CAPACITY
        };
        std::array<uint8_t, 12> cdb = in.PickValueInArray(kCdbs);
        uint8_t target[TARGET_MAX_BYTES];
        std::memset(target, 0xFF, sizeof(target));
        target[0] = port;
        target[1] = 0;
        EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
        packet.Timeout = timeout;
        packet.Cdb = cdb.data();
        packet.CdbLength = cdb[0] == 0x28 || cdb[0] == 0x25 ? 10 : 6;
        packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
        if (cdb[0] != 0x00) {
          packet.InDataBuffer = buffer.data();
          packet.InTransferLength = cdb[0] == 0x12 ? 36 : cdb[0] == 0x25 ? 8 : 2048;
        }
        if (scsi == nullptr) {
          after_request();
          continue;
        }
        if (oracle) oracle->BeginCall(port);
        EFI_STATUS status = board.Timed(fuzz::RequestBudget(timeout), "SCSI PassThru",
                                        [&] { return scsi->PassThru(scsi, target, 0, &packet, nullptr); });
        if (oracle) oracle->EndCall();
        judge("a SCSI request");
        TRACE("SCSI %02x on port %u, Timeout %llu: %llx\n", cdb[0], port, static_cast<unsigned long long>(timeout),
              static_cast<unsigned long long>(status));
        check_ports("a SCSI request");
        check_strictness("a SCSI request");
        check_refused("a SCSI request");
        check_interrupts("a SCSI request");
        // A READ(10) that succeeds holds the first blocks' bytes, as many as
        // the driver says moved.
        auto* cd = c.hba.DeviceAs<sim::AtapiCdrom>(port);
        if (status == EFI_SUCCESS && cdb[0] == 0x28 && packet.HostAdapterStatus == 0 && packet.TargetStatus == 0 &&
            !lied && scribbles.empty() && cd != nullptr) {
          fuzz::Check(packet.InTransferLength <= 2048, "READ(10) reported more bytes than its buffer holds");
          for (uint32_t i = 0; i < packet.InTransferLength; ++i) {
            if (buffer.data()[i] == cd->Image()[i]) continue;
            fuzz::Finding("EFI_SUCCESS for READ(10) on port " + std::to_string(port) + " with " +
                          std::to_string(packet.InTransferLength) + " bytes reported: the buffer holds " +
                          hex(buffer.data()[i]) + " at byte " + std::to_string(i) + ", not " + hex(cd->Image()[i]));
          }
        }
      }
      after_request();
    }
    if (platform.stop_attributes_fail) {
      c.pci.FailAttributeAt(EfiPciIoAttributeOperationSupported, 1, EFI_DEVICE_ERROR);
    }
    const uint64_t resets_before_stop = c.hba.ResetCount();
    if (oracle) oracle->BeginCall(sim::SharingOracle::kAnyPort);
    fuzz::Check(board.Stop(c) == EFI_SUCCESS, "Stop failed");
    if (oracle) oracle->EndCall();
    judge("Stop");
    TRACE("Stop: %llu HBA reset(s)\n", static_cast<unsigned long long>(c.hba.ResetCount() - resets_before_stop));
    if (!lied) {
      // Whatever it took (the HBA reset included), every port rests but one
      // whose frozen engine outlives the reset, and that one still has the
      // memory its bases point at; an HBA reset that completed left AHCI
      // mode on.
      for (unsigned port = 0; port < kFuzzPorts; ++port) {
        bool implemented = ((hba_config.ports_implemented >> port) & 1) != 0;
        const sim::PortConfig* pc = implemented ? &c.hba.Config(port) : nullptr;
        if (pc != nullptr && pc->frozen_through_hba_reset && (pc->cr_frozen || pc->fr_frozen)) {
          runs_after_stop |= !at_rest(port);
          fuzz::CheckRunningPortOnLiveMemory(c, port, "Stop");
          continue;
        }
        if (owners[port]) {
          // Stop is the driver's last chance to give the enables back.
          enables_owed[port] = false;
          check_owned(port, "Stop");
          continue;
        }
        fuzz::Check(at_rest(port), "port " + std::to_string(port) + " not at rest after Stop");
      }
      check_strictness("Stop");
    uint32_t ghc = c.hba.Peek(AhciHba::kGhc);
      fuzz::Check((ghc & 1) != 0 || (ghc & (1u << 31)) != 0, "GHC.AE clear after Stop");
    }
  }

  // Other firmware goes on with its ports after Stop (bus mastering on, as
  // its own driver has it): whatever it restarts must land in live memory.
  bool owned = false;
  for (const auto& o : owners) owned |= o != nullptr;
  const uint64_t stray_before = c.pci.HostBusErrors();
  if (owned) {
    c.pci.SetCurrentAttributes(c.pci.CurrentAttributes() | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER);
    owners_step(kOwnerRounds - 1);
  }

  // Whatever the hardware still has pending happens now, after Stop has
  // released the driver's memory.
  // In steps: an event the HBA schedules from another (a link back from a
  // port reset, then its signature) counts from when the first ran.
  for (int step = 0; step < 60; ++step) sim::Clock().Advance(sim::VirtualClock::kTicksPerSecond / 2);
  // By then every owner's device whose link was up has it up again (a
  // port reset's link has come back), and an owner whose port can run a
  // command runs its own on its own list.
  for (unsigned port = 0; port < kFuzzPorts && !lied; ++port) {
    // A link that takes longer than that to come back after a port reset
    // is not judged.
    const sim::PortConfig& pc = c.hba.Config(port);
    constexpr uint64_t kLinkBackWithin = 25 * sim::VirtualClock::kTicksPerSecond;
    if (!owners[port] || !owners[port]->link_up || pc.link_drops_on_command ||
        pc.link_delay + pc.comreset_link_delay > kLinkBackWithin)
      continue;
    const uint32_t ssts = c.hba.PortRegister(port, AhciHba::kPxSsts);
    fuzz::Check((ssts & 0xF) == 3, "the link of other firmware's port " + std::to_string(port) +
                                       " not up after Stop (PxSSTS " + hex(ssts) + ", PxCMD " +
                                       hex(c.hba.PortRegister(port, AhciHba::kPxCmd)) + ")");
    run_own_command(port, kOwnerRounds);
  }
  if (owned && !lied && scribbles.empty()) {
    fuzz::Check(c.pci.HostBusErrors() == stray_before,
                "the HBA reached memory no live mapping covers after Stop, with other firmware's ports going on" +
                    (c.hba.StrictnessErrors().empty() ? std::string() : ": " + c.hba.StrictnessErrors().back()));
  }
  judge("the time after Stop");
  oracle.reset();
  for (auto& o : owners) o.reset();

  fuzz::Check(board.fw.PoolLive() == 0, "pool blocks left: " + std::to_string(board.fw.PoolLive()));
  // A port that never comes to rest keeps the DMA areas for good (the HBA
  // may still write there); a port whose registers lie may look like one.
  if (!lied && !engine_frozen) {
    fuzz::Check(c.pci.PagesLive() == 0, "DMA pages left");
    fuzz::Check(c.pci.MappingsLive() == 0, "mappings left");
  }
  fuzz::Check(board.fw.OpenCount(c.handle, kIdeControllerInitProtocolGuid, board.image) == 0,
              "claim on the controller still held");
  fuzz::Check(!board.fw.HasProtocol(c.handle, kAtaPassThruProtocolGuid) &&
                  !board.fw.HasProtocol(c.handle, kExtScsiPassThruProtocolGuid),
              "a pass-thru protocol is still installed");
  fuzz::Check(board.fw.Errors().empty(), "firmware misuse: " +
                                             (board.fw.Errors().empty() ? std::string() : board.fw.Errors().front()));
  for (const std::string& error : c.pci.Errors()) {
    // An HBA whose registers lied may have kept FIS receive on behind the
    // driver's back, and may write memory even after bus mastering is off.
    bool excused = error.find("host-bus") != std::string::npos || (lied && error.rfind("DMA ", 0) == 0) ||
                   (runs_after_stop && error.find("bus mastering is off") != std::string::npos);
    if (!excused) fuzz::Finding("PCI I/O misuse: " + error);
  }
  if (!lied && !engine_frozen) {
    fuzz::Check(c.pci.HostBusErrors() == 0, "the HBA reached memory outside every live mapping");
    for (unsigned port = 0; port < kFuzzPorts && !owned; ++port) {
      fuzz::Check((c.hba.PortRegister(port, AhciHba::kPxCmd) & AhciHba::kCmdSt) == 0,
                  "port " + std::to_string(port) + " left with its engine started");
    }
  }
  return 0;
}
