// SPDX-License-Identifier: BSD-2-Clause-Patent
// AHCI engine: register access, port engine control, DMA areas, command
// construction, port borrowing, command execution, device commands and
// controller discovery.
#pragma once

#include "platform/efi.h"
#include "platform/efi_protocols.h"

struct CONTROLLER_CONTEXT;
struct SHARED_PORT;

// ---------------------------------------------------------------- registers
// Offsets in the ABAR (memory BAR 5).
constexpr UINT8 kAhciBar = 5;
constexpr UINT32 kHbaCap = 0x00;  // HBA capabilities
constexpr UINT32 kHbaGhc = 0x04;  // global HBA control
constexpr UINT32 kHbaIs = 0x08;   // interrupt status, one bit per port, write 1 to clear
constexpr UINT32 kHbaPi = 0x0C;   // ports implemented
constexpr UINT32 kHbaVs = 0x10;   // version

constexpr UINT32 kCapNcsShift = 8;          // CAP.NCS: command slots - 1, bits 12:8
constexpr UINT32 kCapNcsMask = 0x1F;
constexpr UINT32 kCapFbss = 1u << 16;       // CAP.FBSS: FIS-based switching supported
constexpr UINT32 kCapSclo = 1u << 24;       // CAP.SCLO: command list override supported
constexpr UINT32 kCapSss = 1u << 27;        // CAP.SSS: staggered spin-up supported
constexpr UINT32 kCapS64a = 1u << 31;       // CAP.S64A: 64-bit addressing
constexpr UINT32 kGhcHr = 1u << 0;          // GHC.HR: HBA reset, cleared by the HBA when done
constexpr UINT32 kGhcIe = 1u << 1;          // GHC.IE: interrupts enabled
constexpr UINT32 kGhcAe = 1u << 31;         // GHC.AE: AHCI enable

constexpr UINT32 kMaxPorts = 32;            // AHCI has at most 32 ports
constexpr UINT32 kPortBase = 0x100;
constexpr UINT32 kPortStride = 0x80;

// Port registers, relative to the port's block.
constexpr UINT32 kPxClb = 0x00;   // command list base, low
constexpr UINT32 kPxClbu = 0x04;  // command list base, high
constexpr UINT32 kPxFb = 0x08;    // received-FIS base, low
constexpr UINT32 kPxFbu = 0x0C;   // received-FIS base, high
constexpr UINT32 kPxIs = 0x10;    // interrupt status, write 1 to clear
constexpr UINT32 kPxIe = 0x14;    // interrupt enable
constexpr UINT32 kPxCmd = 0x18;   // command and status
constexpr UINT32 kPxTfd = 0x20;   // task file data
constexpr UINT32 kPxSig = 0x24;   // device signature
constexpr UINT32 kPxSsts = 0x28;  // SATA status
constexpr UINT32 kPxSctl = 0x2C;  // SATA control
constexpr UINT32 kPxSerr = 0x30;  // SATA error, write 1 to clear
constexpr UINT32 kPxSact = 0x34;  // SATA active, one bit per slot
constexpr UINT32 kPxCi = 0x38;    // command issue, one bit per slot
constexpr UINT32 kPxFbs = 0x40;   // FIS-based switching control

constexpr UINT32 kPxCmdSt = 1u << 0;      // start: process the command list
constexpr UINT32 kPxCmdSud = 1u << 1;     // spin-up device
constexpr UINT32 kPxCmdPod = 1u << 2;     // power on device
constexpr UINT32 kPxCmdClo = 1u << 3;     // command list override; the HBA clears it when done
constexpr UINT32 kPxCmdFre = 1u << 4;     // FIS receive enable
constexpr UINT32 kPxCmdFr = 1u << 14;     // FIS receive running (read-only)
constexpr UINT32 kPxCmdCr = 1u << 15;     // command list running (read-only)
constexpr UINT32 kPxCmdPma = 1u << 17;    // a port multiplier is attached
constexpr UINT32 kPxCmdCpd = 1u << 20;    // cold presence detection
constexpr UINT32 kPxCmdAtapi = 1u << 24;  // device is ATAPI
constexpr UINT32 kPxCmdDlae = 1u << 25;   // drive LED on ATAPI enable
constexpr UINT32 kPxCmdAlpe = 1u << 26;   // aggressive link power management enable
constexpr UINT32 kPxCmdAsp = 1u << 27;    // aggressive slumber / partial
constexpr UINT32 kPxCmdIccMask = 0xF0000000u;
constexpr UINT32 kPxCmdIccActive = 0x10000000u;
// A port whose engine or FIS receive is on, or still winding down.
constexpr UINT32 kPxCmdRunning = kPxCmdSt | kPxCmdCr | kPxCmdFre | kPxCmdFr;

