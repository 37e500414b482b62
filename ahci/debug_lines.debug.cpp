// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug image's lines about devices and commands. Built into the debug
// builds only.
#include "ahci/debug_lines.h"

#include "ahci/ahci.h"

namespace {

struct NAMED_CODE {
  UINT8 Code;
  const CHAR8* Name;
};

constexpr NAMED_CODE kAtaCommands[] = {
    {0x00, "NOP"},
    {0x06, "DATA SET MANAGEMENT"},
    {0x20, "READ SECTORS"},
    {0x24, "READ SECTORS EXT"},
    {0x25, "READ DMA EXT"},
    {0x29, "READ MULTIPLE EXT"},
    {0x2F, "READ LOG EXT"},
    {0x30, "WRITE SECTORS"},
    {0x34, "WRITE SECTORS EXT"},
    {0x35, "WRITE DMA EXT"},
    {0x39, "WRITE MULTIPLE EXT"},
    {0x40, "READ VERIFY SECTORS"},
    {0x42, "READ VERIFY SECTORS EXT"},
    {0x60, "READ FPDMA QUEUED"},
    {0x61, "WRITE FPDMA QUEUED"},
    {0x90, "EXECUTE DEVICE DIAGNOSTIC"},
    {0xA0, "PACKET"},
    {0xA1, "IDENTIFY PACKET DEVICE"},
    {0xB0, "SMART"},
    {0xC4, "READ MULTIPLE"},
    {0xC5, "WRITE MULTIPLE"},
    {0xC6, "SET MULTIPLE MODE"},
    {0xC8, "READ DMA"},
    {0xCA, "WRITE DMA"},
    {0xE0, "STANDBY IMMEDIATE"},
    {0xE1, "IDLE IMMEDIATE"},
    {0xE5, "CHECK POWER MODE"},
    {0xE7, "FLUSH CACHE"},
    {0xEA, "FLUSH CACHE EXT"},
    {0xEC, "IDENTIFY DEVICE"},
    {0xEF, "SET FEATURES"},
    {0xF5, "SECURITY FREEZE LOCK"},
    {0xF8, "READ NATIVE MAX ADDRESS"},
};

constexpr NAMED_CODE kPacketCommands[] = {
    {0x00, "TEST UNIT READY"},
    {0x03, "REQUEST SENSE"},
    {0x12, "INQUIRY"},
    {0x1A, "MODE SENSE(6)"},
    {0x1B, "START STOP UNIT"},
    {0x1E, "PREVENT ALLOW MEDIUM REMOVAL"},
    {0x23, "READ FORMAT CAPACITIES"},
    {0x25, "READ CAPACITY(10)"},
    {0x28, "READ(10)"},
    {0x2A, "WRITE(10)"},
    {0x35, "SYNCHRONIZE CACHE(10)"},
    {0x43, "READ TOC/PMA/ATIP"},
    {0x46, "GET CONFIGURATION"},
    {0x4A, "GET EVENT STATUS NOTIFICATION"},
    {0x51, "READ DISC INFORMATION"},
    {0x5A, "MODE SENSE(10)"},
    {0xA8, "READ(12)"},
    {0xBE, "READ CD"},
};

template <UINTN N>
const CHAR8* NameOf(const NAMED_CODE (&Table)[N], UINT8 Code) {
  for (const NAMED_CODE& Row : Table) {
    if (Row.Code == Code) return Row.Name;
  }
  return "?";
}

// IDENTIFY data words used here.
constexpr UINT32 kWordGeneral = 0;       // ATAPI: bits 12:8 device type, bit 7 removable
constexpr UINT32 kWordModelFirst = 27;   // 40 characters, two per word, first in the high byte
constexpr UINT32 kModelWords = 20;
constexpr UINT32 kWordLba28Sectors = 60;   // 60-61
constexpr UINT32 kWordCommandSets = 83;    // bit 10: 48-bit addressing
constexpr UINT32 kWordLba48Sectors = 100;  // 100-103
constexpr UINT32 kWordSectorSize = 106;    // bits 15:14 01b valid, bit 12: long logical sectors
constexpr UINT32 kWordLogicalSectorWords = 117;  // 117-118

// The model string without its padding; anything unprintable shows as '?'.
void ModelOf(const UINT8* Identify, CHAR8 (&Model)[2 * kModelWords + 1]) {
  UINT32 Length = 0;
  for (UINT32 I = 0; I < kModelWords; ++I) {
    UINT16 Value = IdentifyWord(Identify, kWordModelFirst + I);
    Model[Length++] = static_cast<CHAR8>(Value >> 8);
    Model[Length++] = static_cast<CHAR8>(Value & 0xFF);
  }
  for (UINT32 I = 0; I < Length; ++I) {
    if (Model[I] < 0x20 || Model[I] > 0x7E) Model[I] = '?';
  }
  while (Length > 0 && Model[Length - 1] == ' ') --Length;
  Model[Length] = '\0';
}

const CHAR8* Direction(bool HasData, bool Read) {
  if (!HasData) return "non-data";
  return Read ? "data-in" : "data-out";
}

}  // namespace

