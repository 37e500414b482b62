// SPDX-License-Identifier: BSD-2-Clause-Patent
// FVLOAD.EFI: a UEFI application that has the firmware's own DXE core take
// the driver's firmware volume at run time, as a board's firmware takes the
// volumes of its flash at boot. It reads \ahci_raid_passthru.fv from the
// file system it was started from into boot-services pages (a volume the
// DXE core takes must stay where it is), and calls ProcessFirmwareVolume and
// then Dispatch from the DXE services table. Nothing else loads the driver.
//
// Then it looks at what the DXE core did and prints one check per line:
//   - the volume got a handle, and the dispatcher ran;
//   - exactly one new image came from that volume, loaded by the DXE core
//     (its parent image is not this application);
//   - its loaded-image device path is Fv(the volume's name)/FvFile(a file),
//     printed as the firmware's own device-path-to-text gives it;
//   - its entry point ran: a driver binding of that image exists, with its
//     version and the driver's name.
// The run script compares the two names with the volume and file that
// UEFIExtract reads in ahci_raid_passthru.fv. Ends with "FVLOAD: VERDICT:".
#include "qemu/ways-in/board_uefi.h"
#include "qemu/ways-in/path_text.h"
#include "qemu/fixture/support.h"

namespace {

constexpr CHAR16 kVolumeFile[] = u"\\ahci_raid_passthru.fv";

// The volume file, read into pages of boot-services data that are never
// given back.
bool ReadVolume(EFI_HANDLE Image, VOID** Volume, UINTN* Size) {
  EFI_LOADED_IMAGE_PROTOCOL* Self = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Fs = nullptr;
  EFI_FILE_PROTOCOL* Root = nullptr;
  EFI_FILE_PROTOCOL* File = nullptr;
  if (!HasProtocol(Image, kLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&Self)) ||
      !HasProtocol(Self->DeviceHandle, kSimpleFileSystemProtocolGuid, reinterpret_cast<VOID**>(&Fs)) ||
      EFI_ERROR(Fs->OpenVolume(Fs, &Root)) || EFI_ERROR(Root->Open(Root, &File, kVolumeFile, EFI_FILE_MODE_READ, 0))) {
    return false;
  }
  UINT8 InfoBuffer[256];
  UINTN InfoSize = sizeof(InfoBuffer);
  EFI_GUID InfoGuid = kFileInfoGuid;
  bool Ok = !EFI_ERROR(File->GetInfo(File, &InfoGuid, &InfoSize, InfoBuffer));
  UINTN Bytes = Ok ? static_cast<UINTN>(reinterpret_cast<EFI_FILE_INFO*>(InfoBuffer)->FileSize) : 0;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  Ok = Ok && Bytes > 0 && !EFI_ERROR(gBoot->AllocatePages(AllocateAnyPages, EfiBootServicesData, (Bytes + 4095) / 4096, &Pages));
  UINTN Read = Bytes;
  Ok = Ok && !EFI_ERROR(File->Read(File, &Read, reinterpret_cast<VOID*>(Pages))) && Read == Bytes;
  File->Close(File);
  Root->Close(Root);
  *Volume = reinterpret_cast<VOID*>(Pages);
  *Size = Bytes;
  return Ok;
}

DXE_SERVICES* FindDxeServices() {
  for (UINTN I = 0; I < gSystemTable->NumberOfTableEntries; ++I) {
    if (GuidEqual(gSystemTable->ConfigurationTable[I].VendorGuid, kDxeServicesTableGuid)) {
      return static_cast<DXE_SERVICES*>(gSystemTable->ConfigurationTable[I].VendorTable);
    }
  }
  return nullptr;
}

bool Contains(EFI_HANDLE* Handles, UINTN Count, EFI_HANDLE Handle) {
  for (UINTN I = 0; I < Count; ++I) {
    if (Handles[I] == Handle) return true;
  }
  return false;
}

// The volume's name from its extended header (zero GUID when it has none).
EFI_GUID VolumeName(const VOID* Volume) {
  const UINT8* Bytes = static_cast<const UINT8*>(Volume);
  UINT16 ExtOffset = static_cast<UINT16>(Bytes[0x34] | (Bytes[0x35] << 8));
  EFI_GUID Name = {};
  if (ExtOffset != 0) MemCopy(&Name, Bytes + ExtOffset, sizeof(Name));
  return Name;
}

// Checks that Path is exactly Fv(VolumeName)/FvFile(some file).
bool IsVolumeAndFile(const EFI_DEVICE_PATH_PROTOCOL* Path, const EFI_GUID& Volume) {
  if (Path == nullptr || IsEndNode(Path)) return false;
  const auto* Fv = reinterpret_cast<const FIRMWARE_NAME_DEVICE_PATH*>(Path);
  const EFI_DEVICE_PATH_PROTOCOL* Second = NextNode(Path);
  if (Fv->Header.Type != MEDIA_DEVICE_PATH || Fv->Header.SubType != MEDIA_PIWG_FW_VOL_DP ||
      NodeLength(Path) != sizeof(FIRMWARE_NAME_DEVICE_PATH) || !GuidEqual(Fv->Guid, Volume) || IsEndNode(Second)) {
    return false;
  }
  return Second->Type == MEDIA_DEVICE_PATH && Second->SubType == MEDIA_PIWG_FW_FILE_DP &&
         NodeLength(Second) == sizeof(FIRMWARE_NAME_DEVICE_PATH) && IsEndNode(NextNode(Second));
}

