/*
 * Tests header descrambling, prefix decryption and the image builder that produces the matching
 * scrambled and encrypted form, with the secrets read from the configured file. Random headers are
 * descrambled and compared with a second implementation of the procedure, or first scrambled by
 * the builder and expected back unchanged. The image tests build whole images and read them back
 * with the upgrader's functions, checking the checksums on the stored bytes. The last group gives
 * the secrets parser good and faulty text.
 */
#include "image/cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "image/aes128.h"
#include "image/rom_format.h"
#include "log/logger.h"
#include "tests/harness/harness.h"
#include "tools/imagebuilder/image_builder.h"
#include "tools/imagebuilder/scramble.h"
#include "tools/imagebuilder/secrets_file.h"

namespace {

using imagebuilder::Bytes;
using imagebuilder::CipherSecrets;

// The file is read on the first call and the result kept for the life of the process. If reading
// fails, the failure is recorded in the test that called first, while later callers get the same
// stored secrets without a new failure.
const CipherSecrets &build_secrets() {
    static const CipherSecrets secrets = [] {
        const imagebuilder::SecretsResult parsed = imagebuilder::read_secrets_file(UPGRADER_SECRETS_FILE_PATH);
        if (!parsed.ok) {
            // ASSERT macros return without a value, so they cannot be used in this lambda, which
            // returns the secrets. ADD_FAILURE records the error and carries on.
            ADD_FAILURE() << parsed.error;
        }
        return parsed.secrets;
    }();
    return secrets;
}

// Everything is random except the header size at offset 4 and the rotation count at offset 124,
// the two inputs that steer descrambling. The caller seeds the generator, so a failing header
// comes back on the next run.
std::array<uint8_t, 140> random_header(std::mt19937 &random, uint32_t size, uint8_t count) {
    std::array<uint8_t, 140> bytes{};
    for (auto &b : bytes)
        b = static_cast<uint8_t>(random());
    std::memcpy(bytes.data() + 4, &size, 4);
    bytes[124] = count;
    return bytes;
}

// Copies through memcpy, since the array has no alignment guarantee for a RomHeader. The record
// must not be larger than 140 bytes, or the copy would read past the array.
RomHeader as_header(const std::array<uint8_t, 140> &bytes) {
    RomHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    return header;
}

// Reverse of as_header. The array is not initialised, so the record has to fill all 140 bytes for
// comparisons to be meaningful.
std::array<uint8_t, 140> as_bytes(const RomHeader &header) {
    std::array<uint8_t, 140> bytes;
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

// The word is in host byte order, which is enough for comparing the same offset of two headers.
uint32_t word_at(const std::array<uint8_t, 140> &bytes, size_t offset) {
    uint32_t word;
    std::memcpy(&word, bytes.data() + offset, 4);
    return word;
}

// Descrambles a 140-byte record held alone on the heap, so that the
// sanitizer catches any access outside it.
std::array<uint8_t, 140> descrambled(const std::array<uint8_t, 140> &stored) {
    auto header = std::make_unique<RomHeader>(as_header(stored));
    rom_header_descramble_copy(*header);
    return as_bytes(*header);
}

// The upgrader's procedure written out from its description, for S = 128.
std::array<uint8_t, 140> expected_descramble_128(const std::array<uint8_t, 140> &x) {
    const auto &table = build_secrets().table;
    // Index 0 stands for header offset 12, so an offset appears below as offset - 12. The 92 bytes
    // are offsets 12 to 103.
    std::array<uint8_t, 92> y;
    std::copy(x.begin() + 12, x.begin() + 104, y.begin());
    // The mirror words replace the plain ones before the rotation. The pairs are 108 with 20, 112
    // with 40 and 116 with 36, so the last two cross over.
    std::copy(x.begin() + 108, x.begin() + 112, y.begin() + (20 - 12));
    std::copy(x.begin() + 112, x.begin() + 116, y.begin() + (40 - 12));
    std::copy(x.begin() + 116, x.begin() + 120, y.begin() + (36 - 12));
    const size_t c = x[124] % 92;
    std::array<uint8_t, 92> z;
    // Substitution and rotation are joined in one step, which gives the same result as doing them
    // in turn because the table acts on single bytes. With c = 1, z[0] comes from y[1] and z[91]
    // wraps round to y[0].
    for (size_t j = 0; j < 92; ++j) {
        z[j] = table[y[(j + c) % 92]];
    }
    // Starting from the input keeps every byte outside the span and the mirrors as stored.
    std::array<uint8_t, 140> e = x;
    std::copy(z.begin(), z.end(), e.begin() + 12);
    // The mirrors receive the descrambled bytes of the slots their words were put into, whatever
    // the rotation brought there.
    std::copy(z.begin() + (20 - 12), z.begin() + (24 - 12), e.begin() + 108);
    std::copy(z.begin() + (40 - 12), z.begin() + (44 - 12), e.begin() + 112);
    std::copy(z.begin() + (36 - 12), z.begin() + (40 - 12), e.begin() + 116);
    // Done last, because copying z over the span has just overwritten the three plain words.
    for (size_t offset : {20, 36, 40}) {
        std::copy(x.begin() + static_cast<std::ptrdiff_t>(offset), x.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                  e.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    return e;
}

// Log lines of one test on /dev/log; the process logger opens once and
// reconnects to whichever receiver is bound.
class CipherLogTest : public ::testing::Test {
protected:
    // The member initialiser runs before the constructor body, so the receiver is bound by the
    // time the logger opens and no line of the test is lost.
    CipherLogTest() : receiver_(std::make_unique<harness::SyslogReceiver>()) { log_open("upgrader", LOG_LEVEL_DEBUG); }

    std::vector<harness::SyslogLine> lines() { return receiver_->collect(); }

    // GoogleTest builds a new fixture object for each test, so each one starts with its own
    // receiver and its own line count.
    std::unique_ptr<harness::SyslogReceiver> receiver_;
};

// --- Build-time secrets -----------------------------------------------------

TEST(CipherSecretsTest, GeneratedSecretsMatchTheConfiguredFile) {
    const CipherSecrets &secrets = build_secrets();
    // Stops here on a wrong length, since substr below throws when the text has fewer than 8
    // characters.
    ASSERT_EQ(secrets.key_text.size(), 32u);

    const uint8_t *key = cipher_builtin_key();
    EXPECT_EQ(std::vector<uint8_t>(key, key + 16), std::vector<uint8_t>(secrets.key.begin(), secrets.key.end()));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(key), 16), secrets.key_text.substr(8, 16));

    // Count 0 over the identity span reads the table out.
    std::array<uint8_t, 256> identity;
    // Bytes 0 to 255 cover every table index once, so a single call of length 256 returns the
    // whole table.
    std::iota(identity.begin(), identity.end(), 0);
    std::array<uint8_t, 256> table{};
    const uint8_t zero = 0;
    EXPECT_EQ(rom_descramble_header(&zero, table.data(), 256, identity.data()), 0);
    EXPECT_EQ(table, secrets.table);

    // The built-in IV undoes an encryption under the file's IV.
    Bytes data = imagebuilder::pattern_bytes(CIPHER_PREFIX_BYTES, 7);
    const Bytes plain = data;
    // The builder encrypts with the secrets from the file, while the decryption below uses the
    // compiled-in ones. The data comes back only if both agree.
    imagebuilder::encrypt_prefix(secrets.key, secrets.iv, data.data(), data.size());
    // Without this, an encryption and a decryption that both did nothing would pass.
    ASSERT_NE(data, plain);
    aes_decrypt_prefix(cipher_builtin_key(), data.data(), CIPHER_PREFIX_BYTES);
    EXPECT_EQ(data, plain);
}

// Holds only as long as nothing run earlier in this process has set the variable.
TEST(CipherSecretsTest, EncryptTypeStartsAtZero) { EXPECT_EQ(g_encrypt_type, 0u); }

// --- Header descrambling ----------------------------------------------------

TEST_F(CipherLogTest, PlainFormHeaderIsLeftAsStoredWithAWarning) {
    std::mt19937 random(1);
    // 127 is the largest size below the scrambled form.
    const auto stored = random_header(random, 127, 5);
    EXPECT_EQ(descrambled(stored), stored);

    // One call must give exactly one warning. The searched text includes the size, so the value is
    // known to come from this header.
    int warnings = 0;
    for (const auto &line : lines()) {
        if (line.message.find("ignore aes decrypt, invalid rom header size 127.") != std::string::npos) {
            EXPECT_EQ(line.level(), LOG_LEVEL_WARNING);
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 1);
}

TEST_F(CipherLogTest, UnsupportedSizesLeaveTheCopyUnchangedWithAnError) {
    std::mt19937 random(2);
    // Starts at the first size above the limit and ends at the largest 32-bit value. For that one,
    // size - 36 cast to int32_t would be -37, so the refusal has to come before the length is
    // computed.
    for (uint32_t size : {149u, 150u, 164u, 165u, 200u, 0x7fffffffu, 0xffffffffu}) {
        SCOPED_TRACE(size);
        const auto stored = random_header(random, size, static_cast<uint8_t>(random()));
        EXPECT_FALSE(rom_header_scramble_supported(size));
        EXPECT_EQ(descrambled(stored), stored);
    }
    int errors = 0;
    for (const auto &line : lines()) {
        if (line.level() == LOG_LEVEL_ERROR && line.message.find("unsupported rom header size") != std::string::npos) {
            ++errors;
        }
    }
    // One error for each of the seven sizes in the list.
    EXPECT_EQ(errors, 7);
}

TEST_F(CipherLogTest, NoLineCarriesTheKey) {
    std::mt19937 random(3);
    // 100 takes the warning path, 128 and 148 are descrambled, and 149 takes the error path.
    for (uint32_t size : {100u, 128u, 148u, 149u}) {
        descrambled(random_header(random, size, 9));
    }
    Bytes data(CIPHER_PREFIX_BYTES, 0x5a);
    aes_decrypt_prefix(cipher_builtin_key(), data.data(), CIPHER_PREFIX_BYTES);
    // The length is given explicitly because the key is a slice from the middle of the key text
    // and has no terminator after its 16 bytes.
    const std::string key(reinterpret_cast<const char *>(cipher_builtin_key()), 16);
    const auto received = lines();
    // An empty list would make the loop below pass without checking anything. Sizes 100 and 149
    // are known to log.
    EXPECT_FALSE(received.empty());
    for (const auto &line : received) {
        EXPECT_EQ(line.raw.find(key), std::string::npos);
        EXPECT_EQ(line.raw.find(build_secrets().key_text), std::string::npos);
    }
}

TEST(RomHeaderScrambleSupported, AcceptsExactly128To148) {
    EXPECT_FALSE(rom_header_scramble_supported(0));
    EXPECT_FALSE(rom_header_scramble_supported(127));
    EXPECT_TRUE(rom_header_scramble_supported(128));
    EXPECT_TRUE(rom_header_scramble_supported(148));
    EXPECT_FALSE(rom_header_scramble_supported(149));
    EXPECT_FALSE(rom_header_scramble_supported(0xffffffffu));
}

// S = 128: the span is offsets 12..103 and the count is taken mod 92.
TEST(RomHeaderDescramble, Size128FollowsTheProcedureForEveryCountClass) {
    struct Case {
        uint8_t count;
        size_t rotation;
    };
    // Counts on both sides of the multiples of 92: 91 is the largest rotation, 92 and 184 give
    // none, 93 gives 1, and 255 gives 255 - 184 = 71.
    const Case cases[] = {{0, 0}, {1, 1}, {91, 91}, {92, 0}, {93, 1}, {184, 0}, {255, 71}};
    std::mt19937 random(4);
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.count));
        for (int round = 0; round < 20; ++round) {
            const auto stored = random_header(random, 128, c.count);
            const auto result = descrambled(stored);
            // Fatal, so a broken rotation stops the test at its first header and does not repeat
            // for every round.
            ASSERT_EQ(result, expected_descramble_128(stored));

            // Outside 12..103 only the mirrors change.
            for (size_t i = 0; i < 140; ++i) {
                // The bytes left over are 0 to 11, 104 to 107 and 120 to 139, among them the size
                // and the count itself.
                const bool span = i >= 12 && i < 104;
                const bool mirror = i >= 108 && i < 120;
                if (!span && !mirror) {
                    ASSERT_EQ(result[i], stored[i]) << "offset " << i;
                }
            }
        }
    }
}

