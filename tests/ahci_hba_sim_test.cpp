// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated AHCI HBA and its devices, driven directly through registers
// and a flat bus-master memory, to show the model behaves like hardware
// before the driver's tests lean on it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/ahci_hba.h"
#include "sim/ata_disk.h"
#include "sim/atapi_cdrom.h"

namespace {

using sim::AhciHba;

// Bus-master memory: one window of device addresses, identity mapped onto a
// vector. Anything outside the window is a host-bus error.
class FlatMemory : public sim::DmaSpace {
 public:
  static constexpr uint64_t kBase = 0x100000;
  static constexpr uint64_t kSize = 0x100000;

  bool DmaRead(uint64_t address, void* dst, uint64_t length) override {
    if (!Inside(address, length)) return false;
    std::memcpy(dst, bytes.data() + (address - kBase), length);
    return true;
  }
  bool DmaWrite(uint64_t address, const void* src, uint64_t length) override {
    if (!Inside(address, length)) return false;
    std::memcpy(bytes.data() + (address - kBase), src, length);
    return true;
  }
  uint8_t* At(uint64_t address) { return bytes.data() + (address - kBase); }
  uint32_t Word(uint64_t address) {
    uint32_t value;
    std::memcpy(&value, At(address), 4);
    return value;
  }
  void SetWord(uint64_t address, uint32_t value) { std::memcpy(At(address), &value, 4); }

  std::vector<uint8_t> bytes = std::vector<uint8_t>(kSize, 0xEE);

 private:
  static bool Inside(uint64_t address, uint64_t length) {
    return address >= kBase && length <= kSize && address - kBase <= kSize - length;
  }
};

// Where the tests put the AHCI structures of port p.
constexpr uint64_t kCommandList = FlatMemory::kBase;             // 1 KiB per port
constexpr uint64_t kReceivedFis = FlatMemory::kBase + 0x8000;    // 256 bytes per port
constexpr uint64_t kCommandTable = FlatMemory::kBase + 0x10000;  // 4 KiB per port
constexpr uint64_t kData = FlatMemory::kBase + 0x40000;

struct Prd {
  uint64_t address;
  uint32_t bytes;
  bool interrupt = false;
};

class HbaSimTest : public ::testing::Test {
 protected:
  void Make(sim::AhciHbaConfig config = {}) { hba_ = std::make_unique<AhciHba>(memory_, clock_, config); }

  uint32_t PortRead(unsigned port, uint32_t reg) { return hba_->Read32(AhciHba::PortOffset(port, reg)); }
  void PortWrite(unsigned port, uint32_t reg, uint32_t value) {
    hba_->Write32(AhciHba::PortOffset(port, reg), value);
  }

  // AE on, the port's bases programmed, FIS receive running.
  void BringUp(unsigned port) {
    hba_->Write32(AhciHba::kGhc, 1u << 31);
    PortWrite(port, AhciHba::kPxClb, static_cast<uint32_t>(kCommandList + port * 0x400));
    PortWrite(port, AhciHba::kPxFb, static_cast<uint32_t>(kReceivedFis + port * 0x100));
    PortWrite(port, AhciHba::kPxCmd, AhciHba::kCmdFre);
    ASSERT_NE(PortRead(port, AhciHba::kPxCmd) & AhciHba::kCmdFr, 0u);
  }

  // Lays a command out in slot 0 of the port and clears the received FISes.
  void Prepare(unsigned port, const std::vector<uint8_t>& h2d, const std::vector<Prd>& prds, bool write,
               const std::vector<uint8_t>& packet = {}) {
    uint64_t table = kCommandTable + port * 0x1000;
    std::memset(memory_.At(table), 0, 0x1000);
    std::memset(memory_.At(kReceivedFis + port * 0x100), 0, 0x100);
    std::memcpy(memory_.At(table), h2d.data(), h2d.size());
    if (!packet.empty()) std::memcpy(memory_.At(table + 0x40), packet.data(), packet.size());
    for (size_t i = 0; i < prds.size(); ++i) {
      memory_.SetWord(table + 0x80 + i * 16, static_cast<uint32_t>(prds[i].address));
      memory_.SetWord(table + 0x84 + i * 16, static_cast<uint32_t>(prds[i].address >> 32));
      memory_.SetWord(table + 0x8C + i * 16, (prds[i].bytes - 1) | (prds[i].interrupt ? 1u << 31 : 0));
    }
    uint64_t header = kCommandList + port * 0x400;
    std::memset(memory_.At(header), 0, 32);
    uint32_t dw0 = 5 | (write ? 1u << 6 : 0) | (packet.empty() ? 0 : 1u << 5) |
                   static_cast<uint32_t>(prds.size()) << 16;
    memory_.SetWord(header, dw0);
    memory_.SetWord(header + 8, static_cast<uint32_t>(table));
  }

  void Issue(unsigned port) {
    PortWrite(port, AhciHba::kPxCmd, PortRead(port, AhciHba::kPxCmd) | AhciHba::kCmdSt);
    PortWrite(port, AhciHba::kPxSact, 1);
    PortWrite(port, AhciHba::kPxCi, 1);
  }

  uint8_t PioSetup(unsigned port, unsigned byte) { return memory_.At(kReceivedFis + port * 0x100 + 0x20)[byte]; }
  uint8_t D2h(unsigned port, unsigned byte) { return memory_.At(kReceivedFis + port * 0x100 + 0x40)[byte]; }
  uint32_t Prdbc(unsigned port) { return memory_.Word(kCommandList + port * 0x400 + 4); }

  static std::vector<uint8_t> H2d(uint8_t command, uint64_t lba = 0, uint16_t count = 0, uint8_t features = 0) {
    std::vector<uint8_t> fis(20, 0);
    fis[0] = 0x27;
    fis[1] = 0x80;
    fis[2] = command;
    fis[3] = features;
    fis[4] = static_cast<uint8_t>(lba);
    fis[5] = static_cast<uint8_t>(lba >> 8);
    fis[6] = static_cast<uint8_t>(lba >> 16);
    fis[7] = 0xE0;
    fis[8] = static_cast<uint8_t>(lba >> 24);
    fis[9] = static_cast<uint8_t>(lba >> 32);
    fis[10] = static_cast<uint8_t>(lba >> 40);
    fis[12] = static_cast<uint8_t>(count);
    fis[13] = static_cast<uint8_t>(count >> 8);
    return fis;
  }

