// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/pci_function.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__ and Clang through __has_feature. Either
// one sets SIM_ASAN, which turns on poisoning of kept page blocks and turns off the freed-memory
// fill in FreeBuffer.
#define SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif
#ifdef SIM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace sim {

namespace {

// Written over a buffer's pages by FreeBuffer only in builds without AddressSanitizer, which is
// why it may go unused.
[[maybe_unused]] constexpr uint8_t kFreedFill = 0xDF;
// Tested after the AllocateBuffer failure injection has counted the call, so an oversized request
// still uses up one step of a pending countdown.
constexpr uint64_t kMaxPages = 1ull << 18;  // 1 GiB: anything larger is refused, not attempted
constexpr uint64_t kAllowedBufferAttributes = 0x0080 | 0x0800 | 0x8000;  // write-combine, cached, dual address
// Mapping tokens given to the driver are this base plus the mapping id, numbers rather than host
// pointers, which Unmap turns back into ids.
constexpr uintptr_t kTokenBase = 0x7E57000000000000ull;

// Null only when This is null; FromProtocol reads the owner through the protocol pointer itself.
PciFunction* Self(EFI_PCI_IO_PROTOCOL* This) { return PciFunction::FromProtocol(This); }

// Freed page blocks kept for the next allocation of the same size, so that a
// platform built for every fuzz input does not map, fault in and unmap a
// fresh megabyte each time. A kept block is poisoned for AddressSanitizer,
// so an access after FreeBuffer is still reported.
class PageCache {
 public:
  // Never destroyed: the kept blocks stay reachable until the process ends.
  static PageCache& Get() {
    // A leaked static pointer has no destructor at exit, so no kept block is freed during static
    // destruction.
    static PageCache* cache = new PageCache;
    return *cache;
  }
  // Only a kept block of exactly the same page count is reused; any other size goes to the heap.
  uint8_t* Take(uint64_t pages) {
    auto it = blocks_.find(pages);
    if (it == blocks_.end()) {
      // aligned_alloc needs a size that is a multiple of the alignment, which pages * kPageSize
      // always is.
      return static_cast<uint8_t*>(std::aligned_alloc(PciFunction::kPageSize, pages * PciFunction::kPageSize));
    }
    uint8_t* memory = it->second;
    blocks_.erase(it);
#ifdef SIM_ASAN
    // A kept block was poisoned in Give; it has to be unpoisoned before AllocateBuffer fills it.
    ASAN_UNPOISON_MEMORY_REGION(memory, pages * PciFunction::kPageSize);
#endif
    return memory;
  }
  // Blocks past kKept entries, or larger than kLargestKept pages, are freed at once; a multimap
  // lets several blocks of one size wait together.
  void Give(uint8_t* memory, uint64_t pages) {
    if (blocks_.size() >= kKept || pages > kLargestKept) {
      std::free(memory);
      return;
    }
#ifdef SIM_ASAN
    ASAN_POISON_MEMORY_REGION(memory, pages * PciFunction::kPageSize);
#endif
    blocks_.emplace(pages, memory);
  }

