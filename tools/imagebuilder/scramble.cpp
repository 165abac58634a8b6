/*
 * Turns plain ROM headers and partition data into the scrambled and encrypted forms that the
 * upgrader undoes. The work is offered in two ways: as steps that run inside
 * ImageBuilder::build(), which computes the affected checksums after them, and as functions on a
 * finished image, which repair the checksums themselves. Both ways end in scramble_header and
 * encrypt_prefix. On a finished image, encryption has to come before scrambling, because it reads
 * the plain partition_num and changes rom_checksum, whose mirror the scrambling then captures.
 */
#include "tools/imagebuilder/scramble.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "image/aes128.h"

namespace imagebuilder {

namespace {

constexpr size_t PREFIX_BYTES = 1024;

void move_word(uint8_t *bytes, size_t to, size_t from) { std::memmove(bytes + to, bytes + from, 4); }

// Copied bytewise, since the header pointer need not be aligned for a uint32_t.
uint32_t header_size_of(const uint8_t *header) {
    uint32_t size;
    std::memcpy(&size, header + 4, sizeof size);
    return size;
}

bool scramblable(uint32_t size) { return size >= ROM_HEADER_SCRAMBLED_SIZE && size <= SCRAMBLE_MAX_HEADER_SIZE; }

std::invalid_argument unscramblable(uint32_t size) {
    return std::invalid_argument("a ROM header of size " + std::to_string(size) +
                                 " cannot be scrambled (supported: 128 to " + std::to_string(SCRAMBLE_MAX_HEADER_SIZE) +
                                 ")");
}

}  // namespace

void scramble_span(uint8_t count, uint8_t *span, size_t length, const ScrambleTable &inverse_table) {
    if (length == 0) {
        return;
    }
    // The early return above keeps this modulo from dividing by zero. With count 5 and length 4
    // the shift is 1, and a b c d becomes d a b c before substitution.
    const size_t shift = count % length;
    std::rotate(span, span + (length - shift), span + length);
    for (size_t i = 0; i < length; ++i) {
        span[i] = inverse_table[span[i]];
    }
}

// Undoes the upgrader's six steps in reverse order. Its last step restores
// the plain words, its first saves them: they are simply kept here.
bool scramble_header(uint8_t *header, const ScrambleTable &inverse_table) {
    const uint32_t size = header_size_of(header);
    if (!scramblable(size)) {
        return false;
    }
    // Saved first, because the moves below overwrite these three places with the mirrors' values.
    uint8_t plain[3][4];
    std::memcpy(plain[0], header + ROM_OFFSET_PARTITION_NUM, 4);
    std::memcpy(plain[1], header + ROM_OFFSET_ROM_SIZE, 4);
    std::memcpy(plain[2], header + ROM_OFFSET_ROM_CHECKSUM, 4);

    // The mirrors' plain values take the three places inside the span ...
    move_word(header, ROM_OFFSET_PARTITION_NUM, ROM_OFFSET_PARTITION_NUM_MIRROR);
    move_word(header, ROM_OFFSET_ROM_CHECKSUM, ROM_OFFSET_ROM_CHECKSUM_MIRROR);
    move_word(header, ROM_OFFSET_ROM_SIZE, ROM_OFFSET_ROM_SIZE_MIRROR);

    // With S = 128 the span is 92 bytes, 12 to 103; with S = 132 it is 96 bytes, 12 to 107, ending
    // right before the first mirror. The count byte at 124 stays outside and readable.
    scramble_span(header[ROM_OFFSET_HEADER_ROTATE], header + ROM_SCRAMBLE_SPAN_START, size - 36, inverse_table);

    // ... and leave it scrambled for the mirrors' places.
    move_word(header, ROM_OFFSET_PARTITION_NUM_MIRROR, ROM_OFFSET_PARTITION_NUM);
    move_word(header, ROM_OFFSET_ROM_CHECKSUM_MIRROR, ROM_OFFSET_ROM_CHECKSUM);
    move_word(header, ROM_OFFSET_ROM_SIZE_MIRROR, ROM_OFFSET_ROM_SIZE);

    std::memcpy(header + ROM_OFFSET_PARTITION_NUM, plain[0], 4);
    std::memcpy(header + ROM_OFFSET_ROM_SIZE, plain[1], 4);
    std::memcpy(header + ROM_OFFSET_ROM_CHECKSUM, plain[2], 4);
    return true;
}

void set_header_mirrors(uint8_t *header) {
    std::memmove(header + ROM_OFFSET_PARTITION_NUM_MIRROR, header + ROM_OFFSET_PARTITION_NUM, 4);
    std::memmove(header + ROM_OFFSET_ROM_CHECKSUM_MIRROR, header + ROM_OFFSET_ROM_CHECKSUM, 4);
    std::memmove(header + ROM_OFFSET_ROM_SIZE_MIRROR, header + ROM_OFFSET_ROM_SIZE, 4);
}

void encrypt_prefix(const std::array<uint8_t, 16> &key, const std::array<uint8_t, 16> &iv, uint8_t *data,
                    size_t length) {
    // A fresh context per call restarts the CBC chain from the IV, so each prefix can be decrypted
    // on its own.
    AesContext ctx;
    aes_init_ctx_iv(&ctx, key.data(), iv.data());
    aes_cbc_encrypt_buffer(&ctx, data, length);
}

HeaderStep scramble_header_step(const CipherSecrets &secrets) {
    // Copied into the closure, so the step stays valid after the caller's secrets are gone.
    const ScrambleTable inverse = secrets.inverse_table;
    return [inverse](Bytes &image) {
        if (image.size() < ROM_HEADER_BYTES) {
            throw std::invalid_argument("image shorter than a ROM header cannot be scrambled");
        }
        const uint32_t size = header_size_of(image.data());
        // Tested before scramble_header, which returns false for small and large sizes alike: S =
        // 64 is a plain header and passes untouched, S = 136 throws.
        if (size < ROM_HEADER_SCRAMBLED_SIZE) {
            return;
        }
        if (!scramble_header(image.data(), inverse)) {
            throw unscramblable(size);
        }
    };
}

DataStep encrypt_prefix_step(const CipherSecrets &secrets) {
    const std::array<uint8_t, 16> key = secrets.key;
    const std::array<uint8_t, 16> iv = secrets.iv;
    return [key, iv](std::span<uint8_t> data, const PartitionFields &partition) {
        // The size that will stand in the header decides, override included. An override of 512
        // over 4096 stored bytes leaves the data plain; an override of 4096 over 1000 bytes does
        // too, as the prefix would run past the data.
        const uint64_t size = partition.partition_size.value_or(static_cast<uint32_t>(data.size()));
        if (size >= PREFIX_BYTES && data.size() >= PREFIX_BYTES) {
            encrypt_prefix(key, iv, data.data(), PREFIX_BYTES);
        }
    };
}

void add_cipher_steps(ImageBuilder &builder, const CipherSecrets &secrets, bool scramble, bool encrypt) {
    if (encrypt) {
        // Set on the builder rather than in a step, so that build() writes it before any checksum
        // or scrambling.
        builder.header.encrypt_type = 1;
        builder.data_steps.push_back(encrypt_prefix_step(secrets));
    }
    if (scramble) {
        builder.header_steps.push_back(scramble_header_step(secrets));
    }
}

void encrypt_image_prefixes(Bytes &image, const CipherSecrets &secrets) {
    const uint32_t count = std::min<uint32_t>(get_word(image, offsetof(RomHeader, partition_num)), MAX_PARTITIONS);
    uint64_t at = static_cast<uint64_t>(get_word(image, 4)) + 12;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t size = get_word(image, at + offsetof(PartitionHeader, partition_size));
        const uint64_t data_at = get_word(image, at + offsetof(PartitionHeader, partition_offset));
        if (size >= PREFIX_BYTES) {
            // The first test keeps the subtraction from wrapping when the offset lies past the
            // end.
            if (data_at > image.size() || image.size() - data_at < PREFIX_BYTES) {
                throw std::out_of_range("partition data at " + std::to_string(data_at) + " lies outside the image");
            }
            encrypt_prefix(secrets.key, secrets.iv, image.data() + data_at, PREFIX_BYTES);
        }
        at += static_cast<uint64_t>(get_word(image, at + 4)) + 12;
    }
    // Checksums cover the stored bytes, so they come after all encryption. Running the function
    // twice encrypts the prefixes twice.
    fix_checksums(image);
}

void scramble_image_header(Bytes &image, const CipherSecrets &secrets) {
    if (image.size() < ROM_HEADER_BYTES) {
        throw std::invalid_argument("image shorter than a ROM header cannot be scrambled");
    }
    const uint32_t size = header_size_of(image.data());
    // Checked before the mirrors are written, so a rejected image stays unchanged; it also means
    // scramble_header below cannot return false.
    if (!scramblable(size)) {
        throw unscramblable(size);
    }
    set_header_mirrors(image.data());
    scramble_header(image.data(), secrets.inverse_table);
    // Last, because rule 1 covers the scrambled bytes.
    fix_header_checksum(image, 0);
}

}  // namespace imagebuilder
