// SPDX-License-Identifier: BSD-2-Clause-Patent
// insert_ffs on a small image laid out as OVMF's are: a volume holding a
// volume-image file whose LZMA section holds a PEI volume and the DXE volume
// (with the DXE core), a second volume after it that must stay as it was.
// The real image (OVMF's) is the QEMU stage's (qemu/run-board-image.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board/firmware_file.h"
#include "board/insert_ffs.h"

namespace {

using namespace firmware_file;
using insert_ffs::Bytes;

constexpr uint8_t kErased = 0xFF;
// The outer volume's one file: after its header, block map and extended header.
constexpr size_t kOuterFileAt = 0x60;

Guid Named(uint32_t N) { return Guid{N, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44}}; }
std::string NameText(uint32_t N) {
  Guid G = Named(N);
  return insert_ffs::GuidText(reinterpret_cast<const uint8_t*>(&G));
}

void Put(Bytes& B, size_t At, const void* P, size_t Size) { std::memcpy(&B[At], P, Size); }
void PadTo(Bytes& B, size_t Alignment, uint8_t Fill) {
  while (B.size() % Alignment) B.push_back(Fill);
}
uint8_t Sum8(const uint8_t* P, size_t Size) {
  uint8_t S = 0;
  for (size_t I = 0; I < Size; ++I) S = static_cast<uint8_t>(S + P[I]);
  return S;
}

Bytes Section(uint8_t Type, const Bytes& Body) {
  Bytes S(4);
  size_t Size = 4 + Body.size();
  S[0] = static_cast<uint8_t>(Size);
  S[1] = static_cast<uint8_t>(Size >> 8);
  S[2] = static_cast<uint8_t>(Size >> 16);
  S[3] = Type;
  S.insert(S.end(), Body.begin(), Body.end());
  return S;
}

// A file as a tool writes it (State 07h), both checksums set.
Bytes File(const Guid& Name, uint8_t Type, const Bytes& Data, uint8_t Attributes = kFileAttributeChecksum) {
  FileHeader H = {};
  H.Name = Name;
  H.Type = Type;
  H.Attributes = Attributes;
  size_t Size = sizeof(H) + Data.size();
  H.Size[0] = static_cast<uint8_t>(Size);
  H.Size[1] = static_cast<uint8_t>(Size >> 8);
  H.Size[2] = static_cast<uint8_t>(Size >> 16);
  H.HeaderChecksum = static_cast<uint8_t>(-Sum8(reinterpret_cast<uint8_t*>(&H), sizeof(H)));
  H.FileChecksum = (Attributes & kFileAttributeChecksum) ? static_cast<uint8_t>(-Sum8(Data.data(), Data.size()))
                                                         : kFixedFileChecksum;
  H.State = kFileStateValid;
  Bytes F(sizeof(H));
  Put(F, 0, &H, sizeof(H));
  F.insert(F.end(), Data.begin(), Data.end());
  return F;
}

// A DXE driver file with a PE32-typed section of Size pseudo-random bytes.
Bytes Driver(uint32_t Name, size_t Size, uint8_t Attributes = kFileAttributeChecksum) {
  Bytes Body(Size);
  uint32_t X = Name * 2654435761u + 1;
  for (auto& B : Body) B = static_cast<uint8_t>((X = X * 1103515245u + 12345u) >> 16);
  return File(Named(Name), kFileTypeDriver, Section(kSectionPe32, Body), Attributes);
}

