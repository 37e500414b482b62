// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "bench/app/boot_load.h"

#include "qemu/fixture/handover.h"
#include "qemu/fixture/stand_ins.h"

namespace {

// An odd count gives MedianIndex a single middle load, the one with N/2 = 1 load below it. With an
// even count it would pick the upper of the two middle loads.
constexpr UINT32 kBootRounds = 3;  // each figure: the median of this many loads
// FileSystemBelow compares this against the port number held in bytes 4-5 of a SATA device-path
// node.
constexpr UINT16 kOsDiskPort = 3;
// At the very end, OutPort8 writes kExitPass or kExitFail to this port to end the run through the
// exit device.
constexpr UINT16 kExitPort = 0x501;
constexpr UINT8 kExitPass = 0x10, kExitFail = 0x11;

// ---------------------------------------------------------------- pass-thru accounting
struct SHARE {
  // Ticks are in gSetup->Now() units, summed over every request that passes through this side's
  // wrappers.
  UINT64 Ticks;
  UINT64 Requests;
  UINT64 Bytes;
  UINT64 Longest;
  // Zero means no request has been counted yet. A request that takes 0 ticks leaves it at zero, so
  // the next request overwrites it.
  UINT64 Shortest;
  // Account computes these as Micro(Ticks) / 100 with integer division: a 250 us request adds 2,
  // and a 99 us request adds none and is not counted in Stepped.
  UINT64 Steps;      // whole 100 us steps the requests lasted, summed
  UINT64 Stepped;    // requests that lasted at least one step
};
// BootLoad clears both entries before each load, then keeps only the entry of the side it loaded
// from.
constinit SHARE gShare[2] = {};  // 0 ours, 1 theirs
// RunBootLoadBench sets this before any wrapper is installed. The wrappers, CatchExitBootServices
// and Micro all dereference it.
constinit const BOOT_LOAD_SETUP* gSetup = nullptr;

// Holds the wrapped instance and its original PassThru, so TimedAta can tell the side and forward
// the call.
struct ATA_WRAP {
  EFI_ATA_PASS_THRU_PROTOCOL* Interface;
  EFI_ATA_PASS_THRU_PASSTHRU Real;
};
struct SCSI_WRAP {
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* Interface;
  EFI_EXT_SCSI_PASS_THRU_PASSTHRU Real;
};
constinit ATA_WRAP gAta[2] = {};
constinit SCSI_WRAP gScsi[2] = {};

UINT64 Micro(UINT64 Ticks);

// Worked example: on an empty SHARE, a 300-tick request sets Longest and Shortest to 300. With
// 1,000,000 ticks per second that is 300 us, which adds 3 Steps and 1 Stepped.
void Account(UINT32 Side, UINT64 Ticks, UINT64 Bytes) {
  gShare[Side].Ticks += Ticks;
  gShare[Side].Requests += 1;
  gShare[Side].Bytes += Bytes;
  if (Ticks > gShare[Side].Longest) gShare[Side].Longest = Ticks;
  if (gShare[Side].Shortest == 0 || Ticks < gShare[Side].Shortest) gShare[Side].Shortest = Ticks;
  UINT64 Steps = Micro(Ticks) / 100;
  gShare[Side].Steps += Steps;
  gShare[Side].Stepped += Steps != 0 ? 1 : 0;
}

EFI_STATUS EFIAPI TimedAta(EFI_ATA_PASS_THRU_PROTOCOL* This, UINT16 Port, UINT16 Multiplier,
                           EFI_ATA_PASS_THRU_COMMAND_PACKET* Packet, EFI_EVENT Event) {
  // The side is chosen by instance identity: any This other than side 0's instance is counted as
  // side 1.
  UINT32 Side = This == gAta[0].Interface ? 0 : 1;
  UINT64 T0 = gSetup->Now();
  EFI_STATUS Status = gAta[Side].Real(This, Port, Multiplier, Packet, Event);
  // Bytes are read from the packet after Real returns, so they are whatever transfer lengths the
  // packet holds at that point.
  Account(Side, gSetup->Now() - T0, Packet != nullptr ? Packet->InTransferLength + Packet->OutTransferLength : 0);
  return Status;
}

EFI_STATUS EFIAPI TimedScsi(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                            EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, EFI_EVENT Event) {
  UINT32 Side = This == gScsi[0].Interface ? 0 : 1;
  UINT64 T0 = gSetup->Now();
  EFI_STATUS Status = gScsi[Side].Real(This, Target, Lun, Packet, Event);
  Account(Side, gSetup->Now() - T0, Packet != nullptr ? Packet->InTransferLength + Packet->OutTransferLength : 0);
  return Status;
}

bool WrapPassThrus(UINT32 Side, EFI_HANDLE Controller) {
  VOID* Interface = nullptr;
  if (!HasProtocol(Controller, kAtaPassThruProtocolGuid, &Interface)) return false;
  gAta[Side].Interface = static_cast<EFI_ATA_PASS_THRU_PROTOCOL*>(Interface);
  // The original must be saved before the pointer is replaced; otherwise Real would point at
  // TimedAta itself and the call would recurse.
  gAta[Side].Real = gAta[Side].Interface->PassThru;
  // The function pointer is replaced inside the shared protocol instance, so every caller of that
  // instance, the loader included, goes through the timing wrapper.
  gAta[Side].Interface->PassThru = TimedAta;
  if (!HasProtocol(Controller, kExtScsiPassThruProtocolGuid, &Interface)) return false;
  gScsi[Side].Interface = static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(Interface);
  gScsi[Side].Real = gScsi[Side].Interface->PassThru;
  gScsi[Side].Interface->PassThru = TimedScsi;
  return true;
}

// ---------------------------------------------------------------- ExitBootServices
// While a load is timed, the loader's ExitBootServices call ends it: the time
// is taken, the controllers' state read, and the loader's image is made to
// exit, which returns from its StartImage here.
constinit decltype(EFI_BOOT_SERVICES::ExitBootServices) gRealExit = nullptr;
// Zero means no ExitBootServices was caught during the current load; BootLoad uses this to set
// L.Ok.
constinit UINT64 gExitStamp = 0;
constinit EFI_HANDLE gExitCaller = nullptr;
constinit UINT32 gExitCalls = 0;
HAND_OVER_STATE gAtExit[2] = {};

// Exit with the loader's own handle makes BootLoad's StartImage call return, which ends the load
// without really ending boot services.
EFI_STATUS EFIAPI CatchExitBootServices(EFI_HANDLE ImageHandle, UINTN) {
  gExitStamp = gSetup->Now();
  gExitCaller = ImageHandle;
  ++gExitCalls;
  // Each hand-over state is copied before it is read, so the entries in gHandOver stay as they
  // were for the real hand-over at the end.
  for (UINT32 I = 0; I < gHandOverCount; ++I) {
    gAtExit[I] = gHandOver[I];
    ReadHandOver(&gAtExit[I]);
  }
  gBoot->Exit(ImageHandle, EFI_ABORTED, 0, nullptr);
  return EFI_INVALID_PARAMETER;  // only when Exit refused
}

void SetExitBootServices(decltype(EFI_BOOT_SERVICES::ExitBootServices) Function) {
  gBoot->ExitBootServices = Function;
  // The table CRC covers the header, CRC32 field included, so that field must be zero while the
  // new CRC is computed over HeaderSize bytes.
  gBoot->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  gBoot->CalculateCrc32(gBoot, gBoot->Hdr.HeaderSize, &Crc);
  gBoot->Hdr.CRC32 = Crc;
}

// ---------------------------------------------------------------- GRUB's file systems
// The OS disk's ESP (partition 1 on port 3) or the CD's El Torito image
// below the controller's path.
EFI_HANDLE FileSystemBelow(const EFI_DEVICE_PATH_PROTOCOL* ControllerPath, bool Cd) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBoot->LocateHandleBuffer(ByProtocol, GuidPtr(kSimpleFileSystemProtocolGuid), nullptr, &Count,
                                          &Handles))) {
    return nullptr;
  }
  EFI_HANDLE Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    const EFI_DEVICE_PATH_PROTOCOL* Node = NodeAfterPrefix(PathOf(Handles[I]), ControllerPath);
    if (Node == nullptr) continue;
    bool OnOsPort = false, Esp = false, ElTorito = false;
    for (; !IsEndNode(Node); Node = NextNode(Node)) {
      const UINT8* B = reinterpret_cast<const UINT8*>(Node);
      if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_SATA_DP) {
        // Bytes 4-5 of the SATA node, read little-endian, are its HBA port number.
        OnOsPort = static_cast<UINT16>(B[4] | (B[5] << 8)) == kOsDiskPort;
      }
      if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_HARDDRIVE_DP) {
        // Bytes 4-7 of the hard-drive node, read little-endian, are its partition number; only
        // partition 1 counts as the ESP.
        Esp = (B[4] | (B[5] << 8) | (B[6] << 16) | (static_cast<UINT32>(B[7]) << 24)) == 1;
      }
      if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == 0x02) ElTorito = true;  // CD-ROM node
    }
    // A CD match only needs an El Torito node. A disk match needs both the OS port and partition 1
    // on the same path.
    if (Cd ? ElTorito : (OnOsPort && Esp)) Found = Handles[I];
  }
  PoolFree(Handles);
  return Found;
}

