// SPDX-License-Identifier: BSD-2-Clause-Patent
// Language strings for both component-name flavours: null, short, very long,
// with any bytes, for the driver name and for controller names (a managed
// controller, one that is not started, handles that are no controller).
// A Language string is handed over terminated, as UEFI requires: the bytes
// up to the first null byte, and the null, in a block of exactly that size,
// so that only a read past the terminator is a finding.
#include <cstring>
#include <string>

#include "fuzz/board.h"

namespace {

constexpr const char* kTags[] = {"eng", "en", "en-US", "fra", "e", "", "engl", "EN", "eng;en", "en;"};

std::unique_ptr<fuzz::ExactBuffer> DrawLanguage(FuzzedDataProvider& in) {
  std::string text;
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return nullptr;
    case 1:
      text = in.PickValueInArray(kTags);
      break;
    case 2:
      text = std::string(in.PickValueInArray(kTags)) + in.ConsumeRandomLengthString(8);
      break;
    case 3:
      text = std::string(in.ConsumeIntegralInRange<size_t>(0, 70000), static_cast<char>(in.ConsumeIntegral<uint8_t>()));
      break;
    default:
      text = in.ConsumeRandomLengthString(512);
      break;
  }
  text.resize(std::strlen(text.c_str()));  // the string ends at its first null
  auto buffer = std::make_unique<fuzz::ExactBuffer>(text.size() + 1, 0, 0);
  std::memcpy(buffer->data(), text.c_str(), text.size() + 1);
  return buffer;
}

// What each flavour accepts: the first three bytes "eng" for the ISO 639-2
// record, exactly "en" for the RFC 4646 one.
bool Accepted(const char* language, bool iso639) {
  if (language == nullptr) return false;
  return iso639 ? std::strncmp(language, "eng", 3) == 0 : std::strcmp(language, "en") == 0;
}

const CHAR16* const kDriverName = u"CSM Kelvo Raid AtaAtapiPassThru Driver";
const CHAR16* const kControllerName = u"Kelvo Raid Controller";

bool SameName(const CHAR16* a, const CHAR16* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::Board board(1);
  fuzz::Controller& managed = board.AddController({.ports_implemented = 0});
  fuzz::Controller& other = board.AddController({.ports_implemented = 0});
  fuzz::Check(board.Start(managed) == EFI_SUCCESS, "Start failed on a sound controller");
  auto* names = static_cast<EFI_COMPONENT_NAME_PROTOCOL*>(board.fw.Interface(board.image, kComponentNameProtocolGuid));
  auto* names2 =
      static_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(board.fw.Interface(board.image, kComponentName2ProtocolGuid));
  fuzz::Check(names != nullptr && names2 != nullptr, "component-name protocols missing");

  for (int call = in.ConsumeIntegralInRange<int>(1, 6); call > 0 && in.remaining_bytes() > 0; --call) {
    bool iso639 = in.ConsumeBool();
    EFI_COMPONENT_NAME_PROTOCOL* record = iso639 ? names : names2;
    auto language_buffer = DrawLanguage(in);
    auto* language = language_buffer ? reinterpret_cast<CHAR8*>(language_buffer->data()) : nullptr;
    CHAR16 sentinel[] = u"untouched";
    CHAR16* name = sentinel;
    bool null_out = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    bool accepted = Accepted(reinterpret_cast<const char*>(language), iso639);

    if (in.ConsumeBool()) {
      EFI_STATUS status = record->GetDriverName(record, language, null_out ? nullptr : &name);
      bool expected = accepted && !null_out;
      fuzz::Check((status == EFI_SUCCESS) == expected, "GetDriverName answered " + std::to_string(status) +
                                                           " for language " +
                                                           (language ? reinterpret_cast<const char*>(language) : "(null)"));
      fuzz::Check(expected ? SameName(name, kDriverName) : name == sentinel, "GetDriverName handed out a wrong name");
    } else {
      EFI_HANDLE controller;
      bool is_managed = false;
      switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: controller = managed.handle; is_managed = true; break;
        case 1: controller = other.handle; break;
        case 2: controller = board.image; break;
        case 3: controller = nullptr; break;
        default: controller = reinterpret_cast<EFI_HANDLE>(static_cast<uintptr_t>(in.ConsumeIntegral<uint32_t>()) | 1); break;
      }
      EFI_HANDLE child = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? other.handle : nullptr;
      EFI_STATUS status = record->GetControllerName(record, controller, child, language, null_out ? nullptr : &name);
      bool expected = accepted && !null_out && is_managed && child == nullptr;
      fuzz::Check((status == EFI_SUCCESS) == expected, "GetControllerName answered " + std::to_string(status));
      fuzz::Check(expected ? SameName(name, kControllerName) : name == sentinel,
                  "GetControllerName handed out a wrong name");
      fuzz::Check(board.fw.OpenCount(other.handle, kIdeControllerInitProtocolGuid) == 0,
                  "a name query left a controller it does not manage opened");
    }
  }

  fuzz::Check(board.Stop(managed) == EFI_SUCCESS, "Stop failed");
  board.CheckClean(managed);
  return 0;
}