// PxIS bits a command's ending sets: D2H Register FIS, PIO Setup FIS, DMA
// Setup FIS, Set Device Bits FIS, a descriptor done.
constexpr UINT32 kPxIsCommandEnding = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 5);

constexpr UINT32 kFbsEn = 1u << 0;  // PxFBS.EN: FIS-based switching on; changed only while ST is 0

constexpr UINT32 kTfdStsErr = 1u << 0;
constexpr UINT32 kTfdStsDrq = 1u << 3;
constexpr UINT32 kTfdStsBsy = 1u << 7;

constexpr UINT32 kSstsDetMask = 0xF;
constexpr UINT32 kSstsDetPresent = 1;     // device present, no communication yet
constexpr UINT32 kSstsDetEstablished = 3; // device present, link up
constexpr UINT32 kSctlDetMask = 0xF;       // PxSCTL.DET: device detection initialisation
constexpr UINT32 kSctlDetComreset = 1;     // DET 1: hold COMRESET on the link

constexpr UINT32 kSigAta = 0x00000101;
constexpr UINT32 kSigAtapi = 0xEB140101;

// Byte offset of a port register. Ports at or above 32 do not exist; callers
// never pass one (discovery clamps to 32 and the front ends only use ports
// it recorded).
constexpr UINT32 PortRegister(UINT8 Port, UINT32 Register) {
  return kPortBase + static_cast<UINT32>(Port) * kPortStride + Register;
}

// ---------------------------------------------------------------- memory formats
constexpr UINT8 kFisTypeRegH2D = 0x27;
constexpr UINT8 kFisTypeRegD2H = 0x34;
constexpr UINT8 kFisTypePioSetup = 0x5F;

// The device's answers as the HBA posts them. Both FISes carry the device's
// registers at the same places: the D2H Register FIS its ending registers,
// the PIO Setup FIS those before a data block and, in E_Status, the status
// once the block has moved.
struct AHCI_DEVICE_REGISTERS {
  UINT8 Status;
  UINT8 Error;
  UINT8 Lba0;
  UINT8 Lba1;
  UINT8 Lba2;
  UINT8 Device;
  UINT8 Lba3;
  UINT8 Lba4;
  UINT8 Lba5;
  UINT8 Reserved;
  UINT8 Count;
  UINT8 CountExp;
};
static_assert(sizeof(AHCI_DEVICE_REGISTERS) == 12, "device registers of a FIS");

struct AHCI_D2H_REGISTER_FIS {
  UINT8 FisType;  // 0x34
  UINT8 PmPortI;  // PM port 3:0, I bit 6
  AHCI_DEVICE_REGISTERS Registers;
  UINT8 Reserved[6];
};
static_assert(sizeof(AHCI_D2H_REGISTER_FIS) == 20, "D2H Register FIS");

struct AHCI_PIO_SETUP_FIS {
  UINT8 FisType;   // 0x5F
  UINT8 PmPortDI;  // PM port 3:0, D bit 5, I bit 6
  AHCI_DEVICE_REGISTERS Registers;
  UINT8 Reserved0;
  UINT8 EndingStatus;  // E_Status
  UINT16 TransferCount;
  UINT8 Reserved1[2];
};
static_assert(sizeof(AHCI_PIO_SETUP_FIS) == 20, "PIO Setup FIS");
static_assert(offsetof(AHCI_PIO_SETUP_FIS, EndingStatus) == 15, "PIO Setup FIS");

