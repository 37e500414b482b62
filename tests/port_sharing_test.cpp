// SPDX-License-Identifier: BSD-2-Clause-Patent
// Sharing a port with other firmware that programs it too. That firmware
// points the port at its own command list and received-FIS area and may
// leave FIS receive and the engine running between its commands, with its
// last command still laid out in slot 0. A request through the driver must
// never run that stale slot nor go through the other list, must return the
// right data, and must give the port back as it was found, so that the other
// firmware's next command works without setting the port up again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/callers.h"
#include "tests/support/passthru_fixture.h"
#include "tests/support/platform_rig.h"

namespace {

using sim::AhciHba;

constexpr unsigned kDiskPort = 0;
constexpr unsigned kCdPort = 2;
constexpr UINT64 kTimeout = 30000000;  // 3 s
constexpr uint32_t kCdBlock = sim::AtapiCdrom::kBlockSize;

// Other firmware on one port, in memory of its own: a command list, a
// received-FIS area, a command table with one PRD entry and a data buffer,
// programmed straight into the HBA.
class OtherFirmware {
 public:
  static constexpr uint64_t kList = 0x0000, kFis = 0x0400, kTable = 0x0800, kData = 0x1000;
  static constexpr uint64_t kDataBytes = 0x3000;
  // With FIS-based switching the received-FIS area is 4 KiB, 4 KiB aligned.
  static constexpr uint64_t kSwitchingFis = 0x4000;
  static constexpr UINTN kPages = 5;

  OtherFirmware(EFI_PCI_IO_PROTOCOL* pci, AhciHba& hba, unsigned port) : pci_(pci), hba_(hba), port_(port) {
    EXPECT_EQ(pci_->AllocateBuffer(pci_, AllocateAnyPages, EfiBootServicesData, kPages, &host_, 0), EFI_SUCCESS);
    std::memset(host_, 0, kPages * 4096);
    UINTN bytes = kPages * 4096;
    EFI_PHYSICAL_ADDRESS device = 0;
    EXPECT_EQ(pci_->Map(pci_, EfiPciIoOperationBusMasterCommonBuffer, host_, &bytes, &device, &mapping_),
              EFI_SUCCESS);
    device_ = device;
  }
  ~OtherFirmware() {
    pci_->Unmap(pci_, mapping_);
    pci_->FreeBuffer(pci_, kPages, host_);
  }

  // Points the resting port at its areas, then FIS receive on and, with
  // `start`, the engine, each awaited; `bits` are further PxCMD bits it sets.
  // With `switching`, FIS-based switching goes on first (PxFBS.EN).
  void TakePort(bool start, uint32_t bits = 0, bool switching = false) {
    switching_ = switching;
    Write(AhciHba::kPxClb, static_cast<uint32_t>(device_ + kList));
    Write(AhciHba::kPxClbu, static_cast<uint32_t>((device_ + kList) >> 32));
    Write(AhciHba::kPxFb, static_cast<uint32_t>(FisBase()));
    Write(AhciHba::kPxFbu, static_cast<uint32_t>(FisBase() >> 32));
    if (switching) Write(AhciHba::kPxFbs, AhciHba::kFbsEn);
    Write(AhciHba::kPxCmd, Cmd() | bits | AhciHba::kCmdFre);
    Await(AhciHba::kCmdFr);
    if (start) StartEngine();
  }
  void StartEngine() {
    Write(AhciHba::kPxCmd, Cmd() | AhciHba::kCmdSt);
    Await(AhciHba::kCmdCr);
  }
  // Engine off, then FIS receive off, each awaited: the port rests and its
  // bases may change.
  void BringToRest() {
    Write(AhciHba::kPxCmd, Cmd() & ~AhciHba::kCmdSt);
    Await(AhciHba::kCmdCr, false);
    Write(AhciHba::kPxCmd, Cmd() & ~AhciHba::kCmdFre);
    Await(AhciHba::kCmdFr, false);
  }

  // READ DMA EXT (25h) or WRITE DMA EXT (35h) of `sectors` at `lba` through
  // its buffer, laid out in slot 0.
  void LayDiskCommand(bool write, uint64_t lba, uint16_t sectors) {
    uint8_t fis[20] = {0x27, 0x80, static_cast<uint8_t>(write ? 0x35 : 0x25), 0};
    fis[4] = static_cast<uint8_t>(lba);
    fis[5] = static_cast<uint8_t>(lba >> 8);
    fis[6] = static_cast<uint8_t>(lba >> 16);
    fis[7] = 0x40;
    fis[8] = static_cast<uint8_t>(lba >> 24);
    fis[12] = static_cast<uint8_t>(sectors);
    fis[13] = static_cast<uint8_t>(sectors >> 8);
    Lay(fis, nullptr, write, sectors * 512u);
  }
  // A PACKET READ(10) of `blocks` at `lba`.
  void LayCdRead(uint32_t lba, uint16_t blocks) {
    uint8_t fis[20] = {0x27, 0x80, 0xA0, 0, 0, 0xFE, 0xFF, 0xE0};
    uint8_t cdb[16] = {0x28, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
                       static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0, 0,
                       static_cast<uint8_t>(blocks)};
    Lay(fis, cdb, false, blocks * kCdBlock);
  }

  // Sets PxCI bit 0 (and ST first, as its code does when it left the engine
  // off) and, with `wait`, lets virtual time run until the HBA clears it.
  // True when the command ended without a task-file error.
  bool Issue(bool wait = true) {
    if ((Cmd() & AhciHba::kCmdSt) == 0) StartEngine();
    Write(AhciHba::kPxCi, 1);
    if (!wait) return true;
    for (int i = 0; i < 10000 && hba_.PortRegister(port_, AhciHba::kPxCi) != 0; ++i) {
      sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
    }
    return hba_.PortRegister(port_, AhciHba::kPxCi) == 0 &&
           (hba_.PortRegister(port_, AhciHba::kPxIs) & AhciHba::kIsTfes) == 0;
  }

  uint8_t* Data() { return static_cast<uint8_t*>(host_) + kData; }
  uint64_t ListBase() const { return device_ + kList; }
  uint64_t FisBase() const { return device_ + (switching_ ? kSwitchingFis : kFis); }
  uint64_t TableBase() const { return device_ + kTable; }

 private:
  uint32_t Cmd() { return hba_.PortRegister(port_, AhciHba::kPxCmd); }
  void Write(uint32_t reg, uint32_t value) { hba_.Write32(AhciHba::PortOffset(port_, reg), value); }
  void Await(uint32_t bit, bool set = true) {
    for (int i = 0; i < 100 && ((Cmd() & bit) != 0) != set; ++i) {
      sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
    }
    ASSERT_EQ((Cmd() & bit) != 0, set);
  }
  void Lay(const uint8_t* fis, const uint8_t* cdb, bool write, uint32_t bytes) {
    auto* base = static_cast<uint8_t*>(host_);
    std::memset(base + kTable, 0, 0x90);
    std::memcpy(base + kTable, fis, 20);
    if (cdb != nullptr) std::memcpy(base + kTable + 0x40, cdb, 16);
    uint32_t prd[4] = {static_cast<uint32_t>(device_ + kData), static_cast<uint32_t>((device_ + kData) >> 32), 0,
                       bytes - 1};
    std::memcpy(base + kTable + 0x80, prd, sizeof(prd));
    uint32_t header[8] = {5u | (cdb != nullptr ? 1u << 5 : 0) | (write ? 1u << 6 : 0) | (1u << 16), 0,
                          static_cast<uint32_t>(device_ + kTable), static_cast<uint32_t>((device_ + kTable) >> 32)};
    std::memcpy(base + kList, header, sizeof(header));
  }

  EFI_PCI_IO_PROTOCOL* pci_;
  AhciHba& hba_;
  unsigned port_;
  VOID* host_ = nullptr;
  VOID* mapping_ = nullptr;
  uint64_t device_ = 0;
  bool switching_ = false;
};

// ST rises only over a present, working device: the link up and the
// device's signature in, whoever starts the engine.
class StartWatch {
 public:
  explicit StartWatch(AhciHba& hba) : hba_(hba) {
    hba_.on_write = [this](uint32_t offset, uint32_t& value) {
      if (offset < 0x100 || (offset - 0x100) % 0x80 != AhciHba::kPxCmd) return true;
      unsigned port = (offset - 0x100) / 0x80;
      if ((value & AhciHba::kCmdSt) == 0 || (hba_.PortRegister(port, AhciHba::kPxCmd) & AhciHba::kCmdSt) != 0) {
        return true;
      }
      if ((hba_.PortRegister(port, AhciHba::kPxSsts) & 0xF) != 3) ADD_FAILURE() << "ST set with the link down";
      if (hba_.PortRegister(port, AhciHba::kPxSig) == 0xFFFFFFFF) ADD_FAILURE() << "ST set before the signature";
      return true;
    };
  }
  ~StartWatch() { hba_.on_write = nullptr; }

 private:
  AhciHba& hba_;
};

// A port comes up again in order: spin-up and power-on (where they were
// set when the watch began) before the link's control, and FIS receive on
// a port whose link was up only once its link is back, since a device's
// FISes come over the link.
class LinkFirstWatch {
 public:
  explicit LinkFirstWatch(AhciHba& hba) : hba_(hba) {
    for (unsigned port = 0; port < 32; ++port) {
      if ((hba_.PortRegister(port, AhciHba::kPxSsts) & 0xF) == 3) link_up_ |= 1u << port;
      power_[port] = hba_.PortRegister(port, AhciHba::kPxCmd) & kPower;
    }
    hba_.on_write = [this](uint32_t offset, uint32_t& value) {
      if (offset < 0x100) return true;
      unsigned port = (offset - 0x100) / 0x80;
      uint32_t reg = (offset - 0x100) % 0x80;
      uint32_t cmd = hba_.PortRegister(port, AhciHba::kPxCmd);
      if (reg == AhciHba::kPxSctl && (power_[port] & ~cmd) != 0) {
        ADD_FAILURE() << "port " << port << "'s PxSCTL written before its spin-up and power-on";
      }
      if (reg == AhciHba::kPxCmd && (link_up_ & (1u << port)) != 0 && (value & AhciHba::kCmdFre) != 0 &&
          (cmd & AhciHba::kCmdFre) == 0 && (hba_.PortRegister(port, AhciHba::kPxSsts) & 0xF) != 3) {
        ADD_FAILURE() << "FIS receive on with port " << port << "'s link down";
      }
      return true;
    };
  }
  ~LinkFirstWatch() { hba_.on_write = nullptr; }

 private:
  static constexpr uint32_t kPower = AhciHba::kCmdSud | (1u << 2);  // SUD, POD
  AhciHba& hba_;
  uint32_t link_up_ = 0;
  uint32_t power_[32] = {};
};

enum class Left {
  FisReceiveOnly,
  StaleRead,
  StaleWrite,
  AtapiStaleRead,
  CommandOutstanding,
  NcqTagOutstanding,
  EngineSlowToStop,
  FisReceiveSlowToStop,
};

struct SharingCase {
  const char* name;
  Left left;
};

class PortSharingBase : public passthrutest::PassThruHbaFixture {
 public:
  static constexpr uint32_t kWatched =
      AhciHba::kCmdSt | AhciHba::kCmdFre | AhciHba::kCmdFr | AhciHba::kCmdCr | AhciHba::kCmdAtapi | AhciHba::kCmdDlae;

