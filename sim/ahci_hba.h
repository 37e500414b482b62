// SPDX-License-Identifier: BSD-2-Clause-Patent
// A simulated AHCI 1.3.1 host bus adapter behind BAR 5, with SATA devices on
// its ports (sim/sata_device.h, sim/ata_disk.h, sim/atapi_cdrom.h). Host only.
//
// It works the way an HBA does, not the way the driver expects: it reaches
// host memory only through the PCI function's bus-master view (DmaSpace, in
// device addresses), decodes the command list, command tables, PRD tables and
// FISes from raw little-endian bytes, and finishes commands in virtual time
// (VirtualClock events), so a driver that polls memory sees FISes arrive
// while it polls the PM timer.
//
// Typical use:
//     sim::AhciHba hba(pci, sim::Clock(), {.ports_implemented = 0b101});
//     hba.Attach(0, std::make_unique<sim::AtaDisk>());
//     hba.Attach(2, std::make_unique<sim::AtapiCdrom>());
//     pci.SetBar5(&hba);
//     ... driver runs ...
//     EXPECT_TRUE(hba.StrictnessErrors().empty());
//
// Registers (all 32-bit; other widths do not exist here):
//   CAP   NP, NCS, SCLO, SSS, S64A, SAM, FBSS from the configuration; ISS
//         Gen 3.
//   GHC   AE (bit 31) and HR (bit 0), IE (bit 1) read-write. Writing HR resets
//         the HBA at once: GHC.AE and IE clear (AE stays 1 with SAM), IS 0,
//         every implemented port back to its reset state (PxCLB/PxCLBU and
//         PxFB/PxFBU keep their values unless `reset_clears_bases`; PxIS,
//         PxIE, PxSCTL, PxFBS and every PxCMD bit software set clear, SUD
//         with CAP.SSS and POD with CPD among them, so that such a port's
//         link stays down until SUD is set again), every device reset and
//         its signature sent again. A port `frozen_through_hba_reset` keeps
//         its frozen CR or FR and its bases. HR then reads 1 for `reset_busy_reads` more
//         GHC reads (kNever: for ever) and 0 afterwards.
//   IS    bit p set while port p has PxIS & PxIE != 0; write 1 to clear.
//   PI    from the configuration (gaps allowed). VS 00010301h.
//   Registers of ports not implemented read 0 and ignore writes.
// Per port:
//   PxCLB  bits 9:0 read 0 (a misaligned value is a strictness error).
//          The HBA takes PxCLBU:PxCLB when ST rises and PxFBU:PxFB when FRE
//          rises, and works with those until the next rise: a base written
//          under a running engine or FIS receive is a strictness error and
//          changes nothing.
//   PxFB   bits 7:0 read 0 (likewise). PxCLBU/PxFBU read 0 and ignore
//          writes without CAP.S64A (a non-zero write is a strictness error).
//   PxIS   write 1 to clear; PCS (bit 6) and PRCS (bit 22) mirror
//          PxSERR.DIAG.X (bit 26) and DIAG.N (bit 16) and clear with them.
//          Bits: DHRS 0, PSS 1, DPS 5, PCS 6, PRCS 22, OFS 24, HBFS 29,
//          TFES 30.
//   PxIE   read-write.
//   PxCMD  ST 0, SUD 1 (read-write with CAP.SSS, else reads 1; cleared, the
//          port goes to listen mode and its link down), POD 2 (reads
//          1; read-write when CPD is configured), CLO 3, FRE 4, CCS 12:8, FR
//          14, CR 15, CPD 20, ATAPI 24, DLAE 25, ALPE 26, ASP 27, ICC 31:28.
//          FR follows FRE and CR follows ST, after `fr_delay` / `cr_delay`
//          ticks (0: at once), never when frozen. CLO clears PxTFD.BSY/DRQ
//          and then itself (after `clo_delay` ticks); without CAP.SCLO it is
//          ignored. ICC: any write is taken and ICC reads 0 again.
//          Clearing ST clears PxCI and PxSACT and ends any command in
//          flight (its remaining events do nothing); with `wind_down` the
//          command in flight first goes on, CR set, until it ends or the
//          wind-down time is up.
//   PxTFD  read-only: STS 7:0, ERR 15:8. 7Fh with no device, 80h (BSY) from
//          link-up until the signature FIS arrives; the HBA sets BSY when it
//          sends a command FIS.
//   PxSIG  FFFFFFFFh until the device's first D2H Register FIS after a
//          reset; that FIS arrives `signature_delay` ticks after the link is
//          up and FIS receive is on (or at link-up when
//          `signature_needs_fre` is false), sets PxSIG and PxTFD, and is
//          posted at PxFB + 40h when FR is set.
//   PxSSTS DET 3 / SPD 3 / IPM 1 once the link is up (`link_delay` ticks
//          after reset, or after SUD is set with CAP.SSS; DET reads
//          `det_before_link` until then); DET 0 with no device; `link_det` other than 3 pins DET at that value and the
//          link never comes up. Link-up sets PxSERR.DIAG.N and DIAG.X.
//   PxSCTL read-write; DET (3:0) = 1 sends COMRESET: the link goes down,
//          PxSSTS.DET reads 1 (device present, no communication) and PxTFD
//          BSY while it is held and until the link is back; DET back to 0
//          brings the link up `comreset_link_delay` ticks later (plus
//          `link_delay`), then a new signature FIS `signature_delay` ticks
//          after that (FIS receive on). The COMRESET ends any command in
//          flight at once. Held less than 1 ms is a strictness error.
//   PxSERR write 1 to clear. PxSACT, PxCI write 1 to set; the HBA clears a
//          slot's bits when its command completes successfully. On an error
//          (TFES, HBFS, OFS) the port stops: the bits stay set and no further
//          command runs until software clears ST. A PxSACT bit written with
//          no PxCI bit (an NCQ tag whose command never comes) stays set until
//          ST is cleared.
//   PxFBS  (40h) only with CAP.FBSS; without it the register reads 0 and
//          ignores writes. EN (bit 0) read-write only while ST is 0: a write
//          that changes EN while ST is 1 is a strictness error and changes
//          nothing. DEC (bit 1) write 1, the HBA clears it at once; SDE (bit
//          2) reads 0; DEV 11:8 read-write; ADO 15:12 reads 2; DWE 19:16
//          reads 0. An HBA reset and a port reset (COMRESET) clear EN and
//          DEV. With EN set when FRE rises, PxFB must be 4 KiB aligned; with
//          EN set, the FISes of the device on port-multiplier port n (the
//          low nibble of FIS byte 1) are posted at PxFB + n * 100h, so the
//          received-FIS area is 4 KiB and a directly attached device (PM port
//          0) posts at offset 0.
//
// Commands: with ST and CR set, the lowest PxCI slot runs once PxTFD shows
// neither BSY nor DRQ and the link is up (as a real HBA, it waits for a busy
// device; CLO is the way past a stuck BSY). The HBA reads the 32-byte header
// at PxCLB + slot * 32, the command table at CTBA (bits 6:0 ignored), the
// command FIS (CFL dwords, type 27h), the ATAPI command at table + 40h when
// the header's A bit is set, and PRDTL entries at table + 80h (DBA, DBAU,
// DBC 21:0 = byte count - 1, I bit 31). It sends the FIS to the device and
// moves the data through the PRDs; PRDBC in the header is written back as
// data moves. Device answers are posted into the received-FIS area at PxFB
// only while FR is set: PIO Setup FIS at +20h (byte 1 bit 5 D = device to
// host, bit 6 I; byte 2 status, 3 error, 4-10 LBA/device, 12-13 count, 15
// E_Status, 16-17 transfer count) for every PIO DRQ block, D2H Register FIS
// at +40h (byte 2 status, 3 error, LBA/count output registers) at the end.
// A successful PIO data-in command ends with its last PIO Setup FIS (PxTFD
// takes E_Status); every other command, and every failing one, ends with a
// D2H Register FIS. The FIS-posting choices of AhciHbaConfig change this
// the way other HBAs do (a D2H FIS after PIO data-in, DRQ in E_Status, PxTFD
// from the PIO Setup Status, PRDBC only at the end, PxCI clearing before or
// after the ending FIS reaches memory; FR clears only once a FIS still on
// its way has landed). PACKET commands: a PIO Setup FIS asks for the packet,
// one PIO Setup FIS per data block, and a final D2H FIS.
// Timing: the first device FIS arrives `command_latency` ticks after PxCI is
// written, further data blocks `block_latency` ticks apart, and the ending
// FIS `completion_delay` ticks after the last block.
// A DmaRead/DmaWrite that fails (an address no mapping covers) is a host-bus
// error: PxIS.HBFS and PxSERR.ERR.E (bit 11) are set, the command stops and
// is recorded as a strictness error; nothing else is touched. Data a device
// sends beyond the PRD table's end sets PxIS.OFS and stops the port.
//
// Register accesses: with `access_step`, each Read32 and Write32 first moves
// the virtual clock a little (see AhciHbaConfig), so a FIS lands between two
// register reads of one poll, or between a read and the write after it.
//
// Strictness errors (recorded, the HBA carries on as hardware would):
// PxCI/PxSACT set while ST=0 or FR=0, PxCLB/PxCLBU changed while ST or CR is
// set, PxFB/PxFBU changed while FRE or FR is set, misaligned PxCLB/PxFB/CTBA,
// ST set (0 to 1) while FRE=0, while PxTFD shows BSY/DRQ (CLO, once done,
// clears them; set before CLO has cleared, the line says so) or while CR is
// still 1 (a write that keeps ST at 1 is none of these), PxFBS.EN changed
// while ST=1, FRE set with PxFBS.EN on and PxFB not 4 KiB aligned, CLO set
// while ST=1, FRE cleared while ST or CR is set, COMRESET while ST is set or held less than
// 1 ms, CFL
// other than 5, header W bit not matching the data direction, PACKET without
// the A bit, a PRD with an odd DBA or an odd byte count, PRDTL above
// `max_prdtl`, a command slot beyond CAP.NCS, upper address dwords written
// without CAP.S64A, port registers written while GHC.AE is 0 (without SAM),
// host-bus errors, overflows, misaligned register offsets.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/hw.h"
#include "sim/sata_device.h"

