// SPDX-License-Identifier: BSD-2-Clause-Patent
// The controller's three bus-master areas: sizes, clearing, mapping, the
// 4 GiB limit of HBAs without 64-bit addressing, and the unwinding of every
// failure.

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/engine_fixture.h"

namespace {

using enginetest::PlatformFixture;

constexpr uint64_t kFourGiB = 0x100000000ull;
// The table's area: the table, the driver's own word, and the parked table.
constexpr uint64_t kTableAreaBytes = 0x100100;

uint32_t Cap(uint32_t ncs, bool wide) { return (ncs << 8) | (wide ? kCapS64a : 0); }

class DmaAreasTest : public PlatformFixture {
 protected:
  void SetCap(uint32_t cap) { pci_.DefaultRegisters().Write32(kHbaCap, cap); }

  // Where the three areas of a successful allocation land, relative to the
  // device window's base: lets a test put any one area where it wants.
  struct Layout {
    uint64_t fis, list, table;
  };
  Layout ProbeLayout(uint64_t window) {
    SetCap(Cap(0, true));
    pci_.SetDeviceWindow(window);
    AHCI_DMA_AREAS areas{};
    EXPECT_EQ(AllocateDmaAreas(PciIo(), &areas), EFI_SUCCESS);
    Layout layout{areas.ReceivedFisDevice - window, areas.CommandListDevice - window,
                  areas.CommandTableDevice - window};
    ReleaseDmaAreas(PciIo(), &areas);
    return layout;
  }

  static bool AllZero(const AHCI_DMA_AREAS& areas) {
    static const AHCI_DMA_AREAS zero{};
    return std::memcmp(&areas, &zero, sizeof(zero)) == 0;
  }
};

// ------------------------------------------------------------------ success

struct SizeCase {
  const char* name;
  uint32_t ncs;
  uint8_t served_ports;
  uint64_t list_bytes;  // a 1 KiB list for each served port, the last one only as long as its slots
  uint64_t list_pages;
  uint64_t fis_bytes;
  uint64_t fis_pages;
};

class DmaAreaSizes : public DmaAreasTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DmaAreaSizes, AllocatesClearsAndMapsEachAreaThenReleasesIt) {
  const SizeCase& c = GetParam();
  SetCap(Cap(c.ncs, false));
  SetServedPorts(c.served_ports);

  AHCI_DMA_AREAS areas{};
  ASSERT_EQ(AllocateDmaAreas(PciIo(), &areas), EFI_SUCCESS);

  EXPECT_EQ(areas.CommandListSize, c.list_bytes);
  EXPECT_EQ(areas.ReceivedFisSize, c.fis_bytes);
  EXPECT_EQ(areas.CommandTableSize, kTableAreaBytes);
  EXPECT_EQ(pci_.PagesLive(), c.fis_pages + c.list_pages + 257);