 protected:

  uint64_t Base(unsigned port, uint32_t low, uint32_t high) {
    return hba_->PortRegister(port, low) | static_cast<uint64_t>(hba_->PortRegister(port, high)) << 32;
  }

  // One READ DMA EXT of disk LBA `lba` through the ATA pass-thru.
  EFI_STATUS DriverDiskRead(uint64_t lba, std::vector<uint8_t>& data, EFI_ATA_STATUS_BLOCK& asb,
                            UINT64 timeout = kTimeout) {
    return DriverDiskRead(kDiskPort, lba, data, asb, timeout);
  }
  EFI_STATUS DriverDiskRead(unsigned port, uint64_t lba, std::vector<uint8_t>& data, EFI_ATA_STATUS_BLOCK& asb,
                            UINT64 timeout = kTimeout) {
    data.assign(512, 0xCC);
    EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(0x25, lba, 1);
    EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
    packet.Asb = &asb;
    packet.Acb = &acb;
    packet.Timeout = timeout;
    packet.InDataBuffer = data.data();
    packet.InTransferLength = 512;
    packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN;
    packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES;
    return Ata()->PassThru(Ata(), static_cast<UINT16>(port), 0, &packet, nullptr);
  }

  // One disk read that leaves the port held: its engine takes 2 s to stop,
  // longer than the request's waits (Timeout 10000), so the driver keeps
  // the port on its areas rather than move the bases under a running engine.
  void ReadLeavingPortHeld(unsigned port, uint64_t lba, std::vector<uint8_t>& data) {
    hba_->on_command = [this](unsigned on, const sim::AtaCommand&) {
      hba_->Config(on).cr_delay = sim::VirtualClock::Microseconds(2000000);
      hba_->on_command = nullptr;
    };
    EFI_ATA_STATUS_BLOCK asb{};
    EXPECT_EQ(DriverDiskRead(port, lba, data, asb, 10000), EFI_SUCCESS);
    EXPECT_EQ(Base(port, AhciHba::kPxClb, AhciHba::kPxClbu), PortListDevice(&context_.DmaAreas, port))
        << "bases changed under a running engine";
  }
  // The 2 s pass: the held ports' engines have stopped, and stop at once
  // from now on.
  void LetEnginesStop(std::initializer_list<unsigned> ports) {
    sim::Clock().Advance(sim::VirtualClock::Microseconds(2000000));
    for (unsigned port : ports) hba_->Config(port).cr_delay = 0;
  }

  // One READ(10) of CD block `lba` through the extended SCSI pass-thru.
  EFI_STATUS DriverCdRead(uint32_t lba, std::vector<uint8_t>& data) {
    data.assign(kCdBlock, 0xCC);
    return callers::Scsi(Scsi(), kCdPort, callers::Read10(lba, 1), data.data(), kCdBlock).status;
  }

  // The owner has seen and cleared everything on its port: PxSERR (and
  // with it PxIS.PCS and PRCS), PxIS and the port's bit in IS.
  void ClearStatus(unsigned port) {
    hba_->Write32(AhciHba::PortOffset(port, AhciHba::kPxSerr), 0xFFFFFFFF);
    hba_->Write32(AhciHba::PortOffset(port, AhciHba::kPxIs), 0xFFFFFFFF);
    hba_->Write32(AhciHba::kIs, 1u << port);
    ASSERT_EQ(hba_->PortRegister(port, AhciHba::kPxIs), 0u);
  }

  // The owner's interrupts on (every PxIE bit it may set, and GHC.IE), with
  // nothing pending yet.
  static constexpr uint32_t kEnables = 0x7DC0007Fu;
  void ArmInterrupts(unsigned port) {
    hba_->Write32(AhciHba::PortOffset(port, AhciHba::kPxIe), kEnables);
    hba_->Write32(AhciHba::kGhc, hba_->Peek(AhciHba::kGhc) | AhciHba::kGhcIe);
    ClearStatus(port);
  }

  // The disk port as its owner left it (its bases and `cmd_due` in the
  // watched PxCMD bits), and the owner's next command through its own list
  // reads the right sector.
  void ExpectOwnersPort(unsigned port, OtherFirmware& owner, uint32_t cmd_due, sim::AtaDisk* disk) {
    EXPECT_EQ(Base(port, AhciHba::kPxClb, AhciHba::kPxClbu), owner.ListBase());
    EXPECT_EQ(Base(port, AhciHba::kPxFb, AhciHba::kPxFbu), owner.FisBase());
    EXPECT_EQ(hba_->PortRegister(port, AhciHba::kPxCmd) & kWatched, cmd_due);
    owner.LayDiskCommand(false, 5, 1);
    ASSERT_TRUE(owner.Issue());
    EXPECT_EQ(std::vector<uint8_t>(owner.Data(), owner.Data() + 512), DiskSector(disk, 5));
  }

