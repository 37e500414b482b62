// SPDX-License-Identifier: BSD-2-Clause-Patent
// Register access and the engine control of one port around a command.

#include "ahci/ahci.h"
#include "ahci/engine_internal.h"
#include "platform/platform.h"

namespace {

constexpr UINT32 kPollDelayMicroseconds = 100;

}  // namespace

// Kept out of line: every wait calls it, and one copy is smaller.
__attribute__((noinline)) UINT32 PollsFor(UINT64 Timeout) {
  // One poll per 100 us step, plus the first one. A count beyond 32 bits
  // (some five days) stays at the largest one: a long wait must never
  // become a short one.
  UINT64 Steps = Timeout / 1000;
  return Steps >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UINT32>(Steps) + 1;
}

UINT32 HbaRead32(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 Offset) {
  UINT32 Value = 0;
  if (PciIo != nullptr) {
    PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, kAhciBar, Offset, 1, &Value);
  }
  return Value;
}

void HbaWrite32(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 Offset, UINT32 Value) {
  if (PciIo == nullptr) return;
  PciIo->Mem.Write(PciIo, EfiPciIoWidthUint32, kAhciBar, Offset, 1, &Value);
}

void HbaAnd32(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 Offset, UINT32 Mask) {
  if (PciIo == nullptr) return;
  HbaWrite32(PciIo, Offset, HbaRead32(PciIo, Offset) & Mask);
}

void HbaOr32(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 Offset, UINT32 Bits) {
  if (PciIo == nullptr) return;
  HbaWrite32(PciIo, Offset, HbaRead32(PciIo, Offset) | Bits);
}

EFI_STATUS HbaWaitBits(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 Offset, UINT32 Mask, UINT32 Expected, UINT64 Timeout) {
  UINT32 Polls = PollsFor(Timeout);
  for (;;) {
    if ((HbaRead32(PciIo, Offset) & Mask) == Expected) return EFI_SUCCESS;
    MicroDelay(kPollDelayMicroseconds);
    if (--Polls == 0) return EFI_TIMEOUT;
  }
}

EFI_STATUS WaitD2hFis(volatile UINT32* Address, UINT64 Timeout) {
  UINT32 Polls = PollsFor(Timeout);
  for (;;) {
    if ((*Address & 0xFF) == kFisTypeRegD2H) return EFI_SUCCESS;
    MicroDelay(kPollDelayMicroseconds);
    if (--Polls == 0) return EFI_TIMEOUT;
  }
}

void ClearPortStatus(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, const SHARED_PORT* Owner) {
  if (!PortExists(Port)) return;
  // Writing back what was read clears exactly the bits that were set; a bit
  // the HBA sets in between stays set. On a borrowed port the status its
  // owner had pending when the driver took it stays pending.
  UINT32 KeepErrors = Owner != nullptr ? Owner->PendingSerr : 0;
  UINT32 KeepStatus = Owner != nullptr ? Owner->PendingIs : 0;
  UINT32 Serr = PortRegister(Port, kPxSerr);
  HbaWrite32(PciIo, Serr, HbaRead32(PciIo, Serr) & ~KeepErrors);
  UINT32 PortIs = PortRegister(Port, kPxIs);
  HbaWrite32(PciIo, PortIs, HbaRead32(PciIo, PortIs) & ~KeepStatus);
  // The HBA-wide status: this port's bit only. Other ports may belong to
  // other firmware, whose pending bits are not the driver's to clear; nor
  // is this port's while its owner has an enabled interrupt pending.
  if (Owner == nullptr || (Owner->PendingIs & Owner->InterruptEnable) == 0) HbaWrite32(PciIo, kHbaIs, 1u << Port);
}

EFI_STATUS EnableFisReceive(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT64 Timeout) {
  if (!PortExists(Port)) return EFI_INVALID_PARAMETER;
  UINT32 Cmd = PortRegister(Port, kPxCmd);
  HbaOr32(PciIo, Cmd, kPxCmdFre);
  return HbaWaitBits(PciIo, Cmd, kPxCmdFr, kPxCmdFr, Timeout);
}

EFI_STATUS DisableFisReceive(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT64 Timeout) {
  if (!PortExists(Port)) return EFI_INVALID_PARAMETER;
  UINT32 Cmd = PortRegister(Port, kPxCmd);
  UINT32 Value = HbaRead32(PciIo, Cmd);
  // FIS receive may only go off once the command list has stopped.
  if ((Value & (kPxCmdSt | kPxCmdCr)) != 0) return EFI_UNSUPPORTED;
  if ((Value & kPxCmdFr) == 0) return EFI_SUCCESS;
  HbaAnd32(PciIo, Cmd, ~kPxCmdFre);
  return HbaWaitBits(PciIo, Cmd, kPxCmdFr, 0, Timeout);
}

EFI_STATUS StopCommandEngine(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT64 Timeout) {
  if (!PortExists(Port)) return EFI_INVALID_PARAMETER;
  UINT32 Cmd = PortRegister(Port, kPxCmd);
  UINT32 Value = HbaRead32(PciIo, Cmd);
  if ((Value & (kPxCmdSt | kPxCmdCr)) == 0) return EFI_SUCCESS;
  if ((Value & kPxCmdSt) != 0) HbaAnd32(PciIo, Cmd, ~kPxCmdSt);
  // Also when only CR was set: the list may still be winding down.
  return HbaWaitBits(PciIo, Cmd, kPxCmdCr, 0, Timeout);
}

