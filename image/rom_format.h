// The firmware image ("ROM") format: the header records, the magics, the two
// XOR checksum rules, version texts and the debug dumps.
//
// Every function that reads image bytes takes the image's extent (first byte
// and length) and never reads outside it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "the image's words are read in host byte order");

constexpr uint32_t RROM_MAGIC = 0x52524F4D;  // "MORR" in the image
constexpr uint32_t RPAT_MAGIC = 0x52504154;  // "TAPR" in the image
constexpr int MAX_PARTITIONS = 14;
constexpr uint32_t ROM_HEADER_BYTES = 140;
constexpr uint32_t PARTITION_HEADER_BYTES = 44;
// rom_header_size at and above which the header is of the scrambled form.
constexpr uint32_t ROM_HEADER_SCRAMBLED_SIZE = 128;

// Offsets in the ROM header of the words that the scrambled form stores
// plain, of their scrambled partners, of the rotation count, and where the
// scrambled span starts.
constexpr size_t ROM_OFFSET_PARTITION_NUM = 20;
constexpr size_t ROM_OFFSET_ROM_SIZE = 36;
constexpr size_t ROM_OFFSET_ROM_CHECKSUM = 40;
constexpr size_t ROM_OFFSET_PARTITION_NUM_MIRROR = 108;
constexpr size_t ROM_OFFSET_ROM_CHECKSUM_MIRROR = 112;
constexpr size_t ROM_OFFSET_ROM_SIZE_MIRROR = 116;
constexpr size_t ROM_OFFSET_HEADER_ROTATE = 124;
constexpr size_t ROM_SCRAMBLE_SPAN_START = 12;

// The first 140 bytes of an image, as the upgrader holds them.
struct RomHeader {
    uint32_t magic_num;             // 0
    uint32_t rom_header_size;       // 4: S, header length minus 12
    uint32_t rom_header_checksum;   // 8
    uint32_t rom_type;              // 12
    uint32_t process_type;          // 16: 1 = forced upgrade
    uint32_t partition_num;         // 20 (stored plain)
    uint32_t device_id;             // 24
    uint32_t oem_id;                // 28
    uint32_t rom_version;           // 32
    uint32_t rom_size;              // 36 (stored plain)
    uint32_t rom_checksum;          // 40 (stored plain)
    uint32_t reserved_44[4];        // 44..59
    uint32_t mid_version;           // 60
    uint32_t sw_protect;            // 64
    uint32_t mcu_flags;             // 68: 0x20 = not for MCU type 1
    uint32_t flags2;                // 72: bit 0 = security-to-unsecurity image
    uint32_t reserved_76[7];        // 76..103
    uint32_t magic_num2;            // 104
    uint32_t partition_num_mirror;  // 108
    uint32_t rom_checksum_mirror;   // 112
    uint32_t rom_size_mirror;       // 116
    uint32_t encrypt_type;          // 120: 1 = partition prefixes encrypted
    uint8_t header_rotate;          // 124
    uint8_t reserved_125[15];       // 125..139
};
static_assert(sizeof(RomHeader) == ROM_HEADER_BYTES);

// One partition header, 44 bytes, never scrambled.
struct PartitionHeader {
    uint32_t magic_num;                  // 0
    uint32_t partition_header_size;      // 4: P, header length minus 12
    uint32_t partition_header_checksum;  // 8
    uint32_t partition_type;             // 12
    uint32_t process_type;               // 16
    uint32_t partition_data_type;        // 20
    uint32_t partition_id;               // 24
    uint32_t partition_version;          // 28
    uint32_t partition_size;             // 32
    uint32_t partition_checksum;         // 36
    uint32_t partition_offset;           // 40
};
static_assert(sizeof(PartitionHeader) == PARTITION_HEADER_BYTES);

// Reads the little-endian word at offset; the caller guarantees offset + 4 <= length.
inline uint32_t rom_word_at(const uint8_t *image, uint64_t offset) {
    uint32_t word;
    __builtin_memcpy(&word, image + offset, sizeof word);
    return word;
}

// True when [offset, offset + count) lies inside an image of `length` bytes.
// Computed in 64 bits so that no field value can wrap it.
constexpr bool rom_range_inside(uint64_t offset, uint64_t count, uint64_t length) {
    return offset <= length && count <= length - offset;
}

// How many bytes from the image's start the ROM header needs: S + 12 for
// the plain form (S below 128, fewer than 140), else the 140 bytes of the
// record (a longer scrambled header is bounded by its checksum span); 140
// while S itself is not inside the image.
uint64_t rom_header_bytes(const uint8_t *image, size_t length);

// Copies the first 140 bytes (or fewer, when the image is shorter) into a
// zeroed record. No descrambling.
RomHeader rom_header_read(const uint8_t *image, size_t length);
// Copies the 44 bytes at offset (or the part inside the image) into a zeroed record.
PartitionHeader partition_header_read(const uint8_t *image, size_t length, uint64_t offset);

void rom_header_dump(const RomHeader &header);
void partition_header_dump(const PartitionHeader &header);

// Rule 1 covers the words from offset 8 to 4*floor(S/4)+8 of a header whose
// size field is S: this many bytes from the header's first byte.
constexpr uint64_t rom_header_checksum_extent(uint32_t size_field) {
    return 4 * (static_cast<uint64_t>(size_field) / 4) + 12;
}
// Rule 1 over a stored ROM or partition header starting at `header`, of
// which `available` bytes lie inside the image. False also when the covered
// words reach past `available` (or when fewer than 8 bytes are available).
bool rom_header_checksum_ok(const uint8_t *header, size_t available);

// Rule 2: XOR of the floor(length/4) words from start (unaligned start allowed).
uint32_t rom_xor_words(const uint8_t *start, uint32_t length);

// "%d.%d.%d.%d", most significant byte first; `out` holds at least 16 chars.
constexpr size_t ROM_VERSION_TEXT_SIZE = 16;
void rom_version_text(uint32_t version, char *out, size_t out_size);

// Logs the header, every partition header and the checksum outcomes of an
// image of `length` bytes. A ROM data region reaching past the end gets an
// error line and is left unchecked (a cut download); the walk of the
// partition headers then stops with an error line at the first header,
// checksummed range or data range that reaches past the end.
void rom_dump_image(const uint8_t *image, size_t length);
