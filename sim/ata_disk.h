// SPDX-License-Identifier: BSD-2-Clause-Patent
// A simulated SATA disk (ATA command set, 512-byte sectors). Host only.
//
// Commands: IDENTIFY DEVICE (ECh, PIO in, 512 bytes); READ SECTOR(S) 20h /
// EXT 24h (PIO in, one 512-byte DRQ block per sector); WRITE SECTOR(S) 30h /
// EXT 34h (PIO out); READ DMA C8h / EXT 25h and WRITE DMA CAh / EXT 35h; SET
// FEATURES EFh; SMART B0h; FLUSH CACHE E7h / EXT EAh (non-data, accepted).
// Every other command aborts (status 51h, error ABRT 04h), as does IDENTIFY
// PACKET DEVICE, and so do the DMA commands when IDENTIFY word 49 bit 8
// (DMA supported) is clear. 28-bit commands take LBA 27:0 (count 0 = 256 sectors),
// 48-bit commands LBA 47:0 (count 0 = 65536) and abort when the 48-bit
// feature set is not supported (word 83 bit 10 clear); the device register
// must select LBA addressing (bit 6) or the command aborts. A range past the
// end of the medium ends with ERR and IDNF (10h), moving nothing.
//
// SET FEATURES 03h checks the mode byte against the IDENTIFY data (PIO 00h,
// 01h, 08h + n with n <= 4; multiword DMA 20h + n when word 63 bit n is set;
// Ultra DMA 40h + n when word 88 bit n is set) and records it, aborting any
// other value; every other subcommand is accepted.
//
// SMART (B0h) needs LBA mid/high 4Fh/C2h and the feature set supported (word
// 82 bit 0), else it aborts. D8h enables, D9h disables; with SMART disabled
// every other subcommand aborts. D2h takes count F1h (autosave on) or 00h
// (off). DAh answers 4Fh/C2h in LBA mid/high, or F4h/2Ch when a threshold is
// exceeded. Any other subcommand aborts. IDENTIFY word 85 bit 0 follows the
// SMART state the device is in.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/sata_device.h"

namespace sim {

struct AtaDiskConfig {
  uint64_t sectors = 16384;  // 8 MiB medium
  std::string model = "SIM ATA DISK";
  std::string serial = "SIMDISK0001";
  std::string firmware = "1.0";
  // IDENTIFY DEVICE words (others 0 unless `identify_overrides` sets them).
  // Words 60-61 and 100-103 are computed from `sectors` unless overridden.
  uint16_t word49 = 0x0300;  // capabilities: LBA (bit 9), DMA (bit 8)
  uint16_t word53 = 0x0006;  // words 64-70 and 88 valid
  uint16_t word63 = 0x0007;  // multiword DMA modes 0-2 supported
  uint16_t word64 = 0x0003;  // PIO modes 3-4 supported
  uint16_t word80 = 0x00F0;  // ATA-4 .. ATA-7
  uint16_t word82 = 0x0001;  // SMART feature set supported
  uint16_t word83 = 0x4400;  // 48-bit address feature set supported (bit 10)
  uint16_t word84 = 0x4000;
  uint16_t word85 = 0x0000;  // bit 0: SMART enabled at power-on
  uint16_t word86 = 0x0400;  // 48-bit address feature set enabled
  uint16_t word87 = 0x4000;
  uint16_t word88 = 0x007F;  // Ultra DMA modes 0-6 supported
  // Applied last, word index -> value (also overrides 60-61, 100-103).
  std::map<unsigned, uint16_t> identify_overrides{};
  bool smart_threshold_exceeded = false;
  // When not empty, the medium is this file (created or extended to
  // sectors * 512 bytes), read and written in place; else a memory image
  // filled with a per-sector pattern (see PatternByte).
  std::string backing_file{};
  // A sparse memory medium: only written sectors take memory, the others
  // read as PatternByte. For disks far larger than the host's memory.
  bool sparse = false;
};

class AtaDisk : public SataDevice {
 public:
  explicit AtaDisk(AtaDiskConfig config = {});
  ~AtaDisk() override;

  uint32_t Signature() const override { return kSignatureAta; }
  void Reset() override;
  AtaResult Execute(const AtaCommand& command, DataChannel& channel) override;

  // ------------------------------------------------------------ medium
  uint64_t Sectors() const { return config_.sectors; }
  // Copies of / writes to the medium (memory image or backing file).
  std::vector<uint8_t> ReadMedium(uint64_t lba, uint64_t sectors) const;
  void WriteMedium(uint64_t lba, const std::vector<uint8_t>& data);
  // The memory image itself (empty when the medium is a file).
  std::vector<uint8_t>& Image() { return image_; }
  // Initial content of a memory image: byte i of sector lba.
  static uint8_t PatternByte(uint64_t lba, unsigned i) {
    return static_cast<uint8_t>((lba * 7 + i * 13 + (lba >> 8) * 3) ^ 0x5A);
  }

  // ------------------------------------------------------------ faults
  // Reading a range that includes one of these sectors moves the sectors
  // before it and ends with status 51h, error UNC (40h), the failing LBA in
  // the output registers, device E0h and the count of sectors not read in
  // the count registers. Writes are not affected.
  std::set<uint64_t> bad_sectors;
  void AddBadSector(uint64_t lba) { bad_sectors.insert(lba); }
  // The error register a bad sector gives: UNC, or ABRT (04h) for a drive
  // that aborts the rest of the command.
  uint8_t bad_sector_error = ata::kErrorUnc;

  // ------------------------------------------------------------ state
  // The IDENTIFY DEVICE data the device would answer now.
  std::array<uint16_t, 256> IdentifyWords() const;
  bool SmartEnabled() const { return smart_enabled_; }
  bool SmartAutosave() const { return smart_autosave_; }
  // Last mode byte accepted by SET FEATURES 03h (-1: none since reset).
  int TransferMode() const { return transfer_mode_; }
  AtaDiskConfig& Config() { return config_; }

 private:
  AtaResult ReadSectors(const AtaCommand& command, DataChannel& channel, uint64_t lba, uint64_t count, bool dma);
  AtaResult WriteSectors(const AtaCommand& command, DataChannel& channel, uint64_t lba, uint64_t count, bool dma);
  AtaResult SetFeatures(const AtaCommand& command);
  AtaResult Smart(const AtaCommand& command);
  bool Supports48() const { return (IdentifyWords()[83] & 0x0400) != 0; }
  uint64_t Capacity28() const { return config_.sectors < 0x0FFFFFFF ? config_.sectors : 0x0FFFFFFF; }

  AtaDiskConfig config_;
  std::vector<uint8_t> image_;
  std::map<uint64_t, std::array<uint8_t, 512>> written_;  // sparse medium
  int fd_ = -1;
  bool smart_enabled_ = false;
  bool smart_autosave_ = false;
  int transfer_mode_ = -1;
};

}  // namespace sim
