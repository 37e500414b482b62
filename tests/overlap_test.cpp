// SPDX-License-Identifier: BSD-2-Clause-Patent
// Requests that overlap: an event callback issues a request while another
// one is between borrowing its port and giving it back. The nested one must
// come back with EFI_NOT_READY without touching a register or a byte of
// memory, and the running one must finish as if nothing had happened.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/passthru_fixture.h"
#include "tests/support/platform_rig.h"

namespace {

using passthrutest::TargetOf;

constexpr unsigned kDiskPort = 0;
constexpr unsigned kOtherDiskPort = 1;
constexpr unsigned kCdPort = 2;
constexpr UINT64 kTimeout = 30000000;  // 3 s
constexpr UINT32 kDiskSectors = 64;    // one outer request's worth

// One request on a pass-thru, with its buffers; the packet and buffers are
// kept so that a test can tell whether anything wrote to them.
struct Request {
  EFI_ATA_COMMAND_BLOCK acb{};
  alignas(8) EFI_ATA_STATUS_BLOCK asb{};
  EFI_ATA_PASS_THRU_COMMAND_PACKET ata{};
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET scsi{};
  alignas(8) UINT8 cdb[16] = {};
  std::array<uint8_t, 16> target{};
  std::vector<uint8_t> data;
};

// A READ DMA EXT of the first sectors, lengths in sectors so that a request
// that got as far as the unit conversion would show it in the packet.
void MakeAtaRead(Request& r, UINT32 sectors) {
  r.data.assign(sectors * 512 + 8, 0xCC);
  r.acb = enginetest::AtaBlock(0x25, 0, static_cast<uint16_t>(sectors));
  r.ata.Asb = &r.asb;
  r.ata.Acb = &r.acb;
  r.ata.Timeout = kTimeout;
  r.ata.InDataBuffer = r.data.data();
  r.ata.InTransferLength = sectors;
  r.ata.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN;
  r.ata.Length = EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT;
}

// A SCSI READ(10) of the first blocks, or the IDENTIFY PACKET DEVICE that the
// driver answers from its own copy.
void MakeScsiRead(Request& r, uint8_t opcode, UINT32 blocks) {
  r.target = TargetOf(kCdPort);
  r.data.assign(opcode == 0xA1 ? 512 + 8 : blocks * sim::AtapiCdrom::kBlockSize + 8, 0xCC);
  r.cdb[0] = opcode;
  if (opcode == 0x28) r.cdb[8] = static_cast<uint8_t>(blocks);
  r.scsi.Timeout = kTimeout;
  r.scsi.Cdb = r.cdb;
  r.scsi.CdbLength = opcode == 0xA1 ? 12 : 10;
  r.scsi.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
  r.scsi.InDataBuffer = r.data.data();
  r.scsi.InTransferLength = static_cast<UINT32>(r.data.size() - 8);
  r.scsi.HostAdapterStatus = 0x77;
  r.scsi.TargetStatus = 0x66;
}

// The bytes of both packets and the buffer, to compare before and after.
std::vector<uint8_t> Snapshot(const Request& r) {
  std::vector<uint8_t> bytes(r.data);
  auto add = [&bytes](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  };
  add(&r.ata, sizeof(r.ata));
  add(&r.scsi, sizeof(r.scsi));
  add(&r.asb, sizeof(r.asb));
  add(r.cdb, sizeof(r.cdb));
  add(r.target.data(), r.target.size());
  return bytes;
}

enum class Outer { AtaDma, ScsiRead };
enum class Nested { AtaSamePort, AtaOtherPort, ScsiRead, ScsiIdentifyAnswer, AtaOtherController };

struct OverlapCase {
  const char* name;
  Outer outer;
  Nested nested;
};

class OverlapTest : public passthrutest::PassThruHbaFixture, public ::testing::WithParamInterface<OverlapCase> {
 protected:
  void SetUp() override {
    PassThruHbaFixture::SetUp();
    AttachDisk(kDiskPort);
    AttachDisk(kOtherDiskPort);
    AttachCdrom(kCdPort);
    SetForeignBases(kDiskPort);
    SetForeignBases(kOtherDiskPort);
    SetForeignBases(kCdPort);
    MakeSecondController();
  }