 private:
  static constexpr size_t kKept = 16;
  static constexpr uint64_t kLargestKept = 512;  // 2 MiB
  std::multimap<uint64_t, uint8_t*> blocks_;
};

// Both PollMem and PollIo point here, so polling through PCI I/O is never offered.
EFI_STATUS EFIAPI PollThunk(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64,
                            UINT64*) {
  return EFI_UNSUPPORTED;
}
// Each forwarding thunk turns This back into its PciFunction and answers EFI_INVALID_PARAMETER
// only when that gives null.
EFI_STATUS EFIAPI MemReadThunk(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                               UINT64 Offset, UINTN Count, VOID* Buffer) {
  PciFunction* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER : self->MemRead(Width, BarIndex, Offset, Count, Buffer);
}
EFI_STATUS EFIAPI MemWriteThunk(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                UINT64 Offset, UINTN Count, VOID* Buffer) {
  PciFunction* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER : self->MemWrite(Width, BarIndex, Offset, Count, Buffer);
}
EFI_STATUS EFIAPI IoThunk(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*) {
  return EFI_UNSUPPORTED;  // the function has no I/O BAR
}
EFI_STATUS EFIAPI PciReadThunk(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                               UINTN Count, VOID* Buffer) {
  PciFunction* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER : self->PciRead(Width, Offset, Count, Buffer);
}
EFI_STATUS EFIAPI PciWriteThunk(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                UINTN Count, VOID* Buffer) {
  PciFunction* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER : self->PciWrite(Width, Offset, Count, Buffer);
}
EFI_STATUS EFIAPI CopyMemThunk(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64, UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI MapThunk(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID* HostAddress,
                           UINTN* NumberOfBytes, EFI_PHYSICAL_ADDRESS* DeviceAddress, VOID** Mapping) {
  PciFunction* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER
                         : self->Map(Operation, HostAddress, NumberOfBytes, DeviceAddress, Mapping);
}
EFI_STATUS EFIAPI UnmapThunk(EFI_PCI_IO_PROTOCOL* This, VOID* Mapping) {
  PciFunction* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER : self->Unmap(Mapping);
}
EFI_STATUS EFIAPI AllocateBufferThunk(EFI_PCI_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                      UINTN Pages, VOID** HostAddress, UINT64 Attributes) {
  PciFunction* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER
                         : self->AllocateBuffer(Type, MemoryType, Pages, HostAddress, Attributes);
}
EFI_STATUS EFIAPI FreeBufferThunk(EFI_PCI_IO_PROTOCOL* This, UINTN Pages, VOID* HostAddress) {
  PciFunction* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER : self->FreeBuffer(Pages, HostAddress);
}
// Flush does no work; bounced data reaches host memory only at Unmap.
EFI_STATUS EFIAPI FlushThunk(EFI_PCI_IO_PROTOCOL* This) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI GetLocationThunk(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber, UINTN* BusNumber,
                                   UINTN* DeviceNumber, UINTN* FunctionNumber) {
  PciFunction* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER
                         : self->GetLocation(SegmentNumber, BusNumber, DeviceNumber, FunctionNumber);
}
EFI_STATUS EFIAPI AttributesThunk(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                  UINT64 Attributes, UINT64* Result) {
  PciFunction* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER : self->Attributes(Operation, Attributes, Result);
}
EFI_STATUS EFIAPI GetBarAttributesThunk(EFI_PCI_IO_PROTOCOL*, UINT8, UINT64*, VOID**) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetBarAttributesThunk(EFI_PCI_IO_PROTOCOL*, UINT64, UINT8, UINT64*, UINT64*) {
  return EFI_UNSUPPORTED;
}

// Rounds up to whole pages: with kPageSize P, P + 1 bytes give 2 pages and 0 bytes give 0.
uint64_t RoundUpPages(uint64_t bytes) { return (bytes + PciFunction::kPageSize - 1) / PciFunction::kPageSize; }

// Element size of a PCI I/O width, and whether the device address or the
// buffer address stays put (FIFO and fill widths).
bool DecodeWidth(EFI_PCI_IO_PROTOCOL_WIDTH width, uint64_t* size, bool* fifo, bool* fill) {
  // The UEFI width enum repeats 8-, 16-, 32- and 64-bit in groups of four (plain, FIFO, fill), so
  // width & 3 gives the element size. For example, EfiPciIoWidthFifoUint32 (6) gives 6 & 3 = 2,
  // that is 4 bytes with fifo set.
  if (width >= EfiPciIoWidthMaximum) return false;
  *size = 1ull << (width & 3);
  *fifo = width >= EfiPciIoWidthFifoUint8 && width <= EfiPciIoWidthFifoUint64;
  *fill = width >= EfiPciIoWidthFillUint8;
  return true;
}

// "0x" plus at most 16 hex digits and the terminator fit in 24 bytes.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// Every protocol member is filled in, the unsupported ones included, and owner links the embedded
// protocol back to this object for FromProtocol. The configuration bytes give a type 0 header with
// a capabilities list.
PciFunction::PciFunction() {
  EFI_PCI_IO_PROTOCOL& p = instance_.protocol;
  p.PollMem = PollThunk;
  p.PollIo = PollThunk;
  p.Mem.Read = MemReadThunk;
  p.Mem.Write = MemWriteThunk;
  p.Io.Read = IoThunk;
  p.Io.Write = IoThunk;
  p.Pci.Read = PciReadThunk;
  p.Pci.Write = PciWriteThunk;
  p.CopyMem = CopyMemThunk;
  p.Map = MapThunk;
  p.Unmap = UnmapThunk;
  p.AllocateBuffer = AllocateBufferThunk;
  p.FreeBuffer = FreeBufferThunk;
  p.Flush = FlushThunk;
  p.GetLocation = GetLocationThunk;
  p.Attributes = AttributesThunk;
  p.GetBarAttributes = GetBarAttributesThunk;
  p.SetBarAttributes = SetBarAttributesThunk;
  p.RomSize = 0;
  p.RomImage = nullptr;
  instance_.owner = this;

  config_[0x00] = 0x34;  // vendor 0x1234
  config_[0x01] = 0x12;
  config_[0x02] = 0x5A;  // device 0x5A5A
  config_[0x03] = 0x5A;
  config_[0x06] = 0x10;  // status: capabilities list
  config_[0x08] = 0x01;  // revision
  // Base class, subclass and programming interface go to bytes 0x0B, 0x0A and 0x09 in that order.
  SetClassCode(0x01, 0x04, 0x00);
  config_[0x0E] = 0x00;  // header type 0
  const uint32_t bar5 = 0xFEB00000u;
  // The BAR 5 base is only shown in config space; MemRead and MemWrite take a BAR index and offset
  // and never look at it, and a PciWrite can overwrite it.
  std::memcpy(&config_[0x24], &bar5, 4);
  config_[0x3D] = 0x01;  // interrupt pin A
}

// Mappings still live at destruction are dropped without copying bounced data back, and live
// buffers go back to the shared page cache.
PciFunction::~PciFunction() {
  for (auto& [id, m] : mappings_) std::free(m.bounce);
  for (auto& [host, b] : buffers_) PageCache::Get().Give(host, b.pages);
}

// The cast takes the protocol's address to be the address of its Instance, so protocol has to stay
// Instance's first member.
PciFunction* PciFunction::FromProtocol(EFI_PCI_IO_PROTOCOL* protocol) {
  if (protocol == nullptr) return nullptr;
  return reinterpret_cast<Instance*>(protocol)->owner;
}

void PciFunction::Error(std::string message) { errors_.push_back(std::move(message)); }

void PciFunction::SetClassCode(uint8_t base_class, uint8_t sub_class, uint8_t prog_if) {
  config_[0x09] = prog_if;
  config_[0x0A] = sub_class;
  config_[0x0B] = base_class;
}

// The countdown is only stepped by PciRead calls that pass the buffer and width checks; PciWrite
// never fails this way.
void PciFunction::FailConfigReadAt(uint64_t nth, EFI_STATUS status) {
  config_fail_ = nth;
  config_fail_status_ = status;
}

// One pending failure per operation: a new nth replaces the earlier one and nth 0 removes it.
void PciFunction::FailAttributeAt(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, uint64_t nth,
                                  EFI_STATUS status) {
  if (nth == 0) {
    attribute_fail_.erase(operation);
  } else {
    attribute_fail_[operation] = AttributeFailure{nth, status};
  }
}

void PciFunction::SetLocation(UINTN segment, UINTN bus, UINTN device, UINTN function) {
  location_[0] = segment;
  location_[1] = bus;
  location_[2] = device;
  location_[3] = function;
}

// ------------------------------------------------------------ configuration space
EFI_STATUS PciFunction::PciRead(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, VOID* buffer) {
  // Counted before any check, so rejected reads count too.
  ++config_reads_;
  uint64_t size;
  bool fifo, fill;
  if (buffer == nullptr || !DecodeWidth(width, &size, &fifo, &fill)) return EFI_INVALID_PARAMETER;
  // One-shot: config_fail_ stays 0 after firing. FailConfigReadAt(2, ...) lets the next valid read
  // through and fails the one after.
  if (config_fail_ != 0 && --config_fail_ == 0) return config_fail_status_;
  if (offset % size != 0) return EFI_INVALID_PARAMETER;
  uint64_t extent = fifo ? size : size * count;
  // A FIFO access touches one element however large count is. For example, a 32-bit read of 4
  // elements at 0x10 spans 16 bytes and has to end inside config_. Only a read that passes this
  // refreshes command bits 0–2 from attribute bits 8–10 (IO, MEMORY, BUS_MASTER), so current_
  // 0x600 shows 6: memory and bus master on, I/O off.
  if (count == 0 || offset + extent > config_.size()) return EFI_UNSUPPORTED;
  // The command register shows the decoding the attributes switched on.
  config_[0x04] = static_cast<uint8_t>((config_[0x04] & ~0x07) | ((current_ >> 8) & 0x07));
  auto* out = static_cast<uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    // FIFO keeps the config offset fixed and fill keeps the buffer position fixed, so a fill read
    // overwrites one element count times.
    std::memcpy(out + (fill ? 0 : i * size), &config_[offset + (fifo ? 0 : i * size)], size);
  }
  return EFI_SUCCESS;
}

// No injected failure and no read-only fields: any byte, IDs included, can be rewritten, though
// command bits 0–2 are overwritten again by the next PciRead.
EFI_STATUS PciFunction::PciWrite(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, VOID* buffer) {
  ++config_writes_;
  uint64_t size;
  bool fifo, fill;
  if (buffer == nullptr || !DecodeWidth(width, &size, &fifo, &fill)) return EFI_INVALID_PARAMETER;
  if (offset % size != 0) return EFI_INVALID_PARAMETER;
  uint64_t extent = fifo ? size : size * count;
  if (count == 0 || offset + extent > config_.size()) return EFI_UNSUPPORTED;
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    std::memcpy(&config_[offset + (fifo ? 0 : i * size)], in + (fill ? 0 : i * size), size);
  }
  return EFI_SUCCESS;
}

