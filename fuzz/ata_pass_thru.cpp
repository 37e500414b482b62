// SPDX-License-Identifier: BSD-2-Clause-Patent
// ATA pass-thru requests from the input on a started controller: every field
// of the packet and of the command block, buffers null, exact-sized or
// misaligned, Asb null or misaligned, any port and port-multiplier value,
// any timeout; enumeration and device-path calls in between.
#include <algorithm>
#include <cstring>
#include <optional>

#include "fuzz/board.h"
#include "passthru/passthru.h"

namespace {

constexpr unsigned kPorts = 4;

// A 28-bit disk on port 0, a CD on port 1, a disk that claims more than 2^28
// sectors (so one command may move 65536 sectors) on port 2, nothing on 3.
void Populate(fuzz::Controller& c) {
  sim::AtaDiskConfig small{.sectors = 320, .sparse = true};
  small.word83 = 0x4000;
  small.word86 = 0;
  c.hba.Attach(0, std::make_unique<sim::AtaDisk>(small));
  c.hba.Attach(1, std::make_unique<sim::AtapiCdrom>(sim::AtapiCdromConfig{.blocks = 32}));
  sim::AtaDiskConfig large{.sectors = 320, .sparse = true};
  large.identify_overrides = {{100, 0}, {101, 0x1000}, {102, 0}, {103, 0}};
  c.hba.Attach(2, std::make_unique<sim::AtaDisk>(large));
}

constexpr uint8_t kProtocols[] = {
    EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA,  EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN,
    EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT,  EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN,
    EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT, EFI_ATA_PASS_THRU_PROTOCOL_DMA,
    EFI_ATA_PASS_THRU_PROTOCOL_ATA_HARDWARE_RESET, EFI_ATA_PASS_THRU_PROTOCOL_FPDMA,
};
constexpr uint8_t kCommands[] = {0x20, 0x24, 0x25, 0x30, 0x34, 0x35, 0xC8, 0xCA, 0xEC,
                                 0xA1, 0xA0, 0xEF, 0xB0, 0xE7, 0xEA, 0x00};

uint16_t DrawPort(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, kPorts) : in.ConsumeIntegral<uint16_t>();
}

// A length in sectors: none, a few, around either transfer limit, or any.
uint32_t DrawSectors(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0: case 1: case 2: return 0;
    case 3: case 4: case 5: case 6: case 7: return in.ConsumeIntegralInRange<uint32_t>(1, 16);
    case 8: case 9: return in.ConsumeIntegralInRange<uint32_t>(250, 260);
    case 10: return in.ConsumeIntegralInRange<uint32_t>(65530, 65540);
    case 11: return in.ConsumeIntegralInRange<uint32_t>(0x7FFFFF, 0x800001);
    default: return in.ConsumeIntegral<uint32_t>();
  }
}

// One data buffer as a caller would hand it over for `bytes` bytes.
std::unique_ptr<fuzz::ExactBuffer> DrawBuffer(FuzzedDataProvider& in, uint64_t bytes) {
  int kind = in.ConsumeIntegralInRange<int>(0, 3);
  if (kind == 0) return nullptr;
  unsigned misalign = kind == 3 ? in.ConsumeIntegralInRange<unsigned>(1, 15) : 0;
  if (bytes > fuzz::kLargestBuffer) bytes = 1;
  return std::make_unique<fuzz::ExactBuffer>(bytes, misalign, in.ConsumeIntegral<uint8_t>());
}

