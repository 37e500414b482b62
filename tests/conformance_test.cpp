// SPDX-License-Identifier: BSD-2-Clause-Patent
// What a caller that knows only the UEFI protocol definitions sees: one row
// per case, naming the member, the few words of the UEFI text the row holds
// the driver to, the input, the status and the value of every output member
// after the call. Every row runs on a whole simulated board, through the
// protocols the driver installed: a disk that moves at most 256 sectors a
// command (port 0), a disk that needs 48-bit addresses (port 1), a CD
// (port 2), an empty port (3).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ahci/ahci.h"
#include "tests/support/platform_rig.h"

namespace {

using rig::Controller;
using rig::Platform;

constexpr UINT16 kDisk = 0;
constexpr UINT16 kBigDisk = 1;
constexpr UINT16 kCd = 2;
constexpr UINT16 kEmpty = 3;
constexpr UINT64 kTimeout = 30000000;  // 3 s

// Every output member after a call, by name; a row lists each one.
using Outputs = std::map<std::string, std::string>;

std::string N(uint64_t value) { return std::to_string(value); }
std::string Hex(const uint8_t* bytes, size_t count) {
  std::string text;
  char byte[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", bytes[i]);
    text += byte;
  }
  return text;
}

std::string StatusName(EFI_STATUS status) {
  static const std::map<EFI_STATUS, const char*> names = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_TIMEOUT, "EFI_TIMEOUT"},
  };
  auto it = names.find(status);
  return it != names.end() ? it->second : N(status);
}

// The board every row runs on, started through the driver binding.
struct Bench {
  Bench() : c(p.AddController({.ports_implemented = 0x0F})) {
    c.hba.Attach(kDisk, std::make_unique<sim::AtaDisk>());
    sim::AtaDiskConfig big;
    big.sectors = 0x10000001;
    big.sparse = true;
    c.hba.Attach(kBigDisk, std::make_unique<sim::AtaDisk>(big));
    c.hba.Attach(kCd, std::make_unique<sim::AtapiCdrom>());
    EXPECT_EQ(p.Start(c), EFI_SUCCESS);
    ata = c.Ata(p.fw);
    scsi = c.Scsi(p.fw);
    names = static_cast<EFI_COMPONENT_NAME_PROTOCOL*>(p.fw.Interface(p.image, kComponentNameProtocolGuid));
    names2 = static_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(p.fw.Interface(p.image, kComponentName2ProtocolGuid));
  }
  ~Bench() {
    EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
    rig::ExpectClean(p, c);
  }
  sim::AtaDisk& Disk(UINT16 port) { return *c.hba.DeviceAs<sim::AtaDisk>(port); }
  sim::AtapiCdrom& Cd() { return *c.hba.DeviceAs<sim::AtapiCdrom>(kCd); }

  Platform p;
  Controller& c;
  EFI_ATA_PASS_THRU_PROTOCOL* ata = nullptr;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi = nullptr;
  EFI_COMPONENT_NAME_PROTOCOL* names = nullptr;
  EFI_COMPONENT_NAME2_PROTOCOL* names2 = nullptr;
};

// What the platform does to a request besides the request itself.
enum class Fault {
  kNone,
  kBadSector,          // the disk's sector 4 (or the CD's block 1) cannot be read
  kNeverAnswers,       // the device never ends the command
  kAnswersIn10Ms,      // the device ends the command 10 ms late
  kMapTakes1000Bytes,  // PCI I/O Map takes only the first 1000 bytes of a buffer
  kRequestInFlight,    // another request of the driver has not returned
};

void Apply(Bench& b, Fault fault, UINT16 port) {
  switch (fault) {
    case Fault::kBadSector:
      if (port == kCd) {
        b.Cd().bad_blocks.insert(1);
      } else {
        b.Disk(port).AddBadSector(4);
      }
      break;
    case Fault::kNeverAnswers:
      b.c.hba.Config(port).never_complete = true;
      break;
    case Fault::kAnswersIn10Ms:
      b.c.hba.Config(port).completion_delay = 35795;
      break;
    case Fault::kMapTakes1000Bytes:
      b.c.pci.SetMapLimit(1000);
      break;
    case Fault::kRequestInFlight:
      ASSERT_TRUE(BeginRequest());
      break;
    case Fault::kNone:
      break;
  }
}

void Undo(Bench& b, Fault fault, UINT16 port) {
  if (fault == Fault::kRequestInFlight) EndRequest();
  if (fault == Fault::kMapTakes1000Bytes) b.c.pci.SetMapLimit(0);
  if (fault == Fault::kNeverAnswers) {
    // The port was reset after the timeout; the model's complaints about
    // the command it never ended are not this table's subject.
    b.c.hba.Config(port).never_complete = false;
    b.c.hba.ClearStrictnessErrors();
  }
}

constexpr uint8_t kFill = 0xEE;

// How many leading bytes of a buffer the call changed: the offset after the
// last byte that no longer holds the fill.
std::string Written(const std::vector<uint8_t>& buffer) {
  size_t end = buffer.size();
  while (end > 0 && buffer[end - 1] == kFill) --end;
  return N(end);
}

// ---------------------------------------------------------------- ATA pass-thru PassThru
struct AtaCall {
  UINT16 port = kDisk;
  UINT16 pmp = 0;
  UINT8 protocol = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN;
  UINT8 command = 0x25;  // READ DMA EXT
  UINT16 count = 1;      // sectors the command block asks for
  bool sectors = false;  // lengths count sectors
  UINT32 in = 512;
  UINT32 out = 0;
  size_t buffer = 512;  // bytes of the data buffer the direction needs; 0: none
  UINT64 timeout = kTimeout;
  Fault fault = Fault::kNone;
};

Outputs CallAta(Bench& b, const AtaCall& a, EFI_STATUS* status) {
  Apply(b, a.fault, a.port);
  EFI_ATA_COMMAND_BLOCK acb{};
  acb.AtaCommand = a.command;
  acb.AtaSectorCount = static_cast<UINT8>(a.count);
  acb.AtaSectorCountExp = static_cast<UINT8>(a.count >> 8);
  acb.AtaDeviceHead = 0x40;
  alignas(8) EFI_ATA_STATUS_BLOCK asb;
  std::memset(&asb, 0xCC, sizeof(asb));
  std::vector<uint8_t> in(a.buffer + 8, kFill), out(a.buffer + 8, 0x5A);  // room past what the caller says
  const bool read = a.protocol == EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN ||
                    a.protocol == EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN;

  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Asb = &asb;
  packet.Acb = &acb;
  packet.Timeout = a.timeout;
  packet.InDataBuffer = a.buffer != 0 && read ? in.data() : nullptr;
  packet.OutDataBuffer = a.buffer != 0 && !read ? out.data() : nullptr;
  packet.InTransferLength = a.in;
  packet.OutTransferLength = a.out;
  packet.Protocol = a.protocol;
  packet.Length = a.sectors ? EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT : EFI_ATA_PASS_THRU_LENGTH_BYTES;
  *status = b.ata->PassThru(b.ata, a.port, a.pmp, &packet, nullptr);
  Undo(b, a.fault, a.port);
  return {{"InTransferLength", N(packet.InTransferLength)},
          {"OutTransferLength", N(packet.OutTransferLength)},
          {"Asb.AsbStatus", N(asb.AsbStatus)},
          {"Asb.AsbError", N(asb.AsbError)},
          {"InDataBuffer written", Written(in)}};
}