EFI_DRIVER_BINDING_PROTOCOL* BindingOf(EFI_HANDLE Image) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL* Found = nullptr;
  if (EFI_ERROR(gBoot->LocateHandleBuffer(ByProtocol, GuidPtr(kDriverBindingProtocolGuid), nullptr, &Count, &Handles))) {
    return nullptr;
  }
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    EFI_DRIVER_BINDING_PROTOCOL* Binding = nullptr;
    if (HasProtocol(Handles[I], kDriverBindingProtocolGuid, reinterpret_cast<VOID**>(&Binding)) &&
        Binding->ImageHandle == Image) {
      Found = Binding;
    }
  }
  PoolFree(Handles);
  return Found;
}

EFI_STATUS Verdict() {
  Print("FVLOAD: %u passed, %u failed\n", gChecksPassed, gChecksFailed);
  Print("FVLOAD: VERDICT: %s\n", gChecksFailed == 0 ? "PASS" : "FAIL");
  return gChecksFailed == 0 ? EFI_SUCCESS : EFI_ABORTED;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FvLoadMain(EFI_HANDLE Image, EFI_SYSTEM_TABLE* SystemTable) {
  gSystemTable = SystemTable;
  gBoot = SystemTable->BootServices;
  gFixtureImage = Image;

  VOID* Volume = nullptr;
  UINTN Size = 0;
  DXE_SERVICES* Dxe = FindDxeServices();
  bool Read = ReadVolume(Image, &Volume, &Size);
  if (!Check(Read, "the volume file is read", "%s, %u bytes", kVolumeFile, Size) ||
      !Check(Dxe != nullptr, "the DXE services table is in the system table")) {
    return Verdict();
  }

  UINTN BeforeCount = 0;
  EFI_HANDLE* Before = nullptr;
  gBoot->LocateHandleBuffer(ByProtocol, GuidPtr(kLoadedImageProtocolGuid), nullptr, &BeforeCount, &Before);

  EFI_HANDLE VolumeHandle = nullptr;
  EFI_STATUS Status = Dxe->ProcessFirmwareVolume(Volume, Size, &VolumeHandle);
  CHAR8 Text[300];
  FirmwarePathText(Text, sizeof(Text), VolumeHandle != nullptr ? PathOf(VolumeHandle) : nullptr);
  Check(!EFI_ERROR(Status) && VolumeHandle != nullptr, "ProcessFirmwareVolume: the DXE core takes the volume",
        "%s; the volume's device path %s", StatusName(Status), static_cast<const CHAR8*>(Text));
  Status = Dxe->Dispatch();
  Check(!EFI_ERROR(Status), "Dispatch: the DXE dispatcher runs the drivers it found", "%s", StatusName(Status));

  UINTN AfterCount = 0;
  EFI_HANDLE* After = nullptr;
  gBoot->LocateHandleBuffer(ByProtocol, GuidPtr(kLoadedImageProtocolGuid), nullptr, &AfterCount, &After);
  EFI_HANDLE Driver = nullptr;
  UINTN FromVolume = 0;
  for (UINTN I = 0; I < AfterCount; ++I) {
    EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
    if (Contains(Before, BeforeCount, After[I]) ||
        !HasProtocol(After[I], kLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&Loaded)) ||
        VolumeHandle == nullptr || Loaded->DeviceHandle != VolumeHandle) {
      continue;
    }
    ++FromVolume;
    Driver = After[I];
  }
  PoolFree(Before);
  PoolFree(After);
  if (!Check(FromVolume == 1, "the DXE core loaded one image from the volume", "%u", FromVolume)) return Verdict();

  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  HasProtocol(Driver, kLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&Loaded));
  EFI_LOADED_IMAGE_PROTOCOL* Parent = nullptr;
  HasProtocol(Loaded->ParentHandle, kLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&Parent));
  FirmwarePathText(Text, sizeof(Text), Parent != nullptr ? Parent->FilePath : nullptr);
  Check(Loaded->ParentHandle != nullptr && Loaded->ParentHandle != Image,
        "the image was loaded by the DXE core, not by this application", "its parent image is %s",
        static_cast<const CHAR8*>(Text));

  VOID* Interface = nullptr;
  HasProtocol(Driver, kLoadedImageDevicePathProtocolGuid, &Interface);
  const auto* ImagePath = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Interface);
  FirmwarePathText(Text, sizeof(Text), ImagePath);
  Check(IsVolumeAndFile(ImagePath, VolumeName(Volume)),
        "the image's loaded-image device path names the volume and the file", "%s", static_cast<const CHAR8*>(Text));
  Print("FVLOAD: loaded-image device path: %s\n", static_cast<const CHAR8*>(Text));

  EFI_DRIVER_BINDING_PROTOCOL* Binding = BindingOf(Driver);
  CHAR16* Name = nullptr;
  EFI_COMPONENT_NAME2_PROTOCOL* Names = nullptr;
  if (Binding != nullptr &&
      HasProtocol(Binding->DriverBindingHandle, kComponentName2ProtocolGuid, reinterpret_cast<VOID**>(&Names))) {
    Names->GetDriverName(Names, const_cast<CHAR8*>("en"), &Name);
  }
  Check(Binding != nullptr, "the DXE core started the image: its entry point installed a driver binding",
        "version 0x%x, %s", Binding != nullptr ? Binding->Version : 0u,
        Name != nullptr ? static_cast<const CHAR16*>(Name) : u"(no name)");
  return Verdict();
}
