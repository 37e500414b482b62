// SPDX-License-Identifier: BSD-2-Clause-Patent
// Commands run to their end on the AHCI model: disk data by PIO and DMA,
// packet commands, the PIO data-in completion rules, timeouts in virtual
// time, the ending registers, and the port left idle after every command.

#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/engine_fixture.h"

namespace {

using enginetest::AtaBlock;
using enginetest::EngineHbaFixture;

constexpr uint64_t kThreeSeconds = 30000000;

class ExecuteTest : public EngineHbaFixture {
 protected:
  EFI_STATUS Pio(uint8_t port, const EFI_ATA_COMMAND_BLOCK& block, bool read, std::vector<uint8_t>& buffer,
                 uint64_t timeout = kThreeSeconds, EFI_ATA_STATUS_BLOCK* status = nullptr) {
    return RunPioCommand(PciIo(), &areas_, port, 0, nullptr, 0, read, &block, buffer.data(),
                         static_cast<uint32_t>(buffer.size()), timeout, status);
  }
  EFI_STATUS Dma(uint8_t port, const EFI_ATA_COMMAND_BLOCK& block, bool read, std::vector<uint8_t>& buffer,
                 uint64_t timeout = kThreeSeconds, EFI_ATA_STATUS_BLOCK* status = nullptr) {
    return RunDmaCommand(PciIo(), &areas_, port, 0, read, &block, buffer.data(),
                         static_cast<uint32_t>(buffer.size()), timeout, status);
  }
  EFI_STATUS NonData(uint8_t port, const EFI_ATA_COMMAND_BLOCK& block, uint64_t timeout = kThreeSeconds,
                     EFI_ATA_STATUS_BLOCK* status = nullptr) {
    return RunNonDataCommand(PciIo(), &areas_, port, 0, nullptr, 0, &block, timeout, status);
  }
};

// ------------------------------------------------------------------ disk data

struct TransferCase {
  const char* name;
  bool dma;
  uint8_t read_command;
  uint8_t write_command;
  uint64_t lba;
  uint32_t sectors;
  bool bounce;  // data-in reaches the caller's buffer only at Unmap
};

class DiskTransfer : public ExecuteTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(DiskTransfer, ReadsAndWritesTheMediumByteForByte) {
  const TransferCase& c = GetParam();
  pci_.SetBounceBuffers(c.bounce);
  sim::AtaDisk* disk = AddDisk(3);
  Start();
  auto run = [&](uint8_t command, bool read, std::vector<uint8_t>& buffer) {
    EFI_ATA_COMMAND_BLOCK block = AtaBlock(command, c.lba, static_cast<uint16_t>(c.sectors));
    return c.dma ? Dma(3, block, read, buffer) : Pio(3, block, read, buffer);
  };
  const uint32_t bytes = c.sectors * 512;
  const uint32_t prds = (bytes + 0x3FFFFF) / 0x400000;

  std::vector<uint8_t> data(bytes, 0xEE);
  ASSERT_EQ(run(c.read_command, true, data), EFI_SUCCESS);
  EXPECT_TRUE(data == disk->ReadMedium(c.lba, c.sectors));
  EXPECT_EQ(Hba().LastCommand(3)->prdtl, prds);
  EXPECT_FALSE(Hba().LastCommand(3)->write);
  ExpectPortIdle(3);

  std::vector<uint8_t> written(bytes);
  for (uint32_t i = 0; i < bytes; ++i) written[i] = static_cast<uint8_t>(i * 31 + i / 512);
  std::vector<uint8_t> outgoing = written;
  ASSERT_EQ(run(c.write_command, false, outgoing), EFI_SUCCESS);
  EXPECT_TRUE(disk->ReadMedium(c.lba, c.sectors) == written);
  EXPECT_TRUE(Hba().LastCommand(3)->write);
  ExpectPortIdle(3);
  // The neighbours keep their contents.
  if (c.lba > 0) {
    EXPECT_EQ(disk->ReadMedium(c.lba - 1, 1)[511], sim::AtaDisk::PatternByte(c.lba - 1, 511));
  }
  EXPECT_EQ(disk->ReadMedium(c.lba + c.sectors, 1)[0], sim::AtaDisk::PatternByte(c.lba + c.sectors, 0));

