// AES-128 as FIPS-197 describes it, on a 16-byte state whose byte
// r + 4c is row r of column c (the input block's byte order).
#include "image/aes128.h"

#include <cstring>

namespace {

// FIPS-197 Figure 7.
constexpr uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76, 0xca, 0x82, 0xc9,
    0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0, 0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f,
    0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15, 0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07,
    0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75, 0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3,
    0x29, 0xe3, 0x2f, 0x84, 0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58,
    0xcf, 0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8, 0x51, 0xa3,
    0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2, 0xcd, 0x0c, 0x13, 0xec, 0x5f,
    0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73, 0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88,
    0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb, 0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac,
    0x62, 0x91, 0x95, 0xe4, 0x79, 0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a,
    0xae, 0x08, 0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a, 0x70,
    0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e, 0xe1, 0xf8, 0x98, 0x11,
    0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf, 0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42,
    0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// FIPS-197 Figure 14.
constexpr uint8_t kInvSbox[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb, 0x7c, 0xe3, 0x39,
    0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb, 0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2,
    0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e, 0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76,
    0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25, 0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc,
    0x5d, 0x65, 0xb6, 0x92, 0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d,
    0x84, 0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06, 0xd0, 0x2c,
    0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b, 0x3a, 0x91, 0x11, 0x41, 0x4f,
    0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73, 0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85,
    0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e, 0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62,
    0x0e, 0xaa, 0x18, 0xbe, 0x1b, 0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd,
    0x5a, 0xf4, 0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f, 0x60,
    0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef, 0xa0, 0xe0, 0x3b, 0x4d,
    0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61, 0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6,
    0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d,
};

// Rcon[i] for i = 1..10: x^(i-1) in GF(2^8); index 0 is unused.
constexpr uint8_t kRcon[AES128_ROUNDS + 1] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Both counts are in 4-byte words: the schedule recurrence steps back kNk words, while kNb sizes
// each round key and gives the wrap-around for the row shifts.
constexpr int kNk = 4;  // key words
constexpr int kNb = 4;  // state columns

// Multiplication by x modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0x00)); }

// The schedule is read as consecutive 16-byte round keys, so round 10 uses bytes 160 to 175. XOR
// undoes itself, which lets Cipher and InvCipher share this step.
void add_round_key(uint8_t *state, const uint8_t *round_key, int round) {
    const uint8_t *key = round_key + round * AES128_BLOCK_BYTES;
    for (size_t i = 0; i < AES128_BLOCK_BYTES; ++i) {
        state[i] ^= key[i];
    }
}

void sub_bytes(uint8_t *state) {
    for (size_t i = 0; i < AES128_BLOCK_BYTES; ++i) {
        state[i] = kSbox[state[i]];
    }
}

// Undoes sub_bytes because the two tables are inverse permutations: 0x00 becomes 0x63 through
// kSbox, and kInvSbox[0x63] gives 0x00 back. An edit to one table must be matched in the other.
void inv_sub_bytes(uint8_t *state) {
    for (size_t i = 0; i < AES128_BLOCK_BYTES; ++i) {
        state[i] = kInvSbox[state[i]];
    }
}

// Row r moves r columns to the left.
void shift_rows(uint8_t *state) {
    // The move needs a copy, since a cell is overwritten before another column reads it. In row 1,
    // state[1] takes old[5] and, last of all, state[13] takes old[1]. Row 0 does not move, so the
    // loop starts at 1.
    uint8_t old[AES128_BLOCK_BYTES];
    std::memcpy(old, state, sizeof old);
    for (int r = 1; r < 4; ++r) {
        for (int c = 0; c < kNb; ++c) {
            state[r + 4 * c] = old[r + 4 * ((c + r) % kNb)];
        }
    }
}

// Same index pairs as shift_rows with source and target exchanged: in row 1, old[1] goes back to
// state[5].
void inv_shift_rows(uint8_t *state) {
    uint8_t old[AES128_BLOCK_BYTES];
    std::memcpy(old, state, sizeof old);
    for (int r = 1; r < 4; ++r) {
        for (int c = 0; c < kNb; ++c) {
            state[r + 4 * ((c + r) % kNb)] = old[r + 4 * c];
        }
    }
}

// Each column times {03}x^3 + {01}x^2 + {01}x + {02}.
void mix_columns(uint8_t *state) {
    for (int c = 0; c < kNb; ++c) {
        uint8_t *col = state + 4 * c;
        // The four inputs are kept aside because the column is rewritten in place, and the last
        // output still needs the original a0.
        const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        // The shared sum leaves one doubling per output byte. For the column db 13 53 45 it is de,
        // and the first output is db ^ de ^ xtime(c8) = 05 ^ 8b = 8e.
        const uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        // 2a ^ 3b ^ c ^ d == a ^ all ^ xtime(a ^ b)
        col[0] = static_cast<uint8_t>(a0 ^ all ^ xtime(a0 ^ a1));
        col[1] = static_cast<uint8_t>(a1 ^ all ^ xtime(a1 ^ a2));
        col[2] = static_cast<uint8_t>(a2 ^ all ^ xtime(a2 ^ a3));
        col[3] = static_cast<uint8_t>(a3 ^ all ^ xtime(a3 ^ a0));
    }
}

// Each column times {0b}x^3 + {0d}x^2 + {09}x + {0e}.
void inv_mix_columns(uint8_t *state) {
    for (int c = 0; c < kNb; ++c) {
        uint8_t *col = state + 4 * c;
        uint8_t a[4];
        uint8_t a2[4];
        uint8_t a4[4];
        uint8_t a8[4];
        // Repeated doubling gives 2, 4 and 8 times each byte. The factors 9, 11, 13 and 14 are
        // then XOR sums of these, and col can be overwritten because later outputs read only the
        // arrays.
        for (int i = 0; i < 4; ++i) {
            a[i] = col[i];
            a2[i] = xtime(a[i]);
            a4[i] = xtime(a2[i]);
            a8[i] = xtime(a4[i]);
        }
        for (int i = 0; i < 4; ++i) {
            // The factors keep their order and rotate with the row: for i = 3, j, k and l are 0, 1
            // and 2, so a[3] is taken 14 times, a[0] 11 times, a[1] 13 times and a[2] 9 times.
            const int j = (i + 1) % 4, k = (i + 2) % 4, l = (i + 3) % 4;
            const uint8_t m14 = a8[i] ^ a4[i] ^ a2[i];
            const uint8_t m11 = a8[j] ^ a2[j] ^ a[j];
            const uint8_t m13 = a8[k] ^ a4[k] ^ a[k];
            const uint8_t m9 = a8[l] ^ a[l];
            col[i] = static_cast<uint8_t>(m14 ^ m11 ^ m13 ^ m9);
        }
    }
}

void xor_block(uint8_t *target, const uint8_t *other) {
    for (size_t i = 0; i < AES128_BLOCK_BYTES; ++i) {
        target[i] ^= other[i];
    }
}

// Treats the block as one big-endian 128-bit number. A byte that wraps to zero carries into the
// one before it, so an ending of 00 ff becomes 01 00; a block of all ff wraps to all zero.
void increment_counter(uint8_t *counter) {
    for (int i = static_cast<int>(AES128_BLOCK_BYTES) - 1; i >= 0; --i) {
        if (++counter[i] != 0) {
            break;
        }
    }
}

}  // namespace

