// SPDX-License-Identifier: BSD-2-Clause-Patent
// The ATA pass-thru protocol: enumeration and device-path translation on a
// context with hand-made device entries, request checks that must stop
// before the port is touched, and commands run through the simulated HBA
// against disk models with real data.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/passthru_fixture.h"

namespace passthrutest {
namespace {

constexpr uint64_t kTimeout = 30000000;  // 3 s
constexpr uint8_t kBytes = EFI_ATA_PASS_THRU_LENGTH_BYTES;
constexpr uint8_t kSectors = 0;

// ---------------------------------------------------------------- a context without hardware
// Ports: 0 disk (28-bit only), 1 disk (48-bit, large), 2 CD, 4 disk whose
// word 83 is FFFFh, 5 disk with 48-bit support but a small medium, 6 CD.
class AtaContext : public ContextFixture {
 protected:
  void SetUp() override {
    ContextFixture::SetUp();
    AddDevice(0, DeviceKindAta, DiskIdentify(0x4000, 0));
    AddDevice(1, DeviceKindAta, DiskIdentify(0x4400, 0x10000000));
    AddDevice(2, DeviceKindAtapi, CdromIdentify(2));
    AddDevice(4, DeviceKindAta, DiskIdentify(0xFFFF, 0x10000000));
    AddDevice(5, DeviceKindAta, DiskIdentify(0x4400, 0x0FFFFFFF));
    AddDevice(6, DeviceKindAtapi, CdromIdentify(6));
  }
};

TEST_F(AtaContext, GetNextPortWalksTheDisksInPortOrderThenStops) {
  UINT16 port = 0xFFFF;
  std::vector<UINT16> seen;
  while (Ata()->GetNextPort(Ata(), &port) == EFI_SUCCESS) seen.push_back(port);
  EXPECT_EQ(seen, (std::vector<UINT16>{0, 1, 4, 5}));
  // The end leaves the position on the last disk: asking again from it is
  // still a valid start value, and the walk can begin anew.
  EXPECT_EQ(port, 5);
  EXPECT_EQ(Ata()->GetNextPort(Ata(), &port), EFI_NOT_FOUND);
  port = 0xFFFF;
  EXPECT_EQ(Ata()->GetNextPort(Ata(), &port), EFI_SUCCESS);
  EXPECT_EQ(port, 0);
}

TEST_F(AtaContext, GetNextPortTakesOnlyTheLastPortReturnedAsStartValue) {
  UINT16 port = 0xFFFF;
  ASSERT_EQ(Ata()->GetNextPort(Ata(), &port), EFI_SUCCESS);
  ASSERT_EQ(Ata()->GetNextPort(Ata(), &port), EFI_SUCCESS);
  ASSERT_EQ(port, 1);
  port = 3;
  EXPECT_EQ(Ata()->GetNextPort(Ata(), &port), EFI_INVALID_PARAMETER);
  EXPECT_EQ(port, 3);
  // The refusal did not move the position.
  port = 1;
  EXPECT_EQ(Ata()->GetNextPort(Ata(), &port), EFI_SUCCESS);
  EXPECT_EQ(port, 4);
}

TEST_F(AtaContext, NewContextAcceptsZeroAsStartValueAndGoesPastPortZero) {
  UINT16 port = 0;
  EXPECT_EQ(Ata()->GetNextPort(Ata(), &port), EFI_SUCCESS);
  EXPECT_EQ(port, 1);
}

TEST_F(AtaContext, GetNextDeviceGivesMultiplierPortZeroOncePerDisk) {
  UINT16 pmp = 0xFFFF;
  EXPECT_EQ(Ata()->GetNextDevice(Ata(), 1, &pmp), EFI_SUCCESS);
  EXPECT_EQ(pmp, 0);
  EXPECT_EQ(Ata()->GetNextDevice(Ata(), 1, &pmp), EFI_NOT_FOUND);
  EXPECT_EQ(pmp, 0);
  // The port is not compared with the last port enumerated.
  EXPECT_EQ(Ata()->GetNextDevice(Ata(), 4, &pmp), EFI_NOT_FOUND);

  pmp = 0xFFFF;
  EXPECT_EQ(Ata()->GetNextDevice(Ata(), 2, &pmp), EFI_NOT_FOUND) << "a CD is not an ATA device";
  EXPECT_EQ(Ata()->GetNextDevice(Ata(), 3, &pmp), EFI_NOT_FOUND) << "empty port";
  pmp = 7;
  EXPECT_EQ(Ata()->GetNextDevice(Ata(), 1, &pmp), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pmp, 7);
}

TEST_F(AtaContext, BuildDevicePathGivesAStandaloneSataNodeFromPool) {
  EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
  ASSERT_EQ(Ata()->BuildDevicePath(Ata(), 4, 0, &node), EFI_SUCCESS);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(NodeBytes(node, 10), (std::vector<uint8_t>{0x03, 0x12, 0x0A, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(fw_.PoolBlockSize(node), 10u);
  EXPECT_EQ(fw_.PoolBlockType(node), EfiBootServicesData);
  FreeNode(node);
}

TEST_F(AtaContext, BuildDevicePathRefusesWhatIsNotADiskAndSurvivesEmptyPool) {
  EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
  EXPECT_EQ(Ata()->BuildDevicePath(Ata(), 2, 0, &node), EFI_NOT_FOUND);
  EXPECT_EQ(Ata()->BuildDevicePath(Ata(), 3, 0, &node), EFI_NOT_FOUND);
  EXPECT_EQ(Ata()->BuildDevicePath(Ata(), 1, 0xFFFF, &node), EFI_NOT_FOUND);
  EXPECT_EQ(Ata()->BuildDevicePath(Ata(), 1, 0, nullptr), EFI_INVALID_PARAMETER);
  fw_.FailAllocatePoolAt(1);
  EXPECT_EQ(Ata()->BuildDevicePath(Ata(), 1, 0, &node), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(node, nullptr);
}

TEST_F(AtaContext, NullOutputPointersAreRefused) {
  std::array<uint8_t, 10> sata = {0x03, 0x12, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  auto* node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(sata.data());
  UINT16 port = 0, pmp = 0;
  EXPECT_EQ(Ata()->GetNextPort(Ata(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ata()->GetNextDevice(Ata(), 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ata()->GetDevice(Ata(), nullptr, &port, &pmp), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ata()->GetDevice(Ata(), node, nullptr, &pmp), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ata()->GetDevice(Ata(), node, &port, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(AtaContext, ResetMembersAreUnsupported) {
  EXPECT_EQ(Ata()->ResetPort(Ata(), 1), EFI_UNSUPPORTED);
  EXPECT_EQ(Ata()->ResetDevice(Ata(), 1, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(Ata()->ResetDevice(Ata(), 0xFFFF, 0xFFFF), EFI_UNSUPPORTED);
  EXPECT_EQ(MmioAccesses(), 0u);
}

// ---------------------------------------------------------------- GetDevice
struct NodeCase {
  const char* name;
  std::vector<uint8_t> node;
  EFI_STATUS status;
  UINT16 port;  // expected outputs; 0xBEEF: left untouched
  UINT16 pmp;
};
void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class AtaGetDevice : public AtaContext, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(AtaGetDevice, TranslatesTheNode) {
  const NodeCase& c = GetParam();
  // The node sits alone in a block of exactly its own size, so reading past
  // its end is caught.
  std::vector<uint8_t> node = c.node;
  UINT16 port = 0xBEEF, pmp = 0xBEEF;
  EXPECT_EQ(Ata()->GetDevice(Ata(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(node.data()), &port, &pmp), c.status);
  EXPECT_EQ(port, c.port);
  EXPECT_EQ(pmp, c.pmp);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, AtaGetDevice,
    ::testing::Values(
        NodeCase{"SataNodeIgnoresItsLogicalUnit", {0x03, 0x12, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00},
                 EFI_SUCCESS, 1, 0},
        NodeCase{"EightByteSataNode", {0x03, 0x12, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00}, EFI_SUCCESS, 4, 0},
        NodeCase{"AtapiNodePrimarySecondaryIsThePort", {0x03, 0x01, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00}, EFI_SUCCESS,
                 1, 0},
        NodeCase{"AtapiNodeMasterSlaveAdds256", {0x03, 0x01, 0x08, 0x00, 0x01, 0x01, 0x00, 0x00}, EFI_NOT_FOUND,
                 0x0101, 0},
        NodeCase{"AtapiNodeLogicalUnitIsTheMultiplierPort", {0x03, 0x01, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00},
                 EFI_NOT_FOUND, 0, 2},
        NodeCase{"TenByteAtapiNode", {0x03, 0x01, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, EFI_SUCCESS, 5,
                 0},
        NodeCase{"WholeSixteenBitPort", {0x03, 0x12, 0x0A, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00}, EFI_NOT_FOUND,
                 0x0104, 0},
        NodeCase{"CdromPortIsNoDisk", {0x03, 0x12, 0x0A, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, EFI_NOT_FOUND, 2,
                 0},
        NodeCase{"LengthNine", {0x03, 0x12, 0x09, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, EFI_UNSUPPORTED, 0xBEEF,
                 0xBEEF},
        NodeCase{"LengthHighByteSet", {0x03, 0x12, 0x0A, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, EFI_UNSUPPORTED,
                 0xBEEF, 0xBEEF},
        NodeCase{"OtherMessagingSubType", {0x03, 0x05, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
                 EFI_UNSUPPORTED, 0xBEEF, 0xBEEF},
        NodeCase{"HardwareNodeType", {0x01, 0x12, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, EFI_UNSUPPORTED,
                 0xBEEF, 0xBEEF},
        NodeCase{"EndNode", {0x7F, 0xFF, 0x04, 0x00}, EFI_UNSUPPORTED, 0xBEEF, 0xBEEF}),
    [](const ::testing::TestParamInfo<NodeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- requests refused before the port
// Each case starts from a valid PIO data-in request for one sector on the
// 28-bit disk and changes one thing. None may reach a register.
struct RefusalCase {
  const char* name;
  UINT16 port;
  UINT16 pmp;
  uint8_t protocol;
  uint8_t length_mode;
  uint32_t in_length;
  uint32_t out_length;
  int in_offset;   // -1: null buffer
  int out_offset;  // -1: null buffer
  int asb_offset;  // -1: null status block
  bool null_acb;
  EFI_STATUS status;
  uint32_t in_after;
  uint32_t out_after;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class AtaRefusal : public AtaContext, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AtaRefusal, StopsBeforeThePort) {
  const RefusalCase& c = GetParam();
  alignas(8) static uint8_t in[520];
  alignas(8) static uint8_t out[520];
  alignas(8) static uint8_t asb[40];
  EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(0x20, 0, 1);
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Acb = c.null_acb ? nullptr : &acb;
  packet.Asb = c.asb_offset < 0 ? nullptr : reinterpret_cast<EFI_ATA_STATUS_BLOCK*>(asb + c.asb_offset);
  packet.InDataBuffer = c.in_offset < 0 ? nullptr : in + c.in_offset;
  packet.OutDataBuffer = c.out_offset < 0 ? nullptr : out + c.out_offset;
  packet.InTransferLength = c.in_length;
  packet.OutTransferLength = c.out_length;
  packet.Protocol = c.protocol;
  packet.Length = c.length_mode;
  packet.Timeout = kTimeout;

  EXPECT_EQ(Ata()->PassThru(Ata(), c.port, c.pmp, &packet, nullptr), c.status);
  EXPECT_EQ(packet.InTransferLength, c.in_after);
  EXPECT_EQ(packet.OutTransferLength, c.out_after);
  EXPECT_EQ(MmioAccesses(), 0u) << "the port was touched";
}

constexpr uint8_t kPioIn = EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN;
constexpr uint8_t kPioOut = EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT;
constexpr uint8_t kDmaIn = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN;
constexpr uint8_t kDmaOut = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT;
constexpr EFI_STATUS kInvalid = EFI_INVALID_PARAMETER;
constexpr EFI_STATUS kBadSize = EFI_BAD_BUFFER_SIZE;

INSTANTIATE_TEST_SUITE_P(
    Requests, AtaRefusal,
    ::testing::Values(
        // A request refused before the command keeps its lengths in the
        // caller's units: it may be sent again as it stands.
        RefusalCase{"InBufferFourOffEight", 0, 0, kPioIn, kSectors, 1, 0, 4, 0, 0, false, kInvalid, 1, 0},
        RefusalCase{"OutBufferFourOffEight", 0, 0, kPioIn, kSectors, 1, 0, 0, 4, 0, false, kInvalid, 1, 0},
        RefusalCase{"StatusBlockTwoOffEight", 0, 0, kPioIn, kSectors, 1, 0, 0, 0, 2, false, kInvalid, 1, 0},
        RefusalCase{"NoCommandBlock", 0, 0, kPioIn, kSectors, 1, 0, 0, 0, 0, true, kInvalid, 1, 0},
        RefusalCase{"CdromPort", 2, 0, kPioIn, kSectors, 1, 0, 0, 0, 0, false, kInvalid, 1, 0},
        RefusalCase{"EmptyPort", 3, 0, kPioIn, kSectors, 1, 0, 0, 0, 0, false, kInvalid, 1, 0},
        RefusalCase{"MultiplierPortFFFF", 0, 0xFFFF, kPioIn, kBytes, 512, 0, 0, 0, 0, false, kInvalid, 512, 0},
        // Sector counts whose byte count would not fit 32 bits are over the
        // limit, never wrapped under it, and come back as the limit.
        RefusalCase{"InSectorsWrapToZero", 0, 0, kPioIn, kSectors, 0x800000, 0, 0, 0, 0, false, kBadSize, 256, 0},
        RefusalCase{"OutSectorsWrapToOneSector", 1, 0, kPioOut, kSectors, 0, 0x800001, 0, 0, 0, false, kBadSize, 0,
                    65536},
        RefusalCase{"LargestCountThatFitsIsOnlyOverTheLimit", 1, 0, kPioIn, kSectors, 0x7FFFFF, 0, 0, 0, 0, false,
                    kBadSize, 65536, 0},
        RefusalCase{"LargestSectorCount", 1, 0, kDmaIn, kSectors, 0xFFFFFFFFu, 0, 0, 0, 0, false, kBadSize, 65536, 0},
        // A null buffer for the direction the protocol moves data in.
        RefusalCase{"PioInWithoutBuffer", 0, 0, kPioIn, kBytes, 512, 0, -1, 0, 0, false, kInvalid, 512, 0},
        RefusalCase{"PioOutWithoutBuffer", 0, 0, kPioOut, kSectors, 0, 1, 0, -1, 0, false, kInvalid, 0, 1},
        RefusalCase{"DmaInWithoutBuffer", 1, 0, kDmaIn, kSectors, 8, 0, -1, 0, 0, false, kInvalid, 8, 0},
        RefusalCase{"DmaOutWithoutBuffer", 1, 0, kDmaOut, kBytes, 0, 4096, 0, -1, 0, false, kInvalid, 0, 4096}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(AtaContext, NullPacketIsRefused) {
  EXPECT_EQ(Ata()->PassThru(Ata(), 0, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MmioAccesses(), 0u);
}

// ---------------------------------------------------------------- commands on the simulated HBA
EFI_ATA_PASS_THRU_COMMAND_PACKET Packet(EFI_ATA_COMMAND_BLOCK* acb, uint8_t protocol, EFI_ATA_STATUS_BLOCK* asb) {
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Acb = acb;
  packet.Asb = asb;
  packet.Protocol = protocol;
  packet.Length = kBytes;
  packet.Timeout = kTimeout;
  return packet;
}

class AtaCommands : public PassThruHbaFixture {
 protected:
  void SetUp() override {
    PassThruHbaFixture::SetUp();
    disk_ = AttachDisk(1);
    SetForeignBases(1);
  }
  void TearDown() override {
    ExpectForeignBases(1);
    PassThruHbaFixture::TearDown();
  }
  sim::AtaDisk* disk_ = nullptr;
};

struct TransferCase {
  const char* name;
  uint8_t protocol;
  uint8_t command;
  uint64_t lba;
  uint16_t sectors;
  bool in_sectors;  // lengths given in sectors rather than bytes
};
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class AtaTransfer : public AtaCommands, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(AtaTransfer, MovesTheDisksDataAndReportsItsEndingStatus) {
  const TransferCase& c = GetParam();
  const bool read = c.protocol == kPioIn || c.protocol == kDmaIn;
  const uint32_t bytes = c.sectors * 512u;
  EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(c.command, c.lba, c.sectors);
  EFI_ATA_STATUS_BLOCK asb;
  std::memset(&asb, 0xCC, sizeof(asb));
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet = Packet(&acb, c.protocol, &asb);
  packet.Length = c.in_sectors ? kSectors : kBytes;

  std::vector<uint8_t> in(bytes, 0xEE);
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  if (read) {
    packet.InDataBuffer = in.data();
    packet.InTransferLength = c.in_sectors ? c.sectors : bytes;
  } else {
    packet.OutDataBuffer = out.data();
    packet.OutTransferLength = c.in_sectors ? c.sectors : bytes;
  }

  ASSERT_EQ(Ata()->PassThru(Ata(), 1, 0, &packet, nullptr), EFI_SUCCESS);
  // The lengths end as what moved, in the caller's units; nothing in the
  // direction not used.
  const uint32_t moved = c.in_sectors ? c.sectors : bytes;
  if (read) {
    EXPECT_EQ(in, disk_->ReadMedium(c.lba, c.sectors));
  } else {
    EXPECT_EQ(disk_->ReadMedium(c.lba, c.sectors), out);
  }
  EXPECT_EQ(packet.InTransferLength, read ? moved : 0u);
  EXPECT_EQ(packet.OutTransferLength, read ? 0u : moved);
  EXPECT_EQ(asb.AsbStatus, sim::ata::kStatusReady);
  EXPECT_EQ(asb.AsbError, 0);
  ASSERT_EQ(disk_->CommandLog().size(), 1u);
  EXPECT_EQ(disk_->CommandLog()[0].opcode, c.command);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, AtaTransfer,
    ::testing::Values(TransferCase{"PioReadExt", kPioIn, sim::ata::kCmdReadSectorsExt, 100, 9, false},
                      TransferCase{"PioReadInSectorUnits", kPioIn, sim::ata::kCmdReadSectors, 7, 3, true},
                      TransferCase{"PioWriteExt", kPioOut, sim::ata::kCmdWriteSectorsExt, 200, 5, false},
                      TransferCase{"DmaReadExt", kDmaIn, sim::ata::kCmdReadDmaExt, 1000, 256, false},
                      TransferCase{"DmaReadInSectorUnits", kDmaIn, sim::ata::kCmdReadDma, 16383, 1, true},
                      TransferCase{"DmaWriteExt", kDmaOut, sim::ata::kCmdWriteDmaExt, 3000, 64, false},
                      TransferCase{"DmaWriteInSectorUnits", kDmaOut, sim::ata::kCmdWriteDma, 0, 2, true}),
    [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

TEST_F(AtaCommands, IdentifyInSectorUnitsReturnsTheDisksDataInTheCallersUnits) {
  EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(sim::ata::kCmdIdentifyDevice, 0, 0, 0, 0);
  std::vector<uint8_t> data(512, 0);
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet = Packet(&acb, kPioIn, nullptr);
  packet.Length = kSectors | EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT;
  packet.InDataBuffer = data.data();
  packet.InTransferLength = 1;
  ASSERT_EQ(Ata()->PassThru(Ata(), 1, 0, &packet, nullptr), EFI_SUCCESS);
  auto expected = sim::IdentifyBytes(disk_->IdentifyWords());
  EXPECT_EQ(data, std::vector<uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(packet.InTransferLength, 1u);
}

TEST_F(AtaCommands, SmartReturnStatusAnswersThroughTheStatusBlock) {
  sim::AtaDiskConfig config;
  config.word85 = 0x0001;  // SMART on since power-on
  config.smart_threshold_exceeded = true;
  AttachDisk(3, config);
  SetForeignBases(3);
  EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(sim::ata::kCmdSmart, 0xC24F00, 0, 0xDA, 0);
  EFI_ATA_STATUS_BLOCK asb;
  std::memset(&asb, 0xCC, sizeof(asb));
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet = Packet(&acb, EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA, &asb);
  ASSERT_EQ(Ata()->PassThru(Ata(), 3, 0, &packet, nullptr), EFI_SUCCESS);
  EXPECT_EQ(asb.AsbStatus, sim::ata::kStatusReady);
  EXPECT_EQ(asb.AsbCylinderLow, 0xF4) << "threshold exceeded";
  EXPECT_EQ(asb.AsbCylinderHigh, 0x2C);
  ExpectForeignBases(3);
}

// An odd byte count cannot be put in a PRD entry (the HBA would round it
// up and move one byte past the buffer): refused before the port is used.
struct OddLengthCase {
  const char* name;
  uint8_t protocol;
  uint8_t command;
  uint32_t bytes;
};
void PrintTo(const OddLengthCase& c, std::ostream* os) { *os << c.name; }

class AtaOddLength : public AtaCommands, public ::testing::WithParamInterface<OddLengthCase> {};

TEST_P(AtaOddLength, IsRefusedWithoutSendingAnything) {
  const OddLengthCase& c = GetParam();
  const bool read = c.protocol == kPioIn || c.protocol == kDmaIn;
  EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(c.command, 0, 1);
  std::vector<uint8_t> buffer(c.bytes + 1, 0xA5);  // one guard byte after what the caller hands over
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet = Packet(&acb, c.protocol, nullptr);
  (read ? packet.InDataBuffer : packet.OutDataBuffer) = buffer.data();
  (read ? packet.InTransferLength : packet.OutTransferLength) = c.bytes;
  const uint64_t commands = CommandsOn(1);

  EXPECT_EQ(Ata()->PassThru(Ata(), 1, 0, &packet, nullptr), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(CommandsOn(1), commands) << "nothing reaches the device";
  EXPECT_EQ(pci_.MappingsLive(), 3u) << "only the DMA areas stay mapped";
  EXPECT_EQ(buffer, std::vector<uint8_t>(c.bytes + 1, 0xA5));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, AtaOddLength,
    ::testing::Values(OddLengthCase{"PioInOneByte", kPioIn, sim::ata::kCmdReadSectors, 1},
                      OddLengthCase{"PioInOneShortOfASector", kPioIn, sim::ata::kCmdIdentifyDevice, 511},
                      OddLengthCase{"PioOutOneOverASector", kPioOut, sim::ata::kCmdWriteSectors, 513},
                      OddLengthCase{"DmaIn", kDmaIn, sim::ata::kCmdReadDmaExt, 4095},
                      OddLengthCase{"DmaOut", kDmaOut, sim::ata::kCmdWriteDmaExt, 41371}),
    [](const ::testing::TestParamInfo<OddLengthCase>& info) { return std::string(info.param.name); });

TEST_F(AtaCommands, FailingReadReportsTheErrorAndTheFailingSector) {
  disk_->AddBadSector(0x1234);
  EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(sim::ata::kCmdReadDmaExt, 0x1230, 16);
  std::vector<uint8_t> in(16 * 512);
  EFI_ATA_STATUS_BLOCK asb;
  std::memset(&asb, 0xCC, sizeof(asb));
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet = Packet(&acb, kDmaIn, &asb);
  packet.InDataBuffer = in.data();
  packet.InTransferLength = static_cast<UINT32>(in.size());
  EXPECT_EQ(Ata()->PassThru(Ata(), 1, 0, &packet, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(asb.AsbStatus & sim::ata::kStatusErr, sim::ata::kStatusErr);
  EXPECT_EQ(asb.AsbError, sim::ata::kErrorUnc);
  EXPECT_EQ(asb.AsbSectorNumber, 0x34);
  EXPECT_EQ(asb.AsbCylinderLow, 0x12);
  EXPECT_EQ(asb.AsbCylinderHigh, 0x00);
  EXPECT_EQ(packet.InTransferLength, 4u * 512) << "the four sectors before the bad one moved";
  EXPECT_EQ(packet.OutTransferLength, 0u);
}

TEST_F(AtaCommands, CommandThatNeverEndsTimesOutAndGivesThePortBack) {
  hba_->Config(1).never_complete = true;
  EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(sim::ata::kCmdFlushCacheExt);
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet = Packet(&acb, EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA, nullptr);
  packet.Timeout = 10000;  // 1 ms
  EXPECT_EQ(Ata()->PassThru(Ata(), 1, 0, &packet, nullptr), EFI_TIMEOUT);
}

TEST_F(AtaCommands, ZeroTimeoutAllowsOnePollNotAnEndlessWait) {
  // The disk answers 50 us after the command is issued: a single poll
  // cannot see it.
  EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(sim::ata::kCmdFlushCacheExt);
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet = Packet(&acb, EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA, nullptr);
  packet.Timeout = 0;
  EXPECT_EQ(Ata()->PassThru(Ata(), 1, 0, &packet, nullptr), EFI_TIMEOUT);
}

class AtaUnsupportedProtocol : public AtaCommands, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(AtaUnsupportedProtocol, SendsNothingAndLeavesTheStatusBlockAlone) {
  EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(sim::ata::kCmdReadDmaExt, 0, 1);
  std::vector<uint8_t> in(512, 0xEE);
  EFI_ATA_STATUS_BLOCK asb;
  std::memset(&asb, 0xCC, sizeof(asb));
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet = Packet(&acb, GetParam(), &asb);
  packet.InDataBuffer = in.data();
  packet.InTransferLength = 512;
  EXPECT_EQ(Ata()->PassThru(Ata(), 1, 0, &packet, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(CommandsOn(1), 0u);
  EXPECT_EQ(asb.AsbStatus, 0xCC);
  EXPECT_EQ(in, std::vector<uint8_t>(512, 0xEE));
}

INSTANTIATE_TEST_SUITE_P(Protocols, AtaUnsupportedProtocol,
                         ::testing::Values(EFI_ATA_PASS_THRU_PROTOCOL_ATA_HARDWARE_RESET,
                                           EFI_ATA_PASS_THRU_PROTOCOL_ATA_SOFTWARE_RESET,
                                           EFI_ATA_PASS_THRU_PROTOCOL_DMA, EFI_ATA_PASS_THRU_PROTOCOL_DMA_QUEUED,
                                           EFI_ATA_PASS_THRU_PROTOCOL_DEVICE_DIAGNOSTIC,
                                           EFI_ATA_PASS_THRU_PROTOCOL_DEVICE_RESET, EFI_ATA_PASS_THRU_PROTOCOL_FPDMA,
                                           EFI_ATA_PASS_THRU_PROTOCOL_RETURN_RESPONSE),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return "Protocol" + std::to_string(info.param);
                         });

// ---------------------------------------------------------------- transfer limit
// The limit comes from the device entry's IDENTIFY data. A non-data command
// carries the lengths to the test whatever the protocol, so an accepted
// request runs a FLUSH CACHE (and moves nothing) and a refused one sends
// nothing and comes back with each length over the limit brought down to it,
// in the caller's units.
struct LimitCase {
  const char* name;
  uint16_t word83;
  uint64_t max_lba48;
  uint8_t length_mode;
  uint32_t in_length;
  uint32_t out_length;
  bool accepted;
  uint32_t in_after;
  uint32_t out_after = 0;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class AtaTransferLimit : public PassThruHbaFixture, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(AtaTransferLimit, IsTakenFromWord83AndTheHighest48BitLba) {
  const LimitCase& c = GetParam();
  sim::AtaDisk* disk = AttachDiskWithEntry(2, DiskIdentify(c.word83, c.max_lba48));
  EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(sim::ata::kCmdFlushCache);
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet = Packet(&acb, EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA, nullptr);
  packet.Length = c.length_mode;
  packet.InTransferLength = c.in_length;
  packet.OutTransferLength = c.out_length;
  EXPECT_EQ(Ata()->PassThru(Ata(), 2, 0, &packet, nullptr), c.accepted ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(disk->CommandLog().size(), c.accepted ? 1u : 0u);
  EXPECT_EQ(packet.InTransferLength, c.in_after);
  EXPECT_EQ(packet.OutTransferLength, c.out_after);
}

constexpr uint32_t kSmallLimit = 256 * 512;
constexpr uint32_t kLargeLimit = 65536 * 512;

INSTANTIATE_TEST_SUITE_P(
    Disks, AtaTransferLimit,
    ::testing::Values(
        LimitCase{"No48BitBytesAtLimit", 0x4000, 0x10000000, kBytes, kSmallLimit, 0, true, 0},
        LimitCase{"No48BitOneByteOver", 0x4000, 0x10000000, kBytes, kSmallLimit + 1, 0, false, kSmallLimit},
        LimitCase{"No48BitSectorsAtLimit", 0x4000, 0x10000000, kSectors, 256, 0, true, 0},
        LimitCase{"No48BitSectorsOver", 0x4000, 0x10000000, kSectors, 257, 0, false, 256},
        LimitCase{"No48BitSectors300", 0x4000, 0x10000000, kSectors, 300, 0, false, 256},
        LimitCase{"SmallMediumOneByteOver", 0x4400, 0x0FFFFFFF, kBytes, kSmallLimit + 1, 0, false, kSmallLimit},
        LimitCase{"Word83AllOnesIsNot48Bit", 0xFFFF, 0x10000000, kBytes, kSmallLimit + 1, 0, false, kSmallLimit},
        LimitCase{"Word83ValidityBitsWrong", 0x8400, 0x10000000, kBytes, kSmallLimit + 1, 0, false, kSmallLimit},
        LimitCase{"Large48BitAtLimit", 0x4400, 0x10000000, kBytes, kLargeLimit, 0, true, 0},
        LimitCase{"Large48BitOneByteOver", 0x4400, 0x10000000, kBytes, kLargeLimit + 1, 0, false, kLargeLimit},
        LimitCase{"Large48BitSectorsOver", 0x4400, 0x10000000, kSectors, 65537, 0, false, 65536},
        LimitCase{"OutLengthCheckedToo", 0x4000, 0x10000000, kBytes, 0, kSmallLimit + 1, false, 0, kSmallLimit},
        LimitCase{"OnlyTheLengthOverTheLimitChanges", 0x4000, 0x10000000, kBytes, 4096, kSmallLimit * 2, false,
                  4096, kSmallLimit}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace passthrutest
