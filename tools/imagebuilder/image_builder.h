// Writes firmware images for tests and tools: a ROM header, partition
// headers and partition data, with every offset and checksum computed, and
// with every field open to a test that wants a broken image.
//
// Build order (each step sees the result of the ones before):
//   1. header and partition header fields are laid out, partition data placed;
//   2. partition data steps run on each partition's data (e.g. prefix encryption);
//   3. partition checksums (rule 2, over the stored data) and partition header
//      checksums (rule 1);
//   4. rom_size and the ROM data checksum (rule 2 over rom_size bytes from S + 12);
//   5. header steps run on the image (e.g. header scrambling);
//   6. the ROM header checksum (rule 1 over the stored, possibly scrambled, bytes).
// A field given as an override is written as given and never recomputed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "image/rom_format.h"

namespace imagebuilder {

using Bytes = std::vector<uint8_t>;

// Fields of the ROM header. Offsets 20, 36 and 40 and the three mirrors are
// written plain; a header step may scramble on top of them.
struct RomHeaderFields {
    uint32_t magic_num = RROM_MAGIC;
    uint32_t rom_header_size = 128;               // S: the header is S + 12 bytes
    std::optional<uint32_t> rom_header_checksum;  // default: rule 1, computed last
    uint32_t rom_type = 0;
    uint32_t process_type = 0;
    std::optional<uint32_t> partition_num;  // default: number of partitions
    uint32_t device_id = 213;
    uint32_t oem_id = 0;
    uint32_t rom_version = 0x01000000;
    std::optional<uint32_t> rom_size;      // default: from S + 12 to the end of the image
    std::optional<uint32_t> rom_checksum;  // default: rule 2 over the ROM data region
    uint32_t reserved_44[4] = {};
    uint32_t mid_version = 0;
    uint32_t sw_protect = 0;
    uint32_t mcu_flags = 0;
    uint32_t flags2 = 0;
    uint32_t reserved_76[7] = {};
    uint32_t magic_num2 = RROM_MAGIC;
    std::optional<uint32_t> partition_num_mirror;  // default: the partition_num written
    std::optional<uint32_t> rom_checksum_mirror;   // default: the rom_checksum written
    std::optional<uint32_t> rom_size_mirror;       // default: the rom_size written
    uint32_t encrypt_type = 0;
    uint8_t header_rotate = 0;
    uint8_t reserved_125[15] = {};
    // Bytes written from offset 140 on, inside a header longer than 140 bytes
    // (S > 128); the rest of such a header is zero.
    Bytes extra;
};

// One partition: its header fields and its data.
struct PartitionFields {
    uint32_t magic_num = RPAT_MAGIC;
    uint32_t partition_header_size = 32;                // P: the header is P + 12 bytes
    std::optional<uint32_t> partition_header_checksum;  // default: rule 1
    uint32_t partition_type = 0;
    uint32_t process_type = 0;
    uint32_t partition_data_type = 0;
    uint32_t partition_id = 0;
    uint32_t partition_version = 0;
    std::optional<uint32_t> partition_size;      // default: data.size()
    std::optional<uint32_t> partition_checksum;  // default: rule 2 over the stored data
    std::optional<uint32_t> partition_offset;    // default: where the builder placed the data
    Bytes data;
    // Bytes written from offset 44 of a header longer than 44 bytes (P > 32).
    Bytes extra;
};

// Where build() puts things, all offsets from the image's first byte.
struct ImageLayout {
    uint64_t header_bytes = 0;                // S + 12
    std::vector<uint64_t> partition_headers;  // offset of each partition header
    std::vector<uint64_t> partition_data;     // where each partition's data was placed
    uint64_t image_size = 0;
};

// A step on the image after the ROM data checksum and before the ROM header
// checksum; it may change the header bytes only.
using HeaderStep = std::function<void(Bytes &image)>;
// A step on one partition's stored data before its checksum is computed.
using DataStep = std::function<void(std::span<uint8_t> data, const PartitionFields &partition)>;

class ImageBuilder {
public:
    RomHeaderFields header;
    std::vector<PartitionFields> partitions;
    std::vector<HeaderStep> header_steps;
    std::vector<DataStep> data_steps;

    // Appends a partition and returns it for further edits.
    PartitionFields &add_partition(uint32_t id, Bytes data, uint32_t version = 0);

    // Offsets of the build: the partition headers one after another from
    // S + 12 (each P + 12 long), then the data of each partition in order,
    // each at a multiple of 4, starting at or after byte 140 and after the
    // last partition header's 44 bytes. S and P shape the layout: to make
    // them name bytes past the end, put_word them after build().
    //
    // Records that overlap (S below 128, P below 32) are written in the order
    // ROM header, partition headers, data; each owns the bytes up to the next
    // one, and its fields beyond them (checksums included) are not written.
    ImageLayout layout() const;

    // The finished image (see the build order above).
    Bytes build() const;
};

// The word at offset; throws std::out_of_range unless offset + 4 <= size.
uint32_t get_word(const Bytes &image, uint64_t offset);
// Writes the word at offset; throws std::out_of_range unless offset + 4 <= size.
void put_word(Bytes &image, uint64_t offset, uint32_t value);

// Rule 2: XOR of the floor(length / 4) words at offset (a plain reference
// loop, independent of the upgrader's). Throws when the range is outside.
uint32_t data_checksum(const Bytes &image, uint64_t offset, uint64_t length);
// Rule 1's value for the header at offset: the XOR of the floor(S / 4) words
// after its checksum word, S being the header's word at offset 4.
uint32_t header_checksum(const Bytes &image, uint64_t header_offset);

// Rewrites the header checksum (offset 8) of the ROM header or partition
// header at header_offset from its current bytes.
void fix_header_checksum(Bytes &image, uint64_t header_offset);
// Rewrites partition_checksum of the partition header at header_offset from
// the data its partition_offset and partition_size name.
void fix_partition_checksum(Bytes &image, uint64_t header_offset);
// Rewrites rom_checksum (offset 40) from the rom_size bytes at S + 12.
void fix_rom_checksum(Bytes &image);
// Recomputes every checksum from the stored fields, in build order: for each
// of the first min(partition_num, 14) partition headers (walked from S + 12
// by P + 12) its data checksum and header checksum, then rom_checksum, then
// the ROM header checksum. Header steps are not rerun, so rom_checksum_mirror
// keeps its value. Throws when a field names bytes outside the image.
void fix_checksums(Bytes &image);

// The three-partition sample image: flash partitions 2, 3 and 4 with
// 4096, 5003 and 3000 bytes of patterned data, versions 1.0.0.2, 1.0.0.3,
// 1.0.0.4, ROM version 2.0.0.0; headers at 140, 184 and 228.
ImageBuilder sample_builder();
Bytes sample_image();

// `count` bytes of a pattern that differs per seed and does not repeat
// every 4 bytes.
Bytes pattern_bytes(size_t count, uint32_t seed);

}  // namespace imagebuilder
