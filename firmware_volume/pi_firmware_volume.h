// Firmware volume, firmware file and section layouts with the names the
// PI specification gives them. Host-side only: the tools read and write
// these in flash images, so every layout is pinned by size and offset
// below. All fields are little-endian; the structures are byte-packed where
// the PI specification packs them.
#ifndef FIRMWARE_VOLUME_PI_FIRMWARE_VOLUME_H_
#define FIRMWARE_VOLUME_PI_FIRMWARE_VOLUME_H_

#include <cstddef>

#include "platform/pi_base.h"

typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_FFS_FILE_ATTRIBUTES;
typedef UINT8 EFI_FFS_FILE_STATE;
typedef UINT8 EFI_SECTION_TYPE;
typedef UINT32 EFI_FVB_ATTRIBUTES_2;

// ---- Firmware volume ----------------------------------------------------------

#define EFI_FVH_SIGNATURE 0x4856465Fu  // "_FVH"
#define EFI_FVH_REVISION 0x02

// In these bits a _CAP name says what the volume can be set to do, and a _STATUS name says what is
// in force now.
#define EFI_FVB2_READ_DISABLED_CAP 0x00000001u
#define EFI_FVB2_READ_ENABLED_CAP 0x00000002u
#define EFI_FVB2_READ_STATUS 0x00000004u
#define EFI_FVB2_WRITE_DISABLED_CAP 0x00000008u
#define EFI_FVB2_WRITE_ENABLED_CAP 0x00000010u
#define EFI_FVB2_WRITE_STATUS 0x00000020u
#define EFI_FVB2_LOCK_CAP 0x00000040u
#define EFI_FVB2_LOCK_STATUS 0x00000080u
#define EFI_FVB2_STICKY_WRITE 0x00000200u
#define EFI_FVB2_MEMORY_MAPPED 0x00000400u
// The value of an erased bit: when set, erased flash reads as 0xFF bytes and free space has to be
// filled to match.
#define EFI_FVB2_ERASE_POLARITY 0x00000800u
#define EFI_FVB2_READ_LOCK_CAP 0x00001000u
#define EFI_FVB2_READ_LOCK_STATUS 0x00002000u
#define EFI_FVB2_WRITE_LOCK_CAP 0x00004000u
#define EFI_FVB2_WRITE_LOCK_STATUS 0x00008000u
// The exponent is in bits 16 to 20: 0x000C0000 holds 12, an alignment of 4096 bytes.
#define EFI_FVB2_ALIGNMENT 0x001F0000u  // log2 of the volume's alignment
#define EFI_FVB2_WEAK_ALIGNMENT 0x80000000u

// One run of equal blocks: NumBlocks 16 with Length 0x10000 describes 1 MiB.
typedef struct {
  UINT32 NumBlocks;
  UINT32 Length;
} EFI_FV_BLOCK_MAP_ENTRY;

typedef struct {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  // Counts the whole block map with its terminator, so it exceeds the sizeof: one run plus {0, 0}
  // gives 0x38 + 8 + 8 = 0x48.
  UINT16 HeaderLength;
  // Chosen so that the header's 16-bit words, this one included, sum to zero modulo 0x10000. A
  // change to any header field means computing it again.
  UINT16 Checksum;
  // Counted from the start of the volume; 0 means there is no extended header.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];  // ends with a {0, 0} entry
} EFI_FIRMWARE_VOLUME_HEADER;

typedef struct {
  EFI_GUID FvName;
  // Covers this structure and the extension entries that follow it, not just these 20 bytes.
  UINT32 ExtHeaderSize;
} EFI_FIRMWARE_VOLUME_EXT_HEADER;

// The file systems a volume of firmware files may declare.
#define EFI_FIRMWARE_FILE_SYSTEM2_GUID \
  {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}}
// The variant that permits files with the large header; a volume declaring the older one is
// limited to 24-bit file sizes.
#define EFI_FIRMWARE_FILE_SYSTEM3_GUID \
  {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}}

// ---- Firmware file ------------------------------------------------------------