// ---------------------------------------------------------------- GRUB's memory
// A load that ends at the caught ExitBootServices leaves behind the pages
// GRUB and the kernel's stub allocated (GRUB alone takes a quarter of free
// memory for its heap). While a load runs, every AllocatePages of loader
// memory is recorded (and forgotten when freed); after the load what is left
// is given back, so that every load finds the same memory.
struct PAGES {
  EFI_PHYSICAL_ADDRESS Start;
  UINTN Pages;
};
// Allocations beyond this many are only counted in gPageOverflow, and their pages are not given
// back.
constexpr UINT32 kMaxPages = 4096;
PAGES gPages[kMaxPages];
constinit UINT32 gPageCount = 0;
constinit UINT32 gPageOverflow = 0;
constinit decltype(EFI_BOOT_SERVICES::AllocatePages) gRealAllocatePages = nullptr;
constinit decltype(EFI_BOOT_SERVICES::FreePages) gRealFreePages = nullptr;

// Works like SetExitBootServices, but takes the change as a function pointer. The captureless
// lambdas in RecordPages decay to this pointer through unary +.
void SetTableEntry(void (*Change)()) {
  Change();
  gBoot->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  gBoot->CalculateCrc32(gBoot, gBoot->Hdr.HeaderSize, &Crc);
  gBoot->Hdr.CRC32 = Crc;
}