// Words 0 to 3 are the key itself; each later word is the word four places back XORed with the
// previous word, which is transformed first at every fourth index. This fills 44 words, or 176
// bytes, in ascending order, as each word depends on earlier ones.
void KeyExpansion(uint8_t round_key[AES128_SCHEDULE_BYTES], const uint8_t key[AES128_KEY_BYTES]) {
    std::memcpy(round_key, key, AES128_KEY_BYTES);
    constexpr int total_words = kNb * (AES128_ROUNDS + 1);
    for (int i = kNk; i < total_words; ++i) {
        uint8_t temp[4];
        std::memcpy(temp, round_key + 4 * (i - 1), 4);
        if (i % kNk == 0) {
            // SubWord(RotWord(temp)) xor Rcon[i / Nk]
            const uint8_t first = temp[0];
            // The old temp[0] was saved because it is overwritten here but needed for temp[3]. At
            // i = 4, temp 01 02 03 04 becomes 76 7b f2 7c: the table gives 77 7b f2 7c and the
            // round constant 01 changes only the first byte.
            temp[0] = static_cast<uint8_t>(kSbox[temp[1]] ^ kRcon[i / kNk]);
            temp[1] = kSbox[temp[2]];
            temp[2] = kSbox[temp[3]];
            temp[3] = kSbox[first];
        }
        for (int j = 0; j < 4; ++j) {
            round_key[4 * i + j] = static_cast<uint8_t>(round_key[4 * (i - kNk) + j] ^ temp[j]);
        }
    }
}

// Encrypts one block in place. Round key 0 goes in before the first substitution, and rounds 1 to
// 9 are full rounds.
void Cipher(uint8_t state[AES128_BLOCK_BYTES], const uint8_t round_key[AES128_SCHEDULE_BYTES]) {
    add_round_key(state, round_key, 0);
    for (int round = 1; round < AES128_ROUNDS; ++round) {
        sub_bytes(state);
        shift_rows(state);
        mix_columns(state);
        add_round_key(state, round_key, round);
    }
    // The last round has no mix_columns, and InvCipher relies on this by starting without
    // inv_mix_columns.
    sub_bytes(state);
    shift_rows(state);
    add_round_key(state, round_key, AES128_ROUNDS);
}

// Walks the encryption schedule backwards, so no separate decryption schedule is needed. That
// holds only while each round key is added before inv_mix_columns; with the two exchanged, the
// middle round keys would themselves have to be transformed.
void InvCipher(uint8_t state[AES128_BLOCK_BYTES], const uint8_t round_key[AES128_SCHEDULE_BYTES]) {
    add_round_key(state, round_key, AES128_ROUNDS);
    for (int round = AES128_ROUNDS - 1; round > 0; --round) {
        inv_shift_rows(state);
        inv_sub_bytes(state);
        add_round_key(state, round_key, round);
        inv_mix_columns(state);
    }
    inv_shift_rows(state);
    inv_sub_bytes(state);
    add_round_key(state, round_key, 0);
}

// The zeroed iv matters only to the CBC and CTR calls; the ECB ones never read it.
void aes_init_ctx(AesContext *ctx, const uint8_t key[AES128_KEY_BYTES]) {
    KeyExpansion(ctx->round_key, key);
    std::memset(ctx->iv, 0, sizeof ctx->iv);
}

void aes_init_ctx_iv(AesContext *ctx, const uint8_t key[AES128_KEY_BYTES], const uint8_t iv[AES128_BLOCK_BYTES]) {
    KeyExpansion(ctx->round_key, key);
    std::memcpy(ctx->iv, iv, sizeof ctx->iv);
}

// CBC and CTR calls advance ctx->iv, so it must be set again before an independent message, or
// before decrypting with the context that encrypted. The key schedule stays as it is.
void aes_ctx_set_iv(AesContext *ctx, const uint8_t iv[AES128_BLOCK_BYTES]) { std::memcpy(ctx->iv, iv, sizeof ctx->iv); }

void aes_ecb_encrypt(const AesContext *ctx, uint8_t block[AES128_BLOCK_BYTES]) { Cipher(block, ctx->round_key); }

void aes_ecb_decrypt(const AesContext *ctx, uint8_t block[AES128_BLOCK_BYTES]) { InvCipher(block, ctx->round_key); }

// Works in place on whole blocks and adds no padding: with length 40, 32 bytes are encrypted and
// the last 8 stay unchanged. The subtraction cannot wrap, as done grows only while at least 16
// bytes remain.
void aes_cbc_encrypt_buffer(AesContext *ctx, uint8_t *buffer, size_t length) {
    for (size_t done = 0; length - done >= AES128_BLOCK_BYTES; done += AES128_BLOCK_BYTES) {
        uint8_t *block = buffer + done;
        xor_block(block, ctx->iv);
        Cipher(block, ctx->round_key);
        // The ciphertext becomes the next chaining value and stays in the context, so a message
        // may be split over several calls at multiples of 16 bytes.
        std::memcpy(ctx->iv, block, AES128_BLOCK_BYTES);
    }
}

void aes_cbc_decrypt_buffer(AesContext *ctx, uint8_t *buffer, size_t length) {
    for (size_t done = 0; length - done >= AES128_BLOCK_BYTES; done += AES128_BLOCK_BYTES) {
        uint8_t *block = buffer + done;
        uint8_t saved[AES128_BLOCK_BYTES];
        // The ciphertext must be saved before InvCipher overwrites it, because it is the chaining
        // value for the following block.
        std::memcpy(saved, block, sizeof saved);
        InvCipher(block, ctx->round_key);
        xor_block(block, ctx->iv);
        std::memcpy(ctx->iv, saved, sizeof saved);
    }
}

// Encrypts and decrypts alike, as both XOR the same key stream; only the forward Cipher is used.
void aes_ctr_xcrypt_buffer(AesContext *ctx, uint8_t *buffer, size_t length) {
    for (size_t done = 0; done < length; done += AES128_BLOCK_BYTES) {
        uint8_t stream[AES128_BLOCK_BYTES];
        std::memcpy(stream, ctx->iv, sizeof stream);
        Cipher(stream, ctx->round_key);
        increment_counter(ctx->iv);
        // A short last block uses only the start of its stream, yet the counter has already moved
        // on. Length 20 takes 16 and then 4 bytes and advances it by two, so a message split over
        // calls must be cut at multiples of 16 to keep the stream aligned.
        const size_t count = length - done < AES128_BLOCK_BYTES ? length - done : AES128_BLOCK_BYTES;
        for (size_t i = 0; i < count; ++i) {
            buffer[done + i] ^= stream[i];
        }
    }
}