TEST(RomHeaderDescramble, CountsWithoutRotationOnlySubstitute) {
    const auto &table = build_secrets().table;
    std::mt19937 random(5);
    // 92 mod 92 is 0, so both counts leave each byte at its own offset and the table can be
    // checked alone.
    for (uint8_t count : {uint8_t{0}, uint8_t{92}}) {
        auto stored = random_header(random, 128, count);
        const auto result = descrambled(stored);
        for (size_t i = 12; i < 104; ++i) {
            // The slots of the three plain words at 20, 36 and 40, which keep their stored values
            // and are not substituted.
            if ((i >= 20 && i < 24) || (i >= 36 && i < 44))
                continue;
            EXPECT_EQ(result[i], table[stored[i]]) << "offset " << i;
        }
        // The partners are substituted in place of the plain words.
        EXPECT_EQ(result[108], table[stored[108]]);
        EXPECT_EQ(result[112], table[stored[112]]);
        EXPECT_EQ(result[116], table[stored[116]]);
    }
}

TEST(RomHeaderDescramble, Count93RotatesLeftByOne) {
    const auto &table = build_secrets().table;
    std::mt19937 random(6);
    const auto stored = random_header(random, 128, 93);
    const auto result = descrambled(stored);
    // Stops at 102: offset 103 takes its byte from the start of the span and not from offset 104,
    // which lies outside it.
    for (size_t i = 12; i < 103; ++i) {
        // Offsets 19, 35 and 39 receive the first byte of a partner word.
        if ((i >= 19 && i < 24) || (i >= 35 && i < 44))
            continue;
        EXPECT_EQ(result[i], table[stored[i + 1]]) << "offset " << i;
    }
    // The first byte of the span wraps round to its end.
    EXPECT_EQ(result[103], table[stored[12]]);
    EXPECT_EQ(result[19], table[stored[108]]);  // first byte of the partition_num partner
}