namespace sim {

struct AhciHbaConfig {
  uint32_t ports_implemented = 0x1;  // PI
  unsigned port_count = 0;           // CAP.NP + 1; 0: highest implemented port + 1
  unsigned command_slots = 32;       // CAP.NCS + 1 (1..32)
  bool s64a = true;                  // CAP.S64A
  bool sclo = true;                  // CAP.SCLO
  bool sss = false;                  // CAP.SSS
  bool sam = false;                  // CAP.SAM: AHCI only, GHC.AE reads 1
  uint32_t extra_cap = 0;            // further CAP bits, ORed in
  int reset_busy_reads = 1;          // GHC reads that still show HR; kNever
  uint32_t version = 0x00010301;
  unsigned max_prdtl = 65535;        // PRDTL above this is a strictness error
  bool reset_clears_bases = false;   // GHC.HR also clears PxCLB/PxCLBU and PxFB/PxFBU
  bool fbss = false;                 // CAP.FBSS: FIS-based switching, PxFBS

  // How FISes are posted; the defaults follow the SATA FIS sequences. Each
  // other choice is one that real HBAs make (see the variant table in
  // tests/variant_scenario_test.cpp).
  // A successful PIO data-in command ends with a D2H Register FIS after its
  // last PIO Setup FIS (QEMU's ich9-ahci), not with the PIO Setup FIS alone.
  bool pio_in_ends_with_d2h = false;
  // The last PIO Setup FIS of a data-in command carries DRQ in E_Status.
  bool e_status_keeps_drq = false;
  // PxTFD keeps the PIO Setup FIS's Status (58h) after a data block instead
  // of taking E_Status.
  bool tfd_from_pio_status = false;
  // PRDBC is written once, when the command ends, not as data moves.
  bool prdbc_at_end = false;
  // PxCI clears `ending_lag` ticks before the ending D2H FIS reaches memory
  // (true), or the FIS is in memory `ending_lag` ticks before PxCI clears
  // (false). PxTFD changes with PxCI.
  bool ci_clears_before_fis = false;
  uint64_t ending_lag = 0;