EFI_STATUS EFIAPI RecordAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                      EFI_PHYSICAL_ADDRESS* Memory) {
  EFI_STATUS Status = gRealAllocatePages(Type, MemoryType, Pages, Memory);
  // Only loader code and loader data allocations are recorded; pages of any other memory type stay
  // allocated.
  if (!EFI_ERROR(Status) && (MemoryType == EfiLoaderCode || MemoryType == EfiLoaderData)) {
    if (gPageCount < kMaxPages) {
      gPages[gPageCount++] = {*Memory, Pages};
    } else {
      ++gPageOverflow;
    }
  }
  return Status;
}

EFI_STATUS EFIAPI RecordFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  EFI_STATUS Status = gRealFreePages(Memory, Pages);
  if (!EFI_ERROR(Status)) {
    for (UINT32 I = 0; I < gPageCount; ++I) {
      // Records are matched on start address alone. The last record is moved into the freed slot,
      // so the order of records is not kept.
      if (gPages[I].Start == Memory) {
        gPages[I] = gPages[--gPageCount];
        break;
      }
    }
  }
  return Status;
}

void RecordPages(bool On) {
  // The firmware's entries are captured only once, on the first call, while the table still holds
  // them; later calls restore them from here.
  if (gRealAllocatePages == nullptr) {
    gRealAllocatePages = gBoot->AllocatePages;
    gRealFreePages = gBoot->FreePages;
  }
  // Every call resets the record count, which is why GiveBackLoaderPages reads it first.
  gPageCount = 0;
  SetTableEntry(On ? +[] {
    gBoot->AllocatePages = RecordAllocatePages;
    gBoot->FreePages = RecordFreePages;
  } : +[] {
    gBoot->AllocatePages = gRealAllocatePages;
    gBoot->FreePages = gRealFreePages;
  });
}

UINT64 GiveBackLoaderPages() {
  UINT32 Count = gPageCount;
  // Restoring the real entries first means the FreePages calls below do not go through
  // RecordFreePages. That would remove records from gPages during the loop.
  RecordPages(false);
  UINT64 Freed = 0;
  for (UINT32 I = 0; I < Count; ++I) {
    // Bytes assume 4 KiB pages: 3 pages freed adds 12288.
    if (!EFI_ERROR(gBoot->FreePages(gPages[I].Start, gPages[I].Pages))) Freed += gPages[I].Pages * 4096ull;
  }
  return Freed;
}

