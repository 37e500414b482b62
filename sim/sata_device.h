// SPDX-License-Identifier: BSD-2-Clause-Patent
// A device at the far end of one SATA link of the simulated AHCI HBA: what
// it answers to a register host-to-device FIS, and the data it moves. The
// HBA (sim/ahci_hba.h) turns the answer into the FIS sequence a real device
// sends: PIO Setup FISes for PIO data blocks, a D2H Register FIS at the end
// (except after a successful PIO data-in command, which ends with the last
// PIO Setup FIS), the packet exchange for PACKET commands. Host only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

// Device signatures as PxSIG shows them (LBA high, LBA mid, LBA low, count).
constexpr uint32_t kSignatureAta = 0x00000101;
constexpr uint32_t kSignatureAtapi = 0xEB140101;
constexpr uint32_t kSignaturePortMultiplier = 0x96690101;

namespace ata {
// Status register.
constexpr uint8_t kStatusBsy = 0x80;
constexpr uint8_t kStatusDrdy = 0x40;
constexpr uint8_t kStatusDf = 0x20;
constexpr uint8_t kStatusDsc = 0x10;  // also "service" for packet devices
constexpr uint8_t kStatusDrq = 0x08;
constexpr uint8_t kStatusErr = 0x01;
constexpr uint8_t kStatusReady = kStatusDrdy | kStatusDsc;  // 0x50: good ending status
// Error register.
constexpr uint8_t kErrorAbrt = 0x04;
constexpr uint8_t kErrorIdnf = 0x10;
constexpr uint8_t kErrorUnc = 0x40;
// Command codes the models know.
constexpr uint8_t kCmdReadSectors = 0x20;
constexpr uint8_t kCmdReadSectorsExt = 0x24;
constexpr uint8_t kCmdReadDmaExt = 0x25;
constexpr uint8_t kCmdWriteSectors = 0x30;
constexpr uint8_t kCmdWriteSectorsExt = 0x34;
constexpr uint8_t kCmdWriteDmaExt = 0x35;
constexpr uint8_t kCmdPacket = 0xA0;
constexpr uint8_t kCmdIdentifyPacketDevice = 0xA1;
constexpr uint8_t kCmdSmart = 0xB0;
constexpr uint8_t kCmdReadDma = 0xC8;
constexpr uint8_t kCmdWriteDma = 0xCA;
constexpr uint8_t kCmdFlushCache = 0xE7;
constexpr uint8_t kCmdFlushCacheExt = 0xEA;
constexpr uint8_t kCmdIdentifyDevice = 0xEC;
constexpr uint8_t kCmdSetFeatures = 0xEF;
}  // namespace ata

// One command as the device receives it: the 20 bytes of the register
// host-to-device FIS the HBA sent (byte 0 type 27h, byte 1 bit 7 C, byte 2
// command, ... as in the SATA specification) and, for PACKET, the command
// packet the HBA sent from the command table.
struct AtaCommand {
  std::array<uint8_t, 20> fis{};
  std::array<uint8_t, 16> packet{};
  bool has_packet = false;

  uint8_t Command() const { return fis[2]; }
  uint8_t Features() const { return fis[3]; }
  uint16_t Features16() const { return static_cast<uint16_t>(fis[3] | fis[11] << 8); }
  uint8_t LbaLow() const { return fis[4]; }
  uint8_t LbaMid() const { return fis[5]; }
  uint8_t LbaHigh() const { return fis[6]; }
  uint8_t Device() const { return fis[7]; }
  uint8_t Count() const { return fis[12]; }
  uint16_t Count16() const { return static_cast<uint16_t>(fis[12] | fis[13] << 8); }
  uint8_t Control() const { return fis[15]; }
  uint8_t PmPort() const { return fis[1] & 0x0F; }
  bool CommandBit() const { return (fis[1] & 0x80) != 0; }
  // 28-bit LBA: LBA 23:0 from bytes 4-6, 27:24 from the device register.
  uint32_t Lba28() const {
    return static_cast<uint32_t>(fis[4]) | static_cast<uint32_t>(fis[5]) << 8 | static_cast<uint32_t>(fis[6]) << 16 |
           static_cast<uint32_t>(fis[7] & 0x0F) << 24;
  }
  uint64_t Lba48() const {
    return static_cast<uint64_t>(fis[4]) | static_cast<uint64_t>(fis[5]) << 8 | static_cast<uint64_t>(fis[6]) << 16 |
           static_cast<uint64_t>(fis[8]) << 24 | static_cast<uint64_t>(fis[9]) << 32 |
           static_cast<uint64_t>(fis[10]) << 40;
  }
  // Sector counts; 0 means 256 (28-bit) or 65536 (48-bit) sectors.
  uint32_t Sectors28() const { return fis[12] == 0 ? 256u : fis[12]; }
  uint32_t Sectors48() const { return Count16() == 0 ? 65536u : Count16(); }
  // PACKET: byte-count limit from LBA mid/high; features bit 0 = DMA.
  uint16_t ByteCountLimit() const { return static_cast<uint16_t>(fis[5] | fis[6] << 8); }
};