  bool StrictnessMentions(const std::string& text) const {
    for (const auto& line : hba_->StrictnessErrors())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  FlatMemory memory_;
  sim::VirtualClock clock_;
  std::unique_ptr<AhciHba> hba_;
};

constexpr uint64_t kLong = sim::VirtualClock::kTicksPerSecond;  // far past any command

TEST_F(HbaSimTest, ResetBringsPortsBackAndSignaturesArriveOnceFisReceiveRuns) {
  Make({.ports_implemented = 0b1111, .reset_busy_reads = 2});
  hba_->Attach(0, std::make_unique<sim::AtaDisk>());
  hba_->Attach(1, std::make_unique<sim::AtapiCdrom>());
  hba_->Attach(2, std::make_unique<sim::SignatureOnlyDevice>());
  // Port 3 stays empty.

  hba_->Write32(AhciHba::kGhc, 1u << 31);
  PortWrite(0, AhciHba::kPxClb, static_cast<uint32_t>(kCommandList));
  hba_->Write32(AhciHba::kGhc, (1u << 31) | 1);
  EXPECT_EQ(hba_->Read32(AhciHba::kGhc) & 1, 1u);
  EXPECT_EQ(hba_->Read32(AhciHba::kGhc) & 1, 1u);
  EXPECT_EQ(hba_->Read32(AhciHba::kGhc), 0u) << "reset done, AE cleared by it";
  EXPECT_EQ(PortRead(0, AhciHba::kPxClb), kCommandList) << "the base registers survive the reset";
  EXPECT_EQ(hba_->Read32(AhciHba::kVs), 0x00010301u);
  EXPECT_EQ(hba_->Read32(AhciHba::kCap) & 0x1F, 3u);  // NP: four ports

  // Link up, signature still held back: BSY, no signature.
  EXPECT_EQ(PortRead(0, AhciHba::kPxSsts) & 0xF, 3u);
  EXPECT_EQ(PortRead(0, AhciHba::kPxTfd), 0x80u);
  EXPECT_EQ(PortRead(0, AhciHba::kPxSig), 0xFFFFFFFFu);
  EXPECT_EQ(PortRead(3, AhciHba::kPxSsts) & 0xF, 0u);
  EXPECT_EQ(PortRead(3, AhciHba::kPxTfd), 0x7Fu);
  // The link coming up left PhyRdy / COMINIT in PxSERR, mirrored in PxIS.
  EXPECT_EQ(PortRead(0, AhciHba::kPxSerr), (1u << 16) | (1u << 26));
  EXPECT_EQ(PortRead(0, AhciHba::kPxIs), AhciHba::kIsPcs | AhciHba::kIsPrcs);
  PortWrite(0, AhciHba::kPxIs, 0xFFFFFFFF);
  EXPECT_NE(PortRead(0, AhciHba::kPxIs), 0u) << "PCS/PRCS clear only through PxSERR";
  PortWrite(0, AhciHba::kPxSerr, PortRead(0, AhciHba::kPxSerr));
  EXPECT_EQ(PortRead(0, AhciHba::kPxIs), 0u);
  EXPECT_EQ(hba_->StrictnessErrors().size(), 2u) << "PxIS and PxSERR written while GHC.AE was 0";
  hba_->ClearStrictnessErrors();

  for (unsigned port = 0; port < 4; ++port) BringUp(port);
  struct Expected {
    uint32_t sig;
    uint32_t tfd;
  } expected[] = {{0x00000101, 0x150}, {0xEB140101, 0x100}, {0x96690101, 0x150}, {0xFFFFFFFF, 0x7F}};
  for (unsigned port = 0; port < 4; ++port) {
    SCOPED_TRACE(port);
    EXPECT_EQ(PortRead(port, AhciHba::kPxSig), expected[port].sig);
    EXPECT_EQ(PortRead(port, AhciHba::kPxTfd), expected[port].tfd);
  }
  // The signature FIS was posted as well: type, status, LBA mid/high.
  EXPECT_EQ(D2h(1, 0), 0x34);
  EXPECT_EQ(D2h(1, 5), 0x14);
  EXPECT_EQ(D2h(1, 6), 0xEB);
  EXPECT_EQ(hba_->ResetCount(), 1u);
  EXPECT_TRUE(hba_->StrictnessErrors().empty()) << hba_->StrictnessErrors().front();
}

TEST_F(HbaSimTest, ResetThatNeverCompletesKeepsHrSet) {
  Make({.reset_busy_reads = AhciHba::kNever});
  hba_->Write32(AhciHba::kGhc, 1);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(hba_->Read32(AhciHba::kGhc) & 1, 1u);
}

TEST_F(HbaSimTest, DmaReadWalksThePrdTableAndEndsWithD2hFis) {
  Make();
  hba_->Attach(0, std::make_unique<sim::AtaDisk>());
  auto* disk = hba_->DeviceAs<sim::AtaDisk>(0);
  BringUp(0);
  // 8 sectors over three uneven descriptors; the last asks for an interrupt.
  std::vector<Prd> prds = {{kData, 1024}, {kData + 0x10000, 2048}, {kData + 0x20000, 1024, true}};
  Prepare(0, H2d(0x25, 100, 8), prds, /*write=*/false);
  Issue(0);

  EXPECT_EQ(D2h(0, 0), 0) << "nothing arrives before virtual time passes";
  EXPECT_EQ(PortRead(0, AhciHba::kPxTfd) & 0x80, 0x80u);
  clock_.Advance(kLong);

  std::vector<uint8_t> expected = disk->ReadMedium(100, 8);
  EXPECT_EQ(0, std::memcmp(memory_.At(kData), expected.data(), 1024));
  EXPECT_EQ(0, std::memcmp(memory_.At(kData + 0x10000), expected.data() + 1024, 2048));
  EXPECT_EQ(0, std::memcmp(memory_.At(kData + 0x20000), expected.data() + 3072, 1024));
  EXPECT_EQ(memory_.At(kData + 0x20000)[1024], 0xEE) << "nothing past the descriptor";
  EXPECT_EQ(Prdbc(0), 4096u);
  EXPECT_EQ(D2h(0, 0), 0x34);
  EXPECT_EQ(D2h(0, 2), 0x50);
  EXPECT_EQ(PioSetup(0, 0), 0) << "DMA uses no PIO Setup FIS";
  EXPECT_EQ(PortRead(0, AhciHba::kPxTfd), 0x50u);
  EXPECT_EQ(PortRead(0, AhciHba::kPxCi), 0u);
  EXPECT_EQ(PortRead(0, AhciHba::kPxSact), 0u);
  EXPECT_EQ(PortRead(0, AhciHba::kPxIs), AhciHba::kIsDhrs | AhciHba::kIsDps | AhciHba::kIsPcs | AhciHba::kIsPrcs);

  const auto& seen = hba_->LastCommand(0);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->cfl, 5u);
  EXPECT_EQ(seen->prdtl, 3u);
  EXPECT_EQ(seen->prds[1].address, kData + 0x10000);
  EXPECT_EQ(seen->prds[1].bytes, 2048u);
  EXPECT_TRUE(seen->prds[2].interrupt);
  EXPECT_EQ(hba_->BytesToHost(0), 4096u);
  ASSERT_EQ(disk->CommandLog().size(), 1u);
  EXPECT_EQ(disk->CommandLog()[0].lba, 100u);
  EXPECT_EQ(disk->CommandLog()[0].count, 8u);
  EXPECT_TRUE(hba_->StrictnessErrors().empty()) << hba_->StrictnessErrors().front();
}

TEST_F(HbaSimTest, DmaWriteReachesTheMedium) {
  Make();
  hba_->Attach(0, std::make_unique<sim::AtaDisk>());
  auto* disk = hba_->DeviceAs<sim::AtaDisk>(0);
  BringUp(0);
  for (unsigned i = 0; i < 1024; ++i) memory_.At(kData)[i] = static_cast<uint8_t>(i * 3 + 1);
  Prepare(0, H2d(0xCA, 7, 2), {{kData, 1024, true}}, /*write=*/true);
  Issue(0);
  clock_.Advance(kLong);

  EXPECT_EQ(D2h(0, 2), 0x50);
  EXPECT_EQ(Prdbc(0), 1024u);
  std::vector<uint8_t> written = disk->ReadMedium(7, 2);
  EXPECT_EQ(0, std::memcmp(written.data(), memory_.At(kData), 1024));
  EXPECT_EQ(disk->ReadMedium(9, 1)[0], sim::AtaDisk::PatternByte(9, 0)) << "the next sector untouched";
  EXPECT_TRUE(hba_->StrictnessErrors().empty()) << hba_->StrictnessErrors().front();
}

TEST_F(HbaSimTest, PioDataInEndsWithPioSetupFisOnlyAndPrdbcGrowsPerBlock) {
  Make();
  hba_->Attach(0, std::make_unique<sim::AtaDisk>(sim::AtaDiskConfig{.model = "MODEL X"}), {.block_latency = 1000});
  BringUp(0);

  // IDENTIFY DEVICE: one block.
  Prepare(0, H2d(0xEC, 0, 1), {{kData, 512, true}}, /*write=*/false);
  Issue(0);
  clock_.Advance(kLong);
  EXPECT_EQ(PioSetup(0, 0), 0x5F);
  EXPECT_EQ(PioSetup(0, 1) & 0x20, 0x20) << "D: device to host";
  EXPECT_EQ(PioSetup(0, 15), 0x50) << "E_Status";
  EXPECT_EQ(PioSetup(0, 16) | PioSetup(0, 17) << 8, 512);
  EXPECT_EQ(D2h(0, 0), 0) << "a successful PIO data-in command sends no D2H FIS";
  EXPECT_EQ(Prdbc(0), 512u);
  EXPECT_EQ(PortRead(0, AhciHba::kPxTfd), 0x50u);
  EXPECT_EQ(PortRead(0, AhciHba::kPxCi), 0u);
  const uint8_t* id = memory_.At(kData);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id + 54), 8), "OMED L X") << "ATA string byte order";
  uint8_t sum = 0;
  for (int i = 0; i < 512; ++i) sum = static_cast<uint8_t>(sum + id[i]);
  EXPECT_EQ(id[510], 0xA5);
  EXPECT_EQ(sum, 0) << "checksum";

  // READ SECTORS, 3 sectors: a PIO Setup FIS per sector, PRDBC short of the
  // total until the last one has moved.
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);  // ST off
  Prepare(0, H2d(0x20, 5, 3), {{kData, 1536, true}}, /*write=*/false);
  Issue(0);
  clock_.Advance(sim::VirtualClock::Microseconds(50));
  EXPECT_EQ(PioSetup(0, 0), 0x5F);
  EXPECT_EQ(Prdbc(0), 512u);
  EXPECT_EQ(PioSetup(0, 15) & 0x80, 0x80) << "more blocks follow: E_Status busy";
  clock_.Advance(1000);
  EXPECT_EQ(Prdbc(0), 1024u);
  clock_.Advance(1000);
  EXPECT_EQ(Prdbc(0), 1536u);
  EXPECT_EQ(PioSetup(0, 15), 0x50);
  EXPECT_EQ(D2h(0, 0), 0);
  EXPECT_TRUE(hba_->StrictnessErrors().empty()) << hba_->StrictnessErrors().front();
}

