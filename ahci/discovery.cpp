// SPDX-License-Identifier: BSD-2-Clause-Patent
// Controller reset and device discovery.
#include "ahci/ahci.h"
#include "ahci/debug_lines.h"
#include "ahci/engine_internal.h"
#include "driver/driver.h"
#include "platform/platform.h"

namespace {

constexpr UINT64 kFisReceiveTimeout = 5000000;   // 0.5 s
constexpr UINT32 kLinkPolls = 10;                // 1 ms apart
constexpr UINT32 kSettlePolls = 16000;           // 1 ms apart, about 16 s
constexpr UINT64 kSignatureTimeout = 160000000;  // 16 s
constexpr UINT32 kSctlIpmNoPartialNoSlumber = 0x300;
constexpr UINT32 kTfdBusyMask = kTfdStsBsy | kTfdStsDrq | kTfdStsErr;

constexpr UINT32 kIdentifyWordSmartSupported = 82;

bool LinkPresent(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port) {
  DEBUG_LOG_ONLY(UINT32 LastDet = 0;)
  for (UINT32 Poll = 0; Poll < kLinkPolls; ++Poll) {
    UINT32 Det = HbaRead32(PciIo, PortRegister(Port, kPxSsts)) & kSstsDetMask;
    DEBUG_LOG_ONLY(LastDet = Det;)
    if (Det == kSstsDetPresent || Det == kSstsDetEstablished) {
      DEBUG_LOG("port %u: DET %u, device present", Port, Det);
      return true;
    }
    MicroDelay(1000);
  }
  DEBUG_LOG("port %u: skipped, no device (DET %u after 10 ms)", Port, LastDet);
  return false;
}

bool TaskFileSettles(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port) {
  for (UINT32 Poll = 0; Poll < kSettlePolls; ++Poll) {
    UINT32 Serr = HbaRead32(PciIo, PortRegister(Port, kPxSerr));
    if (Serr != 0) HbaWrite32(PciIo, PortRegister(Port, kPxSerr), Serr);
    if ((HbaRead32(PciIo, PortRegister(Port, kPxTfd)) & kTfdBusyMask) == 0) return true;
    MicroDelay(1000);
  }
  DEBUG_LOG("port %u: skipped, task file still busy or in error after 16 s", Port);
  return false;
}

// Brings one port up and records the device on it. Returns false when the
// port is skipped.
bool DiscoverPort(CONTROLLER_CONTEXT* Context, UINT8 Port, UINT32 Cap, UINT8* Identify) {
  EFI_PCI_IO_PROTOCOL* PciIo = Context->PciIo;
  EFI_IDE_CONTROLLER_INIT_PROTOCOL* IdeInit = Context->IdeControllerInit;
  AHCI_DMA_AREAS* Areas = &Context->DmaAreas;

  IdeInit->NotifyPhase(IdeInit, EfiIdeBeforeChannelEnumeration, Port);

  // Discovery programs the bases directly and leaves them so.
  UINT64 FisBase = PortFisDevice(Areas, Port);
  HbaWrite32(PciIo, PortRegister(Port, kPxFb), static_cast<UINT32>(FisBase));
  HbaWrite32(PciIo, PortRegister(Port, kPxFbu), static_cast<UINT32>(FisBase >> 32));
  UINT64 ListBase = PortListDevice(Areas, Port);
  HbaWrite32(PciIo, PortRegister(Port, kPxClb), static_cast<UINT32>(ListBase));
  HbaWrite32(PciIo, PortRegister(Port, kPxClbu), static_cast<UINT32>(ListBase >> 32));

  UINT32 Cmd = PortRegister(Port, kPxCmd);
  if ((HbaRead32(PciIo, Cmd) & kPxCmdCpd) != 0) HbaOr32(PciIo, Cmd, kPxCmdPod);
  if ((Cap & kCapSss) != 0) HbaOr32(PciIo, Cmd, kPxCmdSud);
  HbaOr32(PciIo, PortRegister(Port, kPxSctl), kSctlIpmNoPartialNoSlumber);
  HbaAnd32(PciIo, PortRegister(Port, kPxIe), 0);

  IdeInit->NotifyPhase(IdeInit, EfiIdeBusBeforeDevicePresenceDetection, Port);

  HbaOr32(PciIo, Cmd, kPxCmdFre);
  if (EFI_ERROR(HbaWaitBits(PciIo, Cmd, kPxCmdFr, kPxCmdFr, kFisReceiveTimeout))) {
    DEBUG_LOG("port %u: skipped, FIS receive did not start in 0.5 s", Port);
    return false;
  }
  if (!LinkPresent(PciIo, Port)) return false;
  if (!TaskFileSettles(PciIo, Port)) return false;
  if (EFI_ERROR(HbaWaitBits(PciIo, PortRegister(Port, kPxSig), 0xFFFF, kSigAta & 0xFFFF, kSignatureTimeout))) {
    DEBUG_LOG("port %u: skipped, no device signature in 16 s (PxSIG %08X)", Port,
              HbaRead32(PciIo, PortRegister(Port, kPxSig)));
    return false;
  }

  UINT32 Kind;
  UINT32 Signature = HbaRead32(PciIo, PortRegister(Port, kPxSig));
  DEBUG_LOG("port %u: signature %08X", Port, Signature);
  if (Signature >> 16 == kSigAtapi >> 16) {
    if (EFI_ERROR(IdentifyAtapiDevice(PciIo, Areas, Port, Identify))) {
      DEBUG_LOG("port %u: skipped, IDENTIFY PACKET DEVICE failed", Port);
      return false;
    }
    Kind = DeviceKindAtapi;
  } else if (Signature >> 16 == kSigAta >> 16) {
    if (EFI_ERROR(IdentifyAtaDevice(PciIo, Areas, Port, Identify))) {
      ReportProgress(kProgressDiskPresenceDetect);
      DEBUG_LOG("port %u: skipped, IDENTIFY DEVICE failed", Port);
      return false;
    }
    Kind = DeviceKindAta;
    if ((IdentifyWord(Identify, kIdentifyWordSmartSupported) & 1) != 0) EnableSmart(PciIo, Areas, Port, Identify);
  } else {
    // Port multipliers and anything else are not served.
    DEBUG_LOG("port %u: skipped, neither an ATA nor an ATAPI signature", Port);
    return false;
  }
  DEBUG_LOG_ONLY(LogIdentifiedDevice(Port, Kind == DeviceKindAtapi, Identify);)

  IdeInit->SubmitData(IdeInit, Port, 0, reinterpret_cast<EFI_IDENTIFY_DATA*>(Identify));
  EFI_ATA_COLLECTIVE_MODE* SupportedModes = nullptr;
  if (EFI_ERROR(IdeInit->CalculateMode(IdeInit, Port, 0, &SupportedModes)) || SupportedModes == nullptr) {
    DEBUG_LOG("port %u: skipped, the platform calculated no transfer mode", Port);
    return false;
  }
  UINT8 Mode = TransferModeByte(SupportedModes);
  DEBUG_LOG("port %u: transfer mode %02Xh (%s %u)", Port, Mode, TransferModeFamily(Mode), Mode & 7);
  // The record is ours to free once read.
  gBS->FreePool(SupportedModes);

  if (EFI_ERROR(SetTransferMode(PciIo, Areas, Port, Mode))) {
    DEBUG_LOG("port %u: skipped, SET FEATURES of the transfer mode failed", Port);
    return false;
  }
  AddAttachedDevice(Context, Port, Kind, Identify);
  if (Kind == DeviceKindAta) ReportProgress(kProgressDiskEnabled);
  return true;
}

}  // namespace

