// SPDX-License-Identifier: BSD-2-Clause-Patent
// Host command: inserts firmware files into the DXE volume of a UEFI
// firmware image, where the volume sits LZMA-compressed in a volume-image
// file (as in OVMF's images), and writes a new image of the same size
// (docs/board.md, "Into the board's own image").
//
//   insert_ffs [--replace] [--preset N] IN.fd OUT.fd FILE.ffs...
//
// --replace   a file whose name is already in the volume replaces it (the
//             old one is marked deleted); without it such a file is refused
// --preset N  liblzma's preset for the new compressed section (default 6: the same
//             size as 9 on OVMF's image, in less memory)
//
// Prints the sizes before and after (the compressed section, the free space
// of its volume and of the DXE volume) and the time it took. A refusal
// prints why, exits 1 and writes no output file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "board/insert_ffs.h"

namespace {

using insert_ffs::Bytes;

[[noreturn]] void Fail(const std::string& Why) {
  std::fprintf(stderr, "insert_ffs: %s\n", Why.c_str());
  std::exit(1);
}

Bytes ReadAll(const char* Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) Fail(std::string("cannot read ") + Path);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Written beside OUT first, then renamed: a failed write leaves no output.
void WriteAll(const std::string& Path, const Bytes& Data) {
  std::string Temporary = Path + ".partial";
  {
    std::ofstream Out(Temporary, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
    if (!Out) {
      std::remove(Temporary.c_str());
      Fail("cannot write " + Path);
    }
  }
  if (std::rename(Temporary.c_str(), Path.c_str()) != 0) {
    std::remove(Temporary.c_str());
    Fail("cannot write " + Path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* Usage = "usage: insert_ffs [--replace] [--preset N] IN.fd OUT.fd FILE.ffs...";
  insert_ffs::Options Opts;
  int Arg = 1;
  for (; Arg < argc && std::strncmp(argv[Arg], "--", 2) == 0; ++Arg) {
    if (std::strcmp(argv[Arg], "--replace") == 0) {
      Opts.Replace = true;
    } else if (std::strcmp(argv[Arg], "--preset") == 0 && Arg + 1 < argc) {
      char* End = nullptr;
      unsigned long Preset = std::strtoul(argv[++Arg], &End, 10);
      if (*End != 0 || Preset > 9) Fail("the preset is 0 to 9");
      Opts.Preset = static_cast<uint32_t>(Preset);
    } else {
      Fail(Usage);
    }
  }
  if (argc - Arg < 3) Fail(Usage);
  const char* In = argv[Arg];
  std::string Out = argv[Arg + 1];
  Bytes Image = ReadAll(In);
  std::vector<Bytes> Files;
  for (int I = Arg + 2; I < argc; ++I) Files.push_back(ReadAll(argv[I]));

  auto Start = std::chrono::steady_clock::now();
  insert_ffs::Report R;
  Bytes New;
  try {
    New = insert_ffs::InsertFiles(Image, Files, Opts, R);
  } catch (const insert_ffs::Refused& Why) {
    Fail(std::string(Why.what()) + "; no image written");
  }
  double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  WriteAll(Out, New);

  std::printf("insert_ffs: %s (%zu bytes) -> %s (%zu bytes)\n", In, Image.size(), Out.c_str(), New.size());
  std::printf("insert_ffs: DXE volume %s: %zu bytes, free %zu -> %zu bytes\n",
              R.DxeVolumeName.empty() ? "(unnamed)" : R.DxeVolumeName.c_str(), R.DxeVolumeSize, R.DxeFreeBefore,
              R.DxeFreeAfter);
  for (const std::string& Name : R.Replaced) std::printf("insert_ffs: replaced (marked deleted): %s\n", Name.c_str());
  for (const std::string& Name : R.Inserted) std::printf("insert_ffs: inserted: %s\n", Name.c_str());
  std::printf("insert_ffs: LZMA section at 0x%zX (%zu bytes decompressed): %zu -> %zu bytes\n", R.SectionOffset,
              R.UncompressedSize, R.SectionSizeBefore, R.SectionSizeAfter);
  std::printf("insert_ffs: its volume at 0x%zX (%zu bytes): room left %zu -> %zu bytes\n", R.OuterVolumeOffset,
              R.OuterVolumeSize, R.RoomBefore, R.RoomAfter);
  std::printf("insert_ffs: %.2f s (LZMA preset %u)\n", Seconds, Opts.Preset);
  return 0;
}
