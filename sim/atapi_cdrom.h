// SPDX-License-Identifier: BSD-2-Clause-Patent
// A simulated SATA ATAPI CD/DVD drive (packet device, 2048-byte blocks).
// Host only.
//
// ATA commands: IDENTIFY PACKET DEVICE (A1h, PIO in, 512 bytes); PACKET (A0h);
// IDENTIFY DEVICE (ECh) aborts with the packet signature in the output
// registers (count 01h, LBA 01h/14h/EBh), as packet devices do; every other
// ATA command aborts (ERR, ABRT).
//
// PACKET: features bit 0 selects DMA for the data phase, otherwise PIO data
// moves in DRQ blocks of at most the byte-count limit (LBA mid/high; an odd
// limit is rounded down to even, 0 is taken as FFFEh), never more than the
// command asks for and never more than the allocation length. Commands:
// TEST UNIT READY 00h, REQUEST SENSE 03h (18 bytes fixed format), INQUIRY
// 12h (36 bytes, peripheral type 05h, removable), START STOP UNIT 1Bh,
// PREVENT ALLOW MEDIUM REMOVAL 1Eh, READ CAPACITY(10) 25h (last LBA, 2048),
// READ(10) 28h and READ(12) A8h (2048-byte blocks), MODE SENSE(10) 5Ah (an
// 8-byte header, plus the capabilities page 2Ah when asked for it or for
// 3Fh). A failing command ends with CHECK CONDITION: a D2H FIS with status
// 41h (DRDY | ERR) and error = sense key << 4, the sense data kept for the
// next REQUEST SENSE: invalid opcode 05/20/00, LBA out of range 05/21/00,
// invalid field in CDB 05/24/00, no medium 02/3A/00, unit attention
// 06/29/00 (power on / reset, when enabled) and 06/28/00 (medium changed).
// REQUEST SENSE returns and clears the stored sense; INQUIRY and REQUEST
// SENSE never fail on medium state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/sata_device.h"

namespace sim {

struct AtapiCdromConfig {
  uint32_t blocks = 1024;  // 2 MiB medium of 2048-byte blocks
  bool medium_present = true;
  // A unit attention (06/29/00) after power-on and every reset, reported by
  // the first command other than INQUIRY / REQUEST SENSE. Off by default.
  bool unit_attention_on_reset = false;
  // For this many virtual ticks after power-on and every reset the drive is
  // becoming ready: TEST UNIT READY and medium access end in CHECK
  // CONDITION, sense 02/04/01. 0: ready at once.
  uint64_t becoming_ready_ticks = 0;
  std::string vendor = "SIMVEND";   // INQUIRY, 8 characters
  std::string product = "SIM CD-ROM";  // INQUIRY, 16 characters
  std::string model = "SIM ATAPI CDROM";  // IDENTIFY PACKET words 27-46
  std::string serial = "SIMCD0001";
  std::string firmware = "1.0";
  uint16_t word0 = 0x85C0;  // ATAPI, CD-ROM (05h), removable, 12-byte packets
  uint16_t word49 = 0x0300; // LBA, DMA
  uint16_t word53 = 0x0006;
  uint16_t word63 = 0x0007;
  uint16_t word64 = 0x0003;
  uint16_t word88 = 0x003F;
};

struct SenseData {
  uint8_t key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
};

class AtapiCdrom : public SataDevice {
 public:
  static constexpr uint32_t kBlockSize = 2048;

  explicit AtapiCdrom(AtapiCdromConfig config = {});

  uint32_t Signature() const override { return kSignatureAtapi; }
  uint8_t SignatureStatus() const override { return 0x00; }
  void Reset() override;
  AtaResult Execute(const AtaCommand& command, DataChannel& channel) override;

  // ------------------------------------------------------------ medium
  // The image, blocks * 2048 bytes, initially PatternByte.
  std::vector<uint8_t>& Image() { return image_; }
  static uint8_t PatternByte(uint64_t block, unsigned i) {
    return static_cast<uint8_t>((block * 11 + i * 5 + (block >> 8)) ^ 0xC3);
  }
  // Removes / inserts the medium; inserting raises unit attention 06/28/00.
  void SetMediumPresent(bool present);

  // ------------------------------------------------------------ faults
  // A READ covering one of these blocks moves the blocks before it and ends
  // with CHECK CONDITION, sense 03/11/00 (unrecovered read error).
  std::set<uint64_t> bad_blocks;

  // ------------------------------------------------------------ state
  std::array<uint16_t, 256> IdentifyWords() const;
  const SenseData& PendingSense() const { return sense_; }
  bool MediumLocked() const { return locked_; }
  int SetFeaturesMode() const { return transfer_mode_; }
  AtapiCdromConfig& Config() { return config_; }

 private:
  AtaResult RunPacket(const AtaCommand& command, DataChannel& channel);
  AtaResult CheckCondition(uint8_t key, uint8_t asc, uint8_t ascq);
  AtaResult SendData(const AtaCommand& command, DataChannel& channel, const std::vector<uint8_t>& data);

  AtapiCdromConfig config_;
  std::vector<uint8_t> image_;
  SenseData sense_;
  std::optional<SenseData> unit_attention_;
  bool locked_ = false;
  int transfer_mode_ = -1;
  uint64_t ready_at_ = 0;  // virtual tick
};

}  // namespace sim
