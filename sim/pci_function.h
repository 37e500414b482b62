// SPDX-License-Identifier: BSD-2-Clause-Patent
// One simulated PCI function behind an EFI_PCI_IO_PROTOCOL: configuration
// space, attributes, BAR 5 routed to a register model, DMA buffers and
// mappings. Host only.
//
// The PCI I/O members behave as a PCI bus driver's would. Map hands back
// device addresses that differ from host addresses (a driver that puts a host
// pointer into a DMA register fails), and the device reaches memory only
// through live mappings (sim::DmaSpace): anything else is a recorded
// host-bus error, never a wild host access.
//
// Typical use:
//     sim::PciFunction pci;                          // class 01h/04h/00h
//     pci.SetBar5(&hba);                             // or the plain register file
//     EFI_HANDLE controller = fw.CreateHandle({{&kPciIoProtocolGuid, pci.Protocol()}, ...});
//     ... driver runs ...
//     EXPECT_EQ(pci.PagesLive(), 0u); EXPECT_EQ(pci.MappingsLive(), 0u);
//     EXPECT_TRUE(pci.Errors().empty());
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/efi.h"
#include "platform/efi_protocols.h"
#include "sim/hw.h"

namespace sim {

// A plain register file: reads give back what was written (initially 0).
class RegisterFile : public MmioDevice {
 public:
  explicit RegisterFile(uint32_t size = 0x2000) : regs_(size / 4, 0) {}
  uint32_t Read32(uint32_t offset) override { return offset / 4 < regs_.size() ? regs_[offset / 4] : 0xFFFFFFFFu; }
  void Write32(uint32_t offset, uint32_t value) override {
    if (offset / 4 < regs_.size()) regs_[offset / 4] = value;
  }

 private:
  std::vector<uint32_t> regs_;
};

class PciFunction : public DmaSpace {
 public:
  static constexpr uint64_t kPageSize = 4096;
  static constexpr uint8_t kBufferFill = 0xAF;                     // new DMA pages and bounce buffers
  static constexpr uint64_t kDefaultDeviceWindow = 0x40000000;     // 1 GiB: below 4 GiB
  static constexpr uint64_t kHighDeviceWindow = 0x1000000000ull;   // 64 GiB: above 4 GiB
  static constexpr uint64_t kAllAttributes = 0x7FFFF;              // every EFI_PCI_IO_ATTRIBUTE_* bit

  PciFunction();
  ~PciFunction() override;
  PciFunction(const PciFunction&) = delete;
  PciFunction& operator=(const PciFunction&) = delete;

  EFI_PCI_IO_PROTOCOL* Protocol() { return &instance_.protocol; }
  static PciFunction* FromProtocol(EFI_PCI_IO_PROTOCOL* protocol);

  // ------------------------------------------------------------ configuration space
  // 256 bytes. Defaults: vendor 0x1234, device 0x5A5A (test IDs), class code
  // 01h/04h/00h, BAR 5 at 0xFEB00000. The command register (04h) reads back
  // the I/O, memory and bus-master bits of the current attributes.
  uint8_t* Config() { return config_.data(); }
  void SetClassCode(uint8_t base_class, uint8_t sub_class, uint8_t prog_if);
  // The nth Pci.Read from now (1 = next) fails with status; 0 cancels.
  void FailConfigReadAt(uint64_t nth, EFI_STATUS status = EFI_DEVICE_ERROR);
  uint64_t ConfigReads() const { return config_reads_; }
  uint64_t ConfigWrites() const { return config_writes_; }

  // ------------------------------------------------------------ attributes
  // Supported defaults to IO | MEMORY | BUS_MASTER (0x700), current to 0.
  void SetSupportedAttributes(uint64_t attributes) { supported_ = attributes; }
  void SetCurrentAttributes(uint64_t attributes) { current_ = attributes; }
  uint64_t SupportedAttributes() const { return supported_; }
  uint64_t CurrentAttributes() const { return current_; }
  struct AttributeCall {
    EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation;
    uint64_t attributes;  // the argument
    EFI_STATUS status;
  };
  const std::vector<AttributeCall>& AttributeLog() const { return attribute_log_; }
  void ClearAttributeLog() { attribute_log_.clear(); }
  // The nth call (1 = next) of this operation fails with status, changing
  // nothing; 0 cancels.
  void FailAttributeAt(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, uint64_t nth,
                       EFI_STATUS status = EFI_DEVICE_ERROR);

