// The firmware image format: header copies, the two XOR checksum rules,
// version texts and the debug dumps.

#include "image/rom_format.h"

#include <cstdio>
#include <cstring>

#include "image/rom_xor_loop.h"
#include "log/logger.h"

namespace {

// On x86-64 hosts (tests, tools, benchmarks) an AVX2 copy is chosen at load
// time when the CPU has it; the baseline there has only 16-byte vectors. The
// device runs the same loop built for its own target.
#if defined(__x86_64__) && !defined(__AVX2__)
#define ROM_XOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ROM_XOR_CLONES
#endif

ROM_XOR_CLONES uint32_t xor_words(const uint8_t *start, uint64_t byte_count) {
    return rom_xor_words_loop(start, byte_count);
}

using ull = unsigned long long;

// The error line of rom_dump_image that ends it: what would be read, from
// where, and the image's length.
void log_past_end(const char *what, uint64_t offset, uint64_t count, size_t length) {
    log_error("rom dump stopped: %s at offset 0x%llx (0x%llx bytes) reaches past the end of the image (0x%llx bytes)\n",
              what, static_cast<ull>(offset), static_cast<ull>(count), static_cast<ull>(length));
}

// The same for a range the dump only leaves unchecked before walking on.
void log_unchecked_past_end(const char *what, uint64_t offset, uint64_t count, size_t length) {
    log_error(
        "rom dump: %s at offset 0x%llx (0x%llx bytes) reaches past the end of the image (0x%llx bytes), "
        "not checked\n",
        what, static_cast<ull>(offset), static_cast<ull>(count), static_cast<ull>(length));
}

const char *outcome_text(bool ok) { return ok ? "ok" : "MISMATCH"; }

}  // namespace

uint64_t rom_header_bytes(const uint8_t *image, size_t length) {
    if (image == nullptr || !rom_range_inside(0, 8, length)) {
        return ROM_HEADER_BYTES;
    }
    const uint32_t size_field = rom_word_at(image, 4);
    return size_field < ROM_HEADER_SCRAMBLED_SIZE ? static_cast<uint64_t>(size_field) + 12 : ROM_HEADER_BYTES;
}

RomHeader rom_header_read(const uint8_t *image, size_t length) {
    RomHeader header{};
    if (image != nullptr) {
        const size_t count = length < sizeof header ? length : sizeof header;
        std::memcpy(&header, image, count);
    }
    return header;
}

PartitionHeader partition_header_read(const uint8_t *image, size_t length, uint64_t offset) {
    PartitionHeader header{};
    if (image != nullptr && offset < length) {
        const uint64_t available = length - offset;
        const size_t count = available < sizeof header ? static_cast<size_t>(available) : sizeof header;
        std::memcpy(&header, image + offset, count);
    }
    return header;
}

void rom_header_dump(const RomHeader &header) {
    log_debug("\nmagic_num: %x\n", header.magic_num);
    log_debug("rom_header_size: %x\n", header.rom_header_size);
    log_debug("rom_header_checksum: %x\n", header.rom_header_checksum);
    log_debug("rom_type: %x\n", header.rom_type);
    log_debug("process_type: %x\n", header.process_type);
    log_debug("partition_num: %x\n", header.partition_num);
    log_debug("device_id: %x\n", header.device_id);
    log_debug("oem_id: %x\n", header.oem_id);
    log_debug("rom_version: %x\n", header.rom_version);
    log_debug("mid_version: %x\n", header.mid_version);
    log_debug("sw_protect: %x\n", header.sw_protect);
    log_debug("rom_size: %x\n", header.rom_size);
    log_debug("rom_checksum: %x\n\n", header.rom_checksum);
    log_debug("encrypt_type: 0x%x\n\n", header.encrypt_type);
}

void partition_header_dump(const PartitionHeader &header) {
    log_debug("\nmagic_num: %x\n", header.magic_num);
    log_debug("partition_header_size: %x\n", header.partition_header_size);
    log_debug("partition_header_checksum: %x\n", header.partition_header_checksum);
    log_debug("partition_type: %x\n", header.partition_type);
    log_debug("process_type: %x\n", header.process_type);
    log_debug("partition_data_type: %x\n", header.partition_data_type);
    log_debug("partition_id: %x\n", header.partition_id);
    log_debug("partition_version: %x\n", header.partition_version);
    log_debug("partition_size: %x\n", header.partition_size);
    log_debug("partition_checksum: %x\n", header.partition_checksum);
    log_debug("partition_offset: %x\n\n\n", header.partition_offset);
}

bool rom_header_checksum_ok(const uint8_t *header, size_t available) {
    // The smallest covered extent is 12 bytes (S below 4), so fewer than 12
    // available bytes cannot pass, and the size word is read only when present.
    if (header == nullptr || available < 12) {
        return false;
    }
    const uint64_t extent = rom_header_checksum_extent(rom_word_at(header, 4));
    if (extent > available) {
        return false;
    }
    // The words from 8 up to and including the last one XOR to zero exactly
    // when the last one equals the XOR of those before it.
    return xor_words(header + 8, extent - 8) == 0;
}

