// SPDX-License-Identifier: BSD-2-Clause-Patent
// Firmware files into the compressed DXE volume of a UEFI firmware image
// (board/insert_ffs.h). The layouts are those of the PI specification's
// firmware storage (volume 3); board/firmware_file.h declares them.
//
// The walk: the image's volumes, each found by its signature and a valid
// header; in each, the volume-image files (type 0Bh); in their sections, a
// GUID-defined section of the LZMA GUID; in its decompressed content, the
// volume-image sections; the DXE volume is the one holding the DXE core.
// Only that volume's free space, the compressed section, its file's header
// and the outer volume's free space change; everything else is copied.
#include "board/insert_ffs.h"

#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board/firmware_file.h"

namespace insert_ffs {
namespace {

using namespace firmware_file;

constexpr Guid kLzmaSectionGuid = {0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};
// The firmware file system whose files may be larger than 16 MiB.
constexpr Guid kFirmwareFileSystem3 = {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

constexpr uint8_t kFileTypeRaw = 0x01;
constexpr uint8_t kFileTypeDxeCore = 0x05;
constexpr uint8_t kFileTypeVolumeImage = 0x0B;
constexpr uint8_t kFileAttributeLarge = 0x01;
constexpr uint8_t kFileAttributeAlignment2 = 0x02;
constexpr uint8_t kStateHeaderValid = 0x02;
constexpr uint8_t kStateDataValid = 0x04;
constexpr uint8_t kStateDeleted = 0x10;
constexpr uint8_t kSectionGuidDefined = 0x02;
constexpr uint8_t kSectionVolumeImage = 0x17;
constexpr size_t kMaxDecompressed = 256u << 20;

bool SameGuid(const uint8_t* P, const Guid& G) { return std::memcmp(P, &G, sizeof(G)) == 0; }

std::string Hex(size_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%zX", Value);
  return Text;
}

size_t AlignUp(size_t Value, size_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

uint16_t Get16(const Bytes& B, size_t At) { return static_cast<uint16_t>(B[At] | B[At + 1] << 8); }
uint32_t Get24(const Bytes& B, size_t At) { return B[At] | B[At + 1] << 8 | static_cast<uint32_t>(B[At + 2]) << 16; }
uint32_t Get32(const Bytes& B, size_t At) { return Get16(B, At) | static_cast<uint32_t>(Get16(B, At + 2)) << 16; }
uint64_t Get64(const Bytes& B, size_t At) { return Get32(B, At) | static_cast<uint64_t>(Get32(B, At + 4)) << 32; }
void Put24(Bytes& B, size_t At, size_t V) {
  for (int I = 0; I < 3; ++I) B[At + I] = static_cast<uint8_t>(V >> (8 * I));
}
void Put32(Bytes& B, size_t At, uint64_t V) {
  for (int I = 0; I < 4; ++I) B[At + I] = static_cast<uint8_t>(V >> (8 * I));
}
void Put64(Bytes& B, size_t At, uint64_t V) {
  for (int I = 0; I < 8; ++I) B[At + I] = static_cast<uint8_t>(V >> (8 * I));
}
uint8_t Sum8(const uint8_t* P, size_t Size) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Size; ++I) Sum = static_cast<uint8_t>(Sum + P[I]);
  return Sum;
}

// ------------------------------------------------------------------ volumes
struct Volume {
  size_t Base = 0, Length = 0;  // in its buffer
  size_t FilesStart = 0;        // absolute
  bool ErasedOne = false;
  bool Ffs3 = false;
  std::string Name;  // from the extended header, or empty
  std::string Where;
};

// The volume whose header is at Base, checked; Limit is where its buffer
// (the image, or a section's body) ends.
Volume ParseVolume(const Bytes& B, size_t Base, size_t Limit, const std::string& Where) {
  Volume V;
  V.Base = Base;
  V.Where = Where;
  if (Limit < Base || Limit - Base < sizeof(VolumeHeader)) {
    throw Refused(Where + ": the volume header at " + Hex(Base) + " is cut off (the data ends at " + Hex(Limit) + ")");
  }
  if (Get32(B, Base + offsetof(VolumeHeader, Signature)) != kVolumeSignature) {
    throw Refused(Where + ": no volume signature at " + Hex(Base));
  }
  uint64_t Length = Get64(B, Base + offsetof(VolumeHeader, FvLength));
  size_t HeaderLength = Get16(B, Base + offsetof(VolumeHeader, HeaderLength));
  if (Length > Limit - Base) {
    throw Refused(Where + ": the volume at " + Hex(Base) + " is " + Hex(Length) + " bytes long but only " +
                  Hex(Limit - Base) + " bytes follow it: the image is truncated");
  }
  if (HeaderLength < sizeof(VolumeHeader) + 2 * sizeof(BlockMapEntry) || HeaderLength > Length || HeaderLength % 2) {
    throw Refused(Where + ": the volume at " + Hex(Base) + " has a header length of " + Hex(HeaderLength));
  }
  uint16_t Sum = 0;
  for (size_t I = 0; I < HeaderLength; I += 2) Sum = static_cast<uint16_t>(Sum + Get16(B, Base + I));
  if (Sum != 0) {
    throw Refused(Where + ": the volume at " + Hex(Base) + " has a wrong header checksum (its words sum to " +
                  Hex(Sum) + ", not 0)");
  }
  const uint8_t* FileSystem = &B[Base + offsetof(VolumeHeader, FileSystemGuid)];
  V.Ffs3 = SameGuid(FileSystem, kFirmwareFileSystem3);
  if (!V.Ffs3 && !SameGuid(FileSystem, kFirmwareFileSystem2)) {
    throw Refused(Where + ": the volume at " + Hex(Base) + " has file system " + GuidText(FileSystem) +
                  ", not a firmware file system");
  }
  V.Length = Length;
  V.ErasedOne = (Get32(B, Base + offsetof(VolumeHeader, Attributes)) & kVolumeErasePolarity) != 0;
  V.FilesStart = Base + HeaderLength;
  size_t Ext = Get16(B, Base + offsetof(VolumeHeader, ExtHeaderOffset));
  if (Ext != 0) {
    if (Ext + sizeof(VolumeExtHeader) > Length) {
      throw Refused(Where + ": the volume at " + Hex(Base) + " has its extended header past its end");
    }
    V.Name = GuidText(&B[Base + Ext]);
    size_t ExtSize = Get32(B, Base + Ext + offsetof(VolumeExtHeader, ExtHeaderSize));
    // Files start after an extended header that follows the header itself
    // (one inside a pad file is passed over as that file).
    if (Ext == HeaderLength) {
      if (ExtSize < sizeof(VolumeExtHeader) || Ext + ExtSize > Length) {
        throw Refused(Where + ": the volume at " + Hex(Base) + " has an extended header of " + Hex(ExtSize) + " bytes");
      }
      V.FilesStart = Base + Ext + ExtSize;
    }
  }
  V.FilesStart = Base + AlignUp(V.FilesStart - Base, 8);
  return V;
}

// ------------------------------------------------------------------ files
struct File {
  size_t Offset = 0, HeaderSize = 0, Size = 0;  // Offset absolute
  uint8_t Type = 0, Attributes = 0;
  uint8_t State = 0;  // as written where erased bits are 0
  bool Live = false;  // header and data valid, not deleted
  std::string Name;
};

uint8_t HeaderChecksumOf(const Bytes& B, size_t At, size_t HeaderSize) {
  uint8_t Sum = Sum8(&B[At], HeaderSize);
  Sum = static_cast<uint8_t>(Sum - B[At + offsetof(FileHeader, FileChecksum)] - B[At + offsetof(FileHeader, State)]);
  return Sum;  // zero when valid
}

bool DataChecksumValid(const Bytes& B, const File& F) {
  uint8_t Stored = B[F.Offset + offsetof(FileHeader, FileChecksum)];
  if ((F.Attributes & kFileAttributeChecksum) == 0) return Stored == kFixedFileChecksum;
  return static_cast<uint8_t>(Sum8(&B[F.Offset + F.HeaderSize], F.Size - F.HeaderSize) + Stored) == 0;
}

// The highest state bit set is the file's state.
bool StateIsLive(uint8_t State) {
  uint8_t Highest = 0;
  for (uint8_t Bit = 0x80; Bit != 0; Bit >>= 1) {
    if (State & Bit) {
      Highest = Bit;
      break;
    }
  }
  return Highest == kStateDataValid || Highest == 0x08;  // data valid, or marked for update (still valid)
}

bool AllErased(const Bytes& B, size_t From, size_t To, bool ErasedOne) {
  uint8_t Erased = ErasedOne ? 0xFF : 0x00;
  for (size_t I = From; I < To; ++I) {
    if (B[I] != Erased) return false;
  }
  return true;
}

struct FileList {
  std::vector<File> Files;
  size_t FreeStart = 0;  // absolute, 8-byte aligned in the volume
};

// The volume's files in order, each header checked. Strict: the free space
// after the last file must be erased to the volume's end (a volume that is
// written to).
FileList WalkFiles(const Bytes& B, const Volume& V, bool Strict) {
  FileList L;
  size_t End = V.Base + V.Length;
  size_t Pos = V.FilesStart;
  while (Pos + sizeof(FileHeader) <= End) {
    if (AllErased(B, Pos, Pos + sizeof(FileHeader), V.ErasedOne)) break;
    File F;
    F.Offset = Pos;
    F.Name = GuidText(&B[Pos]);
    F.Type = B[Pos + offsetof(FileHeader, Type)];
    F.Attributes = B[Pos + offsetof(FileHeader, Attributes)];
    uint8_t Raw = B[Pos + offsetof(FileHeader, State)];
    F.State = V.ErasedOne ? static_cast<uint8_t>(~Raw) : Raw;
    F.HeaderSize = sizeof(FileHeader);
    F.Size = Get24(B, Pos + offsetof(FileHeader, Size));
    if (V.Ffs3 && (F.Attributes & kFileAttributeLarge)) {
      if (Pos + sizeof(FileHeader) + 8 > End) throw Refused(V.Where + ": the file at " + Hex(Pos) + " is cut off");
      F.HeaderSize = sizeof(FileHeader) + 8;
      F.Size = Get64(B, Pos + sizeof(FileHeader));
    }
    if ((F.State & kStateHeaderValid) == 0) {
      // A header never completed: nothing after it can be trusted.
      throw Refused(V.Where + ": the file at " + Hex(Pos) + " has no valid header (State " + Hex(Raw) + ")");
    }
    if (F.Size < F.HeaderSize || F.Size > End - Pos) {
      throw Refused(V.Where + ": the file " + F.Name + " at " + Hex(Pos) + " has a size of " + Hex(F.Size) +
                    ", past the end of its volume");
    }
    if (HeaderChecksumOf(B, Pos, F.HeaderSize) != 0) {
      throw Refused(V.Where + ": the file " + F.Name + " at " + Hex(Pos) + " has a wrong header checksum");
    }
    F.Live = StateIsLive(F.State);
    L.Files.push_back(F);
    Pos = V.Base + AlignUp(Pos + F.Size - V.Base, 8);
  }
  L.FreeStart = std::min(Pos, End);
  if (Strict && !AllErased(B, L.FreeStart, End, V.ErasedOne)) {
    throw Refused(V.Where + ": the free space from " + Hex(L.FreeStart) + " to the end of the volume is not erased");
  }
  return L;
}

// ------------------------------------------------------------------ sections
struct Section {
  size_t Offset = 0, HeaderSize = 0, Size = 0;
  uint8_t Type = 0;
};

// The sections from Begin (4-byte aligned there) to End.
std::vector<Section> WalkSections(const Bytes& B, size_t Begin, size_t End, const std::string& Where) {
  std::vector<Section> Out;
  size_t Pos = Begin;
  while (true) {
    Pos = Begin + AlignUp(Pos - Begin, 4);
    if (Pos >= End) break;
    if (End - Pos < sizeof(SectionHeader)) throw Refused(Where + ": a section header at " + Hex(Pos) + " is cut off");
    Section S;
    S.Offset = Pos;
    S.Type = B[Pos + 3];
    S.HeaderSize = sizeof(SectionHeader);
    S.Size = Get24(B, Pos);
    if (S.Size == 0xFFFFFF) {
      if (End - Pos < 8) throw Refused(Where + ": a section header at " + Hex(Pos) + " is cut off");
      S.HeaderSize = 8;
      S.Size = Get32(B, Pos + 4);
    }
    if (S.Size < S.HeaderSize || S.Size > End - Pos) {
      throw Refused(Where + ": the section at " + Hex(Pos) + " (type " + Hex(S.Type) + ") has a size of " +
                    Hex(S.Size) + ", past the end of its file");
    }
    Out.push_back(S);
    Pos += S.Size;
  }
  return Out;
}

// ------------------------------------------------------------------ the DXE volume
struct Location {
  Volume Outer;
  FileList OuterFiles;
  size_t FileIndex = 0;      // the volume-image file in Outer
  Section Compressed;        // in the image
  size_t DataOffset = 0;     // of the compressed data, from the section's start
  std::vector<Section> FileSections;
  Bytes Decompressed;
  Volume Dxe;  // in Decompressed
};

bool HoldsFileOfType(const FileList& L, uint8_t Type) {
  for (const File& F : L.Files) {
    if (F.Live && F.Type == Type) return true;
  }
  return false;
}

Location FindDxeVolume(const Bytes& Image) {
  std::vector<Location> Found;
  size_t VolumesSeen = 0;
  for (size_t Pos = 0; Pos + sizeof(VolumeHeader) <= Image.size();) {
    if (Get32(Image, Pos + offsetof(VolumeHeader, Signature)) != kVolumeSignature) {
      Pos += 8;
      continue;
    }
    ++VolumesSeen;
    Location L;
    L.Outer = ParseVolume(Image, Pos, Image.size(), "image volume at " + Hex(Pos));
    L.OuterFiles = WalkFiles(Image, L.Outer, false);
    for (size_t I = 0; I < L.OuterFiles.Files.size(); ++I) {
      const File& F = L.OuterFiles.Files[I];
      if (!F.Live || F.Type != kFileTypeVolumeImage) continue;
      std::string FileWhere = L.Outer.Where + ", file " + F.Name;
      std::vector<Section> Sections = WalkSections(Image, F.Offset + F.HeaderSize, F.Offset + F.Size, FileWhere);
      for (const Section& S : Sections) {
        if (S.Type != kSectionGuidDefined || S.Size < S.HeaderSize + 20 ||
            !SameGuid(&Image[S.Offset + S.HeaderSize], kLzmaSectionGuid)) {
          continue;
        }
        size_t DataOffset = Get16(Image, S.Offset + S.HeaderSize + 16);
        if (DataOffset < S.HeaderSize + 20 || DataOffset > S.Size) {
          throw Refused(FileWhere + ": the LZMA section at " + Hex(S.Offset) + " has its data offset at " +
                        Hex(DataOffset));
        }
        Bytes Content;
        try {
          Content = LzmaDecompress(&Image[S.Offset + DataOffset], S.Size - DataOffset);
        } catch (const Refused& Why) {
          throw Refused(FileWhere + ": the LZMA section at " + Hex(S.Offset) + ": " + Why.what());
        }
        std::string Inner = FileWhere + ", its LZMA section";
        for (const Section& Fv : WalkSections(Content, 0, Content.size(), Inner)) {
          if (Fv.Type != kSectionVolumeImage) continue;
          Volume V = ParseVolume(Content, Fv.Offset + Fv.HeaderSize, Fv.Offset + Fv.Size,
                                 Inner + ", the volume at " + Hex(Fv.Offset + Fv.HeaderSize));
          if (!HoldsFileOfType(WalkFiles(Content, V, false), kFileTypeDxeCore)) continue;
          Location Hit = L;
          Hit.FileIndex = I;
          Hit.Compressed = S;
          Hit.DataOffset = DataOffset;
          Hit.FileSections = Sections;
          Hit.Decompressed = Content;
          Hit.Dxe = V;
          Found.push_back(std::move(Hit));
        }
      }
    }
    Pos += L.Outer.Length;
  }
  if (VolumesSeen == 0) throw Refused("the image holds no firmware volume");
  if (Found.empty()) {
    throw Refused("the image has no DXE volume inside an LZMA-compressed section of a volume-image file "
                  "(no volume holding the DXE core found there)");
  }
  if (Found.size() > 1) throw Refused("the image has more than one compressed DXE volume; which one is unclear");
  return std::move(Found.front());
}

// ------------------------------------------------------------------ files to insert
struct NewFile {
  Bytes Data;  // the file, exactly its size
  std::string Name;
  size_t HeaderSize = 0;
  size_t Alignment = 8;  // of its data in the volume
  bool Large = false;
};

size_t DataAlignment(uint8_t Attributes) {
  static constexpr size_t kAlignments[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  static constexpr size_t kAlignments2[8] = {131072, 262144, 524288, 1 << 20, 2 << 20, 4 << 20, 8 << 20, 16 << 20};
  unsigned Index = (Attributes >> 3) & 7;
  return (Attributes & kFileAttributeAlignment2) ? kAlignments2[Index] : kAlignments[Index];
}

NewFile CheckNewFile(const Bytes& Data, size_t Index) {
  std::string Where = "firmware file " + std::to_string(Index + 1);
  if (Data.size() < sizeof(FileHeader)) {
    throw Refused(Where + " is not well formed: " + std::to_string(Data.size()) + " bytes, shorter than a file header");
  }
  NewFile N;
  N.Name = GuidText(Data.data());
  Where += " (" + N.Name + ")";
  uint8_t Type = Data[offsetof(FileHeader, Type)];
  uint8_t Attributes = Data[offsetof(FileHeader, Attributes)];
  uint8_t State = Data[offsetof(FileHeader, State)];
  N.HeaderSize = sizeof(FileHeader);
  uint64_t Size = Get24(Data, offsetof(FileHeader, Size));
  if (Attributes & kFileAttributeLarge) {
    if (Data.size() < sizeof(FileHeader) + 8) throw Refused(Where + " is not well formed: its large header is cut off");
    N.Large = true;
    N.HeaderSize += 8;
    Size = Get64(Data, sizeof(FileHeader));
  }
  // A tool may round the file up to 8 bytes; more is not part of it.
  if (Size < N.HeaderSize || Size > Data.size() || Data.size() - Size >= 8) {
    throw Refused(Where + " is not well formed: its header gives " + std::to_string(Size) + " bytes, the file holds " +
                  std::to_string(Data.size()));
  }
  N.Data.assign(Data.begin(), Data.begin() + static_cast<ptrdiff_t>(Size));
  if (HeaderChecksumOf(N.Data, 0, N.HeaderSize) != 0) {
    throw Refused(Where + " is not well formed: its header checksum is wrong");
  }
  File F;
  F.HeaderSize = N.HeaderSize;
  F.Size = Size;
  F.Attributes = Attributes;
  if (!DataChecksumValid(N.Data, F)) throw Refused(Where + " is not well formed: its data checksum is wrong");
  if (Type == 0x00 || Type == kFileTypePad || Type == 0xFF) {
    throw Refused(Where + " is not well formed: type " + Hex(Type) + " is not a file to insert");
  }
  // Written for either erase polarity: header and data valid, nothing more.
  if (State != kFileStateValid && State != static_cast<uint8_t>(~kFileStateValid)) {
    throw Refused(Where + " is not well formed: its State " + Hex(State) + " is not 'header and data valid'");
  }
  if (Type != kFileTypeRaw) WalkSections(N.Data, N.HeaderSize, N.Data.size(), Where + " is not well formed");
  N.Alignment = std::max<size_t>(DataAlignment(Attributes), 8);
  return N;
}

// A pad file of Size bytes (header included), as the volume stores it.
Bytes PadFile(size_t Size, bool ErasedOne) {
  Bytes P(Size, ErasedOne ? 0xFF : 0x00);
  std::fill(P.begin(), P.begin() + 16, 0);
  P[offsetof(FileHeader, Type)] = kFileTypePad;
  P[offsetof(FileHeader, Attributes)] = 0;
  Put24(P, offsetof(FileHeader, Size), Size);
  P[offsetof(FileHeader, HeaderChecksum)] = 0;
  P[offsetof(FileHeader, FileChecksum)] = 0;
  P[offsetof(FileHeader, State)] = 0;
  P[offsetof(FileHeader, HeaderChecksum)] = static_cast<uint8_t>(-Sum8(P.data(), sizeof(FileHeader)));
  P[offsetof(FileHeader, FileChecksum)] = kFixedFileChecksum;
  P[offsetof(FileHeader, State)] = ErasedOne ? static_cast<uint8_t>(~kFileStateValid) : kFileStateValid;
  return P;
}

// Puts the files into the DXE volume of L.Decompressed.
void InsertIntoDxe(Location& L, const std::vector<NewFile>& Files, const Options& Opts, Report& R) {
  Bytes& D = L.Decompressed;
  const Volume& V = L.Dxe;
  FileList Existing = WalkFiles(D, V, true);
  size_t End = V.Base + V.Length;
  R.DxeVolumeSize = V.Length;
  R.DxeVolumeName = V.Name;
  R.DxeFreeBefore = End - Existing.FreeStart;
  size_t Free = Existing.FreeStart;
  for (size_t I = 0; I < Files.size(); ++I) {
    const NewFile& N = Files[I];
    for (size_t J = 0; J < I; ++J) {
      if (Files[J].Name == N.Name) throw Refused("the file " + N.Name + " is given twice");
    }
    if (N.Large && !V.Ffs3) {
      throw Refused("the file " + N.Name + " has a large-file header, which the volume's file system has not");
    }
    for (const File& F : Existing.Files) {
      if (!F.Live || F.Type == kFileTypePad || F.Name != N.Name) continue;
      if (!Opts.Replace) {
        throw Refused("the file " + N.Name + " is already in the DXE volume (at " + Hex(F.Offset - V.Base) +
                      "); --replace replaces it");
      }
      // Deleted as flash is written: one more state bit away from erased.
      uint8_t& State = D[F.Offset + offsetof(FileHeader, State)];
      State = V.ErasedOne ? static_cast<uint8_t>(State & ~kStateDeleted) : static_cast<uint8_t>(State | kStateDeleted);
      R.Replaced.push_back(N.Name);
    }
    size_t Pos = V.Base + AlignUp(Free - V.Base, 8);
    size_t Pad = 0;
    if (N.Alignment > 8) {
      if ((Pos + N.HeaderSize - V.Base) % N.Alignment != 0) {
        Pad = sizeof(FileHeader);
        while ((Pos + Pad + N.HeaderSize - V.Base) % N.Alignment != 0) Pad += 8;
      }
    }
    size_t Need = Pad + N.Data.size();
    if (Pos > End || End - Pos < Need) {
      throw Refused("no room in the DXE volume for the file " + N.Name + ": it needs " + std::to_string(Need) +
                    " bytes, " + std::to_string(Pos > End ? 0 : End - Pos) + " are free");
    }
    if (Pad != 0) {
      Bytes P = PadFile(Pad, V.ErasedOne);
      std::copy(P.begin(), P.end(), D.begin() + static_cast<ptrdiff_t>(Pos));
    }
    std::copy(N.Data.begin(), N.Data.end(), D.begin() + static_cast<ptrdiff_t>(Pos + Pad));
    D[Pos + Pad + offsetof(FileHeader, State)] =
        V.ErasedOne ? static_cast<uint8_t>(~kFileStateValid) : kFileStateValid;
    Free = Pos + Need;
    R.Inserted.push_back(N.Name);
  }
  R.DxeFreeAfter = End - std::min(End, V.Base + AlignUp(Free - V.Base, 8));
}

}  // namespace

std::string GuidText(const uint8_t* G) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", G[3], G[2],
                G[1], G[0], G[5], G[4], G[7], G[6], G[8], G[9], G[10], G[11], G[12], G[13], G[14], G[15]);
  return Text;
}