  void TearDown() override {
    ReleaseDmaAreas(pci2_.Protocol(), &context2_.DmaAreas);
    FreeAttachedDevices(&context2_);
    EXPECT_EQ(pci2_.PagesLive(), 0u);
    EXPECT_EQ(pci2_.MappingsLive(), 0u);
    for (const std::string& error : hba2_->StrictnessErrors()) ADD_FAILURE() << "second HBA: " << error;
    pci2_.SetBar5(nullptr);
    hba2_.reset();
    PassThruHbaFixture::TearDown();
  }

  // A second controller of the same driver, with a disk on port 0, set up
  // the way Start sets up a context.
  void MakeSecondController() {
    hba2_ = std::make_unique<sim::AhciHba>(pci2_, sim::Clock(), sim::AhciHbaConfig{.ports_implemented = 0x1});
    pci2_.SetBar5(hba2_.get());
    hba2_->Write32(sim::AhciHba::kGhc, 1u << 31);
    hba2_->Attach(0, std::make_unique<sim::AtaDisk>());
    passthrutest::InitContext(context2_, pci2_.Protocol(), &sharing2_);
    ASSERT_EQ(AllocateDmaAreas(pci2_.Protocol(), &context2_.DmaAreas), EFI_SUCCESS);
    // Its signature taken in with FIS receive on, as discovery leaves a port.
    using sim::AhciHba;
    uint64_t fis = context2_.DmaAreas.ReceivedFisDevice;
    hba2_->Write32(AhciHba::PortOffset(0, AhciHba::kPxFb), static_cast<uint32_t>(fis));
    hba2_->Write32(AhciHba::PortOffset(0, AhciHba::kPxFbu), static_cast<uint32_t>(fis >> 32));
    hba2_->Write32(AhciHba::PortOffset(0, AhciHba::kPxCmd), AhciHba::kCmdFre);
    sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
    ASSERT_EQ(hba2_->PortRegister(0, AhciHba::kPxTfd) & 0x88, 0u);
    hba2_->Write32(AhciHba::PortOffset(0, AhciHba::kPxCmd), 0);
    sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
    auto identify = sim::IdentifyBytes(hba2_->DeviceAs<sim::AtaDisk>(0)->IdentifyWords());
    ASSERT_EQ(AddAttachedDevice(&context2_, 0, DeviceKindAta, identify.data()), EFI_SUCCESS);
  }

  EFI_STATUS Send(Request& r, Nested target) {
    switch (target) {
      case Nested::AtaSamePort:
        return Ata()->PassThru(Ata(), kDiskPort, 0, &r.ata, nullptr);
      case Nested::AtaOtherPort:
        return Ata()->PassThru(Ata(), kOtherDiskPort, 0, &r.ata, nullptr);
      case Nested::AtaOtherController:
        return context2_.AtaPassThru.PassThru(&context2_.AtaPassThru, 0, 0, &r.ata, nullptr);
      case Nested::ScsiRead:
      case Nested::ScsiIdentifyAnswer:
        return Scsi()->PassThru(Scsi(), r.target.data(), 0, &r.scsi, nullptr);
    }
    return EFI_ABORTED;
  }

  void MakeNested(Request& r, Nested nested) {
    switch (nested) {
      case Nested::ScsiRead:
        MakeScsiRead(r, 0x28, 2);
        break;
      case Nested::ScsiIdentifyAnswer:
        MakeScsiRead(r, 0xA1, 0);
        break;
      default:
        MakeAtaRead(r, 4);
        break;
    }
  }