  static std::vector<uint8_t> DiskSector(sim::AtaDisk* disk, uint64_t lba) {
    return std::vector<uint8_t>(disk->Image().begin() + lba * 512, disk->Image().begin() + (lba + 1) * 512);
  }
  static std::vector<uint8_t> CdBlock(sim::AtapiCdrom* cd, uint64_t lba) {
    return std::vector<uint8_t>(cd->Image().begin() + lba * kCdBlock, cd->Image().begin() + (lba + 1) * kCdBlock);
  }
};

class PortSharing : public PortSharingBase, public ::testing::WithParamInterface<SharingCase> {
 protected:
  bool OnCd() const { return GetParam().left == Left::AtapiStaleRead; }
  unsigned PortUnderTest() const { return OnCd() ? kCdPort : kDiskPort; }
};

using PortSharingRefusal = passthrutest::PassThruHbaFixture;
using PortSharingLater = PortSharingBase;

TEST_P(PortSharing, TheDriversRequestGoesThroughItsOwnListAndThePortIsGivenBackAsFound) {
  const Left left = GetParam().left;
  sim::AtaDisk* disk = AttachDisk(kDiskPort);
  sim::AtapiCdrom* cd = AttachCdrom(kCdPort);
  const unsigned port = PortUnderTest();
  OtherFirmware other(PciIo(), *hba_, port);

  // The other firmware takes the port and runs a command of its own, which
  // stays in its slot 0.
  const bool start = left != Left::FisReceiveOnly;
  // On the CD port it marks the device ATAPI but keeps the drive LED off (DLAE
  // clear), which the driver's packet commands set.
  other.TakePort(start, OnCd() ? AhciHba::kCmdAtapi : 0);
  constexpr uint64_t kStaleLba = 1;
  if (OnCd()) {
    other.LayCdRead(kStaleLba, 1);
  } else if (left == Left::StaleWrite) {
    std::memset(other.Data(), 0x5A, 512);
    other.LayDiskCommand(true, kStaleLba, 1);
  } else {
    other.LayDiskCommand(false, kStaleLba, 1);
  }
  if (left != Left::FisReceiveOnly) {
    ASSERT_TRUE(other.Issue());
  }
  // Its buffer is put to other use: a replay of the stale slot would show.
  std::memset(other.Data(), 0xE7, OtherFirmware::kDataBytes);
  const std::vector<uint8_t> disk_before = disk->Image();
  if (left == Left::CommandOutstanding) {
    hba_->Config(port).completion_delay = sim::VirtualClock::Microseconds(50000);
    other.LayDiskCommand(false, 2, 1);
    other.Issue(false);
    sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
  }
  if (left == Left::NcqTagOutstanding) {
    // A queued command's tag, its PxCI bit already cleared by the HBA.
    hba_->Write32(AhciHba::PortOffset(port, AhciHba::kPxSact), 1u << 3);
  }
  // CR takes longer than AHCI's 0.5 s to follow ST.
  if (left == Left::EngineSlowToStop) hba_->Config(port).cr_delay = sim::VirtualClock::Microseconds(2000000);
  // FR takes longer than AHCI's 0.5 s to follow FRE.
  if (left == Left::FisReceiveSlowToStop) hba_->Config(port).fr_delay = sim::VirtualClock::Microseconds(600000);
  const bool outstanding = left == Left::CommandOutstanding || left == Left::NcqTagOutstanding;
  const bool refused = left == Left::EngineSlowToStop || left == Left::FisReceiveSlowToStop;

  const uint32_t cmd_found = hba_->PortRegister(port, AhciHba::kPxCmd) & kWatched;
  const uint64_t clb_found = Base(port, AhciHba::kPxClb, AhciHba::kPxClbu);
  const uint64_t fb_found = Base(port, AhciHba::kPxFb, AhciHba::kPxFbu);
  ASSERT_EQ(clb_found, other.ListBase());
  ASSERT_EQ(fb_found, other.FisBase());
  const uint64_t commands_before = CommandsOn(port);
  const uint64_t writes_before = pci_.MmioWrites();

  // The driver's request.
  std::vector<uint8_t> data;
  EFI_ATA_STATUS_BLOCK asb;
  std::memset(&asb, 0xCC, sizeof(asb));
  const uint64_t lba = 3;
  pci_.SetMmioLogging(true);
  EFI_STATUS status = OnCd() ? DriverCdRead(static_cast<uint32_t>(lba), data) : DriverDiskRead(lba, data, asb);
  pci_.SetMmioLogging(false);
  const bool tfd_read = std::any_of(pci_.MmioLog().begin(), pci_.MmioLog().end(), [port](const auto& access) {
    return !access.write && access.offset == AhciHba::PortOffset(port, AhciHba::kPxTfd);
  });
  pci_.ClearMmioLog();

  if (outstanding) {
    EXPECT_EQ(status, EFI_NOT_READY);
    EXPECT_EQ(pci_.MmioWrites(), writes_before) << "a register was written";
    EXPECT_EQ(CommandsOn(port), commands_before);
    // Nothing was asked of the device: no status, not even the task file's.
    EXPECT_FALSE(tfd_read);
    EXPECT_EQ(asb.AsbStatus, 0);
    EXPECT_EQ(asb.AsbError, 0);
  } else if (refused) {
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    EXPECT_EQ(CommandsOn(port), commands_before);
    // No FIS of the request: the status block shows the task file.
    EXPECT_EQ(asb.AsbStatus, hba_->PortRegister(port, AhciHba::kPxTfd) & 0xFF);
    EXPECT_NE(asb.AsbStatus, 0);
  }
  switch (left) {
    case Left::CommandOutstanding:
    case Left::NcqTagOutstanding:
    case Left::EngineSlowToStop:
    case Left::FisReceiveSlowToStop:
      break;
    default:
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(data, OnCd() ? CdBlock(cd, lba) : DiskSector(disk, lba));
      if (!OnCd()) {
        EXPECT_EQ(asb.AsbStatus, 0x50);
      }
      // Exactly one command ran, the driver's, from the driver's own table.
      EXPECT_EQ(CommandsOn(port), commands_before + 1);
      ASSERT_TRUE(hba_->LastCommand(port).has_value());
      EXPECT_EQ(hba_->LastCommand(port)->ctba, context_.DmaAreas.CommandTableDevice);
      break;
  }
  // No stale slot ran: the other firmware's buffer (unless its own command
  // is still filling it) and the disk are as they were.
  if (left != Left::CommandOutstanding) {
    EXPECT_EQ(std::vector<uint8_t>(other.Data(), other.Data() + OtherFirmware::kDataBytes),
              std::vector<uint8_t>(OtherFirmware::kDataBytes, 0xE7));
  }
  EXPECT_TRUE(disk->Image() == disk_before) << "the disk's data changed";

  // The port as the other firmware left it; but an engine whose CR did not
  // clear may not be started again (ST is for an engine at rest): its ST
  // stays clear.
  const uint32_t cmd_due = left == Left::EngineSlowToStop ? cmd_found & ~AhciHba::kCmdSt : cmd_found;
  EXPECT_EQ(hba_->PortRegister(port, AhciHba::kPxCmd) & kWatched, cmd_due);
  EXPECT_EQ(Base(port, AhciHba::kPxClb, AhciHba::kPxClbu), clb_found);
  EXPECT_EQ(Base(port, AhciHba::kPxFb, AhciHba::kPxFbu), fb_found);

  // Its next command, through its own list, without setting the port up again.
  if (left == Left::CommandOutstanding) {
    for (int i = 0; i < 1000 && hba_->PortRegister(port, AhciHba::kPxCi) != 0; ++i) {
      sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
    }
    EXPECT_EQ(hba_->PortRegister(port, AhciHba::kPxCi), 0u);
    EXPECT_EQ(std::vector<uint8_t>(other.Data(), other.Data() + 512), DiskSector(disk, 2));
  }
  if (left == Left::EngineSlowToStop) {
    // Once its engine has stopped after all, the owner starts it again.
    sim::Clock().Advance(sim::VirtualClock::Microseconds(2000000));
    ASSERT_EQ(hba_->PortRegister(port, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u);
    hba_->Config(port).cr_delay = 0;
  }
  if (left == Left::FisReceiveSlowToStop) hba_->Config(port).fr_delay = 0;
  if (left == Left::NcqTagOutstanding) {
    // Its queued command ends: the HBA clears the tag.
    hba_->Write32(AhciHba::PortOffset(port, AhciHba::kPxCmd),
                  hba_->PortRegister(port, AhciHba::kPxCmd) & ~AhciHba::kCmdSt);
    for (int i = 0; i < 100 && (hba_->PortRegister(port, AhciHba::kPxCmd) & AhciHba::kCmdCr) != 0; ++i) {
      sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
    }
  }
  const uint64_t next_lba = 5;
  if (OnCd()) {
    other.LayCdRead(next_lba, 1);
  } else {
    other.LayDiskCommand(false, next_lba, 1);
  }
  const uint64_t commands_mid = CommandsOn(port);
  ASSERT_TRUE(other.Issue());
  EXPECT_EQ(CommandsOn(port), commands_mid + 1);
  EXPECT_EQ(hba_->LastCommand(port)->ctba, other.TableBase());
  if (OnCd()) {
    EXPECT_EQ(std::vector<uint8_t>(other.Data(), other.Data() + kCdBlock), CdBlock(cd, next_lba));
  } else {
    EXPECT_EQ(std::vector<uint8_t>(other.Data(), other.Data() + 512), DiskSector(disk, next_lba));
  }

  // And the driver's requests between two of its commands again, on both
  // protocols, the other port at rest on the driver's own areas.
  if (!outstanding && !refused) {
    const uint32_t cmd_now = hba_->PortRegister(port, AhciHba::kPxCmd) & kWatched;
    EXPECT_EQ(DriverDiskRead(7, data, asb), EFI_SUCCESS);
    EXPECT_EQ(data, DiskSector(disk, 7));
    EXPECT_EQ(DriverCdRead(7, data), EFI_SUCCESS);
    EXPECT_EQ(data, CdBlock(cd, 7));
    EXPECT_EQ(hba_->PortRegister(port, AhciHba::kPxCmd) & kWatched, cmd_now);
    ASSERT_TRUE(other.Issue());
  }
}

// Requests refused before any command is sent touch no register, so a port
// someone else left running keeps its bases and its engine.
TEST_F(PortSharingRefusal, ARequestThatSendsNoCommandTouchesNoRegister) {
  sim::AtaDisk* disk = AttachDisk(kDiskPort);
  AttachCdrom(kCdPort);
  OtherFirmware disk_owner(PciIo(), *hba_, kDiskPort);
  OtherFirmware cd_owner(PciIo(), *hba_, kCdPort);
  disk_owner.TakePort(true);
  cd_owner.TakePort(true, AhciHba::kCmdAtapi);
  const uint32_t disk_cmd = hba_->PortRegister(kDiskPort, AhciHba::kPxCmd);
  const uint32_t cd_cmd = hba_->PortRegister(kCdPort, AhciHba::kPxCmd);

  struct Refusal {
    const char* what;
    UINT8 protocol;
    UINT32 length;
    bool map_fails;
    EFI_STATUS want;
  };
  const Refusal refusals[] = {
      {"a Protocol value not served", EFI_ATA_PASS_THRU_PROTOCOL_DEVICE_DIAGNOSTIC, 0, false, EFI_UNSUPPORTED},
      {"an odd length", EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 511, false, EFI_BAD_BUFFER_SIZE},
      {"a buffer that cannot be mapped", EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 512, true, EFI_BAD_BUFFER_SIZE},
  };
  std::vector<uint8_t> data(512, 0xCC);
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(0x25, 0, 1);
    EFI_ATA_STATUS_BLOCK asb{};
    EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
    packet.Asb = &asb;
    packet.Acb = &acb;
    packet.Timeout = kTimeout;
    packet.InDataBuffer = data.data();
    packet.InTransferLength = r.length;
    packet.Protocol = r.protocol;
    packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES;
    if (r.map_fails) pci_.FailMapAt(1);
    const uint64_t accesses = MmioAccesses();
    EXPECT_EQ(Ata()->PassThru(Ata(), kDiskPort, 0, &packet, nullptr), r.want);
    EXPECT_EQ(MmioAccesses(), accesses);
  }
  {
    SCOPED_TRACE("a SCSI buffer that cannot be mapped");
    std::vector<uint8_t> block(kCdBlock);
    pci_.FailMapAt(1);
    const uint64_t accesses = MmioAccesses();
    EXPECT_EQ(callers::Scsi(Scsi(), kCdPort, callers::Read10(0, 1), block.data(), kCdBlock).status,
              EFI_BAD_BUFFER_SIZE);
    EXPECT_EQ(MmioAccesses(), accesses);
  }
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxCmd), disk_cmd);
  EXPECT_EQ(hba_->PortRegister(kCdPort, AhciHba::kPxCmd), cd_cmd);
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxClb), static_cast<uint32_t>(disk_owner.ListBase()));
  EXPECT_EQ(hba_->PortRegister(kCdPort, AhciHba::kPxFb), static_cast<uint32_t>(cd_owner.FisBase()));

  // The owner's next command still runs through its own list.
  disk_owner.LayDiskCommand(false, 4, 1);
  ASSERT_TRUE(disk_owner.Issue());
  EXPECT_TRUE(std::equal(disk->Image().begin() + 4 * 512, disk->Image().begin() + 5 * 512, disk_owner.Data()));
}

// A borrowed port whose engine takes 2 s to stop after the driver's command
// (a 1 ms request) cannot be given back: it keeps the driver's bases. Once
// it has stopped, the next request gives it its owner's bases, FIS receive
// and engine back, as they were before the first.
TEST_F(PortSharingLater, APortThatRestsOnlyLaterIsGivenBackAsItsOwnerLeftIt) {
  sim::AtaDisk* disk = AttachDisk(kDiskPort);
  OtherFirmware other(PciIo(), *hba_, kDiskPort);
  other.TakePort(true);
  other.LayDiskCommand(false, 1, 1);
  ASSERT_TRUE(other.Issue());
  const uint32_t cmd_found = hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & kWatched;

  std::vector<uint8_t> data;
  ReadLeavingPortHeld(kDiskPort, 3, data);
  EXPECT_EQ(data, DiskSector(disk, 3));
  ASSERT_NE(hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u);

  LetEnginesStop({kDiskPort});
  EFI_ATA_STATUS_BLOCK asb{};
  EXPECT_EQ(DriverDiskRead(4, data, asb), EFI_SUCCESS);
  EXPECT_EQ(data, DiskSector(disk, 4));
  ExpectOwnersPort(kDiskPort, other, cmd_found, disk);
}

