// AES-128 (FIPS-197) with the ECB, CBC and CTR modes of SP 800-38A.
//
// The device program carries its own cipher: it links no crypto library.
// Only whole 16-byte blocks are processed by ECB and CBC; trailing bytes of a
// buffer whose length is not a multiple of 16 are left as they are, so no
// call ever reads or writes past `length`.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t AES128_BLOCK_BYTES = 16;
constexpr size_t AES128_KEY_BYTES = 16;
constexpr int AES128_ROUNDS = 10;                                                   // Nr
constexpr size_t AES128_SCHEDULE_BYTES = AES128_BLOCK_BYTES * (AES128_ROUNDS + 1);  // 176

// Key schedule followed by the chaining block: the IV for CBC, the counter
// block for CTR.
struct AesContext {
    uint8_t round_key[AES128_SCHEDULE_BYTES];
    uint8_t iv[AES128_BLOCK_BYTES];
};
static_assert(sizeof(AesContext) == 192);

// FIPS-197 5.2 with Nk = 4: expands a 16-byte key into 11 round keys.
void KeyExpansion(uint8_t round_key[AES128_SCHEDULE_BYTES], const uint8_t key[AES128_KEY_BYTES]);
// FIPS-197 5.1 / 5.3: one block in place.
void Cipher(uint8_t state[AES128_BLOCK_BYTES], const uint8_t round_key[AES128_SCHEDULE_BYTES]);
void InvCipher(uint8_t state[AES128_BLOCK_BYTES], const uint8_t round_key[AES128_SCHEDULE_BYTES]);

// Expands the key; the chaining block is zeroed.
void aes_init_ctx(AesContext *ctx, const uint8_t key[AES128_KEY_BYTES]);
// Expands the key and stores the initialisation vector.
void aes_init_ctx_iv(AesContext *ctx, const uint8_t key[AES128_KEY_BYTES], const uint8_t iv[AES128_BLOCK_BYTES]);
void aes_ctx_set_iv(AesContext *ctx, const uint8_t iv[AES128_BLOCK_BYTES]);

// One block in place; the chaining block is not used.
void aes_ecb_encrypt(const AesContext *ctx, uint8_t block[AES128_BLOCK_BYTES]);
void aes_ecb_decrypt(const AesContext *ctx, uint8_t block[AES128_BLOCK_BYTES]);

// CBC over the floor(length / 16) whole blocks of `buffer`, in place. The
// chaining block ends as the last ciphertext block, so consecutive calls
// continue one stream.
void aes_cbc_encrypt_buffer(AesContext *ctx, uint8_t *buffer, size_t length);
void aes_cbc_decrypt_buffer(AesContext *ctx, uint8_t *buffer, size_t length);

// CTR over `length` bytes in place (encryption and decryption alike). The
// chaining block is the counter, incremented as a 128-bit big-endian number
// once per block of key stream used; a partial last block uses up its
// counter value.
void aes_ctr_xcrypt_buffer(AesContext *ctx, uint8_t *buffer, size_t length);
