// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tests/support/passthru_fixture.h"

#include <cstring>

#include "platform/platform.h"
#include "sim/board.h"

namespace passthrutest {

Identify DiskIdentify(uint16_t word83, uint64_t max_lba48) {
  std::array<uint16_t, 256> words{};
  words[0] = 0x0040;
  words[49] = 0x0300;
  words[83] = word83;
  for (unsigned i = 0; i < 4; ++i) words[100 + i] = static_cast<uint16_t>(max_lba48 >> (16 * i));
  return sim::IdentifyBytes(words);
}

Identify CdromIdentify(uint8_t seed) {
  Identify bytes{};
  for (unsigned i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

std::array<uint8_t, 16> TargetOf(uint8_t port, uint8_t multiplier) {
  std::array<uint8_t, 16> target;
  target.fill(0xFF);
  target[0] = port;
  target[1] = multiplier;
  return target;
}

std::array<uint8_t, 16> StartTarget() {
  std::array<uint8_t, 16> target;
  target.fill(0xFF);
  return target;
}

void InitContext(CONTROLLER_CONTEXT& context, EFI_PCI_IO_PROTOCOL* pci_io, PORT_SHARING* sharing) {
  context = ContextTemplate;
  *sharing = PORT_SHARING{};
  context.Sharing = sharing;
  context.AtaPassThru.Mode = &context.AtaPassThruMode;
  context.ExtScsiPassThru.Mode = &context.ExtScsiPassThruMode;
  context.DeviceList.ForwardLink = &context.DeviceList;
  context.DeviceList.BackLink = &context.DeviceList;
  context.PciIo = pci_io;
}

void ContextFixture::SetUp() {
  PlatformFixture::SetUp();
  InitContext(context_, pci_.Protocol(), &sharing_);
}

void ContextFixture::TearDown() {
  FreeAttachedDevices(&context_);
  EXPECT_EQ(fw_.PoolLive(), 0u) << "pool blocks left behind";
  ExpectLedgersEmpty();
  PlatformFixture::TearDown();
}

void ContextFixture::AddDevice(uint16_t port, uint32_t kind, const Identify& identify) {
  ASSERT_EQ(AddAttachedDevice(&context_, port, kind, identify.data()), EFI_SUCCESS);
}

std::vector<uint8_t> ContextFixture::NodeBytes(const EFI_DEVICE_PATH_PROTOCOL* node, size_t length) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(node);
  return std::vector<uint8_t>(bytes, bytes + length);
}

void ContextFixture::FreeNode(EFI_DEVICE_PATH_PROTOCOL* node) { EXPECT_EQ(gBS->FreePool(node), EFI_SUCCESS); }

void PassThruHbaFixture::SetUp() {
  ContextFixture::SetUp();
  PlaceHba(HbaConfig());
  hba_->Write32(sim::AhciHba::kGhc, 1u << 31);  // AHCI enable
  sharing_.Capabilities = hba_->Peek(sim::AhciHba::kCap);  // as Start reads it
  ASSERT_EQ(AllocateDmaAreas(pci_.Protocol(), &context_.DmaAreas), EFI_SUCCESS);
}

void PassThruHbaFixture::TearDown() {
  ReleaseDmaAreas(pci_.Protocol(), &context_.DmaAreas);
  RemoveHba();
  ContextFixture::TearDown();
}

sim::AtaDisk* PassThruHbaFixture::AttachDisk(unsigned port, sim::AtaDiskConfig config, sim::PortConfig port_config) {
  hba_->Attach(port, std::make_unique<sim::AtaDisk>(std::move(config)), port_config);
  BringUp(port);
  sim::AtaDisk* disk = hba_->DeviceAs<sim::AtaDisk>(port);
  AddDevice(static_cast<uint16_t>(port), DeviceKindAta, sim::IdentifyBytes(disk->IdentifyWords()));
  return disk;
}

sim::AtaDisk* PassThruHbaFixture::AttachDiskWithEntry(unsigned port, const Identify& identify) {
  hba_->Attach(port, std::make_unique<sim::AtaDisk>());
  BringUp(port);
  AddDevice(static_cast<uint16_t>(port), DeviceKindAta, identify);
  return hba_->DeviceAs<sim::AtaDisk>(port);
}

sim::AtapiCdrom* PassThruHbaFixture::AttachCdrom(unsigned port, sim::AtapiCdromConfig config, sim::PortConfig port_config) {
  hba_->Attach(port, std::make_unique<sim::AtapiCdrom>(std::move(config)), port_config);
  BringUp(port);
  sim::AtapiCdrom* cdrom = hba_->DeviceAs<sim::AtapiCdrom>(port);
  AddDevice(static_cast<uint16_t>(port), DeviceKindAtapi, sim::IdentifyBytes(cdrom->IdentifyWords()));
  return cdrom;
}

// What discovery leaves behind on a port: bases pointed at the driver's
// areas, the signature taken in, FIS receive and the engine off.
void PassThruHbaFixture::BringUp(unsigned port) {
  using sim::AhciHba;
  const AHCI_DMA_AREAS& areas = context_.DmaAreas;
  uint64_t fis = areas.ReceivedFisDevice + port * 256ull;
  uint64_t clb = PortListDevice(&areas, static_cast<uint8_t>(port));
  hba_->Write32(AhciHba::PortOffset(port, AhciHba::kPxClb), static_cast<uint32_t>(clb));
  hba_->Write32(AhciHba::PortOffset(port, AhciHba::kPxClbu), static_cast<uint32_t>(clb >> 32));
  hba_->Write32(AhciHba::PortOffset(port, AhciHba::kPxFb), static_cast<uint32_t>(fis));
  hba_->Write32(AhciHba::PortOffset(port, AhciHba::kPxFbu), static_cast<uint32_t>(fis >> 32));

  uint32_t cmd = hba_->PortRegister(port, AhciHba::kPxCmd);
  hba_->Write32(AhciHba::PortOffset(port, AhciHba::kPxCmd), cmd | AhciHba::kCmdFre);
  for (int i = 0; i < 1000 && (hba_->PortRegister(port, AhciHba::kPxTfd) & 0x88) != 0; ++i) {
    sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
  }
  ASSERT_EQ(hba_->PortRegister(port, AhciHba::kPxTfd) & 0x88, 0u) << "no signature on port " << port;

  cmd = hba_->PortRegister(port, AhciHba::kPxCmd);
  hba_->Write32(AhciHba::PortOffset(port, AhciHba::kPxCmd), cmd & ~AhciHba::kCmdFre);
  for (int i = 0; i < 1000 && (hba_->PortRegister(port, AhciHba::kPxCmd) & AhciHba::kCmdFr) != 0; ++i) {
    sim::Clock().Advance(sim::VirtualClock::Microseconds(100));
  }
  ASSERT_EQ(hba_->PortRegister(port, AhciHba::kPxCmd) & AhciHba::kCmdFr, 0u);
}

void PassThruHbaFixture::SetForeignBases(unsigned port) { sim::SetBases(*hba_, port, sim::ForeignBases(port)); }

void PassThruHbaFixture::ExpectForeignBases(unsigned port) {
  sim::PortBases bases = sim::BasesOf(*hba_, port);
  EXPECT_EQ(bases.command_list, sim::ForeignBases(port).command_list)
      << "command-list base of port " << port << " not given back";
  EXPECT_EQ(bases.fis, sim::ForeignBases(port).fis) << "FIS base of port " << port << " not given back";
}

}  // namespace passthrutest