  // Software's register accesses take time: before each Read32 and Write32
  // the virtual clock moves by a step from 0 to `access_step` ticks (drawn
  // from `access_seed`), so that a FIS may land or a transfer finish between
  // any two register accesses, not only at timer reads. 0: no step.
  uint64_t access_step = 0;
  uint64_t access_seed = 1;
};

struct PortConfig {
  // DET once a device is attached; 3 brings the link up, any other value
  // (0, 1, 4) stays for ever and no signature arrives.
  uint8_t link_det = 3;
  uint64_t link_delay = 0;        // ticks from reset (or SUD) to link-up
  uint8_t det_before_link = 0;    // DET during link_delay: 0, or 1 (device seen, no communication yet)
  bool signature_needs_fre = true;
  uint64_t signature_delay = 0;   // ticks from link-up + FRE to the signature FIS
  bool cold_presence_detect = false;  // PxCMD.CPD
  uint64_t fr_delay = 0;          // ticks for FR to follow FRE
  uint64_t cr_delay = 0;          // ticks for CR to follow ST
  bool fr_frozen = false;         // FR never changes from its current value
  bool cr_frozen = false;         // CR never changes from its current value
  uint64_t clo_delay = 0;         // ticks until CLO has done its work
  uint64_t command_latency = VirtualClock::Microseconds(50);
  uint64_t block_latency = 0;     // ticks between data blocks
  uint64_t completion_delay = 0;  // extra ticks before the ending FIS (late completion)
  bool never_complete = false;    // commands reach the device; no FIS ever comes back, BSY stays
  bool bsy_stuck = false;         // the signature FIS says BSY: PxTFD BSY until CLO
  uint64_t short_transfer = 0;    // PIO data-in: the last N bytes never move (PRDBC stops short)
  // The link drops as the next command reaches the device: PxSSTS.DET 0,
  // PxSERR.DIAG.N (PxIS.PRCS), the device gone; nothing answers and the
  // link stays down.
  bool link_drops_on_command = false;
  // After a COMRESET ends (PxSCTL.DET back to 0), the link comes up again
  // this many ticks later, then the signature follows as after a reset.
  uint64_t comreset_link_delay = VirtualClock::Microseconds(1000);
  // CR stays set once ST is cleared until a COMRESET (with ST clear) stops
  // the command list; once freed that way, CR follows ST again.
  bool cr_needs_comreset = false;
  // PxTFD reads this value (BSY and ERR, say) once, at the first read after
  // the first PIO Setup FIS of a command; 0: never.
  uint8_t tfd_glimpse = 0;
  // The ending D2H Register FIS of a command never reaches memory (PxTFD
  // still takes its registers).
  bool d2h_lost = false;
  // A frozen CR or FR (cr_frozen, fr_frozen) that an HBA reset does not stop
  // either: they read as set through GHC.HR, and the bases stay.
  bool frozen_through_hba_reset = false;
  // The engine winds down after ST is cleared: a command in flight goes on
  // (moving data, posting FISes, PxCI still set) and CR stays set until it
  // ends or this many ticks have passed, whichever is first; then PxCI
  // clears and CR follows as after any stop. 0: clearing ST ends the
  // command at once. A COMRESET or an HBA reset still ends it at once.
  uint64_t wind_down = 0;
};

class AhciHba : public MmioDevice {
 public:
  static constexpr int kNever = -1;
  static constexpr unsigned kMaxPorts = 32;