// What the HBA writes for one port (256 bytes, 256-byte aligned).
struct AHCI_RECEIVED_FIS {
  UINT8 DmaSetupFis[0x1C];
  UINT8 Reserved0[0x04];
  AHCI_PIO_SETUP_FIS PioSetupFis;
  UINT8 Reserved1[0x0C];
  AHCI_D2H_REGISTER_FIS D2hRegisterFis;
  UINT8 Reserved2[0x04];
  UINT8 SetDeviceBitsFis[0x08];
  UINT8 UnknownFis[0x40];
  UINT8 Reserved3[0x60];
};
constexpr UINT32 kReceivedFisBytes = 256;
static_assert(sizeof(AHCI_RECEIVED_FIS) == kReceivedFisBytes, "received-FIS structure");
static_assert(offsetof(AHCI_RECEIVED_FIS, PioSetupFis) == 0x20, "received-FIS structure");
static_assert(offsetof(AHCI_RECEIVED_FIS, D2hRegisterFis) == 0x40, "received-FIS structure");
static_assert(offsetof(AHCI_RECEIVED_FIS, SetDeviceBitsFis) == 0x58, "received-FIS structure");
static_assert(offsetof(AHCI_RECEIVED_FIS, UnknownFis) == 0x60, "received-FIS structure");

// One command slot of the command list (32 bytes).
struct AHCI_COMMAND_HEADER {
  UINT32 Flags;  // CFL 4:0, A 5, W 6, P 7, R 8, B 9, C 10, PMP 15:12, PRDTL 31:16
  UINT32 Prdbc;  // bytes transferred, written by the HBA
  UINT32 Ctba;   // command table address, low
  UINT32 Ctbau;  // command table address, high
  UINT32 Reserved[4];
};
static_assert(sizeof(AHCI_COMMAND_HEADER) == 32, "command header");
static_assert(offsetof(AHCI_COMMAND_HEADER, Prdbc) == 4, "command header");
static_assert(offsetof(AHCI_COMMAND_HEADER, Ctba) == 8, "command header");

constexpr UINT32 kHdrAtapi = 1u << 5;
constexpr UINT32 kHdrWrite = 1u << 6;
constexpr UINT32 kHdrPrefetch = 1u << 7;
constexpr UINT32 kHdrClearBusy = 1u << 10;
constexpr UINT32 kHdrPmpShift = 12;
constexpr UINT32 kHdrPmpMask = 0xFu << 12;
constexpr UINT32 kHdrPrdtlShift = 16;

struct AHCI_PRD_ENTRY {
  UINT32 Dba;    // data address, low (bit 0 zero)
  UINT32 Dbau;   // data address, high
  UINT32 Reserved;
  UINT32 DbcI;   // DBC 21:0 (byte count - 1), I bit 31
};
static_assert(sizeof(AHCI_PRD_ENTRY) == 16, "PRD entry");

constexpr UINT32 kPrdMaxBytes = 0x400000;  // one PRD entry covers at most 4 MiB
constexpr UINT32 kPrdDbcMask = 0x3FFFFF;
constexpr UINT32 kPrdInterrupt = 1u << 31;
constexpr UINT32 kMaxPrdEntries = 65535;

// Register host-to-device FIS (first 20 bytes sent, CFL 5).
struct AHCI_H2D_REGISTER_FIS {
  UINT8 FisType;        // 0x27
  UINT8 PmPortC;        // PM port 3:0, C bit 7
  UINT8 Command;
  UINT8 Features;
  UINT8 Lba0;
  UINT8 Lba1;
  UINT8 Lba2;
  UINT8 Device;
  UINT8 Lba3;
  UINT8 Lba4;
  UINT8 Lba5;
  UINT8 FeaturesExp;
  UINT8 Count;
  UINT8 CountExp;
  UINT8 Icc;
  UINT8 Control;
  UINT8 Auxiliary[4];
};
static_assert(sizeof(AHCI_H2D_REGISTER_FIS) == 20, "H2D FIS");
static_assert(offsetof(AHCI_H2D_REGISTER_FIS, Device) == 7, "H2D FIS");
static_assert(offsetof(AHCI_H2D_REGISTER_FIS, Count) == 12, "H2D FIS");

constexpr UINT32 kCommandFisBytes = 64;
constexpr UINT32 kAtapiCommandBytes = 16;

