// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

// One interface installed on a handle, together with the record of who has it open.
struct Firmware::Protocol {
  EFI_GUID guid;
  void* interface;
  uint64_t sequence;  // installation order, for LocateProtocol
  // One record per distinct agent, controller and attributes; repeated identical opens raise that
  // record's open_count instead of adding records.
  std::vector<OpenRecord> opens;
};

// The EFI_HANDLE callers see is the address of this object, which Find compares against.
struct Firmware::Handle {
  // Turns false when the last protocol leaves an unpinned handle; the object stays in handles_, so
  // its address is never handed out again as another handle while the Firmware lives.
  bool live = true;
  bool pinned = false;  // an image handle stays valid without protocols
  std::vector<std::unique_ptr<Protocol>> protocols;
};

namespace {

// Set by each Firmware's constructor, so the thunks reach the most recently constructed firmware.
Firmware* g_current = nullptr;

constexpr uint64_t kMaxPoolBytes = 1ull << 30;  // anything larger is refused, not attempted
// Written over a block just before it is released by FreePool.
constexpr uint8_t kFreedFill = 0xDF;
constexpr size_t kMaxPairs = 64;  // a list without its terminator ends here

// Any of these bits on an open record means a driver holds the protocol, which blocks uninstalling
// or reinstalling it.
constexpr UINT32 kByDriverLike =
    EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;

// Aborts with a message rather than dereferencing null when a thunk runs with no Firmware alive.
Firmware& Fw() {
  if (g_current == nullptr) {
    std::fprintf(stderr, "sim::Firmware: boot service called with no firmware alive\n");
    std::abort();
  }
  return *g_current;
}

// ------------------------------------------------------------ EFIAPI thunks
EFI_TPL g_tpl = 4;  // TPL_APPLICATION

// Enter only counts the call here; an injected status has nowhere to go, and the level is swapped
// with no check on its order.
EFI_TPL EFIAPI RaiseTplThunk(EFI_TPL NewTpl) {
  EFI_STATUS ignored;
  Fw().Enter("RaiseTPL", &ignored);
  EFI_TPL old = g_tpl;
  g_tpl = NewTpl;
  return old;
}
VOID EFIAPI RestoreTplThunk(EFI_TPL OldTpl) {
  EFI_STATUS ignored;
  Fw().Enter("RestoreTPL", &ignored);
  g_tpl = OldTpl;
}

// Services the driver never calls: counted, and answered EFI_UNSUPPORTED.
#define SIM_UNSUPPORTED(name)            \
  do {                                   \
    EFI_STATUS injected = EFI_UNSUPPORTED; \
    Fw().Enter(name, &injected);         \
    return EFI_UNSUPPORTED;              \
  } while (0)

// Counted by Enter; an injected status is ignored, and EFI_UNSUPPORTED comes back either way.
EFI_STATUS EFIAPI AllocatePagesThunk(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*) {
  SIM_UNSUPPORTED("AllocatePages");
}
EFI_STATUS EFIAPI FreePagesThunk(EFI_PHYSICAL_ADDRESS, UINTN) { SIM_UNSUPPORTED("FreePages"); }
EFI_STATUS EFIAPI GetMemoryMapThunk(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*) {
  SIM_UNSUPPORTED("GetMemoryMap");
}
// No Enter here: Firmware::AllocatePool counts the call and checks for an injected failure itself,
// so allocations made inside the firmware's own services are counted and can be failed too.
EFI_STATUS EFIAPI AllocatePoolThunk(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  return Fw().AllocatePool(PoolType, Size, Buffer);
}
EFI_STATUS EFIAPI FreePoolThunk(VOID* Buffer) { return Fw().FreePool(Buffer); }
EFI_STATUS EFIAPI CreateEventThunk(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*) {
  SIM_UNSUPPORTED("CreateEvent");
}
EFI_STATUS EFIAPI SetTimerThunk(EFI_EVENT, UINT32, UINT64) { SIM_UNSUPPORTED("SetTimer"); }
EFI_STATUS EFIAPI WaitForEventThunk(UINTN, EFI_EVENT*, UINTN*) { SIM_UNSUPPORTED("WaitForEvent"); }
EFI_STATUS EFIAPI SignalEventThunk(EFI_EVENT) { SIM_UNSUPPORTED("SignalEvent"); }
EFI_STATUS EFIAPI CloseEventThunk(EFI_EVENT) { SIM_UNSUPPORTED("CloseEvent"); }
EFI_STATUS EFIAPI CheckEventThunk(EFI_EVENT) { SIM_UNSUPPORTED("CheckEvent"); }
// An injected failure returns before the handle database is touched.
EFI_STATUS EFIAPI InstallProtocolInterfaceThunk(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                                EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  EFI_STATUS status;
  if (Fw().Enter("InstallProtocolInterface", &status)) return status;
  return Fw().InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
}
EFI_STATUS EFIAPI ReinstallProtocolInterfaceThunk(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* OldInterface,
                                                  VOID* NewInterface) {
  EFI_STATUS status;
  if (Fw().Enter("ReinstallProtocolInterface", &status)) return status;
  return Fw().ReinstallProtocolInterface(Handle, Protocol, OldInterface, NewInterface);
}
EFI_STATUS EFIAPI UninstallProtocolInterfaceThunk(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* Interface) {
  EFI_STATUS status;
  if (Fw().Enter("UninstallProtocolInterface", &status)) return status;
  return Fw().UninstallProtocolInterface(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI HandleProtocolThunk(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface) {
  EFI_STATUS status;
  if (Fw().Enter("HandleProtocol", &status)) return status;
  return Fw().HandleProtocol(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI RegisterProtocolNotifyThunk(EFI_GUID*, EFI_EVENT, VOID**) {
  SIM_UNSUPPORTED("RegisterProtocolNotify");
}
EFI_STATUS EFIAPI LocateHandleThunk(EFI_LOCATE_SEARCH_TYPE, EFI_GUID*, VOID*, UINTN*, EFI_HANDLE*) {
  SIM_UNSUPPORTED("LocateHandle");
}
EFI_STATUS EFIAPI LocateDevicePathThunk(EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*) {
  SIM_UNSUPPORTED("LocateDevicePath");
}
EFI_STATUS EFIAPI InstallConfigurationTableThunk(EFI_GUID*, VOID*) { SIM_UNSUPPORTED("InstallConfigurationTable"); }
EFI_STATUS EFIAPI LoadImageThunk(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*) {
  SIM_UNSUPPORTED("LoadImage");
}
EFI_STATUS EFIAPI StartImageThunk(EFI_HANDLE, UINTN*, CHAR16**) { SIM_UNSUPPORTED("StartImage"); }
EFI_STATUS EFIAPI ExitThunk(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) { SIM_UNSUPPORTED("Exit"); }
EFI_STATUS EFIAPI UnloadImageThunk(EFI_HANDLE) { SIM_UNSUPPORTED("UnloadImage"); }
EFI_STATUS EFIAPI ExitBootServicesThunk(EFI_HANDLE, UINTN) { SIM_UNSUPPORTED("ExitBootServices"); }
EFI_STATUS EFIAPI GetNextMonotonicCountThunk(UINT64*) { SIM_UNSUPPORTED("GetNextMonotonicCount"); }
// Any counted call can be failed this way; a failed Stall passes no time.
EFI_STATUS EFIAPI StallThunk(UINTN Microseconds) {
  EFI_STATUS status;
  if (Fw().Enter("Stall", &status)) return status;
  // Stall passes virtual time, at least the microseconds asked for (rounded
  // up to whole ticks), as a busy-wait of the firmware's would.
  Clock().Advance((static_cast<uint64_t>(Microseconds) * VirtualClock::kTicksPerSecond + 999999) / 1000000);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetWatchdogTimerThunk(UINTN, UINT64, UINTN, CHAR16*) { SIM_UNSUPPORTED("SetWatchdogTimer"); }
EFI_STATUS EFIAPI ConnectControllerThunk(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) {
  SIM_UNSUPPORTED("ConnectController");
}
EFI_STATUS EFIAPI DisconnectControllerThunk(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  SIM_UNSUPPORTED("DisconnectController");
}
EFI_STATUS EFIAPI OpenProtocolThunk(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE AgentHandle,
                                    EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  EFI_STATUS status;
  if (Fw().Enter("OpenProtocol", &status)) return status;
  return Fw().OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}
EFI_STATUS EFIAPI CloseProtocolThunk(EFI_HANDLE Handle, EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                     EFI_HANDLE ControllerHandle) {
  EFI_STATUS status;
  if (Fw().Enter("CloseProtocol", &status)) return status;
  return Fw().CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle);
}
EFI_STATUS EFIAPI OpenProtocolInformationThunk(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                               EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer,
                                               UINTN* EntryCount) {
  EFI_STATUS status;
  if (Fw().Enter("OpenProtocolInformation", &status)) return status;
  return Fw().OpenProtocolInformation(Handle, Protocol, EntryBuffer, EntryCount);
}
EFI_STATUS EFIAPI ProtocolsPerHandleThunk(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer,
                                          UINTN* ProtocolBufferCount) {
  EFI_STATUS status;
  if (Fw().Enter("ProtocolsPerHandle", &status)) return status;
  return Fw().ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount);
}
EFI_STATUS EFIAPI LocateHandleBufferThunk(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                                          UINTN* NoHandles, EFI_HANDLE** Buffer) {
  EFI_STATUS status;
  if (Fw().Enter("LocateHandleBuffer", &status)) return status;
  return Fw().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
}
EFI_STATUS EFIAPI LocateProtocolThunk(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  EFI_STATUS status;
  if (Fw().Enter("LocateProtocol", &status)) return status;
  return Fw().LocateProtocol(Protocol, Registration, Interface);
}

// The pairs of a variadic list, up to the null GUID pointer.
std::vector<std::pair<EFI_GUID*, VOID*>> ReadPairs(__builtin_ms_va_list& ap, bool* terminated) {
  std::vector<std::pair<EFI_GUID*, VOID*>> pairs;
  *terminated = false;
  // At most kMaxPairs pairs are read; if no null GUID pointer has appeared by then, terminated
  // stays false.
  while (pairs.size() < kMaxPairs) {
    EFI_GUID* guid = __builtin_va_arg(ap, EFI_GUID*);
    if (guid == nullptr) {
      *terminated = true;
      break;
    }
    // The interface is read only after a non-null GUID, so the terminator takes a single argument.
    VOID* interface = __builtin_va_arg(ap, VOID*);
    pairs.emplace_back(guid, interface);
  }
  return pairs;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesThunk(EFI_HANDLE* Handle, ...) {
  EFI_STATUS status;
  Firmware& fw = Fw();
  __builtin_ms_va_list ap;
  // The list is read and closed before Enter, so va_end runs even when an injected failure returns
  // early.
  __builtin_ms_va_start(ap, Handle);
  bool terminated;
  auto pairs = ReadPairs(ap, &terminated);
  __builtin_ms_va_end(ap);
  if (fw.Enter("InstallMultipleProtocolInterfaces", &status)) return status;
  // An unterminated list is recorded as an error and nothing is installed.
  if (!terminated) {
    fw.Error("InstallMultipleProtocolInterfaces: list without a null terminator");
    return EFI_INVALID_PARAMETER;
  }
  return fw.InstallMultiple(Handle, pairs);
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesThunk(EFI_HANDLE Handle, ...) {
  EFI_STATUS status;
  Firmware& fw = Fw();
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, Handle);
  bool terminated;
  auto pairs = ReadPairs(ap, &terminated);
  __builtin_ms_va_end(ap);
  if (fw.Enter("UninstallMultipleProtocolInterfaces", &status)) return status;
  if (!terminated) {
    fw.Error("UninstallMultipleProtocolInterfaces: list without a null terminator");
    return EFI_INVALID_PARAMETER;
  }
  return fw.UninstallMultiple(Handle, pairs);
}

EFI_STATUS EFIAPI CalculateCrc32Thunk(VOID*, UINTN, UINT32*) { SIM_UNSUPPORTED("CalculateCrc32"); }
VOID EFIAPI CopyMemThunk(VOID* Destination, VOID* Source, UINTN Length) {
  EFI_STATUS ignored;
  Fw().Enter("CopyMem", &ignored);
  // memmove allows overlapping ranges; a length of 0 skips the call, so null pointers with no
  // length never reach it.
  if (Length != 0) std::memmove(Destination, Source, Length);
}
VOID EFIAPI SetMemThunk(VOID* Buffer, UINTN Size, UINT8 Value) {
  EFI_STATUS ignored;
  Fw().Enter("SetMem", &ignored);
  if (Size != 0) std::memset(Buffer, Value, Size);
}
EFI_STATUS EFIAPI CreateEventExThunk(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*, EFI_EVENT*) {
  SIM_UNSUPPORTED("CreateEventEx");
}

#undef SIM_UNSUPPORTED

char16_t g_vendor[] = u"Simulated firmware";

}  // namespace

// ------------------------------------------------------------ construction
Firmware::Firmware() {
  boot_services_.Hdr.Signature = 0x56524553544F4F42ull;  // "BOOTSERV"
  // Major revision in the upper 16 bits, minor in the lower: 2 and 70.
  boot_services_.Hdr.Revision = (2u << 16) | 70u;
  boot_services_.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  // Every entry is filled, the unsupported ones with thunks that answer EFI_UNSUPPORTED, so no
  // table slot is null.
  boot_services_.RaiseTPL = RaiseTplThunk;
  boot_services_.RestoreTPL = RestoreTplThunk;
  boot_services_.AllocatePages = AllocatePagesThunk;
  boot_services_.FreePages = FreePagesThunk;
  boot_services_.GetMemoryMap = GetMemoryMapThunk;
  boot_services_.AllocatePool = AllocatePoolThunk;
  boot_services_.FreePool = FreePoolThunk;
  boot_services_.CreateEvent = CreateEventThunk;
  boot_services_.SetTimer = SetTimerThunk;
  boot_services_.WaitForEvent = WaitForEventThunk;
  boot_services_.SignalEvent = SignalEventThunk;
  boot_services_.CloseEvent = CloseEventThunk;
  boot_services_.CheckEvent = CheckEventThunk;
  boot_services_.InstallProtocolInterface = InstallProtocolInterfaceThunk;
  boot_services_.ReinstallProtocolInterface = ReinstallProtocolInterfaceThunk;
  boot_services_.UninstallProtocolInterface = UninstallProtocolInterfaceThunk;
  boot_services_.HandleProtocol = HandleProtocolThunk;
  boot_services_.Reserved = nullptr;
  boot_services_.RegisterProtocolNotify = RegisterProtocolNotifyThunk;
  boot_services_.LocateHandle = LocateHandleThunk;
  boot_services_.LocateDevicePath = LocateDevicePathThunk;
  boot_services_.InstallConfigurationTable = InstallConfigurationTableThunk;
  boot_services_.LoadImage = LoadImageThunk;
  boot_services_.StartImage = StartImageThunk;
  boot_services_.Exit = ExitThunk;
  boot_services_.UnloadImage = UnloadImageThunk;
  boot_services_.ExitBootServices = ExitBootServicesThunk;
  boot_services_.GetNextMonotonicCount = GetNextMonotonicCountThunk;
  boot_services_.Stall = StallThunk;
  boot_services_.SetWatchdogTimer = SetWatchdogTimerThunk;
  boot_services_.ConnectController = ConnectControllerThunk;
  boot_services_.DisconnectController = DisconnectControllerThunk;
  boot_services_.OpenProtocol = OpenProtocolThunk;
  boot_services_.CloseProtocol = CloseProtocolThunk;
  boot_services_.OpenProtocolInformation = OpenProtocolInformationThunk;
  boot_services_.ProtocolsPerHandle = ProtocolsPerHandleThunk;
  boot_services_.LocateHandleBuffer = LocateHandleBufferThunk;
  boot_services_.LocateProtocol = LocateProtocolThunk;
  boot_services_.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfacesThunk;
  boot_services_.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfacesThunk;
  boot_services_.CalculateCrc32 = CalculateCrc32Thunk;
  boot_services_.CopyMem = CopyMemThunk;
  boot_services_.SetMem = SetMemThunk;
  boot_services_.CreateEventEx = CreateEventExThunk;

  system_table_.Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
  system_table_.Hdr.Revision = (2u << 16) | 70u;
  system_table_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  system_table_.FirmwareVendor = g_vendor;
  system_table_.FirmwareRevision = 0x00010000;
  // The tables are members of this object, so the pointers the driver keeps are valid only while
  // it lives.
  system_table_.BootServices = &boot_services_;

  // The TPL is a namespace global shared by every Firmware, so each new one starts it at the
  // application level again.
  g_tpl = 4;
  g_current = this;
}

Firmware::~Firmware() {
  // Blocks still live are released here; freed_ holds only addresses and sizes, with nothing to
  // free.
  for (auto& [block, info] : pool_) std::free(const_cast<void*>(block));
  pool_.clear();
  // Only when still current, so destroying an older Firmware does not detach a newer one.
  if (g_current == this) g_current = nullptr;
}

Firmware* Firmware::Current() { return g_current; }

// Errors are collected, not fatal; the service that records one still returns its own status.
void Firmware::Error(std::string message) { errors_.push_back(std::move(message)); }

// Each call is counted by name first, then any injection is checked. With FailCall("FreePool", 3,
// X) the first two calls take the countdown to 2 and 1 and return false; the third reaches 0,
// stores X, removes the injection and returns true, so only that one call fails.
bool Firmware::Enter(std::string_view service, EFI_STATUS* status) {
  ++calls_[std::string(service)];
  auto it = injections_.find(service);
  if (it == injections_.end()) return false;
  if (--it->second.countdown != 0) return false;
  *status = it->second.status;
  injections_.erase(it);
  return true;
}

// An nth of 0 cancels any injection for the service; otherwise the new one replaces any earlier
// one for the same service.
void Firmware::FailCall(std::string_view service, uint64_t nth, EFI_STATUS status) {
  if (nth == 0) {
    auto it = injections_.find(service);
    if (it != injections_.end()) injections_.erase(it);
    return;
  }
  injections_[std::string(service)] = Injection{nth, status};
}

// A service never called answers 0.
uint64_t Firmware::Calls(std::string_view service) const {
  auto it = calls_.find(service);
  return it == calls_.end() ? 0 : it->second;
}

// ------------------------------------------------------------ pool
EFI_STATUS Firmware::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  EFI_STATUS status;
  if (Enter("AllocatePool", &status)) return status;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Persistent memory and the values between EfiMaxMemoryType and 0x70000000 are refused; values
  // from 0x70000000 up pass.
  if (type == EfiPersistentMemory || (type >= EfiMaxMemoryType && type < 0x70000000u)) return EFI_INVALID_PARAMETER;
  // Both refusals come before malloc is tried.
  if (fail_all_pool_ || size > kMaxPoolBytes) return EFI_OUT_OF_RESOURCES;
  // A size of 0 still gets a distinct non-null block, recorded with size 0, so the memset below
  // writes nothing.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  // New blocks carry pool_fill_, so code that reads before writing sees a known pattern.
  std::memset(block, pool_fill_, size);
  // malloc may hand back an address freed earlier; dropping it from freed_ keeps a later bad
  // FreePool of it from being reported as a double free.
  freed_.erase(block);
  pool_[block] = PoolBlock{size, type};
  ++pool_allocations_;
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::FreePool(VOID* buffer) {
  EFI_STATUS status;
  if (Enter("FreePool", &status)) return status;
  if (buffer == nullptr) {
    Error("FreePool(null)");
    return EFI_INVALID_PARAMETER;
  }
  auto it = pool_.find(buffer);
  if (it == pool_.end()) {
    char text[96];
    // An address in freed_ was a pool block that FreePool already released; any other address
    // never was one.
    bool freed = freed_.count(buffer) != 0;
    std::snprintf(text, sizeof text, "FreePool(%p): %s", buffer,
                  freed ? "block already freed (double free)" : "not a pool block");
    Error(text);
    return EFI_INVALID_PARAMETER;
  }
  // The block is overwritten with kFreedFill before release, and its address and size are kept in
  // freed_ for the message above.
  std::memset(buffer, kFreedFill, it->second.size);
  freed_[buffer] = it->second.size;
  pool_.erase(it);
  std::free(buffer);
  ++pool_frees_;
  return EFI_SUCCESS;
}

// A zero-size block adds no bytes here, though it is still a live block.
uint64_t Firmware::PoolBytesLive() const {
  uint64_t bytes = 0;
  for (auto& [block, info] : pool_) bytes += info.size;
  return bytes;
}

uint64_t Firmware::PoolBlockSize(const void* p) const {
  auto it = pool_.find(p);
  return it == pool_.end() ? 0 : it->second.size;
}

EFI_MEMORY_TYPE Firmware::PoolBlockType(const void* p) const {
  auto it = pool_.find(p);
  // EfiMaxMemoryType is never a type AllocatePool accepts, so it marks a pointer that is not a
  // live block.
  return it == pool_.end() ? EfiMaxMemoryType : it->second.type;
}

// ------------------------------------------------------------ handle database
Firmware::Handle* Firmware::Find(EFI_HANDLE handle) const {
  if (handle == nullptr) return nullptr;
  // A linear scan over every handle ever made; a dead handle yields null, so each service treats
  // it as invalid.
  for (auto& h : handles_) {
    if (h.get() == handle) return h->live ? h.get() : nullptr;
  }
  return nullptr;
}

Firmware::Protocol* Firmware::FindProtocol(Handle* h, const EFI_GUID& guid) const {
  // A null handle passes straight through, so callers can chain Find into this without a check.
  if (h == nullptr) return nullptr;
  for (auto& p : h->protocols) {
    if (GuidEqual(p->guid, guid)) return p.get();
  }
  return nullptr;
}

Firmware::Handle* Firmware::MakeHandle(bool pinned) {
  handles_.push_back(std::make_unique<Handle>());
  handles_.back()->pinned = pinned;
  return handles_.back().get();
}

void Firmware::DropIfEmpty(Handle* h) {
  // Image handles are pinned and stay live with no protocols.
  if (h->protocols.empty() && !h->pinned) h->live = false;
}

EFI_HANDLE Firmware::NewImageHandle() { return MakeHandle(true); }

EFI_HANDLE Firmware::CreateHandle(std::initializer_list<std::pair<const EFI_GUID*, void*>> protocols) {
  std::vector<std::pair<EFI_GUID*, VOID*>> pairs;
  for (auto& [guid, interface] : protocols) pairs.emplace_back(const_cast<EFI_GUID*>(guid), interface);
  EFI_HANDLE handle = nullptr;
  // The handle check also catches an empty list, which InstallMultiple accepts without creating a
  // handle, so CreateHandle({}) aborts too.
  if (EFI_ERROR(InstallMultiple(&handle, pairs)) || handle == nullptr) {
    std::fprintf(stderr, "sim::Firmware::CreateHandle: could not install the protocols\n");
    std::abort();
  }
  return handle;
}

EFI_STATUS Firmware::Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface) {
  // These call the members directly, not the thunks, so they are neither counted nor subject to
  // injected failures.
  return InstallProtocolInterface(handle, const_cast<EFI_GUID*>(&guid), EFI_NATIVE_INTERFACE, interface);
}

EFI_STATUS Firmware::Uninstall(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  return UninstallProtocolInterface(handle, const_cast<EFI_GUID*>(&guid), interface);
}

bool Firmware::HandleExists(EFI_HANDLE handle) const { return Find(handle) != nullptr; }

bool Firmware::HasProtocol(EFI_HANDLE handle, const EFI_GUID& guid) const {
  return FindProtocol(Find(handle), guid) != nullptr;
}

void* Firmware::Interface(EFI_HANDLE handle, const EFI_GUID& guid) const {
  Protocol* p = FindProtocol(Find(handle), guid);
  return p == nullptr ? nullptr : p->interface;
}

size_t Firmware::ProtocolCount(EFI_HANDLE handle) const {
  Handle* h = Find(handle);
  return h == nullptr ? 0 : h->protocols.size();
}

// Ordered by when this protocol was installed on each handle, not by when the handle was made: a
// handle created first that got the GUID later comes after.
std::vector<EFI_HANDLE> Firmware::HandlesWith(const EFI_GUID& guid) const {
  std::vector<std::pair<uint64_t, EFI_HANDLE>> found;
  for (auto& h : handles_) {
    if (!h->live) continue;
    if (Protocol* p = FindProtocol(h.get(), guid)) found.emplace_back(p->sequence, h.get());
  }
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<EFI_HANDLE> result;
  for (auto& [seq, h] : found) result.push_back(h);
  return result;
}

size_t Firmware::HandleCount() const {
  size_t count = 0;
  for (auto& h : handles_) count += h->live ? 1 : 0;
  return count;
}

std::vector<Firmware::OpenRecord> Firmware::Opens(EFI_HANDLE handle, const EFI_GUID& guid) const {
  Protocol* p = FindProtocol(Find(handle), guid);
  // Returns a copy, so later opens and closes do not change it.
  return p == nullptr ? std::vector<OpenRecord>{} : p->opens;
}

uint32_t Firmware::OpenCount(EFI_HANDLE handle, const EFI_GUID& guid, EFI_HANDLE agent, uint32_t attributes) const {
  uint32_t count = 0;
  for (auto& r : Opens(handle, guid)) {
    // A null agent and attributes of 0 act as wildcards; otherwise attributes must match exactly,
    // so BY_DRIVER|EXCLUSIVE does not match BY_DRIVER.
    if (agent != nullptr && r.agent != agent) continue;
    if (attributes != 0 && r.attributes != attributes) continue;
    count += r.open_count;
  }
  return count;
}

EFI_STATUS Firmware::InstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                              VOID* interface) {
  // Only native interfaces are accepted; the pair then goes through the same all-or-nothing path
  // as the multiple form.
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<EFI_GUID*, VOID*>> pairs{{protocol, interface}};
  return InstallMultiple(handle, pairs);
}

EFI_STATUS Firmware::InstallMultiple(EFI_HANDLE* handle, const std::vector<std::pair<EFI_GUID*, VOID*>>& pairs) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  Handle* h = nullptr;
  // A non-null *handle must name a live handle; a null one asks for a new handle.
  if (*handle != nullptr) {
    h = Find(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
  }
  // Check everything first: the call installs all the pairs or none.
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].first == nullptr) return EFI_INVALID_PARAMETER;
    if (FindProtocol(h, *pairs[i].first) != nullptr) return EFI_INVALID_PARAMETER;
    // Duplicate GUIDs within the one list are refused as well as GUIDs already on the handle.
    for (size_t j = 0; j < i; ++j) {
      if (GuidEqual(*pairs[j].first, *pairs[i].first)) return EFI_INVALID_PARAMETER;
    }
  }
  // An empty list succeeds without creating a handle and leaves *handle as it was.
  if (pairs.empty()) return EFI_SUCCESS;
  if (h == nullptr) {
    // The handle is made only after every check has passed, so a refused call leaves no empty
    // handle behind.
    h = MakeHandle(false);
    *handle = h;
  }
  for (auto& [guid, interface] : pairs) {
    auto p = std::make_unique<Protocol>();
    p->guid = *guid;
    p->interface = interface;
    // One counter across all handles, strictly increasing, which HandlesWith and LocateProtocol
    // use to find install order.
    p->sequence = ++install_sequence_;
    h->protocols.push_back(std::move(p));
  }
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::UninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* interface) {
  Handle* h = Find(handle);
  if (h == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  Protocol* p = FindProtocol(h, *protocol);
  // The interface must be the one installed, not only the GUID.
  if (p == nullptr || p->interface != interface) return EFI_NOT_FOUND;
  // A driver that holds the protocol would have to be stopped first; this
  // firmware connects no drivers, so the removal is refused.
  for (auto& r : p->opens) {
    if (r.attributes & kByDriverLike) return EFI_ACCESS_DENIED;
  }
  for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it) {
    if (it->get() == p) {
      // Erasing the owning pointer destroys the Protocol together with its open records.
      h->protocols.erase(it);
      break;
    }
  }
  // Removing the last protocol from an unpinned handle kills it; later calls naming it get
  // EFI_INVALID_PARAMETER.
  DropIfEmpty(h);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::UninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<EFI_GUID*, VOID*>>& pairs) {
  Handle* h = Find(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // All or nothing: any pair that cannot be removed (absent, another
  // interface, held by a driver) refuses the whole call. UEFI reports every
  // such failure as EFI_INVALID_PARAMETER.
  for (size_t i = 0; i < pairs.size(); ++i) {
    Protocol* p = FindProtocol(h, *pairs[i].first);
    if (p == nullptr || p->interface != pairs[i].second) return EFI_INVALID_PARAMETER;
    for (size_t j = 0; j < i; ++j) {
      if (GuidEqual(*pairs[j].first, *pairs[i].first)) return EFI_INVALID_PARAMETER;
    }
    for (auto& r : p->opens) {
      if (r.attributes & kByDriverLike) return EFI_INVALID_PARAMETER;
    }
  }
  // The first pass ruled out duplicates, so each GUID here removes exactly one protocol.
  for (auto& [guid, interface] : pairs) {
    for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it) {
      if (GuidEqual((*it)->guid, *guid)) {
        h->protocols.erase(it);
        break;
      }
    }
  }
  DropIfEmpty(h);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::ReinstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* old_interface,
                                                VOID* new_interface) {
  Handle* h = Find(handle);
  if (h == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  Protocol* p = FindProtocol(h, *protocol);
  if (p == nullptr || p->interface != old_interface) return EFI_NOT_FOUND;
  for (auto& r : p->opens) {
    if (r.attributes & kByDriverLike) return EFI_ACCESS_DENIED;
  }
  // The swap is made in place, so the protocol keeps its sequence and its open records.
  p->interface = new_interface;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::HandleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  Handle* h = Find(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  Protocol* p = FindProtocol(h, *protocol);
  if (p == nullptr) return EFI_UNSUPPORTED;
  *interface = p->interface;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::OpenProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface, EFI_HANDLE agent,
                                  EFI_HANDLE controller, UINT32 attributes) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  // A TEST_PROTOCOL open may pass a null interface pointer, and it is never written.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
  }
  Handle* h = Find(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // Attributes must be one of these exact values; any other combination is refused.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child controller open also needs the controller to differ from the handle that carries
      // the protocol.
      if (Find(agent) == nullptr || Find(controller) == nullptr || handle == controller) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (Find(agent) == nullptr || Find(controller) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (Find(agent) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  Protocol* p = FindProtocol(h, *protocol);
  if (p == nullptr) return EFI_UNSUPPORTED;

  if (attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
    bool held_by_others = false;
    for (auto& r : p->opens) {
      // Checked record by record, so this agent's own BY_DRIVER hold is reported as
      // EFI_ALREADY_STARTED only if it comes before any other holder's record.
      if ((attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && (r.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) &&
          r.agent == agent) {
        // This agent already holds it: the interface comes back with the
        // status, and nothing is recorded.
        if (interface != nullptr) *interface = p->interface;
        return EFI_ALREADY_STARTED;
      }
      if (r.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) held_by_others = true;
    }
    // Firmware would try to disconnect another driver holding it only for
    // an exclusive open; this one connects no drivers, so both are refused.
    if (held_by_others) return EFI_ACCESS_DENIED;
  }

  // Two GET_PROTOCOL opens by the same agent for the same controller give one record with
  // open_count 2.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    bool counted = false;
    for (auto& r : p->opens) {
      if (r.agent == agent && r.controller == controller && r.attributes == attributes) {
        ++r.open_count;
        counted = true;
        break;
      }
    }
    if (!counted) p->opens.push_back(OpenRecord{agent, controller, attributes, 1});
    *interface = p->interface;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::CloseProtocol(EFI_HANDLE handle, EFI_GUID* protocol, EFI_HANDLE agent, EFI_HANDLE controller) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  Handle* h = Find(handle);
  if (h == nullptr || Find(agent) == nullptr) return EFI_INVALID_PARAMETER;
  // The controller may be null, and then it matches only records opened with a null controller.
  if (controller != nullptr && Find(controller) == nullptr) return EFI_INVALID_PARAMETER;
  Protocol* p = FindProtocol(h, *protocol);
  if (p == nullptr) return EFI_NOT_FOUND;
  size_t before = p->opens.size();
  // Every record for the agent and controller goes, whatever its attributes or count: one close
  // undoes a BY_DRIVER open and twice-counted GET_PROTOCOL opens together.
  std::erase_if(p->opens, [&](const OpenRecord& r) { return r.agent == agent && r.controller == controller; });
  return p->opens.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS Firmware::OpenProtocolInformation(EFI_HANDLE handle, EFI_GUID* protocol,
                                             EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries, UINTN* count) {
  if (protocol == nullptr || entries == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  Protocol* p = FindProtocol(Find(handle), *protocol);
  if (p == nullptr) return EFI_NOT_FOUND;
  size_t n = p->opens.size();
  // The array is pool memory that the caller frees; it is never empty.
  VOID* buffer = nullptr;
  // With no opens one entry is still allocated, so the buffer is never null while count is 0. The
  // allocation is counted and can be injected to fail, and any failure is reported as
  // EFI_OUT_OF_RESOURCES.
  EFI_STATUS status = AllocatePool(EfiBootServicesData,
                                   (n == 0 ? 1 : n) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &buffer);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  auto* out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(buffer);
  for (size_t i = 0; i < n; ++i) {
    out[i] = EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{p->opens[i].agent, p->opens[i].controller, p->opens[i].attributes,
                                                 p->opens[i].open_count};
  }
  *entries = out;
  *count = n;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count) {
  if (buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  Handle* h = Find(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  size_t n = h->protocols.size();
  VOID* block = nullptr;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, (n == 0 ? 1 : n) * sizeof(EFI_GUID*), &block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* out = static_cast<EFI_GUID**>(block);
  // The array points at the GUIDs inside the Protocol objects, valid only until those protocols
  // are uninstalled.
  for (size_t i = 0; i < n; ++i) out[i] = &h->protocols[i]->guid;
  *buffer = out;
  *count = n;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search, EFI_GUID* protocol, VOID* key, UINTN* count,
                                        EFI_HANDLE** buffer) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  // AllHandles lists live handles in creation order; ByProtocol lists them by install order of
  // that protocol.
  if (search == AllHandles) {
    for (auto& h : handles_) {
      if (h->live) found.push_back(h.get());
    }
  } else if (search == ByProtocol) {
    if (protocol == nullptr) return EFI_INVALID_PARAMETER;
    found = HandlesWith(*protocol);
  } else {
    // Any other search type, such as by registration key, is unsupported.
    return EFI_UNSUPPORTED;
  }
  *count = 0;
  *buffer = nullptr;
  // With nothing found, both outputs are already cleared and nothing is allocated.
  if (found.empty()) return EFI_NOT_FOUND;
  VOID* block = nullptr;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(block, found.data(), found.size() * sizeof(EFI_HANDLE));
  *buffer = static_cast<EFI_HANDLE*>(block);
  *count = found.size();
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::LocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  // A registration key is recorded as an error, but the search still runs as if it were absent.
  if (registration != nullptr) Error("LocateProtocol with a registration key (no notifications here)");
  *interface = nullptr;
  Protocol* first = nullptr;
  for (auto& h : handles_) {
    if (!h->live) continue;
    Protocol* p = FindProtocol(h.get(), *protocol);
    // The lowest sequence wins: the earliest installation of the GUID still present on a live
    // handle.
    if (p != nullptr && (first == nullptr || p->sequence < first->sequence)) first = p;
  }
  if (first == nullptr) return EFI_NOT_FOUND;
  *interface = first->interface;
  return EFI_SUCCESS;
}

}  // namespace sim
