// SPDX-License-Identifier: BSD-2-Clause-Patent
// The whole road (discovery, a disk reader, a CD reader, start and stop
// cycles) under every behaviour variant of HBAs and devices that the
// simulated platform knows. One table: each row names the variant, what it
// changes and where the behaviour comes from, and what the driver must show
// under it. Where hardware allows the same outcome, the row expects the
// baseline outcome; where the driver's fixed waits or limits give another
// one, the row pins that outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/callers.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/platform_rig.h"

namespace {

using rig::Controller;
using rig::Platform;

constexpr uint64_t kMs = 1000;         // microseconds

uint64_t Ms(uint64_t ms) { return sim::VirtualClock::Microseconds(ms * kMs); }

// ------------------------------------------------------------------ the table

enum class CdOutcome { kReadsWholeMedium, kNoMedium };

struct Variant {
  const char* name;
  const char* change;  // what differs from the baseline
  const char* source;  // where real hardware behaves so
  uint8_t served_ports = 6;
  sim::AhciHbaConfig (*hba)() = nullptr;
  void (*attach)(Controller&) = nullptr;
  // What the driver shows.
  bool starts = true;
  std::vector<UINT16> disks{0};
  std::vector<UINT8> cds{2};
  CdOutcome cd = CdOutcome::kReadsWholeMedium;
  // Further checks of this variant, with the driver started.
  void (*extra)(Platform&, Controller&) = nullptr;
  // Set where the driver's own fixed waits or limits, not the hardware,
  // make the outcome differ from the baseline: what differs.
  const char* pinned = nullptr;
};

sim::AhciHbaConfig BaseHba() {
  sim::AhciHbaConfig config;
  config.ports_implemented = 0b111;
  config.command_slots = 8;
  return config;
}

template <typename F>
sim::AhciHbaConfig HbaWith(F tweak) {
  sim::AhciHbaConfig config = BaseHba();
  tweak(config);
  return config;
}

// Disk on port 0, CD on port 2, port 1 empty.
void BaseDevices(Controller& c, sim::AtaDiskConfig disk = {}, sim::AtapiCdromConfig cd = {},
                 sim::PortConfig disk_port = {}, sim::PortConfig cd_port = {}) {
  c.hba.Attach(0, std::make_unique<sim::AtaDisk>(disk), disk_port);
  c.hba.Attach(2, std::make_unique<sim::AtapiCdrom>(cd), cd_port);
}

sim::PortConfig Port(void (*tweak)(sim::PortConfig&)) {
  sim::PortConfig config;
  tweak(config);
  return config;
}

// A range on a disk larger than the host's memory: every byte of the error
// FIS non-zero and each distinct, above LBA 2^40.
constexpr uint64_t kHugeBadLba = 0x0123456789ABull;
void EveryRegisterByteFromItsOwnPlace(Platform& p, Controller& c);

// A disk without DMA whose IDE controller init offers PIO mode `Mode` only,
// and the SET FEATURES transfer-mode value the disk must have been given:
// modes 0 and 1 as the default PIO mode (00h + mode), modes 2 and above as
// flow-control PIO (08h + mode). ATA8-ACS allows the flow-control value for
// any mode, and mode 2 is where drives first report IORDY timing.
template <uint8_t Mode>
void AttachPioOnlyDisk(Controller& c) {
  sim::AtaDiskConfig disk;
  disk.word49 = 0x0200;
  disk.word63 = 0;
  disk.word64 = 0;
  disk.word88 = 0;
  BaseDevices(c, disk);
  EFI_ATA_COLLECTIVE_MODE pio{};
  pio.PioMode = {true, Mode};
  c.ide.SetModes(0, pio);
}
template <uint8_t Byte>
void ExpectTransferMode(Platform&, Controller& c) {
  EXPECT_EQ(c.hba.DeviceAs<sim::AtaDisk>(0)->TransferMode(), Byte);
}

const Variant kVariants[] = {
    {.name = "Baseline",
     .change = "SATA FIS sequences, devices ready at once",
     .source = "AHCI 1.3.1 section 5.3 (port state machine), SATA device command protocols (PIO data-in ends with its PIO Setup FIS)"},
    // ---------------------------------------------------------- FIS posting
    {.name = "D2hAfterPioDataInWithDrqInEStatus",
     .change = "a D2H FIS follows the last PIO Setup FIS of a data-in command; E_Status and PxTFD keep DRQ (58h)",
     .source = "QEMU ich9-ahci (hw/ide/ahci.c: PIO Setup FIS from the current status, D2H FIS at command end)",
     .hba = [] {
       return HbaWith([](sim::AhciHbaConfig& c) {
         c.pio_in_ends_with_d2h = true;
         c.e_status_keeps_drq = true;
         c.tfd_from_pio_status = true;
       });
     }},
    {.name = "D2hAfterPioDataIn",
     .change = "a D2H FIS follows the last PIO Setup FIS, E_Status clean",
     .source = "AHCI 1.3.1 section 5.3 (a D2H Register FIS is taken whenever the device sends one); QEMU ich9-ahci sends it",
     .hba = [] { return HbaWith([](sim::AhciHbaConfig& c) { c.pio_in_ends_with_d2h = true; }); }},
    {.name = "PxTfdFromPioSetupStatus",
     .change = "no D2H after PIO data-in; PxTFD keeps the PIO Setup FIS's Status (58h, DRQ) afterwards",
     .source = "AHCI 1.3.1 section 5.3 PIO Setup reception: PxTFD.STS takes the FIS's Status first, E_Status after "
               "the data; an HBA that leaves the first (QEMU ich9-ahci's PxTFD before its D2H FIS)",
     .hba = [] { return HbaWith([](sim::AhciHbaConfig& c) { c.tfd_from_pio_status = true; }); }},
    {.name = "PrdbcOnlyAtTheEnd",
     .change = "PRDBC written once, when the command ends",
     .source = "AHCI 1.3.1 section 4.2.2 (PRDBC is valid at command completion)",
     .hba = [] { return HbaWith([](sim::AhciHbaConfig& c) { c.prdbc_at_end = true; }); }},
    {.name = "EndingFisBeforePxCiClears",
     .change = "the ending D2H FIS is in memory 300 us before PxCI clears",
     .source = "AHCI 1.3.1 section 5.3 (the FIS is posted, then the slot's PxCI bit clears); an HBA slow to clear PxCI",
     .hba = [] {
       return HbaWith([](sim::AhciHbaConfig& c) {
         c.pio_in_ends_with_d2h = true;
         c.ending_lag = sim::VirtualClock::Microseconds(300);
       });
     }},
    {.name = "EndingFisAfterPxCiClears",
     .change = "PxCI and PxTFD change 300 us before the ending D2H FIS reaches memory",
     .source = "HBAs whose register update overtakes the posted FIS write (posted-write ordering on PCIe)",
     .hba = [] {
       return HbaWith([](sim::AhciHbaConfig& c) {
         c.pio_in_ends_with_d2h = true;
         c.ci_clears_before_fis = true;
         c.ending_lag = sim::VirtualClock::Microseconds(300);
       });
     }},
    {.name = "ErrorFisWithEveryRegisterByteSet",
     .change = "a 1 PiB disk (sparse) with a bad sector at LBA 0123456789ABh: the error D2H FIS has every register "
               "byte non-zero and distinct",
     .source = "ATA8-ACS READ DMA EXT / READ SECTOR(S) EXT error outputs (LBA of the first unrecoverable sector)",
     .attach =
         [](Controller& c) {
           sim::AtaDiskConfig disk;
           disk.sectors = 1ull << 41;
           disk.sparse = true;
           BaseDevices(c, disk);
           c.hba.DeviceAs<sim::AtaDisk>(0)->AddBadSector(kHugeBadLba);
         },
     .extra = EveryRegisterByteFromItsOwnPlace},
    // ---------------------------------------------------------- timing
    {.name = "DiskBusyForFiveSecondsAfterReset",
     .change = "the disk's signature FIS comes 5 s after link-up; PxTFD shows BSY meanwhile",
     .source = "SATA: the device sends its signature D2H FIS after its power-on diagnostics; spinning disks take "
               "seconds to spin up",
     .attach = [](Controller& c) { BaseDevices(c, {}, {}, Port([](sim::PortConfig& p) { p.signature_delay = Ms(5000); })); }},
    {.name = "DiskBusyForTwentySecondsAfterReset",
     .change = "the disk's signature FIS comes 20 s after link-up",
     .source = "as above, a drive slower than discovery waits",
     .attach =
         [](Controller& c) { BaseDevices(c, {}, {}, Port([](sim::PortConfig& p) { p.signature_delay = Ms(20000); })); },
     .disks = {},
     .pinned = "discovery waits about 16 s for BSY to clear: the disk is not found, the CD is"},
    {.name = "DetOneBeforeThree",
     .change = "PxSSTS.DET reads 1 (device seen, no communication) for 300 ms before 3",
     .source = "AHCI 1.3.1 section 3.3.10 PxSSTS.DET 1: device detected, Phy communication not yet established",
     .attach = [](Controller& c) {
       BaseDevices(c, {}, {}, Port([](sim::PortConfig& p) {
                     p.link_delay = Ms(300);
                     p.det_before_link = 1;
                   }));
     }},
    {.name = "DetZeroForFiftyMilliseconds",
     .change = "PxSSTS.DET reads 0 for 50 ms after reset before the link comes up",
     .source = "AHCI 1.3.1 section 10.4.2 port reset (software waits for DET 3 after COMRESET); slow SATA PHYs",
     .attach = [](Controller& c) {
       BaseDevices(c, {}, {}, Port([](sim::PortConfig& p) { p.link_delay = Ms(50); }));
     },
     .disks = {},
     .pinned = "discovery looks for DET 1 or 3 for 10 ms: the disk is not found, the CD is"},
    {.name = "SlowFisReceiveAndCommandListRunning",
     .change = "PxCMD.FR and CR follow FRE and ST 20 ms late",
     .source = "AHCI 1.3.1 section 10.3 (software allows up to 500 ms for PxCMD.CR and FR to follow)",
     .attach = [](Controller& c) {
       auto slow = Port([](sim::PortConfig& p) {
         p.fr_delay = Ms(20);
         p.cr_delay = Ms(20);
       });
       BaseDevices(c, {}, {}, slow, slow);
     }},
    {.name = "StaggeredSpinUp",
     .change = "CAP.SSS: no link until PxCMD.SUD is set",
     .source = "AHCI 1.3.1 section 3.1.1 CAP.SSS and 3.3.7 PxCMD.SUD (staggered spin-up)",
     .hba = [] { return HbaWith([](sim::AhciHbaConfig& c) { c.sss = true; }); }},
    {.name = "AhciOnly",
     .change = "CAP.SAM: GHC.AE reads 1 and cannot be cleared",
     .source = "AHCI 1.3.1 section 3.1.1 CAP.SAM, 3.1.2 GHC.AE",
     .hba = [] { return HbaWith([](sim::AhciHbaConfig& c) { c.sam = true; }); }},
    {.name = "GapsInPortsImplemented",
     .change = "PI 10100101b: disk on port 5, CD on port 7, eight ports served",
     .source = "AHCI 1.3.1 section 3.1.4 PI (RAID-mode controllers expose non-contiguous ports)",
     .served_ports = 8,
     .hba = [] { return HbaWith([](sim::AhciHbaConfig& c) { c.ports_implemented = 0b10100101; }); },
     .attach =
         [](Controller& c) {
           c.hba.Attach(5, std::make_unique<sim::AtaDisk>());
           c.hba.Attach(7, std::make_unique<sim::AtapiCdrom>());
         },
     .disks = {5},
     .cds = {7}},
    {.name = "ThirtyTwoPorts",
     .change = "a 32-port HBA, all served: CD on port 16, disk on port 31",
     .source = "AHCI 1.3.1 section 3.1.1 CAP.NP (up to 32 ports)",
     .served_ports = 32,
     .hba = [] { return HbaWith([](sim::AhciHbaConfig& c) { c.ports_implemented = 0xFFFFFFFFu; }); },
     .attach =
         [](Controller& c) {
           c.hba.Attach(16, std::make_unique<sim::AtapiCdrom>());
           c.hba.Attach(31, std::make_unique<sim::AtaDisk>());
         },
     .disks = {31},
     .cds = {16}},
    {.name = "No64BitAddressingMemoryBelow4GiB",
     .change = "no CAP.S64A; DMA memory below 4 GiB",
     .source = "AHCI 1.3.1 section 3.1.1 CAP.S64A (32-bit HBAs)",
     .hba = [] { return HbaWith([](sim::AhciHbaConfig& c) { c.s64a = false; }); }},
    {.name = "No64BitAddressingMemoryAbove4GiB",
     .change = "no CAP.S64A; the platform's DMA memory lies above 4 GiB",
     .source = "AHCI 1.3.1 section 3.1.1 CAP.S64A; boards whose bus-master memory is remapped high",
     .hba = [] { return HbaWith([](sim::AhciHbaConfig& c) { c.s64a = false; }); },
     .attach =
         [](Controller& c) {
           c.pci.SetDeviceWindow(sim::PciFunction::kHighDeviceWindow);
           BaseDevices(c);
         },
     .starts = false,
     .pinned = "Start refuses the controller (DMA areas out of the HBA's reach); nothing stays allocated"},
    {.name = "MemoryAbove4GiB",
     .change = "CAP.S64A; DMA memory above 4 GiB",
     .source = "AHCI 1.3.1 section 3.1.1 CAP.S64A",
     .attach =
         [](Controller& c) {
           c.pci.SetDeviceWindow(sim::PciFunction::kHighDeviceWindow);
           BaseDevices(c);
         }},
    // ---------------------------------------------------------- devices
    {.name = "DevicesOnTheLastServedPortAndBeyond",
     .change = "four ports served: CD on port 0, disk on port 3 (the last served), a disk on port 4",
     .source = "platform configuration value 301 (ports served); boards that wire fewer ports than the HBA has",
     .served_ports = 4,
     .hba = [] { return HbaWith([](sim::AhciHbaConfig& c) { c.ports_implemented = 0b11111; }); },
     .attach =
         [](Controller& c) {
           c.hba.Attach(0, std::make_unique<sim::AtapiCdrom>());
           c.hba.Attach(3, std::make_unique<sim::AtaDisk>());
           c.hba.Attach(4, std::make_unique<sim::AtaDisk>());
         },
     .disks = {3},
     .cds = {0},
     .pinned = "the disk on port 4, beyond the served count, is not found"},
    {.name = "PioOnlyDisk",
     .change = "a disk without DMA (word 49 bit 8 clear, no DMA modes); the IDE controller init offers PIO 0-4 only",
     .source = "ATA8-ACS IDENTIFY DEVICE words 49, 63, 64, 88; CompactFlash and older drives in PIO mode",
     .attach =
         [](Controller& c) {
           sim::AtaDiskConfig disk;
           disk.word49 = 0x0200;
           disk.word63 = 0;
           disk.word88 = 0;
           BaseDevices(c, disk);
           EFI_ATA_COLLECTIVE_MODE pio{};
           pio.PioMode = {true, 4};
           c.ide.SetModes(0, pio);
         },
     .extra = [](Platform&, Controller& c) { EXPECT_EQ(c.hba.DeviceAs<sim::AtaDisk>(0)->TransferMode(), 0x0C); }},
    {.name = "PioOnlyDiskMode2",
     .change = "a disk without DMA offering PIO modes 0-2 only (word 64 0); the platform picks PIO 2",
     .source = "ATA8-ACS IDENTIFY DEVICE words 51, 64; SET FEATURES 03h PIO flow control transfer mode",
     .attach = AttachPioOnlyDisk<2>,
     .extra = ExpectTransferMode<0x0A>},
    {.name = "PioOnlyDiskMode1",
     .change = "a disk without DMA, the platform picks PIO 1",
     .source = "ATA8-ACS SET FEATURES 03h, values 00h-07h: PIO default transfer mode",
     .attach = AttachPioOnlyDisk<1>,
     .extra = ExpectTransferMode<0x01>},
    {.name = "PioOnlyDiskMode0",
     .change = "a disk without DMA, the platform picks PIO 0",
     .source = "ATA8-ACS SET FEATURES 03h, value 00h: PIO default transfer mode",
     .attach = AttachPioOnlyDisk<0>,
     .extra = ExpectTransferMode<0x00>},
    {.name = "Lba28OnlyDisk",
     .change = "a disk without the 48-bit address feature set (word 83 bit 10 clear)",
     .source = "ATA8-ACS IDENTIFY DEVICE word 83 bit 10; drives before ATA-6",
     .attach =
         [](Controller& c) {
           sim::AtaDiskConfig disk;
           disk.word83 = 0x4000;
           disk.word86 = 0;
           BaseDevices(c, disk);
         }},
    {.name = "DiskLargerThanTwoTiB",
     .change = "a disk of 2^32 + 8192 sectors (sparse): 28-bit capacity words saturate",
     .source = "ATA8-ACS IDENTIFY DEVICE words 60-61 (0FFFFFFFh) and 100-103",
     .attach =
         [](Controller& c) {
           sim::AtaDiskConfig disk;
           disk.sectors = (1ull << 32) + 8192;
           disk.sparse = true;
           BaseDevices(c, disk);
         }},
    {.name = "CdWithoutMedium",
     .change = "the optical drive has no disc: TEST UNIT READY ends in CHECK CONDITION, sense 02/3A/00",
     .source = "SPC-4 / MMC-5: sense key 2 NOT READY, ASC 3Ah MEDIUM NOT PRESENT",
     .attach =
         [](Controller& c) {
           sim::AtapiCdromConfig cd;
           cd.medium_present = false;
           BaseDevices(c, {}, cd);
         },
     .cd = CdOutcome::kNoMedium},
    {.name = "CdUnitAttentionAfterReset",
     .change = "the drive's first command after every reset ends in UNIT ATTENTION 06/29/00",
     .source = "SPC-4 unit attention condition, sense key 6, ASC 29h POWER ON, RESET, OR BUS DEVICE RESET OCCURRED",
     .attach =
         [](Controller& c) {
           sim::AtapiCdromConfig cd;
           cd.unit_attention_on_reset = true;
           BaseDevices(c, {}, cd);
         }},
    {.name = "CdBecomingReady",
     .change = "for 2 s after each reset the drive answers NOT READY 02/04/01 (becoming ready)",
     .source = "SPC-4 ASC 04h ASCQ 01h LOGICAL UNIT IS IN PROCESS OF BECOMING READY; MMC drives spinning a disc up",
     .attach = [](Controller& c) {
       sim::AtapiCdromConfig cd;
       cd.becoming_ready_ticks = Ms(2000);
       BaseDevices(c, {}, cd);
     }},
};

// ------------------------------------------------------------------ callers

using callers::AtaPorts;
using callers::AtaRequest;
using callers::ExpectPortIdle;
using callers::Scsi;
using callers::ScsiResult;
using callers::ScsiTargets;

// 28-bit commands carry LBA 27:24 in the device register.
EFI_STATUS Ata(EFI_ATA_PASS_THRU_PROTOCOL* ata, UINT16 port, const AtaRequest& r) {
  return callers::Ata(ata, port, r, callers::DeviceRegister::kLba28InDevice);
}

// ------------------------------------------------------------------ a disk reader

// Reads what a firmware disk driver reads: IDENTIFY, then the disk in
// requests of at most 256 sectors, by DMA when the disk offers it and with
// 48-bit commands when it has them; the whole disk when it is small, else
// its first and last 1 MiB and 1 MiB across LBA 2^32. Then it writes a range
// and reads it back.
void ReadDisk(Controller& c, EFI_ATA_PASS_THRU_PROTOCOL* ata, UINT16 port, bool whole) {
  SCOPED_TRACE("disk on port " + std::to_string(port));
  sim::AtaDisk& disk = *c.hba.DeviceAs<sim::AtaDisk>(port);
  std::vector<UINT16> id(256);
  EFI_ATA_STATUS_BLOCK asb;
  std::memset(&asb, 0xCC, sizeof(asb));
  ASSERT_EQ(Ata(ata, port, {EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN, 0xEC, 0, 1, id.data(), nullptr, 512, &asb}),
            EFI_SUCCESS);
  EXPECT_EQ(asb.AsbStatus, 0x50) << "IDENTIFY DEVICE is over: no BSY, no DRQ, no ERR";
  auto expected = sim::IdentifyBytes(disk.IdentifyWords());
  ASSERT_EQ(std::memcmp(id.data(), expected.data(), 512), 0);

  bool lba48 = (id[83] & 0xC400) == 0x4400;
  bool dma = (id[49] & 0x0100) != 0;
  UINT64 sectors = lba48 ? (UINT64(id[100]) | UINT64(id[101]) << 16 | UINT64(id[102]) << 32 | UINT64(id[103]) << 48)
                         : (UINT64(id[60]) | UINT64(id[61]) << 16);
  ASSERT_EQ(sectors, disk.Sectors());
  UINT8 read_command = lba48 ? (dma ? 0x25 : 0x24) : (dma ? 0xC8 : 0x20);
  UINT8 write_command = lba48 ? (dma ? 0x35 : 0x34) : (dma ? 0xCA : 0x30);
  UINT8 read_protocol = dma ? EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN : EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN;
  UINT8 write_protocol = dma ? EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT : EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT;

  std::vector<std::pair<UINT64, UINT64>> ranges;
  constexpr UINT64 kMiB = 2048;
  if (whole) {
    ranges.push_back({0, sectors});
  } else {
    ranges.push_back({0, kMiB});
    ranges.push_back({sectors - kMiB, kMiB});
    if (sectors > (1ull << 32) + kMiB) ranges.push_back({(1ull << 32) - kMiB / 2, kMiB});
  }
  for (auto [first, count] : ranges) {
    std::vector<UINT8> data(count * 512, 0xEE);
    for (UINT64 lba = first; lba < first + count; lba += 256) {
      UINT32 n = UINT32(std::min<UINT64>(256, first + count - lba));
      std::memset(&asb, 0xCC, sizeof(asb));
      ASSERT_EQ(Ata(ata, port, {read_protocol, read_command, lba, n, &data[(lba - first) * 512], nullptr, n * 512, &asb}),
                EFI_SUCCESS)
          << "lba " << lba;
      ASSERT_EQ(asb.AsbStatus, 0x50) << "lba " << lba;
    }
    EXPECT_TRUE(data == disk.ReadMedium(first, count)) << "data differs from the medium at " << first;
  }
  ExpectPortIdle(c, port);

  // Write across the end of the first range and read it back.
  UINT64 lba = ranges.back().first + 8;
  std::vector<UINT8> written(64 * 512);
  for (size_t i = 0; i < written.size(); ++i) written[i] = UINT8(i * 29 + port);
  ASSERT_EQ(Ata(ata, port, {write_protocol, write_command, lba, 64, nullptr, written.data(), 64 * 512}), EFI_SUCCESS);
  EXPECT_TRUE(disk.ReadMedium(lba, 64) == written);
  std::vector<UINT8> back(64 * 512);
  ASSERT_EQ(Ata(ata, port, {read_protocol, read_command, lba, 64, back.data(), nullptr, 64 * 512}), EFI_SUCCESS);
  EXPECT_TRUE(back == written);
  ExpectPortIdle(c, port);
}

void EveryRegisterByteFromItsOwnPlace(Platform& p, Controller& c) {
  EFI_ATA_PASS_THRU_PROTOCOL* ata = c.Ata(p.fw);
  // 304h sectors from two before the bad one: 302h are left unread.
  const UINT64 first = kHugeBadLba - 2;
  const UINT32 sectors = 0x304;
  std::vector<UINT8> data(sectors * 512);
  for (bool dma : {true, false}) {
    SCOPED_TRACE(dma ? "DMA" : "PIO");
    EFI_ATA_STATUS_BLOCK asb;
    std::memset(&asb, 0xCC, sizeof(asb));
    AtaRequest r{dma ? UINT8(EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN) : UINT8(EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN),
                 UINT8(dma ? 0x25 : 0x24), first, sectors, data.data(), nullptr, sectors * 512, &asb};
    EXPECT_EQ(Ata(ata, 0, r), EFI_DEVICE_ERROR);
    EXPECT_EQ(asb.AsbStatus, 0x51);
    EXPECT_EQ(asb.AsbError, 0x40);
    EXPECT_EQ(asb.AsbSectorNumber, 0xAB);
    EXPECT_EQ(asb.AsbCylinderLow, 0x89);
    EXPECT_EQ(asb.AsbCylinderHigh, 0x67);
    EXPECT_EQ(asb.AsbDeviceHead, 0xE0);
    EXPECT_EQ(asb.AsbSectorNumberExp, 0x45);
    EXPECT_EQ(asb.AsbCylinderLowExp, 0x23);
    EXPECT_EQ(asb.AsbCylinderHighExp, 0x01);
    EXPECT_EQ(asb.AsbSectorCount, 0x02);
    EXPECT_EQ(asb.AsbSectorCountExp, 0x03);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1024, c.hba.DeviceAs<sim::AtaDisk>(0)->ReadMedium(first, 2).begin()))
        << "the sectors before the bad one arrived";
    ExpectPortIdle(c, 0);
  }
}