// A request whose port would not rest afterwards leaves it on the driver's
// bases. Stop brings it to rest at last with an HBA reset, and gives the
// port the bases it held before the request. The reset leaves every port's
// bases alone but stops FIS receive and clears the interrupt enables: other
// firmware's ports get their enables and FIS receive back, and GHC.IE too.
// No engine is started again: the reset has reset every device.
TEST(PortSharingAtStop, TheLastResortHbaResetGivesOtherFirmwareItsPortsBack) {
  rig::Platform p(6);
  rig::Controller& c = p.AddController({.ports_implemented = 0b111, .command_slots = 8});
  c.hba.Attach(0, std::make_unique<sim::AtaDisk>());
  c.hba.Attach(1, std::make_unique<sim::AtaDisk>());
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  auto bases = [&c](unsigned port) {
    return std::pair<uint64_t, uint64_t>(
        c.hba.PortRegister(port, AhciHba::kPxClb) | uint64_t{c.hba.PortRegister(port, AhciHba::kPxClbu)} << 32,
        c.hba.PortRegister(port, AhciHba::kPxFb) | uint64_t{c.hba.PortRegister(port, AhciHba::kPxFbu)} << 32);
  };
  {
    // Other firmware takes both resting ports: port 0 at rest on its areas,
    // port 1 with FIS receive and an interrupt enable on; and GHC.IE.
    OtherFirmware owner0(c.pci.Protocol(), c.hba, 0);
    OtherFirmware owner1(c.pci.Protocol(), c.hba, 1);
    owner0.TakePort(false);
    owner0.BringToRest();
    owner1.TakePort(false);
    c.hba.Write32(AhciHba::PortOffset(1, AhciHba::kPxIe), 1u << 0);
    c.hba.Write32(AhciHba::kGhc, c.hba.Peek(AhciHba::kGhc) | (1u << 1));

    // Port 0's engine freezes on the driver's READ DMA EXT.
    c.hba.on_command = [&c](unsigned port, const sim::AtaCommand& command) {
      if (port == 0 && command.Command() == 0x25) c.hba.Config(0).cr_frozen = true;
    };
    std::vector<uint8_t> data(4096);
    EXPECT_EQ(callers::Ata(c.Ata(p.fw), 0,
                           {EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 0x25, 0, 8, data.data(), nullptr, 4096},
                           callers::DeviceRegister::kLbaBit),
              EFI_SUCCESS);
    ASSERT_NE(c.hba.PortRegister(0, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u);
    EXPECT_NE(bases(0).first, owner0.ListBase()) << "bases changed under a running engine";

    {
      LinkFirstWatch watch(c.hba);
      EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
    }
    EXPECT_EQ(c.hba.ResetCount(), 2u) << "Start's reset and Stop's last resort";
    EXPECT_NE(c.hba.Peek(AhciHba::kGhc) & (1u << 31), 0u) << "GHC.AE after the reset";
    EXPECT_NE(c.hba.Peek(AhciHba::kGhc) & (1u << 1), 0u) << "GHC.IE after the reset";
    EXPECT_EQ(bases(0), std::make_pair(owner0.ListBase(), owner0.FisBase()));
    EXPECT_EQ(bases(1), std::make_pair(owner1.ListBase(), owner1.FisBase()));
    EXPECT_EQ(c.hba.PortRegister(0, AhciHba::kPxCmd) & PortSharingBase::kWatched, 0u);
    EXPECT_EQ(c.hba.PortRegister(1, AhciHba::kPxCmd) & PortSharingBase::kWatched, AhciHba::kCmdFre | AhciHba::kCmdFr);
    EXPECT_EQ(c.hba.PortRegister(1, AhciHba::kPxIe), 1u << 0);

    owner1.BringToRest();
  }
  rig::ExpectClean(p, c);
  for (const std::string& error : c.hba.StrictnessErrors()) ADD_FAILURE() << "HBA: " << error;
}

// Two ports of other firmware whose engines each take 2 s to stop after the
// driver's command: both are held at once, each with a record of its own,
// and each gets its own owner's bases and engine back once it rests.
TEST_F(PortSharingLater, TwoHeldPortsEachGetTheirOwnOwnersPortBack) {
  sim::AtaDisk* disk0 = AttachDisk(0);
  sim::AtaDisk* disk1 = AttachDisk(1);
  OtherFirmware owner0(PciIo(), *hba_, 0);
  OtherFirmware owner1(PciIo(), *hba_, 1);
  owner0.TakePort(true);
  owner1.TakePort(true);
  const uint32_t cmd_found = hba_->PortRegister(0, AhciHba::kPxCmd) & kWatched;
  ASSERT_EQ(hba_->PortRegister(1, AhciHba::kPxCmd) & kWatched, cmd_found);

  std::vector<uint8_t> data;
  for (unsigned port : {0u, 1u}) ReadLeavingPortHeld(port, 3, data);
  LetEnginesStop({0, 1});
  EFI_ATA_STATUS_BLOCK asb{};

  // The later port first: the first port's record must have survived it.
  for (unsigned port : {1u, 0u}) {
    SCOPED_TRACE(port);
    OtherFirmware& owner = port == 0 ? owner0 : owner1;
    EXPECT_EQ(DriverDiskRead(port, 4, data, asb), EFI_SUCCESS);
    EXPECT_EQ(data, DiskSector(port == 0 ? disk0 : disk1, 4));
    ExpectOwnersPort(port, owner, cmd_found, port == 0 ? disk0 : disk1);
  }
}

// A held port rests, then its owner sets it up anew on other areas (B),
// the AHCI way: the record of the old areas (A) is stale and must not be
// put back, neither by the next request nor by Stop, whether the owner
// left B at rest or running; nor the interrupt enables it had on A, where
// it has set enables of its own on B.
enum class OnB { AtRest, FisReceiveOnly, Running };

struct RepointCase {
  const char* name;
  OnB left;      // how the owner leaves the port on B
  bool by_stop;  // the record meets Stop rather than a request
};

class PortSharingRepointed : public PortSharingBase, public ::testing::WithParamInterface<RepointCase> {};

TEST_P(PortSharingRepointed, AnOwnerThatSetsItsPortUpAnewKeepsItsNewAreas) {
  const RepointCase& c = GetParam();
  sim::AtaDisk* disk = AttachDisk(kDiskPort);
  OtherFirmware first(PciIo(), *hba_, kDiskPort);
  OtherFirmware second(PciIo(), *hba_, kDiskPort);
  first.TakePort(true);
  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxIe), 1u << 0);
  std::vector<uint8_t> data;
  ReadLeavingPortHeld(kDiskPort, 3, data);
  LetEnginesStop({kDiskPort});

  second.BringToRest();
  second.TakePort(c.left == OnB::Running);
  if (c.left == OnB::AtRest) second.BringToRest();
  constexpr uint32_t kOwnEnables = 0x7DC0007Fu;
  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxIe), kOwnEnables);
  const uint32_t cmd_set = hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & kWatched;

  if (c.by_stop) {
    EXPECT_TRUE(QuiesceControllerPorts(&context_));
  } else {
    EFI_ATA_STATUS_BLOCK asb{};
    EXPECT_EQ(DriverDiskRead(kDiskPort, 4, data, asb), EFI_SUCCESS);
    EXPECT_EQ(data, DiskSector(disk, 4));
  }
  EXPECT_EQ(Base(kDiskPort, AhciHba::kPxClb, AhciHba::kPxClbu), second.ListBase());
  EXPECT_EQ(Base(kDiskPort, AhciHba::kPxFb, AhciHba::kPxFbu), second.FisBase());
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & kWatched, cmd_set);
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxIe), kOwnEnables);
  if (c.left != OnB::Running) second.TakePort(true);
  second.LayDiskCommand(false, 5, 1);
  ASSERT_TRUE(second.Issue());
  EXPECT_EQ(std::vector<uint8_t>(second.Data(), second.Data() + 512), DiskSector(disk, 5));
  second.BringToRest();
}

