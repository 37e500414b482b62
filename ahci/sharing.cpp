// SPDX-License-Identifier: BSD-2-Clause-Patent
// Sharing ports with other firmware: borrowing a port around one command,
// giving it back, holding a port that will not rest, and Stop's
// note-and-put-back around the last-resort HBA reset.
//
// A port is, for the driver, free (its owner's), borrowed (from BorrowPort
// to ReturnPort: it points at the driver's areas and the record keeps what
// its owner had) or held (still running after the driver's command, so it
// keeps the driver's areas until it rests). The moves:
//
//   free ──BorrowPort──► borrowed ──ReturnPort, port rests──► free
//                           │  ▲
//        ReturnPort, runs   │  │ BorrowPort (both bases still the driver's)
//                           ▼  │
//                          held ──BorrowPort, owner set it up anew──► borrowed
//                           │
//                           └──Stop (QuiesceControllerPorts)──► free

#include "ahci/ahci.h"
#include "ahci/debug_lines.h"
#include "ahci/engine_internal.h"
#include "driver/driver.h"
#include "platform/platform.h"

namespace {

// PxCMD bits the driver changes around a command and gives back as found on
// a port that other firmware left running.
constexpr UINT32 kBorrowedCommandBits = kPxCmdAtapi | kPxCmdDlae;

// One port of one controller, as the sharing code works on it.
struct PORT_HANDLE {
  EFI_PCI_IO_PROTOCOL* PciIo;
  const AHCI_DMA_AREAS* Areas;
  PORT_SHARING* Sharing;  // may be null where a port has no record (Stop without sharing)
  UINT8 Port;

