// SPDX-License-Identifier: BSD-2-Clause-Patent
// BOOTREPORT.EFI: a boot-service driver that the boot manager loads from
// the last Driver#### option, after the platform stand-in and the driver. It
// does nothing until the boot manager signals ready-to-boot (the consoles are
// connected by then), and then tells on the console what the boot manager
// did, in lines starting with "BOOTREPORT:":
//   - for every option in DriverOrder: its number, description and path,
//     whether an image loaded from exactly that path exists, the driver
//     binding that image installed (version and name), and the controllers
//     that binding manages (holds a protocol of theirs by driver);
//   - the driver's image when the DXE core loaded it from a volume of the
//     board's own image (its file named CF6C717A-03B4-45FF-BD4B-581FBC2FCDE4):
//     its loaded-image device path, the image that loaded it, its driver
//     binding and the controllers that binding manages (qemu/run-board-image.sh
//     builds this driver into the image beside it);
//   - at every ready-to-boot signal, the boot option about to start
//     (BootCurrent), its description and path; for a short-form path that
//     starts at a hard-drive node (as an operating system's installer
//     writes it), the partition whose path ends in that node, which is
//     where the boot manager expands it to.
#include "qemu/ways-in/board_uefi.h"
#include "qemu/ways-in/path_text.h"
#include "qemu/fixture/support.h"

namespace {

constinit bool gDriversReported = false;

// A global variable in pool memory, null when absent.
UINT8* ReadVariable(const CHAR16* Name, UINTN* Size) {
  *Size = 0;
  EFI_STATUS Status = gSystemTable->RuntimeServices->GetVariable(Name, &kGlobalVariableGuid, nullptr, Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto* Data = static_cast<UINT8*>(PoolAlloc(*Size));
  if (Data != nullptr && EFI_ERROR(gSystemTable->RuntimeServices->GetVariable(Name, &kGlobalVariableGuid, nullptr,
                                                                              Size, Data))) {
    PoolFree(Data);
    return nullptr;
  }
  return Data;
}

// "Boot0004", "Driver0001".
void OptionName(CHAR16* To, const CHAR8* Kind, UINT16 Number) {
  UINTN N = 0;
  for (; Kind[N] != 0; ++N) To[N] = static_cast<CHAR16>(Kind[N]);
  for (int Shift = 12; Shift >= 0; Shift -= 4) {
    UINT16 Digit = (Number >> Shift) & 0xF;
    To[N++] = static_cast<CHAR16>(Digit < 10 ? u'0' + Digit : u'A' + Digit - 10);
  }
  To[N] = 0;
}

struct LOAD_OPTION {
  UINT8* Data;  // pool memory
  UINT32 Attributes;
  const CHAR16* Description;
  const EFI_DEVICE_PATH_PROTOCOL* Path;
  CHAR8 PathText[200];
};

bool ReadOption(const CHAR8* Kind, UINT16 Number, LOAD_OPTION* Option) {
  CHAR16 Name[16];
  OptionName(Name, Kind, Number);
  UINTN Size = 0;
  Option->Data = ReadVariable(Name, &Size);
  if (Option->Data == nullptr || Size < kLoadOptionDescriptionOffset + 2) return false;
  MemCopy(&Option->Attributes, Option->Data, 4);
  Option->Description = reinterpret_cast<const CHAR16*>(Option->Data + kLoadOptionDescriptionOffset);
  Option->Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Option->Data + kLoadOptionDescriptionOffset +
                                                                    2 * (WideLength(Option->Description) + 1));
  FirmwarePathText(Option->PathText, sizeof(Option->PathText), Option->Path);
  return true;
}

bool SamePath(const EFI_DEVICE_PATH_PROTOCOL* A, const EFI_DEVICE_PATH_PROTOCOL* B) {
  UINTN Size = DevicePathSize(A);
  return Size == DevicePathSize(B) && MemEqual(A, B, Size);
}

// The image loaded from exactly Path, null when none.
EFI_HANDLE ImageLoadedFrom(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_HANDLE Found = nullptr;
  gBoot->LocateHandleBuffer(ByProtocol, GuidPtr(kLoadedImageDevicePathProtocolGuid), nullptr, &Count, &Handles);
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    VOID* Interface = nullptr;
    if (HasProtocol(Handles[I], kLoadedImageDevicePathProtocolGuid, &Interface) && Interface != nullptr &&
        SamePath(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Interface), Path)) {
      Found = Handles[I];
    }
  }
  PoolFree(Handles);
  return Found;
}