INSTANTIATE_TEST_SUITE_P(Owner, PortSharingRepointed,
                         ::testing::Values(RepointCase{"AtRestThenRequest", OnB::AtRest, false},
                                           RepointCase{"FisReceiveOnlyThenRequest", OnB::FisReceiveOnly, false},
                                           RepointCase{"RunningThenRequest", OnB::Running, false},
                                           RepointCase{"AtRestThenStop", OnB::AtRest, true},
                                           RepointCase{"FisReceiveOnlyThenStop", OnB::FisReceiveOnly, true},
                                           RepointCase{"RunningThenStop", OnB::Running, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A held port that comes to rest on its own gets its owner's bases back at
// Stop, with no request in between.
TEST_F(PortSharingLater, AHeldPortThatRestsGetsItsBasesBackAtStop) {
  AttachDisk(kDiskPort);
  OtherFirmware owner(PciIo(), *hba_, kDiskPort);
  owner.TakePort(false);
  owner.BringToRest();
  std::vector<uint8_t> data;
  ReadLeavingPortHeld(kDiskPort, 3, data);
  LetEnginesStop({kDiskPort});
  EXPECT_EQ(Base(kDiskPort, AhciHba::kPxClb, AhciHba::kPxClbu), PortListDevice(&context_.DmaAreas, kDiskPort));
  EXPECT_TRUE(QuiesceControllerPorts(&context_));
  EXPECT_EQ(Base(kDiskPort, AhciHba::kPxClb, AhciHba::kPxClbu), owner.ListBase());
  EXPECT_EQ(Base(kDiskPort, AhciHba::kPxFb, AhciHba::kPxFbu), owner.FisBase());
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & kWatched, 0u);
}

// The owner left its engine running; the driver's request times out with
// the device still busy. AHCI allows ST only over a device at rest: the
// driver resets the device its command left busy, and the owner's engine
// goes back on once the device's signature has come, with or without a
// command list override (which is never used to start over a busy device).
struct BusyCase {
  const char* name;
  bool sclo;
};

class PortSharingBusy : public PortSharingBase, public ::testing::WithParamInterface<BusyCase> {
 protected:
  sim::AhciHbaConfig HbaConfig() const override { return {.ports_implemented = 0xFF, .sclo = GetParam().sclo}; }
};

TEST_P(PortSharingBusy, TheEngineGoesBackOverTheDeviceOnceItIsReset) {
  AttachDisk(kDiskPort);
  OtherFirmware owner(PciIo(), *hba_, kDiskPort);
  owner.TakePort(true);
  const uint32_t cmd_found = hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & kWatched;
  hba_->Config(kDiskPort).completion_delay = sim::VirtualClock::Microseconds(1000000);
  std::vector<uint8_t> data;
  EFI_ATA_STATUS_BLOCK asb{};
  EXPECT_EQ(DriverDiskRead(kDiskPort, 3, data, asb, 10000), EFI_TIMEOUT);
  hba_->Config(kDiskPort).completion_delay = 0;
  EXPECT_EQ(Base(kDiskPort, AhciHba::kPxClb, AhciHba::kPxClbu), owner.ListBase());
  EXPECT_EQ(Base(kDiskPort, AhciHba::kPxFb, AhciHba::kPxFbu), owner.FisBase());
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & kWatched, cmd_found);
  // Strictness errors (ST over BSY) fail the test in the fixture's TearDown.
}

INSTANTIATE_TEST_SUITE_P(Hba, PortSharingBusy,
                         ::testing::Values(BusyCase{"WithCommandListOverride", true},
                                           BusyCase{"WithoutCommandListOverride", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// FIS-based switching on a port other firmware left running: the HBA would
// post the device's FISes at an offset into a 4 KiB area, which the
// driver's 256-byte slot is not. It goes off while the driver holds the
// port (the HBA takes it only while ST is clear) and comes back after.
class PortSharingSwitching : public PortSharingBase {
 protected:
  sim::AhciHbaConfig HbaConfig() const override { return {.ports_implemented = 0xFF, .fbss = true}; }
};

TEST_F(PortSharingSwitching, SwitchingIsOffWhileTheDriverHoldsThePortAndBackAfter) {
  // Port 1: the driver's slot there lies 256 bytes into its area.
  constexpr unsigned kPort = 1;
  sim::AtaDisk* disk = AttachDisk(kPort);
  OtherFirmware owner(PciIo(), *hba_, kPort);
  owner.TakePort(true, 0, true);
  const uint32_t cmd_found = hba_->PortRegister(kPort, AhciHba::kPxCmd) & kWatched;
  uint32_t switching_seen = ~0u;
  hba_->on_command = [&](unsigned port, const sim::AtaCommand&) {
    switching_seen = hba_->PortRegister(port, AhciHba::kPxFbs) & AhciHba::kFbsEn;
  };
  std::vector<uint8_t> data;
  EFI_ATA_STATUS_BLOCK asb{};
  EXPECT_EQ(DriverDiskRead(kPort, 3, data, asb), EFI_SUCCESS);
  hba_->on_command = nullptr;
  EXPECT_EQ(data, DiskSector(disk, 3));
  EXPECT_EQ(switching_seen, 0u) << "the driver's command ran with switching on";
  EXPECT_EQ(hba_->PortRegister(kPort, AhciHba::kPxFbs) & AhciHba::kFbsEn, AhciHba::kFbsEn);
  ExpectOwnersPort(kPort, owner, cmd_found, disk);
}

// A held port on which someone turns switching on over the driver's areas
// once it rests: the driver's next command there still runs with it off.
TEST_F(PortSharingSwitching, SwitchingTurnedOnOverAHeldPortGoesOffForTheNextCommand) {
  constexpr unsigned kPort = 1;
  sim::AtaDisk* disk = AttachDisk(kPort);
  OtherFirmware owner(PciIo(), *hba_, kPort);
  owner.TakePort(true, 0, true);
  std::vector<uint8_t> data;
  ReadLeavingPortHeld(kPort, 3, data);
  LetEnginesStop({kPort});
  ASSERT_EQ(Base(kPort, AhciHba::kPxClb, AhciHba::kPxClbu), PortListDevice(&context_.DmaAreas, kPort));
  hba_->Write32(AhciHba::PortOffset(kPort, AhciHba::kPxFbs), AhciHba::kFbsEn);
  EFI_ATA_STATUS_BLOCK asb{};
  EXPECT_EQ(DriverDiskRead(kPort, 4, data, asb), EFI_SUCCESS);
  EXPECT_EQ(data, DiskSector(disk, 4));
  // Strictness errors (FIS receive over the 256-byte slot with switching
  // on) fail the test in the fixture's TearDown.
}

// A CD port whose owner's engine will not stop: the SCSI request never
// reaches the device. That is the host's refusal, not the device's answer:
// no CHECK CONDITION (which would send the caller to REQUEST SENSE, refused
// the same way), but HostAdapterStatus OTHER.
TEST_F(PortSharingLater, APortThatWillNotRestIsTheHostsRefusalOnScsi) {
  AttachCdrom(kCdPort);
  OtherFirmware owner(PciIo(), *hba_, kCdPort);
  owner.TakePort(true, AhciHba::kCmdAtapi);
  hba_->Config(kCdPort).cr_frozen = true;
  std::vector<uint8_t> block(kCdBlock);
  for (std::vector<UINT8> cdb : {callers::Read10(0, 1), std::vector<UINT8>{0x03, 0, 0, 0, 18, 0}}) {
    callers::ScsiResult r = callers::Scsi(Scsi(), kCdPort, cdb, block.data(), cdb[0] == 0x03 ? 18 : kCdBlock);
    EXPECT_EQ(r.status, EFI_DEVICE_ERROR);
    EXPECT_EQ(r.packet.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
    EXPECT_EQ(r.packet.HostAdapterStatus, EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OTHER);
  }
}

// A CD port held after a read whose engine was slow to stop, still winding
// down at the next request: that request is refused by the host, as on a
// first borrowing (HostAdapterStatus OTHER, no CHECK CONDITION), and the
// refusal does not colour the request after it, once the port rests.
TEST_F(PortSharingLater, AScsiRequestRefusedOnAHeldPortIsTheHostsAndLeavesNoTrace) {
  sim::AtapiCdrom* cd = AttachCdrom(kCdPort);
  OtherFirmware owner(PciIo(), *hba_, kCdPort);
  owner.TakePort(true, AhciHba::kCmdAtapi);
  hba_->on_command = [this](unsigned on, const sim::AtaCommand&) {
    hba_->Config(on).cr_delay = sim::VirtualClock::Microseconds(2000000);
    hba_->on_command = nullptr;
  };
  // Its engine takes 2 s to stop, longer than the request's waits.
  std::vector<uint8_t> data(kCdBlock);
  ASSERT_EQ(callers::Scsi(Scsi(), kCdPort, callers::Read10(1, 1), data.data(), kCdBlock, 10000).status, EFI_SUCCESS);
  ASSERT_EQ(Base(kCdPort, AhciHba::kPxClb, AhciHba::kPxClbu), PortListDevice(&context_.DmaAreas, kCdPort));
  callers::ScsiResult refused = callers::Scsi(Scsi(), kCdPort, callers::Read10(2, 1), data.data(), kCdBlock);
  EXPECT_EQ(refused.status, EFI_DEVICE_ERROR);
  EXPECT_EQ(refused.packet.HostAdapterStatus, EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OTHER);
  EXPECT_EQ(refused.packet.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
  LetEnginesStop({kCdPort});
  callers::ScsiResult next = callers::Scsi(Scsi(), kCdPort, callers::Read10(2, 1), data.data(), kCdBlock);
  EXPECT_EQ(next.status, EFI_SUCCESS);
  EXPECT_EQ(next.packet.HostAdapterStatus, EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK);
  EXPECT_EQ(next.packet.TargetStatus, EFI_EXT_SCSI_STATUS_TARGET_GOOD);
  EXPECT_EQ(data, CdBlock(cd, 2));
}

// An owner that left its engine on with FIS receive off, which AHCI
// forbids: the driver gives back neither, and never sets ST without FRE.
TEST_F(PortSharingLater, AnEngineLeftOnWithoutFisReceiveIsNotStartedAgainWithoutIt) {
  sim::AtaDisk* disk = AttachDisk(kDiskPort);
  OtherFirmware owner(PciIo(), *hba_, kDiskPort);
  owner.TakePort(true);
  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxCmd),
                hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & ~AhciHba::kCmdFre);
  hba_->ClearStrictnessErrors();
  ASSERT_NE(hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & AhciHba::kCmdSt, 0u);
  StartWatch watch(*hba_);
  std::vector<uint8_t> data;
  EFI_ATA_STATUS_BLOCK asb{};
  EXPECT_EQ(DriverDiskRead(3, data, asb), EFI_SUCCESS);
  EXPECT_EQ(data, DiskSector(disk, 3));
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & (AhciHba::kCmdSt | AhciHba::kCmdFre), 0u);
}

// An owner that left its port at rest with FIS-based switching on gets it
// back on; the driver's command ran with it off.
TEST_F(PortSharingSwitching, SwitchingComesBackOnAPortLeftAtRestWithItOn) {
  constexpr unsigned kPort = 1;
  sim::AtaDisk* disk = AttachDisk(kPort);
  OtherFirmware owner(PciIo(), *hba_, kPort);
  owner.TakePort(false, 0, true);
  owner.BringToRest();
  ASSERT_EQ(hba_->PortRegister(kPort, AhciHba::kPxFbs) & AhciHba::kFbsEn, AhciHba::kFbsEn);
  std::vector<uint8_t> data;
  EFI_ATA_STATUS_BLOCK asb{};
  EXPECT_EQ(DriverDiskRead(kPort, 3, data, asb), EFI_SUCCESS);
  EXPECT_EQ(data, DiskSector(disk, 3));
  EXPECT_EQ(hba_->PortRegister(kPort, AhciHba::kPxFbs) & AhciHba::kFbsEn, AhciHba::kFbsEn);
  EXPECT_EQ(hba_->PortRegister(kPort, AhciHba::kPxCmd) & kWatched, 0u);
}

// ------------------------------------------------------------------ after a port reset

struct ResetCase {
  const char* name;
  bool sclo;
  bool owner;  // other firmware's running port; else the driver's own
};

// The engine of the driver's command stops only once a COMRESET frees it:
// the port is reset, and the device's link comes back 5 ms later, its
// signature 2 ms after that. The driver's next command must not take that
// signature for its ending (the read would succeed with the buffer
// untouched), and an owner's engine must not be started over the
// resetting device (a command list override would let it).
class PortSharingAfterReset : public PortSharingBase, public ::testing::WithParamInterface<ResetCase> {
 protected:
  sim::AhciHbaConfig HbaConfig() const override { return {.ports_implemented = 0xFF, .sclo = GetParam().sclo}; }
};

TEST_P(PortSharingAfterReset, NoSignatureIsTakenForAnEndingAndNoEngineStartsOverIt) {
  sim::PortConfig slow_link;
  slow_link.comreset_link_delay = sim::VirtualClock::Microseconds(5000);
  slow_link.signature_delay = sim::VirtualClock::Microseconds(2000);
  sim::AtaDisk* disk = AttachDisk(kDiskPort, {}, slow_link);
  OtherFirmware owner(PciIo(), *hba_, kDiskPort);
  if (GetParam().owner) owner.TakePort(true);
  const uint32_t cmd_found = hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & kWatched;
  StartWatch watch(*hba_);

  hba_->on_command = [this](unsigned port, const sim::AtaCommand&) {
    hba_->Config(port).cr_needs_comreset = true;
    hba_->on_command = nullptr;
  };
  // The owner has cleared its status.
  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxSerr), 0xFFFFFFFF);
  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxIs), 0xFFFFFFFF);
  const uint32_t pending = hba_->PortRegister(kDiskPort, AhciHba::kPxIs);
  std::vector<uint8_t> data;
  EFI_ATA_STATUS_BLOCK asb{};
  EXPECT_EQ(DriverDiskRead(3, data, asb), EFI_SUCCESS);
  EXPECT_EQ(data, DiskSector(disk, 3));
  if (GetParam().owner) {
    // The link change of the driver's port reset is none of the owner's:
    // PxIS as pending before (PCS and PRCS clear only with PxSERR).
    EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxIs), pending);
    ExpectOwnersPort(kDiskPort, owner, cmd_found, disk);
  }

  // On the driver's own port, straight after a reset of its own: a Timeout
  // shorter than the link's return runs out with nothing issued; the next
  // waits for the signature.
  hba_->Config(kDiskPort).cr_needs_comreset = false;
  if (GetParam().owner) return;
  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxSctl), 1);
  sim::Clock().Advance(sim::VirtualClock::Microseconds(1000));
  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxSctl), 0);
  const uint64_t commands = CommandsOn(kDiskPort);
  EXPECT_EQ(DriverDiskRead(4, data, asb, 10000), EFI_TIMEOUT);
  EXPECT_EQ(data, std::vector<uint8_t>(512, 0xCC));
  EXPECT_EQ(CommandsOn(kDiskPort), commands);
  EXPECT_EQ(DriverDiskRead(4, data, asb), EFI_SUCCESS);
  EXPECT_EQ(data, DiskSector(disk, 4));
  EXPECT_EQ(asb.AsbStatus, 0x50);
}