// ------------------------------------------------------------------ a CD reader

// What a SCSI disk driver does with a CD: TEST UNIT READY until the drive is
// ready (REQUEST SENSE after each CHECK CONDITION; a unit attention is
// retried, becoming ready waits 100 ms, no medium ends it), then READ
// CAPACITY and the whole medium in READ(10)s of 16 blocks.
CdOutcome ReadCd(Controller& c, EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi, UINT8 port) {
  SCOPED_TRACE("CD on port " + std::to_string(port));
  sim::AtapiCdrom& cd = *c.hba.DeviceAs<sim::AtapiCdrom>(port);
  bool ready = false;
  for (int attempt = 0; attempt < 100 && !ready; ++attempt) {
    ScsiResult tur = Scsi(scsi, port, {0x00, 0, 0, 0, 0, 0}, nullptr, 0);
    if (tur.status == EFI_SUCCESS) {
      ready = true;
      break;
    }
    EXPECT_EQ(tur.status, EFI_DEVICE_ERROR);
    EXPECT_EQ(tur.packet.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION);
    std::vector<UINT8> sense(18);
    EXPECT_EQ(Scsi(scsi, port, {0x03, 0, 0, 0, 18, 0}, sense.data(), 18).status, EFI_SUCCESS);
    UINT8 key = sense[2] & 0x0F, asc = sense[12], ascq = sense[13];
    if (key == 0x06) continue;
    if (key == 0x02 && asc == 0x04 && ascq == 0x01) {
      sim::Clock().Advance(Ms(100));
      continue;
    }
    if (key == 0x02 && asc == 0x3A) {
      // No disc: reading fails at once, without data.
      std::vector<UINT8> block(2048, 0xEE);
      EXPECT_EQ(Scsi(scsi, port, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, block.data(), 2048).status, EFI_DEVICE_ERROR);
      EXPECT_EQ(std::count(block.begin(), block.end(), 0xEE), 2048);
      ExpectPortIdle(c, port);
      return CdOutcome::kNoMedium;
    }
    ADD_FAILURE() << "unexpected sense " << int(key) << "/" << int(asc) << "/" << int(ascq);
    return CdOutcome::kNoMedium;
  }
  EXPECT_TRUE(ready);

  std::vector<UINT8> capacity(8);
  EXPECT_EQ(Scsi(scsi, port, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, capacity.data(), 8).status, EFI_SUCCESS);
  UINT32 last = UINT32(capacity[0]) << 24 | UINT32(capacity[1]) << 16 | UINT32(capacity[2]) << 8 | capacity[3];
  EXPECT_EQ(last + 1, cd.Config().blocks);
  std::vector<UINT8> image(cd.Config().blocks * 2048ull);
  for (UINT32 lba = 0; lba < cd.Config().blocks; lba += 16) {
    UINT16 n = UINT16(std::min<UINT32>(16, cd.Config().blocks - lba));
    std::vector<UINT8> cdb = {0x28, 0, UINT8(lba >> 24), UINT8(lba >> 16), UINT8(lba >> 8), UINT8(lba), 0, 0, UINT8(n), 0};
    EXPECT_EQ(Scsi(scsi, port, cdb, &image[lba * 2048ull], n * 2048u).status, EFI_SUCCESS) << "lba " << lba;
  }
  EXPECT_TRUE(image == cd.Image());
  ExpectPortIdle(c, port);
  return CdOutcome::kReadsWholeMedium;
}