Bytes LzmaCompress(const Bytes& Data, uint32_t Preset) {
  lzma_options_lzma Lzma;
  if (lzma_lzma_preset(&Lzma, Preset)) throw Refused("LZMA preset " + std::to_string(Preset) + " is not one");
  // A dictionary no larger than the data: the stream is the same, the
  // encoder's memory smaller.
  uint32_t Dictionary = 1u << 12;
  while (Dictionary < Data.size() && Dictionary < Lzma.dict_size) Dictionary <<= 1;
  Lzma.dict_size = Dictionary;
  Lzma.ext_flags = 0;  // the size is in the header: no end marker
  lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &Lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream Stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&Stream, Filters) != LZMA_OK) throw Refused("liblzma refuses the LZMA encoder's options");
  Bytes Out(13 + Data.size() + Data.size() / 2 + 65536);
  Out[0] = static_cast<uint8_t>((Lzma.pb * 5 + Lzma.lp) * 9 + Lzma.lc);
  Put32(Out, 1, Lzma.dict_size);
  Put64(Out, 5, Data.size());
  Stream.next_in = Data.data();
  Stream.avail_in = Data.size();
  Stream.next_out = Out.data() + 13;
  Stream.avail_out = Out.size() - 13;
  lzma_ret Result = lzma_code(&Stream, LZMA_FINISH);
  size_t Written = static_cast<size_t>(Stream.total_out);
  lzma_end(&Stream);
  if (Result != LZMA_STREAM_END) {
    throw Refused("liblzma could not compress the volume (error " + std::to_string(Result) + ")");
  }
  Out.resize(13 + Written);
  return Out;
}

