// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tests/support/engine_fixture.h"

namespace enginetest {

void PlatformFixture::ExpectLedgersEmpty() {
  EXPECT_EQ(pci_.PagesLive(), 0u);
  EXPECT_EQ(pci_.BuffersLive(), 0u);
  EXPECT_EQ(pci_.MappingsLive(), 0u);
  EXPECT_TRUE(pci_.Errors().empty()) << pci_.Errors().front();
  EXPECT_TRUE(fw_.Errors().empty()) << fw_.Errors().front();
}

sim::AhciHba& PlatformFixture::PlaceHba(const sim::AhciHbaConfig& config) {
  hba_ = std::make_unique<sim::AhciHba>(pci_, sim::Clock(), config);
  pci_.SetBar5(hba_.get());
  return *hba_;
}

void PlatformFixture::RemoveHba() {
  if (!hba_) return;
  for (const std::string& error : hba_->StrictnessErrors()) ADD_FAILURE() << "HBA: " << error;
  pci_.SetBar5(nullptr);
  hba_.reset();
}

sim::AhciHba& EngineHbaFixture::Hba(sim::AhciHbaConfig config) { return hba_ ? *hba_ : PlaceHba(config); }

sim::AtaDisk* EngineHbaFixture::AddDisk(uint8_t port, sim::AtaDiskConfig config, sim::PortConfig port_config) {
  Hba().Attach(port, std::make_unique<sim::AtaDisk>(std::move(config)), port_config);
  attached_.push_back(port);
  return Hba().DeviceAs<sim::AtaDisk>(port);
}

sim::AtapiCdrom* EngineHbaFixture::AddCdrom(uint8_t port, sim::AtapiCdromConfig config, sim::PortConfig port_config) {
  Hba().Attach(port, std::make_unique<sim::AtapiCdrom>(std::move(config)), port_config);
  attached_.push_back(port);
  return Hba().DeviceAs<sim::AtapiCdrom>(port);
}

void EngineHbaFixture::Start() {
  EFI_PCI_IO_PROTOCOL* pci_io = PciIo();
  HbaOr32(pci_io, kHbaGhc, kGhcAe);
  ASSERT_EQ(AllocateDmaAreas(pci_io, &areas_), EFI_SUCCESS);
  for (uint8_t port : attached_) {
    uint64_t fis = areas_.ReceivedFisDevice + port * 256u;
    HbaWrite32(pci_io, PortRegister(port, kPxFb), static_cast<uint32_t>(fis));
    HbaWrite32(pci_io, PortRegister(port, kPxFbu), static_cast<uint32_t>(fis >> 32));
    const uint64_t list = PortListDevice(&areas_, port);
    HbaWrite32(pci_io, PortRegister(port, kPxClb), static_cast<uint32_t>(list));
    HbaWrite32(pci_io, PortRegister(port, kPxClbu), static_cast<uint32_t>(list >> 32));
    // The device's signature arrives once FIS receive is on.
    ASSERT_EQ(EnableFisReceive(pci_io, port, 10000), EFI_SUCCESS);
    for (int i = 0; i < 10000 && PortReg(port, kPxSig) == 0xFFFFFFFFu; ++i) MicroDelay(100);
    ASSERT_NE(PortReg(port, kPxSig), 0xFFFFFFFFu) << "port " << int(port) << " sent no signature";
    ASSERT_EQ(DisableFisReceive(pci_io, port, 10000), EFI_SUCCESS);
  }
}

void EngineHbaFixture::ExpectPortIdle(uint8_t port) {
  EXPECT_EQ(PortReg(port, kPxCmd) & (kPxCmdSt | kPxCmdCr | kPxCmdFre | kPxCmdFr), 0u)
      << "port " << int(port) << " PxCMD " << std::hex << PortReg(port, kPxCmd);
  EXPECT_EQ(pci_.MappingsLive(), 3u) << "only the three DMA areas stay mapped";
}

std::vector<std::string> EngineHbaFixture::TakeStrictnessErrors() {
  std::vector<std::string> errors = Hba().StrictnessErrors();
  Hba().ClearStrictnessErrors();
  return errors;
}

void EngineHbaFixture::TearDown() {
  ReleaseDmaAreas(PciIo(), &areas_);
  RemoveHba();
  sim::Clock().Reset();
  ExpectLedgersEmpty();
}

}  // namespace enginetest
