// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/platform_protocols.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/firmware.h"

namespace sim {

namespace {

// ------------------------------------------------------------ slot tables
// Status code and PCD members carry no `this`: a fixed set of thunks, one
// per slot, each bound to the instance living in its slot.
StatusCodeRecorder* g_status_slots[StatusCodeRecorder::kSlots] = {};
PcdService* g_pcd_slots[PcdService::kSlots] = {};

template <int N>
EFI_STATUS EFIAPI ReportStatusCodeSlot(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                       EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data) {
  StatusCodeRecorder* self = g_status_slots[N];
  return self == nullptr ? EFI_DEVICE_ERROR : self->Report(Type, Value, Instance, CallerId, Data);
}

template <int N>
UINT8 EFIAPI Get8Slot(UINTN TokenNumber) {
  PcdService* self = g_pcd_slots[N];
  return self == nullptr ? 0 : self->Get8(TokenNumber);
}

using ReportFn = decltype(&ReportStatusCodeSlot<0>);
using Get8Fn = decltype(&Get8Slot<0>);

constexpr ReportFn kReportThunks[] = {ReportStatusCodeSlot<0>, ReportStatusCodeSlot<1>, ReportStatusCodeSlot<2>,
                                      ReportStatusCodeSlot<3>, ReportStatusCodeSlot<4>, ReportStatusCodeSlot<5>,
                                      ReportStatusCodeSlot<6>, ReportStatusCodeSlot<7>};
constexpr Get8Fn kGet8Thunks[] = {Get8Slot<0>, Get8Slot<1>, Get8Slot<2>, Get8Slot<3>,
                                  Get8Slot<4>, Get8Slot<5>, Get8Slot<6>, Get8Slot<7>};
static_assert(sizeof(kReportThunks) / sizeof(kReportThunks[0]) == StatusCodeRecorder::kSlots);
static_assert(sizeof(kGet8Thunks) / sizeof(kGet8Thunks[0]) == PcdService::kSlots);

template <typename T, int Size>
int TakeSlot(T* (&slots)[Size], T* self, const char* what) {
  for (int i = 0; i < Size; ++i) {
    if (slots[i] == nullptr) {
      slots[i] = self;
      return i;
    }
  }
  std::fprintf(stderr, "sim: too many %s alive at once\n", what);
  std::abort();
}

// PCD members nobody calls: harmless answers.
VOID EFIAPI PcdSetSku(UINTN) {}
UINT16 EFIAPI PcdGet16(UINTN) { return 0; }
UINT32 EFIAPI PcdGet32(UINTN) { return 0; }
UINT64 EFIAPI PcdGet64(UINTN) { return 0; }
VOID* EFIAPI PcdGetPtr(UINTN) { return nullptr; }
BOOLEAN EFIAPI PcdGetBool(UINTN) { return false; }
UINTN EFIAPI PcdGetSize(UINTN) { return 0; }
UINT8 EFIAPI PcdGet8Ex(const EFI_GUID*, UINTN) { return 0; }
UINT16 EFIAPI PcdGet16Ex(const EFI_GUID*, UINTN) { return 0; }
UINT32 EFIAPI PcdGet32Ex(const EFI_GUID*, UINTN) { return 0; }
UINT64 EFIAPI PcdGet64Ex(const EFI_GUID*, UINTN) { return 0; }
VOID* EFIAPI PcdGetPtrEx(const EFI_GUID*, UINTN) { return nullptr; }
BOOLEAN EFIAPI PcdGetBoolEx(const EFI_GUID*, UINTN) { return false; }
UINTN EFIAPI PcdGetSizeEx(const EFI_GUID*, UINTN) { return 0; }
EFI_STATUS EFIAPI PcdSet8(UINTN, UINT8) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdSet16(UINTN, UINT16) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdSet32(UINTN, UINT32) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdSet64(UINTN, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdSetPtr(UINTN, UINTN*, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdSetBool(UINTN, BOOLEAN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdSet8Ex(const EFI_GUID*, UINTN, UINT8) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdSet16Ex(const EFI_GUID*, UINTN, UINT16) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdSet32Ex(const EFI_GUID*, UINTN, UINT32) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdSet64Ex(const EFI_GUID*, UINTN, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdSetPtrEx(const EFI_GUID*, UINTN, UINTN*, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdSetBoolEx(const EFI_GUID*, UINTN, BOOLEAN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdCallbackOnSet(const EFI_GUID*, UINTN, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdCancelCallback(const EFI_GUID*, UINTN, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PcdGetNextToken(const EFI_GUID*, UINTN*) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI PcdGetNextTokenSpace(const EFI_GUID**) { return EFI_NOT_FOUND; }

// ------------------------------------------------------------ IDE controller init thunks
IdeControllerInit* Ide(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This) { return IdeControllerInit::FromProtocol(This); }

EFI_STATUS EFIAPI IdeGetChannelInfo(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, UINT8 Channel, BOOLEAN* Enabled,
                                    UINT8* MaxDevices) {
  return Ide(This) == nullptr ? EFI_INVALID_PARAMETER : Ide(This)->GetChannelInfo(Channel, Enabled, MaxDevices);
}
EFI_STATUS EFIAPI IdeNotifyPhase(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, EFI_IDE_CONTROLLER_ENUM_PHASE Phase,
                                 UINT8 Channel) {
  return Ide(This) == nullptr ? EFI_INVALID_PARAMETER : Ide(This)->NotifyPhase(Phase, Channel);
}
EFI_STATUS EFIAPI IdeSubmitData(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, UINT8 Channel, UINT8 Device,
                                EFI_IDENTIFY_DATA* IdentifyData) {
  return Ide(This) == nullptr ? EFI_INVALID_PARAMETER : Ide(This)->SubmitData(Channel, Device, IdentifyData);
}
EFI_STATUS EFIAPI IdeDisqualifyMode(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, UINT8 Channel, UINT8 Device,
                                    EFI_ATA_COLLECTIVE_MODE* BadModes) {
  return Ide(This) == nullptr ? EFI_INVALID_PARAMETER : Ide(This)->DisqualifyMode(Channel, Device, BadModes);
}
EFI_STATUS EFIAPI IdeCalculateMode(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, UINT8 Channel, UINT8 Device,
                                   EFI_ATA_COLLECTIVE_MODE** SupportedModes) {
  return Ide(This) == nullptr ? EFI_INVALID_PARAMETER : Ide(This)->CalculateMode(Channel, Device, SupportedModes);
}
EFI_STATUS EFIAPI IdeSetTiming(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, UINT8 Channel, UINT8 Device,
                               EFI_ATA_COLLECTIVE_MODE* Modes) {
  return Ide(This) == nullptr ? EFI_INVALID_PARAMETER : Ide(This)->SetTiming(Channel, Device, Modes);
}

}  // namespace

// ------------------------------------------------------------ status codes
StatusCodeRecorder::StatusCodeRecorder() {
  slot_ = TakeSlot(g_status_slots, this, "status code recorders");
  protocol_.ReportStatusCode = kReportThunks[slot_];
}

StatusCodeRecorder::~StatusCodeRecorder() { g_status_slots[slot_] = nullptr; }

EFI_STATUS StatusCodeRecorder::Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                      EFI_GUID* caller_id, EFI_STATUS_CODE_DATA* data) {
  Record r{};
  r.type = type;
  r.value = value;
  r.instance = instance;
  r.has_caller_id = caller_id != nullptr;
  if (caller_id != nullptr) r.caller_id = *caller_id;
  r.has_data = data != nullptr;
  records_.push_back(r);
  return result_;
}

// ------------------------------------------------------------ PCD
PcdService::PcdService(uint8_t served_port_count) : served_port_count_(served_port_count) {
  slot_ = TakeSlot(g_pcd_slots, this, "PCD services");
  protocol_.SetSku = PcdSetSku;
  protocol_.Get8 = kGet8Thunks[slot_];
  protocol_.Get16 = PcdGet16;
  protocol_.Get32 = PcdGet32;
  protocol_.Get64 = PcdGet64;
  protocol_.GetPtr = PcdGetPtr;
  protocol_.GetBool = PcdGetBool;
  protocol_.GetSize = PcdGetSize;
  protocol_.Get8Ex = PcdGet8Ex;
  protocol_.Get16Ex = PcdGet16Ex;
  protocol_.Get32Ex = PcdGet32Ex;
  protocol_.Get64Ex = PcdGet64Ex;
  protocol_.GetPtrEx = PcdGetPtrEx;
  protocol_.GetBoolEx = PcdGetBoolEx;
  protocol_.GetSizeEx = PcdGetSizeEx;
  protocol_.Set8 = PcdSet8;
  protocol_.Set16 = PcdSet16;
  protocol_.Set32 = PcdSet32;
  protocol_.Set64 = PcdSet64;
  protocol_.SetPtr = PcdSetPtr;
  protocol_.SetBool = PcdSetBool;
  protocol_.Set8Ex = PcdSet8Ex;
  protocol_.Set16Ex = PcdSet16Ex;
  protocol_.Set32Ex = PcdSet32Ex;
  protocol_.Set64Ex = PcdSet64Ex;
  protocol_.SetPtrEx = PcdSetPtrEx;
  protocol_.SetBoolEx = PcdSetBoolEx;
  protocol_.CallbackOnSet = PcdCallbackOnSet;
  protocol_.CancelCallback = PcdCancelCallback;
  protocol_.GetNextToken = PcdGetNextToken;
  protocol_.GetNextTokenSpace = PcdGetNextTokenSpace;
}

PcdService::~PcdService() { g_pcd_slots[slot_] = nullptr; }

UINT8 PcdService::Get8(UINTN token) {
  get8_reads_.push_back(token);
  if (token == kPcdServedPortCountToken) return served_port_count_;
  auto it = tokens_.find(token);
  return it == tokens_.end() ? 0 : it->second;
}

// ------------------------------------------------------------ IDE controller init
IdeControllerInit::IdeControllerInit() {
  EFI_IDE_CONTROLLER_INIT_PROTOCOL& p = instance_.protocol;
  p.GetChannelInfo = IdeGetChannelInfo;
  p.NotifyPhase = IdeNotifyPhase;
  p.SubmitData = IdeSubmitData;
  p.DisqualifyMode = IdeDisqualifyMode;
  p.CalculateMode = IdeCalculateMode;
  p.SetTiming = IdeSetTiming;
  p.EnumAll = false;
  p.ChannelCount = 32;
  instance_.owner = this;
}

IdeControllerInit* IdeControllerInit::FromProtocol(EFI_IDE_CONTROLLER_INIT_PROTOCOL* protocol) {
  if (protocol == nullptr) return nullptr;
  return reinterpret_cast<Instance*>(protocol)->owner;
}

EFI_ATA_COLLECTIVE_MODE IdeControllerInit::DefaultModes() {
  EFI_ATA_COLLECTIVE_MODE modes{};
  modes.PioMode = EFI_ATA_TRANSFER_MODE{true, 4};
  modes.UdmaMode = EFI_ATA_TRANSFER_MODE{true, 5};
  return modes;
}

size_t IdeControllerInit::CountOf(CallKind kind) const {
  size_t count = 0;
  for (auto& c : calls_) count += c.kind == kind ? 1 : 0;
  return count;
}

IdeControllerInit::Call& IdeControllerInit::Log(CallKind kind, uint8_t channel, uint8_t device) {
  Call c{};
  c.kind = kind;
  c.channel = channel;
  c.device = device;
  c.status = EFI_SUCCESS;
  calls_.push_back(c);
  return calls_.back();
}

EFI_STATUS IdeControllerInit::GetChannelInfo(UINT8 channel, BOOLEAN* enabled, UINT8* max_devices) {
  Call& c = Log(CallKind::GetChannelInfo, channel, 0);
  if (enabled == nullptr || max_devices == nullptr || channel >= instance_.protocol.ChannelCount) {
    return c.status = EFI_INVALID_PARAMETER;
  }
  *enabled = true;
  *max_devices = 1;
  return c.status;
}

EFI_STATUS IdeControllerInit::NotifyPhase(EFI_IDE_CONTROLLER_ENUM_PHASE phase, UINT8 channel) {
  Call& c = Log(CallKind::NotifyPhase, channel, 0);
  c.phase = phase;
  return c.status;
}

EFI_STATUS IdeControllerInit::SubmitData(UINT8 channel, UINT8 device, EFI_IDENTIFY_DATA* identify) {
  Call& c = Log(CallKind::SubmitData, channel, device);
  c.identify_null = identify == nullptr;
  if (identify != nullptr) std::memcpy(c.identify.data(), identify, sizeof(EFI_IDENTIFY_DATA));
  return c.status;
}

EFI_STATUS IdeControllerInit::DisqualifyMode(UINT8 channel, UINT8 device, EFI_ATA_COLLECTIVE_MODE* bad_modes) {
  Call& c = Log(CallKind::DisqualifyMode, channel, device);
  if (bad_modes == nullptr) c.status = EFI_INVALID_PARAMETER;
  return c.status;
}

EFI_STATUS IdeControllerInit::CalculateMode(UINT8 channel, UINT8 device, EFI_ATA_COLLECTIVE_MODE** supported_modes) {
  Call& c = Log(CallKind::CalculateMode, channel, device);
  if (supported_modes == nullptr) return c.status = EFI_INVALID_PARAMETER;
  auto failure = calculate_status_.find(channel);
  if (failure != calculate_status_.end() && EFI_ERROR(failure->second)) return c.status = failure->second;
  // The record is the caller's to free, so it comes from the firmware pool.
  Firmware* fw = Firmware::Current();
  if (fw == nullptr) return c.status = EFI_OUT_OF_RESOURCES;
  VOID* block = nullptr;
  EFI_STATUS status = fw->BootServices()->AllocatePool(EfiBootServicesData, sizeof(EFI_ATA_COLLECTIVE_MODE), &block);
  if (EFI_ERROR(status)) return c.status = EFI_OUT_OF_RESOURCES;
  auto it = modes_.find(channel);
  EFI_ATA_COLLECTIVE_MODE modes = it == modes_.end() ? DefaultModes() : it->second;
  std::memcpy(block, &modes, sizeof modes);
  *supported_modes = static_cast<EFI_ATA_COLLECTIVE_MODE*>(block);
  return c.status;
}

EFI_STATUS IdeControllerInit::SetTiming(UINT8 channel, UINT8 device, EFI_ATA_COLLECTIVE_MODE* modes) {
  Call& c = Log(CallKind::SetTiming, channel, device);
  if (modes == nullptr) c.status = EFI_INVALID_PARAMETER;
  return c.status;
}

}  // namespace sim