  uint64_t RegisterAccesses() const {
    return pci_.MmioReads() + pci_.MmioWrites() + pci2_.MmioReads() + pci2_.MmioWrites();
  }

  // Everything a caller may do with the protocols while a request runs,
  // other than a request: enumeration and device paths.
  void ExpectLookupsAllowed() {
    UINT16 port = 0xFFFF;
    EXPECT_EQ(Ata()->GetNextPort(Ata(), &port), EFI_SUCCESS);
    EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
    ASSERT_EQ(Ata()->BuildDevicePath(Ata(), kDiskPort, 0, &node), EFI_SUCCESS);
    UINT16 found = 0, multiplier = 0;
    EXPECT_EQ(Ata()->GetDevice(Ata(), node, &found, &multiplier), EFI_SUCCESS);
    EXPECT_EQ(found, kDiskPort);
    FreeNode(node);
    auto target = passthrutest::StartTarget();
    UINT8* id = target.data();
    UINT64 lun = 7;
    EXPECT_EQ(Scsi()->GetNextTargetLun(Scsi(), &id, &lun), EFI_SUCCESS);
    EXPECT_EQ(target[0], kCdPort);
  }

  sim::PciFunction pci2_;
  std::unique_ptr<sim::AhciHba> hba2_;
  CONTROLLER_CONTEXT context2_{};
  PORT_SHARING sharing2_{};
};

TEST_P(OverlapTest, NestedRequestIsTurnedAwayAndTheRunningOneFinishes) {
  const OverlapCase& c = GetParam();
  Request outer;
  unsigned outer_port = c.outer == Outer::AtaDma ? kDiskPort : kCdPort;
  if (c.outer == Outer::AtaDma) {
    MakeAtaRead(outer, kDiskSectors);
  } else {
    MakeScsiRead(outer, 0x28, 8);
  }

  Request nested;
  MakeNested(nested, c.nested);
  std::vector<uint8_t> nested_before = Snapshot(nested);
  int fired = 0;
  EFI_STATUS nested_status = EFI_SUCCESS;
  uint64_t accesses_during_nested = 0;
  hba_->on_command = [&](unsigned port, const sim::AtaCommand&) {
    if (fired++ != 0) return;
    EXPECT_TRUE(hba_->CommandInFlight(port));
    uint64_t before = RegisterAccesses();
    nested_status = Send(nested, c.nested);
    accesses_during_nested = RegisterAccesses() - before;
    ExpectLookupsAllowed();
  };
  Nested outer_as = c.outer == Outer::AtaDma ? Nested::AtaSamePort : Nested::ScsiRead;
  uint64_t commands_before = hba_->CommandCount(outer_port);
  ASSERT_EQ(Send(outer, outer_as), EFI_SUCCESS);
  hba_->on_command = nullptr;

  EXPECT_EQ(fired, 1);
  EXPECT_EQ(nested_status, EFI_NOT_READY);
  EXPECT_EQ(accesses_during_nested, 0u) << "the nested request touched registers";
  EXPECT_TRUE(Snapshot(nested) == nested_before) << "the nested request wrote into its packet or buffer";
  EXPECT_EQ(hba_->CommandCount(outer_port), commands_before + 1);

  // The running request's data, and its port as other firmware left it.
  if (c.outer == Outer::AtaDma) {
    auto medium = hba_->DeviceAs<sim::AtaDisk>(kDiskPort)->ReadMedium(0, kDiskSectors);
    EXPECT_TRUE(std::equal(medium.begin(), medium.end(), outer.data.begin()));
  } else {
    auto& image = hba_->DeviceAs<sim::AtapiCdrom>(kCdPort)->Image();
    EXPECT_TRUE(std::equal(outer.data.begin(), outer.data.end() - 8, image.begin()));
  }
  EXPECT_EQ(outer.data.back(), 0xCC) << "written past the caller's buffer";
  for (unsigned port : {kDiskPort, kOtherDiskPort, kCdPort}) ExpectForeignBases(port);

  // Once the running request is over, the same request goes through.
  MakeNested(nested, c.nested);
  EXPECT_EQ(Send(nested, c.nested), EFI_SUCCESS);
  if (c.nested == Nested::AtaOtherController) {
    auto medium = hba2_->DeviceAs<sim::AtaDisk>(0)->ReadMedium(0, 4);
    EXPECT_TRUE(std::equal(medium.begin(), medium.end(), nested.data.begin()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Overlaps, OverlapTest,
    ::testing::Values(OverlapCase{"AtaThenSamePort", Outer::AtaDma, Nested::AtaSamePort},
                      OverlapCase{"AtaThenOtherPort", Outer::AtaDma, Nested::AtaOtherPort},
                      OverlapCase{"AtaThenScsi", Outer::AtaDma, Nested::ScsiRead},
                      OverlapCase{"AtaThenScsiIdentifyAnswer", Outer::AtaDma, Nested::ScsiIdentifyAnswer},
                      OverlapCase{"AtaThenOtherController", Outer::AtaDma, Nested::AtaOtherController},
                      OverlapCase{"ScsiThenSamePort", Outer::ScsiRead, Nested::ScsiRead},
                      OverlapCase{"ScsiThenAta", Outer::ScsiRead, Nested::AtaSamePort},
                      OverlapCase{"ScsiThenOtherController", Outer::ScsiRead, Nested::AtaOtherController}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) { return info.param.name; });

// A request that failed still ends its turn: the next one is not refused.
class TurnTest : public passthrutest::PassThruHbaFixture {};

TEST_F(TurnTest, FailedRequestEndsItsTurn) {
  sim::AtaDisk* disk = AttachDisk(kDiskPort);
  disk->FailOpcode(0x25);
  Request r;
  MakeAtaRead(r, 4);
  EXPECT_EQ(Ata()->PassThru(Ata(), kDiskPort, 0, &r.ata, nullptr), EFI_DEVICE_ERROR);
  MakeAtaRead(r, 4);
  EXPECT_EQ(Ata()->PassThru(Ata(), 5, 0, &r.ata, nullptr), EFI_INVALID_PARAMETER);
  disk->fail_if = nullptr;
  MakeAtaRead(r, 4);
  EXPECT_EQ(Ata()->PassThru(Ata(), kDiskPort, 0, &r.ata, nullptr), EFI_SUCCESS);
}

// Stop from an event while a request polls: the request still needs the
// controller's areas, so the controller stays started until it is over.
TEST(OverlapStopTest, StopDuringARequestIsRefused) {
  rig::Platform p(6);
  sim::AhciHbaConfig config;
  config.ports_implemented = 0x1;
  rig::Controller& c = p.AddController(config);
  c.hba.Attach(0, std::make_unique<sim::AtaDisk>());
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  EFI_ATA_PASS_THRU_PROTOCOL* ata = c.Ata(p.fw);
  ASSERT_NE(ata, nullptr);

  EFI_STATUS stop_status = EFI_SUCCESS;
  c.hba.on_command = [&](unsigned, const sim::AtaCommand&) { stop_status = p.Stop(c); };
  Request r;
  MakeAtaRead(r, 8);
  EXPECT_EQ(ata->PassThru(ata, 0, 0, &r.ata, nullptr), EFI_SUCCESS);
  c.hba.on_command = nullptr;
  EXPECT_EQ(stop_status, EFI_DEVICE_ERROR);
  EXPECT_EQ(p.Claims(c), 1u);
  auto medium = c.hba.DeviceAs<sim::AtaDisk>(0)->ReadMedium(0, 8);
  EXPECT_TRUE(std::equal(medium.begin(), medium.end(), r.data.begin()));

  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  rig::ExpectClean(p, c);
  EXPECT_TRUE(c.hba.StrictnessErrors().empty());
}

}  // namespace