INSTANTIATE_TEST_SUITE_P(Hba, PortSharingAfterReset,
                         ::testing::Values(ResetCase{"DriversPortWithCommandListOverride", true, false},
                                           ResetCase{"DriversPortWithoutCommandListOverride", false, false},
                                           ResetCase{"OwnersPortWithCommandListOverride", true, true},
                                           ResetCase{"OwnersPortWithoutCommandListOverride", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ one base moved

// A held port rests; its owner then moves one base only (its received-FIS
// area to a 4 KiB one, say, to turn switching on; or its command list).
// Each base is judged on its own: the moved one stays the owner's new
// value, the one still on the driver's area goes back to what the owner
// had, whether a request or Stop meets the port next.
struct MovedCase {
  const char* name;
  bool fis;       // the received-FIS base moved; else the command list
  bool by_stop;
  bool restarts;  // the owner turns FIS receive back on after moving it
};

class PortSharingOneBaseMoved : public PortSharingBase, public ::testing::WithParamInterface<MovedCase> {};

TEST_P(PortSharingOneBaseMoved, TheMovedBaseStaysAndTheOtherGoesBack) {
  const MovedCase& c = GetParam();
  sim::AtaDisk* disk = AttachDisk(kDiskPort);
  OtherFirmware owner(PciIo(), *hba_, kDiskPort);
  OtherFirmware moved(PciIo(), *hba_, kDiskPort);  // the new area's memory
  owner.TakePort(true);
  constexpr uint32_t kEnables = 1u << 0;
  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxIe), kEnables);
  std::vector<uint8_t> data;
  ReadLeavingPortHeld(kDiskPort, 3, data);
  LetEnginesStop({kDiskPort});
  owner.BringToRest();
  const uint64_t new_base = c.fis ? moved.FisBase() : moved.ListBase();
  const uint32_t low = c.fis ? AhciHba::kPxFb : AhciHba::kPxClb;
  hba_->Write32(AhciHba::PortOffset(kDiskPort, low), static_cast<uint32_t>(new_base));
  hba_->Write32(AhciHba::PortOffset(kDiskPort, low + 4), static_cast<uint32_t>(new_base >> 32));
  if (c.restarts) {
    hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxCmd),
                  hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) | AhciHba::kCmdFre);
    sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
  }

  if (c.by_stop) {
    EXPECT_TRUE(QuiesceControllerPorts(&context_));
  } else {
    EFI_ATA_STATUS_BLOCK asb{};
    EXPECT_EQ(DriverDiskRead(4, data, asb), EFI_SUCCESS);
    EXPECT_EQ(data, DiskSector(disk, 4));
  }
  EXPECT_EQ(Base(kDiskPort, AhciHba::kPxFb, AhciHba::kPxFbu), c.fis ? new_base : owner.FisBase());
  EXPECT_EQ(Base(kDiskPort, AhciHba::kPxClb, AhciHba::kPxClbu), c.fis ? owner.ListBase() : new_base);
  // The enables the driver turned off are still owed; FIS receive runs as
  // the owner had it.
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxIe), kEnables);
  const uint32_t fis_receive = AhciHba::kCmdFre | AhciHba::kCmdFr;
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & fis_receive, c.restarts ? fis_receive : 0u);
}

INSTANTIATE_TEST_SUITE_P(Owner, PortSharingOneBaseMoved,
                         ::testing::Values(MovedCase{"FisBaseThenRequest", true, false, false},
                                           MovedCase{"FisBaseThenStop", true, true, false},
                                           MovedCase{"ListBaseThenRequest", false, false, false},
                                           MovedCase{"ListBaseThenStop", false, true, false},
                                           MovedCase{"FisBaseFisReceiveOnThenRequest", true, false, true},
                                           MovedCase{"FisBaseFisReceiveOnThenStop", true, true, true},
                                           MovedCase{"ListBaseFisReceiveOnThenStop", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A held port whose owner moved one base and runs the part of the port
// that uses the other (the driver's, still owed) when Stop comes: its
// engine on the driver's list, or FIS receive on the driver's FIS area, and
// that part freezes, through the HBA reset too. The owed base is never
// written under it: the port keeps the driver's area, which stays
// allocated.
class PortSharingOwedBaseFrozen : public PortSharingBase, public ::testing::WithParamInterface<bool> {};

TEST_P(PortSharingOwedBaseFrozen, TheOwedBaseIsNotWrittenUnderTheRunningPart) {
  const bool list_owed = GetParam();
  AttachDisk(kDiskPort);
  OtherFirmware owner(PciIo(), *hba_, kDiskPort);
  OtherFirmware moved(PciIo(), *hba_, kDiskPort);
  owner.TakePort(true);
  std::vector<uint8_t> data;
  ReadLeavingPortHeld(kDiskPort, 3, data);
  LetEnginesStop({kDiskPort});
  owner.BringToRest();
  const uint64_t new_base = list_owed ? moved.FisBase() : moved.ListBase();
  const uint32_t low = list_owed ? AhciHba::kPxFb : AhciHba::kPxClb;
  hba_->Write32(AhciHba::PortOffset(kDiskPort, low), static_cast<uint32_t>(new_base));
  hba_->Write32(AhciHba::PortOffset(kDiskPort, low + 4), static_cast<uint32_t>(new_base >> 32));
  const uint32_t run = list_owed ? AhciHba::kCmdFre | AhciHba::kCmdSt : AhciHba::kCmdFre;
  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxCmd), hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) | run);
  sim::Clock().Advance(sim::VirtualClock::Microseconds(1000));
  const uint32_t running = list_owed ? AhciHba::kCmdCr : AhciHba::kCmdFr;
  ASSERT_NE(hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & running, 0u);
  if (list_owed) {
    hba_->Config(kDiskPort).cr_frozen = true;
  } else {
    hba_->Config(kDiskPort).fr_frozen = true;
  }
  hba_->Config(kDiskPort).frozen_through_hba_reset = true;
  const uint64_t ours = list_owed ? PortListDevice(&context_.DmaAreas, kDiskPort)
                                  : context_.DmaAreas.ReceivedFisDevice + kDiskPort * 256u;

  EXPECT_FALSE(QuiesceControllerPorts(&context_)) << "a port still runs on the driver's areas";
  ASSERT_NE(hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & running, 0u) << "frozen through the HBA reset";
  const uint32_t owed_low = list_owed ? AhciHba::kPxClb : AhciHba::kPxFb;
  EXPECT_EQ(Base(kDiskPort, owed_low, owed_low + 4), ours);
  EXPECT_EQ(Base(kDiskPort, low, low + 4), new_base);
  for (const std::string& error : hba_->StrictnessErrors()) ADD_FAILURE() << "HBA: " << error;
}

INSTANTIATE_TEST_SUITE_P(Owner, PortSharingOwedBaseFrozen, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "ListOwed" : "FisAreaOwed"); });

// ------------------------------------------------------------------ the owner's interrupts

// Other firmware with its interrupts on (PxIE, GHC.IE) and a status bit of
// its own command still pending: the driver's command raises no interrupt
// (PxIE is off while it runs, and none of its status bits is left), and
// the owner's pending bit and its enables are as it left them.
struct InterruptCase {
  const char* name;
  bool enabled;  // the owner's PxIE
  bool pending;  // a bit of its last command still set in PxIS
};

class PortSharingInterrupts : public PortSharingBase, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(PortSharingInterrupts, TheOwnerGetsNoInterruptForTheDriversCommandAndKeepsItsOwn) {
  const InterruptCase& c = GetParam();
  sim::AtaDisk* disk = AttachDisk(kDiskPort);
  OtherFirmware owner(PciIo(), *hba_, kDiskPort);
  owner.TakePort(true);
  const uint32_t kEnables = c.enabled ? 0x7DC0007Fu : 0;
  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxIe), kEnables);
  hba_->Write32(AhciHba::kGhc, hba_->Peek(AhciHba::kGhc) | AhciHba::kGhcIe);
  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxIs), 0xFFFFFFFF);
  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxSerr), 0xFFFFFFFF);
  hba_->Write32(AhciHba::kIs, 0xFFFFFFFF);
  if (c.pending) {
    owner.LayDiskCommand(false, 5, 1);
    ASSERT_TRUE(owner.Issue());
  }
  const uint32_t pending = hba_->PortRegister(kDiskPort, AhciHba::kPxIs);
  ASSERT_EQ(pending != 0, c.pending);
  const uint32_t global_pending = hba_->Peek(AhciHba::kIs);

  uint32_t enables_seen = ~0u;
  uint32_t global_seen = ~0u;
  hba_->on_command = [&](unsigned port, const sim::AtaCommand&) {
    enables_seen = hba_->PortRegister(port, AhciHba::kPxIe);
    global_seen = hba_->Peek(AhciHba::kIs);
  };
  std::vector<uint8_t> data;
  EFI_ATA_STATUS_BLOCK asb{};
  EXPECT_EQ(DriverDiskRead(3, data, asb), EFI_SUCCESS);
  hba_->on_command = nullptr;
  EXPECT_EQ(data, DiskSector(disk, 3));
  EXPECT_EQ(enables_seen, 0u) << "the driver's command ran with the owner's interrupts on";
  EXPECT_EQ(global_seen, global_pending) << "the owner's pending bit in IS while the driver's command ran";
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxIs), pending);
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxIe), kEnables);
  EXPECT_EQ(hba_->Peek(AhciHba::kIs), global_pending);
  EXPECT_NE(hba_->Peek(AhciHba::kGhc) & AhciHba::kGhcIe, 0u);
}

INSTANTIATE_TEST_SUITE_P(Owner, PortSharingInterrupts,
                         ::testing::Values(InterruptCase{"EnabledWithStatusPending", true, true},
                                           InterruptCase{"EnabledNothingPending", true, false},
                                           InterruptCase{"DisabledWithStatusPending", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ a held port's list

// Port 0 is held after the driver's read (its engine slow to stop), still
// on the driver's list. The driver then writes a pattern to the disk on
// port 1. Once port 0's engine has stopped, its owner finds ST clear and
// does what it does after any stop of its own: starts the engine and issues
// slot 0 of what it takes for its own list. What runs is a NOP that the
// disk aborts: not the finished read again (into a buffer no longer
// mapped), and not port 1's write on port 0's disk.
TEST_F(PortSharingLater, NothingOfTheDriversRunsAgainOnAHeldPort) {
  sim::AtaDisk* disk0 = AttachDisk(0);
  sim::AtaDisk* disk1 = AttachDisk(1);
  OtherFirmware owner0(PciIo(), *hba_, 0);
  owner0.TakePort(true);
  const std::vector<uint8_t> disk0_before = disk0->Image();

  std::vector<uint8_t> data;
  ReadLeavingPortHeld(0, 3, data);
  ASSERT_NE(hba_->PortRegister(0, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u) << "port 0 is held";

  std::vector<uint8_t> pattern(512, 0xA5);
  EFI_ATA_COMMAND_BLOCK acb = enginetest::AtaBlock(0x35, 3, 1);
  EFI_ATA_STATUS_BLOCK asb{};
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Asb = &asb;
  packet.Acb = &acb;
  packet.Timeout = kTimeout;
  packet.OutDataBuffer = pattern.data();
  packet.OutTransferLength = 512;
  packet.Protocol = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT;
  packet.Length = EFI_ATA_PASS_THRU_LENGTH_BYTES;
  ASSERT_EQ(Ata()->PassThru(Ata(), 1, 0, &packet, nullptr), EFI_SUCCESS);
  ASSERT_EQ(DiskSector(disk1, 3), pattern);

  LetEnginesStop({0});
  ASSERT_EQ(hba_->PortRegister(0, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u) << "port 0 rests";
  std::vector<uint8_t> commands;
  hba_->on_command = [&](unsigned port, const sim::AtaCommand& command) {
    if (port == 0) commands.push_back(command.Command());
  };
  EXPECT_FALSE(owner0.Issue()) << "the disk aborts what slot 0 holds";
  hba_->on_command = nullptr;
  EXPECT_EQ(commands, std::vector<uint8_t>{0x00}) << "a NOP, nothing of the driver's";
  EXPECT_EQ(disk0->Image(), disk0_before) << "port 1's write ran on port 0's disk";
  EXPECT_TRUE(pci_.Errors().empty()) << pci_.Errors().front();
  EXPECT_EQ(pci_.HostBusErrors(), 0u) << "DMA outside a live mapping";
}

// The owner's interrupts around a port reset of the driver's: a command
// that never ends leaves its device busy, and the driver resets the port
// (COMRESET) once its engine is off. The link's return sets PxIS.PCS and
// PRCS: the owner's enables come back only once that is over and cleared,
// so it is never interrupted for the driver's work, whether it had left
// its port at rest, with FIS receive only, or running.
struct DriversResetCase {
  const char* name;
  bool fis_receive;
  bool engine;
  bool pending;
};

class PortSharingDriversReset : public PortSharingBase, public ::testing::WithParamInterface<DriversResetCase> {};

TEST_P(PortSharingDriversReset, TheOwnerGetsNoInterruptForTheLinkOfTheDriversReset) {
  const DriversResetCase& c = GetParam();
  sim::AtaDisk* disk = AttachDisk(kDiskPort);
  OtherFirmware owner(PciIo(), *hba_, kDiskPort);
  owner.TakePort(true);
  ArmInterrupts(kDiskPort);
  if (c.pending) {
    owner.LayDiskCommand(false, 5, 1);
    ASSERT_TRUE(owner.Issue());
  }
  if (!c.engine) {
    owner.BringToRest();
    if (c.fis_receive) owner.TakePort(false);
  }
  const uint32_t pending = hba_->PortRegister(kDiskPort, AhciHba::kPxIs);
  ASSERT_EQ(pending != 0, c.pending);
  const uint32_t global_pending = hba_->Peek(AhciHba::kIs);

  hba_->Config(kDiskPort).never_complete = true;
  std::vector<uint8_t> data;
  EFI_ATA_STATUS_BLOCK asb{};
  EXPECT_EQ(DriverDiskRead(3, data, asb, 10000), EFI_TIMEOUT);
  hba_->Config(kDiskPort).never_complete = false;
  ASSERT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxSsts) & 0xF, 3u) << "the link is back";
  // Whatever is left of the reset's link events happens now.
  sim::Clock().Advance(sim::VirtualClock::Microseconds(50000));
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxIs), pending);
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxSerr), 0u);
  EXPECT_EQ(hba_->Peek(AhciHba::kIs), global_pending);
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxIe), kEnables);
  // The device is back: the owner's next command reads its sector.
  if (!c.engine) owner.TakePort(true);
  owner.LayDiskCommand(false, 5, 1);
  ASSERT_TRUE(owner.Issue());
  EXPECT_EQ(std::vector<uint8_t>(owner.Data(), owner.Data() + 512), DiskSector(disk, 5));
}

