// SPDX-License-Identifier: BSD-2-Clause-Patent
// The side-by-side benchmark: a UEFI application, built from the QEMU
// fixture's platform pieces (RAID-class handle, IDE controller init, Legacy
// BIOS stand-in, PCD token 301, status codes, logical view), that times the
// same block I/O on two controllers in one boot:
//
//   ours    the second ich9-ahci, served by the driver image through the
//           fixture's RAID-class handle and logical view;
//   theirs  the machine's built-in AHCI controller, served by OVMF's own
//           drivers.
//
// Both carry the same devices on the same ports (port 0 an 8 MiB FAT disk,
// port 1 a copy of the same 160 GiB bench image, ports 2 to 5 empty), and
// the firmware's own ATA bus driver sits above both pass-thru instances, so
// the figures differ only in what lies below the ATA pass-thru.
//
// Order: the driver publishes its pass-thru only where no other instance
// exists in the system, so the firmware's drivers let go of both
// controllers first, the driver is connected (and timed) on the second one,
// and only then are the firmware's drivers connected (and timed) on the
// built-in one again.
//
// Every figure is timed with the ACPI PM timer. Lines that start with
// "BENCH" and "DISCOVERY" are the results; the run script prints them.
#include "qemu/fixture/stand_ins.h"
#ifdef BENCH_BOOT_LOAD
#include "bench/app/boot_load.h"
#endif

