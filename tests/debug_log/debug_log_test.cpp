// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug image's log: the formatter, the two ways out (debug console and
// 16550 UART, on the simulated ports), and the lines the driver writes while
// a simulated platform starts it, runs failing commands and stops it. This
// test links the driver built with its debug log; every other test runs the
// driver as it ships.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/debug_log.h"
#include "sim/debug_port.h"
#include "tests/support/platform_rig.h"

namespace {

// ------------------------------------------------------------------ formatter

struct FormatCase {
  const char* name;
  const char* format;
  std::vector<DEBUG_LOG_ARGUMENT> arguments;
  const char* expected;
};

class DebugLogFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DebugLogFormatTest, FormatsAsTheConversionSays) {
  const FormatCase& c = GetParam();
  char buffer[128];
  UINTN length = DebugLogFormat(buffer, sizeof(buffer), c.format, c.arguments.data(), c.arguments.size());
  EXPECT_STREQ(buffer, c.expected);
  EXPECT_EQ(length, std::string(c.expected).size());
}

const char* const kNullText = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Conversions, DebugLogFormatTest,
    ::testing::Values(
        FormatCase{"PlainText", "port ready", {}, "port ready"},
        FormatCase{"Percent", "100%% done", {}, "100% done"},
        FormatCase{"UnsignedOfEveryWidth", "%u %u %u %u",
                   {DebugLogArgument(UINT8{255}), DebugLogArgument(UINT16{65535}), DebugLogArgument(0u),
                    DebugLogArgument(UINT64{18446744073709551615ull})},
                   "255 65535 0 18446744073709551615"},
        FormatCase{"SignedNegative", "%d|%5d|%05d",
                   {DebugLogArgument(-42), DebugLogArgument(-7), DebugLogArgument(INT64{-7})}, "-42|   -7|-0007"},
        FormatCase{"SignedLowest", "%d", {DebugLogArgument(INT64{-9223372036854775807ll - 1})},
                   "-9223372036854775808"},
        FormatCase{"HexUpperAndLower", "%X %x", {DebugLogArgument(0xBEEFu), DebugLogArgument(0xBEEFu)},
                   "BEEF beef"},
        FormatCase{"HexZeroPadded", "%08X %02X %012X",
                   {DebugLogArgument(0x101u), DebugLogArgument(UINT8{0x5}), DebugLogArgument(UINT64{0x4000})},
                   "00000101 05 000000004000"},
        FormatCase{"WidthNeverCuts", "%02X", {DebugLogArgument(0x12345u)}, "12345"},
        FormatCase{"SpacePadded", "[%4u]", {DebugLogArgument(7u)}, "[   7]"},
        FormatCase{"SignedShownAsHexIsTwosComplement", "%X", {DebugLogArgument(-1)}, "FFFFFFFFFFFFFFFF"},
        FormatCase{"Text", "\"%s\"", {DebugLogArgument("KELVO TEST DISK 0")}, "\"KELVO TEST DISK 0\""},
        FormatCase{"NullText", "%s", {DebugLogArgument(kNullText)}, "(null)"},
        FormatCase{"Character", "%c%c", {DebugLogArgument('o'), DebugLogArgument('k')}, "ok"},
        FormatCase{"Address", "%p", {DebugLogArgument(reinterpret_cast<void*>(0xE66A218))}, "0xE66A218"},
        FormatCase{"StatusByName", "%r %r %r",
                   {DebugLogArgument(EFI_SUCCESS), DebugLogArgument(EFI_DEVICE_ERROR), DebugLogArgument(EFI_ABORTED)},
                   "EFI_SUCCESS EFI_DEVICE_ERROR EFI_ABORTED"},
        FormatCase{"StatusWithoutName", "%r %r",
                   {DebugLogArgument(EfiError(40)), DebugLogArgument(EFI_STATUS{1})},
                   "status 0x8000000000000028 status 0x1"},
        FormatCase{"MissingArgument", "a %u b %s", {DebugLogArgument(1u)}, "a 1 b <?>"},
        FormatCase{"TextWhereANumberBelongs", "%u", {DebugLogArgument("x")}, "<?>"},
        FormatCase{"NumberWhereTextBelongs", "%s|%p", {DebugLogArgument(5u), DebugLogArgument(6u)}, "<?>|<?>"},
        FormatCase{"UnknownConversionTakesItsArgument", "%q %u", {DebugLogArgument(1u), DebugLogArgument(2u)},
                   "<?> 2"},
        FormatCase{"LonePercentAtTheEnd", "50%", {}, "50"},
        FormatCase{"ExtraArgumentsIgnored", "%u", {DebugLogArgument(1u), DebugLogArgument(2u)}, "1"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST(DebugLogFormat, CutsWhatDoesNotFitAndAlwaysTerminates) {
  DEBUG_LOG_ARGUMENT arguments[] = {DebugLogArgument("0123456789"), DebugLogArgument(0xABCDEFu)};
  char buffer[9];
  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(DebugLogFormat(buffer, sizeof(buffer), "%s%X", arguments, 2), 8u);
  EXPECT_STREQ(buffer, "01234567");

  EXPECT_EQ(DebugLogFormat(buffer, 1, "%s", arguments, 1), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(DebugLogFormat(buffer, 0, "%s", arguments, 1), 0u);
  EXPECT_EQ(DebugLogFormat(buffer, sizeof(buffer), nullptr, nullptr, 0), 0u);
  EXPECT_STREQ(buffer, "");
}

// ------------------------------------------------------------------ ports

class DebugPortTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::ResetDebugPorts(); }
  sim::DebugPorts& Ports() { return sim::DebugPortState(); }
};

TEST_F(DebugPortTest, ALineGoesOutWholeWithPrefixAndLineEndOnTheConfiguredPort) {
  DebugLog("port %u: DET %u", 3u, 1u);
  EXPECT_EQ(Ports().console, "ahci_raid: port 3: DET 1\n");
  for (const auto& [port, value] : Ports().writes) EXPECT_EQ(port, 0x402) << "byte " << int(value);
  EXPECT_EQ(Ports().stray_accesses, 0u);
}

TEST_F(DebugPortTest, AnOverlongLineIsCutButStillEndsTheLine) {
  std::string text(400, 'x');
  DebugLog("%s", text.c_str());
  DebugLog("next");
  const std::string& out = Ports().console;
  size_t first_end = out.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(first_end + 1, kDebugLogLineBytes);
  EXPECT_EQ(out.substr(first_end + 1), "ahci_raid: next\n");
}

TEST_F(DebugPortTest, DebugConsoleTakesEveryByteAsItIs) {
  const char text[] = "a\nb\r\x7F";
  DebugConsoleWrite(0x402, text, sizeof(text) - 1);
  EXPECT_EQ(Ports().console, std::string(text));
  EXPECT_EQ(Ports().line_status_reads, 0u);
}

TEST_F(DebugPortTest, UartIsProgrammedFor115200EightNoneOne) {
  Uart16550Init(0x3F8);
  EXPECT_EQ(Ports().uart_divisor, 1);
  EXPECT_EQ(Ports().uart_registers[3], 0x03) << "LCR: 8 data bits, no parity, 1 stop bit, DLAB clear";
  EXPECT_EQ(Ports().uart_registers[1], 0x00) << "no interrupts";
  EXPECT_EQ(Ports().uart_registers[2] & 0x01, 0x01) << "FIFOs on";
  EXPECT_EQ(Ports().uart_registers[2] & 0x06, 0x00) << "nothing the firmware queued is thrown away";
  EXPECT_TRUE(Ports().uart.empty());
  EXPECT_EQ(Ports().stray_accesses, 0u);
}

TEST_F(DebugPortTest, UartSendsCarriageReturnBeforeEachLineFeedAndWaitsForTheTransmitter) {
  Ports().uart_busy_reads = 3;
  const char text[] = "ok\nend\n";
  Uart16550Write(0x3F8, text, sizeof(text) - 1);
  EXPECT_EQ(Ports().uart, "ok\r\nend\r\n");
  EXPECT_EQ(Ports().sent_while_busy, 0u);
  EXPECT_TRUE(Ports().console.empty());
}

TEST_F(DebugPortTest, UartThatNeverDrainsHoldsEachCharacterOnlyABoundedTime) {
  Ports().uart_busy_reads = 0xFFFFFFFF;
  Ports().busy_left = 0xFFFFFFFF;
  Uart16550Write(0x3F8, "ab", 2);
  EXPECT_EQ(Ports().uart, "ab") << "after the wait the byte goes anyway";
  EXPECT_EQ(Ports().line_status_reads, 2u * 100000u);
}

TEST_F(DebugPortTest, AbsentUartReadsAsIdleAndCostsNoWait) {
  Ports().uart_base = 0x2F8;  // nothing decodes 0x3F8..0x3FF: reads float high
  Uart16550Write(0x3F8, "x", 1);
  EXPECT_EQ(Ports().stray_accesses, 2u) << "one status read, one data write";
}

// ------------------------------------------------------------------ the driver's lines

constexpr UINT64 kTimeout = 30000000;  // 3 s

// What the console holds, one entry per line, prefix checked and removed.
std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  const std::string& out = sim::DebugPortState().console;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "unterminated line";
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    EXPECT_EQ(line.rfind("ahci_raid: ", 0), 0u) << line;
    lines.push_back(line.substr(std::min<size_t>(line.size(), 11)));
    at = end + 1;
  }
  return lines;
}