// A volume of Size bytes (erased bits 1), its extended header right after
// the header as OVMF's volumes have it, then Files.
Bytes Volume(size_t Size, const std::vector<Bytes>& Files, uint32_t Name) {
  constexpr size_t kHeaderLength = sizeof(VolumeHeader) + 2 * sizeof(BlockMapEntry);
  Bytes V(kHeaderLength, 0);
  VolumeExtHeader Ext = {Named(Name), sizeof(VolumeExtHeader)};
  V.resize(V.size() + sizeof(Ext));
  Put(V, kHeaderLength, &Ext, sizeof(Ext));
  for (const Bytes& F : Files) {
    PadTo(V, 8, kErased);
    size_t At = V.size();
    V.insert(V.end(), F.begin(), F.end());
    V[At + offsetof(FileHeader, State)] = static_cast<uint8_t>(~kFileStateValid);
  }
  EXPECT_LE(V.size(), Size);
  V.resize(Size, kErased);
  VolumeHeader H = {};
  H.FileSystemGuid = kFirmwareFileSystem2;
  H.FvLength = Size;
  H.Signature = kVolumeSignature;
  H.Attributes = kVolumeReadEnabledCap | kVolumeReadStatus | kVolumeMemoryMapped | kVolumeErasePolarity |
                 VolumeAlignment(16);
  H.HeaderLength = kHeaderLength;
  H.ExtHeaderOffset = kHeaderLength;
  H.Revision = kVolumeRevision;
  BlockMapEntry Map[2] = {{static_cast<uint32_t>(Size / 0x1000), 0x1000}, {0, 0}};
  Put(V, 0, &H, sizeof(H));
  Put(V, sizeof(H), Map, sizeof(Map));
  uint16_t Sum = 0;
  for (size_t I = 0; I < kHeaderLength; I += 2) Sum = static_cast<uint16_t>(Sum + (V[I] | V[I + 1] << 8));
  H.Checksum = static_cast<uint16_t>(-Sum);
  Put(V, 0, &H, sizeof(H));
  return V;
}

struct Layout {
  size_t DxeSize = 0x10000;
  size_t OuterSize = 0x20000;
  bool WithDxeCore = true;
  bool DxeChecksumWrong = false;  // in the DXE volume's header, before compression
};

// Names: 1 PEI core, 2 DXE core, 3 a driver already there, 4 the volume
// file, 5 the SEC-like volume's file; 0x50.. volumes; 0x100.. new files.
Bytes Image(const Layout& L = {}) {
  Bytes Pei = Volume(0x2000, {File(Named(1), 0x04, Section(0x19, Bytes(300, 0x44)))}, 0x50);
  Bytes Dxe = Volume(L.DxeSize,
                     {File(Named(2), L.WithDxeCore ? 0x05 : 0x07, Section(0x19, Bytes(500, 0x55))), Driver(3, 2000)},
                     0x51);
  if (L.DxeChecksumWrong) Dxe[0x32] ^= 0x01;
  Bytes Content = Section(0x17, Pei);
  PadTo(Content, 4, 0);
  Bytes DxeSection = Section(0x17, Dxe);
  Content.insert(Content.end(), DxeSection.begin(), DxeSection.end());
  Bytes Compressed = insert_ffs::LzmaCompress(Content, 6);
  // The GUID-defined section: LZMA's GUID, data at 18h, processing required.
  Bytes Guided(20, 0);
  const uint8_t LzmaGuid[16] = {0x98, 0x58, 0x4E, 0xEE, 0x14, 0x39, 0x59, 0x42,
                                0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF};
  std::memcpy(Guided.data(), LzmaGuid, 16);
  Guided[16] = 0x18;
  Guided[18] = 0x01;
  Guided.insert(Guided.end(), Compressed.begin(), Compressed.end());
  Bytes Outer = Volume(L.OuterSize, {File(Named(4), 0x0B, Section(0x02, Guided))}, 0x52);
  Bytes Sec = Volume(0x2000, {File(Named(5), 0x01, Bytes(64, 0x66))}, 0x53);
  Bytes Out = Outer;
  Out.insert(Out.end(), Sec.begin(), Sec.end());
  return Out;
}

Bytes Insert(const Bytes& Image, const std::vector<Bytes>& Files, bool Replace = false) {
  insert_ffs::Options Opts;
  Opts.Replace = Replace;
  Opts.Preset = 6;
  insert_ffs::Report R;
  return insert_ffs::InsertFiles(Image, Files, Opts, R);
}

