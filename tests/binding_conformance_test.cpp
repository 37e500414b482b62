// SPDX-License-Identifier: BSD-2-Clause-Patent
// Supported, Start and Stop on a controller that meets pass-thrus already in
// the system: this driver's on another controller, or another driver's
// elsewhere or on the controller itself. Whatever Start answers, the
// firmware's ledgers, the PCI function and the HBA end as they were before
// it once Stop has run; another driver's protocol is never read beyond its
// record's head, never called and never changed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/callers.h"
#include "tests/support/platform_rig.h"

namespace {

using rig::Controller;
using rig::Platform;

constexpr unsigned kDiskPort = 0;
constexpr unsigned kCdPort = 1;
constexpr UINT64 kFoundAttributes = 0x1;  // as a board may leave it: not decoding yet
constexpr UINT64 kSupportedAttributes = 0x701;

// Every member of another driver's protocol comes here: a call is a fault.
int gForeignCalls = 0;
EFI_STATUS EFIAPI ForeignCall() {
  ++gForeignCalls;
  return EFI_DEVICE_ERROR;
}

template <typename Protocol>
std::unique_ptr<Protocol> ForeignProtocol() {
  // Allocated alone, so that a read outside it is a sanitizer error.
  auto protocol = std::make_unique<Protocol>();
  auto** members = reinterpret_cast<EFI_STATUS(EFIAPI**)()>(protocol.get());
  static_assert(sizeof(Protocol) % sizeof(void*) == 0);
  for (size_t i = 1; i < sizeof(Protocol) / sizeof(void*); ++i) members[i] = ForeignCall;
  protocol->Mode = nullptr;
  return protocol;
}

// Where the pass-thrus are before the controller under test is offered.
enum class World {
  kOursElsewhere,           // this driver started another controller first: both protocols there
  kForeignAtaElsewhere,     // another driver's ATA pass-thru on another controller, no SCSI one
  kForeignBothElsewhere,    // another driver's two pass-thrus on another controller
  kForeignAtaHere,          // another driver's ATA pass-thru on the controller itself
  kForeignScsiHere,         // another driver's SCSI pass-thru on the controller itself
};

struct BindingCase {
  const char* name;
  World world;
  EFI_STATUS supported;
  EFI_STATUS start;  // the firmware calls Start only where Supported accepted
  bool ata_installed;
  bool scsi_installed;
  // The HBA and the PCI attributes untouched from Supported to Stop: no
  // register written, no attribute call, no DMA buffer asked for.
  bool hardware_untouched;
  EFI_STATUS stop;
  // The nth InstallMultipleProtocolInterfaces from Start on fails (0: none).
  uint64_t failed_install = 0;
  // Start called although Supported declined, as a test suite may.
  bool start_anyway = false;
};

void PrintTo(const BindingCase& c, std::ostream* os) { *os << c.name; }

// What the controller under test holds, in every ledger that sees it.
struct Holdings {
  size_t pool;
  uint64_t pages;
  size_t mappings;
  uint32_t claims;
  uint64_t attributes;
  size_t protocols;
  bool operator==(const Holdings&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Holdings& h) {
  return os << "{pool " << h.pool << ", pages " << h.pages << ", mappings " << h.mappings << ", claims "
            << h.claims << ", attributes 0x" << std::hex << h.attributes << std::dec << ", protocols "
            << h.protocols << "}";
}

class BindingConformance : public ::testing::TestWithParam<BindingCase> {
 protected:
  void SetUp() override {
    gForeignCalls = 0;
    const BindingCase& c = GetParam();
    switch (c.world) {
      case World::kOursElsewhere:
        first_ = &AddController();
        ASSERT_EQ(p_.Start(*first_), EFI_SUCCESS);
        ASSERT_NE(first_->Ata(p_.fw), nullptr);
        ASSERT_NE(first_->Scsi(p_.fw), nullptr);
        break;
      case World::kForeignAtaElsewhere:
        p_.fw.CreateHandle({{&kAtaPassThruProtocolGuid, foreign_ata_.get()}});
        break;
      case World::kForeignBothElsewhere:
        p_.fw.CreateHandle({{&kAtaPassThruProtocolGuid, foreign_ata_.get()},
                            {&kExtScsiPassThruProtocolGuid, foreign_scsi_.get()}});
        break;
      default:
        break;
    }
    target_ = &AddController();
    target_->pci.SetSupportedAttributes(kSupportedAttributes);
    target_->pci.SetCurrentAttributes(kFoundAttributes);
    if (c.world == World::kForeignAtaHere) {
      ASSERT_EQ(p_.fw.Install(&target_->handle, kAtaPassThruProtocolGuid, foreign_ata_.get()), EFI_SUCCESS);
    }
    if (c.world == World::kForeignScsiHere) {
      ASSERT_EQ(p_.fw.Install(&target_->handle, kExtScsiPassThruProtocolGuid, foreign_scsi_.get()), EFI_SUCCESS);
    }
    std::memcpy(&ata_copy_, foreign_ata_.get(), sizeof(ata_copy_));
    std::memcpy(&scsi_copy_, foreign_scsi_.get(), sizeof(scsi_copy_));
  }