// The lines that match, in order.
std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (const auto& line : lines) {
    if (std::regex_search(line, re)) found.push_back(line);
  }
  return found;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "  " + line + "\n";
  return text;
}

class DriverLinesTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::ResetDebugPorts(); }
  void TearDown() override { sim::ResetDebugPorts(); }

  // Ports 0 disk, 1 empty, 2 CD, 3 port multiplier, 4 not implemented, 5 a
  // link that stays offline (DET 4); six ports served.
  rig::Controller& AddController(rig::Platform& p) {
    sim::AhciHbaConfig config;
    config.ports_implemented = 0x2F;
    rig::Controller& c = p.AddController(config);
    c.hba.Attach(0, std::make_unique<sim::AtaDisk>());
    c.hba.Attach(2, std::make_unique<sim::AtapiCdrom>());
    c.hba.Attach(3, std::make_unique<sim::SignatureOnlyDevice>(sim::kSignaturePortMultiplier));
    sim::PortConfig offline;
    offline.link_det = 4;
    c.hba.Attach(5, std::make_unique<sim::AtaDisk>(), offline);
    return c;
  }
};

TEST_F(DriverLinesTest, StartNamesTheResetEachPortAndTheResult) {
  rig::Platform p;
  rig::Controller& c = AddController(p);
  sim::ResetDebugPorts();
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  std::vector<std::string> lines = Lines();
  SCOPED_TRACE("the log:\n" + Joined(lines));

  const char* const expected[] = {
      "^Start: controller handle 0x[0-9A-F]+$",
      // Said once, at the end of the driver's first wait.
      "^clock: the ACPI PM timer at I/O port 0x[0-9A-F]+ ticks; waits run on it$",
      "^HBA reset: done in [0-9]+ us$",
      "^HBA: CAP [0-9A-F]{8}, PI 0000002F, 6 ports served$",
      "^port 0: DET 3, device present$",
      "^port 0: signature 00000101$",
      "^port 0: ATA disk \"SIM ATA DISK\", 16384 sectors of 512 bytes \\(8 MiB\\), 48-bit LBA$",
      "^port 0: transfer mode 45h \\(Ultra DMA 5\\)$",
      "^port 1: skipped, no device \\(DET 0 after 10 ms\\)$",
      "^port 2: DET 3, device present$",
      "^port 2: signature EB140101$",
      "^port 2: ATAPI device \"SIM ATAPI CDROM\", device type 05h, removable$",
      "^port 2: transfer mode 45h \\(Ultra DMA 5\\)$",
      "^port 3: DET 3, device present$",
      "^port 3: signature 96690101$",
      "^port 3: skipped, neither an ATA nor an ATAPI signature$",
      "^port 4: skipped, not implemented$",
      "^port 5: skipped, no device \\(DET 4 after 10 ms\\)$",
      "^Start: EFI_SUCCESS, ATA pass-thru installed, SCSI pass-thru installed$",
  };
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(std::regex_search(lines[i], std::regex(expected[i]))) << lines[i];

  sim::ResetDebugPorts();
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("^Stop: EFI_SUCCESS, controller handle 0x[0-9A-F]+ given back$")))
      << lines[0];
  rig::ExpectClean(p, c);
}

