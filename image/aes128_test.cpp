/*
 * Checks the AES-128 functions against known-answer vectors, from the key schedule through single
 * blocks to the CBC and CTR modes, then against behaviour the vectors do not reach: streams split
 * over calls, lengths that are not whole blocks, and counter wrap. CBC and CTR calls advance the
 * chaining block in the context, so a test sets it again before starting a new stream with the
 * same context. With UPGRADER_CROSSCHECK_OPENSSL defined, CBC is also compared with OpenSSL on
 * random data.
 */
#include "image/aes128.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef UPGRADER_CROSSCHECK_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte and an odd last digit is dropped: "abc" gives the single byte ab. A
// pair that starts with no hex digit makes std::stoul throw.
Bytes from_hex(const std::string &hex) {
    Bytes out;
    // Adding on the left keeps the empty string out of the loop; size() - 1 would wrap to a huge
    // value there.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Exactly-sized heap copy, so that the sanitizer sees any access past it.
std::unique_ptr<uint8_t[]> heap_copy(const Bytes &bytes) {
    // A size of 0 is valid here and gives a non-null pointer with no readable byte, which the
    // length 0 case below relies on.
    auto out = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.get());
    return out;
}

// Copying into a vector lets EXPECT_EQ compare contents; two raw arrays would be compared by
// address.
Bytes as_bytes(const uint8_t *data, size_t length) { return Bytes(data, data + length); }

// FIPS-197 Appendix A.1.
TEST(Aes128KeyExpansion, MatchesFips197AppendixA1) {
    const Bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    // Eleven round keys of 16 bytes, one per row, 176 bytes in all. The first row is the key
    // itself.
    const Bytes expected = from_hex(
        "2b7e151628aed2a6abf7158809cf4f3c"
        "a0fafe1788542cb123a339392a6c7605"
        "f2c295f27a96b9435935807a7359f67f"
        "3d80477d4716fe3e1e237e446d7a883b"
        "ef44a541a8525b7fb671253bdb0bad00"
        "d4d1c6f87c839d87caf2b8bc11f915bc"
        "6d88a37a110b3efddbf98641ca0093fd"
        "4e54f70e5f5fc9f384a64fb24ea6dc4f"
        "ead27321b58dbad2312bf5607f8d292f"
        "ac7766f319fadc2128d12941575c006e"
        "d014f9a8c9ee2589e13f0cc8b6630ca6");
    uint8_t schedule[AES128_SCHEDULE_BYTES];
    KeyExpansion(schedule, key.data());
    EXPECT_EQ(as_bytes(schedule, sizeof schedule), expected);
}

// FIPS-197 Appendix C.1.
TEST(Aes128Block, CipherAndInvCipherMatchFips197AppendixC1) {
    const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = from_hex("00112233445566778899aabbccddeeff");
    const Bytes cipher = from_hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    uint8_t schedule[AES128_SCHEDULE_BYTES];
    KeyExpansion(schedule, key.data());

    // The output of Cipher is the input of InvCipher, so this also covers working in place in both
    // directions.
    Bytes block = plain;
    Cipher(block.data(), schedule);
    EXPECT_EQ(block, cipher);
    InvCipher(block.data(), schedule);
    EXPECT_EQ(block, plain);

    // The context calls must give the same block as the direct calls above, now with the schedule
    // held in the context.
    AesContext ctx;
    aes_init_ctx(&ctx, key.data());
    // ctx starts uninitialised, so these zeros can only be relied on because aes_init_ctx writes
    // them.
    EXPECT_EQ(as_bytes(ctx.iv, sizeof ctx.iv), Bytes(16, 0));
    block = plain;
    aes_ecb_encrypt(&ctx, block.data());
    EXPECT_EQ(block, cipher);
    aes_ecb_decrypt(&ctx, block.data());
    EXPECT_EQ(block, plain);
}

