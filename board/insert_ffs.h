// SPDX-License-Identifier: BSD-2-Clause-Patent
// Inserting firmware files into the DXE volume of a UEFI firmware image, the
// way a board's bring-up puts a driver into a vendor image with no source:
// the DXE volume sits compressed (LZMA, GUID-defined section) in a
// volume-image file of one of the image's volumes; it is decompressed, the
// files are put into its free space, it is compressed again and the image
// is written back at the same size, the rest of it byte for byte.
// board/insert_ffs.cpp is the command; the tests call this directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace insert_ffs {

using Bytes = std::vector<uint8_t>;

// Why the image or a file was refused; what() is the message for the user.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  // A file whose name is already in the volume replaces that file (the old
  // one is marked deleted) instead of being refused.
  bool Replace = false;
  // liblzma's preset (0-9) for the new compressed section.
  uint32_t Preset = 6;
};

// The sizes before and after, for the command's report.
struct Report {
  size_t OuterVolumeOffset = 0, OuterVolumeSize = 0;  // the image's volume holding the compressed file
  size_t SectionOffset = 0;                           // the compressed section, in the image
  size_t SectionSizeBefore = 0, SectionSizeAfter = 0;
  size_t RoomBefore = 0, RoomAfter = 0;  // free space in that volume
  size_t DxeVolumeSize = 0;              // decompressed
  size_t DxeFreeBefore = 0, DxeFreeAfter = 0;
  size_t UncompressedSize = 0;  // the section's whole decompressed content
  std::string DxeVolumeName;    // from its extended header, or empty
  std::vector<std::string> Inserted, Replaced;  // file names, as GUID text
};

// The new image, of the same size as Image. Throws Refused.
Bytes InsertFiles(const Bytes& Image, const std::vector<Bytes>& Files, const Options& Opts, Report& Out);

// What the DXE volume of an image holds, for checks: each live file's name
// (GUID text), type and whether both its checksums hold. Throws Refused.
struct FileEntry {
  std::string Name;
  uint8_t Type;
  bool ChecksumsValid;
  size_t Size;
};
std::vector<FileEntry> ListDxeVolume(const Bytes& Image);

// LZMA in the layout the PI decompressor reads: a 13-byte header (the
// properties byte, the dictionary size, the 64-bit uncompressed size), then
// the stream, with no end marker.
Bytes LzmaCompress(const Bytes& Data, uint32_t Preset);
Bytes LzmaDecompress(const uint8_t* Data, size_t Size);

std::string GuidText(const uint8_t* Bytes16);

}  // namespace insert_ffs