// ------------------------------------------------------------------ the road

class Road : public ::testing::TestWithParam<Variant> {};

TEST_P(Road, DiscoveryReadersAndStartStopCycles) {
  const Variant& v = GetParam();
  Platform p(v.served_ports);
  Controller& c = p.AddController(v.hba != nullptr ? v.hba() : BaseHba());
  if (v.attach != nullptr) {
    v.attach(c);
  } else {
    BaseDevices(c);
  }

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("start " + std::to_string(round + 1));
    ASSERT_EQ(p.Supported(c), EFI_SUCCESS);
    EFI_STATUS started = p.Start(c);
    if (!v.starts) {
      EXPECT_TRUE(EFI_ERROR(started)) << "the controller is refused";
      rig::ExpectClean(p, c);
      return;
    }
    ASSERT_EQ(started, EFI_SUCCESS);
    EFI_ATA_PASS_THRU_PROTOCOL* ata = c.Ata(p.fw);
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi = c.Scsi(p.fw);
    EXPECT_EQ(AtaPorts(ata), v.disks);
    EXPECT_EQ(ScsiTargets(scsi), v.cds);

    // The whole disk and CD the first time, a shorter look afterwards.
    for (UINT16 port : v.disks) {
      bool small = c.hba.DeviceAs<sim::AtaDisk>(port)->Sectors() <= 16384;
      ReadDisk(c, ata, port, small && round == 0);
    }
    for (UINT8 port : v.cds) EXPECT_EQ(ReadCd(c, scsi, port), v.cd);
    if (round == 0 && v.extra != nullptr) v.extra(p, c);

    EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
    rig::ExpectClean(p, c);
    EXPECT_TRUE(c.hba.StrictnessErrors().empty()) << c.hba.StrictnessErrors().front();
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, Road, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace
