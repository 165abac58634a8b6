#include "tools/romtool/build_secrets.h"

#include <cstring>
#include <numeric>

#include "image/aes128.h"
#include "image/cipher.h"
#include "image/rom_format.h"

namespace romtool {

namespace {

bool in_range(size_t offset, size_t begin, size_t end) { return offset >= begin && offset < end; }

}  // namespace

ByteTable build_table() {
    ByteTable source;
    std::iota(source.begin(), source.end(), 0);
    ByteTable table{};
    // A rotation count of 0 leaves the substituted bytes where they are.
    const uint8_t count = 0;
    rom_descramble_header(&count, table.data(), static_cast<int32_t>(table.size()), source.data());
    return table;
}

std::array<uint8_t, 16> build_iv() {
    // One CBC block decrypts to InvCipher(C) xor IV.
    uint8_t chained[AES128_BLOCK_BYTES] = {};
    aes_decrypt_prefix(cipher_builtin_key(), chained, sizeof chained);
    AesContext ctx;
    aes_init_ctx(&ctx, cipher_builtin_key());
    uint8_t plain[AES128_BLOCK_BYTES] = {};
    aes_ecb_decrypt(&ctx, plain);
    std::array<uint8_t, 16> iv{};
    for (size_t i = 0; i < iv.size(); ++i) {
        iv[i] = static_cast<uint8_t>(chained[i] ^ plain[i]);
    }
    return iv;
}

SecretsMatch match_build(const imagebuilder::CipherSecrets &secrets) {
    SecretsMatch match;
    match.table = secrets.table == build_table();
    match.key = std::memcmp(secrets.key.data(), cipher_builtin_key(), secrets.key.size()) == 0;
    match.iv = secrets.iv == build_iv();
    return match;
}

void translate_header(uint8_t *image, size_t size, const ByteTable &table) {
    if (size < ROM_HEADER_BYTES) {
        return;
    }
    const uint32_t header_size = rom_word_at(image, 4);
    if (!rom_header_scramble_supported(header_size)) {
        return;
    }
    const ByteTable build = build_table();
    if (table == build) {
        return;
    }
    ByteTable inverse_build{};
    for (size_t b = 0; b < build.size(); ++b) {
        inverse_build[build[b]] = static_cast<uint8_t>(b);
    }
    // The descrambler substitutes byte by byte before it rotates, so mapping
    // every byte that enters its span through inverse_build o table gives
    // the same result. The span holds bytes 12 .. S - 24 after the three
    // mirrors (108..119) took the places of the plain words at 20, 36 and 40.
    const size_t span_end = header_size - 24;
    uint32_t delta = 0;
    for (size_t word = 12; word < 120; word += 4) {
        const uint32_t before = rom_word_at(image, word);
        for (size_t at = word; at < word + 4; ++at) {
            const bool plain_word = in_range(at, 20, 24) || in_range(at, 36, 44);
            if ((in_range(at, 12, span_end) && !plain_word) || in_range(at, 108, 120)) {
                image[at] = inverse_build[table[image[at]]];
            }
        }
        delta ^= before ^ rom_word_at(image, word);
    }
    // Words 12..119 lie inside rule 1's span (S >= 128): balance the XOR.
    const uint32_t checksum = rom_word_at(image, 8) ^ delta;
    std::memcpy(image + 8, &checksum, sizeof checksum);
}

}  // namespace romtool