uint32_t rom_xor_words(const uint8_t *start, uint32_t length) {
    if (start == nullptr) {
        return 0;
    }
    return xor_words(start, length);
}

void rom_version_text(uint32_t version, char *out, size_t out_size) {
    if (out == nullptr || out_size == 0) {
        return;
    }
    std::snprintf(out, out_size, "%d.%d.%d.%d", static_cast<int>(version >> 24),
                  static_cast<int>((version >> 16) & 0xFF), static_cast<int>((version >> 8) & 0xFF),
                  static_cast<int>(version & 0xFF));
}

void rom_dump_image(const uint8_t *image, size_t length) {
    if (image == nullptr) {
        length = 0;
    }
    if (!rom_range_inside(0, 4, length)) {
        log_past_end("first word", 0, 4, length);
        return;
    }
    const uint32_t first_word = rom_word_at(image, 0);
    log_debug("rom--------:0x%x\n", first_word);
    if (first_word != RROM_MAGIC) {
        log_error("UPD_MSG_ARG_ADDR_ERR\n");
        return;
    }
    // A plain-form header is S + 12 bytes; its record's fields past the end
    // of a shorter image read as 0.
    const uint64_t header_bytes = rom_header_bytes(image, length);
    if (!rom_range_inside(0, header_bytes, length)) {
        log_past_end("rom header", 0, header_bytes, length);
        return;
    }
    const RomHeader header = rom_header_read(image, length);
    rom_header_dump(header);

    // Rule 1 over the stored header.
    const uint64_t header_extent = rom_header_checksum_extent(header.rom_header_size);
    if (!rom_range_inside(0, header_extent, length)) {
        log_past_end("rom header checksum range", 0, header_extent, length);
        return;
    }
    log_debug("rom header checksum over 0x8..0x%llx: %s\n", static_cast<ull>(header_extent),
              outcome_text(rom_header_checksum_ok(image, length)));

    // Rule 2 over the data region that follows the header. The region runs
    // to the image's last byte, so in a cut image it always reaches past the
    // end: that is reported, and the walk still shows what is there.
    const uint64_t data_start = static_cast<uint64_t>(header.rom_header_size) + 12;
    if (!rom_range_inside(data_start, header.rom_size, length)) {
        log_unchecked_past_end("rom data", data_start, header.rom_size, length);
    } else {
        const uint32_t rom_sum = xor_words(image + data_start, header.rom_size);
        log_debug("rom data checksum at 0x%llx len:%x cal:%x stored:%x: %s\n", static_cast<ull>(data_start),
                  header.rom_size, rom_sum, header.rom_checksum, outcome_text(rom_sum == header.rom_checksum));
    }

    const uint32_t count = header.partition_num < MAX_PARTITIONS ? header.partition_num : MAX_PARTITIONS;
    if (header.partition_num > MAX_PARTITIONS) {
        log_debug("partition_num %u is above %d: walking the first %d\n", header.partition_num, MAX_PARTITIONS,
                  MAX_PARTITIONS);
    }
    uint64_t offset = data_start;
    char what[64];
    for (uint32_t i = 0; i < count; ++i) {
        if (!rom_range_inside(offset, PARTITION_HEADER_BYTES, length)) {
            std::snprintf(what, sizeof what, "partition %u header", i);
            log_past_end(what, offset, PARTITION_HEADER_BYTES, length);
            return;
        }
        const PartitionHeader part = partition_header_read(image, length, offset);
        log_debug("partition %u header at 0x%llx\n", i, static_cast<ull>(offset));
        partition_header_dump(part);
        if (part.magic_num != RPAT_MAGIC) {
            log_debug("partition %u magic_num %x is not %x\n", i, part.magic_num, RPAT_MAGIC);
        }

        const uint64_t part_extent = rom_header_checksum_extent(part.partition_header_size);
        if (!rom_range_inside(offset, part_extent, length)) {
            std::snprintf(what, sizeof what, "partition %u header checksum range", i);
            log_past_end(what, offset, part_extent, length);
            return;
        }
        log_debug("partition %u header checksum: %s\n", i,
                  outcome_text(rom_header_checksum_ok(image + offset, static_cast<size_t>(length - offset))));

        if (!rom_range_inside(part.partition_offset, part.partition_size, length)) {
            std::snprintf(what, sizeof what, "partition %u data", i);
            log_past_end(what, part.partition_offset, part.partition_size, length);
            return;
        }
        const uint32_t part_sum = xor_words(image + part.partition_offset, part.partition_size);
        log_debug("partition %u data checksum cal:%x stored:%x: %s\n", i, part_sum, part.partition_checksum,
                  outcome_text(part_sum == part.partition_checksum));

        offset += static_cast<uint64_t>(part.partition_header_size) + 12;
    }
}