namespace {

constexpr UINT16 kPmTimerPort = 0x608;  // q35 under OVMF
constexpr UINT64 kPmHz = 3579545;
constexpr UINT8 kServedPorts = 6;
constexpr UINT16 kBenchPort = 1;         // the bench image on both controllers
constexpr UINT32 kRounds = 5;            // each figure: the median of this many runs
constexpr UINT64 kSequentialBytes = 32ull << 20;
constexpr UINT64 kWriteOffset = 64ull << 20;  // past the image's data, inside the scratch copy
constexpr UINT32 kRandomReads = 1000;
constexpr UINT32 kRandomBytes = 4096;
constexpr UINT32 kLinkPollsPerEmptyPort = 10;  // DET polls, 1 ms apart, before a port counts as empty
constexpr UINT32 kTicksPerMillisecondDelay = 3579;

alignas(4096) UINT8 gBuffer[1u << 20];
alignas(4096) UINT8 gPattern[1u << 20];

// ---------------------------------------------------------------- PM timer
// The 24-bit counter wraps every 4.7 s; reading it at every request keeps
// the running total exact.
constinit UINT32 gPmLast = 0;
constinit UINT64 gPmTotal = 0;

UINT64 PmNow() {
  UINT32 Now = InPort32(kPmTimerPort) & 0xFFFFFF;
  gPmTotal += (Now - gPmLast) & 0xFFFFFF;
  gPmLast = Now;
  return gPmTotal;
}

UINT64 TicksToMicroseconds(UINT64 Ticks) { return Ticks * 1000000 / kPmHz; }

// ---------------------------------------------------------------- text
// Fixed-point: Value / Scale with Decimals digits after the point.
void Fixed(CHAR8* To, UINTN Size, UINT64 Value, UINT64 Scale, UINT32 Decimals) {
  UINT64 Factor = 1;
  for (UINT32 I = 0; I < Decimals; ++I) Factor *= 10;
  UINT64 Scaled = (Value * Factor + Scale / 2) / Scale;
  FormatArg Args[] = {FormatArg(Scaled / Factor), FormatArg(Scaled % Factor)};
  if (Decimals == 0) {
    FormatInto(To, Size, "%u", Args, 1);
  } else if (Decimals == 1) {
    FormatInto(To, Size, "%u.%u", Args, 2);
  } else if (Decimals == 2) {
    FormatInto(To, Size, "%u.%02u", Args, 2);
  } else {
    FormatInto(To, Size, "%u.%03u", Args, 2);
  }
}

// ---------------------------------------------------------------- handles and paths
struct BENCH {
  EFI_HANDLE BootController;  // built-in: the firmware's drivers ("theirs")
  EFI_HANDLE Target;          // second ich9-ahci: the driver ("ours")
  EFI_PCI_IO_PROTOCOL* TargetPciIo;
  EFI_DEVICE_PATH_PROTOCOL* BootControllerPath;
  EFI_DEVICE_PATH_PROTOCOL* TargetPath;
  EFI_HANDLE RaidHandle;
  EFI_DEVICE_PATH_PROTOCOL* RaidPath;
  EFI_HANDLE DriverImage;
  EFI_DRIVER_BINDING_PROTOCOL* Binding;
};
constinit BENCH gBench = {};

void FindControllers(EFI_LOADED_IMAGE_PROTOCOL* Self) {
  AHCI_CONTROLLERS Found = FindAhciControllers(Self->DeviceHandle);
  UINTN Ahci = Found.Count;
  gBench.BootController = Found.Builtin;
  gBench.BootControllerPath = Found.BuiltinPath;
  gBench.Target = Found.Second;
  gBench.TargetPciIo = Found.SecondPciIo;
  gBench.TargetPath = Found.SecondPath;
  if (!Check(Ahci == 2 && gBench.BootController != nullptr && gBench.Target != nullptr,
             "two AHCI controllers: the built-in one with the boot disk and a second one", "%u found", Ahci)) {
    Finish("the QEMU machine is not as bench/run-qemu.sh makes it");
  }
}

void LoadDriver(EFI_LOADED_IMAGE_PROTOCOL* Self) {
  EFI_DEVICE_PATH_PROTOCOL* File = FilePathOn(Self->DeviceHandle, u"\\AHCIRAID.EFI");
  EFI_STATUS Status = gBoot->LoadImage(false, gFixtureImage, File, nullptr, 0, &gBench.DriverImage);
  PoolFree(File);
  if (!Check(!EFI_ERROR(Status), "LoadImage of \\AHCIRAID.EFI", "%s", StatusName(Status))) Finish("no driver");
  Status = gBoot->StartImage(gBench.DriverImage, nullptr, nullptr);
  VOID* Interface = nullptr;
  if (!Check(!EFI_ERROR(Status) && HasProtocol(gBench.DriverImage, kDriverBindingProtocolGuid, &Interface),
             "the driver's entry point installs its driver binding", "%s", StatusName(Status))) {
    Finish("no driver binding");
  }
  gBench.Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(Interface);
}

void PreparePlatform() {
  // No other ATA pass-thru may exist when the driver starts: the firmware's
  // drivers let go of both controllers (the application is in memory and
  // needs the boot disk no more).
  EFI_STATUS Status = gBoot->DisconnectController(gBench.Target, nullptr, nullptr);
  Check(!EFI_ERROR(Status), "the firmware's drivers let go of the second controller", "%s", StatusName(Status));
  Status = gBoot->DisconnectController(gBench.BootController, nullptr, nullptr);
  Check(!EFI_ERROR(Status) && !ExistsAnywhere(kAtaPassThruProtocolGuid) &&
            !ExistsAnywhere(kExtScsiPassThruProtocolGuid),
        "no ATA or extended SCSI pass-thru left in the system", "%s", StatusName(Status));

  HoldRealController(gBench.Target, gFixtureImage);
  Status = MakeRaidController(gBench.Target, gBench.TargetPciIo, gBench.TargetPath, gFixtureImage,
                              &gBench.RaidHandle, &gBench.RaidPath);
  if (!Check(!EFI_ERROR(Status), "RAID-class controller handle made", "%s", StatusName(Status))) {
    Finish("no controller handle for the driver");
  }
  Status = InstallLegacyBiosStandIn();
  Check(!EFI_ERROR(Status), "Legacy BIOS stand-in installed", "%s", StatusName(Status));
  Status = TakeOverPcd(kServedPorts);
  Check(!EFI_ERROR(Status), "PCD token 301 answers 6", "%s", StatusName(Status));
  Status = TakeOverStatusCodes();
  Check(!EFI_ERROR(Status), "status codes recorded", "%s", StatusName(Status));
}

// ---------------------------------------------------------------- discovery timeline
// The platform's IDE controller init protocol hears from the driver at fixed
// points of each port's sequence: the first notification when the port's
// turn begins, the second just before FIS receive and the link check, the
// IDENTIFY data once the device answered, and the mode question before SET
// FEATURES. Stamping those calls splits discovery by port.
struct PORT_MARKS {
  UINT64 Begin;     // NotifyPhase(before channel enumeration)
  UINT64 Presence;  // NotifyPhase(before device presence detection)
  UINT64 Submit;    // SubmitData: the device identified
  UINT64 Mode;      // CalculateMode
};
constinit PORT_MARKS gMarks[kServedPorts] = {};
constinit PORT_MARKS gFastestMarks[kServedPorts] = {};
constinit bool gMarking = false;
constinit decltype(EFI_IDE_CONTROLLER_INIT_PROTOCOL::NotifyPhase) gRealNotify = nullptr;
constinit decltype(EFI_IDE_CONTROLLER_INIT_PROTOCOL::SubmitData) gRealSubmit = nullptr;
constinit decltype(EFI_IDE_CONTROLLER_INIT_PROTOCOL::CalculateMode) gRealCalculate = nullptr;

EFI_STATUS EFIAPI MarkNotify(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, EFI_IDE_CONTROLLER_ENUM_PHASE Phase,
                             UINT8 Channel) {
  if (gMarking && Channel < kServedPorts) {
    if (Phase == EfiIdeBeforeChannelEnumeration) gMarks[Channel].Begin = PmNow();
    if (Phase == EfiIdeBusBeforeDevicePresenceDetection) gMarks[Channel].Presence = PmNow();
  }
  return gRealNotify(This, Phase, Channel);
}

EFI_STATUS EFIAPI MarkSubmit(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, UINT8 Channel, UINT8 Device,
                             EFI_IDENTIFY_DATA* Data) {
  if (gMarking && Channel < kServedPorts) gMarks[Channel].Submit = PmNow();
  return gRealSubmit(This, Channel, Device, Data);
}

EFI_STATUS EFIAPI MarkCalculate(EFI_IDE_CONTROLLER_INIT_PROTOCOL* This, UINT8 Channel, UINT8 Device,
                                EFI_ATA_COLLECTIVE_MODE** Modes) {
  if (gMarking && Channel < kServedPorts) gMarks[Channel].Mode = PmNow();
  return gRealCalculate(This, Channel, Device, Modes);
}

void WrapIdeInit() {
  gRealNotify = gIdeInit.NotifyPhase;
  gRealSubmit = gIdeInit.SubmitData;
  gRealCalculate = gIdeInit.CalculateMode;
  gIdeInit.NotifyPhase = MarkNotify;
  gIdeInit.SubmitData = MarkSubmit;
  gIdeInit.CalculateMode = MarkCalculate;
}

// ---------------------------------------------------------------- figures
void SortTicks(UINT64* Values, UINT32 Count) {
  for (UINT32 I = 1; I < Count; ++I) {
    for (UINT32 J = I; J > 0 && Values[J - 1] > Values[J]; --J) {
      UINT64 T = Values[J];
      Values[J] = Values[J - 1];
      Values[J - 1] = T;
    }
  }
}

UINT64 Median(UINT64* Values, UINT32 Count) {
  SortTicks(Values, Count);
  return Values[Count / 2];
}

// One result line: what, ours, theirs and ours / theirs. For a throughput
// (PerSecond true) the figure is Amount per second; for a time, ms.
void Report(const CHAR8* What, UINT64 Amount, const CHAR8* Unit, UINT64 OursTicks, UINT64 TheirsTicks,
            bool PerSecond) {
  CHAR8 Ours[32], Theirs[32], Ratio[32];
  UINT64 OursValue, TheirsValue;
  if (PerSecond) {
    // Amount in units of 1/1000: value = Amount * kPmHz / ticks.
    OursValue = OursTicks != 0 ? Amount * kPmHz / OursTicks : 0;
    TheirsValue = TheirsTicks != 0 ? Amount * kPmHz / TheirsTicks : 0;
  } else {
    OursValue = OursTicks * 1000000 / kPmHz;  // µs
    TheirsValue = TheirsTicks * 1000000 / kPmHz;
  }
  Fixed(Ours, sizeof(Ours), OursValue, 1000, 1);
  Fixed(Theirs, sizeof(Theirs), TheirsValue, 1000, 1);
  Fixed(Ratio, sizeof(Ratio), TheirsValue != 0 ? OursValue * 1000 / TheirsValue : 0, 1000, 2);
  Print("BENCH %s | ours %s %s | theirs %s %s | ours/theirs %s\n", What, static_cast<const CHAR8*>(Ours), Unit,
        static_cast<const CHAR8*>(Theirs), Unit, static_cast<const CHAR8*>(Ratio));
}

EFI_BLOCK_IO_PROTOCOL* BlockIoOnPort(const EFI_DEVICE_PATH_PROTOCOL* ControllerPath, UINT16 Port) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBoot->LocateHandleBuffer(ByProtocol, GuidPtr(kBlockIoProtocolGuid), nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_BLOCK_IO_PROTOCOL* Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    const EFI_DEVICE_PATH_PROTOCOL* Node = NodeAfterPrefix(PathOf(Handles[I]), ControllerPath);
    if (Node == nullptr || IsEndNode(Node)) continue;
    if (IsLogicalViewNode(Node)) Node = NextNode(Node);
    if (IsEndNode(Node) || Node->Type != MESSAGING_DEVICE_PATH || Node->SubType != MSG_SATA_DP) continue;
    const UINT8* B = reinterpret_cast<const UINT8*>(Node);
    if (static_cast<UINT16>(B[4] | (B[5] << 8)) != Port || !IsEndNode(NextNode(Node))) continue;
    VOID* Interface = nullptr;
    gBoot->HandleProtocol(Handles[I], GuidPtr(kBlockIoProtocolGuid), &Interface);
    Found = static_cast<EFI_BLOCK_IO_PROTOCOL*>(Interface);
  }
  PoolFree(Handles);
  return Found;
}

