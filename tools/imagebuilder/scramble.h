// The image producer's side of the header scrambling and the partition
// cipher: the exact inverses of what the upgrader undoes.
//
// Header: for S (rom_header_size) from 128 the bytes 12 .. S - 24 of the
// header are scrambled: rotated right by (header_rotate mod L) and
// substituted through the inverse of the upgrader's table, while the plain
// words partition_num (20), rom_size (36) and rom_checksum (40) stay at
// their places and their scrambled partners go to 108, 116 and 112.
//
// Partition prefix: the first 1024 bytes of the data of a partition of at
// least 1024 bytes, AES-128-CBC encrypted with the key and the IV.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tools/imagebuilder/image_builder.h"
#include "tools/imagebuilder/secrets_file.h"

namespace imagebuilder {

using ScrambleTable = std::array<uint8_t, 256>;

// Largest S whose scrambled span ends before the mirror words at 108: the
// span then holds neither them nor the count byte, and every header can be
// produced exactly. (The upgrader descrambles up to 148, where the span
// covers the mirrors and not every header has a scrambled form.)
constexpr uint32_t SCRAMBLE_MAX_HEADER_SIZE = 132;

// Inverse of the upgrader's span step over `length` bytes in place: rotate
// right by (count mod length), then substitute through inverse_table.
void scramble_span(uint8_t count, uint8_t *span, size_t length, const ScrambleTable &inverse_table);

// Scrambles the first 140 bytes of a ROM header in place, taking S and the
// count byte (124) from them; the words at 108, 112 and 116 are taken as the
// plain values of the mirrors. The upgrader's descrambling of the result
// gives back the 140 bytes exactly. False, header unchanged, when S is
// below 128 (plain form) or above SCRAMBLE_MAX_HEADER_SIZE.
bool scramble_header(uint8_t *header, const ScrambleTable &inverse_table);

// Copies partition_num, rom_checksum and rom_size of a 140-byte header into
// their mirrors (20 -> 108, 40 -> 112, 36 -> 116).
void set_header_mirrors(uint8_t *header);

// AES-128-CBC encryption of the floor(length / 16) whole blocks of `data`.
void encrypt_prefix(const std::array<uint8_t, 16> &key, const std::array<uint8_t, 16> &iv, uint8_t *data,
                    size_t length);

// Builder steps. The header step scrambles the header as the builder wrote
// it (mirrors included: by default they equal the plain words) and leaves a
// header of the plain form alone; it throws std::invalid_argument for an S
// that cannot be scrambled. The data step encrypts the first 1024 bytes of
// each partition whose partition_size and stored data are both at least 1024.
HeaderStep scramble_header_step(const CipherSecrets &secrets);
DataStep encrypt_prefix_step(const CipherSecrets &secrets);

// Adds the steps to a builder; `encrypt` also sets its encrypt_type to 1.
void add_cipher_steps(ImageBuilder &builder, const CipherSecrets &secrets, bool scramble, bool encrypt);

// Finished images, header still plain (as built without header steps).
//
// Encrypts the prefix of each of the first min(partition_num, 14) partitions
// whose partition_size is at least 1024 and recomputes every checksum
// (fix_checksums); it does not touch encrypt_type. Throws when a field names
// bytes outside the image.
void encrypt_image_prefixes(Bytes &image, const CipherSecrets &secrets);
// Sets the mirrors from the plain words, scrambles the header and recomputes
// the ROM header checksum. Throws std::invalid_argument for an S that cannot
// be scrambled (or an image shorter than its header).
void scramble_image_header(Bytes &image, const CipherSecrets &secrets);

}  // namespace imagebuilder
