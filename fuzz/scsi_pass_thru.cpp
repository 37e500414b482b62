// SPDX-License-Identifier: BSD-2-Clause-Patent
// Extended SCSI pass-thru requests from the input on a started controller:
// target bytes, LUN, CDB length and bytes (IDENTIFY PACKET DEVICE's A1h
// too), data direction, both lengths and buffers, the sense buffer; and the
// enumeration calls with arbitrary targets in between.
#include <algorithm>
#include <array>
#include <cstring>

#include "fuzz/board.h"
#include "passthru/passthru.h"

namespace {

constexpr unsigned kPorts = 4;

// A disk on port 0, CDs on ports 1 and 3, nothing on port 2.
void Populate(fuzz::Controller& c) {
  c.hba.Attach(0, std::make_unique<sim::AtaDisk>(sim::AtaDiskConfig{.sectors = 64, .sparse = true}));
  c.hba.Attach(1, std::make_unique<sim::AtapiCdrom>(sim::AtapiCdromConfig{.blocks = 64}));
  c.hba.Attach(3, std::make_unique<sim::AtapiCdrom>(
                      sim::AtapiCdromConfig{.blocks = 16, .unit_attention_on_reset = true}));
}

constexpr uint8_t kOpcodes[] = {0x00, 0x03, 0x12, 0x25, 0x28, 0xA8, 0x43, 0x1B, 0x46,
                                0x5A, 0xA1, 0x2A, 0xBE, 0x4A, 0x51, 0xAD, 0xA0, 0xEC};
constexpr uint8_t kCdbLengths[] = {6, 10, 12, 16};

// Sixteen target bytes: a port and port-multiplier port followed by 0xFF
// (the shape the driver hands out), the start value, or anything.
void DrawTarget(FuzzedDataProvider& in, uint8_t* target) {
  std::memset(target, 0xFF, TARGET_MAX_BYTES);
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      break;
    case 1:
    case 2:
      target[0] = in.ConsumeIntegralInRange<uint8_t>(0, kPorts);
      target[1] = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint8_t>();
      break;
    default: {
      std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(TARGET_MAX_BYTES);
      if (!bytes.empty()) std::memcpy(target, bytes.data(), bytes.size());
      break;
    }
  }
}

std::unique_ptr<fuzz::ExactBuffer> DrawBuffer(FuzzedDataProvider& in, uint64_t bytes) {
  int kind = in.ConsumeIntegralInRange<int>(0, 3);
  if (kind == 0) return nullptr;
  unsigned misalign = kind == 3 ? in.ConsumeIntegralInRange<unsigned>(1, 15) : 0;
  return std::make_unique<fuzz::ExactBuffer>(bytes, misalign, in.ConsumeIntegral<uint8_t>());
}

uint64_t DrawLun(FuzzedDataProvider& in) { return in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint64_t>(); }

void Request(fuzz::Board& board, fuzz::Controller& c, FuzzedDataProvider& in) {
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi = c.Scsi(board.fw);
  fuzz::ExactBuffer target(TARGET_MAX_BYTES, 0, 0);
  DrawTarget(in, target.data());
  uint64_t lun = DrawLun(in);

  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
  packet.CdbLength = in.ConsumeIntegralInRange<int>(0, 7) != 0 ? in.PickValueInArray(kCdbLengths)
                                                                : in.ConsumeIntegral<uint8_t>();
  std::unique_ptr<fuzz::ExactBuffer> cdb;
  if (in.ConsumeIntegralInRange<int>(0, 15) != 0) {
    cdb = std::make_unique<fuzz::ExactBuffer>(packet.CdbLength, 0, 0);
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(packet.CdbLength);
    if (!bytes.empty()) std::memcpy(cdb->data(), bytes.data(), bytes.size());
    if (packet.CdbLength != 0 && in.ConsumeBool()) cdb->data()[0] = in.PickValueInArray(kOpcodes);
    packet.Cdb = cdb->data();
  }
  packet.DataDirection = in.ConsumeIntegralInRange<int>(0, 7) != 0 ? in.ConsumeIntegralInRange<uint8_t>(0, 2)
                                                                    : in.ConsumeIntegral<uint8_t>();
  // No transfer limit applies to packet commands, so every length is one
  // the driver may map: only lengths that are allocated are drawn.
  packet.InTransferLength = fuzz::DrawLength(in, fuzz::kLargestBuffer);
  packet.OutTransferLength = fuzz::DrawLength(in, fuzz::kLargestBuffer);
  auto in_buffer = DrawBuffer(in, packet.InTransferLength);
  auto out_buffer = DrawBuffer(in, packet.OutTransferLength);
  packet.InDataBuffer = in_buffer ? in_buffer->data() : nullptr;
  packet.OutDataBuffer = out_buffer ? out_buffer->data() : nullptr;
  packet.SenseDataLength = in.ConsumeIntegral<uint8_t>();
  auto sense = DrawBuffer(in, packet.SenseDataLength);
  packet.SenseData = sense ? sense->data() : nullptr;
  packet.HostAdapterStatus = in.ConsumeIntegral<uint8_t>();
  packet.TargetStatus = in.ConsumeIntegral<uint8_t>();
  packet.Timeout = fuzz::DrawTimeout(in);
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) c.pci.FailMapAt(1);

  bool null_target = in.ConsumeIntegralInRange<int>(0, 31) == 0;
  bool null_packet = in.ConsumeIntegralInRange<int>(0, 31) == 0;
  EFI_STATUS status = board.Timed(fuzz::RequestBudget(packet.Timeout), "SCSI PassThru", [&] {
    return scsi->PassThru(scsi, null_target ? nullptr : target.data(), lun, null_packet ? nullptr : &packet,
                          nullptr);
  });
  c.pci.FailMapAt(0);
  if (status == EFI_SUCCESS) {
    fuzz::Check(packet.SenseDataLength == 0 || packet.SenseData != nullptr,
                "a successful request reports sense data it has nowhere to put");
  }
  // The data oracle: a READ(10) or READ(12) that succeeds with GOOD status
  // holds the medium's bytes, as many as the driver says moved.
  auto* cd = !null_target && !null_packet && target.data()[1] == 0 && target.data()[0] < kPorts && lun == 0
                 ? c.hba.DeviceAs<sim::AtapiCdrom>(target.data()[0])
                 : nullptr;
  if (status != EFI_SUCCESS || cd == nullptr || packet.HostAdapterStatus != 0 || packet.TargetStatus != 0 ||
      !cdb || packet.CdbLength < 10 || packet.DataDirection != EFI_EXT_SCSI_DATA_DIRECTION_READ || !in_buffer)
    return;
  const uint8_t* b = cdb->data();
  if (b[0] != 0x28 && b[0] != 0xA8) return;
  const uint64_t lba = uint64_t{b[2]} << 24 | uint64_t{b[3]} << 16 | uint64_t{b[4]} << 8 | b[5];
  const uint64_t blocks = b[0] == 0x28 ? (uint64_t{b[7]} << 8 | b[8])
                                       : (uint64_t{b[6]} << 24 | uint64_t{b[7]} << 16 | uint64_t{b[8]} << 8 | b[9]);
  const uint64_t image_blocks = cd->Image().size() / sim::AtapiCdrom::kBlockSize;
  if (lba >= image_blocks || blocks > image_blocks - lba) return;
  const uint64_t moved = std::min<uint64_t>(packet.InTransferLength, blocks * sim::AtapiCdrom::kBlockSize);
  fuzz::Check(moved <= in_buffer->size(), "a READ reported more bytes moved than its buffer holds");
  const uint8_t* medium = cd->Image().data() + lba * sim::AtapiCdrom::kBlockSize;
  for (uint64_t i = 0; i < moved; ++i) {
    if (in_buffer->data()[i] != medium[i]) {
      fuzz::Finding("EFI_SUCCESS with GOOD status for READ on port " + std::to_string(target.data()[0]) +
                    " without the medium's data in the buffer (byte " + std::to_string(i) + " of " +
                    std::to_string(moved) + ")");
    }
  }
}