// Sequential reads from block 0; returns the PM ticks taken (0 on failure)
// and a checksum of the data.
UINT64 SequentialRead(EFI_BLOCK_IO_PROTOCOL* B, UINT32 Chunk, UINT64* Sum, EFI_STATUS* Failed) {
  UINT64 Ticks = 0;
  UINT64 Checksum = 0;
  for (UINT64 At = 0; At < kSequentialBytes; At += Chunk) {
    UINT64 T0 = PmNow();
    EFI_STATUS Status = B->ReadBlocks(B, B->Media->MediaId, At / 512, Chunk, gBuffer);
    Ticks += PmNow() - T0;
    if (EFI_ERROR(Status)) {
      *Failed = Status;
      return 0;
    }
    const UINT64* Words = reinterpret_cast<const UINT64*>(gBuffer);
    for (UINT32 W = 0; W < Chunk / 8; ++W) Checksum = (Checksum ^ Words[W]) * 0x100000001B3ull + At / 8 + W;
  }
  *Sum = Checksum;
  return Ticks;
}

UINT64 RandomRead(EFI_BLOCK_IO_PROTOCOL* B, EFI_STATUS* Failed) {
  // A fixed sequence over the whole disk, 4 KiB aligned.
  UINT64 State = 0x2545F4914F6CDD1Dull;
  UINT64 Slots = (B->Media->LastBlock + 1) / (kRandomBytes / 512);
  UINT64 Ticks = 0;
  for (UINT32 I = 0; I < kRandomReads; ++I) {
    State = State * 6364136223846793005ull + 1442695040888963407ull;
    UINT64 Lba = ((State >> 17) % Slots) * (kRandomBytes / 512);
    UINT64 T0 = PmNow();
    EFI_STATUS Status = B->ReadBlocks(B, B->Media->MediaId, Lba, kRandomBytes, gBuffer);
    Ticks += PmNow() - T0;
    if (EFI_ERROR(Status)) {
      *Failed = Status;
      return 0;
    }
  }
  return Ticks;
}