// ---------------------------------------------------------------- one load
struct LOAD {
  UINT64 LoadImage;  // ticks: LoadImage of GRUB
  UINT64 ToExit;     // ticks: StartImage to ExitBootServices
  SHARE Share;       // the side's pass-thru during the whole load
  UINT64 GivenBack;  // bytes of loader pages freed after the load
  UINT64 Reads, Writes, Maps;  // ours: the driver's register accesses and mappings through the platform's PCI I/O
  // True only when the caught ExitBootServices set gExitStamp during this load.
  bool Ok;
};

LOAD BootLoad(UINT32 Side, EFI_HANDLE FileSystem) {
  LOAD L = {};
  EFI_DEVICE_PATH_PROTOCOL* Path = FilePathOn(FileSystem, u"\\EFI\\BOOT\\BOOTX64.EFI");
  gShare[0] = gShare[1] = {};
  gExitStamp = 0;
  gExitCaller = nullptr;
  EFI_HANDLE Grub = nullptr;
  RecordPages(true);
  // The PCI ledger is sampled before LoadImage, so the differences taken after the load cover both
  // images' whole run.
  UINT64 Reads = gPciLedger.RegisterReads, Writes = gPciLedger.RegisterWrites, Maps = gPciLedger.MapsMade;
  UINT64 T0 = gSetup->Now();
  EFI_STATUS Status = gBoot->LoadImage(false, gSetup->App, Path, nullptr, 0, &Grub);
  UINT64 T1 = gSetup->Now();
  PoolFree(Path);
  if (EFI_ERROR(Status)) {
    Print("FAIL LoadImage of GRUB: %s\n", StatusName(Status));
    return L;
  }
  // Returns either when CatchExitBootServices calls Exit, or when GRUB returns on its own; only
  // the first case sets gExitStamp.
  Status = gBoot->StartImage(Grub, nullptr, nullptr);
  L.LoadImage = T1 - T0;
  // ToExit starts at T1, after LoadImage has returned, so the two figures do not overlap.
  L.ToExit = gExitStamp != 0 ? gExitStamp - T1 : 0;
  L.Share = gShare[Side];
  L.Ok = gExitStamp != 0;
  L.GivenBack = GiveBackLoaderPages();
  L.Reads = gPciLedger.RegisterReads - Reads;
  L.Writes = gPciLedger.RegisterWrites - Writes;
  L.Maps = gPciLedger.MapsMade - Maps;
  if (!L.Ok) Print("FAIL GRUB returned (%s) without calling ExitBootServices\n", StatusName(Status));
  return L;
}

// Multiplies before dividing to keep sub-second precision. With 2,000,000 ticks per second, 250
// ticks give 125 us.
UINT64 Micro(UINT64 Ticks) { return Ticks * 1000000 / gSetup->TicksPerSecond; }

// Truncates to hundredths: 12,345 us prints as "12.34".
void Ms(CHAR8* To, UINTN Size, UINT64 Ticks) {
  UINT64 Us = Micro(Ticks);
  FormatArg Args[] = {FormatArg(Us / 1000), FormatArg((Us % 1000) / 10)};
  FormatInto(To, Size, "%u.%02u", Args, 2);
}

// Ties in total time are broken by index, so each load gets a distinct rank. With totals 5, 9 and
// 7, only index 2 has exactly one load below it.
UINT32 MedianIndex(const LOAD* Loads, UINT32 N) {
  // The load whose total is the median.
  UINT32 Best = 0;
  for (UINT32 I = 0; I < N; ++I) {
    UINT32 Below = 0, Above = 0;
    UINT64 Ti = Loads[I].LoadImage + Loads[I].ToExit;
    for (UINT32 J = 0; J < N; ++J) {
      UINT64 Tj = Loads[J].LoadImage + Loads[J].ToExit;
      if (Tj < Ti || (Tj == Ti && J < I)) ++Below;
      if (Tj > Ti || (Tj == Ti && J > I)) ++Above;
    }
    if (Below == N / 2) Best = I;
    (void)Above;
  }
  return Best;
}

void Report(const CHAR8* Side, const CHAR8* Medium, const LOAD& L) {
  CHAR8 Total[32], Load[32], Start[32], In[32], Out[32], Longest[32], Shortest[32], Beyond[32];
  Ms(Total, sizeof(Total), L.LoadImage + L.ToExit);
  Ms(Load, sizeof(Load), L.LoadImage);
  Ms(Start, sizeof(Start), L.ToExit);
  Ms(In, sizeof(In), L.Share.Ticks);
  // Time spent outside this side's pass-thru: the load's total minus the pass-thru ticks.
  Ms(Out, sizeof(Out), L.LoadImage + L.ToExit - L.Share.Ticks);
  Ms(Longest, sizeof(Longest), L.Share.Longest);
  Ms(Shortest, sizeof(Shortest), L.Share.Shortest);
  // Turns whole 100 us steps back into ticks, since one step is 1/10000 s. Beyond is the pass-thru
  // time left over, clamped at zero.
  UINT64 StepTicks = L.Share.Steps * gSetup->TicksPerSecond / 10000;
  Ms(Beyond, sizeof(Beyond), L.Share.Ticks > StepTicks ? L.Share.Ticks - StepTicks : 0);
  UINT64 Avg = L.Share.Requests != 0 ? L.Share.Bytes / L.Share.Requests : 0;
  UINT64 AvgUs = L.Share.Requests != 0 ? Micro(L.Share.Ticks) / L.Share.Requests : 0;
  Print("BOOTLOAD %s %s: %s ms from LoadImage of GRUB to ExitBootServices (LoadImage %s ms, GRUB and the kernel's "
        "stub %s ms); inside the pass-thru %s ms, outside %s ms; %u requests, %u bytes, %u bytes per request, %u us "
        "per request, longest %s ms, shortest %s ms; %u requests lasted 100 us or more, %u whole 100 us steps in "
        "all, the pass-thru time beyond them %s ms; %u MiB of loader pages given back\n",
        Side, Medium, static_cast<const CHAR8*>(Total), static_cast<const CHAR8*>(Load),
        static_cast<const CHAR8*>(Start), static_cast<const CHAR8*>(In), static_cast<const CHAR8*>(Out),
        L.Share.Requests, L.Share.Bytes, Avg, AvgUs, static_cast<const CHAR8*>(Longest),
        static_cast<const CHAR8*>(Shortest), L.Share.Stepped, L.Share.Steps, static_cast<const CHAR8*>(Beyond),
        L.GivenBack >> 20);
  // This line is printed only when the ledger moved and there were requests, which also keeps the
  // per-request divisions off zero.
  if (L.Reads + L.Writes != 0 && L.Share.Requests != 0) {
    Print("BOOTLOAD %s %s: through the platform's PCI I/O %u register reads, %u writes, %u mappings (%u, %u, %u per "
          "request)\n",
          Side, Medium, L.Reads, L.Writes, L.Maps, L.Reads / L.Share.Requests, L.Writes / L.Share.Requests,
          L.Maps / L.Share.Requests);
  }
}

}  // namespace