bool DeviceReadyForStart(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT32 Capabilities, UINT64 Timeout) {
  // ST may rise only over a present, working device: the link up and the
  // device out of BSY. A device whose link is back from a port reset shows
  // BSY until its signature FIS has come; a command list override would
  // only hide that, and the signature would then pass for the next
  // command's ending.
  if (EFI_ERROR(HbaWaitBits(PciIo, PortRegister(Port, kPxSsts), kSstsDetMask, kSstsDetEstablished, Timeout))) {
    return false;
  }
  UINT32 Tfd = PortRegister(Port, kPxTfd);
  UINT32 Status = HbaRead32(PciIo, Tfd);
  if ((Status & kTfdStsBsy) != 0) {
    if (EFI_ERROR(HbaWaitBits(PciIo, Tfd, kTfdStsBsy, 0, Timeout))) return false;
    Status = HbaRead32(PciIo, Tfd);
  }
  // DRQ without BSY: some HBAs keep the status of a PIO data block in
  // PxTFD after the device is done. The override clears it (the HBA clears
  // CLO when done); without one the device has to clear it itself.
  if ((Status & kTfdStsDrq) == 0) return true;
  if ((Capabilities & kCapSclo) != 0) {
    UINT32 Cmd = PortRegister(Port, kPxCmd);
    HbaOr32(PciIo, Cmd, kPxCmdClo);
    if (EFI_ERROR(HbaWaitBits(PciIo, Cmd, kPxCmdClo, 0, Timeout))) return false;
  }
  return !EFI_ERROR(HbaWaitBits(PciIo, Tfd, kTfdStsBsy | kTfdStsDrq, 0, Timeout));
}

void PortReset(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port) {
  UINT32 Sctl = PortRegister(Port, kPxSctl);
  UINT32 Control = HbaRead32(PciIo, Sctl) & ~kSctlDetMask;
  HbaWrite32(PciIo, Sctl, Control | kSctlDetComreset);
  MicroDelay(1000);  // COMRESET is held at least 1 ms
  HbaWrite32(PciIo, Sctl, Control);
}

EFI_STATUS StartCommandEngine(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT64 Timeout, volatile VOID* ReceivedFis,
                              const SHARED_PORT* Owner) {
  if (!PortExists(Port)) return EFI_INVALID_PARAMETER;
  UINT32 Cmd = PortRegister(Port, kPxCmd);
  UINT32 Capabilities = HbaRead32(PciIo, kHbaCap);

  ClearPortStatus(PciIo, Port, Owner);

  EFI_STATUS Status = EnableFisReceive(PciIo, Port, Timeout);
  if (EFI_ERROR(Status)) return Status;

  // With aggressive link power management on, the link may be asleep: ask
  // for the Active state in the same write that starts the engine.
  UINT32 Value = HbaRead32(PciIo, Cmd);
  UINT32 Extra = 0;
  if ((Value & kPxCmdAlpe) != 0) Extra = (Value & ~kPxCmdIccMask) | kPxCmdIccActive;

  // ST may rise only once the list has stopped (CR clear) and over a device
  // at rest. A list that never stopped is a port gone wrong; a link that
  // stays down or a device that stays busy is a wait that ran out. Either
  // way nothing is issued.
  if ((Value & (kPxCmdSt | kPxCmdCr)) == kPxCmdCr && EFI_ERROR(HbaWaitBits(PciIo, Cmd, kPxCmdCr, 0, Timeout))) {
    return EFI_DEVICE_ERROR;
  }
  if (!DeviceReadyForStart(PciIo, Port, Capabilities, Timeout)) return EFI_TIMEOUT;

  // Whatever the device sent while the driver waited (a signature after a
  // port reset) is gone before the command goes out: only this command's
  // FISes land in the slot from here on.
  if (ReceivedFis != nullptr) ZeroMem(const_cast<VOID*>(ReceivedFis), kReceivedFisBytes);

  HbaOr32(PciIo, Cmd, Extra | kPxCmdSt);

  UINT32 Sact = PortRegister(Port, kPxSact);
  HbaAnd32(PciIo, Sact, 0);
  HbaOr32(PciIo, Sact, 1);

  // Setting bit 0 of PxCI issues the command laid out in slot 0.
  UINT32 Ci = PortRegister(Port, kPxCi);
  HbaAnd32(PciIo, Ci, 0);
  HbaOr32(PciIo, Ci, 1);
  return EFI_SUCCESS;
}

EFI_STATUS QuiescePort(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, BOOLEAN* Reset) {
  if (!PortExists(Port)) return EFI_INVALID_PARAMETER;
  UINT32 Cmd = PortRegister(Port, kPxCmd);
  for (UINT32 Attempt = 0;; ++Attempt) {
    UINT32 Value = HbaRead32(PciIo, Cmd);
    if ((Value & kPxCmdRunning) == 0) return EFI_SUCCESS;
    if (Attempt == 2) return EFI_DEVICE_ERROR;
    if (Attempt == 1) {
      // Escalation: a port reset. It is only allowed with ST clear.
      if ((Value & kPxCmdSt) != 0) return EFI_DEVICE_ERROR;
      PortReset(PciIo, Port);
      if (Reset != nullptr) *Reset = true;
    }
    StopCommandEngine(PciIo, Port, kQuiesceTimeout);
    // FIS receive stays on while the command list runs: the HBA may still
    // post a FIS for the command it is winding down.
    if ((HbaRead32(PciIo, Cmd) & (kPxCmdSt | kPxCmdCr)) != 0) continue;
    // FRE goes off also when FR never came up.
    if ((HbaRead32(PciIo, Cmd) & kPxCmdFre) != 0) HbaAnd32(PciIo, Cmd, ~kPxCmdFre);
    HbaWaitBits(PciIo, Cmd, kPxCmdFr, 0, kQuiesceTimeout);
  }
}
