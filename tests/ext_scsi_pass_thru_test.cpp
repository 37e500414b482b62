// SPDX-License-Identifier: BSD-2-Clause-Patent
// The extended SCSI pass-thru protocol: target enumeration and device-path
// translation on a context with hand-made device entries, request checks
// that must stop before the port, the IDENTIFY PACKET DEVICE answer from
// stored data, and SCSI commands run as PACKET commands through the
// simulated HBA against a CD model with real data.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/passthru_fixture.h"

namespace passthrutest {
// The status values callers compare against, pinned to the numbers UEFI
// gives them: a caller built against another header reads the same.
static_assert(EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK == 0x00, "HostAdapterStatus OK");
static_assert(EFI_EXT_SCSI_STATUS_HOST_ADAPTER_TIMEOUT_COMMAND == 0x09, "HostAdapterStatus TIMEOUT_COMMAND");
static_assert(EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OTHER == 0x7F, "HostAdapterStatus OTHER");
static_assert(EFI_EXT_SCSI_STATUS_TARGET_GOOD == 0x00, "TargetStatus GOOD");
static_assert(EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION == 0x02, "TargetStatus CHECK_CONDITION");

namespace {

using Target = std::array<uint8_t, 16>;
constexpr uint64_t kTimeout = 30000000;  // 3 s

// ---------------------------------------------------------------- a context without hardware
// Ports: 0 and 1 disks, 2 CD, 4 disk, 6 CD, 7 CD.
class ScsiContext : public ContextFixture {
 protected:
  void SetUp() override {
    ContextFixture::SetUp();
    AddDevice(0, DeviceKindAta, DiskIdentify(0x4000, 0));
    AddDevice(1, DeviceKindAta, DiskIdentify(0x4000, 0));
    AddDevice(2, DeviceKindAtapi, CdromIdentify(2));
    AddDevice(4, DeviceKindAta, DiskIdentify(0x4000, 0));
    AddDevice(6, DeviceKindAtapi, CdromIdentify(6));
    AddDevice(7, DeviceKindAtapi, CdromIdentify(7));
  }