// The DXE volume's content as the decompressor gives it back.
Bytes DxeContent(const Bytes& Image) {
  size_t SectionAt = kOuterFileAt + sizeof(FileHeader);
  size_t Size = Image[SectionAt] | Image[SectionAt + 1] << 8 | Image[SectionAt + 2] << 16;
  return insert_ffs::LzmaDecompress(&Image[SectionAt + 0x18], Size - 0x18);
}

size_t Find(const Bytes& In, const Bytes& What) {
  auto It = std::search(In.begin(), In.end(), What.begin(), What.end());
  return It == In.end() ? SIZE_MAX : static_cast<size_t>(It - In.begin());
}

TEST(InsertFfs, PutsTheFilesIntoTheDxeVolumeAndKeepsTheRestOfTheImage) {
  Bytes Before = Image();
  Bytes Plain = Driver(0x100, 3000);
  // Its data 4 KiB aligned (alignment index 5): a pad file goes before it.
  Bytes Aligned = Driver(0x101, 700, kFileAttributeChecksum | (5 << 3));
  insert_ffs::Report R;
  insert_ffs::Options Opts;
  Opts.Preset = 6;
  Bytes After = insert_ffs::InsertFiles(Before, {Plain, Aligned}, Opts, R);

  ASSERT_EQ(After.size(), Before.size());
  // The outer volume's header and everything after the volume are as they were.
  EXPECT_TRUE(std::equal(Before.begin(), Before.begin() + kOuterFileAt, After.begin()));
  EXPECT_TRUE(std::equal(Before.begin() + 0x20000, Before.end(), After.begin() + 0x20000));
  // Past the new file, the outer volume's free space is erased.
  size_t FileEnd = kOuterFileAt + (After[kOuterFileAt + 20] | After[kOuterFileAt + 21] << 8 |
                                   After[kOuterFileAt + 22] << 16);
  EXPECT_TRUE(std::all_of(After.begin() + FileEnd, After.begin() + 0x20000, [](uint8_t B) { return B == kErased; }));
  EXPECT_EQ(R.RoomAfter, 0x20000 - (FileEnd + 7) / 8 * 8);
  EXPECT_GT(R.SectionSizeAfter, R.SectionSizeBefore);

  std::vector<std::string> Names;
  for (const auto& E : insert_ffs::ListDxeVolume(After)) {
    EXPECT_TRUE(E.ChecksumsValid) << E.Name;
    if (E.Type != kFileTypePad) Names.push_back(E.Name);
  }
  EXPECT_EQ(Names, (std::vector<std::string>{NameText(2), NameText(3), NameText(0x100), NameText(0x101)}));

  // In the volume (erased bits 1) each file is the one given byte for byte
  // but its State, stored inverted; the aligned one's data on 4 KiB.
  Bytes Content = DxeContent(After);
  // The second volume's signature: the DXE volume's.
  size_t PeiSignature = Find(Content, Bytes{'_', 'F', 'V', 'H'});
  size_t DxeBase = PeiSignature + 4 +
                   Find(Bytes(Content.begin() + PeiSignature + 4, Content.end()), Bytes{'_', 'F', 'V', 'H'}) - 0x28;
  for (const Bytes* F : {&Plain, &Aligned}) {
    size_t At = Find(Content, Bytes(F->begin(), F->begin() + 23));
    ASSERT_NE(At, SIZE_MAX);
    EXPECT_EQ((At - DxeBase) % 8, 0u);
    EXPECT_EQ(Content[At + 23], 0xF8);
    EXPECT_TRUE(std::equal(F->begin() + 24, F->end(), Content.begin() + static_cast<ptrdiff_t>(At + 24)));
  }
  EXPECT_EQ((Find(Content, Bytes(Aligned.begin(), Aligned.begin() + 16)) + 24 - DxeBase) % 4096, 0u);
}