// SP 800-38A F.2.1 / F.2.2 and F.5.1 / F.5.2.
const Bytes kSpKey = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
// Four blocks, 64 bytes, shared by the CBC and CTR tests.
const Bytes kSpPlain = from_hex(
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710");
const Bytes kCbcIv = from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kCbcCipher = from_hex(
    "7649abac8119b246cee98e9b12e9197d"
    "5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e22229516"
    "3ff1caa1681fac09120eca307586e1a7");
// The last byte is ff, so the first increment already carries: fe ff becomes ff 00.
const Bytes kCtrCounter = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const Bytes kCtrCipher = from_hex(
    "874d6191b620e3261bef6864990db6ce"
    "9806f66b7970fdff8617187bb9fffdff"
    "5ae4df3edbd5d35e5b4f09020db03eab"
    "1e031dda2fbe03d1792170a0f3009cee");

TEST(Aes128Cbc, EncryptMatchesSp80038aF21AndChainsToLastBlock) {
    AesContext ctx;
    aes_init_ctx_iv(&ctx, kSpKey.data(), kCbcIv.data());
    auto buffer = heap_copy(kSpPlain);
    aes_cbc_encrypt_buffer(&ctx, buffer.get(), kSpPlain.size());
    EXPECT_EQ(as_bytes(buffer.get(), kSpPlain.size()), kCbcCipher);
    EXPECT_EQ(as_bytes(ctx.iv, 16), Bytes(kCbcCipher.end() - 16, kCbcCipher.end()));
}

// Decrypting in place overwrites each ciphertext block that the next block still has to be XORed
// with, so with four blocks a lost copy would show from the second block on.
TEST(Aes128Cbc, DecryptMatchesSp80038aF22) {
    AesContext ctx;
    aes_init_ctx_iv(&ctx, kSpKey.data(), kCbcIv.data());
    auto buffer = heap_copy(kCbcCipher);
    aes_cbc_decrypt_buffer(&ctx, buffer.get(), kCbcCipher.size());
    EXPECT_EQ(as_bytes(buffer.get(), kCbcCipher.size()), kSpPlain);
}

TEST(Aes128Cbc, SplitCallsContinueOneStream) {
    AesContext ctx;
    aes_init_ctx(&ctx, kSpKey.data());
    aes_ctx_set_iv(&ctx, kCbcIv.data());
    Bytes buffer = kCbcCipher;
    aes_cbc_decrypt_buffer(&ctx, buffer.data(), 16);
    // The second block needs ciphertext block 0, which the first call has already replaced by
    // plaintext in the buffer. Only the chaining block in ctx can still supply it.
    aes_cbc_decrypt_buffer(&ctx, buffer.data() + 16, 48);
    EXPECT_EQ(buffer, kSpPlain);

    // Decryption left the last ciphertext block as the chaining block; encryption must start from
    // the original IV again.
    aes_ctx_set_iv(&ctx, kCbcIv.data());
    aes_cbc_encrypt_buffer(&ctx, buffer.data(), 32);
    aes_cbc_encrypt_buffer(&ctx, buffer.data() + 32, 32);
    EXPECT_EQ(buffer, kCbcCipher);
}

// Only whole blocks are processed: a tail shorter than a block stays, and
// nothing past `length` is read or written (the buffers are exactly sized).
TEST(Aes128Cbc, TailShorterThanABlockIsLeftAlone) {
    // 0, 5 and 15 hold no whole block, 23 holds one with a tail of 7, and 63 holds three with a
    // tail of 15.
    for (size_t length : {size_t{0}, size_t{5}, size_t{15}, size_t{16 + 7}, size_t{48 + 15}}) {
        SCOPED_TRACE(length);
        const Bytes input(kCbcCipher.begin(), kCbcCipher.begin() + static_cast<std::ptrdiff_t>(length));
        // Integer division rounds down: 23 / 16 * 16 = 16.
        const size_t whole = length / 16 * 16;

        AesContext ctx;
        aes_init_ctx_iv(&ctx, kSpKey.data(), kCbcIv.data());
        auto buffer = heap_copy(input);
        aes_cbc_decrypt_buffer(&ctx, buffer.get(), length);
        const Bytes out = as_bytes(buffer.get(), length);
        // A CBC plaintext block depends only on its own and the preceding ciphertext block, so a
        // shortened ciphertext still decrypts to a prefix of the known plaintext.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(whole)),
                  Bytes(kSpPlain.begin(), kSpPlain.begin() + static_cast<std::ptrdiff_t>(whole)));
        EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(whole), out.end()),
                  Bytes(input.begin() + static_cast<std::ptrdiff_t>(whole), input.end()));

        // For 23 and 63 the decryption moved the chaining block on, so the context is set up
        // afresh.
        aes_init_ctx_iv(&ctx, kSpKey.data(), kCbcIv.data());
        buffer = heap_copy(input);
        aes_cbc_encrypt_buffer(&ctx, buffer.get(), length);
        const Bytes enc = as_bytes(buffer.get(), length);
        // The input is ciphertext, for whose encryption there is no vector here, so only the tail
        // is compared.
        EXPECT_EQ(Bytes(enc.begin() + static_cast<std::ptrdiff_t>(whole), enc.end()),
                  Bytes(input.begin() + static_cast<std::ptrdiff_t>(whole), input.end()));
    }
}