  EFI_STATUS NextTargetLun(Target& target, UINT64& lun) {
    UINT8* pointer = target.data();
    return Scsi()->GetNextTargetLun(Scsi(), &pointer, &lun);
  }
  EFI_STATUS NextTarget(Target& target) {
    UINT8* pointer = target.data();
    return Scsi()->GetNextTarget(Scsi(), &pointer);
  }
};

TEST_F(ScsiContext, GetNextTargetLunWalksTheCdromsInPortOrderThenStops) {
  Target target = StartTarget();
  UINT64 lun = 0x55;  // not looked at for the start value
  std::vector<Target> seen;
  while (NextTargetLun(target, lun) == EFI_SUCCESS) {
    EXPECT_EQ(lun, 0u);
    seen.push_back(target);
  }
  EXPECT_EQ(seen, (std::vector<Target>{TargetOf(2), TargetOf(6), TargetOf(7)}));
  // The end changes neither the caller's target nor the position.
  EXPECT_EQ(target, TargetOf(7));
  EXPECT_EQ(NextTargetLun(target, lun), EFI_NOT_FOUND);
}

TEST_F(ScsiContext, GetNextTargetLunTakesOnlyTheLastAnswerAsStartValue) {
  Target target = StartTarget();
  UINT64 lun = 0;
  ASSERT_EQ(NextTargetLun(target, lun), EFI_SUCCESS);  // port 2

  struct {
    const char* what;
    Target target;
    UINT64 lun;
  } refused[] = {
      {"another logical unit", TargetOf(2), 1},
      {"another target", TargetOf(6), 0},
      {"bytes 2 to 15 not all FFh", [] { Target t = TargetOf(2); t[9] = 0; return t; }(), 0},
  };
  for (auto& r : refused) {
    Target t = r.target;
    UINT64 l = r.lun;
    EXPECT_EQ(NextTargetLun(t, l), EFI_INVALID_PARAMETER) << r.what;
    EXPECT_EQ(t, r.target) << r.what;
  }
  // The refusals left the position on port 2.
  Target next = TargetOf(2);
  EXPECT_EQ(NextTargetLun(next, lun), EFI_SUCCESS);
  EXPECT_EQ(next, TargetOf(6));
}

// Bytes 2 to 15 of every target the driver hands out are FFh. An input to
// either enumeration call with any one of them changed is neither the start
// value nor the target returned last: refused, with the caller's bytes and
// the position unchanged. (PassThru and BuildDevicePath look only at bytes
// 0 and 1.)
class ScsiTargetTail : public ScsiContext, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ScsiTargetTail, EnumerationRefusesATargetWithOneTailByteChanged) {
  const unsigned byte = GetParam();
  Target target = StartTarget();
  UINT64 lun = 0;
  ASSERT_EQ(NextTargetLun(target, lun), EFI_SUCCESS);  // port 2
  for (const Target& base : {TargetOf(2), StartTarget()}) {
    for (uint8_t value : {0x00, 0xFE}) {
      Target input = base;
      input[byte] = value;
      const std::string what = std::string(base == StartTarget() ? "start value" : "last target") + ", byte " +
                               std::to_string(byte) + " = " + std::to_string(value);
      Target t = input;
      UINT64 l = 0;
      EXPECT_EQ(NextTargetLun(t, l), EFI_INVALID_PARAMETER) << "GetNextTargetLun, " << what;
      EXPECT_EQ(t, input) << what;
      t = input;
      EXPECT_EQ(NextTarget(t), EFI_INVALID_PARAMETER) << "GetNextTarget, " << what;
      EXPECT_EQ(t, input) << what;
    }
  }
  Target next = TargetOf(2);
  EXPECT_EQ(NextTarget(next), EFI_SUCCESS);
  EXPECT_EQ(next, TargetOf(6));
}

INSTANTIATE_TEST_SUITE_P(Bytes2To15, ScsiTargetTail, ::testing::Range(2u, 16u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return "Byte" + std::to_string(info.param);
                         });

TEST_F(ScsiContext, NewContextAcceptsTargetZeroAsStartValue) {
  Target target = TargetOf(0);
  UINT64 lun = 0;
  EXPECT_EQ(NextTargetLun(target, lun), EFI_SUCCESS);
  EXPECT_EQ(target, TargetOf(2));
}

TEST_F(ScsiContext, GetNextTargetSharesThePositionWithGetNextTargetLun) {
  Target target = StartTarget();
  UINT64 lun = 0;
  ASSERT_EQ(NextTargetLun(target, lun), EFI_SUCCESS);  // port 2
  ASSERT_EQ(NextTarget(target), EFI_SUCCESS);
  EXPECT_EQ(target, TargetOf(6));
  // GetNextTargetLun goes on from where GetNextTarget stopped, logical unit 0
  // still being the last one returned.
  ASSERT_EQ(NextTargetLun(target, lun), EFI_SUCCESS);
  EXPECT_EQ(target, TargetOf(7));
  EXPECT_EQ(NextTarget(target), EFI_NOT_FOUND);

  Target stale = TargetOf(2);
  EXPECT_EQ(NextTarget(stale), EFI_INVALID_PARAMETER);
  Target start = StartTarget();
  EXPECT_EQ(NextTarget(start), EFI_SUCCESS);
  EXPECT_EQ(start, TargetOf(2));
}

TEST_F(ScsiContext, NullPointersAreRefused) {
  Target target = TargetOf(2);
  UINT8* pointer = target.data();
  UINT8* null_buffer = nullptr;
  UINT64 lun = 0;
  EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
  std::array<uint8_t, 10> sata = {0x03, 0x12, 0x0A, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
  auto* sata_node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(sata.data());

  EXPECT_EQ(Scsi()->GetNextTargetLun(Scsi(), nullptr, &lun), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Scsi()->GetNextTargetLun(Scsi(), &pointer, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Scsi()->GetNextTargetLun(Scsi(), &null_buffer, &lun), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Scsi()->GetNextTarget(Scsi(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Scsi()->GetNextTarget(Scsi(), &null_buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Scsi()->BuildDevicePath(Scsi(), target.data(), 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Scsi()->BuildDevicePath(Scsi(), nullptr, 0, &node), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Scsi()->GetTargetLun(Scsi(), nullptr, &pointer, &lun), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Scsi()->GetTargetLun(Scsi(), sata_node, nullptr, &lun), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Scsi()->GetTargetLun(Scsi(), sata_node, &null_buffer, &lun), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Scsi()->GetTargetLun(Scsi(), sata_node, &pointer, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(node, nullptr);
}

TEST_F(ScsiContext, BuildDevicePathGivesAStandaloneSataNodeFromPool) {
  Target target = TargetOf(6);
  target[5] = 0x12;  // bytes 2 to 15 are not looked at
  EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
  ASSERT_EQ(Scsi()->BuildDevicePath(Scsi(), target.data(), 0, &node), EFI_SUCCESS);
  EXPECT_EQ(NodeBytes(node, 10), (std::vector<uint8_t>{0x03, 0x12, 0x0A, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(fw_.PoolBlockSize(node), 10u);
  EXPECT_EQ(fw_.PoolBlockType(node), EfiBootServicesData);
  FreeNode(node);
}

TEST_F(ScsiContext, BuildDevicePathRefusesOtherUnitsAndDisksAndSurvivesEmptyPool) {
  EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
  EXPECT_EQ(Scsi()->BuildDevicePath(Scsi(), TargetOf(6).data(), 1, &node), EFI_NOT_FOUND);
  EXPECT_EQ(Scsi()->BuildDevicePath(Scsi(), TargetOf(1).data(), 0, &node), EFI_NOT_FOUND);
  EXPECT_EQ(Scsi()->BuildDevicePath(Scsi(), TargetOf(6, 1).data(), 0, &node), EFI_NOT_FOUND);
  fw_.FailAllocatePoolAt(1);
  EXPECT_EQ(Scsi()->BuildDevicePath(Scsi(), TargetOf(6).data(), 0, &node), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(node, nullptr);
}

TEST_F(ScsiContext, ResetMembersAreUnsupported) {
  EXPECT_EQ(Scsi()->ResetChannel(Scsi()), EFI_UNSUPPORTED);
  EXPECT_EQ(Scsi()->ResetTargetLun(Scsi(), TargetOf(2).data(), 0), EFI_UNSUPPORTED);
  EXPECT_EQ(Scsi()->ResetTargetLun(Scsi(), nullptr, 7), EFI_UNSUPPORTED);
  EXPECT_EQ(MmioAccesses(), 0u);
}

// ---------------------------------------------------------------- GetTargetLun
struct TargetLunCase {
  const char* name;
  std::vector<uint8_t> node;
  EFI_STATUS status;
  bool written;  // the target and logical unit were filled in
  uint8_t port;
  uint8_t multiplier;
  UINT64 lun;
};
void PrintTo(const TargetLunCase& c, std::ostream* os) { *os << c.name; }

class ScsiGetTargetLun : public ScsiContext, public ::testing::WithParamInterface<TargetLunCase> {};

TEST_P(ScsiGetTargetLun, TranslatesTheNode) {
  const TargetLunCase& c = GetParam();
  // A heap block of exactly the node's length: a read past its end is caught
  // by the sanitizer build.
  std::unique_ptr<uint8_t[]> node(new uint8_t[c.node.size()]);
  std::memcpy(node.get(), c.node.data(), c.node.size());
  Target target;
  target.fill(0x11);
  UINT8* pointer = target.data();
  UINT64 lun = 0xABCD;
  EXPECT_EQ(Scsi()->GetTargetLun(Scsi(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(node.get()), &pointer, &lun),
            c.status);
  if (c.written) {
    EXPECT_EQ(target, TargetOf(c.port, c.multiplier));
    EXPECT_EQ(lun, c.lun);
  } else {
    Target untouched;
    untouched.fill(0x11);
    EXPECT_EQ(target, untouched);
    EXPECT_EQ(lun, 0xABCDu);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, ScsiGetTargetLun,
    ::testing::Values(
        TargetLunCase{"SataNode", {0x03, 0x12, 0x0A, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00}, EFI_SUCCESS, true, 6,
                      0, 0},
        TargetLunCase{"SataNodeLogicalUnitOne", {0x03, 0x12, 0x0A, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00},
                      EFI_NOT_FOUND, true, 6, 0, 1},
        TargetLunCase{"OnlyTheLowBytesCount", {0x03, 0x12, 0x0A, 0x00, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01},
                      EFI_SUCCESS, true, 6, 0, 0},
        TargetLunCase{"EightByteNodeNamesLogicalUnitZero", {0x03, 0x12, 0x08, 0x00, 0x07, 0x00, 0x00, 0x00},
                      EFI_SUCCESS, true, 7, 0, 0},
        TargetLunCase{"EightByteAtapiNode", {0x03, 0x01, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00}, EFI_SUCCESS, true, 2, 0,
                      0},
        TargetLunCase{"DiskPort", {0x03, 0x12, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, EFI_NOT_FOUND, true, 1,
                      0, 0},
        TargetLunCase{"MultiplierPortOne", {0x03, 0x12, 0x0A, 0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00},
                      EFI_NOT_FOUND, true, 6, 1, 0},
        TargetLunCase{"LengthNine", {0x03, 0x12, 0x09, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00}, EFI_UNSUPPORTED, false,
                      0, 0, 0},
        TargetLunCase{"OtherSubType", {0x03, 0x05, 0x0A, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00}, EFI_UNSUPPORTED,
                      false, 0, 0, 0},
        TargetLunCase{"OtherType", {0x02, 0x12, 0x0A, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00}, EFI_UNSUPPORTED,
                      false, 0, 0, 0},
        TargetLunCase{"EndNode", {0x7F, 0xFF, 0x04, 0x00}, EFI_UNSUPPORTED, false, 0, 0, 0}),
    [](const ::testing::TestParamInfo<TargetLunCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- requests refused before the port
struct ScsiRefusalCase {
  const char* name;
  bool null_target;
  bool null_cdb;
  uint8_t opcode;
  uint8_t cdb_length;
  uint8_t port;
  UINT64 lun;
  uint8_t direction;
  int in_offset;     // -1: null
  uint32_t in_length;
  int out_offset;    // -1: null
  uint32_t out_length;
  int sense_offset;  // -1: null
  EFI_STATUS status;
};
void PrintTo(const ScsiRefusalCase& c, std::ostream* os) { *os << c.name; }

class ScsiRefusal : public ScsiContext, public ::testing::WithParamInterface<ScsiRefusalCase> {};

TEST_P(ScsiRefusal, StopsBeforeThePortAndWritesNothing) {
  const ScsiRefusalCase& c = GetParam();
  alignas(8) static uint8_t in[1024];
  alignas(8) static uint8_t out[1024];
  alignas(8) static uint8_t sense[32];
  std::memset(in, 0xEE, sizeof(in));
  uint8_t cdb[16] = {c.opcode};
  Target target = TargetOf(c.port);

  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
  packet.Timeout = kTimeout;
  packet.Cdb = c.null_cdb ? nullptr : cdb;
  packet.CdbLength = c.cdb_length;
  packet.DataDirection = c.direction;
  packet.InDataBuffer = c.in_offset < 0 ? nullptr : in + c.in_offset;
  packet.InTransferLength = c.in_length;
  packet.OutDataBuffer = c.out_offset < 0 ? nullptr : out + c.out_offset;
  packet.OutTransferLength = c.out_length;
  packet.SenseData = c.sense_offset < 0 ? nullptr : sense + c.sense_offset;
  packet.SenseDataLength = 18;
  packet.HostAdapterStatus = 0x77;
  packet.TargetStatus = 0x66;
  const auto before = packet;

  EXPECT_EQ(Scsi()->PassThru(Scsi(), c.null_target ? nullptr : target.data(), c.lun, &packet, nullptr), c.status);
  EXPECT_EQ(std::memcmp(&packet, &before, sizeof(packet)), 0) << "the packet changed";
  for (uint8_t byte : in) ASSERT_EQ(byte, 0xEE) << "the data buffer was written";
  EXPECT_EQ(MmioAccesses(), 0u) << "the port was touched";
}

constexpr uint8_t kRead = EFI_EXT_SCSI_DATA_DIRECTION_READ;
constexpr uint8_t kWrite = EFI_EXT_SCSI_DATA_DIRECTION_WRITE;
constexpr uint8_t kBoth = EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kIdentifyPacket = 0xA1;
constexpr EFI_STATUS kInvalid = EFI_INVALID_PARAMETER;

INSTANTIATE_TEST_SUITE_P(
    Requests, ScsiRefusal,
    ::testing::Values(
        ScsiRefusalCase{"NullTarget", true, false, kInquiry, 6, 2, 0, kRead, 0, 36, 0, 0, 0, kInvalid},
        ScsiRefusalCase{"NullCdb", false, true, kInquiry, 6, 2, 0, kRead, 0, 36, 0, 0, 0, kInvalid},
        ScsiRefusalCase{"CdbLength0", false, false, kInquiry, 0, 2, 0, kRead, 0, 36, 0, 0, 0, kInvalid},
        ScsiRefusalCase{"CdbLength8", false, false, kInquiry, 8, 2, 0, kRead, 0, 36, 0, 0, 0, kInvalid},
        ScsiRefusalCase{"CdbLength11", false, false, kInquiry, 11, 2, 0, kRead, 0, 36, 0, 0, 0, kInvalid},
        ScsiRefusalCase{"CdbLength17", false, false, kInquiry, 17, 2, 0, kRead, 0, 36, 0, 0, 0, kInvalid},
        ScsiRefusalCase{"CdbLength255", false, false, kInquiry, 255, 2, 0, kRead, 0, 36, 0, 0, 0, kInvalid},
        ScsiRefusalCase{"InBufferFourOffEight", false, false, kInquiry, 6, 2, 0, kRead, 4, 36, 0, 0, 0, kInvalid},
        ScsiRefusalCase{"OutBufferFourOffEight", false, false, kInquiry, 6, 2, 0, kRead, 0, 36, 4, 0, 0, kInvalid},
        ScsiRefusalCase{"SenseTwoOffEightThoughNeverWritten", false, false, kInquiry, 6, 2, 0, kRead, 0, 36, 0, 0, 2,
                        kInvalid},
        ScsiRefusalCase{"LogicalUnitOne", false, false, kInquiry, 6, 2, 1, kRead, 0, 36, 0, 0, 0, kInvalid},
        ScsiRefusalCase{"DiskPort", false, false, kInquiry, 6, 1, 0, kRead, 0, 36, 0, 0, 0, kInvalid},
        ScsiRefusalCase{"EmptyPort", false, false, kInquiry, 6, 3, 0, kRead, 0, 36, 0, 0, 0, kInvalid},
        ScsiRefusalCase{"ReadWithoutBuffer", false, false, kInquiry, 6, 2, 0, kRead, -1, 36, 0, 0, 0, kInvalid},
        ScsiRefusalCase{"WriteWithoutBuffer", false, false, 0x2A, 10, 2, 0, kWrite, 0, 0, -1, 2048, 0, kInvalid},
        // Bidirectional commands are not offered; directions above it are
        // reserved. Neither reaches the drive, the stored answer included.
        ScsiRefusalCase{"Bidirectional", false, false, 0x2A, 10, 2, 0, kBoth, 0, 2048, 0, 2048, 0, EFI_UNSUPPORTED},
        ScsiRefusalCase{"BidirectionalIdentifyPacket", false, false, kIdentifyPacket, 12, 2, 0, kBoth, 0, 512, 0, 0,
                        0, EFI_UNSUPPORTED},
        ScsiRefusalCase{"ReservedDirection3", false, false, 0x2A, 10, 2, 0, 3, 0, 2048, 0, 2048, 0, kInvalid},
        ScsiRefusalCase{"ReservedDirectionFF", false, false, kInquiry, 6, 2, 0, 0xFF, 0, 36, 0, 0, 0, kInvalid}),
    [](const ::testing::TestParamInfo<ScsiRefusalCase>& info) { return std::string(info.param.name); });

TEST_F(ScsiContext, NullPacketIsRefused) {
  EXPECT_EQ(Scsi()->PassThru(Scsi(), TargetOf(2).data(), 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmioAccesses(), 0u);
}

// ---------------------------------------------------------------- the stored IDENTIFY PACKET DEVICE answer
class ScsiIdentifyPacket : public ScsiContext, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(ScsiIdentifyPacket, ComesFromTheStoredDataWithoutTouchingThePort) {
  std::vector<uint8_t> data(512, 0);
  uint8_t cdb[16] = {kIdentifyPacket, 0x99, 0x99};
  Target target = TargetOf(6);
  target[15] = 0x00;  // bytes 2 to 15 are not looked at
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
  packet.Cdb = cdb;
  packet.CdbLength = GetParam();
  packet.DataDirection = kWrite;  // plays no part
  packet.InDataBuffer = data.data();
  packet.InTransferLength = 4096;
  packet.OutTransferLength = 77;
  packet.TargetStatus = 0x66;
  packet.HostAdapterStatus = 0x55;
  // A caller that takes no sense data but leaves its length set: the
  // answer must not claim sense bytes at a null address.
  packet.SenseDataLength = 105;
  auto expected_packet = packet;
  expected_packet.InTransferLength = 512;  // what the answer moved
  expected_packet.OutTransferLength = 0;
  expected_packet.SenseDataLength = 0;
  expected_packet.TargetStatus = EFI_EXT_SCSI_STATUS_TARGET_GOOD;
  expected_packet.HostAdapterStatus = EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK;

  EXPECT_EQ(Scsi()->PassThru(Scsi(), target.data(), 0, &packet, nullptr), EFI_SUCCESS);
  Identify expected = CdromIdentify(6);
  EXPECT_EQ(data, std::vector<uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(std::memcmp(&packet, &expected_packet, sizeof(packet)), 0)
      << "no sense data, a good ending and the 512 bytes moved; the buffers as the caller left them";
  EXPECT_EQ(MmioAccesses(), 0u);
}

// The stored answer needs room for all of it: a refusal says how much, and
// its statuses are the host's and the target's, not the caller's leftovers.
TEST_F(ScsiContext, IdentifyPacketRefusalSaysHowMuchTheAnswerNeeds) {
  alignas(8) static uint8_t data[512];
  for (int null_buffer = 0; null_buffer < 2; ++null_buffer) {
    SCOPED_TRACE(null_buffer);
    std::memset(data, 0xEE, sizeof(data));
    uint8_t cdb[12] = {kIdentifyPacket};
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
    packet.Cdb = cdb;
    packet.CdbLength = 12;
    packet.InDataBuffer = null_buffer ? nullptr : data;
    packet.InTransferLength = null_buffer ? 512 : 511;
    packet.OutTransferLength = 9;
    packet.SenseDataLength = 18;
    packet.HostAdapterStatus = 0x77;
    packet.TargetStatus = 0x66;
    EXPECT_EQ(Scsi()->PassThru(Scsi(), TargetOf(6).data(), 0, &packet, nullptr), EFI_BAD_BUFFER_SIZE);
    EXPECT_EQ(packet.InTransferLength, 512u);
    EXPECT_EQ(packet.OutTransferLength, 0u);
    EXPECT_EQ(packet.SenseDataLength, 0);
    EXPECT_EQ(packet.HostAdapterStatus, EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK);
    EXPECT_EQ(packet.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
    EXPECT_EQ(data[0], 0xEE) << "nothing is copied";
  }
  EXPECT_EQ(MmioAccesses(), 0u);
}

INSTANTIATE_TEST_SUITE_P(CdbLengths, ScsiIdentifyPacket, ::testing::Values(6, 10, 12, 16),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return "Cdb" + std::to_string(info.param);
                         });

// ---------------------------------------------------------------- commands on the simulated HBA
class ScsiCommands : public PassThruHbaFixture {
 protected:
  void SetUp() override {
    PassThruHbaFixture::SetUp();
    AttachDisk(1);
    cdrom_ = AttachCdrom(3);
    SetForeignBases(3);
  }
  void TearDown() override {
    ExpectForeignBases(3);
    PassThruHbaFixture::TearDown();
  }

  // A request with status fields that hold stale values, as a caller's
  // reused packet would.
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Request(uint8_t* cdb, uint8_t cdb_length, uint8_t direction) {
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
    packet.Timeout = kTimeout;
    packet.Cdb = cdb;
    packet.CdbLength = cdb_length;
    packet.DataDirection = direction;
    packet.SenseData = sense_.data();
    packet.SenseDataLength = static_cast<UINT8>(sense_.size());
    packet.HostAdapterStatus = 0x77;
    packet.TargetStatus = 0x66;
    sense_.fill(0x5E);
    return packet;
  }
  EFI_STATUS Send(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET& packet) {
    return Scsi()->PassThru(Scsi(), TargetOf(3).data(), 0, &packet, nullptr);
  }
  void ExpectSenseUntouched() {
    for (uint8_t byte : sense_) ASSERT_EQ(byte, 0x5E) << "sense data is never written";
  }

  sim::AtapiCdrom* cdrom_ = nullptr;
  alignas(8) std::array<uint8_t, 18> sense_{};
};

TEST_F(ScsiCommands, ReadsTheCdThroughInquiryReadCapacityAndRead10) {
  // INQUIRY: a CD-ROM drive.
  uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
  std::vector<uint8_t> answer(36, 0);
  auto packet = Request(inquiry, 6, kRead);
  packet.InDataBuffer = answer.data();
  packet.InTransferLength = 36;
  ASSERT_EQ(Send(packet), EFI_SUCCESS);
  EXPECT_EQ(answer[0] & 0x1F, 0x05);
  EXPECT_EQ(std::string(answer.begin() + 8, answer.begin() + 15), "SIMVEND");
  EXPECT_EQ(packet.InTransferLength, 36u);
  EXPECT_EQ(packet.HostAdapterStatus, EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK);
  EXPECT_EQ(packet.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
  EXPECT_EQ(packet.SenseDataLength, 0);
  ExpectSenseUntouched();

  // READ CAPACITY(10): last block and block size.
  uint8_t capacity_cdb[10] = {0x25};
  std::vector<uint8_t> capacity(8, 0);
  packet = Request(capacity_cdb, 10, kRead);
  packet.InDataBuffer = capacity.data();
  packet.InTransferLength = 8;
  ASSERT_EQ(Send(packet), EFI_SUCCESS);
  uint32_t last = capacity[0] << 24 | capacity[1] << 16 | capacity[2] << 8 | capacity[3];
  uint32_t block = capacity[4] << 24 | capacity[5] << 16 | capacity[6] << 8 | capacity[7];
  EXPECT_EQ(last, cdrom_->Config().blocks - 1);
  EXPECT_EQ(block, sim::AtapiCdrom::kBlockSize);

  // READ(10) of the whole medium, 64 KiB at a time (several PIO data
  // blocks each, the byte-count limit being FFFEh).
  std::vector<uint8_t> medium;
  const uint32_t per_read = 32;
  for (uint32_t lba = 0; lba <= last; lba += per_read) {
    uint8_t read10[10] = {0x28, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
                          static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0, 0, per_read, 0};
    std::vector<uint8_t> chunk(per_read * sim::AtapiCdrom::kBlockSize, 0);
    packet = Request(read10, 10, kRead);
    packet.InDataBuffer = chunk.data();
    packet.InTransferLength = static_cast<UINT32>(chunk.size());
    ASSERT_EQ(Send(packet), EFI_SUCCESS) << "at block " << lba;
    medium.insert(medium.end(), chunk.begin(), chunk.end());
  }
  EXPECT_TRUE(medium == cdrom_->Image()) << "the medium read differs from the image";
}

TEST_F(ScsiCommands, DeviceErrorReportsCheckConditionAndLeavesSenseToTheCaller) {
  uint8_t read10[10] = {0x28, 0, 0x00, 0x10, 0x00, 0x00, 0, 0, 1, 0};  // far past the end
  std::vector<uint8_t> block(2048, 0xEE);
  auto packet = Request(read10, 10, kRead);
  packet.InDataBuffer = block.data();
  packet.InTransferLength = 2048;
  EXPECT_EQ(Send(packet), EFI_DEVICE_ERROR);
  EXPECT_EQ(packet.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION);
  EXPECT_EQ(packet.HostAdapterStatus, EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK);
  EXPECT_EQ(packet.SenseDataLength, 0) << "no sense bytes were returned";
  EXPECT_EQ(packet.InTransferLength, 0u) << "the drive sent no data";
  EXPECT_EQ(packet.OutTransferLength, 0u);
  ExpectSenseUntouched();
  ExpectForeignBases(3);

  // The caller asks for the sense data itself.
  uint8_t request_sense[6] = {0x03, 0, 0, 0, 18, 0};
  std::vector<uint8_t> sense(18, 0);
  packet = Request(request_sense, 6, kRead);
  packet.InDataBuffer = sense.data();
  packet.InTransferLength = 18;
  ASSERT_EQ(Send(packet), EFI_SUCCESS);
  EXPECT_EQ(sense[2] & 0x0F, 0x05);  // ILLEGAL REQUEST
  EXPECT_EQ(sense[12], 0x21);        // LBA out of range
  EXPECT_EQ(packet.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
}

// An odd transfer length cannot be put in a PRD entry (the HBA would move
// one byte past the buffer): refused before anything reaches the drive.
TEST_F(ScsiCommands, OddTransferLengthIsRefusedWithoutSendingAnything) {
  uint8_t inquiry[6] = {0x12, 0, 0, 0, 37, 0};
  uint8_t write10[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  struct {
    uint8_t* cdb;
    uint8_t cdb_length;
    uint8_t direction;
    uint32_t bytes;
  } const cases[] = {{inquiry, 6, kRead, 37}, {inquiry, 6, kRead, 41371}, {write10, 10, kWrite, 2047}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<uint8_t> buffer(c.bytes + 1, 0xA5);  // one guard byte after the caller's length
    auto packet = Request(c.cdb, c.cdb_length, c.direction);
    (c.direction == kRead ? packet.InDataBuffer : packet.OutDataBuffer) = buffer.data();
    (c.direction == kRead ? packet.InTransferLength : packet.OutTransferLength) = c.bytes;
    const size_t logged = cdrom_->CommandLog().size();
    EXPECT_EQ(Send(packet), EFI_BAD_BUFFER_SIZE);
    EXPECT_EQ(cdrom_->CommandLog().size(), logged) << "nothing reaches the drive";
    EXPECT_EQ(buffer, std::vector<uint8_t>(c.bytes + 1, 0xA5));
    EXPECT_EQ(pci_.MappingsLive(), 3u) << "only the DMA areas stay mapped";
  }
}

// A caller that declares data-out for a command whose data comes in (here
// INQUIRY) gets a failure; the device's data never lands outside the
// caller's own buffer, which was mapped for the HBA to read only, and the
// port comes back to rest with the other firmware's bases.
TEST_F(ScsiCommands, WrongDataDirectionFailsInsideTheCallersBuffer) {
  uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
  std::vector<uint8_t> buffer(36 + 1, 0xA5);  // one guard byte after the caller's length
  auto packet = Request(inquiry, 6, kWrite);
  packet.OutDataBuffer = buffer.data();
  packet.OutTransferLength = 36;
  EXPECT_NE(Send(packet), EFI_SUCCESS);
  EXPECT_EQ(buffer[36], 0xA5);
  for (const std::string& error : pci_.Errors()) {
    EXPECT_NE(error.find("device write into a read-only mapping"), std::string::npos) << error;
  }
  pci_.ClearErrors();
  std::vector<std::string> strict = hba_->StrictnessErrors();
  hba_->ClearStrictnessErrors();
  ASSERT_FALSE(strict.empty());
  EXPECT_NE(strict.front().find("header W bit"), std::string::npos) << strict.front();
  EXPECT_EQ(hba_->PortRegister(3, sim::AhciHba::kPxCmd) &
                (sim::AhciHba::kCmdSt | sim::AhciHba::kCmdCr | sim::AhciHba::kCmdFre | sim::AhciHba::kCmdFr),
            0u);
  EXPECT_EQ(pci_.MappingsLive(), 3u) << "only the DMA areas stay mapped";

  // The port serves the next, well-formed request.
  std::vector<uint8_t> answer(36, 0);
  packet = Request(inquiry, 6, kRead);
  packet.InDataBuffer = answer.data();
  packet.InTransferLength = 36;
  EXPECT_EQ(Send(packet), EFI_SUCCESS);
  EXPECT_EQ(answer[0] & 0x1F, 0x05);
}

TEST_F(ScsiCommands, TimeoutReportsTheHostAdapterTimeout) {
  hba_->Config(3).never_complete = true;
  uint8_t test_unit_ready[6] = {0x00};
  auto packet = Request(test_unit_ready, 6, kRead);
  packet.Timeout = 10000;  // 1 ms
  EXPECT_EQ(Send(packet), EFI_TIMEOUT);
  EXPECT_EQ(packet.HostAdapterStatus, EFI_EXT_SCSI_STATUS_HOST_ADAPTER_TIMEOUT_COMMAND);
  EXPECT_EQ(packet.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
  EXPECT_EQ(packet.SenseDataLength, 0);
}

TEST_F(ScsiCommands, IdentifyPacketIsAnsweredFromStoredDataNotByTheDevice) {
  std::vector<uint8_t> data(512, 0);
  uint8_t cdb[12] = {kIdentifyPacket};
  auto packet = Request(cdb, 12, kRead);
  packet.InDataBuffer = data.data();
  packet.InTransferLength = 512;
  pci_.SetMmioLogging(true);
  ASSERT_EQ(Send(packet), EFI_SUCCESS);
  EXPECT_TRUE(pci_.MmioLog().empty());
  EXPECT_EQ(CommandsOn(3), 0u);
  auto expected = sim::IdentifyBytes(cdrom_->IdentifyWords());
  EXPECT_EQ(data, std::vector<uint8_t>(expected.begin(), expected.end()));
}

// How the direction picks the buffer, and the PACKET command around the CDB.
struct DirectionCase {
  const char* name;
  uint8_t cdb[12];
  uint8_t direction;
  uint32_t in_length;
  uint32_t out_length;
  bool data_out;       // the command moves OutDataBuffer to the device
  unsigned prd_bytes;  // bytes the command's PRD table describes
};
void PrintTo(const DirectionCase& c, std::ostream* os) { *os << c.name; }

class ScsiDirection : public ScsiCommands, public ::testing::WithParamInterface<DirectionCase> {};

TEST_P(ScsiDirection, ChoosesTheBufferAndWrapsTheCdbInAPacketCommand) {
  const DirectionCase& c = GetParam();
  std::vector<uint8_t> in(4096, 0xEE), out(4096, 0x0D);
  uint8_t cdb[12];
  std::memcpy(cdb, c.cdb, sizeof(cdb));
  auto packet = Request(cdb, 12, c.direction);
  packet.InDataBuffer = in.data();
  packet.InTransferLength = c.in_length;
  packet.OutDataBuffer = out.data();
  packet.OutTransferLength = c.out_length;
  Send(packet);

  ASSERT_EQ(CommandsOn(3), 1u);
  const auto& command = hba_->LastCommand(3);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->fis[2], 0xA0) << "PACKET";
  EXPECT_EQ(command->fis[3], 0x00) << "features: PIO data, no DMA";
  EXPECT_EQ(command->fis[5], 0xFE) << "byte-count limit FFFEh";
  EXPECT_EQ(command->fis[6], 0xFF);
  EXPECT_EQ(command->fis[7], 0xE0) << "device register from a zero block";
  EXPECT_EQ(command->fis[12], 0x00);
  EXPECT_TRUE(command->atapi);
  EXPECT_EQ(std::memcmp(command->acmd.data(), cdb, 12), 0) << "the CDB goes out unchanged";
  EXPECT_EQ(command->write, c.data_out);
  unsigned described = 0;
  for (const auto& prd : command->prds) described += prd.bytes;
  EXPECT_EQ(described, c.prd_bytes);
  if (c.data_out) {
    EXPECT_EQ(in, std::vector<uint8_t>(4096, 0xEE)) << "the in buffer is not used";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ScsiDirection,
    ::testing::Values(
        // Read with no in length: no data phase, whatever the out length says.
        DirectionCase{"ReadWithoutInLengthIsNonData", {0x00}, kRead, 0, 4096, false, 0},
        DirectionCase{"ReadUsesTheInBuffer", {0x28, 0, 0, 0, 0, 5, 0, 0, 2}, kRead, 4096, 100, false, 4096},
        // MODE SELECT(10): the drive refuses it, but the request is a data-out
        // command from the out buffer.
        DirectionCase{"WriteUsesTheOutBuffer", {0x55, 0x10, 0, 0, 0, 0, 0, 0, 24}, kWrite, 4096, 24, true, 24}),
    [](const ::testing::TestParamInfo<DirectionCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace passthrutest