UINT64 SequentialWrite(EFI_BLOCK_IO_PROTOCOL* B, UINT32 Round, EFI_STATUS* Failed) {
  UINT64 Ticks = 0;
  for (UINT64 At = 0; At < kSequentialBytes; At += sizeof(gPattern)) {
    // Each megabyte says where it belongs and which round wrote it.
    UINT64* Words = reinterpret_cast<UINT64*>(gPattern);
    for (UINT32 W = 0; W < sizeof(gPattern) / 8; ++W) Words[W] = (At + W * 8) ^ (static_cast<UINT64>(Round) << 56);
    UINT64 T0 = PmNow();
    EFI_STATUS Status = B->WriteBlocks(B, B->Media->MediaId, (kWriteOffset + At) / 512, sizeof(gPattern), gPattern);
    Ticks += PmNow() - T0;
    if (EFI_ERROR(Status)) {
      *Failed = Status;
      return 0;
    }
  }
  // Read back what was written (not timed).
  for (UINT64 At = 0; At < kSequentialBytes; At += sizeof(gBuffer)) {
    EFI_STATUS Status = B->ReadBlocks(B, B->Media->MediaId, (kWriteOffset + At) / 512, sizeof(gBuffer), gBuffer);
    const UINT64* Words = reinterpret_cast<const UINT64*>(gBuffer);
    bool Same = !EFI_ERROR(Status);
    for (UINT32 W = 0; Same && W < sizeof(gBuffer) / 8; ++W) {
      Same = Words[W] == ((At + W * 8) ^ (static_cast<UINT64>(Round) << 56));
    }
    if (!Same) {
      *Failed = EFI_ERROR(Status) ? Status : EFI_VOLUME_CORRUPTED;
      return 0;
    }
  }
  return Ticks;
}