TEST_F(HbaSimTest, PioDataInErrorEndsWithD2hFisAfterTheGoodSectors) {
  Make();
  hba_->Attach(0, std::make_unique<sim::AtaDisk>());
  hba_->DeviceAs<sim::AtaDisk>(0)->AddBadSector(12);
  BringUp(0);
  Prepare(0, H2d(0x20, 10, 4), {{kData, 2048, true}}, /*write=*/false);
  Issue(0);
  clock_.Advance(kLong);
  EXPECT_EQ(Prdbc(0), 1024u) << "sectors 10 and 11 moved";
  EXPECT_EQ(D2h(0, 0), 0x34);
  EXPECT_EQ(D2h(0, 2), 0x51);
  EXPECT_EQ(D2h(0, 3), 0x40) << "UNC";
  EXPECT_EQ(D2h(0, 4), 12) << "failing LBA";
  EXPECT_EQ(PortRead(0, AhciHba::kPxTfd), 0x4051u);
  EXPECT_NE(PortRead(0, AhciHba::kPxIs) & AhciHba::kIsTfes, 0u);
  EXPECT_EQ(PortRead(0, AhciHba::kPxCi), 1u) << "the port stopped on the error";
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  EXPECT_EQ(PortRead(0, AhciHba::kPxCi), 0u) << "clearing ST clears PxCI";
}

