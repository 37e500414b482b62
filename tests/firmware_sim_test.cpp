// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated firmware must behave like UEFI firmware wherever the driver
// depends on it; these tests pin the behaviour the driver's own tests rely on.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/firmware.h"
#include "sim/pci_function.h"
#include "sim/platform_protocols.h"

namespace {

constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidB = {0x44444444, 0x5555, 0x6666, {8, 7, 6, 5, 4, 3, 2, 1}};

// Each test gets a new firmware with two image handles, agent1_ and agent2_, to open protocols as
// separate agents. fw_ is declared before bs_ and the handles, so it is built before they read
// from it.
class HandleDatabaseTest : public ::testing::Test {
 protected:
  sim::Firmware fw_;
  EFI_BOOT_SERVICES* bs_ = fw_.BootServices();
  int a_ = 0, b_ = 0, c_ = 0;  // interfaces: only their addresses matter
  EFI_HANDLE agent1_ = fw_.NewImageHandle();
  EFI_HANDLE agent2_ = fw_.NewImageHandle();
};

TEST_F(HandleDatabaseTest, InstallMultipleIsAllOrNothing) {
  EFI_HANDLE handle = nullptr;
  // The variadic list is GUID/interface pairs ended by nullptr. A null handle asks the call to
  // make a new handle and write it back.
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, GuidPtr(kGuidA), &a_, nullptr), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);

  // B is new but A is already there: nothing of the call may stay.
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, GuidPtr(kGuidB), &b_, GuidPtr(kGuidA), &c_, nullptr),
            EFI_INVALID_PARAMETER);
  // B must not stay on the handle even though it came before the failing pair, so the call is
  // checked for undoing earlier pairs, not only for stopping at the bad one.
  EXPECT_FALSE(fw_.HasProtocol(handle, kGuidB));
  EXPECT_EQ(fw_.Interface(handle, kGuidA), &a_);

  // The same GUID twice in one list, on a new handle: no handle appears.
  size_t handles = fw_.HandleCount();
  EFI_HANDLE fresh = nullptr;
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&fresh, GuidPtr(kGuidB), &b_, GuidPtr(kGuidB), &c_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  // The handle count is unchanged, so the new handle made for the first B is removed again when
  // the second B fails.
  EXPECT_EQ(fw_.HandleCount(), handles);

  // A stale or made-up handle is refused rather than used.
  EFI_HANDLE bogus = &c_;
  // &c_ was never returned as a handle, so the call must refuse it rather than add protocols to
  // it.
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&bogus, GuidPtr(kGuidB), &b_, nullptr), EFI_INVALID_PARAMETER);
  // Refusing these bad handles adds nothing to Errors(), unlike the pool misuse checked below.
  EXPECT_TRUE(fw_.Errors().empty());
}

