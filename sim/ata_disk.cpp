// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated ATA disk, and the parts every device model shares.
#include "sim/ata_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// Reports whether an opcode uses the 48-bit register layout. Run uses it to choose Lba48 or Lba28
// for the log, and Execute uses it to choose addressing, count and limit. Every opcode not listed,
// including all 28-bit reads and writes, returns false.
bool IsLba48Command(uint8_t opcode) {
  switch (opcode) {
    case 0x24: case 0x25: case 0x29: case 0x34: case 0x35: case 0x39: case 0x3D: case 0x42: case 0xEA:
      return true;
    default:
      return false;
  }
}

// Builds a failed result with status ready|ERR and the given error register. Other fields keep
// their AtaResult defaults, so no data phase is reported.
AtaResult Error(uint8_t error) {
  AtaResult result;
  result.status = ata::kStatusReady | ata::kStatusErr;
  result.error = error;
  return result;
}

// Stores the LBA low byte first into the six output LBA registers. For example, 0x0102030405 gives
// lba[0]=05h, lba[1]=04h and so on, with lba[5]=00h.
void PutLba(AtaResult& result, uint64_t lba) {
  for (unsigned i = 0; i < 6; ++i) result.lba[i] = static_cast<uint8_t>(lba >> (8 * i));
}