TEST_F(HbaSimTest, AtapiRead10ThroughAPacketCommand) {
  Make();
  hba_->Attach(0, std::make_unique<sim::AtapiCdrom>());
  auto* cd = hba_->DeviceAs<sim::AtapiCdrom>(0);
  BringUp(0);

  std::vector<uint8_t> read10 = {0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0, 0, 0};  // LBA 3, 2 blocks
  Prepare(0, H2d(0xA0, 0x080000, 0), {{kData, 4096, true}}, /*write=*/false, read10);  // byte-count limit 0800h
  Issue(0);
  clock_.Advance(kLong);
  EXPECT_EQ(0, std::memcmp(memory_.At(kData), cd->Image().data() + 3 * 2048, 4096));
  EXPECT_EQ(Prdbc(0), 4096u);
  EXPECT_EQ(PioSetup(0, 0), 0x5F);
  EXPECT_EQ(PioSetup(0, 5) | PioSetup(0, 6) << 8, 2048) << "DRQ blocks within the byte-count limit";
  EXPECT_EQ(D2h(0, 0), 0x34) << "packet commands end with a D2H FIS";
  EXPECT_EQ(D2h(0, 2) & 0x01, 0);
  EXPECT_EQ(PortRead(0, AhciHba::kPxCi), 0u);
  ASSERT_EQ(cd->CommandLog().size(), 1u);
  EXPECT_EQ(cd->CommandLog()[0].packet[0], 0x28);

  // Past the end of the medium: CHECK CONDITION, sense 05/21/00 kept.
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  std::vector<uint8_t> beyond = {0x28, 0, 0, 0, 0x04, 0x00, 0, 0, 1, 0, 0, 0};  // LBA 1024
  Prepare(0, H2d(0xA0, 0xFFFE00, 0), {{kData, 2048, true}}, false, beyond);
  Issue(0);
  clock_.Advance(kLong);
  EXPECT_EQ(D2h(0, 2), 0x41);
  EXPECT_EQ(D2h(0, 3), 0x50) << "sense key 5 in the error register";
  EXPECT_EQ(cd->PendingSense().key, 0x05);
  EXPECT_EQ(cd->PendingSense().asc, 0x21);

  // A packet command without the A bit never reaches the device.
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  Prepare(0, H2d(0xA0, 0xFFFE00, 0), {}, false);
  Issue(0);
  clock_.Advance(kLong);
  EXPECT_TRUE(hba_->CommandInFlight(0));
  EXPECT_TRUE(StrictnessMentions("without the header's A bit"));
}

TEST_F(HbaSimTest, UnmappedAddressIsAHostBusErrorNeverAWildAccess) {
  Make();
  hba_->Attach(0, std::make_unique<sim::AtaDisk>());
  BringUp(0);
  // The second descriptor points below the memory window.
  Prepare(0, H2d(0xC8, 0, 4), {{kData, 1024}, {0x1000, 1024, true}}, false);
  std::vector<uint8_t> before = memory_.bytes;
  Issue(0);
  clock_.Advance(kLong);

  EXPECT_NE(PortRead(0, AhciHba::kPxIs) & AhciHba::kIsHbfs, 0u);
  EXPECT_NE(PortRead(0, AhciHba::kPxSerr) & (1u << 11), 0u);
  EXPECT_EQ(Prdbc(0), 1024u) << "the first descriptor was filled";
  EXPECT_EQ(D2h(0, 0), 0) << "the command stopped: no ending FIS";
  EXPECT_EQ(PortRead(0, AhciHba::kPxCi), 1u);
  EXPECT_TRUE(StrictnessMentions("host-bus error"));
  uint64_t header = kCommandList;
  for (uint64_t address = FlatMemory::kBase; address < FlatMemory::kBase + FlatMemory::kSize; ++address) {
    bool data = address >= kData && address < kData + 1024;
    bool prdbc = address >= header + 4 && address < header + 8;
    if (!data && !prdbc) {
      ASSERT_EQ(*memory_.At(address), before[address - FlatMemory::kBase]) << std::hex << address;
    }
  }

  // A command list nobody mapped.
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  PortWrite(0, AhciHba::kPxCmd, 0);
  PortWrite(0, AhciHba::kPxClb, 0x2000);
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  EXPECT_EQ(PortRead(0, AhciHba::kPxTfd) & 0x80, 0x80u) << "BSY from the aborted command";
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre | AhciHba::kCmdClo);
  PortWrite(0, AhciHba::kPxIs, 0xFFFFFFFF);
  Issue(0);
  clock_.Advance(kLong);
  EXPECT_NE(PortRead(0, AhciHba::kPxIs) & AhciHba::kIsHbfs, 0u);
  EXPECT_TRUE(StrictnessMentions("command header read at 0x2000"));
}

