// SPDX-License-Identifier: BSD-2-Clause-Patent
// Device-path nodes for the ATA pass-thru's GetDevice and the SCSI
// pass-thru's GetTargetLun: any type and sub-type, a length field of 0, 1,
// 3, 4, 8, 10, 64 or anything, and the node's bytes from the input. The node
// lies in a block of exactly max(4, length) bytes: a caller vouches for the
// four-byte header and for as many bytes as the node says it has, no more.
#include <cstring>

#include "fuzz/board.h"
#include "passthru/passthru.h"

namespace {

constexpr uint16_t kLengths[] = {0, 1, 3, 4, 8, 10, 64};

// An ATA disk on port 0 and on port 2, a CD on port 1.
void Populate(fuzz::Controller& c) {
  c.hba.Attach(0, std::make_unique<sim::AtaDisk>(sim::AtaDiskConfig{.sectors = 64, .sparse = true}));
  c.hba.Attach(1, std::make_unique<sim::AtapiCdrom>(sim::AtapiCdromConfig{.blocks = 16}));
  c.hba.Attach(2, std::make_unique<sim::AtaDisk>(sim::AtaDiskConfig{.sectors = 64, .sparse = true}));
}

std::unique_ptr<fuzz::ExactBuffer> DrawNode(FuzzedDataProvider& in) {
  uint16_t length = in.ConsumeIntegralInRange<int>(0, 3) != 0 ? in.PickValueInArray(kLengths)
                                                               : in.ConsumeIntegral<uint16_t>();
  uint64_t bytes = length < 4 ? 4 : length;
  auto node = std::make_unique<fuzz::ExactBuffer>(bytes, in.ConsumeIntegralInRange<unsigned>(0, 7), 0);
  std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(bytes);
  if (!body.empty()) std::memcpy(node->data(), body.data(), body.size());
  uint8_t* n = node->data();
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: n[0] = MESSAGING_DEVICE_PATH; n[1] = MSG_SATA_DP; break;
    case 1: n[0] = MESSAGING_DEVICE_PATH; n[1] = MSG_ATAPI_DP; break;
    case 2: n[0] = MESSAGING_DEVICE_PATH; break;
    default: break;
  }
  n[2] = static_cast<uint8_t>(length);
  n[3] = static_cast<uint8_t>(length >> 8);
  // Small port and logical-unit values reach the devices that exist.
  if (bytes >= 8 && in.ConsumeBool()) {
    n[4] = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    n[5] = 0;
    n[6] = 0;
    n[7] = 0;
  }
  return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::Board board(3);
  fuzz::Controller& c = board.AddController({.ports_implemented = 0x7});
  Populate(c);
  fuzz::Check(board.Start(c) == EFI_SUCCESS, "Start failed on a sound controller");
  EFI_ATA_PASS_THRU_PROTOCOL* ata = c.Ata(board.fw);
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi = c.Scsi(board.fw);
  fuzz::Check(ata != nullptr && scsi != nullptr, "pass-thru protocols missing after Start");
  uint64_t accesses = c.pci.MmioReads() + c.pci.MmioWrites();

  for (int call = in.ConsumeIntegralInRange<int>(1, 4); call > 0 && in.remaining_bytes() > 0; --call) {
    auto node = DrawNode(in);
    auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(node->data());
    if (in.ConsumeBool()) {
      uint16_t port = 0x5A5A, multiplier = 0xA5A5;
      bool null_port = in.ConsumeIntegralInRange<int>(0, 15) == 0;
      bool null_multiplier = in.ConsumeIntegralInRange<int>(0, 15) == 0;
      EFI_STATUS status = ata->GetDevice(ata, in.ConsumeIntegralInRange<int>(0, 31) == 0 ? nullptr : path,
                                         null_port ? nullptr : &port, null_multiplier ? nullptr : &multiplier);
      if (status == EFI_SUCCESS) {
        EFI_DEVICE_PATH_PROTOCOL* built = nullptr;
        fuzz::Check(ata->BuildDevicePath(ata, port, multiplier, &built) == EFI_SUCCESS,
                    "GetDevice named a device that BuildDevicePath does not know");
        board.fw.FreePool(built);
      }
    } else {
      fuzz::ExactBuffer target(TARGET_MAX_BYTES, 0, 0x33);
      uint8_t* target_pointer = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? nullptr : target.data();
      uint64_t lun = 77;
      bool null_target = in.ConsumeIntegralInRange<int>(0, 15) == 0;
      bool null_lun = in.ConsumeIntegralInRange<int>(0, 15) == 0;
      EFI_STATUS status =
          scsi->GetTargetLun(scsi, in.ConsumeIntegralInRange<int>(0, 31) == 0 ? nullptr : path,
                             null_target ? nullptr : &target_pointer, null_lun ? nullptr : &lun);
      if (status == EFI_SUCCESS) {
        fuzz::Check(lun == 0, "GetTargetLun succeeded with a logical unit other than 0");
        EFI_DEVICE_PATH_PROTOCOL* built = nullptr;
        fuzz::Check(scsi->BuildDevicePath(scsi, target.data(), 0, &built) == EFI_SUCCESS,
                    "GetTargetLun named a target that BuildDevicePath does not know");
        board.fw.FreePool(built);
      }
    }
  }
  // Translating device paths never reaches the hardware.
  fuzz::Check(c.pci.MmioReads() + c.pci.MmioWrites() == accesses, "a device-path call touched the HBA");

  fuzz::Check(board.Stop(c) == EFI_SUCCESS, "Stop failed");
  board.CheckClean(c);
  return 0;
}