TEST(RomHeaderDescramble, PlainWordsAlwaysStayAsStored) {
    std::mt19937 random(7);
    for (int round = 0; round < 500; ++round) {
        // The remainder 0 to 20 gives each supported size from 128 to 148.
        const uint32_t size = 128 + static_cast<uint32_t>(random() % 21);
        const auto stored = random_header(random, size, static_cast<uint8_t>(random()));
        const auto result = descrambled(stored);
        for (size_t offset : {20, 36, 40}) {
            ASSERT_EQ(word_at(result, offset), word_at(stored, offset)) << "S " << size << " offset " << offset;
        }
        // Bytes past the span are untouched, the mirrors aside.
        for (size_t i = size - 24; i < 140; ++i) {
            if (i >= 108 && i < 120)
                continue;
            ASSERT_EQ(result[i], stored[i]) << "S " << size << " offset " << i;
        }
        // At size 148 the span stops one byte short of the count, so this would catch a span that
        // is one too long.
        EXPECT_EQ(result[124], stored[124]);
    }
}

TEST(RomDescrambleHeader, SeparateBuffersAndEmptySpans) {
    const auto &table = build_secrets().table;
    const uint8_t source[5] = {1, 2, 3, 4, 5};
    uint8_t destination[5] = {};
    const uint8_t count = 7;  // 7 mod 5 = 2
    EXPECT_EQ(rom_descramble_header(&count, destination, 5, source), 0);
    // The left rotation by 2 puts source[2], whose value is 3, at the front, and the values 1 and
    // 2 go to the end.
    const uint8_t expected[5] = {table[3], table[4], table[5], table[1], table[2]};
    EXPECT_EQ(std::memcmp(destination, expected, 5), 0);

    uint8_t untouched[4] = {9, 9, 9, 9};
    // A length of 0 has to return before the count is reduced, as count % 0 is undefined.
    EXPECT_EQ(rom_descramble_header(&count, untouched, 0, untouched), 0);
    // A negative length converted to size_t would become a huge span, so it must be caught while
    // still signed.
    EXPECT_EQ(rom_descramble_header(&count, untouched, -4, untouched), 0);
    EXPECT_EQ(untouched[0], 9);
    EXPECT_EQ(untouched[3], 9);
}