TEST_F(HbaSimTest, WriteOneToClearAndWriteOneToSetRegisters) {
  Make({.ports_implemented = 0b11});
  hba_->Attach(0, std::make_unique<sim::AtaDisk>());
  BringUp(0);

  // PxSACT / PxCI: nothing taken while ST is clear.
  PortWrite(0, AhciHba::kPxCi, 1);
  EXPECT_EQ(PortRead(0, AhciHba::kPxCi), 0u);
  EXPECT_TRUE(StrictnessMentions("PxCI 0x1 set while ST is clear"));
  hba_->ClearStrictnessErrors();

  // With ST set, ones set bits and zeros leave them; clearing ST clears them.
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre | AhciHba::kCmdSt);
  EXPECT_NE(PortRead(0, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u);
  PortWrite(0, AhciHba::kPxSact, 0b100);
  PortWrite(0, AhciHba::kPxSact, 0b001);
  PortWrite(0, AhciHba::kPxSact, 0);
  EXPECT_EQ(PortRead(0, AhciHba::kPxSact), 0b101u);
  // NCQ tags with no command behind them (PxCI 0) stay outstanding.
  clock_.Advance(kLong);
  EXPECT_EQ(PortRead(0, AhciHba::kPxSact), 0b101u);
  EXPECT_EQ(PortRead(0, AhciHba::kPxCi), 0u);
  EXPECT_EQ(hba_->CommandCount(0), 0u);
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  EXPECT_EQ(PortRead(0, AhciHba::kPxSact), 0u);
  EXPECT_EQ(PortRead(0, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u);

  // PxIS, PxSERR and IS: ones clear, zeros keep.
  PortWrite(0, AhciHba::kPxIe, AhciHba::kIsDhrs);
  Prepare(0, H2d(0xE7), {}, false);  // FLUSH CACHE: non-data
  Issue(0);
  clock_.Advance(kLong);
  EXPECT_EQ(PortRead(0, AhciHba::kPxIs) & AhciHba::kIsDhrs, AhciHba::kIsDhrs);
  EXPECT_EQ(hba_->Read32(AhciHba::kIs), 1u);
  PortWrite(0, AhciHba::kPxIs, 0);
  EXPECT_EQ(PortRead(0, AhciHba::kPxIs) & AhciHba::kIsDhrs, AhciHba::kIsDhrs);
  PortWrite(0, AhciHba::kPxIs, AhciHba::kIsDhrs);
  EXPECT_EQ(PortRead(0, AhciHba::kPxIs) & AhciHba::kIsDhrs, 0u);
  hba_->Write32(AhciHba::kIs, 0b10);
  EXPECT_EQ(hba_->Read32(AhciHba::kIs), 1u);
  hba_->Write32(AhciHba::kIs, 0b01);
  EXPECT_EQ(hba_->Read32(AhciHba::kIs), 0u);
  uint32_t serr = PortRead(0, AhciHba::kPxSerr);
  ASSERT_NE(serr, 0u);
  PortWrite(0, AhciHba::kPxSerr, 1u << 16);
  EXPECT_EQ(PortRead(0, AhciHba::kPxSerr), serr & ~(1u << 16));

  // ICC takes any write and reads 0; ATAPI/DLAE/ALPE read back.
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre | 0x10000000u | AhciHba::kCmdAtapi | AhciHba::kCmdDlae |
                                    AhciHba::kCmdAlpe);
  uint32_t cmd = PortRead(0, AhciHba::kPxCmd);
  EXPECT_EQ(cmd & 0xF0000000u, 0u);
  EXPECT_EQ(cmd & (AhciHba::kCmdAtapi | AhciHba::kCmdDlae | AhciHba::kCmdAlpe),
            AhciHba::kCmdAtapi | AhciHba::kCmdDlae | AhciHba::kCmdAlpe);
  EXPECT_TRUE(hba_->StrictnessErrors().empty()) << hba_->StrictnessErrors().front();
}

TEST_F(HbaSimTest, BusyDeviceHoldsCommandsUntilCommandListOverride) {
  Make();
  hba_->Attach(0, std::make_unique<sim::AtaDisk>(), {.bsy_stuck = true});
  BringUp(0);
  EXPECT_EQ(PortRead(0, AhciHba::kPxSig), 0x101u);
  EXPECT_EQ(PortRead(0, AhciHba::kPxTfd) & 0x80, 0x80u);

  Prepare(0, H2d(0xE7), {}, false);
  Issue(0);
  clock_.Advance(kLong);
  EXPECT_EQ(hba_->CommandCount(0), 0u) << "no command FIS goes to a busy device";
  EXPECT_TRUE(StrictnessMentions("ST set while PxTFD shows BSY"));

  // CLO is taken with ST clear; it clears BSY and then itself, and the
  // command issued after it goes out.
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre | AhciHba::kCmdClo);
  EXPECT_EQ(PortRead(0, AhciHba::kPxCmd) & AhciHba::kCmdClo, 0u);
  EXPECT_EQ(PortRead(0, AhciHba::kPxTfd) & 0x88, 0u);
  Issue(0);
  clock_.Advance(kLong);
  EXPECT_EQ(hba_->CommandCount(0), 1u);
  EXPECT_EQ(D2h(0, 2), 0x50);
}