// ---------------------------------------------------------------- discovery
UINT64 ConnectOurs() {
  EFI_HANDLE Drivers[2] = {gBench.DriverImage, nullptr};
  UINT64 T0 = PmNow();
  EFI_STATUS Status = gBoot->ConnectController(gBench.RaidHandle, Drivers, nullptr, false);
  UINT64 T1 = PmNow();
  if (!Check(!EFI_ERROR(Status) && HasProtocol(gBench.RaidHandle, kAtaPassThruProtocolGuid),
             "the driver starts and publishes its ATA pass-thru", "%s", StatusName(Status))) {
    Finish("the driver did not start");
  }
  return T1 - T0;
}

UINT64 ConnectTheirs() {
  UINT64 T0 = PmNow();
  EFI_STATUS Status = gBoot->ConnectController(gBench.BootController, nullptr, nullptr, false);
  UINT64 T1 = PmNow();
  if (!Check(!EFI_ERROR(Status) && HasProtocol(gBench.BootController, kAtaPassThruProtocolGuid),
             "the firmware's drivers start and publish their ATA pass-thru", "%s", StatusName(Status))) {
    Finish("the firmware's drivers did not start");
  }
  return T1 - T0;
}

void ShowDiscoveryBreakdown(UINT64 Start, UINT64 End) {
  // Where the driver's Start spends its time, from the stamps of its calls
  // into the platform's IDE controller init protocol.
  CHAR8 A[32], B[32], C[32];
  Fixed(A, sizeof(A), TicksToMicroseconds(End - Start), 1000, 2);
  Print("DISCOVERY ours, fastest of %u connects: ConnectController %s ms in all\n", kRounds,
        static_cast<const CHAR8*>(A));
  Fixed(A, sizeof(A), TicksToMicroseconds(gMarks[0].Begin - Start), 1000, 2);
  Print("DISCOVERY   before the first port (claim, PCI attributes, HBA reset, DMA areas): %s ms\n",
        static_cast<const CHAR8*>(A));
  UINT64 FixedWaits = 0;
  UINT64 Empty = 0;
  for (UINT32 Port = 0; Port < kServedPorts; ++Port) {
    const PORT_MARKS& M = gMarks[Port];
    UINT64 PortEnd = Port + 1 < kServedPorts ? gMarks[Port + 1].Begin : End;
    Fixed(A, sizeof(A), TicksToMicroseconds(PortEnd - M.Begin), 1000, 2);
    if (M.Submit != 0) {
      Fixed(B, sizeof(B), TicksToMicroseconds(M.Submit - M.Presence), 1000, 2);
      Fixed(C, sizeof(C), TicksToMicroseconds(PortEnd - M.Mode), 1000, 2);
      Print("DISCOVERY   port %u, disk: %s ms (FIS receive, link, signature and IDENTIFY %s ms; SET FEATURES and "
            "record %s ms; no fixed wait)\n",
            Port, static_cast<const CHAR8*>(A), static_cast<const CHAR8*>(B), static_cast<const CHAR8*>(C));
    } else {
      // An empty port costs ten 1 ms link polls by design.
      UINT64 Wait = kLinkPollsPerEmptyPort * kTicksPerMillisecondDelay;
      FixedWaits += Wait;
      ++Empty;
      Fixed(B, sizeof(B), TicksToMicroseconds(Wait), 1000, 2);
      Fixed(C, sizeof(C), TicksToMicroseconds(PortEnd - M.Begin - Wait), 1000, 2);
      Print("DISCOVERY   port %u, empty: %s ms (fixed link wait %u x 1 ms = %s ms; the rest %s ms)\n", Port,
            static_cast<const CHAR8*>(A), kLinkPollsPerEmptyPort, static_cast<const CHAR8*>(B),
            static_cast<const CHAR8*>(C));
    }
  }
  Fixed(A, sizeof(A), TicksToMicroseconds(FixedWaits), 1000, 2);
  Fixed(B, sizeof(B), TicksToMicroseconds(End - Start - FixedWaits), 1000, 2);
  Print("DISCOVERY   fixed waits %s ms (%u empty ports); everything else (the driver's work, register and "
        "memory access through the emulated HBA, the devices' answers) %s ms\n",
        static_cast<const CHAR8*>(A), Empty, static_cast<const CHAR8*>(B));
}