INSTANTIATE_TEST_SUITE_P(Owner, PortSharingDriversReset,
                         ::testing::Values(DriversResetCase{"AtRest", false, false, false},
                                           DriversResetCase{"AtRestWithStatusPending", false, false, true},
                                           DriversResetCase{"FisReceiveOnly", true, false, false},
                                           DriversResetCase{"Running", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A held port whose owner turns its interrupts back on, bases untouched:
// the next request takes the port as the driver's leftover, and still runs
// its command with the owner's interrupts off; the owner has them back
// after, with nothing pending for the driver's work.
TEST_F(PortSharingLater, AHeldPortsOwnerTurnsItsInterruptsBackOn) {
  sim::AtaDisk* disk = AttachDisk(kDiskPort);
  OtherFirmware owner(PciIo(), *hba_, kDiskPort);
  owner.TakePort(true);
  ArmInterrupts(kDiskPort);
  std::vector<uint8_t> data;
  ReadLeavingPortHeld(kDiskPort, 3, data);
  ASSERT_NE(hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u) << "the port is held";
  ASSERT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxIe), 0u);
  // The command's ending status went as the port was held: an owner that
  // turns its interrupts on now is not interrupted for it.
  constexpr uint32_t kCommandEnding = 0x2F;  // DHRS, PSS, DSS, SDBS, DPS
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxIs) & kCommandEnding, 0u);
  LetEnginesStop({kDiskPort});

  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxIe), kEnables);
  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxIs), 0xFFFFFFFF);
  hba_->Write32(AhciHba::kIs, 0xFFFFFFFF);
  uint32_t enables_seen = ~0u;
  hba_->on_command = [&](unsigned port, const sim::AtaCommand&) {
    enables_seen = hba_->PortRegister(port, AhciHba::kPxIe);
  };
  EFI_ATA_STATUS_BLOCK asb{};
  EXPECT_EQ(DriverDiskRead(4, data, asb), EFI_SUCCESS);
  hba_->on_command = nullptr;
  EXPECT_EQ(data, DiskSector(disk, 4));
  EXPECT_EQ(enables_seen, 0u) << "the driver's command ran with the owner's interrupts on";
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxIe), kEnables);
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxIs), 0u);
  EXPECT_EQ(hba_->Peek(AhciHba::kIs), 0u);
}

// The owner has a link change of its own pending, unseen (its COMRESET:
// PxSERR.DIAG.N and X, so PxIS.PRCS and PCS, with its interrupts on), when
// the driver's command fails with a device error (PxIS.TFES). The status
// the driver's command set is cleared; the owner's link change stays
// pending, for it to see.
TEST_F(PortSharingLater, TheOwnersLinkChangeStaysPendingThroughAFailedCommand) {
  sim::AtaDisk* disk = AttachDisk(kDiskPort);
  OtherFirmware owner(PciIo(), *hba_, kDiskPort);
  owner.TakePort(true);
  ArmInterrupts(kDiskPort);
  owner.BringToRest();
  const uint32_t sctl = hba_->PortRegister(kDiskPort, AhciHba::kPxSctl);
  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxSctl), sctl | 1);
  sim::Clock().Advance(sim::VirtualClock::Microseconds(1000));
  hba_->Write32(AhciHba::PortOffset(kDiskPort, AhciHba::kPxSctl), sctl);
  sim::Clock().Advance(sim::VirtualClock::Microseconds(10000));
  owner.TakePort(true);
  const uint32_t serr_pending = hba_->PortRegister(kDiskPort, AhciHba::kPxSerr);
  ASSERT_EQ(serr_pending & ((1u << 16) | (1u << 26)), (1u << 16) | (1u << 26)) << "the owner's link change";
  const uint32_t is_pending = hba_->PortRegister(kDiskPort, AhciHba::kPxIs);

  disk->AddBadSector(3);
  std::vector<uint8_t> data;
  EFI_ATA_STATUS_BLOCK asb{};
  EXPECT_EQ(DriverDiskRead(3, data, asb), EFI_DEVICE_ERROR);
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxSerr), serr_pending);
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxIs), is_pending);
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxIe), kEnables);
}

// A held port (its owner had left FIS receive on, and its interrupts) whose
// engine stops at Stop only with a port reset: the owner gets its port
// back once that link is back, with no interrupt for it.
TEST_F(PortSharingLater, AHeldPortResetAtStopGivesItsOwnerNoInterrupt) {
  AttachDisk(kDiskPort);
  OtherFirmware owner(PciIo(), *hba_, kDiskPort);
  owner.TakePort(false);
  ArmInterrupts(kDiskPort);
  std::vector<uint8_t> data;
  ReadLeavingPortHeld(kDiskPort, 3, data);
  ASSERT_NE(hba_->PortRegister(kDiskPort, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u) << "the port is held";
  hba_->Config(kDiskPort).cr_needs_comreset = true;

  unsigned resets = 0;
  hba_->on_write = [&](uint32_t offset, uint32_t& value) {
    if (offset == AhciHba::PortOffset(kDiskPort, AhciHba::kPxSctl) && (value & 0xF) == 1) ++resets;
    return true;
  };
  EXPECT_TRUE(QuiesceControllerPorts(&context_));
  hba_->on_write = nullptr;
  ASSERT_EQ(resets, 1u) << "the engine stopped only with a port reset";
  EXPECT_EQ(Base(kDiskPort, AhciHba::kPxFb, AhciHba::kPxFbu), owner.FisBase());
  sim::Clock().Advance(sim::VirtualClock::Microseconds(50000));
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxIe), kEnables);
  EXPECT_EQ(hba_->PortRegister(kDiskPort, AhciHba::kPxIs), 0u);
  EXPECT_EQ(hba_->Peek(AhciHba::kIs) & (1u << kDiskPort), 0u);
}

// ------------------------------------------------------------------ Stop's last resort

// Port 0, the driver's, freezes on its command, so Stop resets the HBA.
// Port 1 is other firmware's with FIS receive on, its interrupt enables,
// link control (a speed limit), link power bits and, with staggered
// spin-up, SUD (and POD with cold presence detection), and FIS-based
// switching where the HBA has it; GHC.IE is on. Port 2's owner left it
// running and the driver holds it (its engine was slow to stop), now at
// rest. Port 3, above the ports the platform has the driver serve, is
// other firmware's with FIS receive and an interrupt enable on. The reset
// clears what the owners set: all of it comes back, FIS receive once the
// link is up, port 2's bases too. Where port 0 runs on through the reset,
// it alone keeps the driver's areas, which then stay allocated; the other
// ports get everything back all the same. An HBA whose reset clears the
// bases gets no FIS receive back (it would post at address 0).
struct LastResortCase {
  const char* name;
  bool sss;
  bool cpd;
  bool fbss;
  bool frozen_through_reset;
  bool reset_clears_bases;
  bool comreset_held = false;  // port 1's owner holds a COMRESET (PxSCTL.DET 1) as Stop comes
};

class PortSharingLastResort : public ::testing::TestWithParam<LastResortCase> {};