  // Fresh DMA pages come filled with a pattern: the byte sizes are cleared,
  // but for the parked table (a register FIS with the NOP command, no PRD)
  // and every slot of every port's list, which points at it.
  const uint64_t parked = areas.CommandTableDevice + 0x100080;
  std::vector<uint8_t> list(c.list_bytes), table(kTableAreaBytes);
  for (uint64_t at = 0; at + 32 <= c.list_bytes; at += 32) {
    if (at % 1024 >= (c.ncs + 1) * 32u) continue;
    const uint32_t header[4] = {5, 0, static_cast<uint32_t>(parked), static_cast<uint32_t>(parked >> 32)};
    std::memcpy(&list[at], header, sizeof(header));
  }
  table[0x100080] = 0x27;
  table[0x100081] = 0x80;
  table[0x100087] = 0xE0;
  struct Area {
    uint64_t host, device, bytes, mapping;
    const uint8_t* expected;
  } all[] = {
      {areas.ReceivedFisHost, areas.ReceivedFisDevice, areas.ReceivedFisSize, areas.ReceivedFisMapping, nullptr},
      {areas.CommandListHost, areas.CommandListDevice, areas.CommandListSize, areas.CommandListMapping, list.data()},
      {areas.CommandTableHost, areas.CommandTableDevice, areas.CommandTableSize, areas.CommandTableMapping,
       table.data()}};
  for (const Area& a : all) {
    ASSERT_NE(a.host, 0u);
    EXPECT_EQ(a.host % 4096, 0u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(a.host);
    for (uint64_t i = 0; i < a.bytes; ++i) ASSERT_EQ(bytes[i], a.expected ? a.expected[i] : 0) << "byte " << i;
    // The HBA is given the device address that Map handed back.
    uint64_t device = 0;
    ASSERT_TRUE(pci_.HostToDevice(reinterpret_cast<const void*>(a.host), &device));
    EXPECT_EQ(a.device, device);
    EXPECT_NE(a.device, a.host);
  }
  for (const auto& m : pci_.LiveMappings()) EXPECT_EQ(m.operation, EfiPciIoOperationBusMasterCommonBuffer);
  EXPECT_EQ(pci_.MappingsLive(), 3u);

  ReleaseDmaAreas(PciIo(), &areas);
  EXPECT_TRUE(AllZero(areas));
  ExpectLedgersEmpty();
  // A second release finds nothing left to give back.
  ReleaseDmaAreas(PciIo(), &areas);
  ExpectLedgersEmpty();
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DmaAreaSizes,
    ::testing::Values(SizeCase{"OneSlotEightPorts", 0, 8, 7 * 1024 + 32, 2, 2048, 1},
                      SizeCase{"ThirtyTwoSlots", 31, 8, 8 * 1024, 2, 2048, 1},
                      SizeCase{"OnePort", 31, 1, 1024, 1, 256, 1},
                      SizeCase{"SixteenPortsFillOnePage", 0, 16, 15 * 1024 + 32, 4, 4096, 1},
                      SizeCase{"SeventeenPortsTakeTwoPages", 0, 17, 16 * 1024 + 32, 5, 17 * 256, 2},
                      SizeCase{"MostPorts", 31, 255, 32 * 1024, 8, 255 * 256, 16}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ failures

struct FailureCase {
  const char* name;
  int allocate_fail;  // nth AllocateBuffer fails (0: none)
  int map_fail;       // nth Map fails (0: none)
  uint8_t served_ports;
  uint32_t ncs;
  uint64_t map_limit;  // Map hands back at most this many bytes (0: all)
};

class DmaAreaFailures : public DmaAreasTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DmaAreaFailures, UnwindEverythingAndReportOutOfResources) {
  const FailureCase& c = GetParam();
  SetCap(Cap(c.ncs, true));
  SetServedPorts(c.served_ports);
  if (c.allocate_fail != 0) pci_.FailAllocateBufferAt(c.allocate_fail);
  if (c.map_fail != 0) pci_.FailMapAt(c.map_fail);
  pci_.SetMapLimit(c.map_limit);

  AHCI_DMA_AREAS areas{};
  EXPECT_EQ(AllocateDmaAreas(PciIo(), &areas), EFI_OUT_OF_RESOURCES);
  ExpectLedgersEmpty();
  EXPECT_EQ(pci_.UnmapCalls(), pci_.MapCalls() - (c.map_fail != 0 ? 1 : 0));
  // Nothing of the released areas is remembered, so a later release of the
  // record (as Stop does) cannot give anything back twice.
  EXPECT_TRUE(AllZero(areas));
  ReleaseDmaAreas(PciIo(), &areas);
  ExpectLedgersEmpty();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DmaAreaFailures,
    ::testing::Values(FailureCase{"AllocateReceivedFis", 1, 0, 8, 0, 0},
                      FailureCase{"AllocateCommandList", 2, 0, 8, 0, 0},
                      FailureCase{"AllocateCommandTable", 3, 0, 8, 0, 0},
                      FailureCase{"MapReceivedFis", 0, 1, 8, 0, 0},
                      FailureCase{"MapCommandList", 0, 2, 8, 0, 0},
                      FailureCase{"MapCommandTable", 0, 3, 8, 0, 0},
                      // 2048-byte FIS area, 32-byte list: the first map is short.
                      FailureCase{"ShortMapReceivedFis", 0, 0, 8, 0, 1024},
                      // 256-byte FIS area, 1024-byte list.
                      FailureCase{"ShortMapCommandList", 0, 0, 1, 31, 512},
                      FailureCase{"ShortMapCommandTable", 0, 0, 8, 31, 0x100000}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ the 4 GiB rule

enum class Which { ReceivedFis, CommandList, CommandTable };

constexpr uint64_t kProbeWindow = 0x10000000;

struct FourGiBCase {
  const char* name;
  Which placed;             // the area the test places
  int64_t start_from_4gib;  // where that area starts, relative to 4 GiB
  bool wide;
  int refused;  // 0: success; else the area refused (1 FIS area, 2 list, 3 table)
};

class DmaAreaFourGiB : public DmaAreasTest, public ::testing::WithParamInterface<FourGiBCase> {};

TEST_P(DmaAreaFourGiB, ThirtyTwoBitHbaRefusesAnyByteAtOrAbove4GiB) {
  const FourGiBCase& c = GetParam();
  SetServedPorts(16);  // a 4096-byte FIS area: it can end exactly at 4 GiB
  Layout layout = ProbeLayout(kProbeWindow);
  uint64_t offset = c.placed == Which::ReceivedFis   ? layout.fis
                    : c.placed == Which::CommandList ? layout.list
                                                     : layout.table;
  uint64_t window = kFourGiB + c.start_from_4gib - offset;

  SetCap(Cap(0, c.wide));
  pci_.SetDeviceWindow(window);
  uint64_t maps_before = pci_.MapCalls();
  AHCI_DMA_AREAS areas{};
  EFI_STATUS status = AllocateDmaAreas(PciIo(), &areas);
  if (c.refused == 0) {
    ASSERT_EQ(status, EFI_SUCCESS);
    uint64_t device = c.placed == Which::ReceivedFis   ? areas.ReceivedFisDevice
                      : c.placed == Which::CommandList ? areas.CommandListDevice
                                                       : areas.CommandTableDevice;
    EXPECT_EQ(device, kFourGiB + c.start_from_4gib);
    ReleaseDmaAreas(PciIo(), &areas);
  } else {
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    // The areas before the refused one were mapped, the ones after it never.
    EXPECT_EQ(pci_.MapCalls() - maps_before, static_cast<uint64_t>(c.refused));
    EXPECT_TRUE(AllZero(areas));
  }
  ExpectLedgersEmpty();
}

INSTANTIATE_TEST_SUITE_P(
    FourGiB, DmaAreaFourGiB,
    ::testing::Values(
        // The FIS area's last byte is the last below 4 GiB: taken; the
        // command list after it starts at 4 GiB and is refused.
        FourGiBCase{"FisAreaEndingBelowIsTaken", Which::ReceivedFis, -4096, false, 2},
        FourGiBCase{"FisAreaAt4GiB", Which::ReceivedFis, 0, false, 1},
        FourGiBCase{"FisAreaStraddling", Which::ReceivedFis, -2048, false, 1},
        FourGiBCase{"CommandListAt4GiB", Which::CommandList, 0, false, 2},
        FourGiBCase{"CommandTableAt4GiB", Which::CommandTable, 0, false, 3},
        FourGiBCase{"CommandTableStraddling", Which::CommandTable, -0x1000, false, 3},
        FourGiBCase{"WideHbaTakesStraddlingTable", Which::CommandTable, -0x1000, true, 0},
        FourGiBCase{"WideHbaTakesHighTable", Which::CommandTable, 0x700000000ll, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmaAreasTest, NoServedPortsGiveAnEmptyFisAreaThatIsStillReleased) {
  SetCap(Cap(0, false));
  SetServedPorts(0);
  AHCI_DMA_AREAS areas{};
  EFI_STATUS status = AllocateDmaAreas(PciIo(), &areas);
  // Whatever the PCI I/O answers for 0 pages, nothing may be left behind.
  if (status == EFI_SUCCESS) {
    EXPECT_EQ(areas.ReceivedFisSize, 0u);
    ReleaseDmaAreas(PciIo(), &areas);
  }
  ExpectLedgersEmpty();
}

}  // namespace
