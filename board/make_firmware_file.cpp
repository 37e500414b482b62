// SPDX-License-Identifier: BSD-2-Clause-Patent
// Host tool: puts a UEFI driver image into a PI firmware file and that file
// into a firmware volume of its own, for a board's firmware (docs/board.md).
//
//   make_firmware_file IMAGE.efi OUT.ffs OUT.fv NAME BUILD VERSION [FILE-GUID]
//
// FILE-GUID names the file instead of kDriverFileName (another DXE driver
// put into a board's image beside it, e.g. the platform stand-in of the
// QEMU runs); OUT.fv "-" writes no volume.
//
// The file (type DRIVER, named kDriverFileName) holds three sections:
//   PE32            the image, byte for byte;
//   USER_INTERFACE  NAME, in UTF-16;
//   VERSION         BUILD (the driver binding's version, e.g. 0x10) as its
//                   build number and VERSION (the release, e.g. 1.0.0) in
//                   UTF-16 as its string.
// It has no dependency section, on purpose: the DXE dispatcher then starts
// the driver once every architectural protocol is there, which is what the
// UEFI driver model promises a driver such as this one (see docs/board.md).
//
// The .ffs is the file as a tool inserts it (State 07h: header and data
// valid, written for erase polarity 0; a volume whose erased bits are 1
// stores the State inverted). The .fv is a volume of 4 KiB blocks whose
// erased bits are 1: its header and block map, a pad file holding the
// extended header (the volume's name, kDriverVolumeName), the driver's file
// at the next 8-byte boundary, free space (FFh) to the end of the last block.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/firmware_file.h"

namespace {

using namespace firmware_file;
using Bytes = std::vector<uint8_t>;

constexpr size_t kBlockSize = 0x1000;
constexpr uint8_t kErased = 0xFF;
constexpr size_t kMaxFileSize = 0xFFFFFF;  // a 24-bit Size field

[[noreturn]] void Fail(const std::string& Why) {
  std::fprintf(stderr, "make_firmware_file: %s\n", Why.c_str());
  std::exit(1);
}

void Append(Bytes& To, const void* From, size_t Size) {
  const auto* P = static_cast<const uint8_t*>(From);
  To.insert(To.end(), P, P + Size);
}

void PadTo(Bytes& To, size_t Alignment, uint8_t Fill) {
  while (To.size() % Alignment != 0) To.push_back(Fill);
}

void PutSize24(uint8_t (&Field)[3], size_t Size) {
  if (Size > kMaxFileSize) Fail("a file or section of " + std::to_string(Size) + " bytes needs a large-file header");
  Field[0] = static_cast<uint8_t>(Size);
  Field[1] = static_cast<uint8_t>(Size >> 8);
  Field[2] = static_cast<uint8_t>(Size >> 16);
}

uint8_t Sum8(const uint8_t* P, size_t Size) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Size; ++I) Sum = static_cast<uint8_t>(Sum + P[I]);
  return Sum;
}

uint16_t Read16(const Bytes& B, size_t At) { return static_cast<uint16_t>(B[At] | B[At + 1] << 8); }
uint32_t Read32(const Bytes& B, size_t At) { return Read16(B, At) | static_cast<uint32_t>(Read16(B, At + 2)) << 16; }

// NUL-terminated UTF-16 of an ASCII string.
Bytes Utf16(const std::string& Text) {
  Bytes Out;
  for (char C : Text) {
    if (static_cast<unsigned char>(C) > 0x7E || C < 0x20) Fail("names and versions are printable ASCII");
    Out.push_back(static_cast<uint8_t>(C));
    Out.push_back(0);
  }
  Out.push_back(0);
  Out.push_back(0);
  return Out;
}

// The image must be what the DXE core can load as a DRIVER file: a PE32+
// image for x86-64 of a UEFI boot-service driver.
void CheckImage(const Bytes& Image) {
  if (Image.size() < 0x40 || Image[0] != 'M' || Image[1] != 'Z') Fail("the image has no DOS header");
  size_t Pe = Read32(Image, 0x3C);
  if (Pe + 24 + 0x46 > Image.size() || std::memcmp(&Image[Pe], "PE\0\0", 4) != 0) Fail("the image has no PE header");
  if (Read16(Image, Pe + 4) != 0x8664) Fail("the image is not for x86-64");
  size_t Optional = Pe + 24;
  if (Read16(Image, Optional) != 0x20B) Fail("the image is not PE32+");
  if (Read16(Image, Optional + 0x44) != 11) Fail("the image is not a UEFI boot-service driver");
}