// --- The image producer's scrambling ------------------------------------------

TEST(ScrambleHeader, DescramblingGivesBackEveryHeader) {
    const CipherSecrets &secrets = build_secrets();
    std::mt19937 random(8);
    for (int round = 0; round < 2000; ++round) {
        // Sizes run from 128 up to the builder's own maximum, both included.
        const uint32_t size = 128 + static_cast<uint32_t>(random() % (imagebuilder::SCRAMBLE_MAX_HEADER_SIZE - 127));
        // Over 2000 rounds each count from 0 to 255 comes up at least seven times, with changing
        // sizes.
        const auto plain = random_header(random, size, static_cast<uint8_t>(round % 256));
        auto stored = plain;
        // Scrambling goes through the inverse table, so that the upgrader's forward table undoes
        // it.
        ASSERT_TRUE(imagebuilder::scramble_header(stored.data(), secrets.inverse_table));
        // The three plain words must stay readable in the stored header, before any descrambling.
        for (size_t offset : {20, 36, 40}) {
            ASSERT_EQ(word_at(stored, offset), word_at(plain, offset));
        }
        ASSERT_EQ(descrambled(stored), plain) << "S " << size << " count " << round % 256;
    }
}

TEST(ScrambleHeader, RefusesSizesItCannotProduce) {
    const CipherSecrets &secrets = build_secrets();
    std::mt19937 random(9);
    // 133 and 148 are sizes that rom_header_scramble_supported accepts. The builder refuses them
    // all the same: what it can produce is a narrower range than what the upgrader can read.
    for (uint32_t size : {0u, 127u, 133u, 148u, 149u, 0xffffffffu}) {
        const auto plain = random_header(random, size, 3);
        auto stored = plain;
        EXPECT_FALSE(imagebuilder::scramble_header(stored.data(), secrets.inverse_table)) << size;
        // A refusal must leave the bytes unchanged, not half scrambled.
        EXPECT_EQ(stored, plain);
    }
}

