// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware's own text of a device path (its device-path-to-text
// protocol), as the shell prints paths, for the board loaders' lines;
// the fixture's short text where the firmware has no such protocol.
#pragma once

#include "qemu/ways-in/board_uefi.h"
#include "qemu/fixture/support.h"

inline void FirmwarePathText(CHAR8* To, UINTN Size, const EFI_DEVICE_PATH_PROTOCOL* Path) {
  To[0] = 0;
  if (Path == nullptr) {
    MemCopy(To, "(none)", 7);
    return;
  }
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* ToText = nullptr;
  CHAR16* Text = nullptr;
  if (!EFI_ERROR(gBoot->LocateProtocol(GuidPtr(kDevicePathToTextProtocolGuid), nullptr,
                                       reinterpret_cast<VOID**>(&ToText)))) {
    Text = ToText->ConvertDevicePathToText(Path, false, false);
  }
  if (Text == nullptr) {
    DevicePathText(To, Size, Path);
    return;
  }
  WideToAscii(To, Size, Text);
  PoolFree(Text);
}
