// SPDX-License-Identifier: BSD-2-Clause-Patent
// Controller reset and device discovery.
#include "ahci/ahci.h"
#include "ahci/debug_lines.h"
#include "ahci/engine_internal.h"
#include "driver/driver.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kResetPolls = 10001;            // about 1 s of 100 us steps
constexpr UINT64 kFisReceiveTimeout = 5000000;   // 0.5 s
constexpr UINT32 kLinkPolls = 10;                // 1 ms apart
constexpr UINT32 kSettlePolls = 16000;           // 1 ms apart, about 16 s
constexpr UINT64 kSignatureTimeout = 160000000;  // 16 s
constexpr UINT32 kSctlIpmNoPartialNoSlumber = 0x300;
constexpr UINT32 kTfdBusyMask = kTfdStsBsy | kTfdStsDrq | kTfdStsErr;

constexpr UINT32 kIdentifyWordSmartSupported = 82;

// The HBA clears HR when the reset is done.
bool ResetDone(EFI_PCI_IO_PROTOCOL* PciIo) {
  for (UINT32 Poll = 0;;) {
    if ((HbaRead32(PciIo, kHbaGhc) & kGhcHr) == 0) return true;
    MicroDelay(100);
    if (++Poll == kResetPolls) return false;
  }
}

UINT64 ReadBase(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT32 Low, UINT32 High) {
  return ReadPair(PciIo, PortRegister(Port, Low), PortRegister(Port, High));
}

// A port that runs with its bases pointed at the driver's areas can still
// fetch from or write into them: FIS receive writes the FIS area, the
// engine fetches from the list.
bool RunsOnOurAreas(EFI_PCI_IO_PROTOCOL* PciIo, const AHCI_DMA_AREAS* Areas, UINT8 Port) {
  UINT32 Command = HbaRead32(PciIo, PortRegister(Port, kPxCmd));
  if ((Command & kPxCmdRunning) == 0) return false;
  bool FisArea = (Command & (kPxCmdFre | kPxCmdFr)) != 0 &&
                 ReadBase(PciIo, Port, kPxFb, kPxFbu) == PortFisDevice(Areas, Port);
  return FisArea || ((Command & (kPxCmdSt | kPxCmdCr)) != 0 &&
                     ReadBase(PciIo, Port, kPxClb, kPxClbu) == Areas->CommandListDevice);
}

// What an HBA reset clears on a port and its owner may have set.
struct PORT_SETUP {
  UINT32 Command;         // PxCMD: the bits below that were set
  UINT32 LinkControl;     // PxSCTL
  UINT32 InterruptEnable; // PxIE
  UINT64 FisBase;
  bool FisReceiving;
  bool Switching;  // PxFBS.EN
  bool LinkUp;     // PxSSTS.DET 3
};

// Spin-up and power-on first, then the bits that describe the device.
constexpr UINT32 kPowerBits = kPxCmdSud | kPxCmdPod;
constexpr UINT32 kDeviceBits = kPxCmdAtapi | kPxCmdDlae | kPxCmdAlpe | kPxCmdAsp | kPxCmdPma;

void NoteSetup(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, bool SwitchingSupported, PORT_SETUP& Setup) {
  UINT32 Command = HbaRead32(PciIo, PortRegister(Port, kPxCmd));
  Setup.Command = Command & (kPowerBits | kDeviceBits);
  Setup.FisReceiving = (Command & kPxCmdFre) != 0;
  // A COMRESET held at this moment is not put back: the reset has done it.
  Setup.LinkControl = HbaRead32(PciIo, PortRegister(Port, kPxSctl)) & ~kSctlDetMask;
  Setup.InterruptEnable = HbaRead32(PciIo, PortRegister(Port, kPxIe));
  Setup.FisBase = ReadBase(PciIo, Port, kPxFb, kPxFbu);
  Setup.Switching = SwitchingSupported && (HbaRead32(PciIo, PortRegister(Port, kPxFbs)) & kFbsEn) != 0;
  Setup.LinkUp = (HbaRead32(PciIo, PortRegister(Port, kPxSsts)) & kSstsDetMask) == kSstsDetEstablished;
}