struct AHCI_COMMAND_TABLE {
  UINT8 CommandFis[kCommandFisBytes];
  UINT8 AtapiCommand[kAtapiCommandBytes];
  UINT8 Reserved[0x30];
  AHCI_PRD_ENTRY Prd[kMaxPrdEntries];
};
static_assert(offsetof(AHCI_COMMAND_TABLE, AtapiCommand) == 0x40, "command table");
static_assert(offsetof(AHCI_COMMAND_TABLE, Prd) == 0x80, "command table");
static_assert(sizeof(AHCI_COMMAND_TABLE) == 0x100070, "command table");

// ---------------------------------------------------------------- DMA areas
struct AHCI_DMA_AREAS {
  UINT64 ReceivedFisHost;
  UINT64 CommandListHost;
  UINT64 CommandTableHost;
  UINT64 ReceivedFisDevice;
  UINT64 CommandListDevice;
  UINT64 CommandTableDevice;
  UINT64 CommandListSize;
  UINT64 CommandTableSize;
  UINT64 ReceivedFisSize;
  UINT64 ReceivedFisMapping;
  UINT64 CommandListMapping;
  UINT64 CommandTableMapping;
};
static_assert(sizeof(AHCI_DMA_AREAS) == 96, "twelve 64-bit members");

// Each port has a command list of its own, port p's at p x 1 KiB into the
// list area (1 KiB is the alignment AHCI asks of a list): a port that keeps
// running on the driver's list after a request is never handed another
// port's command.
constexpr UINT32 kCommandListBytes = 1024;
inline UINT64 PortListDevice(const AHCI_DMA_AREAS* Areas, UINT8 Port) {
  return Areas->CommandListDevice + static_cast<UINT64>(Port) * kCommandListBytes;
}
inline UINT64 PortListHost(const AHCI_DMA_AREAS* Areas, UINT8 Port) {
  return Areas->CommandListHost + static_cast<UINT64>(Port) * kCommandListBytes;
}

// The command table's area holds, past the PRD table, a word of the
// driver's own (how many PRD entries the last command wrote; no header ever
// points there) and the parked table: a NOP (00h) without PRDs, which every
// device aborts. Every slot of every list points at the parked table but
// slot 0 while a command of the driver's is out, so an engine started on
// the driver's list by anyone else runs nothing of the driver's.
constexpr UINT64 kPrdsInUseOffset = sizeof(AHCI_COMMAND_TABLE);
constexpr UINT64 kParkedTableOffset = 0x100080;
constexpr UINT64 kCommandTableAreaBytes = kParkedTableOffset + offsetof(AHCI_COMMAND_TABLE, Prd);
static_assert(kPrdsInUseOffset + sizeof(UINT32) <= kParkedTableOffset, "the driver's word fits before the parked table");
static_assert(kParkedTableOffset % 128 == 0, "a command table is 128-byte aligned");

constexpr UINT64 kPageSize = 4096;
constexpr UINT64 PagesFor(UINT64 Bytes) { return (Bytes + kPageSize - 1) / kPageSize; }

// ---------------------------------------------------------------- register access and engine control
UINT32 HbaRead32(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 Offset);
void HbaWrite32(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 Offset, UINT32 Value);
void HbaAnd32(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 Offset, UINT32 Mask);
void HbaOr32(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 Offset, UINT32 Bits);
EFI_STATUS HbaWaitBits(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 Offset, UINT32 Mask, UINT32 Expected, UINT64 Timeout);
EFI_STATUS WaitD2hFis(volatile UINT32* Address, UINT64 Timeout);
// Clears the port's error and interrupt status and its bit of the HBA's; on
// a borrowed port (Owner) what its owner had pending stays.
void ClearPortStatus(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, const SHARED_PORT* Owner = nullptr);
EFI_STATUS EnableFisReceive(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT64 Timeout);
EFI_STATUS DisableFisReceive(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT64 Timeout);
EFI_STATUS StopCommandEngine(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT64 Timeout);
// Clears the port's error and interrupt status (ClearPortStatus), brings FIS
// receive up and issues slot 0. ST rises only where AHCI allows it:
// EFI_DEVICE_ERROR when the list of the last command never stopped (CR
// still set), EFI_TIMEOUT when FIS receive does not come up, the link does
// not come up (PxSSTS.DET 3) or the device stays BSY or DRQ; nothing is
// issued then. ReceivedFis, when given, is the port's received-FIS slot: it
// is cleared once those waits are over, just before the command goes out.
EFI_STATUS StartCommandEngine(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, UINT64 Timeout,
                              volatile VOID* ReceivedFis = nullptr, const SHARED_PORT* Owner = nullptr);