// Whether Agent holds a protocol of Handle by driver: the driver model's
// claim on a controller.
bool ManagedBy(EFI_HANDLE Handle, EFI_HANDLE Agent) {
  EFI_GUID** Protocols = nullptr;
  UINTN ProtocolCount = 0;
  bool Managed = false;
  if (EFI_ERROR(gBoot->ProtocolsPerHandle(Handle, &Protocols, &ProtocolCount))) return false;
  for (UINTN P = 0; P < ProtocolCount && !Managed; ++P) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
    UINTN Opens = 0;
    if (EFI_ERROR(gBoot->OpenProtocolInformation(Handle, Protocols[P], &Entries, &Opens))) continue;
    for (UINTN E = 0; E < Opens; ++E) {
      Managed = Managed || (Entries[E].AgentHandle == Agent && Entries[E].ControllerHandle == Handle &&
                            (Entries[E].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0);
    }
    PoolFree(Entries);
  }
  PoolFree(Protocols);
  return Managed;
}

// Prints the driver bindings Image installed and the controllers each
// manages.
void ReportBindings(EFI_HANDLE Image) {
  UINTN Count = 0, AllCount = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_HANDLE* All = nullptr;
  gBoot->LocateHandleBuffer(ByProtocol, GuidPtr(kDriverBindingProtocolGuid), nullptr, &Count, &Handles);
  gBoot->LocateHandleBuffer(AllHandles, nullptr, nullptr, &AllCount, &All);
  for (UINTN I = 0; I < Count; ++I) {
    EFI_DRIVER_BINDING_PROTOCOL* Binding = nullptr;
    if (!HasProtocol(Handles[I], kDriverBindingProtocolGuid, reinterpret_cast<VOID**>(&Binding)) ||
        Binding->ImageHandle != Image) {
      continue;
    }
    CHAR16* Name = nullptr;
    EFI_COMPONENT_NAME2_PROTOCOL* Names = nullptr;
    if (HasProtocol(Handles[I], kComponentName2ProtocolGuid, reinterpret_cast<VOID**>(&Names))) {
      Names->GetDriverName(Names, const_cast<CHAR8*>("en"), &Name);
    }
    Print("BOOTREPORT:   driver binding version 0x%x, \"%s\"\n", Binding->Version,
          Name != nullptr ? static_cast<const CHAR16*>(Name) : u"(no name)");
    for (UINTN H = 0; H < AllCount; ++H) {
      EFI_DEVICE_PATH_PROTOCOL* Path = PathOf(All[H]);
      if (Path == nullptr || !ManagedBy(All[H], Handles[I])) continue;
      CHAR8 Text[200];
      FirmwarePathText(Text, sizeof(Text), Path);
      Print("BOOTREPORT:   \"%s\" manages the controller %s\n",
            Name != nullptr ? static_cast<const CHAR16*>(Name) : u"(no name)", static_cast<const CHAR8*>(Text));
    }
  }
  PoolFree(Handles);
  PoolFree(All);
}

// The driver's file name in every volume it is put into.
constexpr EFI_GUID kDriverFileName = {0xCF6C717A, 0x03B4, 0x45FF, {0xBD, 0x4B, 0x58, 0x1F, 0xBC, 0x2F, 0xCD, 0xE4}};

void ReportBuiltIn() {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  gBoot->LocateHandleBuffer(ByProtocol, GuidPtr(kLoadedImageDevicePathProtocolGuid), nullptr, &Count, &Handles);
  for (UINTN I = 0; I < Count; ++I) {
    VOID* Interface = nullptr;
    HasProtocol(Handles[I], kLoadedImageDevicePathProtocolGuid, &Interface);
    const auto* Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Interface);
    const EFI_DEVICE_PATH_PROTOCOL* Last = nullptr;
    for (const EFI_DEVICE_PATH_PROTOCOL* Node = Path; Node != nullptr && !IsEndNode(Node); Node = NextNode(Node)) {
      Last = Node;
    }
    // A firmware-file node (media, subtype 6): the file's name.
    if (Last == nullptr || Last->Type != 4 || Last->SubType != 6 || NodeLength(Last) != 20 ||
        !MemEqual(reinterpret_cast<const UINT8*>(Last) + 4, &kDriverFileName, sizeof(EFI_GUID))) {
      continue;
    }
    CHAR8 Text[200], ParentText[120];
    FirmwarePathText(Text, sizeof(Text), Path);
    EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL* Parent = nullptr;
    HasProtocol(Handles[I], kLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&Loaded));
    if (Loaded != nullptr) HasProtocol(Loaded->ParentHandle, kLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&Parent));
    FirmwarePathText(ParentText, sizeof(ParentText), Parent != nullptr ? Parent->FilePath : nullptr);
    Print("BOOTREPORT: built in: the driver's image %s, loaded by %s\n", static_cast<const CHAR8*>(Text),
          static_cast<const CHAR8*>(ParentText));
    ReportBindings(Handles[I]);
  }
  PoolFree(Handles);
}

