// The structural checks of an image: everything about an image that can be
// decided from its bytes and its extent alone, without the device. The
// validation runs them between its device checks; the host tool and the
// fuzz target run them on their own.
//
// Every function reads only inside [image, image + size) and refuses an
// image whose fields name bytes beyond its end with an error line
// "image too short: ..." and the code of the check that could not be made.
// Refusals log their code's text like the validation does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/rom_format.h"

// The first magic: logs "rom--------:0x%x\n" and refuses a word other than
// RROM_MAGIC (or an image under 4 bytes) with -100. 0 when accepted.
int rom_check_first_magic(const uint8_t *image, size_t size);

// The ROM header: first magic, the 140-byte copy into `header` (cleared
// first; a plain-form header of S + 12 bytes may end the image earlier, the
// copy's words past the end then read 0) and its descrambling and dump, g_encrypt_type, magic_num2,
// partition_num, flags2, the header checksum and the ROM data checksum, in
// this order. 0, or the refusal (-100, -99, -98, -97, -79, -71, -1 for a
// null image). `header` holds the descrambled copy once the magic passed.
int rom_check_stored_header(const uint8_t *image, size_t size, RomHeader &header);

// One partition header at `offset`: copy into `partition` and dump, its
// magic, its header checksum, its data range and data checksum. 0, or the
// refusal (-93, -92, -91). `partition` is left cleared when its 44 bytes are
// not inside the image.
int rom_check_partition_header(const uint8_t *image, size_t size, uint64_t offset, PartitionHeader &partition);

// Where the partition header after the one at `offset` starts.
constexpr uint64_t rom_next_partition_offset(uint64_t offset, const PartitionHeader &partition) {
    return offset + static_cast<uint64_t>(partition.partition_header_size) + 12;
}

// The rules of the partition plan that need no device, without a log line:
// -90 for a partition_id from 14 to 254, -89 for a flash partition (id 0..13)
// whose type is not 0, else 0 (special partitions included).
int rom_partition_id_type_check(const PartitionHeader &partition);

// Every partition header of an accepted ROM header (`header` as
// rom_check_stored_header left it), with its data and its id/type rules.
// 0, or the first refusal (its text logged).
int rom_verify_partitions(const uint8_t *image, size_t size, const RomHeader &header);

// All structural checks in the validation's order: the ROM header, then
// every partition header with its data and its id/type rules. 0 when the
// image is sound, or the first refusal (its text logged).
int rom_verify_structure(const uint8_t *image, size_t size);