TEST_F(DriverLinesTest, FailingCommandsShowCommandProtocolStatusTaskFileAndAsb) {
  rig::Platform p;
  rig::Controller& c = AddController(p);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  sim::ResetDebugPorts();

  // A successful read says nothing.
  std::vector<uint8_t> data(512);
  EFI_ATA_PASS_THRU_PROTOCOL* ata = c.Ata(p.fw);
  EFI_ATA_STATUS_BLOCK asb{};
  EFI_ATA_COMMAND_BLOCK acb{};
  acb.AtaCommand = 0x25;  // READ DMA EXT
  acb.AtaDeviceHead = 0x40;
  acb.AtaSectorCount = 1;
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Asb = &asb;
  packet.Acb = &acb;
  packet.Timeout = kTimeout;
  packet.InDataBuffer = data.data();
  packet.InTransferLength = 512;
  packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN;
  packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES | EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT;
  ASSERT_EQ(ata->PassThru(ata, 0, 0, &packet, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Lines().empty()) << Joined(Lines());

  // The first sector past the end of the 16384-sector disk.
  acb.AtaSectorNumber = 0x00;
  acb.AtaCylinderLow = 0x40;
  ASSERT_EQ(ata->PassThru(ata, 0, 0, &packet, nullptr), EFI_DEVICE_ERROR);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u) << Joined(lines);
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex("^port 0: command 25h READ DMA EXT \\(DMA data-in\\) failed: EFI_DEVICE_ERROR, "
                           "PxTFD 1051 \\(status 51h error 10h\\), Asb status 51h error 10h device [0-9A-F]{2}h "
                           "LBA [0-9A-F]{12} count [0-9]+$")))
      << lines[0];
  char asb_text[64];
  std::snprintf(asb_text, sizeof(asb_text), "Asb status %02Xh error %02Xh", asb.AsbStatus, asb.AsbError);
  EXPECT_NE(lines[0].find(asb_text), std::string::npos) << "the line shows what the caller got: " << asb_text;

  // A packet command past the end of the CD.
  sim::ResetDebugPorts();
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi = c.Scsi(p.fw);
  std::vector<uint8_t> block(2048);
  UINT8 cdb[12] = {0x28, 0, 0, 0, 0x10, 0x00, 0, 0, 1, 0, 0, 0};  // READ(10) of block 4096, past 1024 blocks
  UINT8 sense[18] = {};
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET request{};
  request.Timeout = kTimeout;
  request.InDataBuffer = block.data();
  request.InTransferLength = 2048;
  request.SenseData = sense;
  request.SenseDataLength = sizeof(sense);
  request.Cdb = cdb;
  request.CdbLength = sizeof(cdb);
  request.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
  UINT8 target[TARGET_MAX_BYTES];
  std::memset(target, 0xFF, sizeof(target));
  target[0] = 2;
  target[1] = 0;
  EXPECT_EQ(scsi->PassThru(scsi, target, 0, &request, nullptr), EFI_DEVICE_ERROR);
  lines = Lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(Matching(lines, "^port 2: command A0h PACKET, CDB 28h READ\\(10\\) \\(packet data-in\\) failed: "
                            "EFI_DEVICE_ERROR, PxTFD [0-9A-F]{4} \\(status [0-9A-F]{2}h error [0-9A-F]{2}h\\), Asb ")
                .size(),
            1u)
      << Joined(lines);

  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  rig::ExpectClean(p, c);
}