  std::vector<uint8_t> back(bytes, 0x11);
  ASSERT_EQ(run(c.read_command, true, back), EFI_SUCCESS);
  EXPECT_TRUE(back == written);
  ExpectPortIdle(3);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DiskTransfer,
    ::testing::Values(TransferCase{"PioSectors", false, 0x20, 0x30, 5, 3, false},
                      TransferCase{"PioSectorsExtBounced", false, 0x24, 0x34, 0x1234, 16, true},
                      TransferCase{"DmaSectors", true, 0xC8, 0xCA, 100, 8, false},
                      TransferCase{"DmaExtBounced", true, 0x25, 0x35, 9000, 64, true},
                      // 4 MiB + 512 bytes: two descriptors.
                      TransferCase{"DmaExtAcrossTwoDescriptors", true, 0x25, 0x35, 1, 8193, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An ATA data command for one sector with a buffer of two: the device moves
// 512 bytes and ends with good status, but the command did not move what
// it was asked to, so it is no success (PRDBC short of the length).
struct ShortCase {
  const char* name;
  bool dma;
  bool read;
  // The device's verdict on a command that did less than it was asked:
  // a device error. A PIO data-in command ends on a complete byte count
  // only, so one that stops short runs out its time.
  EFI_STATUS status;
};

class ShortTransfer : public ExecuteTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortTransfer, AnAtaDataCommandThatMovesLessThanItsLengthIsNoSuccess) {
  const ShortCase& c = GetParam();
  AddDisk(0);
  Start();
  std::vector<uint8_t> buffer(1024, 0x5A);
  const uint8_t command = c.dma ? (c.read ? 0xC8 : 0xCA) : (c.read ? 0x20 : 0x30);
  EFI_ATA_COMMAND_BLOCK block = AtaBlock(command, 7, 1);
  EFI_STATUS status = c.dma ? Dma(0, block, c.read, buffer, 10000) : Pio(0, block, c.read, buffer, 10000);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(enginetest::Peek32(areas_.CommandListHost + 4), 512u);  // PRDBC
  ExpectPortIdle(0);
}

INSTANTIATE_TEST_SUITE_P(Commands, ShortTransfer,
                         ::testing::Values(ShortCase{"DmaRead", true, true, EFI_DEVICE_ERROR},
                                           ShortCase{"DmaWrite", true, false, EFI_DEVICE_ERROR},
                                           ShortCase{"PioRead", false, true, EFI_TIMEOUT},
                                           ShortCase{"PioWrite", false, false, EFI_DEVICE_ERROR}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExecuteTest, AReadErrorEndsWithTheDevicesRegistersAndAnIdlePort) {
  sim::AtaDisk* disk = AddDisk(0);
  disk->AddBadSector(0x2345);
  Start();
  for (bool dma : {false, true}) {
    std::vector<uint8_t> buffer(8 * 512);
    EFI_ATA_COMMAND_BLOCK block = AtaBlock(dma ? 0x25 : 0x24, 0x2342, 8);
    EFI_ATA_STATUS_BLOCK status;
    std::memset(&status, 0xCC, sizeof(status));
    EXPECT_EQ(dma ? Dma(0, block, true, buffer, kThreeSeconds, &status)
                  : Pio(0, block, true, buffer, kThreeSeconds, &status),
              EFI_DEVICE_ERROR);
    EXPECT_EQ(status.AsbStatus, 0x51);
    EXPECT_EQ(status.AsbError, 0x40);  // UNC
    EXPECT_EQ(status.AsbSectorNumber, 0x45);
    EXPECT_EQ(status.AsbCylinderLow, 0x23);
    EXPECT_EQ(status.Reserved1[0], 0);
    EXPECT_EQ(status.Reserved3[5], 0);
    ExpectPortIdle(0);
  }
}

TEST_F(ExecuteTest, AMapThatFallsShortSendsNothing) {
  AddDisk(0);
  Start();
  pci_.SetMmioLogging(true);
  pci_.SetMapLimit(1024);
  std::vector<uint8_t> buffer(4096);
  EFI_ATA_COMMAND_BLOCK block = AtaBlock(0x25, 0, 8);
  EXPECT_EQ(Dma(0, block, true, buffer), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Pio(0, block, false, buffer), EFI_BAD_BUFFER_SIZE);
  pci_.SetMapLimit(0);
  pci_.FailMapAt(1);
  EXPECT_EQ(Pio(0, block, true, buffer), EFI_BAD_BUFFER_SIZE);
  EXPECT_TRUE(pci_.MmioLog().empty());
  EXPECT_EQ(Hba().CommandCount(0), 0u);
  EXPECT_EQ(pci_.MappingsLive(), 3u);
}

// ------------------------------------------------------------------ packet commands

TEST_F(ExecuteTest, AtapiRead10BringsTheMediumsBlocks) {
  sim::AtapiCdrom* cd = AddCdrom(2);
  Start();
  const uint8_t read10[12] = {0x28, 0, 0, 0, 0, 7, 0, 0, 3, 0, 0, 0};  // LBA 7, 3 blocks
  EFI_ATA_COMMAND_BLOCK packet = AtaBlock(0xA0, 0, 0, 0, 0);
  packet.AtaCylinderLow = 0x00;  // byte count limit 0800h: one block per DRQ
  packet.AtaCylinderHigh = 0x08;
  std::vector<uint8_t> buffer(3 * 2048, 0xEE);
  EFI_ATA_STATUS_BLOCK status;
  ASSERT_EQ(RunPioCommand(PciIo(), &areas_, 2, 0, read10, sizeof(read10), true, &packet, buffer.data(),
                          static_cast<uint32_t>(buffer.size()), kThreeSeconds, &status),
            EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(buffer.data(), cd->Image().data() + 7 * 2048, buffer.size()));
  EXPECT_EQ(status.AsbStatus & 0x01, 0);
  EXPECT_TRUE(Hba().LastCommand(2)->atapi);
  EXPECT_EQ(cd->CommandLog().back().packet[0], 0x28);
  ExpectPortIdle(2);
}

struct PacketCase {
  const char* name;
  std::vector<uint8_t> cdb;
  uint32_t data_bytes;  // 0: a non-data command
  bool medium;
  EFI_STATUS status;
  uint8_t error;  // sense key in bits 7:4 when the device reports CHECK CONDITION
};

class PacketCommand : public ExecuteTest, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(PacketCommand, EndsOnTheD2hFisWithTheDevicesVerdict) {
  const PacketCase& c = GetParam();
  AddCdrom(1, {.medium_present = c.medium});
  Start();
  EFI_ATA_COMMAND_BLOCK packet = AtaBlock(0xA0, 0, 0, 0, 0);
  packet.AtaCylinderHigh = 0xFF;
  EFI_ATA_STATUS_BLOCK status;
  EFI_STATUS result;
  std::vector<uint8_t> buffer(c.data_bytes, 0xEE);
  const uint8_t length = static_cast<uint8_t>(c.cdb.size());
  if (c.data_bytes == 0) {
    result = RunNonDataCommand(PciIo(), &areas_, 1, 0, c.cdb.data(), length, &packet, kThreeSeconds, &status);
  } else {
    result = RunPioCommand(PciIo(), &areas_, 1, 0, c.cdb.data(), length, true, &packet, buffer.data(),
                           c.data_bytes, kThreeSeconds, &status);
  }
  EXPECT_EQ(result, c.status);
  EXPECT_EQ(status.AsbError, c.error);
  EXPECT_EQ((status.AsbStatus & 0x01) != 0, c.status == EFI_DEVICE_ERROR);
  if (c.cdb[0] == 0x12 && result == EFI_SUCCESS) {
    EXPECT_EQ(buffer[0], 0x05);  // CD/DVD
  }
  ExpectPortIdle(1);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, PacketCommand,
    ::testing::Values(PacketCase{"TestUnitReady", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, true, EFI_SUCCESS, 0},
                      PacketCase{"TestUnitReadyNoMedium", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false,
                                 EFI_DEVICE_ERROR, 0x20},
                      PacketCase{"Inquiry", {0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0}, 36, true, EFI_SUCCESS, 0},
                      // The device moves less than the buffer holds: the byte
                      // count is no measure for a packet command.
                      PacketCase{"InquiryShorterThanTheBuffer", {0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0}, 96, true,
                                 EFI_SUCCESS, 0},
                      PacketCase{"Read10PastTheEnd", {0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0}, 2048, true,
                                 EFI_DEVICE_ERROR, 0x50},
                      PacketCase{"Read10NoMedium", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 2048, false,
                                 EFI_DEVICE_ERROR, 0x20}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ PIO data-in completion

TEST_F(ExecuteTest, PioDataInEndsOnItsPioSetupFisWithEveryByteCounted) {
  sim::AtaDisk* disk = AddDisk(0);
  Start();
  std::vector<uint8_t> identify(512);
  EFI_ATA_STATUS_BLOCK status;
  ASSERT_EQ(Pio(0, AtaBlock(0xEC, 0, 1, 0, 0), true, identify, kThreeSeconds, &status), EFI_SUCCESS);
  auto expected = sim::IdentifyBytes(disk->IdentifyWords());
  EXPECT_EQ(0, std::memcmp(identify.data(), expected.data(), 512));
  // No D2H FIS came: the ending status is the PIO Setup FIS's E_Status.
  EXPECT_EQ(status.AsbStatus, 0x50);
  ExpectPortIdle(0);
}

TEST_F(ExecuteTest, PioDataInErrorOutweighsACompletePioSetup) {
  AddDisk(0);
  Start();
  // ERR shows in PxTFD in the very poll that also finds the PIO Setup FIS
  // and the full byte count.
  Hba().on_read = [this](uint32_t offset, uint32_t& value) {
    if (offset == PortRegister(0, kPxTfd) && enginetest::Peek32(areas_.CommandListHost + 4) == 512) {
      value |= kTfdStsErr;
    }
  };
  std::vector<uint8_t> identify(512);
  EXPECT_EQ(Pio(0, AtaBlock(0xEC, 0, 1, 0, 0), true, identify), EFI_DEVICE_ERROR);
  Hba().on_read = nullptr;
  ExpectPortIdle(0);
}

// The whole answer, a PIO Setup FIS with every byte counted and the device's
// error, lands just after a poll has looked at memory and before it reads
// PxTFD, which then already shows ERR. That poll must not pair the error it
// ignored (no FIS yet) with the FIS it then sees: the FIS waits for the next
// poll, which fails the command.
TEST_F(ExecuteTest, PioDataInAnswerLandingMidPollWaitsForTheNextPoll) {
  AddDisk(0);
  Start();
  bool issued = false, landed = false;
  hba_->on_write = [&](uint32_t offset, uint32_t& value) {
    if (offset == sim::AhciHba::PortOffset(0, sim::AhciHba::kPxCi) && value != 0) issued = true;
    return true;
  };
  hba_->on_read = [&](uint32_t offset, uint32_t& value) {
    if (offset != sim::AhciHba::PortOffset(0, sim::AhciHba::kPxTfd)) return;
    if (issued && !landed) {
      landed = true;
      sim::Clock().Advance(sim::VirtualClock::Microseconds(10000));
      value = Hba().PortRegister(0, sim::AhciHba::kPxTfd);
    }
    if (landed) value |= kTfdStsErr;
  };
  std::vector<uint8_t> identify(512);
  EXPECT_EQ(Pio(0, AtaBlock(0xEC, 0, 1, 0, 0), true, identify), EFI_DEVICE_ERROR);
  EXPECT_TRUE(landed);
  EXPECT_EQ(enginetest::Peek32(areas_.CommandListHost + 4), 512u) << "the FIS came with every byte counted";
  hba_->on_read = nullptr;
  hba_->on_write = nullptr;
  ExpectPortIdle(0);
}

TEST_F(ExecuteTest, PioDataInThatEndsWithAD2hFisFailsEvenWithoutErr) {
  AddDisk(0);
  Start();
  // FLUSH CACHE moves no data: the device answers with a good D2H FIS only.
  std::vector<uint8_t> buffer(512);
  EFI_ATA_STATUS_BLOCK status;
  EXPECT_EQ(Pio(0, AtaBlock(0xE7), true, buffer, kThreeSeconds, &status), EFI_DEVICE_ERROR);
  EXPECT_EQ(status.AsbStatus, 0x50);
  ExpectPortIdle(0);
}

TEST_F(ExecuteTest, PioDataInWithAShortByteCountPollsUntilTheTimeout) {
  AddDisk(0, {}, {.short_transfer = 2});
  Start();
  sim::Clock().SetTicksPerRead(1);
  std::vector<uint8_t> identify(512);
  uint64_t start = sim::Clock().Now();
  EXPECT_EQ(Pio(0, AtaBlock(0xEC, 0, 1, 0, 0), true, identify, 50000), EFI_TIMEOUT);
  uint64_t elapsed = sim::Clock().Now() - start;
  EXPECT_EQ(enginetest::Peek32(areas_.CommandListHost + 4), 510u);  // PRDBC
  EXPECT_GE(elapsed, 51 * 357u);
  EXPECT_LE(elapsed, 51 * 361u);
  ExpectPortIdle(0);
}

// ------------------------------------------------------------------ timeouts in virtual time

struct TimeoutCase {
  const char* name;
  uint64_t timeout;
  uint64_t late_us;  // extra time before the device's ending FIS (~50 us latency before)
  bool never;        // the device never answers
  EFI_STATUS status;
};

class CommandTimeout : public ExecuteTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(CommandTimeout, AllowsTimeoutOverOneThousandPlusOnePolls) {
  const TimeoutCase& c = GetParam();
  sim::PortConfig config;
  config.completion_delay = sim::VirtualClock::Microseconds(c.late_us);
  config.never_complete = c.never;
  sim::AtaDisk* disk = AddDisk(0, {}, config);
  Start();
  sim::Clock().SetTicksPerRead(1);
  uint64_t start = sim::Clock().Now();
  EXPECT_EQ(NonData(0, AtaBlock(0xE7), c.timeout), c.status);
  uint64_t elapsed = sim::Clock().Now() - start;
  if (c.status == EFI_TIMEOUT) {
    // Every poll was followed by a 100 us delay, the last one included;
    // a device left busy then gets a port reset, held 1 ms.
    uint64_t polls = c.timeout / 1000 + 1;
    uint64_t reset = c.never ? sim::VirtualClock::Microseconds(1000) : 0;
    EXPECT_GE(elapsed, polls * 357 + reset);
    EXPECT_LE(elapsed, polls * 361 + reset);
  }
  EXPECT_EQ(disk->CommandLog().size(), c.never ? 0u : 1u);
  // Whatever happened, nothing is left running.
  EXPECT_FALSE(Hba().CommandInFlight(0));
  ExpectPortIdle(0);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, CommandTimeout,
    ::testing::Values(TimeoutCase{"ZeroAllowsOnePoll", 0, 0, false, EFI_TIMEOUT},
                      TimeoutCase{"BelowOneStepAllowsOnePoll", 999, 0, false, EFI_TIMEOUT},
                      TimeoutCase{"OneStepAllowsASecondPoll", 1000, 0, false, EFI_SUCCESS},
                      // Eleven polls, the last at ~1000 us.
                      TimeoutCase{"AnsweredBeforeTheLastPoll", 10000, 900, false, EFI_SUCCESS},
                      TimeoutCase{"AnsweredDuringTheFinalDelay", 10000, 1000, false, EFI_TIMEOUT},
                      TimeoutCase{"NeverAnswered", kThreeSeconds / 100, 0, true, EFI_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExecuteTest, AFailedCommandLeavesThePortReadyForTheNext) {
  sim::AtaDisk* disk = AddDisk(0);
  Start();
  // An aborted command stops the port on the HBA's side; the next command
  // must run all the same.
  EXPECT_EQ(NonData(0, AtaBlock(0xEF, 0, 0, 0x99)), EFI_SUCCESS);  // unknown subcommand: accepted
  disk->FailOpcode(0xE7);
  EXPECT_EQ(NonData(0, AtaBlock(0xE7)), EFI_DEVICE_ERROR);
  ExpectPortIdle(0);
  disk->fail_if = nullptr;
  std::vector<uint8_t> data(512);
  EXPECT_EQ(Dma(0, AtaBlock(0x25, 77, 1), true, data), EFI_SUCCESS);
  EXPECT_TRUE(data == disk->ReadMedium(77, 1));
  ExpectPortIdle(0);
}

// ------------------------------------------------------------------ a device left busy

// Counts the COMRESETs the driver sends on a port, and those sent while ST
// was still set.
struct ComresetCounter {
  unsigned sent = 0, with_st = 0;
  void Watch(sim::AhciHba& hba, uint8_t port) {
    hba.on_write = [this, &hba, port](uint32_t offset, uint32_t& value) {
      if (offset == PortRegister(port, kPxSctl) && (value & kSctlDetMask) == kSctlDetComreset) {
        ++sent;
        with_st += (hba.PortRegister(port, kPxCmd) & kPxCmdSt) != 0;
      }
      return true;
    };
  }
};

// A command that fails may leave its device in the middle of it, BSY or DRQ
// set: whatever the failure (a device error as much as a timeout), the port
// is reset so that the device comes back to rest and the next command runs.
// A device that ended at rest, ERR and all, is not reset.
struct LeftBusyCase {
  const char* name;
  bool tfd_from_pio_status;  // the HBA keeps DRQ in PxTFD between PIO blocks
  uint8_t glimpse;           // PxTFD shows ERR once, mid-transfer
  bool never_complete;
  bool bad_sector;
  EFI_STATUS status;
  uint32_t left;  // PxTFD BSY and DRQ as the engine stops
  unsigned resets;
};

class LeftBusy : public ExecuteTest, public ::testing::WithParamInterface<LeftBusyCase> {};

TEST_P(LeftBusy, TheDeviceIsResetWhateverTheFailure) {
  const LeftBusyCase& c = GetParam();
  Hba({.ports_implemented = 0xFF, .tfd_from_pio_status = c.tfd_from_pio_status});
  sim::PortConfig config;
  config.block_latency = sim::VirtualClock::Microseconds(1000);
  config.tfd_glimpse = c.glimpse;
  config.never_complete = c.never_complete;
  sim::AtaDisk* disk = AddDisk(0, {}, config);
  if (c.bad_sector) disk->AddBadSector(0x11);
  Start();
  ComresetCounter comresets;
  comresets.Watch(Hba(), 0);
  std::optional<uint32_t> at_stop;
  auto watch_writes = Hba().on_write;
  Hba().on_write = [&](uint32_t offset, uint32_t& value) {
    if (offset == PortRegister(0, kPxCmd) && (value & kPxCmdSt) == 0 && (PortReg(0, kPxCmd) & kPxCmdSt) != 0)
      at_stop = PortReg(0, kPxTfd);
    return watch_writes(offset, value);
  };
  std::vector<uint8_t> data(4 * 512);
  EXPECT_EQ(Pio(0, AtaBlock(0x20, 0x10, 4), true, data, 100000), c.status);
  ASSERT_TRUE(at_stop.has_value());
  EXPECT_EQ(*at_stop & (kTfdStsBsy | kTfdStsDrq), c.left) << "PxTFD " << std::hex << *at_stop;
  EXPECT_EQ(comresets.sent, c.resets);
  EXPECT_EQ(comresets.with_st, 0u);
  ExpectPortIdle(0);
  // The device is back at rest: the next command runs.
  Hba().Config(0).tfd_glimpse = 0;
  Hba().Config(0).never_complete = false;
  std::vector<uint8_t> next(512);
  EXPECT_EQ(Dma(0, AtaBlock(0x25, 0x40, 1), true, next), EFI_SUCCESS);
  EXPECT_TRUE(next == disk->ReadMedium(0x40, 1));
  ExpectPortIdle(0);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LeftBusy,
    ::testing::Values(
        LeftBusyCase{"TimeoutLeavesBsy", false, 0, true, false, EFI_TIMEOUT, kTfdStsBsy, 1},
        LeftBusyCase{"DeviceErrorLeavesBsy", false, 0x51, false, false, EFI_DEVICE_ERROR, kTfdStsBsy, 1},
        LeftBusyCase{"DeviceErrorLeavesDrqAlone", true, 0x51, false, false, EFI_DEVICE_ERROR, kTfdStsDrq, 1},
        LeftBusyCase{"DeviceErrorAtRest", false, 0, false, true, EFI_DEVICE_ERROR, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A start refused because the device is still coming back from a reset
// (BSY until its signature) sent no command: the device is not reset again,
// or it would never come back. A later command finds it ready.
TEST_F(ExecuteTest, AStartRefusedWhileTheDeviceComesBackDoesNotResetItAgain) {
  sim::AtaDisk* disk = AddDisk(0);
  Start();
  Hba().Config(0).signature_delay = sim::VirtualClock::Microseconds(4000);
  HbaWrite32(PciIo(), PortRegister(0, kPxSctl), kSctlDetComreset);
  MicroDelay(1000);
  HbaWrite32(PciIo(), PortRegister(0, kPxSctl), 0);
  ComresetCounter comresets;
  comresets.Watch(Hba(), 0);
  std::vector<uint8_t> data(512);
  EFI_STATUS status = EFI_NOT_READY;
  for (int attempt = 0; attempt < 20 && status != EFI_SUCCESS; ++attempt) {
    EFI_ATA_STATUS_BLOCK asb;
    status = Dma(0, AtaBlock(0x25, 9, 1), true, data, 10000, &asb);  // 1 ms each
    if (attempt == 0) {
      ASSERT_EQ(status, EFI_TIMEOUT);
      ASSERT_NE(asb.AsbStatus & kTfdStsBsy, 0) << "the device was still coming back";
    }
  }
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_TRUE(data == disk->ReadMedium(9, 1));
  EXPECT_EQ(comresets.sent, 0u);
  ExpectPortIdle(0);
}

// A device left busy on a port whose engine will not stop (ST stays set):
// a port reset is never sent under a set ST, so the port is left alone.
TEST_F(ExecuteTest, ABusyDeviceIsNotResetWhileStStaysSet) {
  AddDisk(0, {}, {.never_complete = true});
  Start();
  ComresetCounter comresets;
  comresets.Watch(Hba(), 0);
  auto watch_writes = Hba().on_write;
  bool st_sticks = true;
  Hba().on_write = [&](uint32_t offset, uint32_t& value) {
    if (st_sticks && offset == PortRegister(0, kPxCmd) && (PortReg(0, kPxCmd) & kPxCmdSt) != 0) value |= kPxCmdSt;
    return watch_writes(offset, value);
  };
  EXPECT_TRUE(EFI_ERROR(NonData(0, AtaBlock(0xE7), 10000)));
  ASSERT_NE(PortReg(0, kPxCmd) & kPxCmdSt, 0u);
  ASSERT_NE(PortReg(0, kPxTfd) & kTfdStsBsy, 0u);
  EXPECT_EQ(comresets.sent, 0u);
  EXPECT_EQ(comresets.with_st, 0u);
  EXPECT_TRUE(TakeStrictnessErrors().empty());
  // Let the engine stop, so the port ends at rest.
  st_sticks = false;
  EXPECT_EQ(StopCommandEngine(PciIo(), 0, 10000), EFI_SUCCESS);
  EXPECT_EQ(DisableFisReceive(PciIo(), 0, 10000), EFI_SUCCESS);
}

TEST_F(ExecuteTest, PioDataInAfterAFailedCommandIsNotFailedByItsStaleErr) {
  sim::AtaDisk* disk = AddDisk(0);
  disk->AddBadSector(0x100);
  Start();
  std::vector<uint8_t> data(4 * 512);
  EXPECT_EQ(Pio(0, AtaBlock(0x24, 0xFE, 4), true, data), EFI_DEVICE_ERROR);
  // An HBA that does not set BSY when it sends the command FIS keeps the
  // failed command's status in PxTFD until the next command's first FIS.
  uint32_t stale = PortReg(0, kPxTfd);
  ASSERT_NE(stale & kTfdStsErr, 0u);
  Hba().on_read = [this, stale](uint32_t offset, uint32_t& value) {
    uint64_t fis = areas_.ReceivedFisHost;  // port 0's received-FIS structure
    bool answered = (enginetest::Peek32(fis + 0x20) & 0xFF) == 0x5F || (enginetest::Peek32(fis + 0x40) & 0xFF) == 0x34;
    if (offset == PortRegister(0, kPxTfd) && !answered) value = stale;
  };
  EFI_ATA_STATUS_BLOCK status;
  EXPECT_EQ(Pio(0, AtaBlock(0x24, 0x101, 4), true, data, kThreeSeconds, &status), EFI_SUCCESS);
  Hba().on_read = nullptr;
  EXPECT_TRUE(data == disk->ReadMedium(0x101, 4));
  EXPECT_EQ(status.AsbStatus & (kTfdStsErr | kTfdStsBsy | kTfdStsDrq), 0);
  ExpectPortIdle(0);
}

// ------------------------------------------------------------------ ending registers

struct SmartCase {
  const char* name;
  bool exceeded;
  uint8_t mid, high;
};

class SmartReturnStatus : public ExecuteTest, public ::testing::WithParamInterface<SmartCase> {};

TEST_P(SmartReturnStatus, AnswersThroughTheLbaRegistersOfTheD2hFis) {
  const SmartCase& c = GetParam();
  sim::AtaDiskConfig config;
  config.word85 = 0x0001;
  config.smart_threshold_exceeded = c.exceeded;
  AddDisk(0, config);
  Start();
  EFI_ATA_COMMAND_BLOCK block = AtaBlock(0xB0, 0xC24F00, 0, 0xDA, 0);
  EFI_ATA_STATUS_BLOCK status;
  std::memset(&status, 0xCC, sizeof(status));
  ASSERT_EQ(NonData(0, block, kThreeSeconds, &status), EFI_SUCCESS);
  EXPECT_EQ(status.AsbStatus, 0x50);
  EXPECT_EQ(status.AsbError, 0);
  EXPECT_EQ(status.AsbCylinderLow, c.mid);
  EXPECT_EQ(status.AsbCylinderHigh, c.high);
  EXPECT_EQ(status.Reserved2, 0);
  ExpectPortIdle(0);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, SmartReturnStatus,
                         ::testing::Values(SmartCase{"Healthy", false, 0x4F, 0xC2},
                                           SmartCase{"ThresholdExceeded", true, 0xF4, 0x2C}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ the status block in each posting style

// How the HBA posts the FISes of a command: each style is one real HBAs have.
struct PostingStyle {
  const char* name;
  sim::AhciHbaConfig config;
};

sim::AhciHbaConfig Posting(void (*tweak)(sim::AhciHbaConfig&)) {
  sim::AhciHbaConfig config{.ports_implemented = 0xFF};
  tweak(config);
  return config;
}

const PostingStyle kPostingStyles[] = {
    // PIO data-in ends on its last PIO Setup FIS, E_Status 50h.
    {"PioSetupEndsDataIn", Posting([](sim::AhciHbaConfig&) {})},
    // A D2H FIS follows the PIO data-in; E_Status and PxTFD still show DRQ.
    {"D2hAfterDataInWithDrqInEStatus", Posting([](sim::AhciHbaConfig& c) {
       c.pio_in_ends_with_d2h = true;
       c.e_status_keeps_drq = true;
       c.tfd_from_pio_status = true;
     })},
    {"D2hAfterDataIn", Posting([](sim::AhciHbaConfig& c) { c.pio_in_ends_with_d2h = true; })},
    {"PrdbcOnlyAtTheEnd", Posting([](sim::AhciHbaConfig& c) { c.prdbc_at_end = true; })},
    {"EndingFisBeforePxCiClears", Posting([](sim::AhciHbaConfig& c) {
       c.pio_in_ends_with_d2h = true;
       c.ending_lag = sim::VirtualClock::Microseconds(300);
     })},
    {"EndingFisAfterPxCiClears", Posting([](sim::AhciHbaConfig& c) {
       c.pio_in_ends_with_d2h = true;
       c.ci_clears_before_fis = true;
       c.ending_lag = sim::VirtualClock::Microseconds(300);
     })},
    // DRQ in E_Status, and the D2H FIS that says the device is done lands
    // after PxCI has cleared.
    {"EndingFisAfterPxCiClearsWithDrqInEStatus", Posting([](sim::AhciHbaConfig& c) {
       c.pio_in_ends_with_d2h = true;
       c.e_status_keeps_drq = true;
       c.ci_clears_before_fis = true;
       c.ending_lag = sim::VirtualClock::Microseconds(300);
     })},
};

struct EndingCase {
  const char* name;
  enum { kPioIn, kPioOut, kDmaIn, kNonData } kind;
  uint8_t command;
  uint64_t lba;
  uint16_t sectors;
  EFI_STATUS status;
  uint8_t asb_status, asb_error;
};

const EndingCase kEndingCases[] = {
    {"IdentifyDevice", EndingCase::kPioIn, 0xEC, 0, 1, EFI_SUCCESS, 0x50, 0},
    {"ReadSectors", EndingCase::kPioIn, 0x20, 40, 4, EFI_SUCCESS, 0x50, 0},
    {"ReadSectorsExt", EndingCase::kPioIn, 0x24, 0x1000, 2, EFI_SUCCESS, 0x50, 0},
    {"WriteSectors", EndingCase::kPioOut, 0x30, 50, 2, EFI_SUCCESS, 0x50, 0},
    {"ReadDmaExt", EndingCase::kDmaIn, 0x25, 60, 8, EFI_SUCCESS, 0x50, 0},
    {"FlushCache", EndingCase::kNonData, 0xE7, 0, 0, EFI_SUCCESS, 0x50, 0},
    // Sector 0x2345 is bad: UNC, with the failing LBA.
    {"ReadSectorsExtUnc", EndingCase::kPioIn, 0x24, 0x2342, 8, EFI_DEVICE_ERROR, 0x51, 0x40},
    {"ReadDmaExtUnc", EndingCase::kDmaIn, 0x25, 0x2342, 8, EFI_DEVICE_ERROR, 0x51, 0x40},
};

class EndingStatus : public ExecuteTest,
                     public ::testing::WithParamInterface<std::tuple<PostingStyle, EndingCase>> {};

TEST_P(EndingStatus, ComesFromTheLastWordOfTheDevice) {
  const auto& [style, c] = GetParam();
  Hba(style.config);
  sim::AtaDisk* disk = AddDisk(0);
  disk->AddBadSector(0x2345);
  Start();
  std::vector<uint8_t> data(c.kind == EndingCase::kPioIn && c.command == 0xEC ? 512 : c.sectors * 512u, 0xA5);
  EFI_ATA_COMMAND_BLOCK block = AtaBlock(c.command, c.lba, c.sectors);
  EFI_ATA_STATUS_BLOCK asb;
  std::memset(&asb, 0xCC, sizeof(asb));
  EFI_STATUS status = EFI_SUCCESS;
  switch (c.kind) {
    case EndingCase::kPioIn:
      status = Pio(0, block, true, data, kThreeSeconds, &asb);
      break;
    case EndingCase::kPioOut:
      status = Pio(0, block, false, data, kThreeSeconds, &asb);
      break;
    case EndingCase::kDmaIn:
      status = Dma(0, block, true, data, kThreeSeconds, &asb);
      break;
    case EndingCase::kNonData:
      status = NonData(0, block, kThreeSeconds, &asb);
      break;
  }
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(asb.AsbStatus, c.asb_status) << "no BSY, no DRQ: the command is over";
  EXPECT_EQ(asb.AsbError, c.asb_error);
  if (c.status == EFI_DEVICE_ERROR) {
    EXPECT_EQ(asb.AsbSectorNumber, 0x45);
    EXPECT_EQ(asb.AsbCylinderLow, 0x23);
    EXPECT_EQ(asb.AsbCylinderHigh, 0x00);
  } else if (c.kind == EndingCase::kPioIn || c.kind == EndingCase::kDmaIn) {
    std::vector<uint8_t> expected(data.size());
    if (c.command == 0xEC) {
      auto identify = sim::IdentifyBytes(disk->IdentifyWords());
      expected.assign(identify.begin(), identify.end());
    } else {
      expected = disk->ReadMedium(c.lba, c.sectors);
    }
    EXPECT_TRUE(data == expected);
  }
  ExpectPortIdle(0);
  // The next command on the port runs as usual.
  std::vector<uint8_t> next(512);
  EXPECT_EQ(Pio(0, AtaBlock(0x20, 7, 1), true, next, kThreeSeconds, &asb), EFI_SUCCESS);
  EXPECT_TRUE(next == disk->ReadMedium(7, 1));
  EXPECT_EQ(asb.AsbStatus, 0x50);
  ExpectPortIdle(0);
}

INSTANTIATE_TEST_SUITE_P(PostingStyles, EndingStatus,
                         ::testing::Combine(::testing::ValuesIn(kPostingStyles), ::testing::ValuesIn(kEndingCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST_F(ExecuteTest, TheSignatureOfADeviceResetByOtherFirmwareIsNoCommandsEnding) {
  sim::AtaDisk* disk = AddDisk(0);
  Start();
  // Other firmware resets the link with FIS receive off and waits for it to
  // come back: the device's signature FIS waits in the HBA until FIS receive
  // comes on, which is within our next command.
  HbaWrite32(PciIo(), PortRegister(0, kPxSctl), 1);
  sim::Clock().Advance(sim::VirtualClock::Microseconds(1000));
  HbaWrite32(PciIo(), PortRegister(0, kPxSctl), 0);
  sim::Clock().Advance(sim::VirtualClock::Microseconds(5000));
  ASSERT_EQ(PortReg(0, kPxSsts) & 0xF, 3u);
  ASSERT_EQ(PortReg(0, kPxSig), 0xFFFFFFFFu);
  std::vector<uint8_t> data(8 * 512, 0xEE);
  EFI_ATA_STATUS_BLOCK asb;
  std::memset(&asb, 0xCC, sizeof(asb));
  ASSERT_EQ(Dma(0, AtaBlock(0x25, 300, 8), true, data, kThreeSeconds, &asb), EFI_SUCCESS);
  EXPECT_TRUE(data == disk->ReadMedium(300, 8)) << "the command ran to its own end";
  EXPECT_EQ(asb.AsbStatus, 0x50);
  EXPECT_EQ(asb.AsbSectorCount, 0) << "not the signature's count of 1";
  EXPECT_EQ(asb.AsbSectorNumber, 0) << "not the signature's LBA low of 1";
  EXPECT_EQ(PortReg(0, kPxSig), sim::kSignatureAta);
  ExpectPortIdle(0);
}

// ------------------------------------------------------------ no ending D2H FIS

// PIO data-in whose device never sends the D2H FIS that would end the
// command: DRQ left in E_Status, or an error with the D2H FIS lost. The
// driver waits about 1 ms for it after the data, whatever the Timeout (a
// Timeout whose quotient by 1000, kept to 32 bits, is FFFFFFFFh included),
// then reports what the device last showed.
struct NoD2hCase {
  const char* name;
  uint64_t timeout;
  bool fails;  // sector 0x2345 is bad and aborts: 51h/04h, the D2H FIS lost
  EFI_STATUS status;
  uint8_t asb_status, asb_error;
};

class NoEndingD2hFis : public ExecuteTest, public ::testing::WithParamInterface<NoD2hCase> {};

TEST_P(NoEndingD2hFis, EndsAboutAMillisecondAfterTheData) {
  const NoD2hCase& c = GetParam();
  Hba(Posting([](sim::AhciHbaConfig& config) { config.e_status_keeps_drq = true; }));
  sim::AtaDisk* disk = AddDisk(0);
  disk->AddBadSector(0x2345);
  disk->bad_sector_error = sim::ata::kErrorAbrt;
  Start();
  if (c.fails) hba_->Config(0).d2h_lost = true;
  uint64_t lba = c.fails ? 0x2342 : 40;
  std::vector<uint8_t> data(8 * 512, 0xA5);
  EFI_ATA_STATUS_BLOCK asb;
  std::memset(&asb, 0xCC, sizeof(asb));
  uint64_t began = sim::Clock().Now();
  EXPECT_EQ(Pio(0, AtaBlock(0x24, lba, 8), true, data, c.timeout, &asb), c.status);
  uint64_t took = sim::Clock().Now() - began;
  // The data come 50 us after the command (one 512-byte block each); then
  // 1 ms for the D2H FIS that never comes, and the port brought to rest.
  EXPECT_LT(took, sim::VirtualClock::Microseconds(2500)) << "not the Timeout";
  EXPECT_GT(took, sim::VirtualClock::Microseconds(900)) << "the D2H FIS is given its grace";
  EXPECT_EQ(asb.AsbStatus, c.asb_status);
  EXPECT_EQ(asb.AsbError, c.asb_error);
  if (!c.fails) {
    EXPECT_TRUE(data == disk->ReadMedium(lba, 8));
  }
  ExpectPortIdle(0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoEndingD2hFis,
    ::testing::Values(
        // Ended on the last PIO Setup FIS: its E_Status is all there is.
        NoD2hCase{"DrqInEStatus", kThreeSeconds, false, EFI_SUCCESS, 0x58, 0x00},
        NoD2hCase{"DrqInEStatusTimeoutOfFFFFFFFFMilliseconds", 0xFFFFFFFFull * 1000 + 999, false, EFI_SUCCESS,
                  0x58, 0x00},
        // Failed after three sectors: PxTFD shows the error.
        NoD2hCase{"AbortWithoutD2hFis", kThreeSeconds, true, EFI_DEVICE_ERROR, 0x51, 0x04},
        NoD2hCase{"AbortWithoutD2hFisTimeoutOfFFFFFFFFMilliseconds", 0xFFFFFFFFull * 1000 + 999, true,
                  EFI_DEVICE_ERROR, 0x51, 0x04}),
    [](const auto& info) { return std::string(info.param.name); });

// An HBA that leaves PxTFD at the previous command's ending (ERR, BSY
// clear) when it sends the command FIS, and whose first FIS of the new
// command lands just after a PxTFD read: that read still shows the old
// value, which must not count as this command's failure.
TEST_F(ExecuteTest, AFisLandingJustAfterAStaleTaskFileReadIsNoFailure) {
  sim::AtaDisk* disk = AddDisk(0);
  Start();
  bool issued = false;
  hba_->on_write = [&](uint32_t offset, uint32_t& value) {
    if (offset == sim::AhciHba::PortOffset(0, sim::AhciHba::kPxCi) && value != 0) issued = true;
    return true;
  };
  hba_->on_read = [&](uint32_t offset, uint32_t& value) {
    if (!issued || offset != sim::AhciHba::PortOffset(0, sim::AhciHba::kPxTfd)) return;
    issued = false;
    value = 0x0451;  // the previous command's ending
    sim::Clock().Advance(sim::VirtualClock::Microseconds(60));  // the PIO Setup FIS lands
  };
  std::vector<uint8_t> data(512);
  EFI_ATA_STATUS_BLOCK asb;
  std::memset(&asb, 0xCC, sizeof(asb));
  EXPECT_EQ(Pio(0, AtaBlock(0x24, 9, 1), true, data, kThreeSeconds, &asb), EFI_SUCCESS);
  EXPECT_TRUE(data == disk->ReadMedium(9, 1));
  EXPECT_EQ(asb.AsbStatus, 0x50);
  hba_->on_read = nullptr;
  hba_->on_write = nullptr;
  ExpectPortIdle(0);
}

}  // namespace
