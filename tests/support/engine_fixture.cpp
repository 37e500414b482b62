#include "tests/support/engine_fixture.h"

namespace enginetest {

void PlatformFixture::SetUp() {
  sim::Clock().Reset();
  sim::ResetPmTimer();
  gST = fw_.SystemTable();
  gBS = fw_.BootServices();
  gStatusCode = nullptr;
  gPcd = nullptr;
  fw_.CreateHandle({{&kPcdProtocolGuid, pcd_.Protocol()}});
}

void PlatformFixture::TearDown() {
  gST = nullptr;
  gBS = nullptr;
  gPcd = nullptr;
  gStatusCode = nullptr;
}

void PlatformFixture::ExpectLedgersEmpty() {
  EXPECT_EQ(pci_.PagesLive(), 0u);
  EXPECT_EQ(pci_.BuffersLive(), 0u);
  EXPECT_EQ(pci_.MappingsLive(), 0u);
  EXPECT_TRUE(pci_.Errors().empty()) << pci_.Errors().front();
  EXPECT_TRUE(fw_.Errors().empty()) << fw_.Errors().front();
}

sim::AhciHba& HbaFixture::Hba(sim::AhciHbaConfig config) {
  if (!hba_) {
    hba_ = std::make_unique<sim::AhciHba>(pci_, sim::Clock(), config);
    pci_.SetBar5(hba_.get());
  }
  return *hba_;
}

sim::AtaDisk* HbaFixture::AddDisk(uint8_t port, sim::AtaDiskConfig config, sim::PortConfig port_config) {
  Hba().Attach(port, std::make_unique<sim::AtaDisk>(std::move(config)), port_config);
  attached_.push_back(port);
  return Hba().DeviceAs<sim::AtaDisk>(port);
}

sim::AtapiCdrom* HbaFixture::AddCdrom(uint8_t port, sim::AtapiCdromConfig config, sim::PortConfig port_config) {
  Hba().Attach(port, std::make_unique<sim::AtapiCdrom>(std::move(config)), port_config);
  attached_.push_back(port);
  return Hba().DeviceAs<sim::AtapiCdrom>(port);
}

void HbaFixture::Start() {
  EFI_PCI_IO_PROTOCOL* pci_io = PciIo();
  HbaOr32(pci_io, kHbaGhc, kGhcAe);
  ASSERT_EQ(AllocateDmaAreas(pci_io, &areas_), EFI_SUCCESS);
  for (uint8_t port : attached_) {
    uint64_t fis = areas_.ReceivedFisDevice + port * 256u;
    HbaWrite32(pci_io, PortRegister(port, kPxFb), static_cast<uint32_t>(fis));
    HbaWrite32(pci_io, PortRegister(port, kPxFbu), static_cast<uint32_t>(fis >> 32));
    HbaWrite32(pci_io, PortRegister(port, kPxClb), static_cast<uint32_t>(areas_.CommandListDevice));
    HbaWrite32(pci_io, PortRegister(port, kPxClbu), static_cast<uint32_t>(areas_.CommandListDevice >> 32));
    // The device's signature arrives once FIS receive is on.
    ASSERT_EQ(EnableFisReceive(pci_io, port, 10000), EFI_SUCCESS);
    for (int i = 0; i < 10000 && PortReg(port, kPxSig) == 0xFFFFFFFFu; ++i) MicroDelay(100);
    ASSERT_NE(PortReg(port, kPxSig), 0xFFFFFFFFu) << "port " << int(port) << " sent no signature";
    ASSERT_EQ(DisableFisReceive(pci_io, port, 10000), EFI_SUCCESS);
  }
}

void HbaFixture::ExpectPortIdle(uint8_t port) {
  EXPECT_EQ(PortReg(port, kPxCmd) & (kPxCmdSt | kPxCmdCr | kPxCmdFre | kPxCmdFr), 0u)
      << "port " << int(port) << " PxCMD " << std::hex << PortReg(port, kPxCmd);
  EXPECT_EQ(pci_.MappingsLive(), 3u) << "only the three DMA areas stay mapped";
}

std::vector<std::string> HbaFixture::TakeStrictnessErrors() {
  std::vector<std::string> errors = Hba().StrictnessErrors();
  Hba().ClearStrictnessErrors();
  return errors;
}

void HbaFixture::TearDown() {
  if (hba_) {
    EXPECT_TRUE(hba_->StrictnessErrors().empty()) << hba_->StrictnessErrors().front();
  }
  ReleaseDmaAreas(PciIo(), &areas_);
  pci_.SetBar5(nullptr);
  hba_.reset();
  sim::Clock().Reset();
  ExpectLedgersEmpty();
  PlatformFixture::TearDown();
}

EFI_ATA_COMMAND_BLOCK AtaBlock(uint8_t command, uint64_t lba, uint16_t count, uint8_t features, uint8_t device) {
  EFI_ATA_COMMAND_BLOCK block{};
  block.AtaCommand = command;
  block.AtaFeatures = features;
  block.AtaSectorNumber = static_cast<uint8_t>(lba);
  block.AtaCylinderLow = static_cast<uint8_t>(lba >> 8);
  block.AtaCylinderHigh = static_cast<uint8_t>(lba >> 16);
  block.AtaSectorNumberExp = static_cast<uint8_t>(lba >> 24);
  block.AtaCylinderLowExp = static_cast<uint8_t>(lba >> 32);
  block.AtaCylinderHighExp = static_cast<uint8_t>(lba >> 40);
  block.AtaSectorCount = static_cast<uint8_t>(count);
  block.AtaSectorCountExp = static_cast<uint8_t>(count >> 8);
  block.AtaDeviceHead = device;
  return block;
}

}  // namespace enginetest