// The data oracle: a read or IDENTIFY DEVICE that succeeds holds the
// disk's bytes in the caller's buffer, and a write that succeeds is on the
// medium, as far as both the command's sectors and the caller's length
// reach.
void CheckData(fuzz::Controller& c, uint16_t port, uint16_t multiplier, const EFI_ATA_PASS_THRU_COMMAND_PACKET& packet,
               uint64_t in_bytes, uint64_t out_bytes, const fuzz::ExactBuffer* in_buffer,
               const fuzz::ExactBuffer* out_buffer) {
  auto* disk = port < kPorts && (multiplier == 0 || multiplier == 0xFFFF) ? c.hba.DeviceAs<sim::AtaDisk>(port)
                                                                          : nullptr;
  if (disk == nullptr) return;
  const EFI_ATA_COMMAND_BLOCK& b = *packet.Acb;
  const uint8_t op = b.AtaCommand;
  const bool ext = op == 0x24 || op == 0x25 || op == 0x34 || op == 0x35;
  uint64_t lba = b.AtaSectorNumber | uint64_t{b.AtaCylinderLow} << 8 | uint64_t{b.AtaCylinderHigh} << 16;
  uint64_t count = b.AtaSectorCount;
  if (ext) {
    lba |= uint64_t{b.AtaSectorNumberExp} << 24 | uint64_t{b.AtaCylinderLowExp} << 32 |
           uint64_t{b.AtaCylinderHighExp} << 40;
    count |= uint64_t{b.AtaSectorCountExp} << 8;
    if (count == 0) count = 65536;
  } else {
    lba |= uint64_t{b.AtaDeviceHead & 0x0Fu} << 24;
    if (count == 0) count = 256;
  }
  const bool read = op == 0x20 || op == 0x24 || op == 0x25 || op == 0xC8 || op == 0xEC;
  const bool write = op == 0x30 || op == 0x34 || op == 0x35 || op == 0xCA;
  const bool in_protocol = packet.Protocol == EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN ||
                           packet.Protocol == EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN;
  const bool out_protocol = packet.Protocol == EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT ||
                            packet.Protocol == EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_OUT;
  if (op == 0xEC) count = 1;
  if (op != 0xEC && (lba + count > disk->Sectors() || count > 256)) return;
  const fuzz::ExactBuffer* buffer = read ? in_buffer : out_buffer;
  const uint64_t length = std::min<uint64_t>(read ? in_bytes : out_bytes, count * 512);
  if (!((read && in_protocol) || (write && out_protocol)) || buffer == nullptr || buffer->size() < length) return;
  std::vector<uint8_t> device;
  if (op == 0xEC) {
    for (uint16_t word : disk->IdentifyWords()) {
      device.push_back(static_cast<uint8_t>(word));
      device.push_back(static_cast<uint8_t>(word >> 8));
    }
  } else {
    device = disk->ReadMedium(lba, count);
  }
  for (uint64_t i = 0; i < length; ++i) {
    if (device[i] != buffer->data()[i]) {
      fuzz::Finding("EFI_SUCCESS for ATA command " + std::to_string(op) + " on port " + std::to_string(port) +
                    (read ? " without the disk's data in the buffer" : " without the data on the medium") +
                    " (byte " + std::to_string(i) + ")");
    }
  }
}

void Request(fuzz::Board& board, fuzz::Controller& c, FuzzedDataProvider& in) {
  EFI_ATA_PASS_THRU_PROTOCOL* ata = c.Ata(board.fw);
  uint16_t port = DrawPort(in);
  uint16_t multiplier = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint16_t>();

  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  packet.Protocol = in.ConsumeBool() ? in.PickValueInArray(kProtocols) : in.ConsumeIntegral<uint8_t>();
  packet.Length = in.ConsumeIntegral<uint8_t>();
  bool bytes = (packet.Length & EFI_ATA_PASS_THRU_LENGTH_BYTES) != 0;
  packet.InTransferLength = bytes ? fuzz::DrawLength(in) : DrawSectors(in);
  packet.OutTransferLength = bytes ? fuzz::DrawLength(in) : DrawSectors(in);
  uint64_t in_bytes = bytes ? packet.InTransferLength : uint64_t{packet.InTransferLength} * 512;
  uint64_t out_bytes = bytes ? packet.OutTransferLength : uint64_t{packet.OutTransferLength} * 512;
  auto in_buffer = DrawBuffer(in, in_bytes);
  auto out_buffer = DrawBuffer(in, out_bytes);
  packet.InDataBuffer = in_buffer ? in_buffer->data() : nullptr;
  packet.OutDataBuffer = out_buffer ? out_buffer->data() : nullptr;

  std::unique_ptr<fuzz::ExactBuffer> asb;
  if (in.ConsumeBool()) {
    asb = std::make_unique<fuzz::ExactBuffer>(sizeof(EFI_ATA_STATUS_BLOCK),
                                              in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<unsigned>(1, 15),
                                              0xEE);
    packet.Asb = reinterpret_cast<EFI_ATA_STATUS_BLOCK*>(asb->data());
  }
  std::unique_ptr<fuzz::ExactBuffer> acb;
  if (in.ConsumeIntegralInRange<int>(0, 15) != 0) {
    acb = std::make_unique<fuzz::ExactBuffer>(sizeof(EFI_ATA_COMMAND_BLOCK), 0, 0);
    std::vector<uint8_t> block = in.ConsumeBytes<uint8_t>(sizeof(EFI_ATA_COMMAND_BLOCK));
    if (!block.empty()) std::memcpy(acb->data(), block.data(), block.size());
    auto* command_block = reinterpret_cast<EFI_ATA_COMMAND_BLOCK*>(acb->data());
    if (in.ConsumeBool()) command_block->AtaCommand = in.PickValueInArray(kCommands);
    if (in.ConsumeBool()) command_block->AtaDeviceHead = 0x40;
    packet.Acb = command_block;
  }
  packet.Timeout = fuzz::DrawTimeout(in);
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) c.pci.FailMapAt(1);

  bool null_packet = in.ConsumeIntegralInRange<int>(0, 31) == 0;
  EFI_STATUS status = board.Timed(fuzz::RequestBudget(packet.Timeout), "ATA PassThru", [&] {
    return ata->PassThru(ata, port, multiplier, null_packet ? nullptr : &packet, nullptr);
  });
  c.pci.FailMapAt(0);
  if (status == EFI_SUCCESS && !null_packet && acb) CheckData(c, port, multiplier, packet, in_bytes, out_bytes,
                                                              in_buffer.get(), out_buffer.get());
}