const CHAR8* TransferModeFamily(UINT8 Mode) {
  if ((Mode & 0xF8) == 0x40) return "Ultra DMA";
  if ((Mode & 0xF8) == 0x20) return "multiword DMA";
  if ((Mode & 0xF8) == 0x08) return "PIO flow control";
  if ((Mode & 0xF8) == 0x00) return "PIO default";
  return "?";
}

void LogIdentifiedDevice(UINT8 Port, bool Atapi, const UINT8* Identify) {
  CHAR8 Model[2 * kModelWords + 1];
  ModelOf(Identify, Model);
  UINT16 General = IdentifyWord(Identify, kWordGeneral);
  if (Atapi) {
    DebugLog("port %u: ATAPI device \"%s\", device type %02Xh, %s", Port, static_cast<const CHAR8*>(Model),
             (General >> 8) & 0x1F, (General & 0x80) != 0 ? "removable" : "fixed");
    return;
  }
  bool Lba48 = (IdentifyWord(Identify, kWordCommandSets) & (1u << 10)) != 0;
  UINT64 Sectors = 0;
  if (Lba48) {
    for (UINT32 I = 4; I > 0; --I) Sectors = (Sectors << 16) | IdentifyWord(Identify, kWordLba48Sectors + I - 1);
  } else {
    Sectors = (static_cast<UINT64>(IdentifyWord(Identify, kWordLba28Sectors + 1)) << 16) |
              IdentifyWord(Identify, kWordLba28Sectors);
  }
  UINT64 SectorBytes = 512;
  UINT16 SectorSize = IdentifyWord(Identify, kWordSectorSize);
  if ((SectorSize & 0xC000) == 0x4000 && (SectorSize & (1u << 12)) != 0) {
    SectorBytes = 2 * ((static_cast<UINT64>(IdentifyWord(Identify, kWordLogicalSectorWords + 1)) << 16) |
                       IdentifyWord(Identify, kWordLogicalSectorWords));
  }
  UINT64 MiB = Sectors * SectorBytes >> 20;
  bool InGiB = MiB >= 10240;
  DebugLog("port %u: ATA disk \"%s\", %u sectors of %u bytes (%u %s), %s", Port, static_cast<const CHAR8*>(Model),
           Sectors, SectorBytes, InGiB ? MiB >> 10 : MiB, InGiB ? "GiB" : "MiB",
           Lba48 ? "48-bit LBA" : "28-bit LBA");
}

void LogFailedCommand(UINT8 Port, const EFI_ATA_COMMAND_BLOCK* Block, const UINT8* Cdb, bool HasData, bool Read,
                      bool PioDataIn, EFI_STATUS Status, bool TaskFileRead, UINT32 TaskFile,
                      const EFI_ATA_STATUS_BLOCK* Asb) {
  CHAR8 Command[96];
  UINT8 Code = Block->AtaCommand;
  if (Cdb != nullptr) {
    DEBUG_LOG_ARGUMENT Arguments[] = {DebugLogArgument(Code), DebugLogArgument(NameOf(kAtaCommands, Code)),
                                      DebugLogArgument(Cdb[0]), DebugLogArgument(NameOf(kPacketCommands, Cdb[0])),
                                      DebugLogArgument(Direction(HasData, Read))};
    DebugLogFormat(Command, sizeof(Command), "%02Xh %s, CDB %02Xh %s (packet %s)", Arguments, 5);
  } else {
    const CHAR8* How = !HasData ? "non-data" : PioDataIn ? "PIO data-in" : Read ? "DMA data-in" : "data-out";
    DEBUG_LOG_ARGUMENT Arguments[] = {DebugLogArgument(Code), DebugLogArgument(NameOf(kAtaCommands, Code)),
                                      DebugLogArgument(How)};
    DebugLogFormat(Command, sizeof(Command), "%02Xh %s (%s)", Arguments, 3);
  }

  CHAR8 TaskFileText[40] = "PxTFD not read";
  if (TaskFileRead) {
    DEBUG_LOG_ARGUMENT Arguments[] = {DebugLogArgument(TaskFile & 0xFFFF), DebugLogArgument(TaskFile & 0xFF),
                                      DebugLogArgument((TaskFile >> 8) & 0xFF)};
    DebugLogFormat(TaskFileText, sizeof(TaskFileText), "PxTFD %04X (status %02Xh error %02Xh)", Arguments, 3);
  }

  UINT64 Lba = static_cast<UINT64>(Asb->AsbSectorNumber) | static_cast<UINT64>(Asb->AsbCylinderLow) << 8 |
               static_cast<UINT64>(Asb->AsbCylinderHigh) << 16 | static_cast<UINT64>(Asb->AsbSectorNumberExp) << 24 |
               static_cast<UINT64>(Asb->AsbCylinderLowExp) << 32 | static_cast<UINT64>(Asb->AsbCylinderHighExp) << 40;
  UINT32 Count = static_cast<UINT32>(Asb->AsbSectorCount) | static_cast<UINT32>(Asb->AsbSectorCountExp) << 8;
  DebugLog("port %u: command %s failed: %r, %s, Asb status %02Xh error %02Xh device %02Xh LBA %012X count %u",
           Port, static_cast<const CHAR8*>(Command), Status, static_cast<const CHAR8*>(TaskFileText),
           Asb->AsbStatus, Asb->AsbError, Asb->AsbDeviceHead, Lba, Count);
}