// Everything but FIS receive, in the order a port comes up. Each register
// is written only where the reset has changed what was there.
void PutBackSetup(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, const PORT_SETUP& Setup) {
  UINT32 Cmd = PortRegister(Port, kPxCmd);
  if ((Setup.Command & kPowerBits & ~HbaRead32(PciIo, Cmd)) != 0) HbaOr32(PciIo, Cmd, Setup.Command & kPowerBits);
  UINT32 Sctl = PortRegister(Port, kPxSctl);
  if (Setup.LinkControl != 0 && HbaRead32(PciIo, Sctl) != Setup.LinkControl) HbaWrite32(PciIo, Sctl, Setup.LinkControl);
  if ((Setup.Command & kDeviceBits & ~HbaRead32(PciIo, Cmd)) != 0) HbaOr32(PciIo, Cmd, Setup.Command & kDeviceBits);
  if (Setup.InterruptEnable != 0) HbaWrite32(PciIo, PortRegister(Port, kPxIe), Setup.InterruptEnable);
  // Switching goes back on before FIS receive, while ST is clear.
  if (Setup.Switching) HbaOr32(PciIo, PortRegister(Port, kPxFbs), kFbsEn);
}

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
  HbaWrite32(PciIo, PortRegister(Port, kPxClb), static_cast<UINT32>(Areas->CommandListDevice));
  HbaWrite32(PciIo, PortRegister(Port, kPxClbu), static_cast<UINT32>(Areas->CommandListDevice >> 32));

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
  if (!ResetDone(PciIo)) {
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

BOOLEAN QuiesceControllerPorts(CONTROLLER_CONTEXT* Context) {
  if (Context == nullptr) return true;
  EFI_PCI_IO_PROTOCOL* PciIo = Context->PciIo;
  AHCI_DMA_AREAS* Areas = &Context->DmaAreas;
  if (Areas->ReceivedFisHost == 0 && Areas->CommandListHost == 0) return true;

  UINT8 ServedPorts = GetServedPortCount();
  UINT32 LastPort = ServedPorts < kMaxPorts ? ServedPorts : kMaxPorts;
  UINT32 Implemented = HbaRead32(PciIo, kHbaPi);
  bool Stuck = false;
  for (UINT32 Port = 0; Port < LastPort; ++Port) {
    if ((Implemented & (1u << Port)) == 0) continue;
    UINT8 Port8 = static_cast<UINT8>(Port);
    NoteOwnersPortAtStop(PciIo, Areas, Context->Sharing, Port8);
    if (RunsOnOurAreas(PciIo, Areas, Port8) && EFI_ERROR(QuiescePort(PciIo, Port8))) Stuck = true;
  }
  if (!Stuck) {
    ReleaseSharedPorts(PciIo, Areas, Context->Sharing, false);
    return true;
  }

  // The last resort: a port that neither stops nor recovers from a port
  // reset is stopped by resetting the whole HBA. The reset reaches every
  // port, those of other firmware too. It leaves their bases alone but
  // stops FIS receive and the engines and clears what their owners set up:
  // spin-up and power-on, the link's control, the interrupt enables,
  // FIS-based switching, the PxCMD bits that describe the device. Those are
  // noted first and put back after, in the order a port comes up: spin-up
  // and power-on, link control, the rest, then FIS receive once the link is
  // back, and only on a port whose FIS base the reset did leave alone. The
  // engines stay off: the reset has reset every device, and an engine may
  // not start over a device still busy with it. Only a port that runs on
  // through the reset keeps the driver's areas; everything else is given
  // back all the same.
  DEBUG_LOG("HBA reset: a port would not come to rest before the DMA areas go back");
  PORT_SETUP Setup[kMaxPorts];
  bool SwitchingSupported = (HbaRead32(PciIo, kHbaCap) & kCapFbss) != 0;
  UINT32 GlobalControl = HbaRead32(PciIo, kHbaGhc);
  for (UINT32 Port = 0; Port < kMaxPorts; ++Port) {
    if ((Implemented & (1u << Port)) != 0) NoteSetup(PciIo, static_cast<UINT8>(Port), SwitchingSupported, Setup[Port]);
  }
  HbaOr32(PciIo, kHbaGhc, kGhcHr);
  if (!ResetDone(PciIo)) return false;
  HbaOr32(PciIo, kHbaGhc, kGhcAe);
  UINT32 Frozen = 0;  // ports that still run on the driver's areas
  for (UINT32 Port = 0; Port < kMaxPorts; ++Port) {
    if ((Implemented & (1u << Port)) == 0) continue;
    UINT8 Port8 = static_cast<UINT8>(Port);
    if (RunsOnOurAreas(PciIo, Areas, Port8)) {
      Frozen |= 1u << Port;
      continue;
    }
    PutBackSetup(PciIo, Port8, Setup[Port]);
  }
  // Held ports get their owners' bases while every port still rests.
  ReleaseSharedPorts(PciIo, Areas, Context->Sharing, true);
  for (UINT32 Port = 0; Port < kMaxPorts; ++Port) {
    if ((Implemented & ~Frozen & (1u << Port)) == 0) continue;
    UINT8 Port8 = static_cast<UINT8>(Port);
    if (Setup[Port].FisReceiving && Setup[Port].FisBase != PortFisDevice(Areas, Port8) &&
        ReadBase(PciIo, Port8, kPxFb, kPxFbu) == Setup[Port].FisBase &&
        (HbaRead32(PciIo, PortRegister(Port8, kPxCmd)) & kPxCmdFre) == 0) {
      if (Setup[Port].LinkUp) {
        HbaWaitBits(PciIo, PortRegister(Port8, kPxSsts), kSstsDetMask, kSstsDetEstablished, kQuiesceTimeout);
      }
      HbaOr32(PciIo, PortRegister(Port8, kPxCmd), kPxCmdFre);
    }
  }
  if ((GlobalControl & kGhcIe) != 0) HbaOr32(PciIo, kHbaGhc, kGhcIe);
  DEBUG_LOG_ONLY(if (Frozen != 0) DEBUG_LOG("HBA reset: ports %08X still run on the DMA areas", Frozen);)
  return Frozen == 0;
}