// ------------------------------------------------------------ attributes
EFI_STATUS PciFunction::Attributes(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64 attributes,
                                   UINT64* result) {
  // Every call lands in attribute_log_ with its final status, injected failures and bad operations
  // included.
  EFI_STATUS status = EFI_SUCCESS;
  auto failure = attribute_fail_.find(operation);
  if (operation >= EfiPciIoAttributeOperationMaximum) {
    status = EFI_INVALID_PARAMETER;
  } else if (failure != attribute_fail_.end() && --failure->second.countdown == 0) {
    status = failure->second.status;
    attribute_fail_.erase(failure);
  } else {
    switch (operation) {
      case EfiPciIoAttributeOperationGet:
      case EfiPciIoAttributeOperationSupported:
        if (result == nullptr) {
          status = EFI_INVALID_PARAMETER;
        } else {
          *result = operation == EfiPciIoAttributeOperationGet ? current_ : supported_;
        }
        break;
      case EfiPciIoAttributeOperationSet:
      case EfiPciIoAttributeOperationEnable:
      case EfiPciIoAttributeOperationDisable:
        // Disable is refused too when it names a bit outside supported_, even though clearing it
        // would change nothing.
        if ((attributes & ~supported_) != 0) {
          status = EFI_UNSUPPORTED;
        } else if (operation == EfiPciIoAttributeOperationSet) {
          current_ = attributes;
        } else if (operation == EfiPciIoAttributeOperationEnable) {
          current_ |= attributes;
        } else {
          current_ &= ~attributes;
        }
        break;
      default:
        status = EFI_INVALID_PARAMETER;
    }
  }
  attribute_log_.push_back(AttributeCall{operation, attributes, status});
  return status;
}