// Brings a port to rest in the order AHCI allows: engine off (CR clear)
// before FIS receive off (FR clear), never FRE cleared while the list runs.
// A port that does not come to rest gets a port reset (COMRESET) and one
// more try. EFI_SUCCESS when ST, CR, FRE and FR all read 0, else
// EFI_DEVICE_ERROR (the port may still be writing its received-FIS area).
// Reset, when given, is set when the port was reset on the way.
EFI_STATUS QuiescePort(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 Port, BOOLEAN* Reset = nullptr);
constexpr UINT64 kQuiesceTimeout = 5000000;  // 0.5 s, what AHCI allows CR and FR to take

// ---------------------------------------------------------------- DMA areas
EFI_STATUS AllocateDmaAreas(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas);
// Unmaps and frees every area that holds a host address, command table first.
void ReleaseDmaAreas(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas);
// Points slots First to Slots - 1 of the port's list at the parked table.
void ParkSlots(const AHCI_DMA_AREAS* Areas, UINT8 Port, UINT32 First, UINT32 Slots);

// ---------------------------------------------------------------- command construction and port borrowing
void BuildCommandFis(UINT8* CommandFis, const EFI_ATA_COMMAND_BLOCK* AtaCommandBlock);
void PrepareCommand(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, UINT8 PortMultiplier,
                    UINT8* CommandFis, AHCI_COMMAND_HEADER* CommandHeader, const UINT8* AtapiCommand,
                    UINT8 AtapiCommandLength, UINT64 DataDeviceAddress, UINT32 DataLength, UINT32 PrdCount);

// A port the driver shares with other firmware is, for the driver, in one
// of three states:
//   free      nothing borrowed; the port is its owner's;
//   borrowed  from BorrowPort to ReturnPort: the port points at the
//             driver's areas and the record keeps what its owner had;
//   held      ReturnPort found the port still running after the driver's
//             command, so it keeps the driver's areas. The record is given
//             back once the port rests (the next request, or Stop), but
//             only while the port still points at the driver's areas: an
//             owner that has set it up anew since has taken it back.
constexpr UINT8 kPortFree = 0;
constexpr UINT8 kPortBorrowed = 1;
constexpr UINT8 kPortHeld = 2;

struct SHARED_PORT {
  UINT64 CommandListBase;  // PxCLBU:PxCLB as its owner had it
  UINT64 FisBase;          // PxFBU:PxFB as its owner had it
  UINT32 FoundCommand;     // PxCMD as its owner left it running; 0 when it rested
  UINT32 InterruptEnable;  // PxIE as its owner had it; off while the driver holds the port
  UINT32 PendingIs;        // PxIS bits its owner had pending, kept
  UINT32 PendingSerr;      // PxSERR bits likewise (PxIS.PCS and PRCS follow two of them)
  UINT32 OwnersCommand;    // PxCMD of a held port its owner took back, noted as Stop found it
  BOOLEAN FoundFbs;        // FIS-based switching was on (PxFBS.EN)
  BOOLEAN OwnersFbs;       // and its PxFBS.EN
  UINT8 State;
};

// One controller's records, one per port. They live and end with the
// controller's context.
struct PORT_SHARING {
  UINT32 Capabilities;  // CAP, as Start read it
  BOOLEAN Refused;      // the last request's port would not rest: the device never saw it
  SHARED_PORT Ports[kMaxPorts];
};

// Points the port at the driver's areas for one command, keeping what it
// held in its record. A port other firmware left running is brought to rest
// first (engine, then FIS receive), and FIS-based switching goes off while
// the driver holds it. EFI_NOT_READY while the owner has a command or an
// NCQ tag outstanding (nothing written); EFI_DEVICE_ERROR when the port will
// not rest, with Sharing->Refused set (each request clears it first) and
// the port restarted as far as AHCI allows.
EFI_STATUS BorrowPort(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, PORT_SHARING* Sharing);
// Gives a borrowed port its bases, FIS-based switching and, when its owner
// left it running, PxCMD.ATAPI and DLAE, FIS receive and the engine back
// once it rests; a port still running is held. LinkReset: the driver reset
// the port during the request; the owner's interrupt enables come back only
// once its link is back and the status of that is cleared.
void ReturnPort(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, PORT_SHARING* Sharing,
                BOOLEAN LinkReset = false);

