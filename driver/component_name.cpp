// SPDX-License-Identifier: BSD-2-Clause-Patent
// Driver and controller names for both component-name flavours.
#include "driver/driver.h"
#include "platform/platform.h"

const LANGUAGE_STRING_ROW DriverNameTable[] = {
    {"eng;en", u"CSM Kelvo Raid AtaAtapiPassThru Driver"},
    {nullptr, nullptr},
};

const LANGUAGE_STRING_ROW ControllerNameTable[] = {
    {"eng;en", u"Kelvo Raid Controller"},
    {nullptr, nullptr},
};

INTN CompareAsciiPrefix(const CHAR8* First, const CHAR8* Second, UINTN Length) {
  if (Length == 0) return 0;
  UINTN I = 0;
  while (I + 1 < Length && First[I] != '\0' && Second[I] != '\0' && First[I] == Second[I]) ++I;
  return static_cast<INTN>(static_cast<INT8>(First[I])) - static_cast<INTN>(static_cast<INT8>(Second[I]));
}

namespace {

UINTN EntryLength(const CHAR8* Entry) {
  UINTN Length = 0;
  while (Entry[Length] != '\0' && Entry[Length] != ';') ++Length;
  return Length;
}

bool LanguageAccepted(const CHAR8* Language, const CHAR8* SupportedLanguages, BOOLEAN Iso639Language) {
  const CHAR8* Position = SupportedLanguages;
  if (Iso639Language) {
    // A run of three-letter codes; only the first three bytes of Language count.
    for (; Position[0] != '\0'; Position += 3) {
      if (Position[0] == Language[0] && Position[1] == Language[1] && Position[2] == Language[2]) return true;
      if (Position[1] == '\0' || Position[2] == '\0') return false;
    }
    return false;
  }
  // A ';'-separated list of tags; Language must equal one of them exactly.
  while (*Position != '\0') {
    UINTN Length = EntryLength(Position);
    if (CompareAsciiPrefix(Position, Language, Length) == 0 && Language[Length] == '\0') return true;
    Position += Length;
    while (*Position == ';') ++Position;
  }
  return false;
}

}  // namespace

EFI_STATUS LookupLanguageString(const CHAR8* Language, const CHAR8* SupportedLanguages,
                                const LANGUAGE_STRING_ROW* Table, CHAR16** Out, BOOLEAN Iso639Language) {
  if (Language == nullptr || Out == nullptr) return EFI_INVALID_PARAMETER;
  if (SupportedLanguages == nullptr || Table == nullptr || SupportedLanguages[0] == '\0') return EFI_UNSUPPORTED;
  if (!LanguageAccepted(Language, SupportedLanguages, Iso639Language)) return EFI_UNSUPPORTED;

  for (const LANGUAGE_STRING_ROW* Row = Table; Row->Languages != nullptr; ++Row) {
    const CHAR8* Entry = Row->Languages;
    while (*Entry != '\0') {
      UINTN Length = EntryLength(Entry);
      if (CompareAsciiPrefix(Entry, Language, Length) == 0) {
        *Out = const_cast<CHAR16*>(Row->Name);
        return EFI_SUCCESS;
      }
      Entry += Length;
      while (*Entry == ';') ++Entry;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, CHAR8* Language, CHAR16** DriverName) {
  return LookupLanguageString(Language, This->SupportedLanguages, DriverNameTable, DriverName,
                              This == &ComponentName);
}

EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, CHAR8* Language, CHAR16** ControllerName) {
  if (Language == nullptr || ControllerName == nullptr || ControllerHandle == nullptr) return EFI_INVALID_PARAMETER;
  if (ChildHandle != nullptr) return EFI_UNSUPPORTED;

  // The claim that Start holds on the IDE controller init protocol tells
  // whether this driver manages the controller.
  VOID* Scratch = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, GuidPtr(kIdeControllerInitProtocolGuid), &Scratch,
                                        DriverBinding.DriverBindingHandle, ControllerHandle,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status == EFI_SUCCESS) {
    gBS->CloseProtocol(ControllerHandle, GuidPtr(kIdeControllerInitProtocolGuid), DriverBinding.DriverBindingHandle,
                       ControllerHandle);
    return EFI_UNSUPPORTED;
  }
  if (Status != EFI_ALREADY_STARTED) return EFI_UNSUPPORTED;
  return LookupLanguageString(Language, This->SupportedLanguages, ControllerNameTable, ControllerName,
                              This == &ComponentName);
}