  // When on, BAR 5 accesses need the MEMORY attribute (otherwise reads give
  // 0xFFFFFFFF, writes are dropped) and DMA needs BUS_MASTER (otherwise it is
  // refused); each such access is an error. Off by default.
  void SetEnforceDecoding(bool on) { enforce_decoding_ = on; }

  // ------------------------------------------------------------ BAR 5
  // Mem.Read/Mem.Write on BAR 5 go to `device` (null: the built-in register
  // file). Only width EfiPciIoWidthUint32 with count 1 at a 4-byte aligned
  // offset inside the BAR works; anything else returns EFI_UNSUPPORTED (or
  // EFI_INVALID_PARAMETER for a misaligned offset or null buffer), as does
  // any other BAR index.
  void SetBar5(MmioDevice* device) { bar5_ = device; }
  MmioDevice* Bar5() { return bar5_ != nullptr ? bar5_ : &register_file_; }
  RegisterFile& DefaultRegisters() { return register_file_; }
  void SetBar5Size(uint64_t bytes) { bar5_size_ = bytes; }  // default 0x2000
  struct MmioAccess {
    bool write;
    uint32_t offset;
    uint32_t value;
  };
  // Every BAR 5 access that reached the device, when logging is on.
  void SetMmioLogging(bool on) { mmio_logging_ = on; }
  const std::vector<MmioAccess>& MmioLog() const { return mmio_log_; }
  void ClearMmioLog() { mmio_log_.clear(); }
  // Counts, whether or not logging is on.
  uint64_t MmioReads() const { return mmio_reads_; }
  uint64_t MmioWrites() const { return mmio_writes_; }

  // ------------------------------------------------------------ DMA buffers
  // AllocateBuffer gives whole 4 KiB-aligned pages of real heap memory,
  // filled with kBufferFill.
  uint64_t PagesLive() const;
  size_t BuffersLive() const { return buffers_.size(); }
  uint64_t AllocateBufferCalls() const { return allocate_buffer_calls_; }
  // The nth AllocateBuffer from now (1 = next) fails with
  // EFI_OUT_OF_RESOURCES; 0 cancels.
  void FailAllocateBufferAt(uint64_t nth) { allocate_buffer_fail_ = nth; }

  // ------------------------------------------------------------ mappings
  // Each Map gets a fresh device range in the device window (never reused),
  // keeping the host address's offset within its page. Device addresses thus
  // never equal host addresses.
  void SetDeviceWindow(uint64_t base) { window_next_ = base; }
  // Map hands back at most this many bytes (a shorter count than asked
  // for); 0 = no limit.
  void SetMapLimit(uint64_t bytes) { map_limit_ = bytes; }
  // Bounce mode: BusMasterRead/BusMasterWrite mappings go through a separate
  // buffer; data is copied in at Map (BusMasterRead) and out at Unmap
  // (BusMasterWrite), so a driver that looks at data before Unmap sees
  // kBufferFill, not the device's data. Common buffers are never bounced.
  void SetBounceBuffers(bool on) { bounce_ = on; }
  // The nth Map from now (1 = next) fails with status; 0 cancels.
  void FailMapAt(uint64_t nth, EFI_STATUS status = EFI_OUT_OF_RESOURCES) {
    map_fail_ = nth;
    map_fail_status_ = status;
  }
  size_t MappingsLive() const { return mappings_.size(); }
  uint64_t MapCalls() const { return map_calls_; }
  uint64_t UnmapCalls() const { return unmap_calls_; }
  struct MappingInfo {
    EFI_PCI_IO_PROTOCOL_OPERATION operation;
    const void* host;  // the caller's host address
    uint64_t device;   // what Map handed back
    uint64_t bytes;    // mapped byte count
    bool bounced;
  };
  std::vector<MappingInfo> LiveMappings() const;
  // Translation through the live mappings (false if none covers it).
  bool DeviceToHost(uint64_t device_address, const void** host) const;
  bool HostToDevice(const void* host, uint64_t* device_address) const;

  // Common-buffer mappings must cover memory from AllocateBuffer, as UEFI
  // requires; Map refuses others with EFI_UNSUPPORTED (an error). On by
  // default.
  void SetRequireCommonBufferFromAllocateBuffer(bool on) { common_needs_buffer_ = on; }