  // Register offsets used by the inspection helpers.
  static constexpr uint32_t kCap = 0x00, kGhc = 0x04, kIs = 0x08, kPi = 0x0C, kVs = 0x10;
  static constexpr uint32_t kPxClb = 0x00, kPxClbu = 0x04, kPxFb = 0x08, kPxFbu = 0x0C, kPxIs = 0x10,
                            kPxIe = 0x14, kPxCmd = 0x18, kPxTfd = 0x20, kPxSig = 0x24, kPxSsts = 0x28,
                            kPxSctl = 0x2C, kPxSerr = 0x30, kPxSact = 0x34, kPxCi = 0x38, kPxFbs = 0x40;
  static constexpr uint32_t PortOffset(unsigned port, uint32_t reg) { return 0x100 + port * 0x80 + reg; }

  // GHC bits.
  static constexpr uint32_t kGhcHr = 1u << 0, kGhcIe = 1u << 1, kGhcAe = 1u << 31;

  // PxIS bits.
  static constexpr uint32_t kIsDhrs = 1u << 0, kIsPss = 1u << 1, kIsDps = 1u << 5, kIsPcs = 1u << 6,
                            kIsPrcs = 1u << 22, kIsOfs = 1u << 24, kIsHbfs = 1u << 29, kIsTfes = 1u << 30;
  // PxCMD bits.
  static constexpr uint32_t kCmdSt = 1u << 0, kCmdSud = 1u << 1, kCmdPod = 1u << 2, kCmdClo = 1u << 3,
                            kCmdFre = 1u << 4, kCmdFr = 1u << 14, kCmdCr = 1u << 15, kCmdCpd = 1u << 20,
                            kCmdAtapi = 1u << 24, kCmdDlae = 1u << 25, kCmdAlpe = 1u << 26;
  // PxFBS bits.
  static constexpr uint32_t kFbsEn = 1u << 0, kFbsDec = 1u << 1, kFbsSde = 1u << 2;
  static constexpr uint32_t kFbsDevShift = 8, kFbsDevMask = 0xFu << kFbsDevShift;