TEST(Aes128Ctr, MatchesSp80038aF51AndF52) {
    AesContext ctx;
    aes_init_ctx_iv(&ctx, kSpKey.data(), kCtrCounter.data());
    auto buffer = heap_copy(kSpPlain);
    aes_ctr_xcrypt_buffer(&ctx, buffer.get(), kSpPlain.size());
    EXPECT_EQ(as_bytes(buffer.get(), kSpPlain.size()), kCtrCipher);
    // Four blocks used: the counter advanced by 4.
    EXPECT_EQ(as_bytes(ctx.iv, 16), from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdff03"));

    // Decryption needs the same key stream, hence the same starting counter. Without this it would
    // go on from the value ending in ff03.
    aes_ctx_set_iv(&ctx, kCtrCounter.data());
    aes_ctr_xcrypt_buffer(&ctx, buffer.get(), kSpPlain.size());
    EXPECT_EQ(as_bytes(buffer.get(), kSpPlain.size()), kSpPlain);
}

TEST(Aes128Ctr, PartialLengthUsesAPrefixOfTheKeyStream) {
    for (size_t length : {size_t{1}, size_t{15}, size_t{17}, size_t{63}}) {
        SCOPED_TRACE(length);
        AesContext ctx;
        aes_init_ctx_iv(&ctx, kSpKey.data(), kCtrCounter.data());
        auto buffer = heap_copy(Bytes(kSpPlain.begin(), kSpPlain.begin() + static_cast<std::ptrdiff_t>(length)));
        aes_ctr_xcrypt_buffer(&ctx, buffer.get(), length);
        // CTR XORs byte by byte, so unlike CBC the tail is processed too, and the result is a
        // prefix of the full ciphertext.
        EXPECT_EQ(as_bytes(buffer.get(), length),
                  Bytes(kCtrCipher.begin(), kCtrCipher.begin() + static_cast<std::ptrdiff_t>(length)));
    }
}

// The first block uses the counter ff..ff, the increment wraps to 0 for the second block, and the
// next one leaves 1.
TEST(Aes128Ctr, CounterCarriesAcrossAllBytes) {
    const Bytes key(16, 0x42);
    AesContext ctx;
    const Bytes top(16, 0xff);
    aes_init_ctx_iv(&ctx, key.data(), top.data());
    // XOR with zeros leaves the key stream itself in the buffer.
    Bytes two_blocks(32, 0);
    aes_ctr_xcrypt_buffer(&ctx, two_blocks.data(), two_blocks.size());
    EXPECT_EQ(as_bytes(ctx.iv, 16), from_hex("00000000000000000000000000000001"));

    // The second block's key stream is the encryption of the wrapped counter 0.
    Bytes zero(16, 0);
    aes_ecb_encrypt(&ctx, zero.data());
    EXPECT_EQ(Bytes(two_blocks.begin() + 16, two_blocks.end()), zero);
}

#ifdef UPGRADER_CROSSCHECK_OPENSSL

// The input must be whole blocks, since padding is switched off and OpenSSL then fails the final
// step on a partial block.
Bytes openssl_cbc(bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &input) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EXPECT_NE(ctx, nullptr);
    // One spare block, because EVP_CipherUpdate may in general write up to a block more than it is
    // given.
    Bytes out(input.size() + 16);
    int produced = 0;
    int final_bytes = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0), 1);
    // Padding is on by default: encryption would append a block, and decryption would look for
    // valid padding in random data.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &produced, input.data(), static_cast<int>(input.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + produced, &final_bytes), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(produced + final_bytes));
    return out;
}

TEST(Aes128OpenSslCrossCheck, CbcAgreesForRandomKeysAndData) {
    // A fixed seed gives the same sequence in each run, so a failing round can be repeated.
    std::mt19937 random(20240627);
    auto random_bytes = [&](size_t count) {
        Bytes out(count);
        for (auto &b : out)
            b = static_cast<uint8_t>(random());
        return out;
    };
    for (int round = 0; round < 200; ++round) {
        const Bytes key = random_bytes(16);
        const Bytes iv = random_bytes(16);
        // 1 to 80 blocks, that is 16 to 1280 bytes.
        const size_t blocks = 1 + random() % 80;
        const Bytes data = random_bytes(blocks * 16);

        Bytes ours = data;
        AesContext ctx;
        aes_init_ctx_iv(&ctx, key.data(), iv.data());
        aes_cbc_decrypt_buffer(&ctx, ours.data(), ours.size());
        ASSERT_EQ(ours, openssl_cbc(false, key, iv, data)) << "round " << round;

        // ours holds the decrypted data by now, so encryption starts again from the same random
        // input, not from that result.
        ours = data;
        aes_init_ctx_iv(&ctx, key.data(), iv.data());
        aes_cbc_encrypt_buffer(&ctx, ours.data(), ours.size());
        ASSERT_EQ(ours, openssl_cbc(true, key, iv, data)) << "round " << round;
    }
}

#endif  // UPGRADER_CROSSCHECK_OPENSSL

}  // namespace