TEST_P(PortSharingLastResort, EveryPortButOneThatRunsOnGetsItsSetupBack) {
  const LastResortCase& lc = GetParam();
  rig::Platform p(3);
  rig::Controller& c = p.AddController({.ports_implemented = 0b1111,
                                        .command_slots = 8,
                                        .sss = lc.sss,
                                        .reset_clears_bases = lc.reset_clears_bases,
                                        .fbss = lc.fbss});
  for (unsigned port : {0u, 1u, 2u, 3u}) {
    // The links of ports 2 and 3 take 5 and 20 ms to come up after a reset.
    c.hba.Attach(port, std::make_unique<sim::AtaDisk>(),
                 {.link_delay = port == 2   ? sim::VirtualClock::Microseconds(5000)
                                : port == 3 ? sim::VirtualClock::Microseconds(20000)
                                            : 0,
                  .det_before_link = 1,
                  .cold_presence_detect = lc.cpd && port == 1});
  }
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  sim::AtaDisk* disk1 = c.hba.DeviceAs<sim::AtaDisk>(1);
  auto bases = [&c](unsigned port) {
    return std::pair<uint64_t, uint64_t>(
        c.hba.PortRegister(port, AhciHba::kPxClb) | uint64_t{c.hba.PortRegister(port, AhciHba::kPxClbu)} << 32,
        c.hba.PortRegister(port, AhciHba::kPxFb) | uint64_t{c.hba.PortRegister(port, AhciHba::kPxFbu)} << 32);
  };
  auto read = [&](unsigned port) {
    std::vector<uint8_t> data(512);
    return callers::Ata(c.Ata(p.fw), static_cast<UINT16>(port),
                        {EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 0x25, 0, 1, data.data(), nullptr, 512},
                        callers::DeviceRegister::kLbaBit);
  };
  const uint64_t pages = c.pci.PagesLive();
  {
    OtherFirmware owner1(c.pci.Protocol(), c.hba, 1);
    OtherFirmware owner2(c.pci.Protocol(), c.hba, 2);
    OtherFirmware owner3(c.pci.Protocol(), c.hba, 3);
    constexpr uint32_t kLinkControl = 0x320;  // Gen 2 at most, no partial or slumber
    constexpr uint32_t kLinkPower = AhciHba::kCmdAlpe | (1u << 27);
    owner1.TakePort(false, kLinkPower, lc.fbss);
    c.hba.Write32(AhciHba::PortOffset(1, AhciHba::kPxSctl), kLinkControl);
    c.hba.Write32(AhciHba::PortOffset(1, AhciHba::kPxIe), 1u << 0);
    c.hba.Write32(AhciHba::kGhc, c.hba.Peek(AhciHba::kGhc) | AhciHba::kGhcIe);
    const uint32_t cmd1 = c.hba.PortRegister(1, AhciHba::kPxCmd);
    ASSERT_EQ(cmd1 & AhciHba::kCmdSud, AhciHba::kCmdSud);
    owner2.TakePort(true);
    owner3.TakePort(false);
    c.hba.Write32(AhciHba::PortOffset(3, AhciHba::kPxIe), 1u << 5);

    // Port 2: the engine takes 5 s to stop after the driver's read, longer
    // than the request waits for it: the port is held, on the driver's
    // areas, until it rests.
    c.hba.on_command = [&c](unsigned port, const sim::AtaCommand&) {
      c.hba.Config(port).cr_delay = sim::VirtualClock::Microseconds(5000000);
    };
    EXPECT_EQ(read(2), EFI_SUCCESS);
    ASSERT_NE(c.hba.PortRegister(2, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u) << "port 2 is held";
    ASSERT_NE(bases(2).first, owner2.ListBase()) << "port 2 is held on the driver's list";
    sim::Clock().Advance(sim::VirtualClock::Microseconds(5000000));
    c.hba.Config(2).cr_delay = 0;
    ASSERT_EQ(c.hba.PortRegister(2, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u) << "port 2 rests";
    // Port 0: the engine freezes on the driver's read.
    c.hba.on_command = [&c](unsigned port, const sim::AtaCommand&) {
      if (port == 0) c.hba.Config(0).cr_frozen = true;
    };
    EXPECT_EQ(read(0), EFI_SUCCESS);
    c.hba.on_command = nullptr;
    c.hba.Config(0).frozen_through_hba_reset = lc.frozen_through_reset;

    if (lc.comreset_held) c.hba.Write32(AhciHba::PortOffset(1, AhciHba::kPxSctl), kLinkControl | 1);
    {
      LinkFirstWatch watch(c.hba);
      EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
    }
    // The reset has done the COMRESET the owner held: it is not put back,
    // and the link comes back.
    if (lc.comreset_held) sim::Clock().Advance(sim::VirtualClock::Microseconds(20000));
    EXPECT_EQ(c.hba.ResetCount(), 2u) << "Start's reset and Stop's last resort";
    EXPECT_NE(c.hba.Peek(AhciHba::kGhc) & AhciHba::kGhcIe, 0u) << "GHC.IE after the reset";
    constexpr uint32_t kIcc = 0xFu << 28;
    const uint32_t fis_receive = AhciHba::kCmdFre | AhciHba::kCmdFr;
    const uint32_t cmd1_due = lc.reset_clears_bases ? cmd1 & ~fis_receive : cmd1;
    EXPECT_EQ(c.hba.PortRegister(1, AhciHba::kPxCmd) & ~kIcc, cmd1_due & ~kIcc);
    EXPECT_EQ(c.hba.PortRegister(1, AhciHba::kPxSctl), kLinkControl);
    EXPECT_EQ(c.hba.PortRegister(1, AhciHba::kPxIe), 1u << 0);
    EXPECT_EQ(c.hba.PortRegister(1, AhciHba::kPxFbs) & AhciHba::kFbsEn, lc.fbss ? AhciHba::kFbsEn : 0u);
    EXPECT_EQ(c.hba.PortRegister(1, AhciHba::kPxSsts) & 0xF, 3u) << "port 1's link";
    EXPECT_EQ(c.hba.PortRegister(2, AhciHba::kPxCmd) & AhciHba::kCmdSt, 0u) << "no engine over a reset device";
    EXPECT_EQ(c.hba.PortRegister(3, AhciHba::kPxCmd) & fis_receive, lc.reset_clears_bases ? 0u : fis_receive);
    EXPECT_EQ(c.hba.PortRegister(3, AhciHba::kPxIe), 1u << 5);
    // No owner is interrupted for the reset: its links' events are over and
    // their status cleared before the enables and GHC.IE came back.
    sim::Clock().Advance(sim::VirtualClock::Microseconds(50000));
    for (unsigned port : {1u, 2u, 3u}) {
      EXPECT_EQ(c.hba.PortRegister(port, AhciHba::kPxIs) & c.hba.PortRegister(port, AhciHba::kPxIe), 0u)
          << "port " << port;
    }
    EXPECT_EQ(c.hba.Peek(AhciHba::kIs) & 0b1110u, 0u);
    if (lc.frozen_through_reset) {
      EXPECT_NE(c.hba.PortRegister(0, AhciHba::kPxCmd) & AhciHba::kCmdCr, 0u);
    }
    if (!lc.reset_clears_bases) {
      EXPECT_EQ(bases(1), std::make_pair(owner1.ListBase(), owner1.FisBase()));
      EXPECT_EQ(bases(2), std::make_pair(owner2.ListBase(), owner2.FisBase()));
      EXPECT_EQ(bases(3), std::make_pair(owner3.ListBase(), owner3.FisBase()));
      // The owner's next command runs on its own list, once it has the
      // controller's decoding back on.
      EFI_PCI_IO_PROTOCOL* pci = c.pci.Protocol();
      ASSERT_EQ(pci->Attributes(pci, EfiPciIoAttributeOperationEnable,
                                EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr),
                EFI_SUCCESS);
      owner1.LayDiskCommand(false, 5, 1);
      ASSERT_TRUE(owner1.Issue());
      EXPECT_EQ(std::vector<uint8_t>(owner1.Data(), owner1.Data() + 512),
                std::vector<uint8_t>(disk1->Image().begin() + 5 * 512, disk1->Image().begin() + 6 * 512));
      owner1.BringToRest();
      owner3.BringToRest();
    }
  }
  if (lc.frozen_through_reset) {
    EXPECT_EQ(c.pci.PagesLive(), pages) << "the areas the HBA may write into are kept";
    EXPECT_EQ(p.fw.PoolLive(), 0u) << "everything else is given back";
    EXPECT_EQ(p.Claims(c), 0u);
  } else {
    rig::ExpectClean(p, c);
  }
  for (const std::string& error : c.hba.StrictnessErrors()) ADD_FAILURE() << "HBA: " << error;
}

INSTANTIATE_TEST_SUITE_P(
    Hba, PortSharingLastResort,
    ::testing::Values(LastResortCase{"Plain", false, false, false, false, false},
                      LastResortCase{"StaggeredSpinUp", true, false, false, false, false},
                      LastResortCase{"StaggeredSpinUpColdPresence", true, true, false, false, false},
                      LastResortCase{"FisBasedSwitching", false, false, true, false, false},
                      LastResortCase{"APortRunsOnThroughTheReset", false, false, false, true, false},
                      LastResortCase{"StaggeredSpinUpAndAPortRunsOn", true, false, true, true, false},
                      LastResortCase{"TheResetClearsTheBases", false, false, false, false, true},
                      LastResortCase{"AnOwnerHoldsAComReset", false, false, false, false, false, true},
                      LastResortCase{"StaggeredSpinUpAndAnOwnerHoldsAComReset", true, false, false, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The sharing records start empty whatever the pool held: a fill that
// reads as a borrowed or a held port would otherwise hand the owner's port
// "back" to values it never had.
class PortSharingRecordsAtStart : public ::testing::TestWithParam<uint8_t> {};

TEST_P(PortSharingRecordsAtStart, StartClearsThem) {
  rig::Platform p(6);
  p.fw.SetPoolFill(GetParam());
  rig::Controller& c = p.AddController({.ports_implemented = 0b1});
  c.hba.Attach(0, std::make_unique<sim::AtaDisk>());
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  auto read = [&] {
    std::vector<uint8_t> data(512);
    return callers::Ata(c.Ata(p.fw), 0,
                        {EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 0x25, 3, 1, data.data(), nullptr, 512},
                        callers::DeviceRegister::kLbaBit);
  };
  // The port as discovery left it, on the driver's areas, and then other
  // firmware's.
  const uint64_t list = c.hba.PortRegister(0, AhciHba::kPxClb) | uint64_t{c.hba.PortRegister(0, AhciHba::kPxClbu)} << 32;
  EXPECT_EQ(read(), EFI_SUCCESS);
  EXPECT_EQ(c.hba.PortRegister(0, AhciHba::kPxClb) | uint64_t{c.hba.PortRegister(0, AhciHba::kPxClbu)} << 32, list);
  EXPECT_EQ(c.hba.PortRegister(0, AhciHba::kPxIe), 0u);
  {
    OtherFirmware owner(c.pci.Protocol(), c.hba, 0);
    owner.TakePort(true);
    const uint32_t cmd_found = c.hba.PortRegister(0, AhciHba::kPxCmd) & PortSharingBase::kWatched;
    EXPECT_EQ(read(), EFI_SUCCESS);
    EXPECT_EQ(c.hba.PortRegister(0, AhciHba::kPxClb) | uint64_t{c.hba.PortRegister(0, AhciHba::kPxClbu)} << 32,
              owner.ListBase());
    EXPECT_EQ(c.hba.PortRegister(0, AhciHba::kPxFb) | uint64_t{c.hba.PortRegister(0, AhciHba::kPxFbu)} << 32,
              owner.FisBase());
    EXPECT_EQ(c.hba.PortRegister(0, AhciHba::kPxCmd) & PortSharingBase::kWatched, cmd_found);
    owner.BringToRest();
  }
  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  rig::ExpectClean(p, c);
  for (const std::string& error : c.hba.StrictnessErrors()) ADD_FAILURE() << "HBA: " << error;
}

INSTANTIATE_TEST_SUITE_P(PoolFill, PortSharingRecordsAtStart,
                         ::testing::Values(sim::Firmware::kPoolFill, kPortBorrowed, kPortHeld),
                         [](const auto& info) { return "Fill" + std::to_string(info.param); });

INSTANTIATE_TEST_SUITE_P(
    LeftBy, PortSharing,
    ::testing::Values(SharingCase{"FisReceiveOnly", Left::FisReceiveOnly}, SharingCase{"StaleRead", Left::StaleRead},
                      SharingCase{"StaleWrite", Left::StaleWrite},
                      SharingCase{"CdPortWithAtapiSet", Left::AtapiStaleRead},
                      SharingCase{"CommandOutstanding", Left::CommandOutstanding},
                      SharingCase{"NcqTagOutstanding", Left::NcqTagOutstanding},
                      SharingCase{"EngineSlowToStop", Left::EngineSlowToStop},
                      SharingCase{"FisReceiveSlowToStop", Left::FisReceiveSlowToStop}),
    [](const ::testing::TestParamInfo<SharingCase>& info) { return std::string(info.param.name); });

}  // namespace