  AhciHba(DmaSpace& dma, VirtualClock& clock, AhciHbaConfig config = {});
  ~AhciHba() override;
  AhciHba(const AhciHba&) = delete;
  AhciHba& operator=(const AhciHba&) = delete;

  // Puts a device on a port (replacing any) and runs its power-on: the link
  // comes up and the signature follows as described above. Null empties the
  // port. The port must be implemented.
  void Attach(unsigned port, std::unique_ptr<SataDevice> device, PortConfig config = {});
  // The port's configuration; changes apply to what happens next.
  PortConfig& Config(unsigned port);
  // Whoever sets a port up anew takes on its link as it is: the events of a
  // link still coming back from an earlier reset are `actor`'s from now on.
  void AdoptLink(unsigned port, int actor);
  // A CR frozen by `cr_frozen` thaws: the freeze ends and CR follows ST
  // `after` ticks from now.
  void ThawCr(unsigned port, uint64_t after);
  SataDevice* Device(unsigned port);
  template <typename T>
  T* DeviceAs(unsigned port) {
    return dynamic_cast<T*>(Device(port));
  }

  // MmioDevice: BAR 5.
  uint32_t Read32(uint32_t offset) override;
  void Write32(uint32_t offset, uint32_t value) override;

  // ------------------------------------------------------------ hooks
  // Every register read, with the value about to be returned (may change it).
  std::function<void(uint32_t offset, uint32_t& value)> on_read;
  // Every register write before it takes effect (may change the value);
  // returning false drops the write.
  std::function<bool(uint32_t offset, uint32_t& value)> on_write;
  // Every command when it reaches the device, before the device runs it.
  std::function<void(unsigned port, const AtaCommand& command)> on_command;

  // ------------------------------------------------------------ inspection
  // Register values without side effects (no HR countdown, no hooks).
  uint32_t Peek(uint32_t offset) const;
  uint32_t PortRegister(unsigned port, uint32_t reg) const { return Peek(PortOffset(port, reg)); }