// ---------------------------------------------------------------- extended SCSI pass-thru PassThru
struct ScsiCall {
  std::vector<UINT8> cdb;
  UINT8 port = kCd;
  UINT64 lun = 0;
  UINT8 direction = EFI_EXT_SCSI_DATA_DIRECTION_READ;
  UINT32 in = 0;
  UINT32 out = 0;
  size_t buffer = 0;  // bytes of the in (or, for a write, out) buffer; 0: none
  Fault fault = Fault::kNone;
};

Outputs CallScsi(Bench& b, const ScsiCall& s, EFI_STATUS* status) {
  Apply(b, s.fault, s.port);
  std::vector<UINT8> cdb = s.cdb;
  std::vector<uint8_t> in(s.buffer + 8, kFill), out(s.buffer + 8, 0x5A);
  alignas(8) uint8_t sense[18];
  std::memset(sense, kFill, sizeof(sense));
  UINT8 target[TARGET_MAX_BYTES];
  std::memset(target, 0xFF, sizeof(target));
  target[0] = s.port;
  target[1] = 0;

  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
  packet.Timeout = kTimeout;
  packet.Cdb = cdb.data();
  packet.CdbLength = static_cast<UINT8>(cdb.size());
  packet.DataDirection = s.direction;
  bool read = s.direction == EFI_EXT_SCSI_DATA_DIRECTION_READ;
  packet.InDataBuffer = s.buffer != 0 && read ? in.data() : nullptr;
  packet.OutDataBuffer = s.buffer != 0 && !read ? out.data() : nullptr;
  packet.InTransferLength = s.in;
  packet.OutTransferLength = s.out;
  // Leftovers of an earlier request in the members the driver reports in.
  packet.SenseData = sense;
  packet.SenseDataLength = sizeof(sense);
  packet.HostAdapterStatus = 0x77;
  packet.TargetStatus = 0x66;
  *status = b.scsi->PassThru(b.scsi, target, s.lun, &packet, nullptr);
  Undo(b, s.fault, s.port);
  bool sense_untouched = true;
  for (uint8_t byte : sense) sense_untouched = sense_untouched && byte == kFill;
  return {{"InTransferLength", N(packet.InTransferLength)},
          {"OutTransferLength", N(packet.OutTransferLength)},
          {"SenseDataLength", N(packet.SenseDataLength)},
          {"SenseData", sense_untouched ? "untouched" : "written"},
          {"HostAdapterStatus", N(packet.HostAdapterStatus)},
          {"TargetStatus", N(packet.TargetStatus)},
          {"InDataBuffer written", Written(in)}};
}

std::vector<UINT8> Read10(UINT32 lba, UINT16 blocks) {
  return {0x28, 0, UINT8(lba >> 24), UINT8(lba >> 16), UINT8(lba >> 8), UINT8(lba), 0, UINT8(blocks >> 8),
          UINT8(blocks), 0};
}

// ---------------------------------------------------------------- the table
struct Row {
  const char* name;
  const char* member;
  const char* uefi;  // the UEFI words the row checks, with the section
  std::function<Outputs(Bench&, EFI_STATUS*)> call;
  EFI_STATUS status;
  Outputs outputs;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.member << ": " << r.uefi; }

class Conformance : public ::testing::TestWithParam<Row> {};

TEST_P(Conformance, EveryOutputMemberAsUefiDefinesIt) {
  const Row& row = GetParam();
  SCOPED_TRACE(std::string(row.member) + ", \"" + row.uefi + "\"");
  Bench b;
  ASSERT_NE(b.ata, nullptr);
  ASSERT_NE(b.scsi, nullptr);
  EFI_STATUS status = EFI_SUCCESS;
  Outputs outputs = row.call(b, &status);
  EXPECT_EQ(StatusName(status), StatusName(row.status));
  EXPECT_EQ(outputs, row.outputs);
}

Row Ata(const char* name, const char* uefi, AtaCall call, EFI_STATUS status, UINT32 in_after, UINT32 out_after,
        UINT8 asb_status, UINT8 asb_error, size_t written) {
  return {name,
          "ATA PassThru",
          uefi,
          [call](Bench& b, EFI_STATUS* s) { return CallAta(b, call, s); },
          status,
          {{"InTransferLength", N(in_after)},
           {"OutTransferLength", N(out_after)},
           {"Asb.AsbStatus", N(asb_status)},
           {"Asb.AsbError", N(asb_error)},
           {"InDataBuffer written", N(written)}}};
}

Row Scsi(const char* name, const char* uefi, ScsiCall call, EFI_STATUS status, UINT32 in_after, UINT32 out_after,
         UINT8 host, UINT8 target, size_t written, UINT8 sense_length = 0) {
  return {name,
          "EXT SCSI PassThru",
          uefi,
          [call](Bench& b, EFI_STATUS* s) { return CallScsi(b, call, s); },
          status,
          {{"InTransferLength", N(in_after)},
           {"OutTransferLength", N(out_after)},
           {"SenseDataLength", N(sense_length)},
           {"SenseData", "untouched"},
           {"HostAdapterStatus", N(host)},
           {"TargetStatus", N(target)},
           {"InDataBuffer written", N(written)}}};
}

constexpr UINT8 kDmaIn = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN;
constexpr UINT8 kDmaOut = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT;
constexpr UINT8 kPioIn = EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN;
constexpr UINT8 kNonData = EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA;
constexpr UINT8 kReady = 0x50;      // DRDY, DSC
constexpr UINT8 kErrStatus = 0x51;  // DRDY, DSC, ERR
constexpr UINT8 kUnc = 0x40;
constexpr UINT8 kUntouched = 0xCC;  // the caller's fill of Asb
constexpr UINT32 k28BitLimit = 256 * 512;
constexpr UINT32 k48BitLimit = 65536 * 512;
constexpr UINT8 kGood = EFI_EXT_SCSI_STATUS_TARGET_GOOD;
constexpr UINT8 kCheck = EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION;
constexpr UINT8 kHostOk = EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK;
constexpr UINT8 kHostTimeout = EFI_EXT_SCSI_STATUS_HOST_ADAPTER_TIMEOUT_COMMAND;
constexpr UINT8 kRead = EFI_EXT_SCSI_DATA_DIRECTION_READ;
constexpr UINT8 kWrite = EFI_EXT_SCSI_DATA_DIRECTION_WRITE;

