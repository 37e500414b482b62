// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform stand-in as a UEFI driver image for the UEFI Shell: `load`
// runs its entry point, which does at once what a board's platform code
// would have done before the driver came:
//
//  - takes the AHCI function that does not carry the stand-in's own disk
//    from the firmware's SATA drivers and holds it, and makes the handle the
//    driver is offered: class 01h/04h through its PCI I/O, with an IDE
//    controller init protocol;
//  - installs a Legacy BIOS protocol stand-in, answers PCD token 301 (6
//    ports) and records status codes on their way to the firmware's handler;
//  - registers the logical view (a bus driver binding the driver's ATA
//    pass-thru) through which the firmware's ATA bus driver reaches the disks;
//  - leaves the new handle's number in the shell variable `raid`, so that a
//    script can name the controller to dh, connect and disconnect;
//  - watches the hand-over: when the operating system's loader calls
//    ExitBootServices, the controller's port registers go to the serial port
//    and the debug console, with whether the controller is quiet.
//
// Built into a board's firmware image instead, it is started by the DXE core
// before the PCI bus is enumerated: it then waits for the controller's PCI
// I/O and does the same as soon as it appears (the lines above then go to
// the debug console only, as the console is not up yet).
//
// The image stays loaded; nothing is given back.
#include "qemu/fixture/handover.h"
#include "qemu/fixture/media.h"
#include "qemu/fixture/stand_ins.h"
#include "qemu/fixture/support.h"
#include "qemu/standin/shell.h"

namespace {

struct CONTROLLER {
  EFI_HANDLE Handle;
  EFI_PCI_IO_PROTOCOL* PciIo;
  EFI_DEVICE_PATH_PROTOCOL* Path;
  UINT16 VendorId, DeviceId;
};

constinit CONTROLLER gTarget = {};
constinit EFI_HANDLE gRaidHandle = nullptr;
constinit EFI_DEVICE_PATH_PROTOCOL* gRaidPath = nullptr;

// The first AHCI function (class 01h/06h) whose path does not lead to the
// disk the stand-in was loaded from.
bool FindTarget(EFI_HANDLE OwnDevice) {
  AHCI_CONTROLLERS Found = FindAhciControllers(OwnDevice);
  gTarget = {Found.Second, Found.SecondPciIo, Found.SecondPath, Found.SecondVendorId, Found.SecondDeviceId};
  return gTarget.Handle != nullptr;
}

const CHAR8* Outcome(EFI_STATUS Status) { return EFI_ERROR(Status) ? StatusName(Status) : "installed"; }

bool IsHexDigit(CHAR16 C) { return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F') || (C >= u'a' && C <= u'f'); }

// The shell numbers handles itself and keeps the numbers to itself; its dh
// command shows them. Runs "dh -p IdeControllerInit -sfo" through the shell
// and reads the one handle's number from the fourth field of its
// HandlesInfo line:
//   HandlesInfo, DriverName, ControllerName, 8D, DevPath, ...
// The shell runs the command in a nested instance of itself (its
// "nonesting" variable cannot be changed from here); the options before the
// command keep that instance from printing its banner and mapping table. A
// nested instance numbers the handles in the order of the handle database,
// as the running shell does; the session's dh -d of the number shows
// whether both agree. Copies the number to Number; false when there is not
// exactly one such handle.
bool ShellHandleNumber(EFI_SHELL_PROTOCOL* Shell, EFI_HANDLE Image, CHAR16* Number, UINTN Capacity) {
  CHAR16 Command[] = u"-noversion -nomap dh -p IdeControllerInit -sfo >v raidsfo";
  EFI_STATUS CommandStatus = EFI_SUCCESS;
  EFI_HANDLE Parent = Image;
  EFI_STATUS Status = Shell->Execute(&Parent, Command, nullptr, &CommandStatus);
  if (EFI_ERROR(Status) || EFI_ERROR(CommandStatus)) return false;

  const CHAR16* Text = Shell->GetEnv(u"raidsfo");
  bool Found = false;
  UINTN Lines = 0;
  for (const CHAR16* P = Text; P != nullptr && *P != 0; ++P) {
    if (!(P[0] == u'H' && P[1] == u'a' && P[2] == u'n' && P[3] == u'd' && P[4] == u'l' && P[5] == u'e' &&
          P[6] == u's' && P[7] == u'I')) {
      continue;
    }
    ++Lines;
    const CHAR16* Field = P;
    for (UINTN Commas = 0; *Field != 0 && Commas < 3; ++Field) Commas += *Field == u',' ? 1 : 0;
    while (*Field == u' ') ++Field;
    UINTN N = 0;
    while (IsHexDigit(Field[N]) && N + 1 < Capacity) {
      Number[N] = Field[N];
      ++N;
    }
    Number[N] = 0;
    Found = N > 0;
  }
  Shell->SetEnv(u"raidsfo", u"", true);
  return Found && Lines == 1;
}

// Takes the controller and installs what the driver needs; the lines
// after it are for the shell only.
EFI_STATUS PresentController(EFI_HANDLE Image) {
  // The firmware's SATA drivers let go of the function, and the stand-in
  // holds it so that connecting everything (load, connect -r) does not give
  // it back to them.
  gBoot->DisconnectController(gTarget.Handle, nullptr, nullptr);
  EFI_STATUS Status = HoldRealController(gTarget.Handle, Image);
  if (EFI_ERROR(Status)) {
    Print("RAIDPLAT: the controller's PCI I/O cannot be held: %s\n", StatusName(Status));
    return Status;
  }
  Status = MakeRaidController(gTarget.Handle, gTarget.PciIo, gTarget.Path, Image, &gRaidHandle, &gRaidPath);
  if (EFI_ERROR(Status)) {
    Print("RAIDPLAT: no RAID-class handle: %s\n", StatusName(Status));
    gBoot->CloseProtocol(gTarget.Handle, GuidPtr(kPciIoProtocolGuid), Image, gTarget.Handle);
    return Status;
  }
  EFI_STATUS Legacy = InstallLegacyBiosStandIn();
  EFI_STATUS Pcd = TakeOverPcd(kServedPorts);
  EFI_STATUS Codes = TakeOverStatusCodes();
  EFI_STATUS View = InstallLogicalViewDriver(Image, gRaidHandle, gRaidPath);

  CHAR8 Text[200];
  DevicePathText(Text, sizeof(Text), gTarget.Path);
  Print("RAIDPLAT: AHCI controller %04x:%04x at %s presented as a RAID controller (class 01h/04h)\n",
        gTarget.VendorId, gTarget.DeviceId, static_cast<const CHAR8*>(Text));
  Print("RAIDPLAT: Legacy BIOS stand-in: %s; PCD token 301 = %u ports: %s; status-code recorder: %s\n",
        Outcome(Legacy), kServedPorts, Outcome(Pcd), Outcome(Codes));
  Print("RAIDPLAT: logical view for the firmware's ATA bus driver: %s\n", Outcome(View));
  EFI_PCI_IO_PROTOCOL* Watched[] = {gTarget.PciIo};
  const CHAR8* WatchedNames[] = {"ours"};
  Print("RAIDPLAT: hand-over check at ExitBootServices: %s\n", Outcome(WatchHandOver(Watched, WatchedNames, 1, true)));
  if (ExistsAnywhere(kAtaPassThruProtocolGuid) || ExistsAnywhere(kExtScsiPassThruProtocolGuid)) {
    Print("RAIDPLAT: another ATA or extended SCSI pass-thru exists: the driver will not publish its own\n");
  }
  return EFI_SUCCESS;
}

// Built into the board's own image, the DXE core starts the stand-in before
// the PCI bus is enumerated: there is no PCI I/O yet. It waits for the
// controller's PCI I/O and presents the controller as soon as it appears,
// before the boot manager connects the controllers.
constinit EFI_EVENT gPciIoEvent = nullptr;
constinit VOID* gPciIoRegistration = nullptr;

bool AnyPciIo() {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBoot->LocateHandleBuffer(ByProtocol, GuidPtr(kPciIoProtocolGuid), nullptr, &Count, &Handles))) {
    return false;
  }
  PoolFree(Handles);
  return Count > 0;
}