// The data path of one command, provided by the HBA. ToHost moves bytes from
// the device into the command's PRD buffers, FromHost fetches the bytes the
// host offers for a data-out command. Both return how many bytes really
// moved: fewer when the PRD table ends or the HBA hits a host-bus error, in
// which case the device stops its transfer (the HBA reports the error).
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual uint64_t ToHost(const uint8_t* data, uint64_t length) = 0;
  virtual uint64_t FromHost(uint8_t* data, uint64_t length) = 0;
};

// How the data of a command moved, which decides the FIS sequence.
enum class Transfer : uint8_t {
  kNone,    // non-data: one D2H Register FIS
  kPioIn,   // PIO Setup FIS (D=1) per DRQ block; success ends with the last one
  kPioOut,  // PIO Setup FIS (D=0) per DRQ block, then a D2H Register FIS
  kDmaIn,   // data FISes, then a D2H Register FIS
  kDmaOut,  // DMA Activate / data FISes, then a D2H Register FIS
};

// The device's answer to one command.
struct AtaResult {
  uint8_t status = ata::kStatusReady;  // ending status (ERR bit 0 = error)
  uint8_t error = 0;
  // Output registers of the ending FIS.
  std::array<uint8_t, 6> lba{};  // LBA 7:0 ... 47:40
  uint16_t count = 0;
  uint8_t device = 0;
  Transfer transfer = Transfer::kNone;
  uint64_t bytes = 0;          // bytes moved through the channel
  uint32_t drq_block = 512;    // PIO: bytes per DRQ data block (one PIO Setup FIS each)
  bool packet = false;         // a PACKET command: the packet went out first; always ends with a D2H FIS
  // A command the device takes and never answers (BSY stays set).
  bool never_completes = false;

  bool Failed() const { return (status & ata::kStatusErr) != 0; }
  // Convenience: an aborted command (status ERR, error ABRT).
  static AtaResult Abort(uint8_t status = ata::kStatusReady | ata::kStatusErr) {
    AtaResult result;
    result.status = status;
    result.error = ata::kErrorAbrt;
    return result;
  }
};

// One entry of a device's command log.
struct LoggedCommand {
  uint8_t opcode = 0;    // ATA command code (A0h for PACKET)
  uint16_t features = 0;
  uint64_t lba = 0;      // 48-bit value of the LBA bytes (28-bit commands: Lba28())
  uint32_t count = 0;    // sector count as sent (16 bits)
  std::array<uint8_t, 16> packet{};  // PACKET only: the command descriptor block
  uint8_t status = 0;    // ending status / error the device answered
  uint8_t error = 0;
  uint64_t bytes = 0;    // data bytes moved
};

// Base of every device model.
class SataDevice {
 public:
  virtual ~SataDevice() = default;

  // PxSIG value of the device's reset signature (kSignatureAta, ...).
  virtual uint32_t Signature() const = 0;
  // Status and error the signature D2H FIS carries after power-on / reset
  // (disk: 50h/01h; packet device: 00h/01h).
  virtual uint8_t SignatureStatus() const { return ata::kStatusReady; }
  virtual uint8_t SignatureError() const { return 0x01; }
  // Power-on, COMRESET or HBA reset: the device goes back to its reset state
  // (the HBA then delivers the signature FIS).
  virtual void Reset() {}
  // Executes one command. The device moves its data through `channel` and
  // returns the ending registers. Called by the HBA when the command FIS
  // (and, for PACKET, the packet) has reached the device.
  virtual AtaResult Execute(const AtaCommand& command, DataChannel& channel) = 0;

  // ------------------------------------------------------------ faults
  // When set and it returns true for a command, the command ends with status
  // 51h and the error given by `fail_error` (ABRT by default) and moves no data.
  std::function<bool(const AtaCommand&)> fail_if;
  uint8_t fail_error = ata::kErrorAbrt;
  // Makes every command with this opcode fail (error `error`).
  void FailOpcode(uint8_t opcode, uint8_t error = ata::kErrorAbrt) {
    fail_if = [opcode](const AtaCommand& command) { return command.Command() == opcode; };
    fail_error = error;
  }

  // ------------------------------------------------------------ inspection
  const std::vector<LoggedCommand>& CommandLog() const { return log_; }
  void ClearCommandLog() { log_.clear(); }

  // What the HBA calls: applies `fail_if`, runs Execute and logs the command.
  AtaResult Run(const AtaCommand& command, DataChannel& channel);

 protected:
  std::vector<LoggedCommand> log_;
};

// A device that only gives its signature and aborts every command (a port
// multiplier's control port seen without port-multiplier support, or any
// other signature a test wants).
class SignatureOnlyDevice : public SataDevice {
 public:
  explicit SignatureOnlyDevice(uint32_t signature = kSignaturePortMultiplier) : signature_(signature) {}
  uint32_t Signature() const override { return signature_; }
  AtaResult Execute(const AtaCommand&, DataChannel&) override { return AtaResult::Abort(); }

 private:
  uint32_t signature_;
};

// Writes an ATA string (two characters per word, first character in the
// high byte, padded with spaces) into IDENTIFY words [first, first + words).
void PutAtaString(std::array<uint16_t, 256>& identify, unsigned first, unsigned words, const std::string& text);
// Sets word 255 to A5h plus the checksum that makes the 512 bytes sum to 0.
void SealIdentify(std::array<uint16_t, 256>& identify);
// The 512 little-endian bytes of IDENTIFY data.
std::array<uint8_t, 512> IdentifyBytes(const std::array<uint16_t, 256>& identify);

}  // namespace sim
