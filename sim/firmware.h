// SPDX-License-Identifier: BSD-2-Clause-Patent
// A simulated UEFI firmware for the host tests: a real EFI_SYSTEM_TABLE and a
// complete EFI_BOOT_SERVICES table whose members behave as UEFI firmware
// does, a handle database with open records, and a pool ledger.
//
// Boot-service function pointers carry no `this`, so the EFIAPI thunks reach
// the "current" firmware: the constructor makes the new instance current,
// the destructor clears it. Use one Firmware per test (a fixture member).
//
// The driver keeps its own globals; a test points them at this firmware:
//     sim::Firmware fw;
//     gST = fw.SystemTable(); gBS = fw.BootServices();
//     gStatusCode = nullptr; gPcd = nullptr;
//
// Everything the driver could get wrong is recorded rather than crashed on:
// Errors() lists each misuse (FreePool of an unknown or freed block, ...).
// A clean test ends with  fw.PoolLive() == 0  and  fw.Errors().empty().
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/efi.h"
#include "platform/efi_protocols.h"
#include "sim/hw.h"

namespace sim {

class Firmware {
 public:
  Firmware();
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // The instance the boot-service thunks use (null when none exists).
  static Firmware* Current();

  EFI_SYSTEM_TABLE* SystemTable() { return &system_table_; }
  EFI_BOOT_SERVICES* BootServices() { return &boot_services_; }

  // ------------------------------------------------------------ handles
  // Handles are opaque unique pointers; an address is never reused while the
  // firmware lives, so a stale handle stays invalid.
  //
  // An image (or agent) handle: valid even without protocols (it does not
  // disappear when its last protocol goes), as the handle that the firmware
  // passes to a driver's entry point. It starts with no protocols at all.
  EFI_HANDLE NewImageHandle();

  // Test-side installation, outside the ledgers and failure injection:
  // installs the pairs on a new handle and returns it (aborts the test
  // program on a duplicate GUID: that is a test bug).
  EFI_HANDLE CreateHandle(std::initializer_list<std::pair<const EFI_GUID*, void*>> protocols);
  // Installs one protocol on *handle (null: a new handle). UEFI statuses.
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface);
  // Removes one protocol with UEFI semantics (refused while held BY_DRIVER).
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  //
  // What the boot services answer, as UEFI prescribes:
  // - InstallProtocolInterface / InstallMultipleProtocolInterfaces: a null
  //   *Handle makes a new handle; a GUID already on the handle (or twice in
  //   the list) refuses the whole call with EFI_INVALID_PARAMETER, and a new
  //   handle is then not made. An unknown non-null handle: EFI_INVALID_PARAMETER.
  // - UninstallProtocolInterface: EFI_NOT_FOUND if the protocol is absent or
  //   has another interface; EFI_ACCESS_DENIED while some agent holds it
  //   BY_DRIVER, EXCLUSIVE or BY_CHILD_CONTROLLER (no driver is disconnected
  //   here). GET_PROTOCOL records never block and go with the protocol.
  // - UninstallMultipleProtocolInterfaces: all or nothing; any pair that
  //   cannot go (absent, other interface, held) refuses the whole call with
  //   EFI_INVALID_PARAMETER, the one failure status UEFI gives it.
  // - A handle whose last protocol goes disappears (image handles excepted).
  // - OpenProtocol: unknown handle or bad attributes EFI_INVALID_PARAMETER;
  //   protocol absent EFI_UNSUPPORTED; BY_DRIVER while the same agent holds it
  //   BY_DRIVER EFI_ALREADY_STARTED (interface returned), while another agent
  //   holds it BY_DRIVER or EXCLUSIVE EFI_ACCESS_DENIED. BY_DRIVER needs valid
  //   agent and controller handles. Every open except TEST_PROTOCOL leaves a
  //   record (same agent/controller/attributes: its count goes up).
  // - CloseProtocol removes every record of (agent, controller); none:
  //   EFI_NOT_FOUND.
  // - LocateProtocol: the instance installed first, else EFI_NOT_FOUND with
  //   *Interface null.

  bool HandleExists(EFI_HANDLE handle) const;
  bool HasProtocol(EFI_HANDLE handle, const EFI_GUID& guid) const;
  // The interface installed under guid on handle (null if none or absent).
  void* Interface(EFI_HANDLE handle, const EFI_GUID& guid) const;
  size_t ProtocolCount(EFI_HANDLE handle) const;
  // Handles carrying guid, in the order their instances were installed.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& guid) const;
  size_t HandleCount() const;

  struct OpenRecord {
    EFI_HANDLE agent;
    EFI_HANDLE controller;
    uint32_t attributes;
    uint32_t open_count;
  };
  std::vector<OpenRecord> Opens(EFI_HANDLE handle, const EFI_GUID& guid) const;
  // Sum of open counts of the records on (handle, guid) that match. A null
  // agent matches any agent; attributes 0 matches any attributes.
  uint32_t OpenCount(EFI_HANDLE handle, const EFI_GUID& guid, EFI_HANDLE agent = nullptr,
                     uint32_t attributes = 0) const;