UINT8 TransferModeByte(const EFI_ATA_COLLECTIVE_MODE* SupportedModes) {
  if (SupportedModes->UdmaMode.Valid) return static_cast<UINT8>(0x40 + (SupportedModes->UdmaMode.Mode & 7));
  if (SupportedModes->MultiWordDmaMode.Valid) {
    return static_cast<UINT8>(0x20 + (SupportedModes->MultiWordDmaMode.Mode & 7));
  }
  UINT8 Pio = static_cast<UINT8>(SupportedModes->PioMode.Mode & 7);
  if (SupportedModes->PioMode.Mode > 1) Pio += 0x08;  // flow-control PIO
  return Pio;
}

EFI_STATUS InitializeController(CONTROLLER_CONTEXT* Context) {
  if (Context == nullptr) return EFI_INVALID_PARAMETER;
  EFI_PCI_IO_PROTOCOL* PciIo = Context->PciIo;

  HbaOr32(PciIo, kHbaGhc, kGhcAe);
  DEBUG_LOG_ONLY(UINT32 ResetStarted = DebugLogTimer();)
  HbaOr32(PciIo, kHbaGhc, kGhcHr);
  if (!HbaResetDone(PciIo)) {
    DEBUG_LOG("HBA reset: GHC.HR still set after %u us", DebugLogMicrosecondsSince(ResetStarted));
    return EFI_DEVICE_ERROR;
  }
  DEBUG_LOG("HBA reset: done in %u us", DebugLogMicrosecondsSince(ResetStarted));
  HbaOr32(PciIo, kHbaGhc, kGhcAe);

  UINT32 Cap = HbaRead32(PciIo, kHbaCap);
  if (Context->Sharing != nullptr) Context->Sharing->Capabilities = Cap;
  UINT8 ServedPorts = GetServedPortCount();
  UINT32 Implemented = HbaRead32(PciIo, kHbaPi);
  DEBUG_LOG("HBA: CAP %08X, PI %08X, %u ports served", Cap, Implemented, ServedPorts);

  if (EFI_ERROR(AllocateDmaAreas(PciIo, &Context->DmaAreas))) {
    DEBUG_LOG("HBA: no DMA areas, giving up");
    return EFI_OUT_OF_RESOURCES;
  }

  // AHCI has at most 32 ports, whatever the platform setting says.
  UINT32 LastPort = ServedPorts < kMaxPorts ? ServedPorts : kMaxPorts;
  UINT8 Identify[kIdentifyDataBytes];
  for (UINT32 Port = 0; Port < LastPort; ++Port) {
    if ((Implemented & (1u << Port)) == 0) {
      DEBUG_LOG("port %u: skipped, not implemented", Port);
      continue;
    }
    ZeroMem(Identify, sizeof(Identify));
    // A port given up on is left at rest. Should it not come to rest, Stop
    // resets the HBA before the received-FIS area goes back.
    if (!DiscoverPort(Context, static_cast<UINT8>(Port), Cap, Identify)) QuiescePort(PciIo, static_cast<UINT8>(Port));
  }
  return EFI_SUCCESS;
}
