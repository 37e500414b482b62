// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated ATAPI CD/DVD drive.
#include "sim/atapi_cdrom.h"

#include <algorithm>
#include <cstring>

#include "sim/hw.h"

namespace sim {
namespace {

// Reads a big-endian 32-bit CDB field. Be16 below does the same for 16 bits.
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// Pads with spaces or cuts text to exactly width bytes at offset at. The caller must size data to
// hold at+width bytes.
void PutText(std::vector<uint8_t>& data, size_t at, size_t width, const std::string& text) {
  for (size_t i = 0; i < width; ++i) data[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// SCSI operation codes.
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kStartStopUnit = 0x1B;
constexpr uint8_t kPreventAllow = 0x1E;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kModeSense10 = 0x5A;
constexpr uint8_t kRead12 = 0xA8;

// CHECK CONDITION status, which CheckCondition puts in the status register.
constexpr uint8_t kCheckConditionStatus = ata::kStatusDrdy | ata::kStatusErr;  // 41h
// The value placed in the count register at the end of each packet command.
constexpr uint8_t kReasonCommandDone = 0x03;  // interrupt reason: C/D and I/O

}  // namespace

// The pattern buffer only grows, to the largest block count built so far. For example, a
// 1024-block drive computes 2 MiB, a later 512-block drive copies the first 1 MiB, and a
// 2048-block drive extends the buffer from block 1024.
AtapiCdrom::AtapiCdrom(AtapiCdromConfig config) : config_(std::move(config)) {
  // The pattern is worked out once per process and copied: fuzz targets
  // build a drive for every input.
  static std::vector<uint8_t>* pattern = new std::vector<uint8_t>;
  size_t bytes = static_cast<size_t>(config_.blocks) * kBlockSize;
  for (uint64_t block = pattern->size() / kBlockSize; block < config_.blocks; ++block)
    for (unsigned i = 0; i < kBlockSize; ++i) pattern->push_back(PatternByte(block, i));
  image_.assign(pattern->begin(), pattern->begin() + static_cast<std::ptrdiff_t>(bytes));
  // Reset sets the becoming-ready deadline and the optional unit attention, so a fresh drive
  // behaves exactly as one just reset.
  Reset();
}

void AtapiCdrom::Reset() {
  transfer_mode_ = -1;
  locked_ = false;
  sense_ = {};
  // The pending unit attention is kept apart from sense_, so it survives until a command other
  // than INQUIRY or REQUEST SENSE reports it.
  if (config_.unit_attention_on_reset) unit_attention_ = SenseData{0x06, 0x29, 0x00};
  // The drive is becoming ready until virtual tick ready_at_. With 0 ticks, Now() < ready_at_ is
  // false at once.
  ready_at_ = Clock().Now() + config_.becoming_ready_ticks;
}

void AtapiCdrom::SetMediumPresent(bool present) {
  // A unit attention is raised only when the medium goes from absent to present. Removing the
  // medium or re-inserting an already present one raises nothing.
  if (present && !config_.medium_present) unit_attention_ = SenseData{0x06, 0x28, 0x00};
  config_.medium_present = present;
}

// Unlike the disk, the words have no overrides. Words 82-87 are fixed to advertise the PACKET
// feature set.
std::array<uint16_t, 256> AtapiCdrom::IdentifyWords() const {
  std::array<uint16_t, 256> w{};
  w[0] = config_.word0;
  PutAtaString(w, 10, 10, config_.serial);
  PutAtaString(w, 23, 4, config_.firmware);
  PutAtaString(w, 27, 20, config_.model);
  w[49] = config_.word49;
  w[53] = config_.word53;
  w[63] = config_.word63;
  w[64] = config_.word64;
  w[65] = w[66] = w[67] = w[68] = 120;
  w[80] = 0x0070;
  w[82] = 0x4010;  // PACKET feature set
  w[83] = 0x4000;
  w[84] = 0x4000;
  w[85] = 0x4010;
  w[87] = 0x4000;
  w[88] = config_.word88;
  SealIdentify(w);
  return w;
}

AtaResult AtapiCdrom::Execute(const AtaCommand& command, DataChannel& channel) {
  switch (command.Command()) {
    case ata::kCmdIdentifyPacketDevice: {
      auto bytes = IdentifyBytes(IdentifyWords());
      AtaResult result;
      result.transfer = Transfer::kPioIn;
      result.bytes = channel.ToHost(bytes.data(), bytes.size());
      return result;
    }
    case ata::kCmdIdentifyDevice: {
      // A packet device refuses IDENTIFY DEVICE and shows its signature.
      AtaResult result = AtaResult::Abort();
      result.count = 0x01;
      result.lba[0] = 0x01;
      result.lba[1] = 0x14;
      result.lba[2] = 0xEB;
      return result;
    }
    case ata::kCmdSetFeatures: {
      // The accepted mode bytes follow the same class and number split as the disk. Words 63, 64
      // and 88 come straight from config_.
      if (command.Features() == 0x03) {
        uint8_t mode = command.Count();
        unsigned n = mode & 7;
        bool ok = false;
        switch (mode >> 3) {
          case 0: ok = n <= 1; break;
          case 1: ok = n <= 2 || (n == 3 && (config_.word64 & 1)) || (n == 4 && (config_.word64 & 2)); break;
          case 4: ok = (config_.word63 >> n & 1) != 0; break;
          case 8: ok = (config_.word88 >> n & 1) != 0; break;
          default: break;
        }
        if (!ok) return AtaResult::Abort();
        transfer_mode_ = mode;
      }
      return AtaResult{};
    }
    case ata::kCmdPacket:
      // A PACKET command without CDB bytes is aborted instead of being parsed.
      if (!command.has_packet) return AtaResult::Abort();
      return RunPacket(command, channel);
    default:
      return AtaResult::Abort();
  }
}

AtaResult AtapiCdrom::CheckCondition(uint8_t key, uint8_t asc, uint8_t ascq) {
  // The sense is kept for the next REQUEST SENSE. The error register holds the sense key in its
  // upper nibble, so key 05h gives 50h.
  sense_ = SenseData{key, asc, ascq};
  AtaResult result;
  result.packet = true;
  result.status = kCheckConditionStatus;
  result.error = static_cast<uint8_t>(key << 4);
  result.count = kReasonCommandDone;
  return result;
}

AtaResult AtapiCdrom::SendData(const AtaCommand& command, DataChannel& channel, const std::vector<uint8_t>& data) {
  AtaResult result;
  result.packet = true;
  result.count = kReasonCommandDone;
  // With nothing to send there is no data phase, so the command completes with default status.
  if (data.empty()) return result;
  bool dma = (command.Features() & 1) != 0;
  uint32_t limit = command.ByteCountLimit();
  // Limits of 0 and FFFFh become FFFEh, and odd limits are rounded down. For example, 0201h
  // becomes 0200h. PIO data then moves in DRQ blocks of that size.
  if (limit == 0 || limit == 0xFFFF) limit = 0xFFFE;
  limit &= ~1u;
  result.transfer = dma ? Transfer::kDmaIn : Transfer::kPioIn;
  result.drq_block = limit;
  result.bytes = channel.ToHost(data.data(), data.size());
  return result;
}

AtaResult AtapiCdrom::RunPacket(const AtaCommand& command, DataChannel& channel) {
  const uint8_t* cdb = command.packet.data();
  const uint8_t op = cdb[0];

  // A pending unit attention is reported once, by the first command other than INQUIRY or REQUEST
  // SENSE, and is cleared as it is reported.
  if (op != kInquiry && op != kRequestSense && unit_attention_) {
    SenseData ua = *unit_attention_;
    unit_attention_.reset();
    return CheckCondition(ua.key, ua.asc, ua.ascq);
  }
  auto needs_medium = [&]() { return !config_.medium_present; };
  bool becoming_ready = Clock().Now() < ready_at_;
  // While becoming ready, only TEST UNIT READY and the media-access commands fail with 02/04/01.
  // Other commands proceed, and the check comes after the unit attention one.
  if (becoming_ready && (op == kTestUnitReady || op == kReadCapacity10 || op == kRead10 || op == kRead12)) {
    return CheckCondition(0x02, 0x04, 0x01);
  }

  switch (op) {
    case kTestUnitReady:
      if (needs_medium()) return CheckCondition(0x02, 0x3A, 0x00);
      // A successful TEST UNIT READY clears any stored sense.
      sense_ = {};
      return SendData(command, channel, {});
    case kRequestSense: {
      SenseData sense = sense_;
      // With no stored sense, a pending unit attention is returned in its place and consumed.
      if (sense.key == 0 && unit_attention_) {
        sense = *unit_attention_;
        unit_attention_.reset();
      }
      std::vector<uint8_t> data(18, 0);
      data[0] = 0x70;
      data[2] = sense.key;
      // Byte 7 is the additional sense length: 18 bytes minus the first 8.
      data[7] = 10;
      data[12] = sense.asc;
      data[13] = sense.ascq;
      // The data is cut to the allocation length in cdb[4]. An allocation length of 0 sends
      // nothing. Sense is cleared either way.
      data.resize(std::min<size_t>(data.size(), cdb[4]));
      sense_ = {};
      return SendData(command, channel, data);
    }
    case kInquiry: {
      // The EVPD bit asks for a vital product data page, which this drive does not offer.
      if ((cdb[1] & 1) != 0) return CheckCondition(0x05, 0x24, 0x00);  // no vital product data pages
      std::vector<uint8_t> data(36, 0);
      data[0] = 0x05;  // CD/DVD device
      data[1] = 0x80;  // removable
      data[3] = 0x32;
      // Byte 4 is the additional length: 36 bytes minus the first 5.
      data[4] = 31;
      PutText(data, 8, 8, config_.vendor);
      PutText(data, 16, 16, config_.product);
      PutText(data, 32, 4, config_.firmware);
      // The data is cut to the 16-bit allocation length in CDB bytes 3-4.
      data.resize(std::min<size_t>(data.size(), Be16(cdb + 3)));
      return SendData(command, channel, data);
    }
    case kStartStopUnit:
      return SendData(command, channel, {});
    case kPreventAllow:
      // Bit 0 of cdb[4] sets or clears the lock. Only MediumLocked reads it, so SetMediumPresent
      // still works while the drive is locked.
      locked_ = (cdb[4] & 1) != 0;
      return SendData(command, channel, {});
    case kReadCapacity10: {
      if (needs_medium()) return CheckCondition(0x02, 0x3A, 0x00);
      std::vector<uint8_t> data(8, 0);
      // READ CAPACITY reports the last block address, blocks-1, followed by the block size.
      PutBe32(data.data(), config_.blocks - 1);
      PutBe32(data.data() + 4, kBlockSize);
      return SendData(command, channel, data);
    }
    case kRead10:
    case kRead12: {
      if (needs_medium()) return CheckCondition(0x02, 0x3A, 0x00);
      uint64_t lba = Be32(cdb + 2);
      // READ(10) takes a 16-bit count from bytes 7-8, and READ(12) takes a 32-bit count from bytes
      // 6-9.
      uint64_t count = op == kRead10 ? Be16(cdb + 7) : Be32(cdb + 6);
      // A zero count at a valid LBA passes this check. It then sends empty data, so the command
      // completes without a data phase.
      if (lba + count > config_.blocks || (count == 0 && lba >= config_.blocks))
        return CheckCondition(0x05, 0x21, 0x00);
      uint64_t good = count;
      auto bad = bad_blocks.lower_bound(lba);
      // As on the disk, only the blocks before the first bad block in range are sent. For example,
      // lba 10, count 4 and bad block 12 send 2 blocks (4096 bytes).
      if (bad != bad_blocks.end() && *bad < lba + count) good = *bad - lba;
      std::vector<uint8_t> data(image_.begin() + static_cast<ptrdiff_t>(lba * kBlockSize),
                                image_.begin() + static_cast<ptrdiff_t>((lba + good) * kBlockSize));
      AtaResult result = SendData(command, channel, data);
      if (good < count) {
        // The failure keeps the data-phase fields of the partial transfer, so the blocks already
        // sent are still reported along with the sense 03/11/00.
        AtaResult failed = CheckCondition(0x03, 0x11, 0x00);
        failed.transfer = result.transfer;
        failed.drq_block = result.drq_block;
        failed.bytes = result.bytes;
        return failed;
      }
      return result;
    }
    case kModeSense10: {
      // The page code is the low 6 bits of CDB byte 2. Page 3Fh asks for every page.
      uint8_t page = cdb[2] & 0x3F;
      std::vector<uint8_t> pages;
      if (page == 0x01 || page == 0x3F) {
        std::vector<uint8_t> recovery(12, 0);
        recovery[0] = 0x01;
        recovery[1] = 10;
        pages.insert(pages.end(), recovery.begin(), recovery.end());
      }
      if (page == 0x2A || page == 0x3F) {
        std::vector<uint8_t> caps(20, 0);
        caps[0] = 0x2A;
        caps[1] = 18;
        caps[2] = 0x03;  // reads CD-R / CD-RW
        caps[6] = 0x29;  // lock, eject, tray
        pages.insert(pages.end(), caps.begin(), caps.end());
      }
      // A request that matched no page fails with invalid field in CDB.
      if (pages.empty()) return CheckCondition(0x05, 0x24, 0x00);
      std::vector<uint8_t> data(8, 0);
      data.insert(data.end(), pages.begin(), pages.end());
      // The mode data length excludes its own 2 bytes. For page 3Fh the data is 8 + 12 + 20 = 40
      // bytes, so the length is 38.
      uint16_t length = static_cast<uint16_t>(data.size() - 2);
      data[0] = static_cast<uint8_t>(length >> 8);
      data[1] = static_cast<uint8_t>(length);
      data[2] = config_.medium_present ? 0x01 : 0x70;  // medium type: data CD, or no disc
      // The data is cut to the allocation length in CDB bytes 7-8 after the length field is filled
      // in, so the field still gives the full size.
      data.resize(std::min<size_t>(data.size(), Be16(cdb + 7)));
      return SendData(command, channel, data);
    }
    default:
      // Any other operation code fails with invalid opcode sense.
      return CheckCondition(0x05, 0x20, 0x00);
  }
}

}  // namespace sim
