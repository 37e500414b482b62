// SPDX-License-Identifier: BSD-2-Clause-Patent
// Entry point, controller matching, the device registry and the component
// names, run against the simulated firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/driver.h"
#include "platform/platform.h"
#include "sim/firmware.h"
#include "sim/pci_function.h"

namespace {

// Converts a possibly null CHAR16 string into a u16string so EXPECT_EQ can compare and print it. A
// null pointer becomes the literal "<null>", so a missing name fails the comparison readably
// instead of building a string from null.
std::u16string Str(const CHAR16* s) { return s == nullptr ? u"<null>" : std::u16string(s); }

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These driver globals persist across tests in one process, so they are cleared before every
    // test to keep an earlier test's values from leaking in.
    gStatusCode = nullptr;
    gPcd = nullptr;
    // A fresh image handle per test. Enter passes it as the driver's own image, and the assertions
    // below compare the driver's handles against it.
    image_ = fw_.NewImageHandle();
  }

  // Runs the driver's entry point against the simulated system table. Fixtures that need an
  // installed driver call this from SetUp, and the rest call it at the start of each test.
  EFI_STATUS Enter() { return DriverEntryPoint(image_, fw_.SystemTable()); }

  sim::Firmware fw_;
  EFI_HANDLE image_ = nullptr;
};

// ------------------------------------------------------------------ entry point

TEST_F(FrameworkTest, EntryInstallsExactlyTheFourProtocolsOnTheImageHandle) {
  // The entry point must record the system table and boot services it was given in gST and gBS.
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  EXPECT_EQ(gST, fw_.SystemTable());
  EXPECT_EQ(gBS, fw_.BootServices());

  // Four protocols: the driver binding, the marker, and one record each for the ISO 639-2 and RFC
  // 4646 component names.
  EXPECT_EQ(fw_.ProtocolCount(image_), 4u);
  EXPECT_EQ(fw_.Interface(image_, kDriverBindingProtocolGuid), &DriverBinding);
  EXPECT_TRUE(fw_.HasProtocol(image_, kPassThruDriverMarkerGuid));
  // The marker exists only as a GUID. Its interface pointer is null.
  EXPECT_EQ(fw_.Interface(image_, kPassThruDriverMarkerGuid), nullptr);

  // "eng" under the ISO 639-2 GUID, "en" under the RFC 4646 one, not the reverse.
  auto* iso = static_cast<EFI_COMPONENT_NAME_PROTOCOL*>(fw_.Interface(image_, kComponentNameProtocolGuid));
  auto* rfc = static_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(fw_.Interface(image_, kComponentName2ProtocolGuid));
  ASSERT_NE(iso, nullptr);
  ASSERT_NE(rfc, nullptr);
  EXPECT_STREQ(iso->SupportedLanguages, "eng");
  EXPECT_STREQ(rfc->SupportedLanguages, "en");

  // The binding record is version 0x10, and both of its handle fields are the image handle passed
  // to the entry point.
  EXPECT_EQ(DriverBinding.Version, 0x10u);
  EXPECT_EQ(DriverBinding.ImageHandle, image_);
  EXPECT_EQ(DriverBinding.DriverBindingHandle, image_);
  // The entry point leaves no pool allocation outstanding, and the simulated firmware logged no
  // misuse.
  EXPECT_EQ(fw_.PoolLive(), 0u);
  EXPECT_TRUE(fw_.Errors().empty());
}

TEST_F(FrameworkTest, EntrySucceedsWhenOnlyTheMarkerCanBeInstalled) {
  // A driver binding already on the handle refuses the whole first call.
  EFI_DRIVER_BINDING_PROTOCOL other{};
  ASSERT_EQ(fw_.Install(&image_, kDriverBindingProtocolGuid, &other), EFI_SUCCESS);

  EXPECT_EQ(Enter(), EFI_SUCCESS);
  // The earlier binding is left in place, and the component names are missing because they
  // belonged to the same refused call.
  EXPECT_EQ(fw_.Interface(image_, kDriverBindingProtocolGuid), &other);
  EXPECT_FALSE(fw_.HasProtocol(image_, kComponentNameProtocolGuid));
  EXPECT_TRUE(fw_.HasProtocol(image_, kPassThruDriverMarkerGuid));
}