[[noreturn]] void RunBootLoadBench(const BOOT_LOAD_SETUP& Setup) {
  gSetup = &Setup;
  // The && short-circuits: theirs is not wrapped if ours fails.
  bool Ok = WrapPassThrus(0, Setup.OursController) && WrapPassThrus(1, Setup.TheirsController);
  Check(Ok, "the pass-thru instances of both sides are timed");

  EFI_HANDLE Fs[2][2] = {};  // [side][0 disk, 1 CD]
  const EFI_DEVICE_PATH_PROTOCOL* Paths[2] = {Setup.OursPath, Setup.TheirsPath};
  for (UINT32 S = 0; S < 2; ++S) {
    for (UINT32 M = 0; M < 2; ++M) Fs[S][M] = FileSystemBelow(Paths[S], M == 1);
  }
  if (!Check(Fs[0][0] && Fs[0][1] && Fs[1][0] && Fs[1][1], "GRUB's ESP and El Torito image on both controllers",
             "ours disk %u cd %u, theirs disk %u cd %u", Fs[0][0] != nullptr, Fs[0][1] != nullptr,
             Fs[1][0] != nullptr, Fs[1][1] != nullptr)) {
    Finish("no GRUB to start");
  }

  // The controllers' registers are read at each caught ExitBootServices and
  // at the real one at the end.
  VOID* Interface = nullptr;
  // The result is not checked; Interface stays null when their controller has no PCI I/O.
  HasProtocol(Setup.TheirsController, kPciIoProtocolGuid, &Interface);
  EFI_PCI_IO_PROTOCOL* Watched[] = {Setup.OursPciIo, static_cast<EFI_PCI_IO_PROTOCOL*>(Interface)};
  const CHAR8* Names[] = {"ours", "theirs"};
  EFI_STATUS Status = WatchHandOver(Watched, Names, 2, false);
  Check(!EFI_ERROR(Status), "hand-over event registered", "%s", StatusName(Status));

  // The real entry is saved before it is replaced, so it can be restored at 363 and used for the
  // final hand-over.
  gRealExit = gBoot->ExitBootServices;
  SetExitBootServices(CatchExitBootServices);
  const CHAR8* Media[2] = {"disk", "CD"};
  LOAD Loads[2][2][kBootRounds] = {};
  bool AllOk = true;
  // Rounds are the outer loop, so the sides and media alternate within each round instead of
  // running all rounds back to back.
  for (UINT32 R = 0; R < kBootRounds; ++R) {
    for (UINT32 M = 0; M < 2; ++M) {
      for (UINT32 S = 0; S < 2; ++S) {
        Loads[S][M][R] = BootLoad(S, Fs[S][M]);
        AllOk = AllOk && Loads[S][M][R].Ok;
        // Hand-over registers are reported only in the first round, and only for the side that
        // just loaded.
        if (R == 0) {
          for (UINT32 I = 0; I < 2; ++I) {
            CHAR8 When[64];
            FormatArg Args[] = {FormatArg(Names[S]), FormatArg(Media[M])};
            FormatInto(When, sizeof(When), "at the caught ExitBootServices of %s %s", Args, 2);
            if (I == S) ReportHandOver(gAtExit[I], When, false);
          }
        }
      }
    }
  }
  SetExitBootServices(gRealExit);
  Check(AllOk, "every GRUB run reached ExitBootServices");

  for (UINT32 M = 0; M < 2; ++M) {
    // Each side's median is chosen on its own, so the two loads compared may come from different
    // rounds.
    UINT32 Oi = MedianIndex(Loads[0][M], kBootRounds), Ti = MedianIndex(Loads[1][M], kBootRounds);
    const LOAD& O = Loads[0][M][Oi];
    const LOAD& T = Loads[1][M][Ti];
    Report("ours", Media[M], O);
    Report("theirs", Media[M], T);
    CHAR8 A[32], B[32], Ratio[32];
    Ms(A, sizeof(A), O.LoadImage + O.ToExit);
    Ms(B, sizeof(B), T.LoadImage + T.ToExit);
    // The ratio is scaled by 1000, and the +1 keeps the divisor off zero. For example, 1500 and
    // 999 ticks give 1500 and print "1.500".
    UINT64 Scaled = (O.LoadImage + O.ToExit) * 1000 / (T.LoadImage + T.ToExit + 1);
    FormatArg Args[] = {FormatArg(Scaled / 1000), FormatArg(Scaled % 1000)};
    FormatInto(Ratio, sizeof(Ratio), "%u.%03u", Args, 2);
    Print("BENCH boot load from the %s, GRUB to ExitBootServices, median of %u | ours %s ms | theirs %s ms | "
          "ours/theirs %s\n",
          Media[M], kBootRounds, static_cast<const CHAR8*>(A), static_cast<const CHAR8*>(B),
          static_cast<const CHAR8*>(Ratio));
  }

  // The real hand-over: boot services end, the drivers' own notifications
  // run, then the hand-over event reads both controllers.
  Print("VERDICT: %s\n", AllOk && gChecksFailed == 0 ? "PASS" : "FAIL");
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  // Static, so the 64 KiB buffer is not placed on the stack.
  static UINT8 Map[64 << 10];
  // ExitBootServices accepts only the key of the latest memory map, so the map is fetched again
  // before each of up to four tries.
  for (UINT32 Try = 0; Try < 4; ++Try) {
    Size = sizeof(Map);
    gBoot->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(Map), &Key, &DescriptorSize, &Version);
    WriteDebugOnly("HANDOVER ending boot services\n");
    if (!EFI_ERROR(gBoot->ExitBootServices(Setup.App, Key))) break;
  }
  OutPort8(kExitPort, AllOk && gChecksFailed == 0 ? kExitPass : kExitFail);
  // Spins in case execution continues past the exit-port write.
  for (;;) __builtin_ia32_pause();
}
