/*
 * Restores the scrambled fields of an image header and decrypts the start of partition data, using
 * a table, key and IV compiled in from upgrader_secrets. Header work happens on a byte copy: three
 * mirror words are moved into the scrambled span, rom_descramble_header substitutes and rotates
 * it, the results move back to the mirrors, and the plain words return to their places. Partition
 * decryption is independent of this and takes its key from the caller.
 */
#include "image/cipher.h"

#include <algorithm>
#include <cstring>
#include <string.h>  // explicit_bzero

#include "image/aes128.h"
#include "log/logger.h"
#include "upgrader_secrets.h"

uint32_t g_encrypt_type = 0;

namespace {

static_assert(sizeof upgrader_secrets::kKeyText == 32);
static_assert(sizeof upgrader_secrets::kIv == AES128_BLOCK_BYTES);
static_assert(sizeof upgrader_secrets::kScrambleTable == 256);

constexpr size_t KEY_TEXT_KEY_OFFSET = 8;
static_assert(KEY_TEXT_KEY_OFFSET + AES128_KEY_BYTES <= sizeof upgrader_secrets::kKeyText);

// Both arguments are offsets into bytes, destination first as in memmove.
void move_word(uint8_t *bytes, size_t to, size_t from) { std::memmove(bytes + to, bytes + from, 4); }

}  // namespace

bool rom_header_scramble_supported(uint32_t rom_header_size) {
    return rom_header_size >= ROM_HEADER_SCRAMBLED_SIZE && rom_header_size <= ROM_HEADER_SCRAMBLE_MAX_SIZE;
}

int rom_descramble_header(const uint8_t *rotate_count, uint8_t *destination, int32_t length, const uint8_t *source) {
    if (length <= 0) {
        return 0;
    }
    const auto span = static_cast<size_t>(length);
    for (size_t i = 0; i < span; ++i) {
        // Each index is read before it is written, which is what allows source and destination to
        // be the same.
        destination[i] = upgrader_secrets::kScrambleTable[source[i]];
    }
    // The count is read once, after the substitution. The header procedure
    // only passes spans that do not hold the count byte.
    const size_t count = *rotate_count % span;
    // Byte number count comes to the front: a count of 2 turns a b c d e into c d e a b.
    std::rotate(destination, destination + count, destination + span);
    return 0;
}

void rom_header_descramble_copy(RomHeader &header) {
    const uint32_t size = header.rom_header_size;
    // Tested before the general range check, so that a plain-form header gives a warning and not
    // an error.
    if (size < ROM_HEADER_SCRAMBLED_SIZE) {
        log_warning("ignore aes decrypt, invalid rom header size %d.\n", static_cast<int>(size));
        return;
    }
    if (!rom_header_scramble_supported(size)) {
        // The span would hold the count byte or reach past the 140-byte copy.
        log_error("cannot descramble rom header, unsupported rom header size %u.\n", size);
        return;
    }

    uint8_t bytes[ROM_HEADER_BYTES];
    std::memcpy(bytes, &header, sizeof bytes);

    // Saved now because the mirrors are about to overwrite these three fields.
    uint8_t plain_partition_num[4];
    uint8_t plain_rom_size[4];
    uint8_t plain_rom_checksum[4];
    std::memcpy(plain_partition_num, bytes + ROM_OFFSET_PARTITION_NUM, 4);
    std::memcpy(plain_rom_size, bytes + ROM_OFFSET_ROM_SIZE, 4);
    std::memcpy(plain_rom_checksum, bytes + ROM_OFFSET_ROM_CHECKSUM, 4);

    // The mirrors hold the scrambled form of these fields. They must sit inside the span before it
    // is rotated, since their bytes may end up in other fields.
    move_word(bytes, ROM_OFFSET_PARTITION_NUM, ROM_OFFSET_PARTITION_NUM_MIRROR);
    move_word(bytes, ROM_OFFSET_ROM_CHECKSUM, ROM_OFFSET_ROM_CHECKSUM_MIRROR);
    move_word(bytes, ROM_OFFSET_ROM_SIZE, ROM_OFFSET_ROM_SIZE_MIRROR);

    uint8_t *span = bytes + ROM_SCRAMBLE_SPAN_START;
    // The span ends before offset size - 24, so its length is size - 36: 92 for 128 (offsets 12 to
    // 103), 112 for 148 (12 to 123).
    rom_descramble_header(bytes + ROM_OFFSET_HEADER_ROTATE, span, static_cast<int32_t>(size - 36), span);

    // The three slots now hold descrambled values, which have to be moved out before the saved
    // words overwrite them.
    move_word(bytes, ROM_OFFSET_PARTITION_NUM_MIRROR, ROM_OFFSET_PARTITION_NUM);
    move_word(bytes, ROM_OFFSET_ROM_CHECKSUM_MIRROR, ROM_OFFSET_ROM_CHECKSUM);
    move_word(bytes, ROM_OFFSET_ROM_SIZE_MIRROR, ROM_OFFSET_ROM_SIZE);

    std::memcpy(bytes + ROM_OFFSET_PARTITION_NUM, plain_partition_num, 4);
    std::memcpy(bytes + ROM_OFFSET_ROM_SIZE, plain_rom_size, 4);
    std::memcpy(bytes + ROM_OFFSET_ROM_CHECKSUM, plain_rom_checksum, 4);

    // The header is written only here, so the early returns leave it unchanged.
    std::memcpy(&header, bytes, sizeof bytes);
}

const uint8_t *cipher_builtin_key() { return upgrader_secrets::kKeyText + KEY_TEXT_KEY_OFFSET; }

void aes_decrypt_prefix(const uint8_t *key, uint8_t *data, uint32_t length) {
    if (key == nullptr || data == nullptr) {
        return;
    }
    uint8_t iv[AES128_BLOCK_BYTES];
    std::memcpy(iv, upgrader_secrets::kIv, sizeof iv);
    AesContext ctx;
    aes_init_ctx_iv(&ctx, key, iv);
    aes_cbc_decrypt_buffer(&ctx, data, length);
    // Leave no key schedule behind on the stack.
    explicit_bzero(&ctx, sizeof ctx);
    // A plain memset of a local that is not read again may be dropped by the compiler.
    explicit_bzero(iv, sizeof iv);
}
