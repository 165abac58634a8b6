// Fuzz target: the structural checks of an image and its parse-and-dump, on
// an input of exactly the image's size. The logger stays closed, so its
// threshold of 0 lets no line out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "image/cipher.h"
#include "image/result_codes.h"
#include "image/rom_format.h"
#include "image/structure.h"

namespace {

bool known_refusal(int rc) {
    switch (rc) {
    case UPD_MSG_OK:
    case UPD_MSG_ARG_ADDR_ERR:
    case UPD_MSG_ROM_HEADER_RROM_ERR:
    case UPD_MSG_ROM_HEADER_CHECKSUM_ERR:
    case UPD_MSG_ROM_CHECKSUM_ERR:
    case UPD_MSG_PART_HEADER_RPAT_ERR:
    case UPD_MSG_PART_HEADER_CHECKSUM_ERR:
    case UPD_MSG_PART_CHECKSUM_ERR:
    case UPD_MSG_PARTITION_ID_ERROR:
    case UPD_MSG_PARTITION_TYPE_ERROR:
    case UPD_MSG_PART_NUM_ERR:
    case UPD_MSG_NO_SUPPORT_SECURITY_TO_UNSECURITY:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A heap block of exactly `size` bytes: one byte read past it is a report.
    std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
    if (size > 0) {
        std::memcpy(image.get(), data, size);
    }

    const int rc = rom_verify_structure(image.get(), size);
    if (!known_refusal(rc)) {
        __builtin_trap();
    }
    const bool magic = size >= 4 && rom_word_at(image.get(), 0) == RROM_MAGIC;
    if (!magic && rc != UPD_MSG_ARG_ADDR_ERR) {
        __builtin_trap();
    }
    // A sound image holds a whole header (140 bytes, or S + 12 in the plain
    // form) whose checksum holds.
    if (rc == UPD_MSG_OK &&
        (size < rom_header_bytes(image.get(), size) || !rom_header_checksum_ok(image.get(), size))) {
        __builtin_trap();
    }

    rom_dump_image(image.get(), size);
    g_encrypt_type = 0;
    return 0;
}