// A discovery command the disk refuses: the command's line, with the ending
// registers read from the D2H FIS although discovery takes no status block,
// then what discovery made of it.
struct DiscoveryFailureCase {
  const char* name;
  uint8_t opcode;
  const char* command_line;
  const char* then;
};

class DiscoveryFailureLinesTest : public DriverLinesTest,
                                  public ::testing::WithParamInterface<DiscoveryFailureCase> {};

TEST_P(DiscoveryFailureLinesTest, NamesTheCommandAndWhatBecameOfThePort) {
  const DiscoveryFailureCase& c = GetParam();
  rig::Platform p;
  sim::AhciHbaConfig config;
  config.ports_implemented = 0x1;
  rig::Controller& controller = p.AddController(config);
  auto disk = std::make_unique<sim::AtaDisk>();
  disk->FailOpcode(c.opcode, 0x04);
  controller.hba.Attach(0, std::move(disk));
  sim::ResetDebugPorts();
  ASSERT_EQ(p.Start(controller), EFI_SUCCESS);
  std::vector<std::string> lines = Lines();
  SCOPED_TRACE("the log:\n" + Joined(lines));
  std::vector<std::string> failed = Matching(lines, "^port 0: command ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(std::regex_search(failed[0], std::regex(c.command_line))) << failed[0];
  EXPECT_EQ(Matching(lines, c.then).size(), 1u) << c.then;
  EXPECT_EQ(p.Stop(controller), EFI_SUCCESS);
  rig::ExpectClean(p, controller);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DiscoveryFailureLinesTest,
    ::testing::Values(
        DiscoveryFailureCase{"IdentifyDevice", 0xEC,
                             "^port 0: command ECh IDENTIFY DEVICE \\(PIO data-in\\) failed: EFI_DEVICE_ERROR, "
                             "PxTFD 0451 \\(status 51h error 04h\\), Asb status 51h error 04h ",
                             "^port 0: skipped, IDENTIFY DEVICE failed$"},
        DiscoveryFailureCase{"SetFeatures", 0xEF,
                             "^port 0: command EFh SET FEATURES \\(non-data\\) failed: EFI_DEVICE_ERROR, "
                             "PxTFD 0451 \\(status 51h error 04h\\), Asb status 51h error 04h ",
                             "^port 0: skipped, SET FEATURES of the transfer mode failed$"},
        DiscoveryFailureCase{"SmartIsIgnored", 0xB0,
                             "^port 0: command B0h SMART \\(non-data\\) failed: EFI_DEVICE_ERROR, "
                             "PxTFD 0451 \\(status 51h error 04h\\), Asb status 51h error 04h ",
                             "^port 0: transfer mode 45h \\(Ultra DMA 5\\)$"}),
    [](const ::testing::TestParamInfo<DiscoveryFailureCase>& info) { return std::string(info.param.name); });

TEST_F(DriverLinesTest, ResetThatNeverEndsIsNamedWithItsTimeAndStartFails) {
  rig::Platform p;
  sim::AhciHbaConfig config;
  config.reset_busy_reads = sim::AhciHba::kNever;
  rig::Controller& c = p.AddController(config);
  sim::ResetDebugPorts();
  EXPECT_EQ(p.Start(c), EFI_UNSUPPORTED);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u) << Joined(lines);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[2], m, std::regex("^HBA reset: GHC.HR still set after ([0-9]+) us$")))
      << lines[2];
  uint64_t us = std::stoull(m[1]);
  EXPECT_GE(us, 1000000u) << "10000 polls 100 us apart";
  EXPECT_LT(us, 1100000u);
  EXPECT_EQ(lines[3], "Start: EFI_UNSUPPORTED (EFI_DEVICE_ERROR on the way)");
  rig::ExpectClean(p, c);
}

