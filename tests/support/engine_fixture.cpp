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