// Setting ST is allowed only with FIS receive on, the engine's CR clear and
// the task file showing neither BSY nor DRQ (or a command list override
// done); a PxCMD write that keeps ST at 1 starts nothing and is none of these.
TEST_F(HbaSimTest, SettingStIsCheckedAgainstFreCrAndTheTaskFile) {
  Make();
  hba_->Attach(0, std::make_unique<sim::AtaDisk>(), {.cr_delay = 1000});
  hba_->Write32(AhciHba::kGhc, 1u << 31);
  PortWrite(0, AhciHba::kPxClb, static_cast<uint32_t>(kCommandList));
  PortWrite(0, AhciHba::kPxFb, static_cast<uint32_t>(kReceivedFis));

  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdSt);
  EXPECT_TRUE(StrictnessMentions("ST set while FRE is clear"));
  PortWrite(0, AhciHba::kPxCmd, 0);
  clock_.Advance(kLong);
  hba_->ClearStrictnessErrors();

  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  ASSERT_EQ(PortRead(0, AhciHba::kPxTfd) & 0x88, 0u) << "signature in";
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre | AhciHba::kCmdSt);
  clock_.Advance(kLong);
  ASSERT_NE(PortRead(0, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u);
  // Rewriting PxCMD with ST still 1 (ATAPI flipped) is no new start.
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre | AhciHba::kCmdSt | AhciHba::kCmdAtapi);
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre | AhciHba::kCmdSt);
  EXPECT_TRUE(hba_->StrictnessErrors().empty()) << hba_->StrictnessErrors().front();

  // ST cleared; CR takes 1000 ticks to follow. Setting ST again before then
  // is flagged, once CR is clear it is not.
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  ASSERT_NE(PortRead(0, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u);
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre | AhciHba::kCmdSt);
  EXPECT_TRUE(StrictnessMentions("ST set while CR is still set"));
  hba_->ClearStrictnessErrors();
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  clock_.Advance(kLong);
  ASSERT_EQ(PortRead(0, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u);
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre | AhciHba::kCmdSt);
  EXPECT_TRUE(hba_->StrictnessErrors().empty()) << hba_->StrictnessErrors().front();
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  clock_.Advance(kLong);

  // BSY in the task file: ST is flagged, unless a command list override
  // has cleared it first.
  hba_->Config(0).bsy_stuck = true;
  PortWrite(0, AhciHba::kPxCmd, 0);
  clock_.Advance(kLong);
  PortWrite(0, AhciHba::kPxSctl, 1);
  clock_.Advance(kLong);
  PortWrite(0, AhciHba::kPxSctl, 0);
  clock_.Advance(kLong);
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  ASSERT_EQ(PortRead(0, AhciHba::kPxTfd) & 0x80, 0x80u);
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre | AhciHba::kCmdSt);
  EXPECT_TRUE(StrictnessMentions("ST set while PxTFD shows BSY or DRQ"));
  hba_->ClearStrictnessErrors();
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  clock_.Advance(kLong);
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre | AhciHba::kCmdClo);
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre | AhciHba::kCmdSt);
  EXPECT_TRUE(hba_->StrictnessErrors().empty()) << hba_->StrictnessErrors().front();

  // An override that takes time: ST set before it is done says so.
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  clock_.Advance(kLong);
  PortWrite(0, AhciHba::kPxSctl, 1);
  clock_.Advance(kLong);
  PortWrite(0, AhciHba::kPxSctl, 0);
  clock_.Advance(kLong);
  ASSERT_EQ(PortRead(0, AhciHba::kPxTfd) & 0x80, 0x80u);
  hba_->Config(0).clo_delay = 1000;
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre | AhciHba::kCmdClo);
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre | AhciHba::kCmdSt);
  EXPECT_TRUE(StrictnessMentions("ST set before CLO has cleared"));
  EXPECT_FALSE(StrictnessMentions("ST set while PxTFD shows BSY or DRQ"));
}

// PxFBS: there only with CAP.FBSS; EN changes only while ST is 0 and resets
// with the HBA and the port; with EN on, the received-FIS area is 4 KiB and
// each port-multiplier port's FISes land in its own 256 bytes of it.
TEST_F(HbaSimTest, FisBasedSwitchingRegisterAndWhereFisesLand) {
  constexpr uint64_t kFbsArea = kReceivedFis + 0x1000;  // 4 KiB aligned
  static_assert(kFbsArea % 0x1000 == 0);

  Make();
  EXPECT_EQ(hba_->Read32(AhciHba::kCap) & (1u << 16), 0u);
  hba_->Write32(AhciHba::kGhc, 1u << 31);
  PortWrite(0, AhciHba::kPxFbs, AhciHba::kFbsEn);
  EXPECT_EQ(PortRead(0, AhciHba::kPxFbs), 0u) << "no FBS: reads 0, ignores writes";

  Make({.fbss = true});
  EXPECT_NE(hba_->Read32(AhciHba::kCap) & (1u << 16), 0u);
  hba_->Write32(AhciHba::kGhc, 1u << 31);
  EXPECT_EQ(PortRead(0, AhciHba::kPxFbs), 0x2000u) << "EN off, ADO 2";
  PortWrite(0, AhciHba::kPxFbs, AhciHba::kFbsEn | AhciHba::kFbsDec | AhciHba::kFbsSde | 3u << 8 | 0xF0000u);
  EXPECT_EQ(PortRead(0, AhciHba::kPxFbs), AhciHba::kFbsEn | 3u << 8 | 0x2000u)
      << "DEC done at once; SDE, ADO and DWE read-only";

  // FIS receive on a 256-byte aligned area with EN on.
  PortWrite(0, AhciHba::kPxClb, static_cast<uint32_t>(kCommandList));
  PortWrite(0, AhciHba::kPxFb, static_cast<uint32_t>(kReceivedFis + 0x100));
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  EXPECT_TRUE(StrictnessMentions("PxFB not 4 KiB aligned with FBS on"));
  PortWrite(0, AhciHba::kPxCmd, 0);
  hba_->ClearStrictnessErrors();

  // On a 4 KiB area: the signature (PM port 0) at offset 0, a command sent
  // to PM port 2 answered at 200h.
  hba_->Attach(0, std::make_unique<sim::AtaDisk>());
  std::memset(memory_.At(kFbsArea), 0, 0x1000);
  PortWrite(0, AhciHba::kPxFb, static_cast<uint32_t>(kFbsArea));
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  EXPECT_EQ(PortRead(0, AhciHba::kPxSig), 0x101u);
  EXPECT_EQ(memory_.At(kFbsArea + 0x40)[0], 0x34) << "signature FIS of PM port 0";
  memory_.At(kFbsArea + 0x40)[0] = 0;
  Prepare(0, H2d(0xE7), {}, false);
  memory_.SetWord(kCommandList, memory_.Word(kCommandList) | 2u << 12);  // header PMP 2
  std::memset(memory_.At(kFbsArea), 0, 0x1000);
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre | AhciHba::kCmdSt);
  PortWrite(0, AhciHba::kPxCi, 1);
  clock_.Advance(kLong);
  EXPECT_EQ(PortRead(0, AhciHba::kPxCi), 0u);
  EXPECT_EQ(memory_.At(kFbsArea + 0x240)[0], 0x34) << "D2H FIS of PM port 2 at PxFB + 200h + 40h";
  EXPECT_EQ(memory_.At(kFbsArea + 0x240)[1] & 0xF, 2);
  EXPECT_EQ(memory_.At(kFbsArea + 0x40)[0], 0) << "nothing at PM port 0's slot";

  // EN cannot change under a running engine; rewriting it unchanged is fine.
  PortWrite(0, AhciHba::kPxFbs, AhciHba::kFbsEn);
  EXPECT_TRUE(hba_->StrictnessErrors().empty()) << hba_->StrictnessErrors().front();
  PortWrite(0, AhciHba::kPxFbs, 0);
  EXPECT_TRUE(StrictnessMentions("PxFBS.EN changed while ST is set"));
  EXPECT_EQ(PortRead(0, AhciHba::kPxFbs) & AhciHba::kFbsEn, AhciHba::kFbsEn) << "the write changed nothing";
  hba_->ClearStrictnessErrors();

  // Engine off: EN off, then on again; a COMRESET and an HBA reset clear it.
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  PortWrite(0, AhciHba::kPxFbs, 0);
  EXPECT_EQ(PortRead(0, AhciHba::kPxFbs), 0x2000u);
  PortWrite(0, AhciHba::kPxFbs, AhciHba::kFbsEn);
  PortWrite(0, AhciHba::kPxCmd, 0);
  PortWrite(0, AhciHba::kPxSctl, 1);
  EXPECT_EQ(PortRead(0, AhciHba::kPxFbs) & AhciHba::kFbsEn, 0u) << "port reset";
  clock_.Advance(kLong);
  PortWrite(0, AhciHba::kPxSctl, 0);
  PortWrite(0, AhciHba::kPxFbs, AhciHba::kFbsEn);
  hba_->Write32(AhciHba::kGhc, (1u << 31) | 1);
  EXPECT_EQ(PortRead(0, AhciHba::kPxFbs) & AhciHba::kFbsEn, 0u) << "HBA reset";
  EXPECT_EQ(PortRead(0, AhciHba::kPxFb), kFbsArea);
  EXPECT_TRUE(hba_->StrictnessErrors().empty()) << hba_->StrictnessErrors().front();
}

