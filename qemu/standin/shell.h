// SPDX-License-Identifier: BSD-2-Clause-Patent
// The first members of the UEFI Shell protocol (UEFI Shell specification
// 2.x), the part the platform stand-in uses to leave the controller's handle
// number in a shell variable. Written from the public specification.
#pragma once

#include "platform/efi.h"

inline constexpr EFI_GUID kShellProtocolGuid = {
    0x6302D008, 0x7F9B, 0x4F30, {0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E}};

struct EFI_SHELL_PROTOCOL {
  EFI_STATUS(EFIAPI* Execute)(EFI_HANDLE* ParentImageHandle, CHAR16* CommandLine, CHAR16** Environment,
                              EFI_STATUS* StatusCode);
  const CHAR16*(EFIAPI* GetEnv)(const CHAR16* Name);
  EFI_STATUS(EFIAPI* SetEnv)(const CHAR16* Name, const CHAR16* Value, BOOLEAN Volatile);
  // Further members follow; the stand-in does not use them.
};
static_assert(offsetof(EFI_SHELL_PROTOCOL, SetEnv) == 0x10, "shell protocol layout");