// The reset members share one function typed for none of them (see the
// ATA target); UBSan's function check is off for these calls alone.
__attribute__((no_sanitize("function"))) EFI_STATUS ResetChannel(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi) {
  return scsi->ResetChannel(scsi);
}
__attribute__((no_sanitize("function"))) EFI_STATUS ResetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi,
                                                                  uint8_t* target, uint64_t lun) {
  return scsi->ResetTargetLun(scsi, target, lun);
}

void Enumerate(fuzz::Board& board, fuzz::Controller& c, FuzzedDataProvider& in) {
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* scsi = c.Scsi(board.fw);
  fuzz::ExactBuffer target(TARGET_MAX_BYTES, 0, 0);
  DrawTarget(in, target.data());
  uint8_t* target_pointer = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? nullptr : target.data();
  uint64_t lun = DrawLun(in);
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: {
      bool null_lun = in.ConsumeIntegralInRange<int>(0, 15) == 0;
      bool null_pointer = in.ConsumeIntegralInRange<int>(0, 15) == 0;
      EFI_STATUS status =
          scsi->GetNextTargetLun(scsi, null_pointer ? nullptr : &target_pointer, null_lun ? nullptr : &lun);
      if (status == EFI_SUCCESS) {
        fuzz::Check(lun == 0, "GetNextTargetLun handed out a logical unit other than 0");
        for (unsigned i = 2; i < TARGET_MAX_BYTES; ++i) {
          fuzz::Check(target.data()[i] == 0xFF, "GetNextTargetLun handed out a target with a changed tail");
        }
      }
      break;
    }
    case 1: {
      bool null_pointer = in.ConsumeIntegralInRange<int>(0, 15) == 0;
      scsi->GetNextTarget(scsi, null_pointer ? nullptr : &target_pointer);
      break;
    }
    case 2: {
      EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
      if (in.ConsumeBool()) board.fw.FailAllocatePoolAt(1);
      if (scsi->BuildDevicePath(scsi, target_pointer, lun, &path) == EFI_SUCCESS) {
        fuzz::Check(path != nullptr, "BuildDevicePath succeeded without a node");
        fuzz::ExactBuffer back(TARGET_MAX_BYTES, 0, 0x11);
        uint8_t* back_pointer = back.data();
        uint64_t back_lun = 99;
        fuzz::Check(scsi->GetTargetLun(scsi, path, &back_pointer, &back_lun) == EFI_SUCCESS && back_lun == 0 &&
                        back.data()[0] == target.data()[0] && back.data()[1] == target.data()[1],
                    "GetTargetLun does not take back the node BuildDevicePath made");
        board.fw.FreePool(path);
      }
      board.fw.FailAllocatePoolAt(0);
      break;
    }
    case 3:
      fuzz::Check(ResetChannel(scsi) == EFI_UNSUPPORTED, "ResetChannel did not answer EFI_UNSUPPORTED");
      break;
    default:
      fuzz::Check(ResetTargetLun(scsi, target_pointer, lun) == EFI_UNSUPPORTED,
                  "ResetTargetLun did not answer EFI_UNSUPPORTED");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::RunPassThru({.ports = kPorts,
                            .protocol = fuzz::PassThru::kScsi,
                            .enumerate_one_in = 3,
                            .populate = Populate,
                            .enumerate = Enumerate,
                            .request = Request},
                           data, size);
}