Bytes Section(uint8_t Type, const Bytes& Body) {
  SectionHeader Header = {};
  PutSize24(Header.Size, sizeof(Header) + Body.size());
  Header.Type = Type;
  Bytes Out;
  Append(Out, &Header, sizeof(Header));
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

// A file whose data is Data, with both checksums, its State as written for
// the erase polarity given.
Bytes File(const Guid& Name, uint8_t Type, const Bytes& Data, bool ChecksumData, bool ErasedBitsAreOne) {
  FileHeader Header = {};
  Header.Name = Name;
  Header.Type = Type;
  Header.Attributes = ChecksumData ? kFileAttributeChecksum : 0;
  PutSize24(Header.Size, sizeof(Header) + Data.size());
  // State and FileChecksum count as zero in the header's checksum.
  Header.HeaderChecksum = static_cast<uint8_t>(-Sum8(reinterpret_cast<const uint8_t*>(&Header), sizeof(Header)));
  Header.FileChecksum = ChecksumData ? static_cast<uint8_t>(-Sum8(Data.data(), Data.size())) : kFixedFileChecksum;
  Header.State = ErasedBitsAreOne ? static_cast<uint8_t>(~kFileStateValid) : kFileStateValid;
  Bytes Out;
  Append(Out, &Header, sizeof(Header));
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}

// The driver's sections, each starting 4-byte aligned (the file's data
// starts 8-byte aligned in a volume).
Bytes DriverData(const Bytes& Image, const std::string& Name, const std::string& BuildNumber,
                 const std::string& Version) {
  char* End = nullptr;
  unsigned long Build = std::strtoul(BuildNumber.c_str(), &End, 0);
  if (BuildNumber.empty() || *End != 0 || Build > 0xFFFF) {
    Fail("the build number is a number of at most 16 bits: " + BuildNumber);
  }
  if (Version.empty()) Fail("the version string is empty");
  Bytes VersionBody = {static_cast<uint8_t>(Build), static_cast<uint8_t>(Build >> 8)};
  Bytes VersionText = Utf16(Version);
  VersionBody.insert(VersionBody.end(), VersionText.begin(), VersionText.end());

  Bytes Data;
  for (const Bytes& S : {Section(kSectionPe32, Image), Section(kSectionUserInterface, Utf16(Name)),
                         Section(kSectionVersion, VersionBody)}) {
    PadTo(Data, 4, 0);
    Data.insert(Data.end(), S.begin(), S.end());
  }
  return Data;
}

Bytes Volume(const Guid& FileName, const Bytes& DriverData) {
  constexpr size_t kHeaderLength = sizeof(VolumeHeader) + 2 * sizeof(BlockMapEntry);
  // The extended header sits in a pad file right after the header, so that a
  // reader that does not know it sees a valid file there.
  VolumeExtHeader Ext = {kDriverVolumeName, sizeof(VolumeExtHeader)};
  Bytes ExtBytes;
  Append(ExtBytes, &Ext, sizeof(Ext));
  Bytes Pad = File(Guid{}, kFileTypePad, ExtBytes, false, true);
  Bytes Driver = File(FileName, kFileTypeDriver, DriverData, true, true);

  Bytes Body(kHeaderLength, 0);
  Body.insert(Body.end(), Pad.begin(), Pad.end());
  PadTo(Body, 8, kErased);
  Body.insert(Body.end(), Driver.begin(), Driver.end());
  PadTo(Body, kBlockSize, kErased);

  VolumeHeader Header = {};
  Header.FileSystemGuid = kFirmwareFileSystem2;
  Header.FvLength = Body.size();
  Header.Signature = kVolumeSignature;
  Header.Attributes = kVolumeReadEnabledCap | kVolumeReadStatus | kVolumeMemoryMapped | kVolumeErasePolarity |
                      VolumeAlignment(3);
  Header.HeaderLength = kHeaderLength;
  Header.ExtHeaderOffset = static_cast<uint16_t>(kHeaderLength + sizeof(FileHeader));
  Header.Revision = kVolumeRevision;
  BlockMapEntry Map[2] = {{static_cast<uint32_t>(Body.size() / kBlockSize), kBlockSize}, {0, 0}};
  std::memcpy(Body.data(), &Header, sizeof(Header));
  std::memcpy(Body.data() + sizeof(Header), Map, sizeof(Map));
  uint16_t Sum = 0;
  for (size_t I = 0; I < kHeaderLength; I += 2) Sum = static_cast<uint16_t>(Sum + Read16(Body, I));
  Header.Checksum = static_cast<uint16_t>(-Sum);
  std::memcpy(Body.data(), &Header, sizeof(Header));
  return Body;
}

Bytes ReadAll(const char* Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) Fail(std::string("cannot read ") + Path);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteAll(const char* Path, const Bytes& Data) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
  if (!Out) Fail(std::string("cannot write ") + Path);
}

// A GUID in its text form, 8-4-4-4-12 hex digits.
Guid ParseGuid(const std::string& Text) {
  Guid G = {};
  unsigned Parts[11];
  int Used = 0;
  if (Text.size() != 36 ||
      std::sscanf(Text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &Parts[0], &Parts[1], &Parts[2], &Parts[3],
                  &Parts[4], &Parts[5], &Parts[6], &Parts[7], &Parts[8], &Parts[9], &Parts[10], &Used) != 11 ||
      Used != 36) {
    Fail("not a GUID: " + Text);
  }
  G.Data1 = Parts[0];
  G.Data2 = static_cast<uint16_t>(Parts[1]);
  G.Data3 = static_cast<uint16_t>(Parts[2]);
  for (int I = 0; I < 8; ++I) G.Data4[I] = static_cast<uint8_t>(Parts[3 + I]);
  return G;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) Fail("usage: make_firmware_file IMAGE.efi OUT.ffs OUT.fv NAME BUILD VERSION [FILE-GUID]");
  Guid Name = argc == 8 ? ParseGuid(argv[7]) : kDriverFileName;
  Bytes Image = ReadAll(argv[1]);
  CheckImage(Image);
  Bytes Data = DriverData(Image, argv[4], argv[5], argv[6]);
  WriteAll(argv[2], File(Name, kFileTypeDriver, Data, true, false));
  if (std::string(argv[3]) != "-") WriteAll(argv[3], Volume(Name, Data));
  return 0;
}