// Whether a SET FEATURES 03h mode byte names a mode the IDENTIFY data offer.
bool ModeSupported(uint8_t mode, uint16_t word63, uint16_t word64, uint16_t word88) {
  // The low three bits are the mode number and the upper bits the transfer class. For example, 42h
  // gives class 8 (Ultra DMA) with n=2, which is accepted only when word 88 bit 2 is set.
  unsigned n = mode & 7;
  switch (mode >> 3) {
    case 0:
      return n <= 1;  // PIO default mode, with or without IORDY
    case 1:
      // PIO flow-control modes 0-2 are always accepted. Mode 3 needs word 64 bit 0 and mode 4
      // needs bit 1. Modes 5-7 are refused.
      return n <= 2 || (n == 3 && (word64 & 1) != 0) || (n == 4 && (word64 & 2) != 0);
    case 4:
      return (word63 >> n & 1) != 0;
    case 8:
      return (word88 >> n & 1) != 0;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- shared parts

AtaResult SataDevice::Run(const AtaCommand& command, DataChannel& channel) {
  // Every command is logged whether it ran, failed by injection or aborted. The log entry is built
  // after the result, so it records the final status, error and byte count.
  AtaResult result;
  // An injected failure replaces Execute completely, so the command then has no side effects on
  // the medium or device state.
  if (fail_if && fail_if(command)) {
    result = Error(fail_error);
  } else {
    result = Execute(command, channel);
  }
  LoggedCommand entry;
  entry.opcode = command.Command();
  entry.features = command.Features16();
  // The LBA is decoded by the opcode's own width, so the log shows the address the device actually
  // used.
  entry.lba = IsLba48Command(command.Command()) ? command.Lba48() : command.Lba28();
  entry.count = command.Count16();
  if (command.has_packet) entry.packet = command.packet;
  entry.status = result.status;
  entry.error = result.error;
  entry.bytes = result.bytes;
  log_.push_back(entry);
  return result;
}

// Packs text two characters per word, with the first character in the high byte as ATA strings
// require. Short text is padded with spaces and longer text is cut at words*2 characters. For
// example, "1.0" in 4 words gives word 0 = '1'<<8|'.', word 1 = '0'<<8|' ', and two words of
// 2020h.
void PutAtaString(std::array<uint16_t, 256>& identify, unsigned first, unsigned words, const std::string& text) {
  for (unsigned i = 0; i < words; ++i) {
    unsigned a = 2 * i, b = 2 * i + 1;
    uint8_t high = a < text.size() ? static_cast<uint8_t>(text[a]) : ' ';
    uint8_t low = b < text.size() ? static_cast<uint8_t>(text[b]) : ' ';
    identify[first + i] = static_cast<uint16_t>(high << 8 | low);
  }
}

// Word 255 holds the signature A5h in its low byte and a checksum in its high byte. The checksum
// is chosen so that all 512 bytes sum to zero modulo 256. For example, if bytes 0-509 plus A5h sum
// to 30h, the high byte is D0h and 30h+D0h wraps to 0.
void SealIdentify(std::array<uint16_t, 256>& identify) {
  identify[255] = 0x00A5;
  uint8_t sum = 0;
  // Only words 0-254 are summed here. The A5h low byte of word 255 is added on the next line.
  for (unsigned i = 0; i < 255; ++i) sum = static_cast<uint8_t>(sum + (identify[i] & 0xFF) + (identify[i] >> 8));
  sum = static_cast<uint8_t>(sum + 0xA5);
  identify[255] = static_cast<uint16_t>(static_cast<uint8_t>(-sum) << 8 | 0xA5);
}

// Serialises the words low byte first, which is the order the host receives them in the data
// phase.
std::array<uint8_t, 512> IdentifyBytes(const std::array<uint16_t, 256>& identify) {
  std::array<uint8_t, 512> bytes{};
  for (unsigned i = 0; i < 256; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(identify[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(identify[i] >> 8);
  }
  return bytes;
}

// ---------------------------------------------------------------- the disk

AtaDisk::AtaDisk(AtaDiskConfig config) : config_(std::move(config)) {
  // Sparse is checked first, so it wins even when a backing file is also named.
  if (config_.sparse) {
    // Nothing to allocate: unwritten sectors read as the pattern.
  } else if (config_.backing_file.empty()) {
    image_.resize(config_.sectors * 512);
    for (uint64_t lba = 0; lba < config_.sectors; ++lba)
      for (unsigned i = 0; i < 512; ++i) image_[lba * 512 + i] = PatternByte(lba, i);
  } else {
    // The file is opened read-write and created if absent. If open or ftruncate fails, fd_ stays
    // or becomes -1. With no image and sparse off, reads then return zeros and writes are dropped.
    fd_ = ::open(config_.backing_file.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd_ >= 0) {
      off_t size = ::lseek(fd_, 0, SEEK_END);
      // Only a shorter file is extended. A longer file keeps its size, but accesses are still
      // capped at sectors*512.
      if (size < static_cast<off_t>(config_.sectors * 512)) {
        if (::ftruncate(fd_, static_cast<off_t>(config_.sectors * 512)) != 0) {
          ::close(fd_);
          fd_ = -1;
        }
      }
    }
  }
  // The power-on SMART state comes from word 85 bit 0, and an override of word 85 takes precedence
  // over config_.word85.
  uint16_t word85 = config_.word85;
  auto it = config_.identify_overrides.find(85);
  if (it != config_.identify_overrides.end()) word85 = it->second;
  smart_enabled_ = (word85 & 1) != 0;
}

AtaDisk::~AtaDisk() {
  if (fd_ >= 0) ::close(fd_);
}

// Only the SET FEATURES transfer mode is forgotten. SMART state and medium contents survive a
// reset.
void AtaDisk::Reset() { transfer_mode_ = -1; }

std::vector<uint8_t> AtaDisk::ReadMedium(uint64_t lba, uint64_t sectors) const {
  // The result is always sectors*512 bytes. Any part past the end of the medium, or left by a
  // short or failed pread, stays zero. For example, with 16384 sectors, reading 8 sectors at 16380
  // fills 4 sectors and leaves the last 2048 bytes zero.
  std::vector<uint8_t> data(sectors * 512, 0);
  if (lba >= config_.sectors) return data;
  uint64_t count = std::min(sectors, config_.sectors - lba);
  if (fd_ >= 0) {
    uint64_t done = 0;
    while (done < count * 512) {
      ssize_t got = ::pread(fd_, data.data() + done, count * 512 - done, static_cast<off_t>(lba * 512 + done));
      // A zero or negative return ends the loop, so EOF or an error leaves the remaining bytes
      // zero instead of spinning forever.
      if (got <= 0) break;
      done += static_cast<uint64_t>(got);
    }
  } else if (!image_.empty()) {
    std::memcpy(data.data(), image_.data() + lba * 512, count * 512);
  } else if (config_.sparse) {
    for (uint64_t i = 0; i < count; ++i) {
      // A sector shows its written copy if one exists, and otherwise its pattern bytes.
      auto it = written_.find(lba + i);
      for (unsigned b = 0; b < 512; ++b)
        data[i * 512 + b] = it != written_.end() ? it->second[b] : PatternByte(lba + i, b);
    }
  }
  return data;
}

void AtaDisk::WriteMedium(uint64_t lba, const std::vector<uint8_t>& data) {
  if (lba >= config_.sectors) return;
  // Data past the end of the medium is silently dropped.
  uint64_t bytes = std::min<uint64_t>(data.size(), (config_.sectors - lba) * 512);
  if (fd_ >= 0) {
    uint64_t done = 0;
    while (done < bytes) {
      ssize_t put = ::pwrite(fd_, data.data() + done, bytes - done, static_cast<off_t>(lba * 512 + done));
      if (put <= 0) break;
      done += static_cast<uint64_t>(put);
    }
  } else if (!image_.empty()) {
    std::memcpy(image_.data() + lba * 512, data.data(), bytes);
  } else if (config_.sparse) {
    // The sparse medium stores only whole sectors, so a trailing partial sector is discarded.
    // Assigning through operator[] creates the map entry on first write.
    for (uint64_t i = 0; i < bytes / 512; ++i) std::memcpy(written_[lba + i].data(), data.data() + i * 512, 512);
  }
}

std::array<uint16_t, 256> AtaDisk::IdentifyWords() const {
  std::array<uint16_t, 256> w{};
  w[0] = 0x0040;  // fixed, not removable, ATA
  w[1] = 16383;
  w[3] = 16;
  w[6] = 63;
  PutAtaString(w, 10, 10, config_.serial);
  PutAtaString(w, 23, 4, config_.firmware);
  PutAtaString(w, 27, 20, config_.model);
  w[47] = 0x8010;
  w[49] = config_.word49;
  w[50] = 0x4000;
  w[53] = config_.word53;
  uint64_t capacity28 = Capacity28();
  // The 28-bit capacity goes into words 60-61, low word first.
  w[60] = static_cast<uint16_t>(capacity28);
  w[61] = static_cast<uint16_t>(capacity28 >> 16);
  w[63] = config_.word63;
  w[64] = config_.word64;
  w[65] = w[66] = w[67] = w[68] = 120;
  w[80] = config_.word80;
  w[82] = config_.word82;
  w[83] = config_.word83;
  w[84] = config_.word84;
  w[85] = config_.word85;
  w[86] = config_.word86;
  w[87] = config_.word87;
  w[88] = config_.word88;
  // The full 64-bit sector count fills words 100-103, with the least significant 16 bits first.
  for (unsigned i = 0; i < 4; ++i) w[100 + i] = static_cast<uint16_t>(config_.sectors >> (16 * i));
  w[106] = 0x4000;  // one 512-byte logical sector per physical sector
  // Overrides are applied after the computed words, but index 255 and higher is skipped, so the
  // checksum word is always computed by SealIdentify.
  for (const auto& [index, value] : config_.identify_overrides)
    if (index < 255) w[index] = value;
  // Word 85 bit 0 shows whether SMART is on now.
  w[85] = static_cast<uint16_t>((w[85] & ~1u) | (smart_enabled_ ? 1u : 0u));
  // Sealing must come last, because any later change to a word would invalidate the checksum.
  SealIdentify(w);
  return w;
}

AtaResult AtaDisk::Execute(const AtaCommand& command, DataChannel& channel) {
  const uint8_t opcode = command.Command();
  switch (opcode) {
    case ata::kCmdIdentifyDevice: {
      // IDENTIFY builds fresh words each time, so the result reflects current SMART state and
      // config changes.
      auto bytes = IdentifyBytes(IdentifyWords());
      AtaResult result;
      result.transfer = Transfer::kPioIn;
      result.bytes = channel.ToHost(bytes.data(), bytes.size());
      return result;
    }
    case ata::kCmdReadSectors:
    case ata::kCmdReadDma:
    case ata::kCmdWriteSectors:
    case ata::kCmdWriteDma:
    case ata::kCmdReadSectorsExt:
    case ata::kCmdReadDmaExt:
    case ata::kCmdWriteSectorsExt:
    case ata::kCmdWriteDmaExt: {
      bool ext = IsLba48Command(opcode);
      // Device register bit 6 clear means CHS addressing, which this disk rejects.
      if ((command.Device() & 0x40) == 0) return Error(ata::kErrorAbrt);  // CHS addressing: not here
      if (ext && !Supports48()) return Error(ata::kErrorAbrt);
      uint64_t lba = ext ? command.Lba48() : command.Lba28();
      uint64_t count = ext ? command.Sectors48() : command.Sectors28();
      uint64_t limit = ext ? config_.sectors : Capacity28();
      // Writing the test as count > limit - lba avoids overflow in lba + count. For example, with
      // limit 16384, lba 16380 and count 8, the test is 8 > 4, so the command fails with IDNF and
      // reports LBA 16380.
      if (lba >= limit || count > limit - lba) {
        AtaResult result = Error(ata::kErrorIdnf);
        PutLba(result, lba);
        return result;
      }
      bool dma = opcode == ata::kCmdReadDma || opcode == ata::kCmdWriteDma || opcode == ata::kCmdReadDmaExt ||
                 opcode == ata::kCmdWriteDmaExt;
      // DMA support is read from the current IDENTIFY words, so an override of word 49 can turn
      // DMA commands into aborts.
      if (dma && (IdentifyWords()[49] & 0x0100) == 0) return Error(ata::kErrorAbrt);
      bool read = opcode == ata::kCmdReadSectors || opcode == ata::kCmdReadDma ||
                  opcode == ata::kCmdReadSectorsExt || opcode == ata::kCmdReadDmaExt;
      return read ? ReadSectors(command, channel, lba, count, dma) : WriteSectors(command, channel, lba, count, dma);
    }
    case ata::kCmdSetFeatures:
      return SetFeatures(command);
    case ata::kCmdSmart:
      return Smart(command);
    case ata::kCmdFlushCache:
    case ata::kCmdFlushCacheExt:
      // Flush has nothing to do: pwrite and memory writes are already complete when the write
      // command returns.
      return AtaResult{};
    default:
      return Error(ata::kErrorAbrt);
  }
}

AtaResult AtaDisk::ReadSectors(const AtaCommand&, DataChannel& channel, uint64_t lba, uint64_t count, bool dma) {
  AtaResult result;
  result.transfer = dma ? Transfer::kDmaIn : Transfer::kPioIn;
  result.drq_block = 512;
  uint64_t good = count;
  // lower_bound finds the first bad sector at or after lba. good is the number of sectors before
  // it that fall within the range. For example, lba 100, count 10 and bad sector 105 give good =
  // 5.
  auto bad = bad_sectors.lower_bound(lba);
  if (bad != bad_sectors.end() && *bad < lba + count) good = *bad - lba;
  // When the first sector is bad, no data moves and result.bytes keeps its default.
  if (good > 0) {
    std::vector<uint8_t> data = ReadMedium(lba, good);
    result.bytes = channel.ToHost(data.data(), data.size());
  }
  // The error registers point at the first bad sector and count the sectors not transferred. In
  // the example above, that is LBA 105 with count 5.
  if (good < count) {
    result.status = ata::kStatusReady | ata::kStatusErr;
    result.error = bad_sector_error;
    PutLba(result, lba + good);
    result.device = 0xE0;
    result.count = static_cast<uint16_t>(count - good);
  }
  return result;
}

AtaResult AtaDisk::WriteSectors(const AtaCommand&, DataChannel& channel, uint64_t lba, uint64_t count, bool dma) {
  AtaResult result;
  result.transfer = dma ? Transfer::kDmaOut : Transfer::kPioOut;
  result.drq_block = 512;
  // The buffer is sized for the whole command. FromHost reports how many bytes the host actually
  // supplied.
  std::vector<uint8_t> data(count * 512);
  result.bytes = channel.FromHost(data.data(), data.size());
  // What arrived in whole sectors reaches the medium.
  data.resize(result.bytes / 512 * 512);
  if (!data.empty()) WriteMedium(lba, data);
  return result;
}

AtaResult AtaDisk::SetFeatures(const AtaCommand& command) {
  // Only subcommand 03h is validated and recorded. Every other features value succeeds without
  // effect.
  if (command.Features() == 0x03) {
    auto w = IdentifyWords();
    // Validation uses the current IDENTIFY words, so overrides of words 63, 64 and 88 change which
    // modes are accepted.
    if (!ModeSupported(command.Count(), w[63], w[64], w[88])) return Error(ata::kErrorAbrt);
    transfer_mode_ = command.Count();
  }
  return AtaResult{};
}

AtaResult AtaDisk::Smart(const AtaCommand& command) {
  // The support bit is read from word 82 of the current IDENTIFY data. The LBA mid/high signature
  // is checked next, before the subcommand.
  if ((IdentifyWords()[82] & 1) == 0) return Error(ata::kErrorAbrt);
  if (command.LbaMid() != 0x4F || command.LbaHigh() != 0xC2) return Error(ata::kErrorAbrt);
  uint8_t sub = command.Features();
  // ENABLE is the only subcommand accepted while SMART is disabled.
  if (sub == 0xD8) {
    smart_enabled_ = true;
    return AtaResult{};
  }
  if (!smart_enabled_) return Error(ata::kErrorAbrt);
  AtaResult result;
  switch (sub) {
    case 0xD9:
      smart_enabled_ = false;
      // Disabling SMART also turns autosave off.
      smart_autosave_ = false;
      return result;
    case 0xD2:
      if (command.Count() == 0xF1) {
        smart_autosave_ = true;
      } else if (command.Count() == 0x00) {
        smart_autosave_ = false;
      } else {
        return Error(ata::kErrorAbrt);
      }
      return result;
    case 0xDA:
      // The answer goes into LBA mid and high (lba[1], lba[2]). Status is left at its default.
      result.lba[1] = config_.smart_threshold_exceeded ? 0xF4 : 0x4F;
      result.lba[2] = config_.smart_threshold_exceeded ? 0x2C : 0xC2;
      return result;
    default:
      return Error(ata::kErrorAbrt);
  }
}

}  // namespace sim