typedef union {
  // Header is an 8-bit sum over the file header, computed with File and State taken as zero, so
  // that later state changes do not invalidate it.
  struct {
    UINT8 Header;
    UINT8 File;
  } Checksum;
  UINT16 Checksum16;
} EFI_FFS_INTEGRITY_CHECK;

typedef struct {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  // Little-endian and counting the header: 34 12 00 is 0x1234 bytes in all.
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
} EFI_FFS_FILE_HEADER;

// The first 24 bytes match the short header, so a reader can test Attributes before it knows which
// of the two it has.
typedef struct {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];  // 0 when ExtendedSize holds the size
  EFI_FFS_FILE_STATE State;
  UINT64 ExtendedSize;
} EFI_FFS_FILE_HEADER2;

// A wildcard for searches, not a type that a stored file carries.
#define EFI_FV_FILETYPE_ALL 0x00
#define EFI_FV_FILETYPE_RAW 0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03
#define EFI_FV_FILETYPE_PEI_CORE 0x04
#define EFI_FV_FILETYPE_DXE_CORE 0x05
#define EFI_FV_FILETYPE_PEIM 0x06
#define EFI_FV_FILETYPE_DRIVER 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08
#define EFI_FV_FILETYPE_APPLICATION 0x09
#define EFI_FV_FILETYPE_MM 0x0A
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0B
#define EFI_FV_FILETYPE_COMBINED_MM_DXE 0x0C
#define EFI_FV_FILETYPE_MM_CORE 0x0D
#define EFI_FV_FILETYPE_MM_STANDALONE 0x0E
#define EFI_FV_FILETYPE_MM_CORE_STANDALONE 0x0F
// Filler that takes up a gap between files, for instance to bring the next file's data to its
// alignment.
#define EFI_FV_FILETYPE_FFS_PAD 0xF0

// Says that the file has the 32-byte header and its size is in ExtendedSize.
#define FFS_ATTRIB_LARGE_FILE 0x01
// Selects a second table for the three alignment bits, running from 128 KiB to 16 MiB.
#define FFS_ATTRIB_DATA_ALIGNMENT_2 0x02
#define FFS_ATTRIB_FIXED 0x04
// Bits 3 to 5 hold a table index, not an exponent: 0 to 7 mean 1, 16, 128, 512, 1 KiB, 4 KiB, 32
// KiB and 64 KiB. So 0x18 is index 3, 512 bytes.
#define FFS_ATTRIB_DATA_ALIGNMENT 0x38
// When set, the File checksum byte covers the data; when clear, it holds the fixed value below.
#define FFS_ATTRIB_CHECKSUM 0x40

// The file checksum byte of a file whose data is not summed.
#define FFS_FIXED_CHECKSUM 0xAA

// State bits, set in this order over the file's life. With erase polarity
// 1 a set bit is stored as 0.
#define EFI_FILE_HEADER_CONSTRUCTION 0x01
#define EFI_FILE_HEADER_VALID 0x02
// A completely written file has the first three bits set, 0x07, which is stored as 0xF8 under
// erase polarity 1. Each step flips bits away from the erased value only, so flash takes it
// without an erase.
#define EFI_FILE_DATA_VALID 0x04
// The file still counts as valid in this state, so an interrupted update leaves the old copy
// usable.
#define EFI_FILE_MARKED_FOR_UPDATE 0x08
#define EFI_FILE_DELETED 0x10
#define EFI_FILE_HEADER_INVALID 0x20

#define MAX_FFS_SIZE 0x1000000u  // a size that does not fit Size[3] needs HEADER2

// ---- Sections -------------------------------------------------------------------

typedef struct {
  // Counts the header but not the padding that brings the next section to a 4-byte boundary.
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
} EFI_COMMON_SECTION_HEADER;

typedef struct {
  UINT8 Size[3];  // 0xFFFFFF when ExtendedSize holds the size
  EFI_SECTION_TYPE Type;
  UINT32 ExtendedSize;
} EFI_COMMON_SECTION_HEADER2;

#define MAX_SECTION_SIZE 0x1000000u

typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  // From the start of the section to its data. Anything between the fixed fields and this offset
  // belongs to the format the GUID names.
  UINT16 DataOffset;
  UINT16 Attributes;
} EFI_GUID_DEFINED_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
} EFI_GUID_DEFINED_SECTION2;