// The four reset members of both protocols hold one function that ignores
// its arguments and answers EFI_UNSUPPORTED; firmware calls it through each
// member's own type, harmless in the firmware calling convention but a type
// mismatch to UBSan's function check, which is off for these calls alone.
__attribute__((no_sanitize("function"))) EFI_STATUS ResetPort(EFI_ATA_PASS_THRU_PROTOCOL* ata, uint16_t port) {
  return ata->ResetPort(ata, port);
}
__attribute__((no_sanitize("function"))) EFI_STATUS ResetDevice(EFI_ATA_PASS_THRU_PROTOCOL* ata, uint16_t port,
                                                               uint16_t multiplier) {
  return ata->ResetDevice(ata, port, multiplier);
}

void Enumerate(fuzz::Board& board, fuzz::Controller& c, FuzzedDataProvider& in) {
  EFI_ATA_PASS_THRU_PROTOCOL* ata = c.Ata(board.fw);
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: {
      uint16_t port = in.ConsumeBool() ? 0xFFFF : DrawPort(in);
      ata->GetNextPort(ata, in.ConsumeIntegralInRange<int>(0, 15) == 0 ? nullptr : &port);
      break;
    }
    case 1: {
      uint16_t multiplier = in.ConsumeBool() ? 0xFFFF : in.ConsumeIntegral<uint16_t>();
      ata->GetNextDevice(ata, DrawPort(in), in.ConsumeIntegralInRange<int>(0, 15) == 0 ? nullptr : &multiplier);
      break;
    }
    case 2: {
      EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
      if (in.ConsumeBool()) board.fw.FailAllocatePoolAt(1);
      uint16_t port = DrawPort(in);
      uint16_t multiplier = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint16_t>();
      if (ata->BuildDevicePath(ata, port, multiplier, &path) == EFI_SUCCESS) {
        fuzz::Check(path != nullptr, "BuildDevicePath succeeded without a node");
        uint16_t back_port = 0, back_multiplier = 0;
        fuzz::Check(ata->GetDevice(ata, path, &back_port, &back_multiplier) == EFI_SUCCESS &&
                        back_port == port && back_multiplier == multiplier,
                    "GetDevice does not take back the node BuildDevicePath made");
        board.fw.FreePool(path);
      }
      board.fw.FailAllocatePoolAt(0);
      break;
    }
    case 3:
      fuzz::Check(ResetPort(ata, DrawPort(in)) == EFI_UNSUPPORTED, "ResetPort did not answer EFI_UNSUPPORTED");
      break;
    default:
      fuzz::Check(ResetDevice(ata, DrawPort(in), in.ConsumeIntegral<uint16_t>()) == EFI_UNSUPPORTED,
                  "ResetDevice did not answer EFI_UNSUPPORTED");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::RunPassThru({.ports = kPorts,
                            .protocol = fuzz::PassThru::kAta,
                            .enumerate_one_in = 4,
                            .populate = Populate,
                            .enumerate = Enumerate,
                            .request = Request},
                           data, size);
}