// One request at a time in the whole driver: each controller's command
// area holds one. BeginRequest is false while another
// request (on any controller) is in flight; else it marks one in flight
// until EndRequest. A request that nests inside another (an event at a
// higher task priority) runs to its end before the outer one resumes, so
// the flag needs no atomic access.
BOOLEAN BeginRequest();
void EndRequest();
BOOLEAN RequestInFlight();

// ---------------------------------------------------------------- command execution
// With Sharing, the port belongs to other firmware: it is borrowed
// (BorrowPort) once the request is known to send a command, that is after
// the buffer is mapped, and returned (ReturnPort) after it. Without, it is
// the driver's own (discovery).
// When StatusBlock is not null it receives the device's ending registers: the
// D2H Register FIS of the command whenever one arrived, else for a PIO
// data-in command that ended on its PIO Setup FIS that FIS with its ending
// status, else PxTFD's status and error.
// When Transferred is not null it receives the bytes the HBA moved (PRDBC,
// at most Length), whatever the status; with EFI_BAD_BUFFER_SIZE, the bytes
// that one command could move instead (the even part of an odd Length, or
// what Map took of the buffer); 0 when nothing went out.
EFI_STATUS RunPioCommand(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, UINT8 PortMultiplier,
                         const UINT8* AtapiCommand, UINT8 AtapiCommandLength, BOOLEAN Read,
                         const EFI_ATA_COMMAND_BLOCK* AtaCommandBlock, VOID* Buffer, UINT32 Length, UINT64 Timeout,
                         EFI_ATA_STATUS_BLOCK* StatusBlock = nullptr, PORT_SHARING* Sharing = nullptr,
                         UINT32* Transferred = nullptr);
EFI_STATUS RunDmaCommand(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, UINT8 PortMultiplier,
                         BOOLEAN Read, const EFI_ATA_COMMAND_BLOCK* AtaCommandBlock, VOID* Buffer, UINT32 Length,
                         UINT64 Timeout, EFI_ATA_STATUS_BLOCK* StatusBlock = nullptr, PORT_SHARING* Sharing = nullptr,
                         UINT32* Transferred = nullptr);
EFI_STATUS RunNonDataCommand(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, UINT8 PortMultiplier,
                             const UINT8* AtapiCommand, UINT8 AtapiCommandLength,
                             const EFI_ATA_COMMAND_BLOCK* AtaCommandBlock, UINT64 Timeout,
                             EFI_ATA_STATUS_BLOCK* StatusBlock = nullptr, PORT_SHARING* Sharing = nullptr);

// ---------------------------------------------------------------- device commands
constexpr UINT64 kDeviceCommandTimeout = 30000000;  // 3 s in 100 ns units

// Word Index of IDENTIFY (PACKET) DEVICE data, which the device sends
// little-endian.
inline UINT16 IdentifyWord(const UINT8* Identify, UINT32 Index) {
  return static_cast<UINT16>(Identify[2 * Index] | (Identify[2 * Index + 1] << 8));
}

EFI_STATUS IdentifyAtaDevice(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, VOID* Buffer);
EFI_STATUS IdentifyAtapiDevice(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, VOID* Buffer);
EFI_STATUS SetTransferMode(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, UINT32 TransferMode);
void EnableSmart(EFI_PCI_IO_PROTOCOL* PciIo, AHCI_DMA_AREAS* Areas, UINT8 Port, const VOID* IdentifyData);

// ---------------------------------------------------------------- controller initialisation and discovery
UINT8 TransferModeByte(const EFI_ATA_COLLECTIVE_MODE* SupportedModes);
EFI_STATUS InitializeController(CONTROLLER_CONTEXT* Context);
// Before the DMA areas go back: every served port still pointed at them is
// brought to rest; should one not come to rest, the HBA is reset. Every
// held port gets back what its owner is owed (ahci/sharing.cpp). FALSE when
// a port may still write into the areas, which must then be kept.
BOOLEAN QuiesceControllerPorts(CONTROLLER_CONTEXT* Context);
