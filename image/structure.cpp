// Structural checks of an image, from its bytes and extent alone.

#include "image/structure.h"

#include "image/cipher.h"
#include "image/result_codes.h"
#include "log/logger.h"

namespace {

using ull = unsigned long long;

// Addresses are logged as 32-bit numbers; computed as integers so that an
// offset beyond the image never forms an out-of-range pointer.
unsigned address_of(const uint8_t *image, uint64_t offset) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(image) + static_cast<uintptr_t>(offset));
}

// The refusal of a check whose bytes lie (partly) beyond the image's end.
int refuse_short(int code, const char *what, uint64_t offset, uint64_t count, size_t size) {
    log_error("image too short: %s at 0x%llx needs 0x%llx bytes, image holds 0x%llx\n", what, static_cast<ull>(offset),
              static_cast<ull>(count), static_cast<ull>(size));
    print_upd_msg(code);
    return code;
}

int fail(int code) {
    print_upd_msg(code);
    return code;
}

// The word at offset when it lies inside the image, else 0 (debug output only).
uint32_t word_or_zero(const uint8_t *image, size_t size, int64_t offset) {
    if (offset < 0 || !rom_range_inside(static_cast<uint64_t>(offset), 4, size)) {
        return 0;
    }
    return rom_word_at(image, static_cast<uint64_t>(offset));
}

// Rule 2 over a range already known to lie inside the image. rom_xor_words
// takes a 32-bit length, which every partition_size and rom_size is.
uint32_t data_xor(const uint8_t *image, uint64_t offset, uint32_t length) {
    return rom_xor_words(image + offset, length);
}

}  // namespace

int rom_check_first_magic(const uint8_t *image, size_t size) {
    if (!rom_range_inside(0, 4, size)) {
        return refuse_short(UPD_MSG_ARG_ADDR_ERR, "rom magic", 0, 4, size);
    }
    const uint32_t magic = rom_word_at(image, 0);
    log_debug("rom--------:0x%x\n", magic);
    if (magic != RROM_MAGIC) {
        log_error("UPD_MSG_ARG_ADDR_ERR\n");
        return UPD_MSG_ARG_ADDR_ERR;
    }
    return UPD_MSG_OK;
}

int rom_check_stored_header(const uint8_t *image, size_t size, RomHeader &header) {
    if (image == nullptr) {
        return UPD_MSG_INVALID_ARG;
    }
    int rc = rom_check_first_magic(image, size);
    if (rc != UPD_MSG_OK) {
        return rc;
    }

    // A plain-form header (S below 128) is S + 12 bytes and may end before
    // the record's 140: the record's words past the end of such an image
    // read as 0. The scrambled form needs all 140.
    header = RomHeader{};
    const uint64_t header_bytes = rom_header_bytes(image, size);
    if (!rom_range_inside(0, header_bytes, size)) {
        return refuse_short(UPD_MSG_ROM_HEADER_CHECKSUM_ERR, "rom header", 0, header_bytes, size);
    }
    header = rom_header_read(image, size);

    const uint32_t header_size = header.rom_header_size;
    if (header_size >= ROM_HEADER_SCRAMBLED_SIZE && !rom_header_scramble_supported(header_size)) {
        // The span would cover its own rotation count or run past the copy.
        log_error("scrambled rom header size %u not supported\n", header_size);
        return fail(UPD_MSG_ROM_HEADER_CHECKSUM_ERR);
    }
    rom_header_descramble_copy(header);
    rom_header_dump(header);
    g_encrypt_type = header.encrypt_type;

    if (header_size >= ROM_HEADER_SCRAMBLED_SIZE && header.magic_num2 != RROM_MAGIC) {
        log_error("UPD_MSG_ROM_HEADER_RROM_ERR\n");
        return UPD_MSG_ROM_HEADER_RROM_ERR;
    }
    if (header.partition_num > static_cast<uint32_t>(MAX_PARTITIONS)) {
        log_error("UPD_MSG_PART_NUM_ERR\n");
        return UPD_MSG_PART_NUM_ERR;
    }
    if ((header.flags2 & 1) != 0) {
        return fail(UPD_MSG_NO_SUPPORT_SECURITY_TO_UNSECURITY);
    }
    log_debug("%s [%s-%d]: flags2 = %x", "upgrader", "rom_header_check", 531, header.flags2);
    log_debug("\npaddr:%x pdat:%x\n", address_of(image, 0), address_of(image, 0));

    // Header checksum over the stored (scrambled) bytes, S from the image.
    const uint32_t stored_size = rom_word_at(image, 4);
    log_debug("len:%x\n", stored_size / 4 + 1);
    const uint64_t span = rom_header_checksum_extent(stored_size);
    if (!rom_range_inside(0, span, size)) {
        return refuse_short(UPD_MSG_ROM_HEADER_CHECKSUM_ERR, "rom header checksum span", 0, span, size);
    }
    if (!rom_header_checksum_ok(image, size)) {
        return fail(UPD_MSG_ROM_HEADER_CHECKSUM_ERR);
    }

    // ROM data checksum over the rom_size bytes after the header.
    const uint64_t data_offset = static_cast<uint64_t>(stored_size) + 12;
    const uint32_t rom_size = header.rom_size;
    if (!rom_range_inside(data_offset, rom_size, size)) {
        return refuse_short(UPD_MSG_ROM_CHECKSUM_ERR, "rom data", data_offset, rom_size, size);
    }
    const uint32_t words = rom_size / 4;
    log_debug("\npdat:%x len:%x\n", address_of(image, data_offset), words);
    const uint32_t checksum = data_xor(image, data_offset, rom_size);
    const int64_t last = static_cast<int64_t>(data_offset) + 4 * (static_cast<int64_t>(words) - 1);
    log_debug("last dat:%x %x\n", word_or_zero(image, size, last), word_or_zero(image, size, last - 4));
    if (checksum != header.rom_checksum) {
        return fail(UPD_MSG_ROM_CHECKSUM_ERR);
    }
    return UPD_MSG_OK;
}