  UINT32 Offset(UINT32 Register) const { return PortRegister(Port, Register); }
  UINT32 Read(UINT32 Register) const { return HbaRead32(PciIo, Offset(Register)); }
  void Write(UINT32 Register, UINT32 Value) const { HbaWrite32(PciIo, Offset(Register), Value); }
  void Or(UINT32 Register, UINT32 Bits) const { HbaOr32(PciIo, Offset(Register), Bits); }
  void And(UINT32 Register, UINT32 Mask) const { HbaAnd32(PciIo, Offset(Register), Mask); }
  EFI_STATUS Wait(UINT32 Register, UINT32 Mask, UINT32 Expected, UINT64 Timeout) const {
    return HbaWaitBits(PciIo, Offset(Register), Mask, Expected, Timeout);
  }
  UINT64 FisBase() const { return ReadPair(PciIo, Offset(kPxFb), Offset(kPxFbu)); }
  UINT64 ListBase() const { return ReadPair(PciIo, Offset(kPxClb), Offset(kPxClbu)); }
  UINT64 OurFis() const { return PortFisDevice(Areas, Port); }
  UINT64 OurList() const { return PortListDevice(Areas, Port); }
  SHARED_PORT& Record() const { return Sharing->Ports[Port]; }
  UINT32 Capabilities() const { return Sharing != nullptr ? Sharing->Capabilities : HbaRead32(PciIo, kHbaCap); }
};

// The only place a record changes state.
void MoveTo(const PORT_HANDLE& P, UINT8 State) { P.Record().State = State; }

// A base that still points at the driver's area goes back to its owner's
// value; one the owner has changed since is the owner's and stays.
void GiveBackBase(const PORT_HANDLE& P, UINT32 Low, UINT32 High, UINT64 Ours, UINT64 Owners) {
  if (ReadPair(P.PciIo, P.Offset(Low), P.Offset(High)) == Ours && Owners != Ours) {
    WritePair(P.PciIo, P.Offset(Low), P.Offset(High), Owners);
  }
}

// Waits for the link to be back (PxSSTS.DET 3), 0.5 s at most: after a
// port reset of the driver's, and after its HBA reset on a port whose link
// was up. The link's return sets PxSERR.DIAG.N and X (PxIS.PRCS and PCS).
void AwaitLink(const PORT_HANDLE& P) { P.Wait(kPxSsts, kSstsDetMask, kSstsDetEstablished, kQuiesceTimeout); }

// Brings FIS receive and, with Engine, the engine back to how Found had
// them, each waiting for its running bit, and only as far as AHCI allows:
// ST only while CR is clear, the link is up and the device shows neither
// BSY nor DRQ. An engine that cannot be started legally stays off: its
// owner finds ST clear and starts it as after any stop.
void RestartAsFound(const PORT_HANDLE& P, UINT32 Found, bool Engine) {
  if ((Found & kPxCmdFre) != 0 && (P.Read(kPxCmd) & kPxCmdFre) == 0) {
    P.Or(kPxCmd, kPxCmdFre);
    P.Wait(kPxCmd, kPxCmdFr, kPxCmdFr, kQuiesceTimeout);
  }
  if (!Engine || (Found & kPxCmdSt) == 0) return;
  UINT32 Value = P.Read(kPxCmd);
  if ((Value & (kPxCmdSt | kPxCmdCr)) != 0 || (Value & kPxCmdFre) == 0) return;
  if (!DeviceReadyForStart(P.PciIo, P.Port, P.Capabilities(), kQuiesceTimeout)) return;
  P.Or(kPxCmd, kPxCmdSt);
  P.Wait(kPxCmd, kPxCmdCr, kPxCmdCr, kQuiesceTimeout);
}

// Engine off and CR clear, then FIS receive off and FR clear: the order
// AHCI prescribes. No COMRESET here: the port is not ours to reset. A port
// that does not rest is restarted as far as AHCI allows: after CR stays
// set nothing may be (ST is for an engine at rest), after FR stays set
// FIS receive goes back on.
bool BringToRest(const PORT_HANDLE& P, UINT32 Found) {
  bool Rests = !EFI_ERROR(StopCommandEngine(P.PciIo, P.Port, kQuiesceTimeout));
  if (Rests) {
    if ((P.Read(kPxCmd) & kPxCmdFre) != 0) P.And(kPxCmd, ~kPxCmdFre);
    Rests = !EFI_ERROR(P.Wait(kPxCmd, kPxCmdFr, 0, kQuiesceTimeout));
  }
  if (!Rests) RestartAsFound(P, Found, true);
  return Rests;
}

// The owner's interrupt enables go off while the driver's command runs;
// what it had pending stays pending. Enables it set itself (on a port it
// took back, or re-armed on a held one) are what it is owed from now on;
// else the enables the driver turned off earlier are still owed.
void TakeInterrupts(const PORT_HANDLE& P, SHARED_PORT& Record, UINT32 Owed) {
  Record.InterruptEnable = P.Read(kPxIe);
  if (Record.InterruptEnable != 0) {
    P.Write(kPxIe, 0);
  } else {
    Record.InterruptEnable = Owed;
  }
}

// The interrupt status the driver's work left is cleared (PxSERR first:
// PxIS.PCS and PRCS follow two of its bits); what the owner had pending
// stays.
void ClearOurStatus(const PORT_HANDLE& P, const SHARED_PORT& Record) {
  UINT32 Ours = P.Read(kPxIs) & ~Record.PendingIs;
  if (Ours != 0) {
    if ((Ours & ~kPxIsCommandEnding) != 0) {
      UINT32 Errors = P.Read(kPxSerr) & ~Record.PendingSerr;
      if (Errors != 0) P.Write(kPxSerr, Errors);
    }
    P.Write(kPxIs, Ours);
  }
}

// Then the owner's interrupt enables are back; the port's bit in IS goes
// first unless the owner has an enabled interrupt pending. An owner with
// interrupts on is never interrupted for work it did not do.
void GiveBackInterrupts(const PORT_HANDLE& P, const SHARED_PORT& Record) {
  ClearOurStatus(P, Record);
  if (Record.InterruptEnable != 0 && P.Read(kPxIe) == 0) {
    if ((HbaRead32(P.PciIo, kHbaIs) & (1u << P.Port)) != 0 && (P.Read(kPxIs) & Record.InterruptEnable) == 0) {
      HbaWrite32(P.PciIo, kHbaIs, 1u << P.Port);
    }
    P.Write(kPxIe, Record.InterruptEnable);
  }
}

// How a port is given back.
struct GIVE_BACK {
  bool Engine;     // the engine as found too (not after an HBA reset: it reset the device)
  bool LinkReset;  // the driver reset the port's link (a port or an HBA reset)
};

// On a resting port, once the link of a reset of the driver's is back:
// each base that still points at the driver's area and FIS-based switching
// back and, when its owner left it running, PxCMD.ATAPI and DLAE as found,
// then FIS receive and the engine; the interrupt enables last, once the
// status of the driver's work is cleared.
void GiveBack(const PORT_HANDLE& P, const SHARED_PORT& Record, const GIVE_BACK& How) {
  if (How.LinkReset) AwaitLink(P);
  GiveBackBase(P, kPxFb, kPxFbu, P.OurFis(), Record.FisBase);
  GiveBackBase(P, kPxClb, kPxClbu, P.OurList(), Record.CommandListBase);
  if (Record.FoundFbs) P.Or(kPxFbs, kFbsEn);
  UINT32 Found = Record.FoundCommand;
  if (Found != 0) {
    UINT32 Value = P.Read(kPxCmd);
    if ((Value & kBorrowedCommandBits) != (Found & kBorrowedCommandBits)) {
      P.Write(kPxCmd, (Value & ~kBorrowedCommandBits) | (Found & kBorrowedCommandBits));
    }
    RestartAsFound(P, Found, How.Engine);
  }
  GiveBackInterrupts(P, Record);
}

// With FIS-based switching on, the HBA would post the device's FISes at an
// offset into a 4 KiB area; the driver's slot is 256 bytes and the driver
// speaks to port-multiplier port 0 only. EN may change only while ST is
// clear, as it is on a resting port. True when switching was on.
bool SwitchingOff(const PORT_HANDLE& P) {
  if ((P.Capabilities() & kCapFbss) == 0 || (P.Read(kPxFbs) & kFbsEn) == 0) return false;
  P.And(kPxFbs, ~kFbsEn);
  return true;
}

// A fresh borrowing: the port is its owner's, possibly running. Held, when
// given, is what the driver still owes the owner of a held port that the
// owner has partly set up anew: a base still on the driver's area is owed
// back as recorded there.
EFI_STATUS TakeFromOwner(const PORT_HANDLE& P, const SHARED_PORT* Held) {
  SHARED_PORT& Record = P.Record();
  // Other firmware may leave its engine and FIS receive running between its
  // own commands. The HBA keeps the bases it took when they started, so
  // bases written under a running port would send this command through the
  // other list.
  UINT32 Found = P.Read(kPxCmd);
  if ((Found & kPxCmdRunning) != 0) {
    // A command or an NCQ tag of the owner's still out: not ours to stop.
    if (P.Read(kPxCi) != 0 || P.Read(kPxSact) != 0) return EFI_NOT_READY;
    if (!BringToRest(P, Found)) {
      P.Sharing->Refused = true;
      return EFI_DEVICE_ERROR;
    }
  }
  Record.FoundFbs = SwitchingOff(P);
  Record.FoundCommand = (Found & kPxCmdRunning) != 0 ? Found : 0;
  TakeInterrupts(P, Record, Held != nullptr ? Held->InterruptEnable : 0);
  // On a port that was held, the status that came since is the driver's
  // leftover (its command's ending, its port reset's link change): what its
  // owner had pending when the driver first took it is all that stays.
  Record.PendingIs = P.Read(kPxIs);
  Record.PendingSerr = P.Read(kPxSerr);
  if (Held != nullptr) {
    Record.PendingIs &= Held->PendingIs;
    Record.PendingSerr &= Held->PendingSerr;
  }
  Record.FisBase = SwapPair(P.PciIo, P.Offset(kPxFb), P.Offset(kPxFbu), P.OurFis());
  if (Held != nullptr && Record.FisBase == P.OurFis()) Record.FisBase = Held->FisBase;
  Record.CommandListBase = SwapPair(P.PciIo, P.Offset(kPxClb), P.Offset(kPxClbu), P.OurList());
  if (Held != nullptr && Record.CommandListBase == P.OurList()) Record.CommandListBase = Held->CommandListBase;
  MoveTo(P, kPortBorrowed);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS BorrowPort(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, PORT_SHARING* Sharing) {
  if (!PortExists(Port) || Areas == nullptr || Sharing == nullptr) return EFI_INVALID_PARAMETER;
  PORT_HANDLE P{PciIo, Areas, Sharing, Port};
  SHARED_PORT& Record = P.Record();
  if (Record.State != kPortHeld) return TakeFromOwner(P, nullptr);
  // Held since a request whose port would not rest: while both bases still
  // point at the driver's areas, whatever runs on it is the driver's own
  // leftover (or its owner's steps on what it takes for its own bases,
  // which the driver cannot tell apart), and the record says what to give
  // back.
  if (P.FisBase() == P.OurFis() && P.ListBase() == P.OurList()) {
    UINT32 Found = P.Read(kPxCmd);
    if ((Found & kPxCmdRunning) != 0 && !BringToRest(P, 0)) {
      Sharing->Refused = true;
      return EFI_DEVICE_ERROR;
    }
    // Switching someone turned on over the driver's areas goes off too,
    // and so do enables the owner armed again: no command of the driver's
    // runs with an owner's interrupts on. What the owner is owed stays as
    // recorded, but for what it has cleared since.
    SwitchingOff(P);
    TakeInterrupts(P, Record, Record.InterruptEnable);
    Record.PendingIs &= P.Read(kPxIs);
    Record.PendingSerr &= P.Read(kPxSerr);
    MoveTo(P, kPortBorrowed);
    return EFI_SUCCESS;
  }
  // Its owner has set it up anew since, at least one base: the port is the
  // owner's again, as it is now, but for a base still on the driver's area.
  SHARED_PORT Held = Record;
  MoveTo(P, kPortFree);
  EFI_STATUS Status = TakeFromOwner(P, &Held);
  // Refused (the owner's command out, or a port that will not rest): the
  // base still on the driver's area is still owed.
  if (EFI_ERROR(Status)) Record = Held;
  return Status;
}

void ReturnPort(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, PORT_SHARING* Sharing,
                BOOLEAN LinkReset) {
  if (!PortExists(Port) || Areas == nullptr || Sharing == nullptr) return;
  PORT_HANDLE P{PciIo, Areas, Sharing, Port};
  SHARED_PORT& Record = P.Record();
  if (Record.State != kPortBorrowed) return;
  // The bases may only change while the port rests. A port that could not
  // be brought to rest keeps pointing at the driver's areas, which are then
  // not given back while it may write into them; its list holds nothing of
  // the driver's by now (every slot parked).
  if ((P.Read(kPxCmd) & kPxCmdRunning) != 0) {
    // What the command has left so far goes now: an owner that turns its
    // interrupts on over the held port is not interrupted for it.
    ClearOurStatus(P, Record);
    MoveTo(P, kPortHeld);
    return;
  }
  GiveBack(P, Record, {.Engine = true, .LinkReset = LinkReset != 0});
  MoveTo(P, kPortFree);
}

// ---------------------------------------------------------------- Stop

namespace {

// A port that runs with its bases pointed at the driver's areas can still
// fetch from or write into them: FIS receive writes the FIS area, the
// engine fetches from the list.
bool RunsOnOurAreas(const PORT_HANDLE& P) {
  UINT32 Command = P.Read(kPxCmd);
  if ((Command & kPxCmdRunning) == 0) return false;
  bool FisArea = (Command & (kPxCmdFre | kPxCmdFr)) != 0 && P.FisBase() == P.OurFis();
  return FisArea || ((Command & (kPxCmdSt | kPxCmdCr)) != 0 && P.ListBase() == P.OurList());
}

// Before Stop brings a port to rest: a held port whose owner has taken it
// back but for one base has its PxCMD and switching noted, to be given
// back with that base.
void NoteOwnersPortAtStop(const PORT_HANDLE& P) {
  if (P.Sharing == nullptr) return;
  SHARED_PORT& Record = P.Record();
  if (Record.State != kPortHeld) return;
  bool FisOurs = P.FisBase() == P.OurFis();
  bool ListOurs = P.ListBase() == P.OurList();
  if (FisOurs == ListOurs) return;
  // The owner runs its port as it means to, on a base it takes for its
  // own, which the driver gives back: the port runs again so once that
  // base is back.
  Record.OwnersCommand = P.Read(kPxCmd);
  // Bringing the port to rest may take a port reset, which turns switching
  // off.
  Record.OwnersFbs = (P.Capabilities() & kCapFbss) != 0 && (P.Read(kPxFbs) & kFbsEn) != 0;
}

// Before the controller is let go: every held port that rests now and
// still points at the driver's areas gets its owner's bases back, once the
// link of a reset of the driver's is back (LinkReset: those ports). After
// an HBA reset no engine comes back: the reset has reset its device. Every
// record ends here.
void ReleaseSharedPorts(EFI_PCI_IO_PROTOCOL* PciIo, const AHCI_DMA_AREAS* Areas, PORT_SHARING* Sharing,
                        bool AfterHbaReset, UINT32 LinkReset) {
  if (Sharing == nullptr) return;
  for (UINT32 Port = 0; Port < kMaxPorts; ++Port) {
    PORT_HANDLE P{PciIo, Areas, Sharing, static_cast<UINT8>(Port)};
    SHARED_PORT& Record = P.Record();
    if (Record.State != kPortHeld) continue;
    MoveTo(P, kPortFree);
    GIVE_BACK How{.Engine = !AfterHbaReset, .LinkReset = (LinkReset & (1u << Port)) != 0};
    UINT32 Command = P.Read(kPxCmd);
    bool FisOurs = P.FisBase() == P.OurFis();
    bool ListOurs = P.ListBase() == P.OurList();
    if (FisOurs && ListOurs) {
      if ((Command & kPxCmdRunning) == 0) GiveBack(P, Record, How);
      continue;
    }
    if (!FisOurs && !ListOurs) {
      // Set up anew on areas of its own: only the enables the driver turned
      // off are still owed, over none of the driver's leftover status.
      GiveBackInterrupts(P, Record);
      continue;
    }
    // The owner has set the port up anew but for one base: that base, the
    // interrupt enables and switching are still owed, the rest is its own.
    // A base may change only while the part of the port that uses it rests
    // (the list: ST and CR; the FIS area: FRE and FR). The port runs again
    // as noted before Stop brought it to rest.
    if ((Command & (FisOurs ? (kPxCmdFre | kPxCmdFr) : (kPxCmdSt | kPxCmdCr))) != 0) continue;
    SHARED_PORT Owed = Record;
    Owed.FoundCommand = Record.OwnersCommand;
    // The port reset on the way to rest may have turned switching off.
    Owed.FoundFbs = Record.OwnersFbs && (P.Read(kPxFbs) & kFbsEn) == 0;
    GiveBack(P, Owed, How);
  }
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

void NoteSetup(const PORT_HANDLE& P, bool SwitchingSupported, PORT_SETUP& Setup) {
  UINT32 Command = P.Read(kPxCmd);
  Setup.Command = Command & (kPowerBits | kDeviceBits);
  Setup.FisReceiving = (Command & kPxCmdFre) != 0;
  // A COMRESET held at this moment is not put back: the reset has done it.
  Setup.LinkControl = P.Read(kPxSctl) & ~kSctlDetMask;
  Setup.InterruptEnable = P.Read(kPxIe);
  Setup.FisBase = P.FisBase();
  Setup.Switching = SwitchingSupported && (P.Read(kPxFbs) & kFbsEn) != 0;
  Setup.LinkUp = (P.Read(kPxSsts) & kSstsDetMask) == kSstsDetEstablished;
}

// Everything but FIS receive and the interrupt enables, in the order a
// port comes up. Each register is written only where the reset has changed
// what was there.
void PutBackSetup(const PORT_HANDLE& P, const PORT_SETUP& Setup) {
  if ((Setup.Command & kPowerBits & ~P.Read(kPxCmd)) != 0) P.Or(kPxCmd, Setup.Command & kPowerBits);
  if (Setup.LinkControl != 0 && P.Read(kPxSctl) != Setup.LinkControl) P.Write(kPxSctl, Setup.LinkControl);
  if ((Setup.Command & kDeviceBits & ~P.Read(kPxCmd)) != 0) P.Or(kPxCmd, Setup.Command & kDeviceBits);
  // Switching goes back on before FIS receive, while ST is clear.
  if (Setup.Switching) P.Or(kPxFbs, kFbsEn);
}

// Once the link is back: FIS receive where its owner had it on, and only
// where the FIS base still reads what it held before the reset; then the
// status the reset's link events left (the reset cleared everything before
// them) goes, and the interrupt enables come back.
void PutBackOnceLinked(const PORT_HANDLE& P, const PORT_SETUP& Setup) {
  if (Setup.LinkUp) AwaitLink(P);
  if (Setup.FisReceiving && Setup.FisBase != P.OurFis() && P.FisBase() == Setup.FisBase &&
      (P.Read(kPxCmd) & kPxCmdFre) == 0) {
    P.Or(kPxCmd, kPxCmdFre);
  }
  P.Write(kPxSerr, P.Read(kPxSerr));
  P.Write(kPxIs, P.Read(kPxIs));
  if (Setup.InterruptEnable != 0 && P.Read(kPxIe) == 0) P.Write(kPxIe, Setup.InterruptEnable);
}

}  // namespace

BOOLEAN QuiesceControllerPorts(CONTROLLER_CONTEXT* Context) {
  if (Context == nullptr) return true;
  EFI_PCI_IO_PROTOCOL* PciIo = Context->PciIo;
  const AHCI_DMA_AREAS* Areas = &Context->DmaAreas;
  if (Areas->ReceivedFisHost == 0 && Areas->CommandListHost == 0) return true;

  UINT8 ServedPorts = GetServedPortCount();
  UINT32 LastPort = ServedPorts < kMaxPorts ? ServedPorts : kMaxPorts;
  UINT32 Implemented = HbaRead32(PciIo, kHbaPi);
  bool Stuck = false;
  UINT32 Reset = 0;  // ports that took a port reset to rest
  for (UINT32 Port = 0; Port < LastPort; ++Port) {
    if ((Implemented & (1u << Port)) == 0) continue;
    PORT_HANDLE P{PciIo, Areas, Context->Sharing, static_cast<UINT8>(Port)};
    NoteOwnersPortAtStop(P);
    BOOLEAN PortReset = false;
    if (RunsOnOurAreas(P) && EFI_ERROR(QuiescePort(PciIo, P.Port, &PortReset))) Stuck = true;
    if (PortReset) Reset |= 1u << Port;
  }
  if (!Stuck) {
    ReleaseSharedPorts(PciIo, Areas, Context->Sharing, false, Reset);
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
  // back, and only on a port whose FIS base the reset did leave alone, and
  // the interrupt enables once the status of the reset's link events is
  // cleared: no owner is interrupted for the driver's reset. The engines
  // stay off: the reset has reset every device, and an engine may
  // not start over a device still busy with it. Only a port that runs on
  // through the reset keeps the driver's areas; everything else is given
  // back all the same.
  DEBUG_LOG("HBA reset: a port would not come to rest before the DMA areas go back");
  PORT_SETUP Setup[kMaxPorts];
  bool SwitchingSupported = (HbaRead32(PciIo, kHbaCap) & kCapFbss) != 0;
  UINT32 GlobalControl = HbaRead32(PciIo, kHbaGhc);
  UINT32 LinkUp = 0;
  for (UINT32 Port = 0; Port < kMaxPorts; ++Port) {
    if ((Implemented & (1u << Port)) == 0) continue;
    NoteSetup(PORT_HANDLE{PciIo, Areas, Context->Sharing, static_cast<UINT8>(Port)}, SwitchingSupported, Setup[Port]);
    if (Setup[Port].LinkUp) LinkUp |= 1u << Port;
  }
  HbaOr32(PciIo, kHbaGhc, kGhcHr);
  if (!HbaResetDone(PciIo)) return false;
  HbaOr32(PciIo, kHbaGhc, kGhcAe);
  UINT32 Frozen = 0;  // ports that still run on the driver's areas
  for (UINT32 Port = 0; Port < kMaxPorts; ++Port) {
    if ((Implemented & (1u << Port)) == 0) continue;
    PORT_HANDLE P{PciIo, Areas, Context->Sharing, static_cast<UINT8>(Port)};
    if (RunsOnOurAreas(P)) {
      Frozen |= 1u << Port;
      continue;
    }
    PutBackSetup(P, Setup[Port]);
  }
  // Held ports get their owners' bases once their link is back.
  ReleaseSharedPorts(PciIo, Areas, Context->Sharing, true, LinkUp & ~Frozen);
  for (UINT32 Port = 0; Port < kMaxPorts; ++Port) {
    if ((Implemented & ~Frozen & (1u << Port)) == 0) continue;
    PutBackOnceLinked(PORT_HANDLE{PciIo, Areas, Context->Sharing, static_cast<UINT8>(Port)}, Setup[Port]);
  }
  HbaWrite32(PciIo, kHbaIs, Implemented & ~Frozen);
  if ((GlobalControl & kGhcIe) != 0) HbaOr32(PciIo, kHbaGhc, kGhcIe);
  DEBUG_LOG_ONLY(if (Frozen != 0) DEBUG_LOG("HBA reset: ports %08X still run on the DMA areas", Frozen);)
  return Frozen == 0;
}