// A timer that never moves is named once, when the first wait gives up on
// it; later waits, Stop and another Start say nothing more about the clock.
TEST_F(DriverLinesTest, AStillTimerIsNamedOnceAndWaitsRunOnStall) {
  rig::Platform p;
  rig::Controller& c = AddController(p);
  sim::SetPmTimerBehaviour({.kind = sim::PmTimerBehaviour::kConstant, .value = 0xFFFFFFFF});
  sim::ResetDebugPorts();
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  ASSERT_EQ(p.Stop(c), EFI_SUCCESS);
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  ASSERT_EQ(p.Stop(c), EFI_SUCCESS);
  std::vector<std::string> lines = Lines();
  SCOPED_TRACE("the log:\n" + Joined(lines));
  std::vector<std::string> clock;
  for (const std::string& line : lines) {
    if (line.rfind("clock: ", 0) == 0) clock.push_back(line);
  }
  ASSERT_EQ(clock.size(), 1u);
  EXPECT_TRUE(std::regex_search(
      clock[0], std::regex("^clock: the ACPI PM timer at I/O port 0x[0-9A-F]+ stood still for 2048 reads; "
                           "waits run on the firmware's Stall$")));
  EXPECT_GT(p.fw.Calls("Stall"), 0u);
  rig::ExpectClean(p, c);
}

TEST_F(DriverLinesTest, StopOfAControllerNeverStartedSaysWhy) {
  rig::Platform p;
  rig::Controller& c = AddController(p);
  sim::ResetDebugPorts();
  EXPECT_EQ(p.Stop(c), EFI_DEVICE_ERROR);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("^Stop: EFI_DEVICE_ERROR, no pass-thru of ours on controller handle ")))
      << lines[0];
}

}  // namespace