  // ------------------------------------------------------------ pool ledger
  // Every AllocatePool is real heap memory (malloc), filled with
  // kPoolFill so that a driver that forgets to initialise it is caught.
  // SetPoolFill picks another fill: one that looks like a valid state shows
  // a record the driver forgets to clear.
  static constexpr uint8_t kPoolFill = 0xAF;
  void SetPoolFill(uint8_t fill) { pool_fill_ = fill; }
  size_t PoolLive() const { return pool_.size(); }   // blocks not yet freed
  uint64_t PoolBytesLive() const;
  uint64_t PoolAllocations() const { return pool_allocations_; }  // successful AllocatePool calls
  uint64_t PoolFrees() const { return pool_frees_; }              // successful FreePool calls
  bool IsPoolBlock(const void* p) const { return pool_.count(p) != 0; }
  uint64_t PoolBlockSize(const void* p) const;  // 0 if not a live block
  EFI_MEMORY_TYPE PoolBlockType(const void* p) const;

  // Makes the nth AllocatePool from now fail with EFI_OUT_OF_RESOURCES
  // (1 = the next one). One pending injection at a time; 0 cancels it.
  void FailAllocatePoolAt(uint64_t nth) { FailCall("AllocatePool", nth, EFI_OUT_OF_RESOURCES); }
  // While on, every AllocatePool fails with EFI_OUT_OF_RESOURCES.
  void FailAllAllocatePool(bool on) { fail_all_pool_ = on; }

  // ------------------------------------------------------------ calls
  // Number of calls made to a boot service through the table, by member
  // name ("OpenProtocol", "LocateProtocol", "AllocatePool", ...).
  uint64_t Calls(std::string_view service) const;
  // Makes the nth call (1 = next) of the named boot service return status
  // without doing anything. Works for AllocatePool, FreePool,
  // InstallProtocolInterface, UninstallProtocolInterface,
  // ReinstallProtocolInterface, HandleProtocol, OpenProtocol, CloseProtocol,
  // OpenProtocolInformation, LocateProtocol, LocateHandleBuffer,
  // InstallMultipleProtocolInterfaces, UninstallMultipleProtocolInterfaces.
  // One pending injection per service; nth 0 cancels.
  void FailCall(std::string_view service, uint64_t nth, EFI_STATUS status);

  // ------------------------------------------------------------ errors
  // Misuse seen so far, one line each (never a crash).
  const std::vector<std::string>& Errors() const { return errors_; }
  void ClearErrors() { errors_.clear(); }

  // ------------------------------------------------------------ implementation
  // The boot services as C++ members; the EFIAPI thunks forward here.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(VOID* buffer);
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                      VOID* interface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* old_interface,
                                        VOID* new_interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface);
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface, EFI_HANDLE agent,
                          EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, EFI_GUID* protocol, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, EFI_GUID* protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries, UINTN* count);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search, EFI_GUID* protocol, VOID* key, UINTN* count,
                                EFI_HANDLE** buffer);
  EFI_STATUS LocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface);
  // All-or-nothing over a list of (guid, interface) pairs.
  EFI_STATUS InstallMultiple(EFI_HANDLE* handle, const std::vector<std::pair<EFI_GUID*, VOID*>>& pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<EFI_GUID*, VOID*>>& pairs);

  // Counts a call and answers a pending injection (true: fail with *status).
  bool Enter(std::string_view service, EFI_STATUS* status);
  void Error(std::string message);

  struct Handle;
  struct Protocol;

 private:
  Handle* Find(EFI_HANDLE handle) const;
  Protocol* FindProtocol(Handle* h, const EFI_GUID& guid) const;
  void DropIfEmpty(Handle* h);
  Handle* MakeHandle(bool pinned);

  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};

  std::vector<std::unique_ptr<Handle>> handles_;  // every handle ever made (addresses stay unique)
  uint64_t install_sequence_ = 0;

  struct PoolBlock {
    uint64_t size;
    EFI_MEMORY_TYPE type;
  };
  std::map<const void*, PoolBlock> pool_;
  std::map<const void*, uint64_t> freed_;  // freed block -> its size, until the address is reused
  uint64_t pool_allocations_ = 0;
  uint8_t pool_fill_ = kPoolFill;
  uint64_t pool_frees_ = 0;
  bool fail_all_pool_ = false;

  struct Injection {
    uint64_t countdown;
    EFI_STATUS status;
  };
  std::map<std::string, uint64_t, std::less<>> calls_;
  std::map<std::string, Injection, std::less<>> injections_;
  std::vector<std::string> errors_;
};

// ---------------------------------------------------------------- PM timer
// The host build's ReadPmTimerPort reads sim::Clock() at PM_TIMER_PORT; any
// other port reads 0xFFFFFFFF, as an unclaimed port does on a real machine.
// Bits 31:24 of the port value are normally 0; a 32-bit timer shows count
// bits there, which the driver must ignore.
void SetPmTimerUpperBits(uint8_t bits);
uint64_t StrayPortReads();  // reads of any port other than PM_TIMER_PORT

// What the timer port shows. Virtual time goes on as always (each read
// still moves the clock at its rate, see VirtualClock::SetTimerRate); only
// the value read changes.
struct PmTimerBehaviour {
  enum Kind {
    kTicking,     // the counter at virtual time
    kConstant,    // `value` at every read, all 32 bits (0xFFFFFFFF: nothing decodes the port)
    kStops,       // ticks until virtual tick `at`, then shows that count for ever
    kJumpsBack,   // at virtual tick `at` the counter jumps back by `value` ticks and ticks on from there
  } kind = kTicking;
  uint32_t value = 0;
  uint64_t at = 0;
};
void SetPmTimerBehaviour(const PmTimerBehaviour& behaviour);

// Upper bits 0, stray count 0, a ticking timer, and the driver's record of
// which clock its waits use back to untried (the clock itself: Clock().Reset()).
void ResetPmTimer();

}  // namespace sim
