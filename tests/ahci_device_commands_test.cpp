// SPDX-License-Identifier: BSD-2-Clause-Patent
// The fixed commands discovery sends: IDENTIFY (DEVICE and PACKET DEVICE),
// SET FEATURES set-transfer-mode and the SMART enabling sequence, against the
// disk and CD-ROM models.

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/engine_fixture.h"

namespace {

using enginetest::EngineHbaFixture;

class DeviceCommandTest : public EngineHbaFixture {};

// ------------------------------------------------------------------ identify

struct IdentifyCase {
  const char* name;
  bool cdrom;       // which device sits on the port
  bool packet;      // IDENTIFY PACKET DEVICE instead of IDENTIFY DEVICE
  EFI_STATUS status;
};

class Identify : public DeviceCommandTest, public ::testing::WithParamInterface<IdentifyCase> {};

TEST_P(Identify, ReadsTheDevicesOwnIdentifyData) {
  const IdentifyCase& c = GetParam();
  sim::SataDevice* device = c.cdrom ? static_cast<sim::SataDevice*>(AddCdrom(4)) : AddDisk(4);
  Start();
  std::vector<uint8_t> buffer(512, 0xEE);
  EFI_STATUS status = c.packet ? IdentifyAtapiDevice(PciIo(), &areas_, 4, buffer.data())
                               : IdentifyAtaDevice(PciIo(), &areas_, 4, buffer.data());
  EXPECT_EQ(status, c.status);
  ASSERT_EQ(device->CommandLog().size(), 1u);
  const sim::LoggedCommand& sent = device->CommandLog()[0];
  EXPECT_EQ(sent.opcode, c.packet ? 0xA1 : 0xEC);
  EXPECT_EQ(sent.count, 1u);
  EXPECT_EQ(sent.features, 0u);
  EXPECT_EQ(sent.lba, 0u);
  EXPECT_EQ(Hba().LastCommand(4)->fis[7], 0xE0);
  if (status == EFI_SUCCESS) {
    std::array<uint16_t, 256> words = c.cdrom ? static_cast<sim::AtapiCdrom*>(device)->IdentifyWords()
                                              : static_cast<sim::AtaDisk*>(device)->IdentifyWords();
    auto expected = sim::IdentifyBytes(words);
    EXPECT_EQ(0, std::memcmp(buffer.data(), expected.data(), 512));
  }
  ExpectPortIdle(4);
}

INSTANTIATE_TEST_SUITE_P(Devices, Identify,
                         ::testing::Values(IdentifyCase{"DiskAnswersIdentifyDevice", false, false, EFI_SUCCESS},
                                           IdentifyCase{"CdromAnswersIdentifyPacket", true, true, EFI_SUCCESS},
                                           IdentifyCase{"CdromAbortsIdentifyDevice", true, false, EFI_DEVICE_ERROR},
                                           IdentifyCase{"DiskAbortsIdentifyPacket", false, true, EFI_DEVICE_ERROR}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceCommandTest, IdentifyWithoutABufferOrAreasSendsNothing) {
  sim::AtaDisk* disk = AddDisk(0);
  Start();
  uint8_t buffer[512];
  EXPECT_EQ(IdentifyAtaDevice(PciIo(), &areas_, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IdentifyAtaDevice(PciIo(), nullptr, 0, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IdentifyAtapiDevice(PciIo(), nullptr, 0, buffer), EFI_INVALID_PARAMETER);
  // A null buffer would otherwise be handed to the device to write into.
  EXPECT_EQ(IdentifyAtapiDevice(PciIo(), &areas_, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Hba().CommandCount(0), 0u);
  EXPECT_TRUE(disk->CommandLog().empty());
}

// ------------------------------------------------------------------ transfer mode

TEST_F(DeviceCommandTest, SetTransferModeSendsTheModeInTheCountRegister) {
  sim::AtaDisk* disk = AddDisk(0);
  Start();
  EXPECT_EQ(SetTransferMode(PciIo(), &areas_, 0, 0x45), EFI_SUCCESS);
  EXPECT_EQ(disk->TransferMode(), 0x45);
  const auto& fis = Hba().LastCommand(0)->fis;
  const uint8_t expected[16] = {0x27, 0x80, 0xEF, 0x03, 0x00, 0x00, 0x00, 0xE0,
                                0x00, 0x00, 0x00, 0x00, 0x45, 0x00, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(fis.data(), expected, sizeof(expected)));
  ExpectPortIdle(0);

  // Ultra DMA 7 is not among the disk's modes: it aborts, and so does the call.
  EXPECT_EQ(SetTransferMode(PciIo(), &areas_, 0, 0x47), EFI_DEVICE_ERROR);
  EXPECT_EQ(disk->TransferMode(), 0x45);
  ExpectPortIdle(0);
}

TEST_F(DeviceCommandTest, SetTransferModeSpreadsAllFourBytesLeastSignificantFirst) {
  AddDisk(0);
  Start();
  SetTransferMode(PciIo(), &areas_, 0, 0x44332211);
  const auto& fis = Hba().LastCommand(0)->fis;
  EXPECT_EQ(fis[12], 0x11);
  EXPECT_EQ(fis[4], 0x22);
  EXPECT_EQ(fis[5], 0x33);
  EXPECT_EQ(fis[6], 0x44);
}

// ------------------------------------------------------------------ SMART

struct SmartCase {
  const char* name;
  uint16_t identify_word85;       // what the caller's IDENTIFY copy says
  int failing_subcommand;         // -1: none
  std::vector<uint8_t> sent;      // SMART subcommands that reach the device
  bool enabled_after;
  bool autosave_after;
};

class EnableSmartSequence : public DeviceCommandTest, public ::testing::WithParamInterface<SmartCase> {};

TEST_P(EnableSmartSequence, StopsAtTheFirstFailure) {
  const SmartCase& c = GetParam();
  sim::AtaDisk* disk = AddDisk(0);
  Start();
  if (c.failing_subcommand >= 0) {
    uint8_t feature = static_cast<uint8_t>(c.failing_subcommand);
    disk->fail_if = [feature](const sim::AtaCommand& command) {
      return command.Command() == 0xB0 && command.Features() == feature;
    };
  }
  std::array<uint8_t, 512> identify = sim::IdentifyBytes(disk->IdentifyWords());
  identify[85 * 2] = static_cast<uint8_t>(c.identify_word85);
  identify[85 * 2 + 1] = static_cast<uint8_t>(c.identify_word85 >> 8);
  const std::array<uint8_t, 512> before = identify;

  EnableSmart(PciIo(), &areas_, 0, identify.data());

  std::vector<uint8_t> sent;
  for (const sim::LoggedCommand& command : disk->CommandLog()) {
    EXPECT_EQ(command.opcode, 0xB0);
    EXPECT_EQ((command.lba >> 8) & 0xFFFF, 0xC24Fu);  // the SMART signature
    EXPECT_EQ(command.count, command.features == 0xD2 ? 0xF1u : 0u);
    sent.push_back(static_cast<uint8_t>(command.features));
  }
  EXPECT_EQ(sent, c.sent);
  EXPECT_EQ(disk->SmartEnabled(), c.enabled_after);
  EXPECT_EQ(disk->SmartAutosave(), c.autosave_after);
  EXPECT_TRUE(identify == before);  // the caller's copy is left alone
  ExpectPortIdle(0);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, EnableSmartSequence,
    ::testing::Values(SmartCase{"AlreadyEnabledSendsNothing", 0x0001, -1, {}, false, false},
                      SmartCase{"EnablesWithAutosaveThenAsksForStatus", 0x0000, -1, {0xD8, 0xD2, 0xDA}, true, true},
                      SmartCase{"EnableFailsNothingMore", 0x0000, 0xD8, {0xD8}, false, false},
                      SmartCase{"AutosaveFailsNoStatus", 0x4000, 0xD2, {0xD8, 0xD2}, true, false},
                      SmartCase{"StatusFailureIsSwallowed", 0x0000, 0xDA, {0xD8, 0xD2, 0xDA}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