// How long the emulated HBA takes to take FR down after FRE is cleared on an
// empty port: the driver leaves every port it gave up on at rest.
void MeasureFisReceiveOff(UINT32 Port) {
  EFI_PCI_IO_PROTOCOL* PciIo = gBench.TargetPciIo;
  UINT32 Cmd = 0x100 + Port * 0x80 + 0x18;
  UINT32 Value = 0;
  PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, 5, Cmd, 1, &Value);
  UINT32 On = Value | 0x10;
  PciIo->Mem.Write(PciIo, EfiPciIoWidthUint32, 5, Cmd, 1, &On);
  UINT64 T0 = PmNow();
  do {
    PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, 5, Cmd, 1, &Value);
  } while ((Value & 0x4000) == 0 && PmNow() - T0 < kPmHz);
  UINT64 T1 = PmNow();
  UINT32 Off = Value & ~0x10u;
  PciIo->Mem.Write(PciIo, EfiPciIoWidthUint32, 5, Cmd, 1, &Off);
  UINT64 T2 = PmNow();
  do {
    PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, 5, Cmd, 1, &Value);
  } while ((Value & 0x4000) != 0 && PmNow() - T2 < kPmHz);
  UINT64 T3 = PmNow();
  CHAR8 A[32], B[32];
  Fixed(A, sizeof(A), TicksToMicroseconds(T1 - T0), 1000, 3);
  Fixed(B, sizeof(B), TicksToMicroseconds(T3 - T2), 1000, 3);
  Print("DISCOVERY   on empty port %u of the emulated HBA, FR follows FRE on in %s ms and off in %s ms\n", Port,
        static_cast<const CHAR8*>(A), static_cast<const CHAR8*>(B));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI BenchMain(EFI_HANDLE Image, EFI_SYSTEM_TABLE* SystemTable) {
  gSystemTable = SystemTable;
  gBoot = SystemTable->BootServices;
  gFixtureImage = Image;
  gBoot->SetWatchdogTimer(0, 0, 0, nullptr);
  gQuiet = true;
  PmNow();
  Print("BENCHMARK the driver image against the firmware's own AHCI drivers, firmware \"%s\" rev 0x%x\n",
        static_cast<const CHAR16*>(SystemTable->FirmwareVendor), SystemTable->FirmwareRevision);

  VOID* Interface = nullptr;
  gBoot->HandleProtocol(Image, GuidPtr(kLoadedImageProtocolGuid), &Interface);
  auto* Self = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Interface);
  FindControllers(Self);
  LoadDriver(Self);
  PreparePlatform();
  WrapIdeInit();

  // Discovery, ours first (no other pass-thru may exist), each the median of
  // kRounds connects of the controller alone.
  UINT64 OursDiscovery[kRounds], TheirsDiscovery[kRounds];
  // The breakdown is that of the fastest connect: on a busy host the
  // emulated machine loses time to other work.
  UINT64 Fastest = ~0ull, FastestStart = 0;
  for (UINT32 R = 0; R < kRounds; ++R) {
    gMarking = true;
    UINT64 T0 = PmNow();
    OursDiscovery[R] = ConnectOurs();
    gMarking = false;
    if (OursDiscovery[R] < Fastest) {
      Fastest = OursDiscovery[R];
      FastestStart = T0;
      MemCopy(gFastestMarks, gMarks, sizeof(gMarks));
    }
    if (R + 1 < kRounds) gBoot->DisconnectController(gBench.RaidHandle, nullptr, nullptr);
  }
  MemCopy(gMarks, gFastestMarks, sizeof(gMarks));
  ShowDiscoveryBreakdown(FastestStart, FastestStart + Fastest);
  MeasureFisReceiveOff(3);
  EFI_STATUS Status = gBoot->ConnectController(gBench.RaidHandle, nullptr, nullptr, true);
  Check(!EFI_ERROR(Status), "the firmware's disk stack connects on the driver", "%s", StatusName(Status));
  Status = OpenLogicalView(gBench.RaidHandle, gBench.RaidPath);
  Check(!EFI_ERROR(Status), "the firmware's ATA bus driver connects through the logical view", "%s",
        StatusName(Status));
  for (UINT32 R = 0; R < kRounds; ++R) {
    TheirsDiscovery[R] = ConnectTheirs();
    if (R + 1 < kRounds) gBoot->DisconnectController(gBench.BootController, nullptr, nullptr);
  }
  Status = gBoot->ConnectController(gBench.BootController, nullptr, nullptr, true);
  Check(!EFI_ERROR(Status), "the firmware's disk stack connects on its own drivers", "%s", StatusName(Status));