// --- Prefix decryption --------------------------------------------------------

TEST(AesDecryptPrefix, NullKeyOrDataDoesNothing) {
    Bytes data = imagebuilder::pattern_bytes(CIPHER_PREFIX_BYTES, 1);
    const Bytes before = data;
    aes_decrypt_prefix(nullptr, data.data(), CIPHER_PREFIX_BYTES);
    EXPECT_EQ(data, before);
    // There is nothing to compare here; the call passes by returning without touching the null
    // pointer.
    aes_decrypt_prefix(cipher_builtin_key(), nullptr, CIPHER_PREFIX_BYTES);
}

TEST(AesDecryptPrefix, UndoesThePrefixEncryptionAndNothingBeyond) {
    const CipherSecrets &secrets = build_secrets();
    // The 1024 bytes lie inside a longer partition: the rest stays as stored.
    const Bytes plain = imagebuilder::pattern_bytes(3000, 2);
    Bytes data = plain;
    imagebuilder::encrypt_prefix(secrets.key, secrets.iv, data.data(), CIPHER_PREFIX_BYTES);
    // Confirms that the prefix really was encrypted, so that the final comparison means something.
    EXPECT_NE(Bytes(data.begin(), data.begin() + 1024), Bytes(plain.begin(), plain.begin() + 1024));
    EXPECT_EQ(Bytes(data.begin() + 1024, data.end()), Bytes(plain.begin() + 1024, plain.end()));

    aes_decrypt_prefix(cipher_builtin_key(), data.data(), CIPHER_PREFIX_BYTES);
    // Compares all 3000 bytes, so a decryption running past 1024 would show as damage in the tail.
    EXPECT_EQ(data, plain);
}

TEST(AesDecryptPrefix, OnlyWholeBlocksOfTheLengthAreDecrypted) {
    const CipherSecrets &secrets = build_secrets();
    const Bytes plain = imagebuilder::pattern_bytes(CIPHER_PREFIX_BYTES, 3);
    Bytes encrypted = plain;
    imagebuilder::encrypt_prefix(secrets.key, secrets.iv, encrypted.data(), encrypted.size());

    // Exactly 1023 bytes on the heap: 63 blocks decrypted, the last 15 bytes kept.
    auto buffer = std::make_unique<uint8_t[]>(1023);
    std::memcpy(buffer.get(), encrypted.data(), 1023);
    aes_decrypt_prefix(cipher_builtin_key(), buffer.get(), 1023);
    // 63 blocks of 16 bytes are 1008. They decrypt correctly although the 64th is cut short,
    // because a CBC block does not depend on later ones.
    EXPECT_EQ(std::memcmp(buffer.get(), plain.data(), 1008), 0);
    EXPECT_EQ(std::memcmp(buffer.get() + 1008, encrypted.data() + 1008, 15), 0);
}