  // ------------------------------------------------------------ DmaSpace
  // What the bus-master device sees. A range not wholly inside one live
  // mapping, a write into a BusMasterRead mapping or a read from a
  // BusMasterWrite mapping returns false and is recorded as a host-bus error.
  bool DmaRead(uint64_t device_address, void* dst, uint64_t length) override;
  bool DmaWrite(uint64_t device_address, const void* src, uint64_t length) override;
  uint64_t HostBusErrors() const { return host_bus_errors_; }

  // ------------------------------------------------------------ errors
  // Misuse seen so far (unknown FreeBuffer/Unmap, wrong page count, freeing
  // mapped pages, host-bus errors, ...), one line each.
  const std::vector<std::string>& Errors() const { return errors_; }
  void ClearErrors() { errors_.clear(); }

  // Location returned by GetLocation.
  void SetLocation(UINTN segment, UINTN bus, UINTN device, UINTN function);

  // ------------------------------------------------------------ implementation
  EFI_STATUS PciRead(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, VOID* buffer);
  EFI_STATUS PciWrite(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, VOID* buffer);
  EFI_STATUS MemRead(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count, VOID* buffer);
  EFI_STATUS MemWrite(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count, VOID* buffer);
  EFI_STATUS Map(EFI_PCI_IO_PROTOCOL_OPERATION operation, VOID* host, UINTN* bytes, EFI_PHYSICAL_ADDRESS* device,
                 VOID** mapping);
  EFI_STATUS Unmap(VOID* mapping);
  EFI_STATUS AllocateBuffer(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages, VOID** host,
                            UINT64 attributes);
  EFI_STATUS FreeBuffer(UINTN pages, VOID* host);
  EFI_STATUS Attributes(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64 attributes, UINT64* result);
  EFI_STATUS GetLocation(UINTN* segment, UINTN* bus, UINTN* device, UINTN* function);
  void Error(std::string message);

 private:
  struct Instance {
    EFI_PCI_IO_PROTOCOL protocol;  // first: `This` converts back to the instance
    PciFunction* owner;
  };
  struct Buffer {
    uint64_t pages;
  };
  struct Mapping {
    uint64_t id;
    EFI_PCI_IO_PROTOCOL_OPERATION operation;
    uint8_t* host;
    uint8_t* bounce;  // null unless bounced
    uint64_t device;
    uint64_t bytes;
    bool host_gone;  // the pages under it were freed while mapped
  };
  const Mapping* FindMapping(uint64_t device_address, uint64_t length) const;
  bool Dma(uint64_t device_address, uint64_t length, bool write, uint8_t** where);

  Instance instance_{};
  std::array<uint8_t, 256> config_{};
  uint64_t config_reads_ = 0;
  uint64_t config_writes_ = 0;
  uint64_t config_fail_ = 0;
  EFI_STATUS config_fail_status_ = EFI_DEVICE_ERROR;

  uint64_t supported_ = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
  uint64_t current_ = 0;
  std::vector<AttributeCall> attribute_log_;
  struct AttributeFailure {
    uint64_t countdown;
    EFI_STATUS status;
  };
  std::map<uint32_t, AttributeFailure> attribute_fail_;
  bool enforce_decoding_ = false;

  RegisterFile register_file_;
  MmioDevice* bar5_ = nullptr;
  uint64_t bar5_size_ = 0x2000;
  bool mmio_logging_ = false;
  std::vector<MmioAccess> mmio_log_;
  uint64_t mmio_reads_ = 0;
  uint64_t mmio_writes_ = 0;

  std::map<uint8_t*, Buffer> buffers_;
  uint64_t allocate_buffer_calls_ = 0;
  uint64_t allocate_buffer_fail_ = 0;

  std::map<uint64_t, Mapping> mappings_;  // by token id
  uint64_t next_mapping_id_ = 1;
  uint64_t window_next_ = kDefaultDeviceWindow;
  uint64_t map_limit_ = 0;
  bool bounce_ = false;
  bool common_needs_buffer_ = true;
  uint64_t map_fail_ = 0;
  EFI_STATUS map_fail_status_ = EFI_OUT_OF_RESOURCES;
  uint64_t map_calls_ = 0;
  uint64_t unmap_calls_ = 0;

  uint64_t host_bus_errors_ = 0;
  std::vector<std::string> errors_;
  UINTN location_[4] = {0, 0, 0, 0};
};

}  // namespace sim
