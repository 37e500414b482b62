// SPDX-License-Identifier: BSD-2-Clause-Patent
// Command construction (the command FIS, command slot 0, the command table
// and its PRD entries) and port borrowing, against real DMA areas and a plain
// register file behind BAR 5.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/engine_fixture.h"

namespace {

using enginetest::PlatformFixture;

constexpr uint64_t kTableBytes = sizeof(AHCI_COMMAND_TABLE);
constexpr uint32_t kFourMiB = 0x400000;

class CommandTest : public PlatformFixture {
 protected:
  void SetUp() override {
    PlatformFixture::SetUp();
    regs().Write32(kHbaCap, kCapS64a);
    ASSERT_EQ(AllocateDmaAreas(PciIo(), &areas_), EFI_SUCCESS);
  }
  void TearDown() override {
    ReleaseDmaAreas(PciIo(), &areas_);
    ExpectLedgersEmpty();
    PlatformFixture::TearDown();
  }

  sim::RegisterFile& regs() { return pci_.DefaultRegisters(); }
  uint32_t Reg(uint8_t port, uint32_t reg) { return regs().Read32(PortRegister(port, reg)); }

  const uint8_t* Table() const { return reinterpret_cast<const uint8_t*>(areas_.CommandTableHost); }
  const AHCI_COMMAND_TABLE* TableStruct() const {
    return reinterpret_cast<const AHCI_COMMAND_TABLE*>(areas_.CommandTableHost);
  }
  // Slot 0 of the port's own list.
  const AHCI_COMMAND_HEADER& Slot0(uint8_t port = 0) const {
    return *reinterpret_cast<const AHCI_COMMAND_HEADER*>(PortListHost(&areas_, port));
  }
  uint8_t* FisSlot(uint8_t port) { return reinterpret_cast<uint8_t*>(areas_.ReceivedFisHost + port * 256u); }

  // Lays out one command with a header template of CFL 5 (and W when asked).
  void Prepare(uint8_t port, uint8_t pm, const uint8_t* atapi, uint8_t atapi_length, uint64_t address,
               uint32_t length, uint32_t prd_count, bool write = false, uint8_t* fis_out = nullptr,
               AHCI_COMMAND_HEADER* header_out = nullptr) {
    EFI_ATA_COMMAND_BLOCK block = enginetest::AtaBlock(0x25, 0x123456, 8);
    uint8_t fis[kCommandFisBytes];
    BuildCommandFis(fis, &block);
    AHCI_COMMAND_HEADER header{};
    header.Flags = 5 | (write ? kHdrWrite : 0);
    PrepareCommand(PciIo(), &areas_, port, pm, fis, &header, atapi, atapi_length, address, length, prd_count);
    if (fis_out != nullptr) std::memcpy(fis_out, fis, sizeof(fis));
    if (header_out != nullptr) *header_out = header;
  }