int rom_check_partition_header(const uint8_t *image, size_t size, uint64_t offset, PartitionHeader &partition) {
    partition = PartitionHeader{};
    if (image == nullptr) {
        return UPD_MSG_INVALID_ARG;
    }
    if (!rom_range_inside(offset, PARTITION_HEADER_BYTES, size)) {
        return refuse_short(UPD_MSG_PART_HEADER_RPAT_ERR, "partition header", offset, PARTITION_HEADER_BYTES, size);
    }
    partition = partition_header_read(image, size, offset);
    partition_header_dump(partition);
    log_debug("ppartition_addr:%x ppart_data_addr:%x\n", address_of(image, offset),
              address_of(image, partition.partition_offset));

    if (rom_word_at(image, offset) != RPAT_MAGIC) {
        return fail(UPD_MSG_PART_HEADER_RPAT_ERR);
    }
    const uint64_t span = rom_header_checksum_extent(partition.partition_header_size);
    if (!rom_range_inside(offset, span, size)) {
        return refuse_short(UPD_MSG_PART_HEADER_CHECKSUM_ERR, "partition header checksum span", offset, span, size);
    }
    if (!rom_header_checksum_ok(image + offset, size - offset)) {
        return fail(UPD_MSG_PART_HEADER_CHECKSUM_ERR);
    }

    const uint64_t data_offset = partition.partition_offset;
    if (!rom_range_inside(data_offset, partition.partition_size, size)) {
        return refuse_short(UPD_MSG_PART_CHECKSUM_ERR, "partition data", data_offset, partition.partition_size, size);
    }
    log_debug("ppart_dat:%x :%x\n", address_of(image, data_offset),
              word_or_zero(image, size, static_cast<int64_t>(data_offset)));
    const uint32_t checksum = data_xor(image, data_offset, partition.partition_size);
    if (checksum != partition.partition_checksum) {
        log_error("partition_checksum_cal:%x checksum:%x\n", checksum, partition.partition_checksum);
        return fail(UPD_MSG_PART_CHECKSUM_ERR);
    }
    return UPD_MSG_OK;
}

int rom_partition_id_type_check(const PartitionHeader &partition) {
    const uint32_t id = partition.partition_id;
    if (id > 254) {
        return UPD_MSG_OK;
    }
    if (id >= static_cast<uint32_t>(MAX_PARTITIONS)) {
        return UPD_MSG_PARTITION_ID_ERROR;
    }
    if (partition.partition_type != 0) {
        return UPD_MSG_PARTITION_TYPE_ERROR;
    }
    return UPD_MSG_OK;
}

int rom_verify_partitions(const uint8_t *image, size_t size, const RomHeader &header) {
    uint64_t offset = static_cast<uint64_t>(header.rom_header_size) + 12;
    for (uint32_t i = 0; i < header.partition_num; ++i) {
        PartitionHeader partition;
        int rc = rom_check_partition_header(image, size, offset, partition);
        if (rc != UPD_MSG_OK) {
            return rc;
        }
        rc = rom_partition_id_type_check(partition);
        if (rc != UPD_MSG_OK) {
            return fail(rc);
        }
        offset = rom_next_partition_offset(offset, partition);
    }
    return UPD_MSG_OK;
}

int rom_verify_structure(const uint8_t *image, size_t size) {
    RomHeader header;
    const int rc = rom_check_stored_header(image, size, header);
    if (rc != UPD_MSG_OK) {
        return rc;
    }
    return rom_verify_partitions(image, size, header);
}