TEST_F(FrameworkTest, EntryReturnsTheMarkerFailure) {
  // Only the second InstallMultipleProtocolInterfaces call fails. The first call's protocols stay
  // installed, and the entry point returns that second call's status unchanged.
  fw_.FailCall("InstallMultipleProtocolInterfaces", 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Enter(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(fw_.HasProtocol(image_, kDriverBindingProtocolGuid));
  EXPECT_FALSE(fw_.HasProtocol(image_, kPassThruDriverMarkerGuid));
}

// ------------------------------------------------------------------ matching

struct DummyIdeInit {
  // A zero-filled instance; its address is what gets installed on the controller handle.
  EFI_IDE_CONTROLLER_INIT_PROTOCOL protocol{};
};

// The driver is entered, and a controller handle carries a device path, IDE controller init and
// PCI I/O. Legacy BIOS is absent until AddLegacyBios is called, which lets tests check what
// happens without it.
class SupportedTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    controller_ = fw_.CreateHandle({{&kDevicePathProtocolGuid, &path_},
                                    {&kIdeControllerInitProtocolGuid, &ide_.protocol},
                                    {&kPciIoProtocolGuid, pci_.Protocol()}});
  }

  // The interface is the address of a plain int, so the handle supplies only the protocol's
  // presence.
  void AddLegacyBios() { legacy_ = fw_.CreateHandle({{&kLegacyBiosProtocolGuid, &legacy_bios_}}); }

  EFI_STATUS Supported(EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr) {
    return DriverBinding.Supported(&DriverBinding, controller_, remaining);
  }

  // Nothing opened BY_DRIVER by this driver stays open.
  void ExpectNothingHeld() {
    // Counts only BY_DRIVER opens attributed to this driver's image. Zero means Supported closed
    // everything it opened.
    EXPECT_EQ(fw_.OpenCount(controller_, kDevicePathProtocolGuid, image_, EFI_OPEN_PROTOCOL_BY_DRIVER), 0u);
    EXPECT_EQ(fw_.OpenCount(controller_, kIdeControllerInitProtocolGuid, image_, EFI_OPEN_PROTOCOL_BY_DRIVER), 0u);
  }

  sim::PciFunction pci_;
  DummyIdeInit ide_;
  // A lone end-of-entire-path node whose little-endian length field {4, 0} is 4, the size of the
  // node header.
  EFI_DEVICE_PATH_PROTOCOL path_{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  int legacy_bios_ = 0;
  EFI_HANDLE controller_ = nullptr;
  EFI_HANDLE legacy_ = nullptr;
};

// One PCI class code (base class, subclass, programming interface) and the status Supported must
// return for it. The name becomes the test-name suffix.
struct ClassCase {
  const char* name;
  UINT8 base;
  UINT8 sub;
  UINT8 prog_if;
  EFI_STATUS expected;
};

class SupportedClassTest : public SupportedTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(SupportedClassTest, AcceptsOnlyRaidControllers) {
  AddLegacyBios();
  const ClassCase& c = GetParam();
  // Among the cases, only base 0x01 with subclass 0x04 succeeds, and prog-if values 0x00 and 0x8F
  // both pass, so the programming interface does not affect the answer.
  pci_.SetClassCode(c.base, c.sub, c.prog_if);
  EXPECT_EQ(Supported(), c.expected);
  ExpectNothingHeld();
  // A remaining device path never changes the answer.
  EFI_DEVICE_PATH_PROTOCOL remaining{MESSAGING_DEVICE_PATH, MSG_SATA_DP, {10, 0}};
  EXPECT_EQ(Supported(&remaining), c.expected);
  ExpectNothingHeld();
}

// NetworkWithRaidSubclass shows that subclass 0x04 alone is not enough: with base class 0x02 it is
// refused.
INSTANTIATE_TEST_SUITE_P(
    ClassCodes, SupportedClassTest,
    ::testing::Values(ClassCase{"Raid", 0x01, 0x04, 0x00, EFI_SUCCESS},
                      ClassCase{"RaidAnyProgIf", 0x01, 0x04, 0x8F, EFI_SUCCESS},
                      ClassCase{"Ahci", 0x01, 0x06, 0x01, EFI_UNSUPPORTED},
                      ClassCase{"Ide", 0x01, 0x01, 0x8A, EFI_UNSUPPORTED},
                      ClassCase{"NetworkWithRaidSubclass", 0x02, 0x04, 0x00, EFI_UNSUPPORTED},
                      ClassCase{"Nvme", 0x01, 0x08, 0x02, EFI_UNSUPPORTED}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return info.param.name; });

TEST_F(SupportedTest, RefusesEverythingWithoutLegacyBiosBeforeOpeningAnything) {
  // Comparing OpenProtocol counts before and after proves that the legacy BIOS check happens
  // before any open. The failure status is NOT_FOUND, not UNSUPPORTED.
  uint64_t opens = fw_.Calls("OpenProtocol");
  EXPECT_EQ(Supported(), EFI_NOT_FOUND);
  EXPECT_EQ(fw_.Calls("OpenProtocol"), opens);
}

TEST_F(SupportedTest, RefusesControllersHeldByADriver) {
  AddLegacyBios();
  // A second image handle that plays a competing driver holding the controller's protocols.
  EFI_HANDLE other = fw_.NewImageHandle();
  VOID* iface = nullptr;

  // Device path held by another driver.
  ASSERT_EQ(fw_.OpenProtocol(controller_, GuidPtr(kDevicePathProtocolGuid), &iface, other, controller_,
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // Another driver's BY_DRIVER open of the device path makes Supported answer ACCESS_DENIED.
  EXPECT_EQ(Supported(), EFI_ACCESS_DENIED);
  // Each foreign claim is released before the next case, so only one holder exists at a time.
  ASSERT_EQ(fw_.CloseProtocol(controller_, GuidPtr(kDevicePathProtocolGuid), other, controller_), EFI_SUCCESS);

  // IDE controller init held by another driver, then by this one.
  ASSERT_EQ(fw_.OpenProtocol(controller_, GuidPtr(kIdeControllerInitProtocolGuid), &iface, other, controller_,
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(Supported(), EFI_ACCESS_DENIED);
  ASSERT_EQ(fw_.CloseProtocol(controller_, GuidPtr(kIdeControllerInitProtocolGuid), other, controller_),
            EFI_SUCCESS);
  ExpectNothingHeld();

  ASSERT_EQ(fw_.OpenProtocol(controller_, GuidPtr(kIdeControllerInitProtocolGuid), &iface, image_, controller_,
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // When this driver already holds IDE controller init, the answer is ALREADY_STARTED. The device
  // path is still not left open, and the IDE claim count stays at the test's single open.
  EXPECT_EQ(Supported(), EFI_ALREADY_STARTED);
  EXPECT_EQ(fw_.OpenCount(controller_, kDevicePathProtocolGuid, image_, EFI_OPEN_PROTOCOL_BY_DRIVER), 0u);
  EXPECT_EQ(fw_.OpenCount(controller_, kIdeControllerInitProtocolGuid, image_, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
}

TEST_F(SupportedTest, RefusesMissingProtocolsAndFailedClassRead) {
  AddLegacyBios();
  // A handle with only PCI I/O, missing both the device path and IDE controller init.
  EFI_HANDLE bare = fw_.CreateHandle({{&kPciIoProtocolGuid, pci_.Protocol()}});
  EXPECT_EQ(DriverBinding.Supported(&DriverBinding, bare, nullptr), EFI_UNSUPPORTED);

  EFI_HANDLE no_ide = fw_.CreateHandle({{&kDevicePathProtocolGuid, &path_}, {&kPciIoProtocolGuid, pci_.Protocol()}});
  EXPECT_EQ(DriverBinding.Supported(&DriverBinding, no_ide, nullptr), EFI_UNSUPPORTED);
  // Whatever Supported opened on no_ide before failing is released; the device path count is zero.
  EXPECT_EQ(fw_.OpenCount(no_ide, kDevicePathProtocolGuid, image_, EFI_OPEN_PROTOCOL_BY_DRIVER), 0u);

  // A failing configuration read is reported as UNSUPPORTED, not passed through as DEVICE_ERROR.
  pci_.FailConfigReadAt(1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Supported(), EFI_UNSUPPORTED);
  ExpectNothingHeld();
}

// ------------------------------------------------------------------ device registry

class RegistryTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    // The context starts as a byte copy of the template. The copied list links cannot point at
    // context_'s own head, so the head is relinked to itself, which is the empty circular-list
    // form.
    std::memcpy(&context_, &ContextTemplate, sizeof(context_));
    context_.DeviceList.ForwardLink = &context_.DeviceList;
    context_.DeviceList.BackLink = &context_.DeviceList;
  }
  // Frees any devices a test left, then requires a zero pool ledger and no firmware errors. Each
  // test's allocations must therefore be freeable through FreeAttachedDevices.
  void TearDown() override {
    FreeAttachedDevices(&context_);
    EXPECT_EQ(fw_.PoolLive(), 0u);
    EXPECT_TRUE(fw_.Errors().empty());
  }

  std::vector<ATTACHED_DEVICE*> Devices() {
    std::vector<ATTACHED_DEVICE*> out;
    // Walks forward from the head until it returns to the head. For each node, it checks that the
    // successor's back link points at it, which catches a broken doubly linked insert.
    // DeviceFromLink maps each link back to its enclosing device record.
    for (LIST_ENTRY* l = context_.DeviceList.ForwardLink; l != &context_.DeviceList; l = l->ForwardLink) {
      EXPECT_EQ(l->ForwardLink->BackLink, l);
      out.push_back(DeviceFromLink(l));
    }
    return out;
  }

  CONTROLLER_CONTEXT context_;
};

TEST_F(RegistryTest, TemplateValues) {
  EXPECT_EQ(ContextTemplate.Signature, 0x74706161u);
  // Fixes the signature's in-memory byte order as well as its numeric value.
  EXPECT_EQ(std::memcmp(&ContextTemplate.Signature, "aapt", 4), 0);
  EXPECT_EQ(ContextTemplate.AtaPassThruMode.Attributes, 1u);
  EXPECT_EQ(ContextTemplate.AtaPassThruMode.IoAlign, 8u);
  EXPECT_EQ(ContextTemplate.ExtScsiPassThruMode.AdapterId, 0u);
  EXPECT_EQ(ContextTemplate.ExtScsiPassThruMode.Attributes, 3u);
  EXPECT_EQ(ContextTemplate.ExtScsiPassThruMode.IoAlign, 8u);
  EXPECT_EQ(ContextTemplate.AtaPassThru.Mode, nullptr);
  // Every reset member answers UNSUPPORTED, each called through its own type.
  EXPECT_EQ(ContextTemplate.AtaPassThru.ResetPort(nullptr, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(ContextTemplate.AtaPassThru.ResetDevice(nullptr, 1, 2), EFI_UNSUPPORTED);
  EXPECT_EQ(ContextTemplate.ExtScsiPassThru.ResetChannel(nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(ContextTemplate.ExtScsiPassThru.ResetTargetLun(nullptr, nullptr, 0), EFI_UNSUPPORTED);
}

TEST_F(RegistryTest, ProtocolPointersLeadBackToTheirContext) {
  // The context is recovered from the address of each protocol embedded inside it.
  EXPECT_EQ(ContextFromAtaPassThru(&context_.AtaPassThru), &context_);
  EXPECT_EQ(ContextFromExtScsiPassThru(&context_.ExtScsiPassThru), &context_);
}

TEST_F(RegistryTest, EntriesKeepOrderAndOwnIndependentCopies) {
  UINT8 identify[512];
  std::memset(identify, 0x11, sizeof(identify));
  ASSERT_EQ(AddAttachedDevice(&context_, 3, DeviceKindAta, identify), EFI_SUCCESS);
  std::memset(identify, 0x22, sizeof(identify));  // discovery reuses its buffer
  ASSERT_EQ(AddAttachedDevice(&context_, 1, DeviceKindAtapi, identify), EFI_SUCCESS);
  // A null identify pointer produces an entry with no copy, so its IdentifyData stays null.
  ASSERT_EQ(AddAttachedDevice(&context_, 5, DeviceKindAta, nullptr), EFI_SUCCESS);
  ASSERT_EQ(AddAttachedDevice(&context_, 5, DeviceKindAta, nullptr), EFI_SUCCESS);  // no duplicate check

  auto devices = Devices();
  ASSERT_EQ(devices.size(), 4u);
  // Entries come back in insertion order (3, 1, 5), so each add appends at the tail.
  EXPECT_EQ(devices[0]->Port, 3);
  EXPECT_EQ(devices[1]->Port, 1);
  EXPECT_EQ(devices[2]->Port, 5);
  EXPECT_EQ(devices[0]->Kind, DeviceKindAta);
  EXPECT_EQ(devices[1]->Kind, DeviceKindAtapi);
  EXPECT_EQ(devices[0]->Signature, 0x76656461u);
  EXPECT_EQ(devices[1]->PortMultiplierPort, 0);
  ASSERT_NE(devices[0]->IdentifyData, nullptr);
  // The first entry still reads 0x11 after the buffer was overwritten with 0x22, which proves each
  // entry holds its own copy.
  EXPECT_EQ(devices[0]->IdentifyData[511], 0x11);
  EXPECT_EQ(devices[1]->IdentifyData[0], 0x22);
  EXPECT_EQ(devices[2]->IdentifyData, nullptr);
  // Six allocations: four entries plus two identify copies. The two adds with null identify
  // allocate no copy.
  EXPECT_EQ(fw_.PoolLive(), 6u);

  FreeAttachedDevices(&context_);
  EXPECT_TRUE(Devices().empty());
  EXPECT_EQ(fw_.PoolLive(), 0u);
  FreeAttachedDevices(&context_);  // an empty list stays empty
  EXPECT_TRUE(Devices().empty());
}

TEST_F(RegistryTest, OutOfMemoryLeavesListAndLedgerAsTheyWere) {
  UINT8 identify[512] = {};
  ASSERT_EQ(AddAttachedDevice(&context_, 0, DeviceKindAta, identify), EFI_SUCCESS);
  // The baseline is 2 here: one entry and its identify copy.
  uint64_t live = fw_.PoolLive();

  fw_.FailAllocatePoolAt(1);  // the entry
  EXPECT_EQ(AddAttachedDevice(&context_, 1, DeviceKindAta, identify), EFI_OUT_OF_RESOURCES);
  fw_.FailAllocatePoolAt(2);  // the identify copy
  // The entry's allocation succeeded before the copy's failed. An unchanged ledger and list prove
  // the entry was freed and never linked.
  EXPECT_EQ(AddAttachedDevice(&context_, 2, DeviceKindAta, identify), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(fw_.PoolLive(), live);
  ASSERT_EQ(Devices().size(), 1u);
  EXPECT_EQ(Devices()[0]->Port, 0);
}

// ------------------------------------------------------------------ component names

struct NameCase {
  const char* name;
  bool iso;             // through ComponentName ("eng") or ComponentName2 ("en")
  const char* language;
  // Whether GetDriverName is expected to succeed. When false, the call must return UNSUPPORTED and
  // leave the name null.
  bool accepted;
};

class NameTest : public FrameworkTest, public ::testing::WithParamInterface<NameCase> {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    ASSERT_EQ(Enter(), EFI_SUCCESS);
  }
};

TEST_P(NameTest, DriverNameLanguages) {
  const NameCase& c = GetParam();
  // Both records share the EFI_COMPONENT_NAME_PROTOCOL type. Which one is passed decides the
  // language list the request is checked against.
  EFI_COMPONENT_NAME_PROTOCOL* record = c.iso ? &ComponentName : &ComponentName2;
  CHAR16* name = nullptr;
  // const_cast is needed because the protocol takes a non-const CHAR8 pointer.
  EFI_STATUS status = record->GetDriverName(record, const_cast<CHAR8*>(c.language), &name);
  if (c.accepted) {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(Str(name), u"CSM Kelvo Raid AtaAtapiPassThru Driver");
  } else {
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    EXPECT_EQ(name, nullptr);  // a failed query leaves the out pointer alone
  }
}

// Through the ISO record, "engx" is accepted but "en" is not, because three characters are
// compared and "en" ends early. Through the RFC record, "en-US" and "eng" are refused, so the
// whole tag must match.
INSTANTIATE_TEST_SUITE_P(Languages, NameTest,
                         ::testing::Values(NameCase{"IsoEng", true, "eng", true},
                                           NameCase{"IsoEn", true, "en", false},
                                           NameCase{"IsoEngLonger", true, "engx", true},
                                           NameCase{"IsoFra", true, "fra", false},
                                           NameCase{"IsoEmpty", true, "", false},
                                           NameCase{"RfcEn", false, "en", true},
                                           NameCase{"RfcEng", false, "eng", false},
                                           NameCase{"RfcEnUs", false, "en-US", false},
                                           NameCase{"RfcE", false, "e", false},
                                           NameCase{"RfcFr", false, "fr", false}),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

TEST_F(FrameworkTest, LookupLanguageStringArguments) {
  CHAR16* name = nullptr;
  // A null language or a null out pointer is INVALID_PARAMETER. A null or empty supported list, or
  // a null table, is UNSUPPORTED instead.
  EXPECT_EQ(LookupLanguageString(nullptr, "en", DriverNameTable, &name, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LookupLanguageString("en", "en", DriverNameTable, nullptr, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LookupLanguageString("en", nullptr, DriverNameTable, &name, false), EFI_UNSUPPORTED);
  EXPECT_EQ(LookupLanguageString("en", "", DriverNameTable, &name, false), EFI_UNSUPPORTED);
  EXPECT_EQ(LookupLanguageString("en", "en", nullptr, &name, false), EFI_UNSUPPORTED);
  // Accepted by the record, but no table row names the language.
  EXPECT_EQ(LookupLanguageString("fr", "en;fr", DriverNameTable, &name, false), EFI_UNSUPPORTED);
  // Separators are skipped, later list entries are found.
  EXPECT_EQ(LookupLanguageString("en", "fr;;en", ControllerNameTable, &name, false), EFI_SUCCESS);
  EXPECT_EQ(Str(name), u"Kelvo Raid Controller");
}

TEST_F(FrameworkTest, CompareAsciiPrefix) {
  // With a length of 0, nothing is compared, so the result is 0.
  EXPECT_EQ(CompareAsciiPrefix("abc", "xyz", 0), 0);
  EXPECT_EQ(CompareAsciiPrefix("eng", "en", 2), 0);
  // The comparison stops at the first difference, including a terminator. Here 'g' is compared
  // with NUL, giving 'g' - 0 = 'g'. The reversed order gives -'g'.
  EXPECT_EQ(CompareAsciiPrefix("eng", "en", 3), 'g');
  EXPECT_EQ(CompareAsciiPrefix("en", "eng", 3), -'g');
  EXPECT_EQ(CompareAsciiPrefix("abc", "abd", 3), 'c' - 'd');
  // Two equal strings stop at their shared terminator, well before the length of 10.
  EXPECT_EQ(CompareAsciiPrefix("ab", "ab", 10), 0);
  // Bytes compare as signed 8-bit values.
  EXPECT_EQ(CompareAsciiPrefix("\x80", "a", 1), -128 - 'a');
}

// Reuses SupportedTest's entered driver, controller handle and device path fixture.
class ControllerNameTest : public SupportedTest {};

TEST_F(ControllerNameTest, AnswersOnlyForControllersThisDriverHolds) {
  CHAR16* name = nullptr;
  // Writable arrays, because the parameter is a non-const CHAR8 pointer.
  CHAR8 eng[] = "eng";
  CHAR8 en[] = "en";
  // Not started: refused, and the claim is not left behind.
  EXPECT_EQ(ComponentName.GetControllerName(&ComponentName, controller_, nullptr, eng, &name), EFI_UNSUPPORTED);
  ExpectNothingHeld();

  // Held by another driver.
  EFI_HANDLE other = fw_.NewImageHandle();
  VOID* iface = nullptr;
  ASSERT_EQ(fw_.OpenProtocol(controller_, GuidPtr(kIdeControllerInitProtocolGuid), &iface, other, controller_,
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // A controller held by a different driver is refused, just as one held by no driver is.
  EXPECT_EQ(ComponentName.GetControllerName(&ComponentName, controller_, nullptr, eng, &name), EFI_UNSUPPORTED);
  // Released so that this driver's own open below is the only claim.
  fw_.CloseProtocol(controller_, GuidPtr(kIdeControllerInitProtocolGuid), other, controller_);

  // Held by this driver, as Start leaves it.
  ASSERT_EQ(fw_.OpenProtocol(controller_, GuidPtr(kIdeControllerInitProtocolGuid), &iface, image_, controller_,
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(ComponentName.GetControllerName(&ComponentName, controller_, nullptr, eng, &name), EFI_SUCCESS);
  EXPECT_EQ(Str(name), u"Kelvo Raid Controller");
  name = nullptr;
  EXPECT_EQ(ComponentName2.GetControllerName(&ComponentName2, controller_, nullptr, en, &name), EFI_SUCCESS);
  EXPECT_EQ(Str(name), u"Kelvo Raid Controller");
  // "eng" is not an RFC 4646 tag the second record accepts, even on a controller this driver
  // holds.
  EXPECT_EQ(ComponentName2.GetControllerName(&ComponentName2, controller_, nullptr, eng, &name), EFI_UNSUPPORTED);

  // Children are not ours; a null language is checked first.
  EXPECT_EQ(ComponentName.GetControllerName(&ComponentName, controller_, other, eng, &name), EFI_UNSUPPORTED);
  EXPECT_EQ(ComponentName.GetControllerName(&ComponentName, controller_, other, nullptr, &name),
            EFI_INVALID_PARAMETER);
  // A null out pointer is rejected with INVALID_PARAMETER as well.
  EXPECT_EQ(ComponentName.GetControllerName(&ComponentName, controller_, nullptr, eng, nullptr),
            EFI_INVALID_PARAMETER);
  // The claim is still exactly the one this driver made.
  EXPECT_EQ(fw_.OpenCount(controller_, kIdeControllerInitProtocolGuid, image_, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
}

TEST_F(FrameworkTest, DriverNameOpensNothing) {
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  // A driver name query needs no controller, so the OpenProtocol call count must stay the same.
  uint64_t opens = fw_.Calls("OpenProtocol");
  CHAR16* name = nullptr;
  CHAR8 eng[] = "eng";
  EXPECT_EQ(ComponentName.GetDriverName(&ComponentName, eng, &name), EFI_SUCCESS);
  EXPECT_EQ(fw_.Calls("OpenProtocol"), opens);
}

}  // namespace