void ReportDriverOptions() {
  UINTN Size = 0;
  UINT8* Order = ReadVariable(u"DriverOrder", &Size);
  Print("BOOTREPORT: DriverOrder has %u option(s)\n", static_cast<UINT64>(Size / 2));
  for (UINTN I = 0; Order != nullptr && I + 1 < Size; I += 2) {
    UINT16 Number = static_cast<UINT16>(Order[I] | (Order[I + 1] << 8));
    LOAD_OPTION Option = {};
    if (!ReadOption("Driver", Number, &Option)) {
      Print("BOOTREPORT: Driver%04x: no such variable\n", Number);
      continue;
    }
    EFI_HANDLE Image = ImageLoadedFrom(Option.Path);
    Print("BOOTREPORT: Driver%04x \"%s\" %s%s: %s\n", Number, Option.Description,
          static_cast<const CHAR8*>(Option.PathText),
          (Option.Attributes & LOAD_OPTION_ACTIVE) != 0 ? "" : " (inactive)",
          Image != nullptr ? "loaded by the boot manager" : "NOT LOADED");
    if (Image != nullptr) ReportBindings(Image);
    PoolFree(Option.Data);
  }
  PoolFree(Order);
}

// The partition a short-form path names: the handle whose device path ends
// in the path's first node, a hard-drive node (media type 4, subtype 1).
void ReportShortFormPath(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (Path->Type != 4 || Path->SubType != 1) return;
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  gBoot->LocateHandleBuffer(ByProtocol, GuidPtr(kDevicePathProtocolGuid), nullptr, &Count, &Handles);
  bool Found = false;
  for (UINTN I = 0; I < Count && !Found; ++I) {
    const EFI_DEVICE_PATH_PROTOCOL* Node = PathOf(Handles[I]);
    const EFI_DEVICE_PATH_PROTOCOL* Last = nullptr;
    for (; Node != nullptr && !IsEndNode(Node); Node = NextNode(Node)) Last = Node;
    if (Last == nullptr || NodeLength(Last) != NodeLength(Path) || !MemEqual(Last, Path, NodeLength(Path))) continue;
    Found = true;
    CHAR8 Partition[200], Rest[120];
    FirmwarePathText(Partition, sizeof(Partition), PathOf(Handles[I]));
    FirmwarePathText(Rest, sizeof(Rest), NextNode(Path));
    Print("BOOTREPORT:   short-form path, on the partition %s/%s\n", static_cast<const CHAR8*>(Partition),
          static_cast<const CHAR8*>(Rest));
  }
  if (!Found) Print("BOOTREPORT:   short-form path, on no partition the firmware knows\n");
  PoolFree(Handles);
}

void EFIAPI OnReadyToBoot(EFI_EVENT, VOID*) {
  if (!gDriversReported) {
    gDriversReported = true;
    ReportBuiltIn();
    ReportDriverOptions();
  }
  UINTN Size = 0;
  UINT8* Current = ReadVariable(u"BootCurrent", &Size);
  if (Current == nullptr || Size != 2) {
    Print("BOOTREPORT: ready to boot, no BootCurrent\n");
    PoolFree(Current);
    return;
  }
  UINT16 Number = static_cast<UINT16>(Current[0] | (Current[1] << 8));
  PoolFree(Current);
  LOAD_OPTION Option = {};
  if (!ReadOption("Boot", Number, &Option)) {
    Print("BOOTREPORT: ready to boot Boot%04x (no such variable)\n", Number);
    return;
  }
  Print("BOOTREPORT: ready to boot Boot%04x \"%s\" %s\n", Number, Option.Description,
        static_cast<const CHAR8*>(Option.PathText));
  ReportShortFormPath(Option.Path);
  PoolFree(Option.Data);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI BootReportMain(EFI_HANDLE Image, EFI_SYSTEM_TABLE* SystemTable) {
  gSystemTable = SystemTable;
  gBoot = SystemTable->BootServices;
  gFixtureImage = Image;
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status =
      gBoot->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &kEventGroupReadyToBootGuid, &Event);
  DebugPrint("BOOTREPORT: loaded; ready-to-boot event: %s\n", EFI_ERROR(Status) ? StatusName(Status) : "created");
  return Status;
}
