// Header descrambling and the partition cipher.
//
// The header of an image of the scrambled form holds most of its fields
// substituted by a byte table and rotated; the first 1024 bytes of the data
// of each partition of an encrypted image are AES-128-CBC encrypted. The
// table, the key text and the initialisation vector are build-time settings.
#pragma once

#include <cstdint>

#include "image/rom_format.h"

// encrypt_type of the image being processed; set by the validation.
extern uint32_t g_encrypt_type;

// Bytes of each partition's data prefix that an encrypted image encrypts.
constexpr uint32_t CIPHER_PREFIX_BYTES = 1024;

// Largest rom_header_size whose scrambled span (offsets 12 to S - 24) stays
// clear of the rotation-count byte at 124, and so inside the 140-byte copy.
constexpr uint32_t ROM_HEADER_SCRAMBLE_MAX_SIZE = 148;

// True for the sizes of the scrambled form that can be descrambled: 128..148.
// The validation refuses scrambled headers of any other size.
bool rom_header_scramble_supported(uint32_t rom_header_size);

// Descrambles a header copy in place (S >= 128); logs a warning and leaves
// it unchanged for S below 128. For an unsupported S (above 148) it logs an
// error and leaves the copy unchanged: no byte outside the copy is touched.
void rom_header_descramble_copy(RomHeader &header);

// Substitutes `length` bytes of `source` into `destination` through the
// table and rotates the span left by (*rotate_count mod length), the count
// read after the substitution. `source` may equal `destination`; a length
// of 0 or less does nothing. Always 0.
int rom_descramble_header(const uint8_t *rotate_count, uint8_t *destination, int32_t length, const uint8_t *source);

// The built-in 16-byte key (characters 8..23 of the build's key text).
const uint8_t *cipher_builtin_key();

// AES-128-CBC decryption of `length` bytes in place with the built-in
// initialisation vector; does nothing when key or data is null. Only whole
// 16-byte blocks are decrypted: bytes past the last multiple of 16 stay.
void aes_decrypt_prefix(const uint8_t *key, uint8_t *data, uint32_t length);