TEST(InsertFfs, TheSameFileTwiceIsRefusedUnlessReplaced) {
  Bytes File1 = Driver(0x100, 1000);
  EXPECT_THROW(Insert(Image(), {File1, File1}), insert_ffs::Refused);
  Bytes Once = Insert(Image(), {File1});
  try {
    Insert(Once, {File1});
    FAIL() << "inserted twice";
  } catch (const insert_ffs::Refused& Why) {
    EXPECT_NE(std::string(Why.what()).find("already in the DXE volume"), std::string::npos) << Why.what();
  }
  // Replaced: the old copy is marked deleted, the new one is the only live one.
  Bytes Newer = Driver(0x100, 1200);
  Bytes Twice = Insert(Once, {Newer}, true);
  size_t Live = 0;
  for (const auto& E : insert_ffs::ListDxeVolume(Twice)) {
    if (E.Name == NameText(0x100)) {
      ++Live;
      EXPECT_EQ(E.Size, Newer.size());
    }
  }
  EXPECT_EQ(Live, 1u);
}

struct RefusalCase {
  const char* Name;  // the test's name
  std::function<void(Bytes& Image, Bytes& File)> Spoil;
  Layout Shape;
  const char* Message;
};

void PrintTo(const RefusalCase& C, std::ostream* Out) { *Out << C.Name; }

void FlipImageByte(Bytes& I, size_t At) { I[At] ^= 0x01; }
Layout Shaped(void (*Change)(Layout&)) {
  Layout L;
  Change(L);
  return L;
}

const RefusalCase kRefusals[] = {
    {"TruncatedImage", [](Bytes& I, Bytes&) { I.resize(0x18000); }, {}, "truncated"},
    {"ImageVolumeChecksumWrong", [](Bytes& I, Bytes&) { FlipImageByte(I, 0x33); }, {}, "wrong header checksum"},
    {"SecondVolumeChecksumWrong", [](Bytes& I, Bytes&) { FlipImageByte(I, 0x20000 + 0x2C); }, {},
     "wrong header checksum"},
    {"DxeVolumeChecksumWrongInsideTheSection", [](Bytes&, Bytes&) {},
     Shaped([](Layout& L) { L.DxeChecksumWrong = true; }), "wrong header checksum"},
    {"FileTooLargeForTheDxeVolume", [](Bytes&, Bytes& F) { F = Driver(0x100, 0x10000); }, {},
     "no room in the DXE volume"},
    // The outer volume: the compressed section and barely more.
    {"SectionNoLongerFitsItsVolume", [](Bytes&, Bytes& F) { F = Driver(0x100, 0x3000); },
     Shaped([](Layout& L) { L.OuterSize = 0x2000; }), "no room: the compressed section grows"},
    {"NoCompressedDxeVolume", [](Bytes&, Bytes&) {}, Shaped([](Layout& L) { L.WithDxeCore = false; }),
     "no DXE volume"},
    {"FileHeaderChecksumWrong", [](Bytes&, Bytes& F) { F[16] ^= 1; }, {}, "header checksum is wrong"},
    {"FileDataChecksumWrong", [](Bytes&, Bytes& F) { F[100] ^= 1; }, {}, "data checksum is wrong"},
    {"FileShorterThanItsHeaderSays", [](Bytes&, Bytes& F) { F.resize(F.size() - 16); }, {}, "its header gives"},
    {"SectionPastTheEndOfItsFile",
     [](Bytes&, Bytes& F) { F = File(Named(0x100), kFileTypeDriver, Bytes{0x40, 0, 0, kSectionPe32, 1, 2, 3, 4}); },
     {}, "past the end of its file"},
    {"FileStateNotValid", [](Bytes&, Bytes& F) { F[23] = 0x03; }, {}, "is not 'header and data valid'"},
};

class InsertFfsRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(InsertFfsRefuses, WithItsReason) {
  const RefusalCase& C = GetParam();
  Bytes I = Image(C.Shape);
  Bytes F = Driver(0x100, 1000);
  C.Spoil(I, F);
  try {
    Insert(I, {F});
    ADD_FAILURE() << "inserted";
  } catch (const insert_ffs::Refused& Why) {
    EXPECT_NE(std::string(Why.what()).find(C.Message), std::string::npos) << Why.what();
  }
}

INSTANTIATE_TEST_SUITE_P(BadInput, InsertFfsRefuses, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& Info) { return std::string(Info.param.Name); });

}  // namespace