// Sections as UEFI 2.9 numbers them: 13.13 ATA pass-thru, 15.7 extended
// SCSI pass-thru, 11.5 component name.
const Row kAtaPassThru[] = {
    Ata("ReadInBytes", "13.13 InTransferLength: on output, the number of bytes transferred",
        {.count = 8, .in = 4096, .buffer = 4096}, EFI_SUCCESS, 4096, 0, kReady, 0, 4096),
    Ata("ReadInSectors", "13.13 Length: transfer length in sectors; output in the same units",
        {.count = 8, .sectors = true, .in = 8, .buffer = 4096}, EFI_SUCCESS, 8, 0, kReady, 0, 4096),
    Ata("PioReadInSectors", "13.13 InTransferLength, sector units, PIO data-in",
        {.protocol = kPioIn, .command = 0x24, .count = 2, .sectors = true, .in = 2, .buffer = 1024}, EFI_SUCCESS,
        2, 0, kReady, 0, 1024),
    Ata("WriteReportsOutOnly", "13.13 OutTransferLength: on output, the number of bytes transferred",
        {.protocol = kDmaOut, .command = 0x35, .count = 2, .in = 77, .out = 1024, .buffer = 1024}, EFI_SUCCESS, 0,
        1024, kReady, 0, 0),
    Ata("NonDataMovesNothing", "13.13 bytes transferred: a non-data command moves none",
        {.protocol = kNonData, .command = 0xEA, .count = 0, .in = 512, .out = 512}, EFI_SUCCESS, 0, 0, kReady, 0,
        0),
    Ata("FailedReadSaysWhatMoved", "13.13 EFI_DEVICE_ERROR; InTransferLength, bytes transferred",
        {.count = 16, .in = 8192, .buffer = 8192, .fault = Fault::kBadSector}, EFI_DEVICE_ERROR, 2048, 0,
        kErrStatus, kUnc, 2048),
    Ata("FailedReadInSectors", "13.13 EFI_DEVICE_ERROR; bytes transferred, in the caller's units",
        {.count = 16, .sectors = true, .in = 16, .buffer = 8192, .fault = Fault::kBadSector}, EFI_DEVICE_ERROR, 4,
        0, kErrStatus, kUnc, 2048),
    Ata("Timeout", "13.13 EFI_TIMEOUT: timeout while waiting for the command",
        {.count = 1, .timeout = 10000, .fault = Fault::kNeverAnswers}, EFI_TIMEOUT, 0, 0, 0xD0, 0, 0),
    Ata("LongTimeoutStaysLong", "13.13 Timeout: EFI_TIMEOUT only if execution takes longer than Timeout",
        {.count = 1, .timeout = 0x100000000ull * 1000, .fault = Fault::kAnswersIn10Ms}, EFI_SUCCESS, 512, 0, kReady,
        0, 512),
    // Over the limit: what can move, in the caller's units; the status block
    // reads as a device at rest.
    Ata("OverTheLimitBytes", "13.13 EFI_BAD_BUFFER_SIZE: InTransferLength, bytes that could be transferred",
        {.count = 0, .in = 2 * k28BitLimit, .buffer = 0}, EFI_BAD_BUFFER_SIZE, k28BitLimit, 0, 0, 0, 0),
    Ata("OverTheLimitSectors", "13.13 EFI_BAD_BUFFER_SIZE, in the units of Length",
        {.count = 0, .sectors = true, .in = 300, .buffer = 0}, EFI_BAD_BUFFER_SIZE, 256, 0, 0, 0, 0),
    Ata("OverThe48BitLimit", "13.13 EFI_BAD_BUFFER_SIZE: OutTransferLength, bytes that could be transferred",
        {.port = kBigDisk, .protocol = kDmaOut, .command = 0x35, .count = 0, .in = 0, .out = k48BitLimit + 512,
         .buffer = 0},
        EFI_BAD_BUFFER_SIZE, 0, k48BitLimit, 0, 0, 0),
    Ata("OverTheLimitHugeSectorCount", "13.13 EFI_BAD_BUFFER_SIZE, a count whose bytes exceed 32 bits",
        {.port = kBigDisk, .sectors = true, .in = 0x800001, .buffer = 0}, EFI_BAD_BUFFER_SIZE, 65536, 0, 0, 0, 0),
    Ata("MapTakesPart", "13.13 EFI_BAD_BUFFER_SIZE: bytes the controller can transfer",
        {.count = 4, .in = 2048, .buffer = 2048, .fault = Fault::kMapTakes1000Bytes}, EFI_BAD_BUFFER_SIZE, 1000, 0,
        0, 0, 0),
    Ata("MapTakesPartInSectors", "13.13 EFI_BAD_BUFFER_SIZE, in the units of Length",
        {.count = 4, .sectors = true, .in = 4, .buffer = 2048, .fault = Fault::kMapTakes1000Bytes},
        EFI_BAD_BUFFER_SIZE, 1, 0, 0, 0, 0),
    Ata("OddLength", "13.13 EFI_BAD_BUFFER_SIZE: bytes the controller can transfer",
        {.protocol = kPioIn, .command = 0xEC, .count = 0, .in = 511, .buffer = 511}, EFI_BAD_BUFFER_SIZE, 510, 0, 0,
        0, 0),
    // Not sent: the packet is the caller's as it was, so it may be sent
    // again.
    Ata("NotReadyKeepsUnits", "13.13 EFI_NOT_READY: the caller may retry later",
        {.count = 1, .sectors = true, .in = 1, .fault = Fault::kRequestInFlight}, EFI_NOT_READY, 1, 0, kUntouched,
        kUntouched, 0),
    Ata("NoDiskAtPort", "13.13 EFI_INVALID_PARAMETER: Port or PortMultiplierPort invalid; not sent",
        {.port = kEmpty, .sectors = true, .in = 1}, EFI_INVALID_PARAMETER, 1, 0, kUntouched, kUntouched, 0),
    Ata("CdPort", "13.13 EFI_INVALID_PARAMETER: Port invalid; not sent",
        {.port = kCd, .sectors = true, .in = 1}, EFI_INVALID_PARAMETER, 1, 0, kUntouched, kUntouched, 0),
    Ata("MultiplierPort", "13.13 EFI_INVALID_PARAMETER: PortMultiplierPort invalid; not sent",
        {.pmp = 1, .sectors = true, .in = 1}, EFI_INVALID_PARAMETER, 1, 0, kUntouched, kUntouched, 0),
    Ata("ReadWithoutBuffer", "13.13 EFI_INVALID_PARAMETER: contents of the packet invalid; not sent",
        {.count = 8, .sectors = true, .in = 8, .buffer = 0}, EFI_INVALID_PARAMETER, 8, 0, kUntouched, kUntouched,
        0),
    Ata("UnsupportedProtocol", "13.13 EFI_UNSUPPORTED: command not supported by the host adapter; not sent",
        {.protocol = EFI_ATA_PASS_THRU_PROTOCOL_DMA, .sectors = true, .in = 1}, EFI_UNSUPPORTED, 1, 0, kUntouched,
        kUntouched, 0),
};