// The data cannot be read as sections until the GUID's decoder has run, as with compressed
// contents.
#define EFI_GUIDED_SECTION_PROCESSING_REQUIRED 0x01
#define EFI_GUIDED_SECTION_AUTH_STATUS_VALID 0x02

// Packed because the compressed data starts right after CompressionType, at offset 9; natural
// alignment would round the size up to 12.
typedef struct __attribute__((packed)) {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
} EFI_COMPRESSION_SECTION;

#define EFI_NOT_COMPRESSED 0x00
#define EFI_STANDARD_COMPRESSION 0x01

typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT16 BuildNumber;
  // CHAR16 VersionString[], null-terminated
} EFI_VERSION_SECTION;

// Encapsulation sections.
#define EFI_SECTION_COMPRESSION 0x01
#define EFI_SECTION_GUID_DEFINED 0x02
#define EFI_SECTION_DISPOSABLE 0x03
// Leaf sections.
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_PIC 0x11
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_DXE_DEPEX 0x13
#define EFI_SECTION_VERSION 0x14
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_COMPATIBILITY16 0x16
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18
#define EFI_SECTION_RAW 0x19
#define EFI_SECTION_PEI_DEPEX 0x1B
#define EFI_SECTION_MM_DEPEX 0x1C

// ---- Dependency expressions -----------------------------------------------------

#define EFI_DEP_BEFORE 0x00
#define EFI_DEP_AFTER 0x01
// Expressions run on a stack. PUSH is followed by a 16-byte GUID and pushes whether that interface
// is installed; AND and OR pop two values, and END yields the top. PUSH a, PUSH b, AND, END takes
// 17 + 17 + 1 + 1 = 36 bytes.
#define EFI_DEP_PUSH 0x02
#define EFI_DEP_AND 0x03
#define EFI_DEP_OR 0x04
#define EFI_DEP_NOT 0x05
#define EFI_DEP_TRUE 0x06
#define EFI_DEP_FALSE 0x07
#define EFI_DEP_END 0x08
#define EFI_DEP_SOR 0x09

// ---- Layouts ---------------------------------------------------------------------

static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID");
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8, "EFI_FV_BLOCK_MAP_ENTRY");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 0x10, "FileSystemGuid");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20, "FvLength");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28, "Signature");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 0x2C, "Attributes");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30, "HeaderLength");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 0x32, "Checksum");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 0x34, "ExtHeaderOffset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 0x37, "Revision");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 0x38, "BlockMap");
// Includes the one declared block map entry: 0x38 + 8.
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 0x40, "EFI_FIRMWARE_VOLUME_HEADER");
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20, "EFI_FIRMWARE_VOLUME_EXT_HEADER");
static_assert(offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) == 16, "IntegrityCheck");
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 18, "Type");
static_assert(offsetof(EFI_FFS_FILE_HEADER, Attributes) == 19, "Attributes");
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 20, "Size");
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 23, "State");
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24, "EFI_FFS_FILE_HEADER");
static_assert(offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize) == 24, "ExtendedSize");
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32, "EFI_FFS_FILE_HEADER2");
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4, "EFI_COMMON_SECTION_HEADER");
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8, "EFI_COMMON_SECTION_HEADER2");
static_assert(offsetof(EFI_GUID_DEFINED_SECTION, DataOffset) == 20, "DataOffset");
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24, "EFI_GUID_DEFINED_SECTION");
static_assert(offsetof(EFI_GUID_DEFINED_SECTION2, DataOffset) == 24, "DataOffset (2)");
static_assert(sizeof(EFI_GUID_DEFINED_SECTION2) == 28, "EFI_GUID_DEFINED_SECTION2");
static_assert(sizeof(EFI_VERSION_SECTION) == 6, "EFI_VERSION_SECTION");
static_assert(sizeof(EFI_COMPRESSION_SECTION) == 9, "EFI_COMPRESSION_SECTION");

#endif  // FIRMWARE_VOLUME_PI_FIRMWARE_VOLUME_H_