VOID EFIAPI OnPciIo(EFI_EVENT Event, VOID* Context) {
  if (gTarget.Handle != nullptr || !FindTarget(nullptr)) return;
  gBoot->CloseEvent(Event);
  Print("RAIDPLAT: built in, started by the DXE core; the PCI bus now has the controller\n");
  PresentController(static_cast<EFI_HANDLE>(Context));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StandInMain(EFI_HANDLE Image, EFI_SYSTEM_TABLE* SystemTable) {
  gSystemTable = SystemTable;
  gBoot = SystemTable->BootServices;
  gFixtureImage = Image;

  if (ExistsAnywhere(kLegacyBiosProtocolGuid)) {
    Print("RAIDPLAT: a Legacy BIOS protocol exists already; nothing to stand in for\n");
    return EFI_ALREADY_STARTED;
  }
  if (!AnyPciIo()) {
    EFI_STATUS Status = gBoot->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnPciIo, Image, &gPciIoEvent);
    if (!EFI_ERROR(Status)) {
      Status = gBoot->RegisterProtocolNotify(GuidPtr(kPciIoProtocolGuid), gPciIoEvent, &gPciIoRegistration);
    }
    Print("RAIDPLAT: no PCI I/O yet; waiting for the controller: %s\n", Outcome(Status));
    return Status;
  }
  VOID* Interface = nullptr;
  gBoot->HandleProtocol(Image, GuidPtr(kLoadedImageProtocolGuid), &Interface);
  auto* Self = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Interface);
  if (!FindTarget(Self != nullptr ? Self->DeviceHandle : nullptr)) {
    Print("RAIDPLAT: no AHCI controller to present as a RAID controller\n");
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = PresentController(Image);
  if (EFI_ERROR(Status)) return Status;

  VOID* ShellInterface = nullptr;
  if (!EFI_ERROR(gBoot->LocateProtocol(GuidPtr(kShellProtocolGuid), nullptr, &ShellInterface))) {
    auto* Shell = static_cast<EFI_SHELL_PROTOCOL*>(ShellInterface);
    CHAR16 Number[12] = {};
    if (ShellHandleNumber(Shell, Image, Number, 12) && !EFI_ERROR(Shell->SetEnv(u"raid", Number, true))) {
      Print("RAIDPLAT: the controller is handle %s (shell variable raid)\n", static_cast<const CHAR16*>(Number));
    } else {
      Print("RAIDPLAT: the controller's handle number is unknown; see dh -p IdeControllerInit\n");
    }
  }
  return EFI_SUCCESS;
}
