// SPDX-License-Identifier: BSD-2-Clause-Patent
// Stand-ins for the platform protocols around the driver: status code
// service, PCD, Legacy BIOS and IDE controller init. Each records what the
// driver asked of it. Host only.
//
// Install them with the firmware like any protocol, e.g.
//     sim::StatusCodeRecorder status;
//     fw.CreateHandle({{&kStatusCodeRuntimeProtocolGuid, status.Protocol()}});
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/efi.h"
#include "platform/efi_protocols.h"

namespace sim {

// EFI_STATUS_CODE_RUNTIME_PROTOCOL that keeps every code it gets.
// ReportStatusCode carries no `this`; each instance takes one of a few
// fixed slots (up to kSlots alive at once).
class StatusCodeRecorder {
 public:
  static constexpr int kSlots = 8;
  struct Record {
    EFI_STATUS_CODE_TYPE type;
    EFI_STATUS_CODE_VALUE value;
    uint32_t instance;
    bool has_caller_id;  // CallerId was not null
    EFI_GUID caller_id;
    bool has_data;  // Data was not null
  };

  StatusCodeRecorder();
  ~StatusCodeRecorder();
  StatusCodeRecorder(const StatusCodeRecorder&) = delete;
  StatusCodeRecorder& operator=(const StatusCodeRecorder&) = delete;

  EFI_STATUS_CODE_RUNTIME_PROTOCOL* Protocol() { return &protocol_; }
  const std::vector<Record>& Records() const { return records_; }
  void Clear() { records_.clear(); }
  // What ReportStatusCode returns (EFI_SUCCESS by default).
  void SetResult(EFI_STATUS status) { result_ = status; }

  EFI_STATUS Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, EFI_GUID* caller_id,
                    EFI_STATUS_CODE_DATA* data);

 private:
  EFI_STATUS_CODE_RUNTIME_PROTOCOL protocol_{};
  int slot_ = -1;
  EFI_STATUS result_ = EFI_SUCCESS;
  std::vector<Record> records_;
};

// PCD_PROTOCOL: Get8(301) answers the served port count (default 1); every
// other token reads 0. The other members answer 0, null or EFI_UNSUPPORTED.
// Get8 carries no `this`; instances take fixed slots like the recorder's.
class PcdService {
 public:
  static constexpr int kSlots = 8;

  explicit PcdService(uint8_t served_port_count = 1);
  ~PcdService();
  PcdService(const PcdService&) = delete;
  PcdService& operator=(const PcdService&) = delete;

  PCD_PROTOCOL* Protocol() { return &protocol_; }
  void SetServedPortCount(uint8_t count) { served_port_count_ = count; }
  // Any other 8-bit token's value.
  void SetToken8(UINTN token, uint8_t value) { tokens_[token] = value; }
  // Tokens read with Get8, in order.
  const std::vector<UINTN>& Get8Reads() const { return get8_reads_; }

  UINT8 Get8(UINTN token);

 private:
  PCD_PROTOCOL protocol_{};
  int slot_ = -1;
  uint8_t served_port_count_;
  std::map<UINTN, uint8_t> tokens_;
  std::vector<UINTN> get8_reads_;
};

// The Legacy BIOS protocol is only located, never called: an interface of
// some bytes to install under kLegacyBiosProtocolGuid.
class LegacyBiosStandIn {
 public:
  void* Protocol() { return &bytes_; }

 private:
  std::array<uint64_t, 16> bytes_{};
};

// EFI_IDE_CONTROLLER_INIT_PROTOCOL that records every call. CalculateMode
// allocates the EFI_ATA_COLLECTIVE_MODE record with the current firmware's
// AllocatePool (the caller frees it), so a leaked record shows in the pool
// ledger; it is filled from the channel's configured answer.
class IdeControllerInit {
 public:
  enum class CallKind { GetChannelInfo, NotifyPhase, SubmitData, DisqualifyMode, CalculateMode, SetTiming };
  struct Call {
    CallKind kind;
    EFI_IDE_CONTROLLER_ENUM_PHASE phase;  // NotifyPhase
    uint8_t channel;
    uint8_t device;                 // SubmitData, DisqualifyMode, CalculateMode, SetTiming
    bool identify_null;             // SubmitData: IdentifyData was null
    std::array<uint8_t, 512> identify;  // SubmitData: a copy of the data given
    EFI_STATUS status;              // what the stand-in answered
  };

  IdeControllerInit();
  IdeControllerInit(const IdeControllerInit&) = delete;
  IdeControllerInit& operator=(const IdeControllerInit&) = delete;

  EFI_IDE_CONTROLLER_INIT_PROTOCOL* Protocol() { return &instance_.protocol; }
  static IdeControllerInit* FromProtocol(EFI_IDE_CONTROLLER_INIT_PROTOCOL* protocol);

  const std::vector<Call>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  size_t CountOf(CallKind kind) const;

  // CalculateMode's answer on a channel. Default: PIO mode 4 and UDMA mode 5
  // valid, single- and multi-word DMA not valid, no extended modes.
  void SetModes(uint8_t channel, const EFI_ATA_COLLECTIVE_MODE& modes) { modes_[channel] = modes; }
  // CalculateMode on this channel fails with status (and allocates nothing);
  // EFI_SUCCESS restores the normal answer.
  void SetCalculateModeStatus(uint8_t channel, EFI_STATUS status) { calculate_status_[channel] = status; }
  static EFI_ATA_COLLECTIVE_MODE DefaultModes();

  EFI_STATUS GetChannelInfo(UINT8 channel, BOOLEAN* enabled, UINT8* max_devices);
  EFI_STATUS NotifyPhase(EFI_IDE_CONTROLLER_ENUM_PHASE phase, UINT8 channel);
  EFI_STATUS SubmitData(UINT8 channel, UINT8 device, EFI_IDENTIFY_DATA* identify);
  EFI_STATUS DisqualifyMode(UINT8 channel, UINT8 device, EFI_ATA_COLLECTIVE_MODE* bad_modes);
  EFI_STATUS CalculateMode(UINT8 channel, UINT8 device, EFI_ATA_COLLECTIVE_MODE** supported_modes);
  EFI_STATUS SetTiming(UINT8 channel, UINT8 device, EFI_ATA_COLLECTIVE_MODE* modes);

 private:
  struct Instance {
    EFI_IDE_CONTROLLER_INIT_PROTOCOL protocol;  // first: `This` converts back
    IdeControllerInit* owner;
  };
  Call& Log(CallKind kind, uint8_t channel, uint8_t device);

  Instance instance_{};
  std::vector<Call> calls_;
  std::map<uint8_t, EFI_ATA_COLLECTIVE_MODE> modes_;
  std::map<uint8_t, EFI_STATUS> calculate_status_;
};

}  // namespace sim