// ------------------------------------------------------------ BAR 5
EFI_STATUS PciFunction::MemRead(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count,
                                VOID* buffer) {
  // Only single 32-bit accesses to BAR 5 are modelled; other widths, counts and BARs get
  // EFI_UNSUPPORTED before the alignment check.
  if (buffer == nullptr || width >= EfiPciIoWidthMaximum) return EFI_INVALID_PARAMETER;
  if (bar != 5 || width != EfiPciIoWidthUint32 || count != 1) return EFI_UNSUPPORTED;
  if (offset % 4 != 0) return EFI_INVALID_PARAMETER;
  if (offset + 4 > bar5_size_) return EFI_UNSUPPORTED;
  uint32_t value = 0xFFFFFFFFu;
  // With decoding enforced and memory off, the read still succeeds with all ones, but the model is
  // not touched and mmio_reads_ does not count it.
  if (enforce_decoding_ && (current_ & EFI_PCI_IO_ATTRIBUTE_MEMORY) == 0) {
    Error("BAR 5 read at " + Hex(offset) + " with memory decoding off");
  } else {
    value = Bar5()->Read32(static_cast<uint32_t>(offset));
    ++mmio_reads_;
    if (mmio_logging_) mmio_log_.push_back(MmioAccess{false, static_cast<uint32_t>(offset), value});
  }
  std::memcpy(buffer, &value, 4);
  return EFI_SUCCESS;
}