// An engine told to stop (ST cleared) with a READ DMA EXT of 32 KiB in
// flight, four Data FISes 1000 ticks apart, the first one moved: without a
// wind-down the command ends at once; with one, CR stays set and data keeps
// moving (and the ending FIS comes) until the command ends or the wind-down
// is over; a COMRESET ends it at once.
TEST_F(HbaSimTest, EngineWindsDownAfterStIsCleared) {
  struct Case {
    const char* name;
    uint64_t wind_down;
    bool comreset;       // a port reset right after ST is cleared
    uint64_t moved;      // bytes in the buffer in the end
    bool cr_after_stop;  // CR still set right after the write that clears ST
    bool ended;          // the ending D2H FIS came
  } cases[] = {
      {"no wind-down", 0, false, 8192, false, false},
      {"longer than the command", kLong, false, 32768, true, true},
      {"shorter than the command", 1500, false, 16384, true, false},
      {"cut short by a COMRESET", kLong, true, 8192, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Reset();  // nothing of the last case's HBA stays due
    Make();
    hba_->Attach(0, std::make_unique<sim::AtaDisk>(), {.block_latency = 1000, .wind_down = c.wind_down});
    BringUp(0);
    Prepare(0, H2d(0x25, 0, 64), {{kData, 32768}}, false);
    Issue(0);
    clock_.Advance(sim::VirtualClock::Microseconds(50));
    ASSERT_EQ(hba_->BytesToHost(0), 8192u);
    PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
    EXPECT_EQ((PortRead(0, AhciHba::kPxCmd) & AhciHba::kCmdCr) != 0, c.cr_after_stop);
    EXPECT_EQ(PortRead(0, AhciHba::kPxCi), c.cr_after_stop ? 1u : 0u) << "PxCI clears as CR does";
    if (c.comreset) {
      PortWrite(0, AhciHba::kPxSctl, 1);
      EXPECT_EQ(PortRead(0, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u) << "the link is gone: no more data";
      clock_.Advance(sim::VirtualClock::Microseconds(1000));
      PortWrite(0, AhciHba::kPxSctl, 0);
    }
    clock_.Advance(kLong);
    EXPECT_EQ(hba_->BytesToHost(0), c.moved);
    EXPECT_EQ(Prdbc(0), c.moved);
    // The command's ending FIS has its I bit (a signature FIS, once the
    // link is back from the COMRESET, has not).
    EXPECT_EQ(D2h(0, 0) == 0x34 && (D2h(0, 1) & 0x40) != 0, c.ended);
    EXPECT_EQ(PortRead(0, AhciHba::kPxCmd) & (AhciHba::kCmdSt | AhciHba::kCmdCr), 0u);
    EXPECT_EQ(PortRead(0, AhciHba::kPxCi), 0u);
    EXPECT_FALSE(hba_->CommandInFlight(0));
    EXPECT_TRUE(hba_->StrictnessErrors().empty()) << hba_->StrictnessErrors().front();
  }
}

// Register accesses that take time: a command's ending FIS lands between
// two reads of PxCI with no timer read in between; without the step the
// clock stands still for ever.
TEST_F(HbaSimTest, RegisterAccessesMoveTheClockWithAccessStep) {
  for (uint64_t step : {0u, 40u}) {
    SCOPED_TRACE(step);
    clock_.Reset();
    Make({.access_step = step, .access_seed = 7});
    hba_->Attach(0, std::make_unique<sim::AtaDisk>());
    BringUp(0);
    Prepare(0, H2d(0xE7), {}, false);
    Issue(0);
    int reads = 0;
    while (reads < 100000 && PortRead(0, AhciHba::kPxCi) != 0) ++reads;
    if (step == 0) {
      EXPECT_EQ(reads, 100000);
      EXPECT_EQ(D2h(0, 0), 0);
    } else {
      // 50 us of command latency at 20 ticks a read on average.
      EXPECT_GT(reads, 3);
      EXPECT_LT(reads, 100);
      EXPECT_EQ(D2h(0, 0), 0x34);
    }
  }
}

// A COMRESET: while it is held and until the link is back, PxSSTS.DET reads
// 1 and PxTFD BSY; the link comes up after the port's delay, and the
// signature FIS (with FIS receive on) after its own delay.
TEST_F(HbaSimTest, LinkAndSignatureComeBackLateAfterAComreset) {
  constexpr uint64_t kLinkBack = 5000, kSignature = 3000;
  Make();
  hba_->Attach(0, std::make_unique<sim::AtaDisk>(),
               {.signature_delay = kSignature, .comreset_link_delay = kLinkBack});
  BringUp(0);
  clock_.Advance(kSignature);
  ASSERT_EQ(PortRead(0, AhciHba::kPxTfd) & 0xFF, 0x50u);
  PortWrite(0, AhciHba::kPxCmd, 0);
  PortWrite(0, AhciHba::kPxSctl, 1);
  clock_.Advance(sim::VirtualClock::Microseconds(1000));
  std::memset(memory_.At(kReceivedFis), 0, 0x100);
  PortWrite(0, AhciHba::kPxSctl, 0);
  PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdFre);
  struct Step {
    uint64_t advance;
    uint32_t det;
    uint32_t tfd;
    uint8_t fis;
  } steps[] = {{0, 1, 0x80, 0}, {kLinkBack - 1, 1, 0x80, 0}, {1, 3, 0x80, 0}, {kSignature - 1, 3, 0x80, 0},
               {1, 3, 0x50, 0x34}};
  for (const Step& step : steps) {
    clock_.Advance(step.advance);
    SCOPED_TRACE(clock_.Now());
    EXPECT_EQ(PortRead(0, AhciHba::kPxSsts) & 0xF, step.det);
    EXPECT_EQ(PortRead(0, AhciHba::kPxTfd) & 0xFF, step.tfd);
    EXPECT_EQ(D2h(0, 0), step.fis);
  }
  EXPECT_TRUE(hba_->StrictnessErrors().empty()) << hba_->StrictnessErrors().front();
}

// What an HBA reset takes from a port its owner set up: everything but the
// bases. With staggered spin-up the device has no link until SUD is set
// again; with cold presence detection POD clears too. A port frozen through
// the reset keeps CR.
TEST_F(HbaSimTest, HbaResetClearsWhatSoftwareSetOnEachPort) {
  struct Case {
    const char* name;
    bool sss, cpd, frozen;
  } cases[] = {
      {"plain", false, false, false},
      {"staggered spin-up", true, false, false},
      {"cold presence detection", false, true, false},
      {"CR frozen through the reset", false, false, true},
  };
  constexpr uint32_t kOwnerBits = (1u << 17) /*PMA*/ | AhciHba::kCmdAtapi | AhciHba::kCmdDlae | AhciHba::kCmdAlpe |
                                  (1u << 27) /*ASP*/;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Reset();
    Make({.sss = c.sss});
    hba_->Attach(0, std::make_unique<sim::AtaDisk>(),
                 {.cold_presence_detect = c.cpd, .frozen_through_hba_reset = c.frozen});
    hba_->Write32(AhciHba::kGhc, (1u << 31) | AhciHba::kGhcIe);
    PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdSud | AhciHba::kCmdPod);
    clock_.Advance(kLong);
    ASSERT_EQ(PortRead(0, AhciHba::kPxSsts) & 0xF, 3u);
    BringUp(0);
    PortWrite(0, AhciHba::kPxIe, 0x7FFFFFFF);
    PortWrite(0, AhciHba::kPxSctl, 0x320);
    PortWrite(0, AhciHba::kPxCmd, PortRead(0, AhciHba::kPxCmd) | kOwnerBits | AhciHba::kCmdSt);
    ASSERT_NE(PortRead(0, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u);
    hba_->Config(0).cr_frozen = c.frozen;

    hba_->Write32(AhciHba::kGhc, (1u << 31) | 1);
    clock_.Advance(kLong);
    const uint32_t cmd = PortRead(0, AhciHba::kPxCmd);
    EXPECT_EQ(hba_->Read32(AhciHba::kGhc) & AhciHba::kGhcIe, 0u);
    EXPECT_EQ(PortRead(0, AhciHba::kPxIe), 0u);
    EXPECT_EQ(PortRead(0, AhciHba::kPxSctl), 0u);
    EXPECT_EQ(cmd & (kOwnerBits | AhciHba::kCmdSt | AhciHba::kCmdFre), 0u);
    EXPECT_EQ((cmd & AhciHba::kCmdCr) != 0, c.frozen);
    EXPECT_EQ((cmd & AhciHba::kCmdSud) != 0, !c.sss) << "SUD reads 1 without staggered spin-up";
    EXPECT_EQ((cmd & AhciHba::kCmdPod) != 0, !c.cpd) << "POD reads 1 without cold presence detection";
    EXPECT_EQ(PortRead(0, AhciHba::kPxSsts) & 0xF, c.sss ? 0u : 3u);
    EXPECT_EQ(PortRead(0, AhciHba::kPxClb), kCommandList) << "the bases stay";
    if (c.sss) {
      hba_->Write32(AhciHba::kGhc, 1u << 31);
      PortWrite(0, AhciHba::kPxCmd, AhciHba::kCmdSud);
      clock_.Advance(kLong);
      EXPECT_EQ(PortRead(0, AhciHba::kPxSsts) & 0xF, 3u) << "spun up again";
    }
  }
}

}  // namespace