  Controller& AddController() {
    sim::AhciHbaConfig config;
    config.ports_implemented = 0x3;
    Controller& c = p_.AddController(config);
    c.hba.Attach(kDiskPort, std::make_unique<sim::AtaDisk>());
    c.hba.Attach(kCdPort, std::make_unique<sim::AtapiCdrom>());
    return c;
  }

  Holdings Held() {
    Controller& t = *target_;
    return {p_.fw.PoolLive(), t.pci.PagesLive(),   t.pci.MappingsLive(),
            p_.Claims(t),     t.pci.CurrentAttributes(), p_.fw.ProtocolCount(t.handle)};
  }

  // Another driver's protocols: unchanged, never called, and no open record
  // of this driver left on them.
  void ExpectForeignUntouched() {
    EXPECT_EQ(std::memcmp(&ata_copy_, foreign_ata_.get(), sizeof(ata_copy_)), 0);
    EXPECT_EQ(std::memcmp(&scsi_copy_, foreign_scsi_.get(), sizeof(scsi_copy_)), 0);
    EXPECT_EQ(gForeignCalls, 0);
    for (EFI_HANDLE h : p_.fw.HandlesWith(kAtaPassThruProtocolGuid)) {
      if (p_.fw.Interface(h, kAtaPassThruProtocolGuid) != foreign_ata_.get()) continue;
      EXPECT_EQ(p_.fw.OpenCount(h, kAtaPassThruProtocolGuid, p_.image), 0u);
    }
    for (EFI_HANDLE h : p_.fw.HandlesWith(kExtScsiPassThruProtocolGuid)) {
      if (p_.fw.Interface(h, kExtScsiPassThruProtocolGuid) != foreign_scsi_.get()) continue;
      EXPECT_EQ(p_.fw.OpenCount(h, kExtScsiPassThruProtocolGuid, p_.image), 0u);
    }
  }