// --- Images ---------------------------------------------------------------------

uint32_t word(const Bytes &image, uint64_t offset) { return imagebuilder::get_word(image, offset); }

// Each partition of the image decrypts (when long enough) to the data it was built from.
void expect_partitions_decrypt(const Bytes &image, const imagebuilder::ImageBuilder &builder) {
    // The layout gives the header position of each partition, in the same order as the builder's
    // own list, so index i names the same partition in both.
    const imagebuilder::ImageLayout layout = builder.layout();
    for (size_t i = 0; i < builder.partitions.size(); ++i) {
        SCOPED_TRACE(i);
        const uint64_t header = layout.partition_headers[i];
        const uint32_t size = word(image, header + offsetof(PartitionHeader, partition_size));
        const uint32_t offset = word(image, header + offsetof(PartitionHeader, partition_offset));
        // Checksums cover the stored, encrypted bytes.
        EXPECT_EQ(rom_xor_words(image.data() + offset, size),
                  word(image, header + offsetof(PartitionHeader, partition_checksum)));
        EXPECT_TRUE(rom_header_checksum_ok(image.data() + header, image.size() - header));
        // Works on a copy, since the image is const and has to keep its stored form.
        Bytes data(image.begin() + offset, image.begin() + offset + size);
        const Bytes &plain = builder.partitions[i].data;
        // A partition shorter than 1024 bytes is stored in plain form. Decrypting it would turn
        // good data into noise, so it is compared directly.
        if (size >= CIPHER_PREFIX_BYTES) {
            // An image that was never encrypted fails here.
            EXPECT_NE(data, plain);
            aes_decrypt_prefix(cipher_builtin_key(), data.data(), CIPHER_PREFIX_BYTES);
        }
        EXPECT_EQ(data, plain);
    }
}

imagebuilder::ImageBuilder cipher_sample() {
    imagebuilder::ImageBuilder builder = imagebuilder::sample_builder();
    // The two partitions sit on either side of the threshold: 1023 bytes stay in plain form, while
    // 1024 bytes are encrypted from end to end.
    builder.add_partition(5, imagebuilder::pattern_bytes(1023, 5), 0x01000005);
    builder.add_partition(6, imagebuilder::pattern_bytes(1024, 6), 0x01000006);
    // Below 92, the length of the shortest span, so the header is rotated by the full 77.
    builder.header.header_rotate = 77;
    return builder;
}

TEST(CipherImage, BuilderStepsMakeAnImageTheUpgraderReadsBack) {
    const CipherSecrets &secrets = build_secrets();
    imagebuilder::ImageBuilder encrypted_only = cipher_sample();
    // The two flags select header scrambling and prefix encryption. With the first off, this image
    // keeps the readable header that descrambling has to restore.
    imagebuilder::add_cipher_steps(encrypted_only, secrets, false, true);
    const Bytes reference = encrypted_only.build();

    imagebuilder::ImageBuilder builder = cipher_sample();
    imagebuilder::add_cipher_steps(builder, secrets, true, true);
    const Bytes image = builder.build();

    // Rule 1 holds on the stored, scrambled header; rule 2 on the data region.
    EXPECT_TRUE(rom_header_checksum_ok(image.data(), image.size()));
    // The words at 36 and 40, the size and checksum of the data region, are stored in plain form
    // and can be used before descrambling.
    EXPECT_EQ(rom_xor_words(image.data() + 140, word(image, 36)), word(image, 40));
    // Shows that the header was really scrambled. If it were not, the two images would agree here.
    EXPECT_NE(Bytes(image.begin() + 12, image.begin() + 104), Bytes(reference.begin() + 12, reference.begin() + 104));

    RomHeader header = rom_header_read(image.data(), image.size());
    rom_header_descramble_copy(header);
    auto expected = rom_header_read(reference.data(), reference.size());
    expected.rom_header_checksum = header.rom_header_checksum;  // over different stored bytes
    EXPECT_EQ(std::memcmp(&header, &expected, sizeof header), 0);
    EXPECT_EQ(header.encrypt_type, 1u);
    // The builder fills each mirror with the scrambled copy of its field, so after descrambling
    // the mirror equals the plain word.
    EXPECT_EQ(header.partition_num_mirror, header.partition_num);
    EXPECT_EQ(header.rom_checksum_mirror, header.rom_checksum);
    EXPECT_EQ(header.rom_size_mirror, header.rom_size);

    // Past the header the two images are the same.
    EXPECT_EQ(Bytes(image.begin() + 140, image.end()), Bytes(reference.begin() + 140, reference.end()));
    // Called on the scrambled image, because partition headers and data are reached without the
    // main header.
    expect_partitions_decrypt(image, builder);
}