  struct PrdView {
    uint64_t address = 0;   // DBAU:DBA as the HBA used it
    uint32_t bytes = 0;     // DBC + 1
    bool interrupt = false; // I bit
    uint32_t dw3 = 0;       // raw
  };
  struct CommandView {
    unsigned slot = 0;
    std::array<uint32_t, 8> header{};  // raw command header dwords
    unsigned cfl = 0;
    bool atapi = false, write = false, prefetch = false, reset = false, bist = false, clear_busy = false;
    unsigned pmp = 0;
    unsigned prdtl = 0;
    uint64_t ctba = 0;                 // as the HBA used it
    std::array<uint8_t, 64> fis{};     // the command FIS (CFL dwords, rest 0)
    std::array<uint8_t, 16> acmd{};    // the ATAPI command area
    std::vector<PrdView> prds;
    uint64_t issued_at = 0;            // virtual tick
  };
  // The last command the port fetched (nothing before the first).
  const std::optional<CommandView>& LastCommand(unsigned port) const;
  // Commands fetched on the port since construction.
  uint64_t CommandCount(unsigned port) const;
  // Data bytes moved to / from host memory on the port since construction.
  uint64_t BytesToHost(unsigned port) const;
  uint64_t BytesFromHost(unsigned port) const;
  // True while a command is out on the port (fetched, not yet ended).
  bool CommandInFlight(unsigned port) const;
  uint64_t ResetCount() const { return resets_; }

  // ------------------------------------------------------------ who did what
  // Whoever writes the registers now: the driver (kDriver) unless a test's
  // stand-in for other software says otherwise around its own writes. The
  // HBA remembers it for what a write sets going (a command issued through
  // PxCI, a COMRESET, an HBA reset, a spin-up) and for the status bits those
  // set later, so that an interrupt can be laid at the door of whoever
  // caused it.
  static constexpr int kDriver = 0;
  static constexpr int kHardware = -1;  // power-on, a device's own link events
  int actor = kDriver;

  // Every command the HBA fetched, in order: the port, the slot, the list it
  // came from, who issued the slot, when, and what the HBA read (the view is
  // partial when a read of it was refused: `fetched` false).
  struct Fetch {
    unsigned port = 0;
    unsigned slot = 0;
    uint64_t list = 0;
    int actor = kDriver;
    bool fetched = false;
    CommandView view;
  };
  const std::vector<Fetch>& Fetches() const { return fetches_; }

  // Every interrupt a port raised: status bits that became pending with
  // their enable set (or enables set over pending bits), with who caused
  // those bits, whether a link event (a reset, a spin-up, and what the
  // signature after it set) or a command did, and when.
  struct Interrupt {
    unsigned port = 0;
    uint32_t bits = 0;
    int actor = kDriver;
    bool link = false;
    int raised_by = kDriver;  // whose register access raised it (PxIE set over pending bits, say)
    bool by_enable = false;   // raised by enables set over bits already pending
    uint64_t at = 0;
  };
  const std::vector<Interrupt>& Interrupts() const { return interrupts_; }

  // Things real hardware would punish, one line each, with the port.
  const std::vector<std::string>& StrictnessErrors() const { return strictness_; }
  // Whose register access each was made in (AhciHba::actor at the time).
  const std::vector<int>& StrictnessActors() const { return strictness_actors_; }
  void ClearStrictnessErrors() {
    strictness_.clear();
    strictness_actors_.clear();
  }

 private:
  struct Port;
  class Channel;
  struct Flow;
  // How a write reaches one register: masks for the plain bits and handlers
  // for the rest (the tables are in ahci_hba.cpp).
  template <typename Owner>
  struct RegisterRule;
  using GlobalRule = RegisterRule<AhciHba>;
  using PortRule = RegisterRule<Port>;