EFI_STATUS PciFunction::MemWrite(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar, UINT64 offset, UINTN count,
                                 VOID* buffer) {
  if (buffer == nullptr || width >= EfiPciIoWidthMaximum) return EFI_INVALID_PARAMETER;
  if (bar != 5 || width != EfiPciIoWidthUint32 || count != 1) return EFI_UNSUPPORTED;
  if (offset % 4 != 0) return EFI_INVALID_PARAMETER;
  if (offset + 4 > bar5_size_) return EFI_UNSUPPORTED;
  uint32_t value;
  std::memcpy(&value, buffer, 4);
  // The write is dropped without reaching the model, and the driver still sees EFI_SUCCESS.
  if (enforce_decoding_ && (current_ & EFI_PCI_IO_ATTRIBUTE_MEMORY) == 0) {
    Error("BAR 5 write at " + Hex(offset) + " with memory decoding off");
    return EFI_SUCCESS;
  }
  ++mmio_writes_;
  if (mmio_logging_) mmio_log_.push_back(MmioAccess{true, static_cast<uint32_t>(offset), value});
  Bar5()->Write32(static_cast<uint32_t>(offset), value);
  return EFI_SUCCESS;
}

// ------------------------------------------------------------ DMA buffers
EFI_STATUS PciFunction::AllocateBuffer(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                       VOID** host, UINT64 attributes) {
  // Checks run in order: arguments, attribute bits, injected failure, then page count. So
  // FailAllocateBuffer-style countdowns count only calls with valid arguments, zero-page requests
  // included.
  ++allocate_buffer_calls_;
  if (host == nullptr) return EFI_INVALID_PARAMETER;
  if (type != AllocateAnyPages && type != AllocateMaxAddress) return EFI_INVALID_PARAMETER;
  if (memory_type != EfiBootServicesData && memory_type != EfiRuntimeServicesData) return EFI_INVALID_PARAMETER;
  if ((attributes & ~kAllowedBufferAttributes) != 0) return EFI_UNSUPPORTED;
  if (allocate_buffer_fail_ != 0 && --allocate_buffer_fail_ == 0) return EFI_OUT_OF_RESOURCES;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  if (pages > kMaxPages) return EFI_OUT_OF_RESOURCES;
  uint8_t* memory = PageCache::Get().Take(pages);
  if (memory == nullptr) return EFI_OUT_OF_RESOURCES;
  // A fresh or reused block is filled with kBufferFill, so data the driver never writes shows up
  // in device reads.
  std::memset(memory, kBufferFill, pages * kPageSize);
  buffers_[memory] = Buffer{pages};
  *host = memory;
  return EFI_SUCCESS;
}

// The pointer has to be the exact start that AllocateBuffer returned, with the same page count.
// Anything else is logged and refused, leaving the buffer live.
EFI_STATUS PciFunction::FreeBuffer(UINTN pages, VOID* host) {
  auto* memory = static_cast<uint8_t*>(host);
  auto it = buffers_.find(memory);
  if (it == buffers_.end()) {
    Error("FreeBuffer(" + Hex(reinterpret_cast<uintptr_t>(host)) + "): not a live buffer");
    return EFI_INVALID_PARAMETER;
  }
  if (it->second.pages != pages) {
    Error("FreeBuffer(" + Hex(reinterpret_cast<uintptr_t>(host)) + "): " + std::to_string(pages) +
          " pages given, " + std::to_string(it->second.pages) + " allocated");
    return EFI_INVALID_PARAMETER;
  }
  uint64_t bytes = pages * kPageSize;
  for (auto& [id, m] : mappings_) {
    // A half-open overlap test: a mapping of [host, host+bytes) that shares any byte with the
    // freed pages is marked host_gone. Later DMA through it then faults, and Unmap skips its
    // copy-back.
    if (!m.host_gone && m.host < memory + bytes && m.host + m.bytes > memory) {
      Error("FreeBuffer(" + Hex(reinterpret_cast<uintptr_t>(host)) + ") while mapped at device " + Hex(m.device));
      m.host_gone = true;
    }
  }
#ifndef SIM_ASAN
  // Under AddressSanitizer the kept block is poisoned instead.
  std::memset(memory, kFreedFill, bytes);
#endif
  // Under AddressSanitizer the cache poisons the block instead of the fill above.
  PageCache::Get().Give(memory, pages);
  buffers_.erase(it);
  return EFI_SUCCESS;
}