TEST(CipherImage, FinishedImageFunctionsMatchTheBuilderSteps) {
    const CipherSecrets &secrets = build_secrets();
    imagebuilder::ImageBuilder stepped = cipher_sample();
    imagebuilder::add_cipher_steps(stepped, secrets, true, true);

    imagebuilder::ImageBuilder plain = cipher_sample();
    // Set by hand on this route. In the test above, add_cipher_steps alone already led to an
    // encrypt_type of 1.
    plain.header.encrypt_type = 1;
    Bytes image = plain.build();
    // Encryption comes first: it changes the bytes that the header's checksums cover, and
    // scrambling then has to work on the final header.
    imagebuilder::encrypt_image_prefixes(image, secrets);
    imagebuilder::scramble_image_header(image, secrets);

    EXPECT_EQ(image, stepped.build());
}

TEST(CipherImage, HeaderStepLeavesAPlainFormHeaderAloneAndRefusesLargeSizes) {
    const CipherSecrets &secrets = build_secrets();
    imagebuilder::ImageBuilder plain_form = imagebuilder::sample_builder();
    plain_form.header.rom_header_size = 127;
    // Built before the step is added, so it is the image without any scrambling.
    const Bytes reference = plain_form.build();
    imagebuilder::add_cipher_steps(plain_form, secrets, true, false);
    EXPECT_EQ(plain_form.build(), reference);

    imagebuilder::ImageBuilder large = imagebuilder::sample_builder();
    large.header.rom_header_size = 150;
    imagebuilder::add_cipher_steps(large, secrets, true, false);
    // The exception comes out of build(), where the steps run, and not out of add_cipher_steps.
    EXPECT_THROW(large.build(), std::invalid_argument);
}

// --- The secrets file reader --------------------------------------------------------

std::string table_hex(const std::array<uint8_t, 256> &table) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : table) {
        // High digit first, two digits per byte: 10 becomes "0a", and 256 bytes give 512 digits.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Contains characters that a reader of key=value lines might take for a comment, a section, a
// quote or a separator. They must all come through as part of the value.
const char kKeyText[] = "0123456789ABCDEF;#[]\\ \"$=abcdef!";  // 32 characters, key "89ABCDEF;#[]\\ \"$"
const char kIvHex[] = "000102030405060708090a0b0c0d0e0f";

// An empty argument leaves a blank line, which is how the tests drop an entry. An argument may
// also hold two lines joined by a newline, as the test for repeated keys does.
std::string secrets_text(const std::string &key_line, const std::string &iv_line, const std::string &table_line) {
    return "# comment\n\n[cipher]\n" + key_line + "\n" + iv_line + "\n[scramble]\n" + table_line + "\n";
}

std::array<uint8_t, 256> reversed_table() {
    std::array<uint8_t, 256> t;
    for (size_t i = 0; i < 256; ++i)
        t[i] = static_cast<uint8_t>(255 - i);
    return t;
}

TEST(SecretsFile, ReadsKeyIvTableAndInverse) {
    std::array<uint8_t, 256> table = reversed_table();
    // The reversed table is its own inverse, as 255 - (255 - i) = i, so mixing up the two tables
    // would go unnoticed. After the swap they differ: the inverse at 245 is 0, while the table at
    // 245 is 10.
    std::swap(table[0], table[10]);
    // The spaces around the name and value of iv must be trimmed.
    const std::string text = secrets_text(std::string("key_text=") + kKeyText, std::string(" iv = ") + kIvHex + "  ",
                                          "table=" + table_hex(table));
    const imagebuilder::SecretsResult result = imagebuilder::parse_secrets(text);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.secrets.key_text, kKeyText);
    EXPECT_EQ(std::string(result.secrets.key.begin(), result.secrets.key.end()), std::string(kKeyText).substr(8, 16));
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(result.secrets.iv[i], static_cast<uint8_t>(i));
    EXPECT_EQ(result.secrets.table, table);
    for (size_t i = 0; i < 256; ++i)
        EXPECT_EQ(result.secrets.inverse_table[table[i]], static_cast<uint8_t>(i));

    // CRLF line ends and upper-case digits read the same.
    std::string crlf;
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    std::string upper = crlf;
    // Searched in the converted text, because the added carriage returns have shifted the offsets.
    const size_t iv_at = upper.find(kIvHex);
    // Only the 32 digits of the IV are changed to upper case. Key names and the key text are
    // case-sensitive, so converting the whole text would alter them.
    std::transform(
        upper.begin() + static_cast<std::ptrdiff_t>(iv_at), upper.begin() + static_cast<std::ptrdiff_t>(iv_at + 32),
        upper.begin() + static_cast<std::ptrdiff_t>(iv_at), [](char c) { return static_cast<char>(std::toupper(c)); });
    const imagebuilder::SecretsResult again = imagebuilder::parse_secrets(upper);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.secrets.key_text, kKeyText);
    EXPECT_EQ(again.secrets.iv, result.secrets.iv);
}