Bytes LzmaDecompress(const uint8_t* Data, size_t Size) {
  if (Size < 13) throw Refused("shorter than an LZMA header");
  Bytes Header(Data, Data + 13);
  uint64_t OutSize = Get64(Header, 5);
  if (OutSize > kMaxDecompressed) throw Refused("it claims " + std::to_string(OutSize) + " bytes decompressed");
  lzma_stream Stream = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&Stream, UINT64_MAX) != LZMA_OK) throw Refused("liblzma has no LZMA decoder");
  Bytes Out(static_cast<size_t>(OutSize));
  Stream.next_in = Data;
  Stream.avail_in = Size;
  Stream.next_out = Out.data();
  Stream.avail_out = Out.size();
  lzma_ret Result = lzma_code(&Stream, LZMA_FINISH);
  size_t Written = static_cast<size_t>(Stream.total_out);
  lzma_end(&Stream);
  if ((Result != LZMA_STREAM_END && Result != LZMA_OK) || Written != Out.size()) {
    throw Refused("the LZMA data does not decompress (liblzma error " + std::to_string(Result) + " after " +
                  std::to_string(Written) + " of " + std::to_string(OutSize) + " bytes)");
  }
  return Out;
}

Bytes InsertFiles(const Bytes& Image, const std::vector<Bytes>& Files, const Options& Opts, Report& R) {
  if (Files.empty()) throw Refused("no firmware file to insert");
  std::vector<NewFile> New;
  for (size_t I = 0; I < Files.size(); ++I) New.push_back(CheckNewFile(Files[I], I));
  Location L = FindDxeVolume(Image);
  const Volume& Outer = L.Outer;
  const File& F = L.OuterFiles.Files[L.FileIndex];
  // The outer volume is written to: its free space must be free.
  FileList OuterFiles = WalkFiles(Image, Outer, true);
  if (L.FileIndex + 1 != OuterFiles.Files.size()) {
    throw Refused(Outer.Where + ": the file " + F.Name + " holding the DXE volume is not the last in its volume; "
                  "the files after it would have to move");
  }
  size_t OuterEnd = Outer.Base + Outer.Length;
  R.OuterVolumeOffset = Outer.Base;
  R.OuterVolumeSize = Outer.Length;
  R.SectionOffset = L.Compressed.Offset;
  R.SectionSizeBefore = L.Compressed.Size;
  R.RoomBefore = OuterEnd - OuterFiles.FreeStart;
  R.UncompressedSize = L.Decompressed.size();

  InsertIntoDxe(L, New, Opts, R);
  Bytes Compressed = LzmaCompress(L.Decompressed, Opts.Preset);
  if (LzmaDecompress(Compressed.data(), Compressed.size()) != L.Decompressed) {
    throw Refused("the recompressed volume does not decompress to what was compressed");
  }

  // The section: its header as it was up to the data, its size anew.
  const Section& S = L.Compressed;
  Bytes NewSection(Image.begin() + static_cast<ptrdiff_t>(S.Offset),
                   Image.begin() + static_cast<ptrdiff_t>(S.Offset + L.DataOffset));
  NewSection.insert(NewSection.end(), Compressed.begin(), Compressed.end());
  if (S.HeaderSize == 8) {
    Put32(NewSection, 4, NewSection.size());
  } else if (NewSection.size() >= 0xFFFFFF) {
    throw Refused("the new compressed section needs a large section header");
  } else {
    Put24(NewSection, 0, NewSection.size());
  }
  R.SectionSizeAfter = NewSection.size();

  // The file: its header, its sections with the new one in place, 4-byte aligned.
  size_t DataStart = F.Offset + F.HeaderSize;
  Bytes NewFileBytes(Image.begin() + static_cast<ptrdiff_t>(F.Offset),
                     Image.begin() + static_cast<ptrdiff_t>(DataStart));
  for (const Section& Each : L.FileSections) {
    while ((NewFileBytes.size() - F.HeaderSize) % 4) NewFileBytes.push_back(0);
    if (Each.Offset == S.Offset) {
      NewFileBytes.insert(NewFileBytes.end(), NewSection.begin(), NewSection.end());
    } else {
      NewFileBytes.insert(NewFileBytes.end(), Image.begin() + static_cast<ptrdiff_t>(Each.Offset),
                          Image.begin() + static_cast<ptrdiff_t>(Each.Offset + Each.Size));
    }
  }
  if (F.HeaderSize == sizeof(FileHeader)) {
    if (NewFileBytes.size() > 0xFFFFFF) throw Refused("the new volume-image file needs a large-file header");
    Put24(NewFileBytes, offsetof(FileHeader, Size), NewFileBytes.size());
  } else {
    Put64(NewFileBytes, sizeof(FileHeader), NewFileBytes.size());
  }
  NewFileBytes[offsetof(FileHeader, HeaderChecksum)] = 0;
  NewFileBytes[offsetof(FileHeader, HeaderChecksum)] =
      static_cast<uint8_t>(-HeaderChecksumOf(NewFileBytes, 0, F.HeaderSize));
  if (F.Attributes & kFileAttributeChecksum) {
    NewFileBytes[offsetof(FileHeader, FileChecksum)] =
        static_cast<uint8_t>(-Sum8(&NewFileBytes[F.HeaderSize], NewFileBytes.size() - F.HeaderSize));
  }

  size_t NewEnd = F.Offset + NewFileBytes.size();
  size_t NewFree = Outer.Base + AlignUp(NewEnd - Outer.Base, 8);
  if (NewFree > OuterEnd) {
    throw Refused("no room: the compressed section grows from " + std::to_string(S.Size) + " to " +
                  std::to_string(NewSection.size()) + " bytes, and its volume has " +
                  std::to_string(R.RoomBefore) + " bytes free (" + std::to_string(NewFree - OuterEnd) + " short)");
  }
  R.RoomAfter = OuterEnd - NewFree;

  Bytes Out = Image;
  std::copy(NewFileBytes.begin(), NewFileBytes.end(), Out.begin() + static_cast<ptrdiff_t>(F.Offset));
  std::fill(Out.begin() + static_cast<ptrdiff_t>(NewEnd), Out.begin() + static_cast<ptrdiff_t>(OuterEnd),
            Outer.ErasedOne ? 0xFF : 0x00);

  // Read back as a reader would: every file given is in the DXE volume, valid.
  std::vector<FileEntry> After = ListDxeVolume(Out);
  for (const NewFile& N : New) {
    bool Present = std::any_of(After.begin(), After.end(),
                               [&](const FileEntry& E) { return E.Name == N.Name && E.ChecksumsValid; });
    if (!Present) throw Refused("the new image does not read back with the file " + N.Name + " in its DXE volume");
  }
  return Out;
}

std::vector<FileEntry> ListDxeVolume(const Bytes& Image) {
  Location L = FindDxeVolume(Image);
  std::vector<FileEntry> Out;
  for (const File& F : WalkFiles(L.Decompressed, L.Dxe, false).Files) {
    if (!F.Live) continue;
    Out.push_back({F.Name, F.Type, DataChecksumValid(L.Decompressed, F), F.Size});
  }
  return Out;
}

}  // namespace insert_ffs
