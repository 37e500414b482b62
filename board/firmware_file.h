// SPDX-License-Identifier: BSD-2-Clause-Patent
// The layouts of a PI firmware volume, firmware file and file section, as
// the host tool writes them, from the public PI specification (volume 3,
// firmware storage). Little-endian, no padding between members. Also the
// two names this project chose once for the driver's file and for the
// volume that carries it alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace firmware_file {

struct Guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(Guid) == 16, "GUID layout");

// The driver's file name in every volume it is put into: a board's firmware
// finds the driver by it, and the image's device path names it
// (FvFile(CF6C717A-03B4-45FF-BD4B-581FBC2FCDE4)). Never change it.
inline constexpr Guid kDriverFileName = {
    0xCF6C717A, 0x03B4, 0x45FF, {0xBD, 0x4B, 0x58, 0x1F, 0xBC, 0x2F, 0xCD, 0xE4}};
// The name of the volume holding only the driver's file (its extended
// header's FvName; Fv(BBDA78D9-C92C-4F19-A46F-2A28CDD3F99D) in device paths).
inline constexpr Guid kDriverVolumeName = {
    0xBBDA78D9, 0xC92C, 0x4F19, {0xA4, 0x6F, 0x2A, 0x28, 0xCD, 0xD3, 0xF9, 0x9D}};

// The firmware file system whose files are at most 16 MiB each.
inline constexpr Guid kFirmwareFileSystem2 = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

// ------------------------------------------------------------ firmware volume
inline constexpr uint32_t kVolumeSignature = 0x4856465F;  // "_FVH"
inline constexpr uint8_t kVolumeRevision = 2;

// Attributes (EFI_FVB_ATTRIBUTES_2).
inline constexpr uint32_t kVolumeReadEnabledCap = 0x00000002;
inline constexpr uint32_t kVolumeReadStatus = 0x00000004;
inline constexpr uint32_t kVolumeMemoryMapped = 0x00000400;
// Set: the erased state of a bit is 1, so free space reads FFh and a file's
// State bits are stored inverted.
inline constexpr uint32_t kVolumeErasePolarity = 0x00000800;
// Bits 16-20: the volume's own alignment, 2^n bytes.
inline constexpr uint32_t VolumeAlignment(unsigned Log2) { return static_cast<uint32_t>(Log2) << 16; }

#pragma pack(push, 1)
struct BlockMapEntry {
  uint32_t NumBlocks;
  uint32_t Length;
};

struct VolumeHeader {
  uint8_t ZeroVector[16];
  Guid FileSystemGuid;
  uint64_t FvLength;
  uint32_t Signature;
  uint32_t Attributes;
  uint16_t HeaderLength;
  uint16_t Checksum;  // the header's 16-bit words sum to zero
  uint16_t ExtHeaderOffset;
  uint8_t Reserved;
  uint8_t Revision;
  // The block map follows, ended by an entry of zeros.
};

// Pointed to by ExtHeaderOffset; 4-byte aligned in the volume.
struct VolumeExtHeader {
  Guid FvName;
  uint32_t ExtHeaderSize;
};

// ------------------------------------------------------------ firmware file
// Every file starts 8-byte aligned in its volume.
struct FileHeader {
  Guid Name;
  uint8_t HeaderChecksum;  // the header sums to zero, State and FileChecksum taken as zero
  uint8_t FileChecksum;    // the data sums to zero with it, or kFixedFileChecksum
  uint8_t Type;
  uint8_t Attributes;
  uint8_t Size[3];  // the whole file, header included
  uint8_t State;
};

// ------------------------------------------------------------ file section
// Every section starts 4-byte aligned in its file.
struct SectionHeader {
  uint8_t Size[3];  // the whole section, header included
  uint8_t Type;
};
#pragma pack(pop)

static_assert(sizeof(VolumeHeader) == 0x38, "volume header layout");
static_assert(offsetof(VolumeHeader, Checksum) == 0x32, "volume header layout");
static_assert(sizeof(VolumeExtHeader) == 20, "extended header layout");
static_assert(sizeof(FileHeader) == 24, "file header layout");
static_assert(sizeof(SectionHeader) == 4, "section header layout");

// File types.
inline constexpr uint8_t kFileTypeDriver = 0x07;
inline constexpr uint8_t kFileTypePad = 0xF0;

// File attributes.
inline constexpr uint8_t kFileAttributeChecksum = 0x40;  // FileChecksum covers the data
inline constexpr uint8_t kFixedFileChecksum = 0xAA;      // FileChecksum when it does not

// File state bits, as written where the erase polarity is 0: header under
// construction, header valid, data valid. Where it is 1 they are stored
// inverted.
inline constexpr uint8_t kFileStateValid = 0x07;

// Section types.
inline constexpr uint8_t kSectionPe32 = 0x10;
inline constexpr uint8_t kSectionVersion = 0x14;
inline constexpr uint8_t kSectionUserInterface = 0x15;

}  // namespace firmware_file