const Row kScsiPassThru[] = {
    Scsi("InquiryAnswersShort", "15.7 InTransferLength: on output, the number of bytes transferred",
         {.cdb = {0x12, 0, 0, 0, 96, 0}, .in = 96, .buffer = 96}, EFI_SUCCESS, 36, 0, kHostOk, kGood, 36),
    Scsi("RequestSenseInto252", "15.7 InTransferLength: bytes transferred (sense buffer of 252)",
         {.cdb = {0x03, 0, 0, 0, 252, 0}, .in = 252, .buffer = 252}, EFI_SUCCESS, 18, 0, kHostOk, kGood, 18),
    Scsi("ModeSense10Short", "15.7 InTransferLength: bytes transferred",
         {.cdb = {0x5A, 0, 0x2A, 0, 0, 0, 0, 1, 0, 0}, .in = 256, .buffer = 256}, EFI_SUCCESS, 28, 0, kHostOk, kGood,
         28),
    Scsi("Read10Whole", "15.7 EFI_SUCCESS: InTransferLength bytes were transferred",
         {.cdb = Read10(0, 2), .in = 4096, .buffer = 4096}, EFI_SUCCESS, 4096, 0, kHostOk, kGood, 4096),
    Scsi("Read10FailsAfterOneBlock", "15.7 EFI_DEVICE_ERROR; InTransferLength, bytes transferred",
         {.cdb = Read10(0, 2), .in = 4096, .buffer = 4096, .fault = Fault::kBadSector}, EFI_DEVICE_ERROR, 2048, 0,
         kHostOk, kCheck, 2048),
    Scsi("Read10FailsBeforeData", "15.7 EFI_DEVICE_ERROR; TargetStatus of the target",
         {.cdb = Read10(1, 1), .in = 2048, .buffer = 2048, .fault = Fault::kBadSector}, EFI_DEVICE_ERROR, 0, 0,
         kHostOk, kCheck, 0),
    Scsi("NonData", "15.7 bytes transferred: none without a data phase",
         {.cdb = {0x00, 0, 0, 0, 0, 0}, .in = 0, .out = 64}, EFI_SUCCESS, 0, 0, kHostOk, kGood, 0),
    Scsi("Timeout", "15.7 EFI_TIMEOUT; HostAdapterStatus",
         {.cdb = {0x00, 0, 0, 0, 0, 0}, .fault = Fault::kNeverAnswers}, EFI_TIMEOUT, 0, 0, kHostTimeout, kGood, 0),
    Scsi("IdentifyPacketAnswer", "15.7 InTransferLength: bytes transferred (the stored 512-byte answer)",
         {.cdb = {0xA1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, .in = 4096, .buffer = 4096}, EFI_SUCCESS, 512, 0, kHostOk,
         kGood, 512),
    Scsi("IdentifyPacketShortBuffer", "15.7 EFI_BAD_BUFFER_SIZE: InTransferLength, what the answer needs",
         {.cdb = {0xA1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, .in = 100, .buffer = 100}, EFI_BAD_BUFFER_SIZE, 512, 0,
         kHostOk, kGood, 0),
    Scsi("OddLength", "15.7 EFI_BAD_BUFFER_SIZE: bytes that could be transferred",
         {.cdb = {0x12, 0, 0, 0, 37, 0}, .in = 37, .buffer = 37}, EFI_BAD_BUFFER_SIZE, 36, 0, kHostOk, kGood, 0),
    Scsi("MapTakesPart", "15.7 EFI_BAD_BUFFER_SIZE: bytes that could be transferred",
         {.cdb = Read10(0, 1), .in = 2048, .buffer = 2048, .fault = Fault::kMapTakes1000Bytes}, EFI_BAD_BUFFER_SIZE,
         1000, 0, kHostOk, kGood, 0),
    // Not sent: the packet as the caller left it.
    Scsi("Bidirectional", "15.7 EFI_UNSUPPORTED: bi-directional commands not supported; not sent",
         {.cdb = Read10(0, 1), .direction = EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL, .in = 2048, .out = 2048,
          .buffer = 2048},
         EFI_UNSUPPORTED, 2048, 2048, 0x77, 0x66, 0, 18),
    Scsi("ReservedDirection", "15.7 DataDirection: other values reserved; EFI_INVALID_PARAMETER",
         {.cdb = Read10(0, 1), .direction = 3, .in = 2048, .out = 2048, .buffer = 2048}, EFI_INVALID_PARAMETER, 2048,
         2048, 0x77, 0x66, 0, 18),
    Scsi("NotReady", "15.7 EFI_NOT_READY: the caller may retry later",
         {.cdb = {0x12, 0, 0, 0, 96, 0}, .in = 96, .buffer = 96, .fault = Fault::kRequestInFlight}, EFI_NOT_READY,
         96, 0, 0x77, 0x66, 0, 18),
    Scsi("LunOne", "15.7 EFI_INVALID_PARAMETER: Lun invalid; not sent",
         {.cdb = {0x12, 0, 0, 0, 96, 0}, .lun = 1, .in = 96, .buffer = 96}, EFI_INVALID_PARAMETER, 96, 0, 0x77, 0x66,
         0, 18),
    Scsi("DiskTarget", "15.7 EFI_INVALID_PARAMETER: Target invalid; not sent",
         {.cdb = {0x12, 0, 0, 0, 96, 0}, .port = kDisk, .in = 96, .buffer = 96}, EFI_INVALID_PARAMETER, 96, 0, 0x77,
         0x66, 0, 18),
    Scsi("CdbLength11", "15.7 EFI_INVALID_PARAMETER: contents of the packet invalid; not sent",
         {.cdb = {0x12, 0, 0, 0, 96, 0, 0, 0, 0, 0, 0}, .in = 96, .buffer = 96}, EFI_INVALID_PARAMETER, 96, 0, 0x77,
         0x66, 0, 18),
    Scsi("WriteWithoutBuffer", "15.7 EFI_INVALID_PARAMETER: contents of the packet invalid; not sent",
         {.cdb = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, .direction = kWrite, .out = 2048}, EFI_INVALID_PARAMETER, 0, 2048,
         0x77, 0x66, 0, 18),
};

// ---------------------------------------------------------------- the other members
// A node's bytes, or "none" when no node was handed out.
std::string NodeText(EFI_DEVICE_PATH_PROTOCOL* node, Bench& b) {
  if (node == nullptr) return "none";
  std::string text = Hex(reinterpret_cast<const uint8_t*>(node), 10);
  b.p.fw.FreePool(node);
  return text;
}

std::string TargetText(const UINT8* target) {
  bool tail = true;
  for (unsigned i = 2; i < TARGET_MAX_BYTES; ++i) tail = tail && target[i] == 0xFF;
  return Hex(target, 2) + (tail ? " FF.." : " ?");
}

const std::vector<uint8_t> kSataNode = {0x03, 0x12, 0x0A, 0x00, kDisk, 0x00, 0x00, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kCdNode = {0x03, 0x12, 0x0A, 0x00, kCd, 0x00, 0x00, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kUsbNode = {0x03, 0x05, 0x06, 0x00, 0x01, 0x00};

EFI_DEVICE_PATH_PROTOCOL* Node(std::vector<uint8_t>& bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

// GetNextPort from `from`, after `before` successful calls from 0xFFFF on.
Row NextPort(const char* name, const char* uefi, int before, UINT16 from, bool null_port, EFI_STATUS status,
             UINT16 port_after) {
  return {name, "ATA GetNextPort", uefi,
          [=](Bench& b, EFI_STATUS* s) {
            UINT16 port = 0xFFFF;
            for (int i = 0; i < before; ++i) EXPECT_EQ(b.ata->GetNextPort(b.ata, &port), EFI_SUCCESS);
            if (from != 0xFFFF || before == 0) port = from;
            *s = b.ata->GetNextPort(b.ata, null_port ? nullptr : &port);
            return Outputs{{"Port", N(port)}};
          },
          status, {{"Port", N(port_after)}}};
}

Row NextDevice(const char* name, const char* uefi, UINT16 port, UINT16 from, bool null_out, EFI_STATUS status,
               UINT16 after) {
  return {name, "ATA GetNextDevice", uefi,
          [=](Bench& b, EFI_STATUS* s) {
            UINT16 pmp = 0xFFFF;
            EXPECT_EQ(b.ata->GetNextDevice(b.ata, kDisk, &pmp), EFI_SUCCESS);
            pmp = from;
            *s = b.ata->GetNextDevice(b.ata, port, null_out ? nullptr : &pmp);
            return Outputs{{"PortMultiplierPort", N(pmp)}};
          },
          status, {{"PortMultiplierPort", N(after)}}};
}

Row AtaPath(const char* name, const char* uefi, UINT16 port, UINT16 pmp, bool null_out, bool no_pool,
            EFI_STATUS status, const char* node) {
  return {name, "ATA BuildDevicePath", uefi,
          [=](Bench& b, EFI_STATUS* s) {
            EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
            if (no_pool) b.p.fw.FailAllocatePoolAt(1);
            *s = b.ata->BuildDevicePath(b.ata, port, pmp, null_out ? nullptr : &path);
            return Outputs{{"DevicePath", NodeText(path, b)}};
          },
          status, {{"DevicePath", node}}};
}

Row AtaDevice(const char* name, const char* uefi, std::vector<uint8_t> node, bool null_node, EFI_STATUS status,
              UINT16 port, UINT16 pmp) {
  return {name, "ATA GetDevice", uefi,
          [=](Bench& b, EFI_STATUS* s) {
            std::vector<uint8_t> bytes = node;
            UINT16 p = 0xBEEF, m = 0xBEEF;
            *s = b.ata->GetDevice(b.ata, null_node ? nullptr : Node(bytes), &p, &m);
            return Outputs{{"Port", N(p)}, {"PortMultiplierPort", N(m)}};
          },
          status, {{"Port", N(port)}, {"PortMultiplierPort", N(pmp)}}};
}

Row NextTargetLun(const char* name, const char* uefi, bool start, UINT8 from, UINT64 lun, EFI_STATUS status,
                  const char* target_after, UINT64 lun_after) {
  return {name, "EXT SCSI GetNextTargetLun", uefi,
          [=](Bench& b, EFI_STATUS* s) {
            UINT8 target[TARGET_MAX_BYTES];
            std::memset(target, 0xFF, sizeof(target));
            UINT8* pointer = target;
            UINT64 l = lun;
            if (!start) {
              target[0] = from;
              target[1] = 0;
            }
            *s = b.scsi->GetNextTargetLun(b.scsi, &pointer, &l);
            return Outputs{{"Target", TargetText(target)}, {"Lun", N(l)}};
          },
          status, {{"Target", target_after}, {"Lun", N(lun_after)}}};
}

Row ScsiPath(const char* name, const char* uefi, UINT8 port, UINT64 lun, EFI_STATUS status, const char* node) {
  return {name, "EXT SCSI BuildDevicePath", uefi,
          [=](Bench& b, EFI_STATUS* s) {
            UINT8 target[TARGET_MAX_BYTES];
            std::memset(target, 0xFF, sizeof(target));
            target[0] = port;
            target[1] = 0;
            EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
            *s = b.scsi->BuildDevicePath(b.scsi, target, lun, &path);
            return Outputs{{"DevicePath", NodeText(path, b)}};
          },
          status, {{"DevicePath", node}}};
}

Row TargetLun(const char* name, const char* uefi, std::vector<uint8_t> node, EFI_STATUS status,
              const char* target_after, UINT64 lun_after) {
  return {name, "EXT SCSI GetTargetLun", uefi,
          [=](Bench& b, EFI_STATUS* s) {
            std::vector<uint8_t> bytes = node;
            UINT8 target[TARGET_MAX_BYTES];
            std::memset(target, 0x11, sizeof(target));
            UINT8* pointer = target;
            UINT64 l = 77;
            *s = b.scsi->GetTargetLun(b.scsi, Node(bytes), &pointer, &l);
            bool untouched = true;
            for (UINT8 byte : target) untouched = untouched && byte == 0x11;
            return Outputs{{"Target", untouched ? "untouched" : TargetText(target)}, {"Lun", N(l)}};
          },
          status, {{"Target", target_after}, {"Lun", N(lun_after)}}};
}

enum class Which { kDriver, kController, kUnmanaged, kNullController, kChild };

// A name query through ComponentName (iso639) or ComponentName2.
Row Name(const char* name, const char* uefi, bool iso639, Which which, const char* language, bool null_out,
         EFI_STATUS status, const char16_t* answer) {
  return {name, iso639 ? "ComponentName" : "ComponentName2", uefi,
          [=](Bench& b, EFI_STATUS* s) {
            EFI_COMPONENT_NAME_PROTOCOL* record =
                iso639 ? b.names : reinterpret_cast<EFI_COMPONENT_NAME_PROTOCOL*>(b.names2);
            Controller* unmanaged = which == Which::kUnmanaged ? &b.p.AddController({.ports_implemented = 0}) : nullptr;
            CHAR16 sentinel[] = u"untouched";
            CHAR16* out = sentinel;
            CHAR16** out_pointer = null_out ? nullptr : &out;
            auto* lang = reinterpret_cast<CHAR8*>(const_cast<char*>(language));
            EFI_HANDLE handle = which == Which::kUnmanaged ? unmanaged->handle
                                : which == Which::kNullController ? nullptr
                                                                  : b.c.handle;
            *s = which == Which::kDriver
                     ? record->GetDriverName(record, lang, out_pointer)
                     : record->GetControllerName(record, handle, which == Which::kChild ? b.p.image : nullptr, lang,
                                                 out_pointer);
            return Outputs{{"Name", std::string(out, out + std::char_traits<char16_t>::length(out))}};
          },
          status, {{"Name", std::string(answer, answer + std::char_traits<char16_t>::length(answer))}}};
}

constexpr const char* kNoNode = "none";
constexpr const char16_t* kDriverName = u"CSM Kelvo Raid AtaAtapiPassThru Driver";
constexpr const char16_t* kControllerName = u"Kelvo Raid Controller";
constexpr const char16_t* kSentinel = u"untouched";

const Row kOtherMembers[] = {
    {"AtaMode", "ATA Mode", "13.13 Mode: Attributes and IoAlign (physical devices only: kept, see README)",
     [](Bench& b, EFI_STATUS* s) {
       *s = EFI_SUCCESS;
       return Outputs{{"Attributes", N(b.ata->Mode->Attributes)}, {"IoAlign", N(b.ata->Mode->IoAlign)}};
     },
     EFI_SUCCESS, {{"Attributes", "1"}, {"IoAlign", "8"}}},
    NextPort("FirstPort", "13.13 GetNextPort: 0xFFFF retrieves the first port", 0, 0xFFFF, false, EFI_SUCCESS, 0),
    NextPort("NextPort", "13.13 GetNextPort: the next port after the one returned last", 1, kDisk, false,
             EFI_SUCCESS, kBigDisk),
    NextPort("NoMorePorts", "13.13 GetNextPort: EFI_NOT_FOUND, no more ports", 2, kBigDisk, false, EFI_NOT_FOUND,
             kBigDisk),
    NextPort("NotTheLastPort", "13.13 GetNextPort: EFI_INVALID_PARAMETER, not 0xFFFF nor the last returned", 1, 5,
             false, EFI_INVALID_PARAMETER, 5),
    NextPort("NullPort", "13.13 GetNextPort: EFI_INVALID_PARAMETER, Port is NULL", 0, 0xFFFF, true,
             EFI_INVALID_PARAMETER, 0xFFFF),
    NextDevice("FirstDevice", "13.13 GetNextDevice: 0xFFFF retrieves the first device (port-multiplier port 0 only)",
               kDisk, 0xFFFF, false, EFI_SUCCESS, 0),
    NextDevice("NoMoreDevices", "13.13 GetNextDevice: EFI_NOT_FOUND, no more devices", kDisk, 0, false,
               EFI_NOT_FOUND, 0),
    NextDevice("NotTheLastDevice", "13.13 GetNextDevice: EFI_INVALID_PARAMETER, not the last returned", kDisk, 3,
               false, EFI_INVALID_PARAMETER, 3),
    NextDevice("NullDevice", "13.13 GetNextDevice: EFI_INVALID_PARAMETER, PortMultiplierPort is NULL", kDisk, 0xFFFF,
               true, EFI_INVALID_PARAMETER, 0xFFFF),
    NextDevice("NoDeviceOnPort", "13.13 GetNextDevice: EFI_NOT_FOUND on a port without a device", kEmpty, 0xFFFF,
               false, EFI_NOT_FOUND, 0xFFFF),
    AtaPath("AtaNode", "13.13 BuildDevicePath: a new node, allocated for the caller", kDisk, 0, false, false,
            EFI_SUCCESS, "03 12 0A 00 00 00 00 00 00 00"),
    AtaPath("AtaNodeNoDevice", "13.13 BuildDevicePath: EFI_NOT_FOUND, no device at Port", kCd, 0, false, false,
            EFI_NOT_FOUND, kNoNode),
    AtaPath("AtaNodeNull", "13.13 BuildDevicePath: EFI_INVALID_PARAMETER, DevicePath is NULL", kDisk, 0, true, false,
            EFI_INVALID_PARAMETER, kNoNode),
    AtaPath("AtaNodeNoPool", "13.13 BuildDevicePath: EFI_OUT_OF_RESOURCES", kDisk, 0, false, true,
            EFI_OUT_OF_RESOURCES, kNoNode),
    AtaDevice("AtaDevice", "13.13 GetDevice: Port and PortMultiplierPort of the node", kSataNode, false, EFI_SUCCESS,
              kDisk, 0),
    AtaDevice("AtaDeviceOtherNode", "13.13 GetDevice: EFI_UNSUPPORTED, not a node of this controller's kind",
              kUsbNode, false, EFI_UNSUPPORTED, 0xBEEF, 0xBEEF),
    AtaDevice("AtaDeviceNotFound", "13.13 GetDevice: EFI_NOT_FOUND, no device at the node's address", kCdNode,
              false, EFI_NOT_FOUND, kCd, 0),
    AtaDevice("AtaDeviceNull", "13.13 GetDevice: EFI_INVALID_PARAMETER, DevicePath is NULL", kSataNode, true,
              EFI_INVALID_PARAMETER, 0xBEEF, 0xBEEF),
    {"AtaNullPacket", "ATA PassThru", "13.13 EFI_INVALID_PARAMETER: the contents of the packet are invalid",
     [](Bench& b, EFI_STATUS* s) {
       *s = b.ata->PassThru(b.ata, kDisk, 0, nullptr, nullptr);
       return Outputs{};
     },
     EFI_INVALID_PARAMETER, {}},
    {"ScsiNullPacket", "EXT SCSI PassThru", "15.7 EFI_INVALID_PARAMETER: the contents of the packet are invalid",
     [](Bench& b, EFI_STATUS* s) {
       UINT8 target[TARGET_MAX_BYTES];
       std::memset(target, 0xFF, sizeof(target));
       target[0] = kCd;
       target[1] = 0;
       *s = b.scsi->PassThru(b.scsi, target, 0, nullptr, nullptr);
       return Outputs{};
     },
     EFI_INVALID_PARAMETER, {}},
    {"AtaResets", "ATA ResetPort, ResetDevice", "13.13 EFI_UNSUPPORTED: reset not supported",
     [](Bench& b, EFI_STATUS* s) {
       EFI_STATUS device = b.ata->ResetDevice(b.ata, kDisk, 0);
       *s = b.ata->ResetPort(b.ata, kDisk);
       return Outputs{{"ResetDevice", StatusName(device)}};
     },
     EFI_UNSUPPORTED, {{"ResetDevice", "EFI_UNSUPPORTED"}}},

    {"ScsiMode", "EXT SCSI Mode", "15.7 Mode: AdapterId, Attributes, IoAlign",
     [](Bench& b, EFI_STATUS* s) {
       *s = EFI_SUCCESS;
       return Outputs{{"AdapterId", N(b.scsi->Mode->AdapterId)},
                      {"Attributes", N(b.scsi->Mode->Attributes)},
                      {"IoAlign", N(b.scsi->Mode->IoAlign)}};
     },
     EFI_SUCCESS, {{"AdapterId", "0"}, {"Attributes", "3"}, {"IoAlign", "8"}}},
    NextTargetLun("FirstTarget", "15.7 GetNextTargetLun: all 0xFF retrieves the first target and LUN", true, 0, 9,
                  EFI_SUCCESS, "02 00 FF..", 0),
    NextTargetLun("NotTheLastTarget", "15.7 GetNextTargetLun: EFI_INVALID_PARAMETER, not the last returned", false,
                  kEmpty, 0, EFI_INVALID_PARAMETER, "03 00 FF..", 0),
    {"NoMoreTargets", "EXT SCSI GetNextTargetLun", "15.7 GetNextTargetLun: EFI_NOT_FOUND, no more targets",
     [](Bench& b, EFI_STATUS* s) {
       UINT8 target[TARGET_MAX_BYTES];
       std::memset(target, 0xFF, sizeof(target));
       UINT8* pointer = target;
       UINT64 lun = 0;
       EXPECT_EQ(b.scsi->GetNextTargetLun(b.scsi, &pointer, &lun), EFI_SUCCESS);
       *s = b.scsi->GetNextTargetLun(b.scsi, &pointer, &lun);
       return Outputs{{"Target", TargetText(target)}, {"Lun", N(lun)}};
     },
     EFI_NOT_FOUND, {{"Target", "02 00 FF.."}, {"Lun", "0"}}},
    {"NextTargetNull", "EXT SCSI GetNextTarget", "15.7 GetNextTarget: EFI_INVALID_PARAMETER, Target is NULL",
     [](Bench& b, EFI_STATUS* s) {
       *s = b.scsi->GetNextTarget(b.scsi, nullptr);
       return Outputs{};
     },
     EFI_INVALID_PARAMETER, {}},
    {"NextTarget", "EXT SCSI GetNextTarget", "15.7 GetNextTarget: all 0xFF retrieves the first target",
     [](Bench& b, EFI_STATUS* s) {
       UINT8 target[TARGET_MAX_BYTES];
       std::memset(target, 0xFF, sizeof(target));
       UINT8* pointer = target;
       *s = b.scsi->GetNextTarget(b.scsi, &pointer);
       return Outputs{{"Target", TargetText(target)}};
     },
     EFI_SUCCESS, {{"Target", "02 00 FF.."}}},
    {"NextTargetLunOtherLun", "EXT SCSI GetNextTargetLun",
     "15.7 GetNextTargetLun: EFI_INVALID_PARAMETER, Target and Lun not the last returned",
     [](Bench& b, EFI_STATUS* s) {
       UINT8 target[TARGET_MAX_BYTES];
       std::memset(target, 0xFF, sizeof(target));
       UINT8* pointer = target;
       UINT64 lun = 0;
       EXPECT_EQ(b.scsi->GetNextTargetLun(b.scsi, &pointer, &lun), EFI_SUCCESS);
       lun = 1;
       *s = b.scsi->GetNextTargetLun(b.scsi, &pointer, &lun);
       return Outputs{{"Target", TargetText(target)}, {"Lun", N(lun)}};
     },
     EFI_INVALID_PARAMETER, {{"Target", "02 00 FF.."}, {"Lun", "1"}}},
    {"NextTargetLunNull", "EXT SCSI GetNextTargetLun", "15.7 GetNextTargetLun: EFI_INVALID_PARAMETER, Lun is NULL",
     [](Bench& b, EFI_STATUS* s) {
       UINT8 target[TARGET_MAX_BYTES];
       std::memset(target, 0xFF, sizeof(target));
       UINT8* pointer = target;
       *s = b.scsi->GetNextTargetLun(b.scsi, &pointer, nullptr);
       return Outputs{{"Target", TargetText(target)}};
     },
     EFI_INVALID_PARAMETER, {{"Target", "FF FF FF.."}}},
    {"NoMoreTargetsWithoutLun", "EXT SCSI GetNextTarget", "15.7 GetNextTarget: EFI_NOT_FOUND, no more targets",
     [](Bench& b, EFI_STATUS* s) {
       UINT8 target[TARGET_MAX_BYTES];
       std::memset(target, 0xFF, sizeof(target));
       UINT8* pointer = target;
       EXPECT_EQ(b.scsi->GetNextTarget(b.scsi, &pointer), EFI_SUCCESS);
       *s = b.scsi->GetNextTarget(b.scsi, &pointer);
       return Outputs{{"Target", TargetText(target)}};
     },
     EFI_NOT_FOUND, {{"Target", "02 00 FF.."}}},
    {"ScsiNodeNull", "EXT SCSI BuildDevicePath", "15.7 BuildDevicePath: EFI_INVALID_PARAMETER, DevicePath is NULL",
     [](Bench& b, EFI_STATUS* s) {
       UINT8 target[TARGET_MAX_BYTES];
       std::memset(target, 0xFF, sizeof(target));
       target[0] = kCd;
       target[1] = 0;
       *s = b.scsi->BuildDevicePath(b.scsi, target, 0, nullptr);
       return Outputs{};
     },
     EFI_INVALID_PARAMETER, {}},
    {"ScsiNodeNoPool", "EXT SCSI BuildDevicePath", "15.7 BuildDevicePath: EFI_OUT_OF_RESOURCES",
     [](Bench& b, EFI_STATUS* s) {
       UINT8 target[TARGET_MAX_BYTES];
       std::memset(target, 0xFF, sizeof(target));
       target[0] = kCd;
       target[1] = 0;
       EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
       b.p.fw.FailAllocatePoolAt(1);
       *s = b.scsi->BuildDevicePath(b.scsi, target, 0, &path);
       return Outputs{{"DevicePath", NodeText(path, b)}};
     },
     EFI_OUT_OF_RESOURCES, {{"DevicePath", kNoNode}}},
    {"ScsiTargetLunNull", "EXT SCSI GetTargetLun", "15.7 GetTargetLun: EFI_INVALID_PARAMETER, Lun is NULL",
     [](Bench& b, EFI_STATUS* s) {
       std::vector<uint8_t> bytes = kCdNode;
       UINT8 target[TARGET_MAX_BYTES];
       std::memset(target, 0x11, sizeof(target));
       UINT8* pointer = target;
       *s = b.scsi->GetTargetLun(b.scsi, Node(bytes), &pointer, nullptr);
       return Outputs{{"Target", target[0] == 0x11 && target[15] == 0x11 ? "untouched" : TargetText(target)}};
     },
     EFI_INVALID_PARAMETER, {{"Target", "untouched"}}},
    ScsiPath("ScsiNode", "15.7 BuildDevicePath: a new node for Target and Lun", kCd, 0, EFI_SUCCESS,
             "03 12 0A 00 02 00 00 00 00 00"),
    ScsiPath("ScsiNodeLunOne", "15.7 BuildDevicePath: EFI_NOT_FOUND, Lun not valid", kCd, 1, EFI_NOT_FOUND, kNoNode),
    ScsiPath("ScsiNodeDisk", "15.7 BuildDevicePath: EFI_NOT_FOUND, Target not valid", kDisk, 0, EFI_NOT_FOUND,
             kNoNode),
    TargetLun("ScsiTargetLun", "15.7 GetTargetLun: Target and Lun of the node", kCdNode, EFI_SUCCESS, "02 00 FF..",
              0),
    TargetLun("ScsiTargetLunOtherNode", "15.7 GetTargetLun: EFI_UNSUPPORTED, node not supported", kUsbNode,
              EFI_UNSUPPORTED, "untouched", 77),
    TargetLun("ScsiTargetLunDisk", "15.7 GetTargetLun: EFI_NOT_FOUND, no target at the node's address", kSataNode,
              EFI_NOT_FOUND, "00 00 FF..", 0),
    {"ScsiResets", "EXT SCSI ResetChannel, ResetTargetLun", "15.7 EFI_UNSUPPORTED: reset not supported",
     [](Bench& b, EFI_STATUS* s) {
       UINT8 target[TARGET_MAX_BYTES];
       std::memset(target, 0xFF, sizeof(target));
       target[0] = kCd;
       target[1] = 0;
       EFI_STATUS channel = b.scsi->ResetChannel(b.scsi);
       *s = b.scsi->ResetTargetLun(b.scsi, target, 0);
       return Outputs{{"ResetChannel", StatusName(channel)}};
     },
     EFI_UNSUPPORTED, {{"ResetChannel", "EFI_UNSUPPORTED"}}},

    // The driver binding's rows (Supported, Start, Stop, Version) go here.

    Name("DriverNameEng", "11.5 GetDriverName: the name in Language", true, Which::kDriver, "eng", false,
         EFI_SUCCESS, kDriverName),
    Name("DriverNameEn", "11.5 GetDriverName (ComponentName2): the name in Language", false, Which::kDriver, "en",
         false, EFI_SUCCESS, kDriverName),
    Name("DriverNameOtherLanguage", "11.5 GetDriverName: EFI_UNSUPPORTED, Language not supported", false,
         Which::kDriver, "fr", false, EFI_UNSUPPORTED, kSentinel),
    Name("DriverNameNullLanguage", "11.5 GetDriverName: EFI_INVALID_PARAMETER, Language is NULL", true,
         Which::kDriver, nullptr, false, EFI_INVALID_PARAMETER, kSentinel),
    Name("DriverNameNullOut", "11.5 GetDriverName: EFI_INVALID_PARAMETER, DriverName is NULL", true, Which::kDriver,
         "eng", true, EFI_INVALID_PARAMETER, kSentinel),
    Name("ControllerName", "11.5 GetControllerName: the name of a controller the driver manages", true,
         Which::kController, "eng", false, EFI_SUCCESS, kControllerName),
    Name("ControllerName2", "11.5 GetControllerName (ComponentName2): the name in Language", false,
         Which::kController, "en", false, EFI_SUCCESS, kControllerName),
    Name("ControllerNotManaged", "11.5 GetControllerName: EFI_UNSUPPORTED, not managing ControllerHandle", true,
         Which::kUnmanaged, "eng", false, EFI_UNSUPPORTED, kSentinel),
    Name("ControllerNull", "11.5 GetControllerName: EFI_INVALID_PARAMETER, ControllerHandle is NULL", true,
         Which::kNullController, "eng", false, EFI_INVALID_PARAMETER, kSentinel),
    Name("ControllerNull2", "11.5 GetControllerName (ComponentName2): EFI_INVALID_PARAMETER, ControllerHandle NULL",
         false, Which::kNullController, "en", false, EFI_INVALID_PARAMETER, kSentinel),
    Name("ControllerChild", "11.5 GetControllerName: EFI_UNSUPPORTED, no child handles", true, Which::kChild, "eng",
         false, EFI_UNSUPPORTED, kSentinel),
    Name("ControllerNullLanguage", "11.5 GetControllerName: EFI_INVALID_PARAMETER, Language is NULL", true,
         Which::kController, nullptr, false, EFI_INVALID_PARAMETER, kSentinel),
    Name("ControllerNullOut", "11.5 GetControllerName: EFI_INVALID_PARAMETER, ControllerName is NULL", false,
         Which::kController, "en", true, EFI_INVALID_PARAMETER, kSentinel),
    Name("ControllerOtherLanguage", "11.5 GetControllerName: EFI_UNSUPPORTED, Language not supported", false,
         Which::kController, "eng", false, EFI_UNSUPPORTED, kSentinel),
};

std::string RowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(AtaPassThru, Conformance, ::testing::ValuesIn(kAtaPassThru), RowName);
INSTANTIATE_TEST_SUITE_P(ExtScsiPassThru, Conformance, ::testing::ValuesIn(kScsiPassThru), RowName);
INSTANTIATE_TEST_SUITE_P(Members, Conformance, ::testing::ValuesIn(kOtherMembers), RowName);

// A caller that follows UEFI sends a packet refused with EFI_NOT_READY
// again as it stands. Sector units must still be sector units then: one
// sector into a buffer of exactly one sector, through a PCI I/O that copies
// each mapping through a buffer of its own, lands in that buffer and nowhere
// else.
TEST(ConformanceSequence, APacketRefusedAsNotReadyIsSentAgainAsItStands) {
  Bench b;
  b.c.pci.SetBounceBuffers(true);
  EFI_ATA_COMMAND_BLOCK acb{};
  acb.AtaCommand = 0x25;  // READ DMA EXT
  acb.AtaSectorNumber = 7;
  acb.AtaSectorCount = 1;
  acb.AtaDeviceHead = 0x40;
  auto sector = std::make_unique<uint8_t[]>(512);  // exactly what the caller hands over
  std::memset(sector.get(), kFill, 512);
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Acb = &acb;
  packet.Timeout = kTimeout;
  packet.InDataBuffer = sector.get();
  packet.InTransferLength = 1;
  packet.Protocol = kDmaIn;
  packet.Length = EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT;

  const uint64_t commands = b.c.hba.CommandCount(kDisk);
  ASSERT_TRUE(BeginRequest());
  EXPECT_EQ(b.ata->PassThru(b.ata, kDisk, 0, &packet, nullptr), EFI_NOT_READY);
  EndRequest();
  EXPECT_EQ(packet.InTransferLength, 1u);

  ASSERT_EQ(b.ata->PassThru(b.ata, kDisk, 0, &packet, nullptr), EFI_SUCCESS);
  EXPECT_EQ(packet.InTransferLength, 1u);
  std::vector<uint8_t> medium = b.Disk(kDisk).ReadMedium(7, 1);
  EXPECT_EQ(std::vector<uint8_t>(sector.get(), sector.get() + 512), medium);
  EXPECT_EQ(b.c.hba.CommandCount(kDisk), commands + 1) << "one command, sent once";
}

}  // namespace