#ifdef BENCH_BOOT_LOAD
  const BOOT_LOAD_SETUP Setup = {Image, gBench.RaidHandle, gBench.RaidPath, gBench.TargetPciIo,
                                 gBench.BootController, gBench.BootControllerPath, PmNow, kPmHz};
  RunBootLoadBench(Setup);
#endif

  EFI_BLOCK_IO_PROTOCOL* Ours = BlockIoOnPort(gBench.RaidPath, kBenchPort);
  EFI_BLOCK_IO_PROTOCOL* Theirs = BlockIoOnPort(gBench.BootControllerPath, kBenchPort);
  if (!Check(Ours != nullptr && Theirs != nullptr && Ours->Media->BlockSize == 512 &&
                 Theirs->Media->BlockSize == 512 && Ours->Media->LastBlock == Theirs->Media->LastBlock,
             "block I/O for the bench disk on both controllers, same size", "ours %s, theirs %s",
             Ours != nullptr ? "found" : "missing", Theirs != nullptr ? "found" : "missing")) {
    Finish("no block I/O to measure");
  }
  {
    CHAR8 Size[32];
    Fixed(Size, sizeof(Size), (Ours->Media->LastBlock + 1) * 512 >> 20, 1024, 1);
    Print("BENCH disk: %s GiB (%u blocks of 512 bytes), the same image on port %u of both controllers\n",
          static_cast<const CHAR8*>(Size), Ours->Media->LastBlock + 1, kBenchPort);
  }

  UINT64 Seq64[2][kRounds], Seq1M[2][kRounds], Random[2][kRounds], Write[2][kRounds];
  UINT64 Sums[2][2] = {};
  EFI_STATUS Failed[2] = {EFI_SUCCESS, EFI_SUCCESS};
  EFI_BLOCK_IO_PROTOCOL* Sides[2] = {Ours, Theirs};
  for (UINT32 R = 0; R < kRounds; ++R) {
    for (UINT32 S = 0; S < 2; ++S) {
      Seq64[S][R] = SequentialRead(Sides[S], 64u << 10, &Sums[S][0], &Failed[S]);
      Seq1M[S][R] = SequentialRead(Sides[S], 1u << 20, &Sums[S][1], &Failed[S]);
      Random[S][R] = RandomRead(Sides[S], &Failed[S]);
      Write[S][R] = SequentialWrite(Sides[S], R, &Failed[S]);
    }
  }
  Check(!EFI_ERROR(Failed[0]), "every request through the driver succeeded", "%s", StatusName(Failed[0]));
  Check(!EFI_ERROR(Failed[1]), "every request through the firmware's drivers succeeded", "%s",
        StatusName(Failed[1]));
  Check(Sums[0][0] == Sums[1][0] && Sums[0][1] == Sums[1][1] && Sums[0][0] == Sums[0][1],
        "both controllers read the same 32 MiB, in 64 KiB and in 1 MiB requests");

  Report("sequential read, 32 MiB in 64 KiB requests", kSequentialBytes * 1000 >> 20, "MiB/s",
         Median(Seq64[0], kRounds), Median(Seq64[1], kRounds), true);
  Report("sequential read, 32 MiB in 1 MiB requests", kSequentialBytes * 1000 >> 20, "MiB/s",
         Median(Seq1M[0], kRounds), Median(Seq1M[1], kRounds), true);
  Report("random 4 KiB reads over the whole disk", static_cast<UINT64>(kRandomReads) * 1000, "reads/s",
         Median(Random[0], kRounds), Median(Random[1], kRounds), true);
  Report("sequential write, 32 MiB in 1 MiB requests", kSequentialBytes * 1000 >> 20, "MiB/s",
         Median(Write[0], kRounds), Median(Write[1], kRounds), true);
  Report("discovery, ConnectController of the controller alone", 0, "ms", Median(OursDiscovery, kRounds),
         Median(TheirsDiscovery, kRounds), false);

  Finish(nullptr);
}