  bool Implemented(unsigned port) const { return port < kMaxPorts && ((config_.ports_implemented >> port) & 1) != 0; }
  uint32_t Cap() const;
  void ResetHba();
  void ResetPort(unsigned port);
  void StartLink(unsigned port, bool after_comreset = false);
  void LinkUp(unsigned port, uint64_t generation);
  void MaybeSendSignature(unsigned port);
  void DeliverSignature(unsigned port, uint64_t generation);

  static const GlobalRule* GlobalRegister(uint32_t offset);
  static const PortRule* PortRegisterRule(uint32_t reg);
  template <typename Owner>
  void WriteRegister(Owner& owner, unsigned port, const RegisterRule<Owner>& rule, uint32_t value);
  bool ResetOnHr(unsigned port, const GlobalRule& rule, uint32_t& value);
  void KeepAeWithSam(unsigned port, uint32_t old, uint32_t value);
  void InterruptsChanged(unsigned port, uint32_t old, uint32_t value);
  void CommandsIssued(unsigned port, uint32_t old, uint32_t value);
  bool CheckBase(unsigned port, const PortRule& rule, uint32_t& value);
  bool CheckSact(unsigned port, const PortRule& rule, uint32_t& value);
  bool CheckCi(unsigned port, const PortRule& rule, uint32_t& value);
  bool CheckFbs(unsigned port, const PortRule& rule, uint32_t& value);
  void SctlWritten(unsigned port, uint32_t old, uint32_t value);
  void CmdWritten(unsigned port, uint32_t old, uint32_t value);

  void SetFr(unsigned port, bool on);
  void FlushTrailingFis(unsigned port);
  void SetCr(unsigned port, bool on);
  void CrFollowsSt(unsigned port, bool st);
  void WoundDown(unsigned port);
  void AccessTakesTime();

  void TryIssue(unsigned port);
  void Issue(unsigned port, unsigned slot);
  bool FetchCommand(unsigned port, unsigned slot, uint64_t header_address, CommandView& view);
  void IssueControl(unsigned port, unsigned slot, const AtaCommand& command, bool clear_busy);
  void DropLinkOnCommand(unsigned port);
  uint64_t SchedulePacketRequest(const std::shared_ptr<Flow>& flow, uint64_t at);
  uint64_t SchedulePio(const std::shared_ptr<Flow>& flow, uint64_t at, uint64_t data_bytes);
  uint64_t ScheduleDma(const std::shared_ptr<Flow>& flow, uint64_t at, uint64_t data_bytes);
  bool Alive(const Flow& flow) const;
  bool WritePrdbc(Flow& flow);
  bool Advance(Flow& flow, uint64_t bytes);
  void EndCommand(Flow& flow, uint32_t tfd);
  void PostEndingD2h(const std::shared_ptr<Flow>& flow);
  void PioBlock(const std::shared_ptr<Flow>& flow, uint64_t bytes, bool last);
  void Trouble(Flow& flow);
  void HostBusError(unsigned port, const std::string& what);
  void PortFatal(unsigned port, uint32_t is_bits);
  void PostFis(unsigned port, uint32_t offset, const uint8_t* fis, unsigned length);
  void SetPortIs(unsigned port, uint32_t bits);
  void SetPortIsFor(unsigned port, uint32_t bits, int actor, bool link);
  void NoteSerrCause(unsigned port, uint32_t serr_bits, int actor);
  void UpdateGlobalIs();
  void Strict(unsigned port, const std::string& what);
  void Strict(const std::string& what);

  DmaSpace& dma_;
  VirtualClock& clock_;
  AhciHbaConfig config_;
  uint32_t ghc_ = 0;
  uint32_t is_ = 0;
  int reset_reads_left_ = 0;
  bool reset_pending_ = false;
  uint64_t resets_ = 0;
  uint64_t access_state_ = 0;
  std::array<std::unique_ptr<Port>, kMaxPorts> ports_;
  std::vector<std::string> strictness_;
  std::vector<int> strictness_actors_;
  std::vector<Fetch> fetches_;
  std::vector<Interrupt> interrupts_;
  bool enabling_ = false;
};

}  // namespace sim