  // Declared first, so that they outlive the platform that carries them.
  std::unique_ptr<EFI_ATA_PASS_THRU_PROTOCOL> foreign_ata_ = ForeignProtocol<EFI_ATA_PASS_THRU_PROTOCOL>();
  std::unique_ptr<EFI_EXT_SCSI_PASS_THRU_PROTOCOL> foreign_scsi_ =
      ForeignProtocol<EFI_EXT_SCSI_PASS_THRU_PROTOCOL>();
  EFI_ATA_PASS_THRU_PROTOCOL ata_copy_{};
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL scsi_copy_{};
  Platform p_{6};
  Controller* first_ = nullptr;
  Controller* target_ = nullptr;
};

TEST_P(BindingConformance, StartAndStopLeaveTheControllerAsFound) {
  const BindingCase& c = GetParam();
  Controller& t = *target_;
  const Holdings before = Held();

  const uint64_t writes = t.pci.MmioWrites();
  auto expect_untouched = [&](const char* when) {
    if (!c.hardware_untouched) return;
    EXPECT_EQ(t.pci.MmioWrites(), writes) << "an HBA register written on a controller not taken, " << when;
    EXPECT_TRUE(t.pci.AttributeLog().empty()) << when;
    EXPECT_EQ(t.pci.AllocateBufferCalls(), 0u) << when;
  };

  const EFI_STATUS supported = p_.Supported(t);
  EXPECT_EQ(supported, c.supported);
  if (supported == EFI_SUCCESS || c.start_anyway) {
    if (c.failed_install != 0) {
      p_.fw.FailCall("InstallMultipleProtocolInterfaces", c.failed_install, EFI_OUT_OF_RESOURCES);
    }
    EXPECT_EQ(p_.Start(t), c.start);
  }
  const bool ours_ata = t.Ata(p_.fw) != nullptr && t.Ata(p_.fw) != foreign_ata_.get();
  const bool ours_scsi = t.Scsi(p_.fw) != nullptr && t.Scsi(p_.fw) != foreign_scsi_.get();
  EXPECT_EQ(ours_ata, c.ata_installed);
  EXPECT_EQ(ours_scsi, c.scsi_installed);
  expect_untouched("after Start");
  if ((supported != EFI_SUCCESS && !c.start_anyway) || EFI_ERROR(c.start)) {
    EXPECT_EQ(Held(), before) << "a controller refused keeps nothing";
  } else {
    EXPECT_EQ(p_.Claims(t), 1u);
    // The one protocol it installed works.
    if (ours_scsi) {
      std::vector<UINT8> block(2048);
      EXPECT_EQ(callers::Scsi(t.Scsi(p_.fw), kCdPort, callers::Read10(0, 1), block.data(), 2048).status, EFI_SUCCESS);
    }
  }

  EXPECT_EQ(p_.Stop(t), c.stop);
  EXPECT_EQ(Held(), before) << "Stop gives back whatever Start took";
  expect_untouched("after Stop");
  // A second Stop finds nothing of this driver's and changes nothing.
  EXPECT_EQ(p_.Stop(t), EFI_DEVICE_ERROR);
  EXPECT_EQ(Held(), before);
  ExpectForeignUntouched();

  // Another driver can take the controller now.
  EFI_HANDLE other = p_.fw.NewImageHandle();
  VOID* iface = nullptr;
  EXPECT_EQ(p_.fw.OpenProtocol(t.handle, GuidPtr(kIdeControllerInitProtocolGuid), &iface, other, t.handle,
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  p_.fw.CloseProtocol(t.handle, GuidPtr(kIdeControllerInitProtocolGuid), other, t.handle);
  EXPECT_TRUE(p_.fw.Errors().empty()) << (p_.fw.Errors().empty() ? "" : p_.fw.Errors().front());
  EXPECT_TRUE(t.pci.Errors().empty()) << (t.pci.Errors().empty() ? "" : t.pci.Errors().front());

  // This driver's first controller stops and starts again as before, and the
  // refused one is still refused while it holds the protocols.
  if (first_ != nullptr) {
    EXPECT_EQ(p_.Stop(*first_), EFI_SUCCESS);
    EXPECT_EQ(p_.Start(*first_), EFI_SUCCESS);
    EXPECT_NE(first_->Ata(p_.fw), nullptr);
    EXPECT_NE(first_->Scsi(p_.fw), nullptr);
    EXPECT_EQ(p_.Start(t), c.start);
    EXPECT_EQ(Held(), before);
    EXPECT_EQ(p_.Stop(*first_), EFI_SUCCESS);
    rig::ExpectClean(p_, *first_);
  }
}

INSTANTIATE_TEST_SUITE_P(
    PassThrusAlreadyThere, BindingConformance,
    ::testing::Values(
        // Both exist: nothing to install, so nothing is touched.
        BindingCase{"SecondRaidController", World::kOursElsewhere, EFI_SUCCESS, EFI_UNSUPPORTED, false, false, true,
                    EFI_DEVICE_ERROR},
        BindingCase{"AnotherDriversPassThrusElsewhere", World::kForeignBothElsewhere, EFI_SUCCESS, EFI_UNSUPPORTED,
                    false, false, true, EFI_DEVICE_ERROR},
        // Only the SCSI pass-thru is installed; Stop finds the context by it.
        BindingCase{"AnotherDriversAtaPassThruElsewhere", World::kForeignAtaElsewhere, EFI_SUCCESS, EFI_SUCCESS,
                    false, true, false, EFI_SUCCESS},
        // ... and when that one installation fails, nothing is installed
        // and nothing kept.
        BindingCase{"AnotherDriversAtaPassThruElsewhereScsiInstallFails", World::kForeignAtaElsewhere, EFI_SUCCESS,
                    EFI_UNSUPPORTED, false, false, false, EFI_DEVICE_ERROR, 1},
        // The controller is another driver's: declined before any register,
        // so never started; Stop reads no more of that driver's protocol
        // than its head.
        BindingCase{"AnotherDriversAtaPassThruOnTheController", World::kForeignAtaHere, EFI_ACCESS_DENIED,
                    EFI_NOT_STARTED, false, false, true, EFI_DEVICE_ERROR},
        BindingCase{"AnotherDriversScsiPassThruOnTheController", World::kForeignScsiHere, EFI_ACCESS_DENIED,
                    EFI_NOT_STARTED, false, false, true, EFI_DEVICE_ERROR},
        // Started all the same: its SCSI pass-thru goes beside the other
        // driver's ATA one, and Stop tells the two apart.
        BindingCase{"StartedAnywayBesideAnotherDriversAtaPassThru", World::kForeignAtaHere, EFI_ACCESS_DENIED,
                    EFI_SUCCESS, false, true, false, EFI_SUCCESS, 0, true}),
    [](const ::testing::TestParamInfo<BindingCase>& info) { return std::string(info.param.name); });

// Stop for children the driver never made: the controller stays started.
TEST(BindingConformanceChildren, StopOfChildrenKeepsTheControllerStarted) {
  Platform p(6);
  sim::AhciHbaConfig config;
  config.ports_implemented = 0x3;
  Controller& c = p.AddController(config);
  c.hba.Attach(kDiskPort, std::make_unique<sim::AtaDisk>());
  ASSERT_EQ(p.Start(c), EFI_SUCCESS);
  const size_t pool = p.fw.PoolLive();
  const uint64_t pages = c.pci.PagesLive();
  const uint64_t writes = c.pci.MmioWrites();

  EFI_HANDLE stranger = p.fw.NewImageHandle();
  EFI_HANDLE children[2] = {stranger, c.handle};
  for (UINTN count : {1u, 2u}) {
    EXPECT_EQ(p.binding->Stop(p.binding, c.handle, count, children), EFI_SUCCESS) << count << " children";
  }
  EXPECT_EQ(p.Claims(c), 1u);
  EXPECT_EQ(p.fw.PoolLive(), pool);
  EXPECT_EQ(c.pci.PagesLive(), pages);
  EXPECT_EQ(c.pci.CurrentAttributes(), 0x700u);
  EXPECT_EQ(c.pci.MmioWrites(), writes);
  ASSERT_NE(c.Ata(p.fw), nullptr);
  std::vector<UINT8> sector(512);
  EXPECT_EQ(callers::Ata(c.Ata(p.fw), kDiskPort,
                         {EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, 0x25, 0, 1, sector.data(), nullptr, 512},
                         callers::DeviceRegister::kLbaBit),
            EFI_SUCCESS);

  EXPECT_EQ(p.Stop(c), EFI_SUCCESS);
  rig::ExpectClean(p, c);
}

}  // namespace