uint64_t PciFunction::PagesLive() const {
  uint64_t pages = 0;
  for (auto& [host, b] : buffers_) pages += b.pages;
  return pages;
}

// ------------------------------------------------------------ mappings
EFI_STATUS PciFunction::Map(EFI_PCI_IO_PROTOCOL_OPERATION operation, VOID* host, UINTN* bytes,
                            EFI_PHYSICAL_ADDRESS* device, VOID** mapping) {
  // The injection countdown steps only after the argument checks pass, and returns
  // map_fail_status_ with nothing mapped.
  ++map_calls_;
  if (operation >= EfiPciIoOperationMaximum || host == nullptr || bytes == nullptr || device == nullptr ||
      mapping == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (map_fail_ != 0 && --map_fail_ == 0) return map_fail_status_;
  auto* memory = static_cast<uint8_t*>(host);
  uint64_t length = *bytes;
  // A nonzero map_limit_ maps a shorter prefix, reported back through *bytes. A driver has to loop
  // to cover the rest.
  if (map_limit_ != 0 && length > map_limit_) length = map_limit_;

  // With common_needs_buffer_ set, a common buffer has to lie entirely inside one live
  // AllocateBuffer block.
  if (operation == EfiPciIoOperationBusMasterCommonBuffer && common_needs_buffer_) {
    bool inside = false;
    for (auto& [start, b] : buffers_) {
      if (memory >= start && memory + length <= start + b.pages * kPageSize) inside = true;
    }
    if (!inside) {
      Error("Map(common buffer " + Hex(reinterpret_cast<uintptr_t>(host)) + ", " + std::to_string(length) +
            " bytes): memory not from AllocateBuffer");
      return EFI_UNSUPPORTED;
    }
  }

  Mapping m{};
  m.id = next_mapping_id_++;
  m.operation = operation;
  m.host = memory;
  m.bytes = length;
  uint64_t page_offset = reinterpret_cast<uintptr_t>(host) & (kPageSize - 1);
  // The device address keeps the host's offset within its page. With kPageSize 4096, offset 0x234
  // and 0x2000 bytes span RoundUpPages(0x2234) = 3 pages, so the window moves 4 pages on, one
  // being the guard.
  m.device = window_next_ + page_offset;
  // Ranges are never reused, and a guard page separates them.
  window_next_ += (RoundUpPages(page_offset + length) + 1) * kPageSize;
  // Common buffers are never bounced, so device and driver share memory. A BusMasterRead copy is
  // taken now, so host writes after Map are invisible to the device. A BusMasterWrite copy starts
  // filled and is copied back at Unmap.
  if (bounce_ && operation != EfiPciIoOperationBusMasterCommonBuffer) {
    // A zero-length mapping still gets a non-null bounce block, so Unmap and LiveMappings treat it
    // as bounced.
    m.bounce = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
    if (m.bounce == nullptr) return EFI_OUT_OF_RESOURCES;
    if (operation == EfiPciIoOperationBusMasterRead) {
      std::memcpy(m.bounce, memory, length);
    } else {
      std::memset(m.bounce, kBufferFill, length);
    }
  }
  mappings_[m.id] = m;
  *bytes = length;
  *device = m.device;
  *mapping = reinterpret_cast<VOID*>(kTokenBase + m.id);
  return EFI_SUCCESS;
}

EFI_STATUS PciFunction::Unmap(VOID* mapping) {
  ++unmap_calls_;
  uintptr_t token = reinterpret_cast<uintptr_t>(mapping);
  // Tokens at or below kTokenBase are never looked up, so null and ordinary pointers are reported
  // as unknown.
  auto it = token > kTokenBase ? mappings_.find(token - kTokenBase) : mappings_.end();
  if (it == mappings_.end()) {
    Error("Unmap(" + Hex(token) + "): not a live mapping");
    return EFI_INVALID_PARAMETER;
  }
  Mapping& m = it->second;
  if (m.bounce != nullptr) {
    // Only device-written data is copied back, and not when the host pages were freed meanwhile.
    if (m.operation == EfiPciIoOperationBusMasterWrite && !m.host_gone) std::memcpy(m.host, m.bounce, m.bytes);
    std::free(m.bounce);
  }
  mappings_.erase(it);
  return EFI_SUCCESS;
}

// Reports mappings in id order, that is in the order Map created them.
std::vector<PciFunction::MappingInfo> PciFunction::LiveMappings() const {
  std::vector<MappingInfo> result;
  for (auto& [id, m] : mappings_) result.push_back(MappingInfo{m.operation, m.host, m.device, m.bytes, m.bounce != nullptr});
  return result;
}

// Written as differences from m.device, so a large length cannot wrap the sum. A length-0 access
// may sit at the very end of a mapping; a 1-byte one cannot.
const PciFunction::Mapping* PciFunction::FindMapping(uint64_t device_address, uint64_t length) const {
  for (auto& [id, m] : mappings_) {
    if (device_address >= m.device && device_address - m.device <= m.bytes &&
        length <= m.bytes - (device_address - m.device)) {
      return &m;
    }
  }
  return nullptr;
}

// Returns the bounce copy when the mapping bounces, which is what the device actually sees.
bool PciFunction::DeviceToHost(uint64_t device_address, const void** host) const {
  const Mapping* m = FindMapping(device_address, 1);
  if (m == nullptr || m->host_gone) return false;
  *host = (m->bounce != nullptr ? m->bounce : m->host) + (device_address - m->device);
  return true;
}

// The first mapping whose host range holds the pointer wins, even one whose pages were freed.
bool PciFunction::HostToDevice(const void* host, uint64_t* device_address) const {
  auto* p = static_cast<const uint8_t*>(host);
  for (auto& [id, m] : mappings_) {
    if (p >= m.host && p < m.host + m.bytes) {
      *device_address = m.device + static_cast<uint64_t>(p - m.host);
      return true;
    }
  }
  return false;
}

// ------------------------------------------------------------ bus master
bool PciFunction::Dma(uint64_t device_address, uint64_t length, bool write, uint8_t** where) {
  // Each fault counts a host-bus error, logs why, and makes the DMA fail without touching memory.
  auto fault = [&](const char* why) {
    ++host_bus_errors_;
    Error(std::string(write ? "DMA write " : "DMA read ") + Hex(device_address) + "+" + Hex(length) + ": " + why);
    return false;
  };
  // Checks run in order: bus master attribute, a mapping covering the whole range, freed host
  // pages, then direction.
  if (enforce_decoding_ && (current_ & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) == 0) return fault("bus mastering is off");
  const Mapping* m = FindMapping(device_address, length);
  if (m == nullptr) return fault("no live mapping covers it");
  if (m->host_gone) return fault("the mapped pages were freed");
  // BusMasterRead means the device reads host memory, so a device write there is a fault;
  // BusMasterWrite is the reverse.
  if (write && m->operation == EfiPciIoOperationBusMasterRead) return fault("device write into a read-only mapping");
  if (!write && m->operation == EfiPciIoOperationBusMasterWrite) return fault("device read of a write-only mapping");
  *where = (m->bounce != nullptr ? m->bounce : m->host) + (device_address - m->device);
  return true;
}

bool PciFunction::DmaRead(uint64_t device_address, void* dst, uint64_t length) {
  // Zero-length transfers succeed before any check, even with bus mastering off or no mapping.
  if (length == 0) return true;
  uint8_t* where;
  if (!Dma(device_address, length, false, &where)) return false;
  std::memcpy(dst, where, length);
  return true;
}

bool PciFunction::DmaWrite(uint64_t device_address, const void* src, uint64_t length) {
  if (length == 0) return true;
  uint8_t* where;
  if (!Dma(device_address, length, true, &where)) return false;
  std::memcpy(where, src, length);
  return true;
}

// location_ holds segment, bus, device and function in that order, as SetLocation stored them.
EFI_STATUS PciFunction::GetLocation(UINTN* segment, UINTN* bus, UINTN* device, UINTN* function) {
  if (segment == nullptr || bus == nullptr || device == nullptr || function == nullptr) return EFI_INVALID_PARAMETER;
  *segment = location_[0];
  *bus = location_[1];
  *device = location_[2];
  *function = location_[3];
  return EFI_SUCCESS;
}

}  // namespace sim