TEST_F(HandleDatabaseTest, ByDriverOpensTellTheHolderFromOthers) {
  EFI_HANDLE controller = fw_.CreateHandle({{&kGuidA, &a_}});
  VOID* interface = nullptr;
  ASSERT_EQ(bs_->OpenProtocol(controller, GuidPtr(kGuidA), &interface, agent1_, controller,
                              EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // The BY_DRIVER open passes back the installed interface, the address of a_.
  EXPECT_EQ(interface, &a_);

  interface = nullptr;
  EXPECT_EQ(bs_->OpenProtocol(controller, GuidPtr(kGuidA), &interface, agent1_, controller,
                              EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ALREADY_STARTED);
  // A second BY_DRIVER open by the same agent returns EFI_ALREADY_STARTED but still fills in the
  // interface.
  EXPECT_EQ(interface, &a_);
  EXPECT_EQ(bs_->OpenProtocol(controller, GuidPtr(kGuidA), &interface, agent2_, controller,
                              EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);
  // GET_PROTOCOL is recorded but blocks nobody.
  EXPECT_EQ(bs_->OpenProtocol(controller, GuidPtr(kGuidA), &interface, agent2_, controller,
                              EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  // agent1_'s BY_DRIVER open and agent2_'s GET_PROTOCOL open are counted as separate records, one
  // each.
  EXPECT_EQ(fw_.OpenCount(controller, kGuidA, agent1_, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
  EXPECT_EQ(fw_.OpenCount(controller, kGuidA, agent2_, EFI_OPEN_PROTOCOL_GET_PROTOCOL), 1u);

  ASSERT_EQ(bs_->CloseProtocol(controller, GuidPtr(kGuidA), agent1_, controller), EFI_SUCCESS);
  // The first close removed agent1_'s record, so a second close of the same agent and controller
  // finds none.
  EXPECT_EQ(bs_->CloseProtocol(controller, GuidPtr(kGuidA), agent1_, controller), EFI_NOT_FOUND);
  // With the BY_DRIVER holder gone, agent2_ may open BY_DRIVER even though it still has its own
  // GET_PROTOCOL record.
  EXPECT_EQ(bs_->OpenProtocol(controller, GuidPtr(kGuidA), &interface, agent2_, controller,
                              EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);

  // A missing protocol and an unknown handle answer differently.
  EXPECT_EQ(bs_->OpenProtocol(controller, GuidPtr(kGuidB), &interface, agent1_, controller,
                              EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_UNSUPPORTED);
  // On failure the interface out-pointer is cleared, not left holding &a_ from the last open.
  EXPECT_EQ(interface, nullptr);
  // &b_ is not a handle, so this fails as EFI_INVALID_PARAMETER rather than the EFI_UNSUPPORTED of
  // a known handle without the GUID.
  EXPECT_EQ(bs_->OpenProtocol(&b_, GuidPtr(kGuidA), &interface, agent1_, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabaseTest, OpenProtocolInformationListsTheRecordsInPool) {
  EFI_HANDLE controller = fw_.CreateHandle({{&kGuidA, &a_}});
  VOID* interface;
  // These opens are not checked. They only build three records for the information call below.
  bs_->OpenProtocol(controller, GuidPtr(kGuidA), &interface, agent1_, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  bs_->OpenProtocol(controller, GuidPtr(kGuidA), &interface, agent2_, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  bs_->OpenProtocol(controller, GuidPtr(kGuidA), &interface, agent2_, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs_->OpenProtocolInformation(controller, GuidPtr(kGuidA), &entries, &count), EFI_SUCCESS);
  // Three opens give two entries: agent2_'s two GET_PROTOCOL opens with the same controller share
  // one entry whose OpenCount is 2.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[0].AgentHandle, agent1_);
  EXPECT_EQ(entries[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(entries[1].AgentHandle, agent2_);
  EXPECT_EQ(entries[1].OpenCount, 2u);
  // The entry array is one pool block that the caller must return with FreePool.
  EXPECT_EQ(fw_.PoolLive(), 1u);
  bs_->FreePool(entries);
  EXPECT_EQ(fw_.PoolLive(), 0u);
}

TEST_F(HandleDatabaseTest, UninstallIsRefusedWhileADriverHoldsAProtocol) {
  EFI_HANDLE controller = fw_.CreateHandle({{&kGuidA, &a_}, {&kGuidB, &b_}});
  VOID* interface;
  ASSERT_EQ(bs_->OpenProtocol(controller, GuidPtr(kGuidB), &interface, agent1_, controller,
                              EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  ASSERT_EQ(bs_->OpenProtocol(controller, GuidPtr(kGuidA), &interface, agent2_, controller,
                              EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);

  // A BY_DRIVER open on B blocks its removal. agent2_'s GET_PROTOCOL open on A does not, as the
  // uninstall of A further down succeeds while it is still recorded.
  EXPECT_EQ(bs_->UninstallProtocolInterface(controller, GuidPtr(kGuidB), &b_), EFI_ACCESS_DENIED);
  // A is free but B is held: the whole call is undone (UEFI's status for any
  // failure of the multiple form is EFI_INVALID_PARAMETER).
  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(controller, GuidPtr(kGuidA), &a_, GuidPtr(kGuidB), &b_, nullptr),
            EFI_INVALID_PARAMETER);
  // Both protocols are still installed, so A was put back after B failed.
  EXPECT_EQ(fw_.ProtocolCount(controller), 2u);
  // Another interface pointer than the installed one is not that protocol.
  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(controller, GuidPtr(kGuidA), &c_, nullptr),
            EFI_INVALID_PARAMETER);

  bs_->CloseProtocol(controller, GuidPtr(kGuidB), agent1_, controller);
  // Once agent1_ closes B, the same call succeeds. agent2_'s GET_PROTOCOL record on A does not
  // stand in the way.
  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(controller, GuidPtr(kGuidA), &a_, GuidPtr(kGuidB), &b_, nullptr),
            EFI_SUCCESS);
  // With its last protocol gone the handle is gone; image handles stay.
  EXPECT_FALSE(fw_.HandleExists(controller));
  EXPECT_EQ(bs_->OpenProtocol(controller, GuidPtr(kGuidA), &interface, agent1_, controller,
                              EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw_.HandleExists(agent1_));
}

TEST_F(HandleDatabaseTest, LocateProtocolFindsTheFirstInstanceInstalled) {
  VOID* interface = &c_;
  // The interface starts as &c_ to show that EFI_NOT_FOUND overwrites it with nullptr.
  EXPECT_EQ(bs_->LocateProtocol(GuidPtr(kGuidA), nullptr, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);

  // A goes on the second handle first and on the older handle later, so LocateProtocol's answer
  // shows that it follows the order of installation, not the age of the handle.
  EFI_HANDLE first = fw_.CreateHandle({{&kGuidB, &c_}});
  fw_.CreateHandle({{&kGuidA, &b_}});
  ASSERT_EQ(fw_.Install(&first, kGuidA, &a_), EFI_SUCCESS);  // later, on an older handle
  ASSERT_EQ(bs_->LocateProtocol(GuidPtr(kGuidA), nullptr, &interface), EFI_SUCCESS);
  // &b_ came first because it was installed on the second handle before A reached first.
  EXPECT_EQ(interface, &b_);

  // Installing A again on a handle that already has it is refused, so only two handles carry A.
  ASSERT_EQ(fw_.Install(&first, kGuidA, &a_), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw_.HandlesWith(kGuidA).size(), 2u);
}

TEST_F(HandleDatabaseTest, InjectedFailureHitsTheNthCallOnly) {
  // Only the second LocateProtocol call fails. The first and third reach the real lookup.
  fw_.FailCall("LocateProtocol", 2, EFI_DEVICE_ERROR);
  fw_.CreateHandle({{&kGuidA, &a_}});
  VOID* interface;
  EXPECT_EQ(bs_->LocateProtocol(GuidPtr(kGuidA), nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(bs_->LocateProtocol(GuidPtr(kGuidA), nullptr, &interface), EFI_DEVICE_ERROR);
  EXPECT_EQ(bs_->LocateProtocol(GuidPtr(kGuidA), nullptr, &interface), EFI_SUCCESS);
  // The injected failure is counted as a call, so three calls give 3.
  EXPECT_EQ(fw_.Calls("LocateProtocol"), 3u);
}

// ---------------------------------------------------------------- pool ledger
TEST(PoolLedgerTest, CatchesLeaksDoubleFreesAndStrangers) {
  sim::Firmware fw;
  EFI_BOOT_SERVICES* bs = fw.BootServices();
  VOID* a = nullptr;
  VOID* b = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 24, &a), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &b), EFI_SUCCESS);
  // Fresh pool is garbage, not zero: a driver must initialise what it uses.
  EXPECT_EQ(static_cast<uint8_t*>(a)[23], sim::Firmware::kPoolFill);
  EXPECT_EQ(fw.PoolLive(), 2u);
  // The ledger counts the bytes asked for: 24 + 8 = 32.
  EXPECT_EQ(fw.PoolBytesLive(), 32u);

  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(fw.PoolLive(), 1u);  // b leaks so far
  EXPECT_TRUE(fw.Errors().empty());

  int local = 0;
  EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);       // twice
  EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);  // never allocated
  ASSERT_EQ(fw.Errors().size(), 2u);
  EXPECT_NE(fw.Errors()[0].find("double free"), std::string::npos);
  // Refused frees are not counted. Only the first FreePool(a) counts.
  EXPECT_EQ(fw.PoolFrees(), 1u);
  bs->FreePool(b);
  EXPECT_EQ(fw.PoolLive(), 0u);
}

TEST(PoolLedgerTest, FailsTheNthAllocationOrAll) {
  sim::Firmware fw;
  EFI_BOOT_SERVICES* bs = fw.BootServices();
  VOID* blocks[3] = {};
  // The second AllocatePool call fails. The calls before and after it succeed.
  fw.FailAllocatePoolAt(2);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &blocks[0]), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &blocks[1]), EFI_OUT_OF_RESOURCES);
  // A failed allocation writes nullptr to the out-pointer.
  EXPECT_EQ(blocks[1], nullptr);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &blocks[2]), EFI_SUCCESS);
  // The failed call is not counted as an allocation, so three calls give 2.
  EXPECT_EQ(fw.PoolAllocations(), 2u);

  fw.FailAllAllocatePool(true);
  VOID* more = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &more), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &more), EFI_OUT_OF_RESOURCES);
  // Failing every new allocation leaves the two earlier blocks live and still freeable.
  EXPECT_EQ(fw.PoolLive(), 2u);
  bs->FreePool(blocks[0]);
  bs->FreePool(blocks[2]);
}

// ---------------------------------------------------------------- PCI function
class PciFunctionTest : public ::testing::Test {
 protected:
  EFI_PCI_IO_PROTOCOL* io() { return pci_.Protocol(); }
  // EXPECT is used instead of ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void.
  VOID* Allocate(UINTN pages) {
    VOID* host = nullptr;
    EXPECT_EQ(io()->AllocateBuffer(io(), AllocateAnyPages, EfiBootServicesData, pages, &host, 0), EFI_SUCCESS);
    return host;
  }
  sim::PciFunction pci_;
};

TEST_F(PciFunctionTest, DeviceSeesMemoryOnlyThroughLiveMappings) {
  auto* host = static_cast<uint8_t*>(Allocate(1));
  // AllocateBuffer returns page-aligned host memory.
  ASSERT_EQ(reinterpret_cast<uintptr_t>(host) % 4096, 0u);
  UINTN bytes = 4096;
  EFI_PHYSICAL_ADDRESS device = 0;
  VOID* token = nullptr;
  ASSERT_EQ(io()->Map(io(), EfiPciIoOperationBusMasterCommonBuffer, host, &bytes, &device, &token), EFI_SUCCESS);
  EXPECT_EQ(bytes, 4096u);
  // The device gets a bus address different from the host pointer. With the default window the
  // whole mapping lies below 4 GiB.
  EXPECT_NE(device, reinterpret_cast<uintptr_t>(host));
  EXPECT_LT(device + bytes, 1ull << 32);

  const uint32_t value = 0x12345678;
  ASSERT_TRUE(pci_.DmaWrite(device + 0x100, &value, 4));
  EXPECT_EQ(std::memcmp(host + 0x100, &value, 4), 0);
  uint32_t back = 0;
  ASSERT_TRUE(pci_.DmaRead(device + 0x100, &back, 4));
  EXPECT_EQ(back, value);
  EXPECT_TRUE(pci_.Errors().empty());

  // Straddling the end, the host address itself, and after Unmap: refused.
  EXPECT_FALSE(pci_.DmaRead(device + 4094, &back, 4));
  EXPECT_FALSE(pci_.DmaWrite(reinterpret_cast<uintptr_t>(host), &value, 4));
  ASSERT_EQ(io()->Unmap(io(), token), EFI_SUCCESS);
  EXPECT_FALSE(pci_.DmaWrite(device + 0x100, &value, 4));
  EXPECT_EQ(pci_.HostBusErrors(), 3u);

  EXPECT_EQ(io()->FreeBuffer(io(), 1, host), EFI_SUCCESS);
  EXPECT_EQ(pci_.PagesLive(), 0u);
  EXPECT_EQ(pci_.MappingsLive(), 0u);
}

TEST_F(PciFunctionTest, MappingDirectionAndWindowOptions) {
  // With the high window the bus address lies at or above 4 GiB. The map limit of 512 cuts the
  // 1024-byte request to 512 bytes.
  pci_.SetDeviceWindow(sim::PciFunction::kHighDeviceWindow);
  pci_.SetMapLimit(512);
  uint8_t data[1024] = {};
  UINTN bytes = sizeof data;
  EFI_PHYSICAL_ADDRESS device = 0;
  VOID* token = nullptr;
  ASSERT_EQ(io()->Map(io(), EfiPciIoOperationBusMasterRead, data, &bytes, &device, &token), EFI_SUCCESS);
  EXPECT_EQ(bytes, 512u);  // shorter than asked
  EXPECT_GE(device, 1ull << 32);
  // The offset within a 4096-byte page is kept from host address to bus address.
  EXPECT_EQ(device % 4096, reinterpret_cast<uintptr_t>(data) % 4096);

  uint8_t byte = 1;
  EXPECT_TRUE(pci_.DmaRead(device, &byte, 1));
  // In a BusMasterRead mapping the device only reads memory, so a device write to it is refused.
  EXPECT_FALSE(pci_.DmaWrite(device, &byte, 1));  // a data-out buffer is read only
  // device + 512 is the first byte past the shortened mapping.
  EXPECT_FALSE(pci_.DmaRead(device + 512, &byte, 1));
  io()->Unmap(io(), token);

  // A common buffer must come from AllocateBuffer.
  bytes = sizeof data;
  // A plain stack array cannot be mapped as a common buffer. The refused call leaves no mapping
  // live, since the earlier one was unmapped.
  EXPECT_EQ(io()->Map(io(), EfiPciIoOperationBusMasterCommonBuffer, data, &bytes, &device, &token), EFI_UNSUPPORTED);
  EXPECT_EQ(pci_.MappingsLive(), 0u);
}

TEST_F(PciFunctionTest, BounceBuffersHideDataUntilUnmap) {
  pci_.SetBounceBuffers(true);
  uint8_t in[16];
  std::memset(in, 0, sizeof in);
  UINTN bytes = sizeof in;
  EFI_PHYSICAL_ADDRESS device = 0;
  VOID* token = nullptr;
  ASSERT_EQ(io()->Map(io(), EfiPciIoOperationBusMasterWrite, in, &bytes, &device, &token), EFI_SUCCESS);
  const uint8_t sector[16] = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_TRUE(pci_.DmaWrite(device, sector, sizeof sector));
  // The device wrote into the bounce copy. The caller's buffer only changes when Unmap copies the
  // data back.
  EXPECT_EQ(in[0], 0);  // still in the bounce buffer
  io()->Unmap(io(), token);
  EXPECT_EQ(std::memcmp(in, sector, sizeof sector), 0);

  // Data out is copied at Map: later changes do not reach the device.
  uint8_t out[4] = {1, 2, 3, 4};
  bytes = sizeof out;
  ASSERT_EQ(io()->Map(io(), EfiPciIoOperationBusMasterRead, out, &bytes, &device, &token), EFI_SUCCESS);
  out[0] = 9;
  uint8_t seen = 0;
  ASSERT_TRUE(pci_.DmaRead(device, &seen, 1));
  // The device sees 1, the value at Map time, not the 9 written afterwards.
  EXPECT_EQ(seen, 1);
  io()->Unmap(io(), token);
}

TEST_F(PciFunctionTest, LedgerRecordsMisuseOfBuffersAndMappings) {
  VOID* host = Allocate(2);
  // The last byte of the two pages (8192 bytes) holds the fill, so fresh buffers are not zeroed.
  EXPECT_EQ(static_cast<uint8_t*>(host)[8191], sim::PciFunction::kBufferFill);
  UINTN bytes = 8192;
  EFI_PHYSICAL_ADDRESS device;
  VOID* token;
  ASSERT_EQ(io()->Map(io(), EfiPciIoOperationBusMasterCommonBuffer, host, &bytes, &device, &token), EFI_SUCCESS);

  // Freeing with the wrong page count is refused and the pages stay live. Freeing while still
  // mapped is allowed, but the mapping then no longer reaches the memory.
  EXPECT_EQ(io()->FreeBuffer(io(), 1, host), EFI_INVALID_PARAMETER);  // wrong page count: kept
  EXPECT_EQ(pci_.PagesLive(), 2u);
  EXPECT_EQ(io()->FreeBuffer(io(), 2, host), EFI_SUCCESS);           // while still mapped
  uint8_t byte = 0;
  EXPECT_FALSE(pci_.DmaRead(device, &byte, 1));  // never reaches freed memory
  EXPECT_EQ(io()->Unmap(io(), token), EFI_SUCCESS);
  EXPECT_EQ(io()->Unmap(io(), token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io()->FreeBuffer(io(), 2, host), EFI_INVALID_PARAMETER);
  // Each misuse in this test is recorded in the ledger, five entries in all.
  EXPECT_EQ(pci_.Errors().size(), 5u);
}

TEST_F(PciFunctionTest, InjectedFailuresHitTheNthCall) {
  // The second AllocateBuffer fails, so only the helper's first page stays live.
  pci_.FailAllocateBufferAt(2);
  VOID* first = Allocate(1);
  VOID* host = nullptr;
  EXPECT_EQ(io()->AllocateBuffer(io(), AllocateAnyPages, EfiBootServicesData, 1, &host, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pci_.PagesLive(), 1u);

  // The next Map call is made to fail, and it leaves no mapping behind.
  pci_.FailMapAt(1);
  UINTN bytes = 4096;
  EFI_PHYSICAL_ADDRESS device;
  VOID* token;
  EXPECT_EQ(io()->Map(io(), EfiPciIoOperationBusMasterCommonBuffer, first, &bytes, &device, &token),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pci_.MappingsLive(), 0u);
  io()->FreeBuffer(io(), 1, first);
}

TEST_F(PciFunctionTest, AttributesFollowUefiRules) {
  pci_.SetCurrentAttributes(EFI_PCI_IO_ATTRIBUTE_IO);
  UINT64 result = 0;
  EXPECT_EQ(io()->Attributes(io(), EfiPciIoAttributeOperationSupported, 0, &result), EFI_SUCCESS);
  // The supported set is 0x700. Asking to enable it plus 0x4000, which is outside that set, is
  // refused as a whole, and the current attributes stay unchanged.
  EXPECT_EQ(result, 0x700u);
  EXPECT_EQ(io()->Attributes(io(), EfiPciIoAttributeOperationEnable, 0x700 | 0x4000, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(pci_.CurrentAttributes(), EFI_PCI_IO_ATTRIBUTE_IO);
  EXPECT_EQ(io()->Attributes(io(), EfiPciIoAttributeOperationEnable, 0x600, nullptr), EFI_SUCCESS);
  // Adding 0x600 to the IO bit gives 0x700. Removing the IO bit afterwards leaves 0x600, so that
  // bit is 0x100.
  EXPECT_EQ(pci_.CurrentAttributes(), 0x700u);
  EXPECT_EQ(io()->Attributes(io(), EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_IO, nullptr), EFI_SUCCESS);
  EXPECT_EQ(io()->Attributes(io(), EfiPciIoAttributeOperationGet, 0, &result), EFI_SUCCESS);
  EXPECT_EQ(result, 0x600u);

  // The first Set call fails with EFI_DEVICE_ERROR and leaves 0x600 in place. The next Set call
  // applies 0.
  pci_.FailAttributeAt(EfiPciIoAttributeOperationSet, 1);
  EXPECT_EQ(io()->Attributes(io(), EfiPciIoAttributeOperationSet, 0, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(pci_.CurrentAttributes(), 0x600u);
  EXPECT_EQ(io()->Attributes(io(), EfiPciIoAttributeOperationSet, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(pci_.CurrentAttributes(), 0u);
  // Seven Attributes calls were made above, and every one is logged, including refused and failed
  // calls. Entry 1 is the refused Enable.
  ASSERT_EQ(pci_.AttributeLog().size(), 7u);
  EXPECT_EQ(pci_.AttributeLog()[1].status, EFI_UNSUPPORTED);

  // The command register shows the decoding that is on.
  io()->Attributes(io(), EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr);
  uint8_t command = 0;
  ASSERT_EQ(io()->Pci.Read(io(), EfiPciIoWidthUint8, 4, 1, &command), EFI_SUCCESS);
  // In the PCI command register, bits 0 and 1 are IO and memory decoding and bit 2 is bus master.
  // After Set to 0 and enabling only bus master, the low three bits read 4.
  EXPECT_EQ(command & 7, 4);
}

TEST_F(PciFunctionTest, ConfigSpaceAndBar5Access) {
  pci_.SetClassCode(0x01, 0x06, 0x01);
  uint8_t cls[3] = {};
  // The three arguments of SetClassCode appear at config offsets 9, 10 and 11, in the order given.
  ASSERT_EQ(io()->Pci.Read(io(), EfiPciIoWidthUint8, 9, 3, cls), EFI_SUCCESS);
  EXPECT_EQ(cls[0], 0x01);
  EXPECT_EQ(cls[1], 0x06);
  EXPECT_EQ(cls[2], 0x01);
  uint32_t dword = 0;
  // Two dwords from 0xFC would end at 0x104, and the read is refused.
  EXPECT_EQ(io()->Pci.Read(io(), EfiPciIoWidthUint32, 0xFC, 2, &dword), EFI_UNSUPPORTED);  // past the end
  pci_.FailConfigReadAt(1);
  cls[2] = 0x55;
  EXPECT_EQ(io()->Pci.Read(io(), EfiPciIoWidthUint8, 9, 3, cls), EFI_DEVICE_ERROR);
  // A failed config read leaves the caller's buffer untouched, so 0x55 survives.
  EXPECT_EQ(cls[2], 0x55);

  uint32_t value = 0xCAFEF00D;
  pci_.SetMmioLogging(true);
  ASSERT_EQ(io()->Mem.Write(io(), EfiPciIoWidthUint32, 5, 0x118, 1, &value), EFI_SUCCESS);
  uint32_t read = 0;
  ASSERT_EQ(io()->Mem.Read(io(), EfiPciIoWidthUint32, 5, 0x118, 1, &read), EFI_SUCCESS);
  EXPECT_EQ(read, value);
  // Only 32-bit single accesses to BAR 5 are served here. BAR 0, byte width and a count of 2 are
  // each refused.
  EXPECT_EQ(io()->Mem.Read(io(), EfiPciIoWidthUint32, 0, 0x118, 1, &read), EFI_UNSUPPORTED);
  EXPECT_EQ(io()->Mem.Read(io(), EfiPciIoWidthUint8, 5, 0x118, 1, &read), EFI_UNSUPPORTED);
  EXPECT_EQ(io()->Mem.Read(io(), EfiPciIoWidthUint32, 5, 0x118, 2, &read), EFI_UNSUPPORTED);
  // Only the write and the successful read are logged. The refused accesses add nothing.
  ASSERT_EQ(pci_.MmioLog().size(), 2u);
  EXPECT_TRUE(pci_.MmioLog()[0].write);
  EXPECT_EQ(pci_.MmioLog()[0].offset, 0x118u);

  // With decoding enforced and memory decoding off, the device is not reached.
  pci_.SetEnforceDecoding(true);
  ASSERT_EQ(io()->Mem.Read(io(), EfiPciIoWidthUint32, 5, 0x118, 1, &read), EFI_SUCCESS);
  // The read succeeds but returns all ones without reaching the device. Nothing is logged, and the
  // ledger gains one error.
  EXPECT_EQ(read, 0xFFFFFFFFu);
  EXPECT_EQ(pci_.MmioLog().size(), 2u);
  EXPECT_EQ(pci_.Errors().size(), 1u);
}

// ---------------------------------------------------------------- IDE controller init
TEST(IdeControllerInitTest, CalculateModeRecordComesFromThePool) {
  sim::Firmware fw;
  sim::IdeControllerInit ide;
  EFI_ATA_COLLECTIVE_MODE custom = sim::IdeControllerInit::DefaultModes();
  custom.UdmaMode.Mode = 2;
  ide.SetModes(3, custom);
  // Channel 3 returns the custom modes and channel 4 returns EFI_UNSUPPORTED.
  ide.SetCalculateModeStatus(4, EFI_UNSUPPORTED);
  EFI_IDE_CONTROLLER_INIT_PROTOCOL* p = ide.Protocol();

  EFI_ATA_COLLECTIVE_MODE* modes = nullptr;
  ASSERT_EQ(p->CalculateMode(p, 3, 0, &modes), EFI_SUCCESS);
  EXPECT_TRUE(fw.IsPoolBlock(modes));
  EXPECT_EQ(modes->UdmaMode.Mode, 2u);
  // The mode record is a firmware pool block that the caller must free.
  EXPECT_EQ(fw.PoolLive(), 1u);  // the caller's to free
  fw.BootServices()->FreePool(modes);

  EXPECT_EQ(p->CalculateMode(p, 4, 0, &modes), EFI_UNSUPPORTED);
  fw.FailAllocatePoolAt(1);
  // When the pool allocation fails, CalculateMode returns EFI_OUT_OF_RESOURCES and leaves nothing
  // live.
  EXPECT_EQ(p->CalculateMode(p, 3, 0, &modes), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.PoolLive(), 0u);

  EFI_IDENTIFY_DATA identify{};
  identify.Words[0] = 0x0040;
  p->NotifyPhase(p, EfiIdeBeforeChannelEnumeration, 3);
  p->SubmitData(p, 3, 0, &identify);
  p->SubmitData(p, 3, 0, nullptr);
  // Six calls were recorded: the three CalculateMode calls (the failed ones too), then
  // NotifyPhase, then the two SubmitData calls.
  ASSERT_EQ(ide.Calls().size(), 6u);
  EXPECT_EQ(ide.Calls()[3].phase, EfiIdeBeforeChannelEnumeration);
  // Word 0 of the identify data was copied: 0x0040.
  EXPECT_EQ(ide.Calls()[4].identify[0], 0x40);
  EXPECT_TRUE(ide.Calls()[5].identify_null);
}

}  // namespace