  AHCI_DMA_AREAS areas_{};
};

// What PRD entry i of a command must hold.
AHCI_PRD_ENTRY ExpectedEntry(uint64_t address, uint32_t length, uint32_t prd_count, uint32_t i) {
  uint64_t start = static_cast<uint64_t>(i) * kFourMiB;
  uint64_t bytes = std::min<uint64_t>(kFourMiB, length - start);
  AHCI_PRD_ENTRY entry{};
  entry.Dba = static_cast<uint32_t>(address + start);
  entry.Dbau = static_cast<uint32_t>((address + start) >> 32);
  entry.DbcI = static_cast<uint32_t>(bytes - 1) | (i + 1 == prd_count ? kPrdInterrupt : 0);
  return entry;
}

// ------------------------------------------------------------------ the command FIS

TEST(BuildCommandFis, TakesTheRegisterBytesOverAndForcesTheDeviceBits) {
  EFI_ATA_COMMAND_BLOCK block;
  std::memset(&block, 0xCC, sizeof(block));  // reserved bytes must not leak
  block.AtaCommand = 0x25;
  block.AtaFeatures = 0x11;
  block.AtaSectorNumber = 0x01;
  block.AtaCylinderLow = 0x02;
  block.AtaCylinderHigh = 0x03;
  block.AtaDeviceHead = 0x00;
  block.AtaSectorNumberExp = 0x04;
  block.AtaCylinderLowExp = 0x05;
  block.AtaCylinderHighExp = 0x06;
  block.AtaFeaturesExp = 0x22;
  block.AtaSectorCount = 0x80;
  block.AtaSectorCountExp = 0x01;
  uint8_t fis[kCommandFisBytes];
  std::memset(fis, 0x5A, sizeof(fis));
  BuildCommandFis(fis, &block);

  const uint8_t expected_head[16] = {0x27, 0x80, 0x25, 0x11, 0x01, 0x02, 0x03, 0xE0,
                                     0x04, 0x05, 0x06, 0x22, 0x80, 0x01, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(fis, expected_head, sizeof(expected_head)));
  for (size_t i = 16; i < sizeof(fis); ++i) EXPECT_EQ(fis[i], 0) << "byte " << i;

  // Bits 7, 6 and 5 of the device byte are always set.
  for (auto [head, device] : {std::pair<uint8_t, uint8_t>{0x00, 0xE0}, {0x40, 0xE0}, {0x10, 0xF0}, {0xAF, 0xEF}}) {
    block.AtaDeviceHead = head;
    BuildCommandFis(fis, &block);
    EXPECT_EQ(fis[7], device) << "head " << int(head);
  }
}

// ------------------------------------------------------------------ PRD tables

struct PrdCase {
  const char* name;
  uint32_t length;
  uint32_t prd_count;
};

class PrdTable : public CommandTest, public ::testing::WithParamInterface<PrdCase> {};

TEST_P(PrdTable, DescribesTheBufferInFourMiBPieces) {
  const PrdCase& c = GetParam();
  const uint64_t address = 0x123456000ull;  // above 4 GiB: DBAU matters
  Prepare(0, 0, nullptr, 0, address, c.length, c.prd_count);

  EXPECT_EQ(Slot0().Flags >> 16, c.prd_count);
  const AHCI_COMMAND_TABLE* table = TableStruct();
  for (uint32_t i = 0; i < c.prd_count; ++i) {
    AHCI_PRD_ENTRY want = ExpectedEntry(address, c.length, c.prd_count, i);
    ASSERT_EQ(table->Prd[i].Dba, want.Dba) << "entry " << i;
    ASSERT_EQ(table->Prd[i].Dbau, want.Dbau) << "entry " << i;
    ASSERT_EQ(table->Prd[i].Reserved, 0u) << "entry " << i;
    ASSERT_EQ(table->Prd[i].DbcI, want.DbcI) << "entry " << i;
  }
  // Nothing past the last entry.
  const AHCI_PRD_ENTRY zero{};
  EXPECT_EQ(0, std::memcmp(&table->Prd[c.prd_count], &zero, sizeof(zero)));
}

INSTANTIATE_TEST_SUITE_P(Lengths, PrdTable,
                         ::testing::Values(PrdCase{"NoData", 0, 0}, PrdCase{"OneByte", 1, 1},
                                           PrdCase{"OneSector", 512, 1}, PrdCase{"FourMiB", kFourMiB, 1},
                                           PrdCase{"FourMiBAndOne", kFourMiB + 1, 2},
                                           PrdCase{"FourGiBLessOne", 0xFFFFFFFFu, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandTest, FourGiBLessOneEndsWithAnEntryOneByteShortOfFourMiB) {
  Prepare(0, 0, nullptr, 0, 0x10000, 0xFFFFFFFFu, 1024);
  EXPECT_EQ(TableStruct()->Prd[1022].DbcI, 0x3FFFFFu);
  EXPECT_EQ(TableStruct()->Prd[1023].DbcI, 0x3FFFFEu | kPrdInterrupt);
  EXPECT_EQ(TableStruct()->Prd[1023].Dba, 0x10000u + 1023u * kFourMiB);
}

// ------------------------------------------------------------------ slot 0 and the port

TEST_F(CommandTest, AtaCommandKeepsTheTemplateAndClearsTheAtapiMarking) {
  regs().Write32(PortRegister(3, kPxCmd), kPxCmdAtapi | kPxCmdDlae | kPxCmdFre | kPxCmdSud);
  uint8_t fis[kCommandFisBytes];
  AHCI_COMMAND_HEADER header;
  Prepare(3, 0x1F, nullptr, 0, 0x8000, 4096, 1, /*write=*/true, fis, &header);

  // PMP 0x1F is taken as 0xF, in the FIS and in slot 0, not in the template.
  EXPECT_EQ(fis[1], 0x8F);
  EXPECT_EQ(Table()[1], 0x8F);
  EXPECT_EQ(0, std::memcmp(Table(), fis, kCommandFisBytes));
  EXPECT_EQ(Slot0(3).Flags, 5u | kHdrWrite | (0xFu << 12) | (1u << 16));
  EXPECT_EQ(header.Flags, 5u | kHdrWrite | (1u << 16));
  EXPECT_EQ(Slot0(3).Prdbc, 0u);
  EXPECT_EQ(Slot0(3).Ctba, static_cast<uint32_t>(areas_.CommandTableDevice));
  EXPECT_EQ(Slot0(3).Ctbau, static_cast<uint32_t>(areas_.CommandTableDevice >> 32));
  EXPECT_EQ(Reg(3, kPxCmd), kPxCmdFre | kPxCmdSud);
}

struct AtapiCase {
  const char* name;
  uint8_t length;       // bytes of the packet command handed over
  uint32_t data_bytes;  // 0: no data phase
  size_t copied;        // bytes that land at offset 0x40
};

class AtapiLayout : public CommandTest, public ::testing::WithParamInterface<AtapiCase> {};

TEST_P(AtapiLayout, MarksTheCommandAsAtapiInSlot0AndPxCmd) {
  const AtapiCase& c = GetParam();
  uint8_t packet[256];
  for (size_t i = 0; i < sizeof(packet); ++i) packet[i] = static_cast<uint8_t>(0xA0 + i);
  uint32_t prd_count = c.data_bytes == 0 ? 0 : 1;
  Prepare(1, 0, packet, c.length, 0x9000, c.data_bytes, prd_count);

  uint32_t flags = Slot0(1).Flags;
  EXPECT_NE(flags & kHdrAtapi, 0u);
  EXPECT_NE(flags & kHdrPrefetch, 0u);
  EXPECT_EQ((flags & kHdrClearBusy) != 0, c.data_bytes == 0);
  EXPECT_EQ(Reg(1, kPxCmd) & (kPxCmdAtapi | kPxCmdDlae), kPxCmdAtapi | kPxCmdDlae);
  EXPECT_EQ(0, std::memcmp(Table() + 0x40, packet, c.copied));
  // The field is 16 bytes: nothing beyond what was copied, nothing past it.
  for (size_t i = 0x40 + c.copied; i < 0x80; ++i) EXPECT_EQ(Table()[i], 0) << "byte " << i;

  // The next ATA command on the port takes the marking away again.
  Prepare(1, 0, nullptr, 0, 0, 0, 0);
  EXPECT_EQ(Reg(1, kPxCmd) & (kPxCmdAtapi | kPxCmdDlae), 0u);
  EXPECT_EQ(Slot0(1).Flags & (kHdrAtapi | kHdrPrefetch | kHdrClearBusy), 0u);
}

INSTANTIATE_TEST_SUITE_P(Packets, AtapiLayout,
                         ::testing::Values(AtapiCase{"TwelveBytesWithData", 12, 2048, 12},
                                           AtapiCase{"SixteenBytesNoData", 16, 0, 16},
                                           AtapiCase{"EmptyPacketStillAtapi", 0, 0, 0},
                                           AtapiCase{"OverlongPacketKeptToTheField", 255, 512, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandTest, ClearsOnlyThePortsReceivedFisSlot) {
  std::memset(FisSlot(2), 0x34, 256);
  std::memset(FisSlot(3), 0x5F, 256);
  Prepare(2, 0, nullptr, 0, 0, 0, 0);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(FisSlot(2)[i], 0) << "port 2 byte " << i;
  for (int i = 0; i < 256; ++i) ASSERT_EQ(FisSlot(3)[i], 0x5F) << "port 3 byte " << i;
}

TEST_F(CommandTest, ANonExistentPortIsNeverTouched) {
  pci_.SetMmioLogging(true);
  std::vector<uint8_t> before(Table(), Table() + 0x200);
  PORT_SHARING sharing{};
  for (uint8_t port : {32, 33, 127, 255}) {
    Prepare(port, 0, reinterpret_cast<const uint8_t*>("\x28"), 1, 0x1000, 512, 1);
    EXPECT_EQ(BorrowPort(PciIo(), &areas_, port, &sharing), EFI_INVALID_PARAMETER);
    ReturnPort(PciIo(), &areas_, port, &sharing);
  }
  EXPECT_TRUE(pci_.MmioLog().empty());
  EXPECT_EQ(0, std::memcmp(before.data(), Table(), before.size()));
}

// ------------------------------------------------------------------ clearing only what was written

TEST_F(CommandTest, TableMatchesAFullyClearedReferenceOverASequenceOfCommands) {
  struct Step {
    uint32_t prd_count;
    uint32_t length;
    uint8_t atapi_length;  // 0 with atapi false: an ATA command
    bool atapi;
    uint8_t pm;
  };
  const Step steps[] = {
      {3, 3 * kFourMiB - 100, 0, false, 0},  // three entries
      {1, 512, 0, false, 2},                 // one: entries 1 and 2 must go
      {0, 0, 16, true, 0},                   // none, a full packet command
      {1024, 0xFFFFFFFFu, 12, true, 5},      // the most a 32-bit length needs
      {2, kFourMiB + 1, 0, false, 0},        // two: 1022 stale entries must go, and the packet bytes
      {0, 0, 0, false, 15},
      {1, 4096, 6, true, 0},
  };
  uint8_t packet[16];
  uint64_t address = 0x7654320000ull;
  std::vector<uint8_t> reference(kTableBytes);
  for (const Step& s : steps) {
    for (size_t i = 0; i < sizeof(packet); ++i) packet[i] = static_cast<uint8_t>(s.prd_count * 7 + i + 1);
    uint8_t fis[kCommandFisBytes];
    Prepare(0, s.pm, s.atapi ? packet : nullptr, s.atapi_length, address, s.length, s.prd_count, false, fis);

    std::fill(reference.begin(), reference.end(), 0);
    std::memcpy(reference.data(), fis, sizeof(fis));
    if (s.atapi) std::memcpy(reference.data() + 0x40, packet, s.atapi_length);
    for (uint32_t i = 0; i < s.prd_count; ++i) {
      AHCI_PRD_ENTRY entry = ExpectedEntry(address, s.length, s.prd_count, i);
      std::memcpy(reference.data() + 0x80 + i * sizeof(entry), &entry, sizeof(entry));
    }
    ASSERT_EQ(0, std::memcmp(reference.data(), Table(), kTableBytes)) << "after the command with " << s.prd_count
                                                                      << " entries";
    address += 0x100000;
  }
}

// ------------------------------------------------------------------ port borrowing

struct BorrowCase {
  const char* name;
  bool foreign_fis;
  bool foreign_list;
};

class PortBorrowing : public CommandTest, public ::testing::WithParamInterface<BorrowCase> {};

TEST_P(PortBorrowing, PointsThePortAtTheDriversAreasAndGivesItBack) {
  const BorrowCase& c = GetParam();
  const uint8_t port = 5;
  const uint64_t own_fis = areas_.ReceivedFisDevice + port * 256u;
  const uint64_t own_list = PortListDevice(&areas_, port);
  const uint64_t fis = c.foreign_fis ? 0xAB0000DE00ull : own_fis;
  const uint64_t list = c.foreign_list ? 0xCD0000F400ull : own_list;
  regs().Write32(PortRegister(port, kPxFb), static_cast<uint32_t>(fis));
  regs().Write32(PortRegister(port, kPxFbu), static_cast<uint32_t>(fis >> 32));
  regs().Write32(PortRegister(port, kPxClb), static_cast<uint32_t>(list));
  regs().Write32(PortRegister(port, kPxClbu), static_cast<uint32_t>(list >> 32));
  regs().Write32(PortRegister(port, kPxCmd), kPxCmdSud);

  using Access = sim::PciFunction::MmioAccess;
  auto writes = [&] {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Access& a : pci_.MmioLog())
      if (a.write) out.emplace_back(a.offset, a.value);
    return out;
  };
  auto pair_writes = [&](bool foreign, uint32_t low, uint32_t high, uint64_t value) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    if (foreign) {
      out.emplace_back(PortRegister(port, low), static_cast<uint32_t>(value));
      out.emplace_back(PortRegister(port, high), static_cast<uint32_t>(value >> 32));
    }
    return out;
  };

  PORT_SHARING sharing{};
  pci_.SetMmioLogging(true);
  ASSERT_EQ(BorrowPort(PciIo(), &areas_, port, &sharing), EFI_SUCCESS);
  EXPECT_EQ(sharing.Ports[port].FisBase, fis);
  EXPECT_EQ(sharing.Ports[port].CommandListBase, list);
  EXPECT_EQ(sharing.Ports[port].State, kPortBorrowed);
  auto want = pair_writes(c.foreign_fis, kPxFb, kPxFbu, own_fis);
  auto more = pair_writes(c.foreign_list, kPxClb, kPxClbu, own_list);
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(writes(), want);
  EXPECT_EQ(Reg(port, kPxFb), static_cast<uint32_t>(own_fis));
  EXPECT_EQ(Reg(port, kPxFbu), static_cast<uint32_t>(own_fis >> 32));
  EXPECT_EQ(Reg(port, kPxClb), static_cast<uint32_t>(own_list));
  EXPECT_EQ(Reg(port, kPxClbu), static_cast<uint32_t>(own_list >> 32));

  pci_.ClearMmioLog();
  ReturnPort(PciIo(), &areas_, port, &sharing);
  EXPECT_EQ(sharing.Ports[port].State, kPortFree);
  want = pair_writes(c.foreign_fis, kPxFb, kPxFbu, fis);
  more = pair_writes(c.foreign_list, kPxClb, kPxClbu, list);
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(writes(), want);
  EXPECT_EQ(Reg(port, kPxFb), static_cast<uint32_t>(fis));
  EXPECT_EQ(Reg(port, kPxFbu), static_cast<uint32_t>(fis >> 32));
  EXPECT_EQ(Reg(port, kPxClb), static_cast<uint32_t>(list));
  EXPECT_EQ(Reg(port, kPxClbu), static_cast<uint32_t>(list >> 32));
  // The engine's state is none of the borrowing's business.
  EXPECT_EQ(Reg(port, kPxCmd), kPxCmdSud);
}

INSTANTIATE_TEST_SUITE_P(Bases, PortBorrowing,
                         ::testing::Values(BorrowCase{"BothForeign", true, true},
                                           BorrowCase{"AlreadyTheDrivers", false, false},
                                           BorrowCase{"OnlyFisBaseForeign", true, false},
                                           BorrowCase{"OnlyCommandListForeign", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