TEST(SecretsFile, RefusesFaultyFilesWithoutShowingTheKey) {
    const std::string key = std::string("key_text=") + kKeyText;
    const std::string iv = std::string("iv=") + kIvHex;
    const std::string table = "table=" + table_hex(reversed_table());
    std::array<uint8_t, 256> duplicate = reversed_table();
    // The table then holds 247 twice and 248 not at all, while its length stays correct.
    duplicate[7] = duplicate[8];

    struct Case {
        const char *name;
        std::string text;
        // Part of the expected message, so each case must fail for its own reason and not just
        // fail.
        const char *error;
    };
    // The tab and non-ASCII keys are 32 bytes long (16 + 1 + 15 and 16 + 2 + 14), so the length
    // check cannot be what refuses them. The non-ASCII literal is split in two because digits
    // directly after \xa9 would be read as part of the escape.
    const Case cases[] = {
        {"short key", secrets_text("key_text=0123456789abcdef0123456789abcde", iv, table), "exactly 32 characters"},
        {"long key", secrets_text(key + "x", iv, table), "exactly 32 characters"},
        {"tab in key", secrets_text("key_text=0123456789abcdef\t123456789abcdef", iv, table), "printable"},
        {"non-ascii key",
         secrets_text("key_text=0123456789abcdef\xc3\xa9"
                      "23456789abcdef",
                      iv, table),
         "printable"},
        {"bad iv digit", secrets_text(key, "iv=000102030405060708090a0b0c0d0e0g", table), "32 hexadecimal digits"},
        {"short iv", secrets_text(key, "iv=0001", table), "32 hexadecimal digits"},
        {"short table", secrets_text(key, iv, "table=00"), "512 hexadecimal digits"},
        {"duplicate value", secrets_text(key, iv, "table=" + table_hex(duplicate)), "not a permutation"},
        {"missing iv", secrets_text(key, "", table), "iv is missing"},
        {"missing table", secrets_text(key, iv, ""), "table is missing"},
        {"key twice", secrets_text(key + "\n" + key, iv, table), "given twice"},
        {"unknown key", secrets_text(key, iv + "\nivv=00", table), "unknown key"},
        {"key in wrong section", "[scramble]\n" + key + "\n", "unknown key"},
        {"unknown section", "[other]\n", "unknown section"},
        {"no equals", secrets_text(key, iv, "table"), "expected key=value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const imagebuilder::SecretsResult result = imagebuilder::parse_secrets(c.text);
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
        // These are the first 8 characters of the key in kKeyText. Searching for a fragment also
        // catches a message that quotes only part of the line.
        EXPECT_EQ(result.error.find("89ABCDEF"), std::string::npos) << result.error;
    }
}

TEST(SecretsFile, MissingFileIsAnError) {
    // The other cases call parse_secrets on text; this one goes through the file-opening step and
    // expects the path not to exist.
    const imagebuilder::SecretsResult result = imagebuilder::read_secrets_file("/tmp/no-such-secrets.ini");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("cannot be opened"), std::string::npos);
}

}  // namespace
