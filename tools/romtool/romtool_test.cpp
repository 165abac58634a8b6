// romtool run as a program in the sandbox: pack -> info -> verify, the
// header scrambling and prefix encryption read back through the upgrader's
// own descrambler and cipher, the codes verify names for broken images,
// refused manifests, other secrets files, and the validation on a packed image.
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef ROMTOOL_CROSSCHECK_OPENSSL
#include <openssl/evp.h>
#endif

#include "image/cipher.h"
#include "image/result_codes.h"
#include "image/validation.h"
#include "image/testing/validation_support.h"
#include "libupgrader/image_buffer.h"
#include "tests/harness/harness.h"
#include "tools/imagebuilder/image_builder.h"
#include "tools/imagebuilder/scramble.h"
#include "tools/romtool/inspect.h"
#include "tools/romtool/scan.h"

namespace {

using imagebuilder::Bytes;
using nlohmann::json;

const std::string kDir = "/tmp/romtool_test";

harness::ProgramResult romtool(const std::vector<std::string> &args) {
    std::vector<std::string> argv{ROMTOOL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run_program(argv, std::chrono::seconds(60));
}

Bytes read_bytes(const std::string &path) {
    const std::string text = harness::read_file(path);
    return Bytes(text.begin(), text.end());
}

void write_bytes(const std::string &path, const Bytes &bytes) {
    harness::write_file(path, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

// The header fields of the main manifest, as written in it.
struct HeaderValues {
    uint32_t device_id = 213;
    uint32_t rom_version = 0x02010304;
    uint32_t process_type = 7;
    uint32_t mcu_flags = 0x20;
    uint32_t flags2 = 6;
    uint32_t encrypt_type = 1;
    uint32_t header_rotate = 93;
    uint32_t rom_type = 0x11;
    uint32_t oem_id = 0x22;
    uint32_t mid_version = 0x33;
    uint32_t sw_protect = 0x44;
};

class RomtoolTest : public testing::Test {
protected:
    void SetUp() override {
        validation_test::remove_path(kDir);
        harness::make_dirs(kDir + "/data");
        kernel_ = imagebuilder::pattern_bytes(3000, 2);
        rootfs_ = imagebuilder::pattern_bytes(1020, 3);
        config_ = imagebuilder::pattern_bytes(1100, 4);
        write_bytes(kDir + "/data/kernel.bin", kernel_);
        write_bytes(kDir + "/data/rootfs.bin", rootfs_);
        write_bytes(kDir + "/data/config.bin", config_);
    }

    // The main manifest: flash partitions 2 (3000 bytes) and 3 (1020 bytes,
    // never encrypted), and a configuration blob of 1100 bytes.
    std::string manifest_text(bool scrambled, const HeaderValues &v = {}) const {
        char header[1024];
        std::snprintf(header, sizeof header,
                      "[header]\n"
                      "device_id = %u\n"
                      "rom_version = \"%u.%u.%u.%u\"\n"
                      "process_type = %u\n"
                      "mcu_flags = 0x%x\n"
                      "flags2 = %u\n"
                      "encrypt_type = %u\n"
                      "scrambled = %s\n"
                      "header_rotate = %u\n"
                      "rom_type = %u\n"
                      "oem_id = %u\n"
                      "mid_version = %u\n"
                      "sw_protect = %u\n",
                      v.device_id, v.rom_version >> 24, (v.rom_version >> 16) & 0xFF, (v.rom_version >> 8) & 0xFF,
                      v.rom_version & 0xFF, v.process_type, v.mcu_flags, v.flags2, v.encrypt_type,
                      scrambled ? "true" : "false", v.header_rotate, v.rom_type, v.oem_id, v.mid_version, v.sw_protect);
        return std::string(header) +
               "\n[[partition]]\nid = 2\nversion = \"1.0.0.2\"\nfile = \"data/kernel.bin\"\n"
               "\n[[partition]]\nid = 3\nversion = 0x01000003\nprocess_type = 1\ndata_type = 9\n"
               "file = \"data/rootfs.bin\"\n"
               "\n[[partition]]\nid = 255\ntype = 3\nversion = \"1.0.0.0\"\nfile = \"" +
               kDir + "/data/config.bin\"\n";
    }

    // Packs `text`; the image path, or a failure.
    std::string pack(const std::string &text, const std::vector<std::string> &extra = {}) {
        const std::string manifest = kDir + "/manifest.toml";
        const std::string image = kDir + "/image.rom";
        harness::write_file(manifest, text);
        std::vector<std::string> args{"pack", manifest, "-o", image};
        args.insert(args.end(), extra.begin(), extra.end());
        const harness::ProgramResult r = romtool(args);
        EXPECT_EQ(r.exit_code(), 0) << r.output;
        return image;
    }

    json info(const std::string &image, const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args{"info", image, "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        const harness::ProgramResult r = romtool(args);
        EXPECT_EQ(r.exit_code(), 0) << r.output;
        return json::parse(r.output, nullptr, false);
    }

    Bytes kernel_, rootfs_, config_;
};

TEST_F(RomtoolTest, PackInfoRoundTripsEveryField) {
    for (bool scrambled : {true, false}) {
        SCOPED_TRACE(scrambled ? "scrambled" : "plain");
        const HeaderValues v;
        const std::string image = pack(manifest_text(scrambled, v));
        const json j = info(image);
        ASSERT_FALSE(j.is_discarded());

        const json &h = j["header"]["value"];
        EXPECT_EQ(j["header"]["form"], scrambled ? "scrambled" : "plain");
        EXPECT_EQ(j["header"]["descrambled"], scrambled);
        EXPECT_EQ(h["magic_num"], RROM_MAGIC);
        EXPECT_EQ(h["rom_header_size"], scrambled ? 128u : 124u);
        EXPECT_EQ(h["device_id"], v.device_id);
        EXPECT_EQ(h["rom_version"], v.rom_version);
        EXPECT_EQ(j["header"]["rom_version_text"], "2.1.3.4");
        EXPECT_EQ(h["process_type"], v.process_type);
        EXPECT_EQ(h["mcu_flags"], v.mcu_flags);
        EXPECT_EQ(h["flags2"], v.flags2);
        EXPECT_EQ(h["encrypt_type"], v.encrypt_type);
        EXPECT_EQ(h["header_rotate"], v.header_rotate);
        EXPECT_EQ(h["rom_type"], v.rom_type);
        EXPECT_EQ(h["oem_id"], v.oem_id);
        EXPECT_EQ(h["mid_version"], v.mid_version);
        EXPECT_EQ(h["sw_protect"], v.sw_protect);
        EXPECT_EQ(h["partition_num"], 3u);
        EXPECT_EQ(h["magic_num2"], RROM_MAGIC);
        const Bytes bytes = read_bytes(image);
        EXPECT_EQ(h["rom_size"], bytes.size() - (scrambled ? 140 : 136));
        EXPECT_EQ(bytes.size() % 4, 0u);
        // The mirrors descramble to the plain words.
        if (scrambled) {
            EXPECT_EQ(h["partition_num_mirror"], 3u);
            EXPECT_EQ(h["rom_size_mirror"], h["rom_size"]);
            EXPECT_EQ(h["rom_checksum_mirror"], h["rom_checksum"]);
        } else {
            EXPECT_EQ(j["header"]["stored"], j["header"]["value"]);
        }

        for (const char *check : {"magic_num", "rom_header_size", "magic_num2", "partition_num", "flags2",
                                  "header_checksum", "rom_checksum"}) {
            EXPECT_EQ(j["checks"][check]["ok"], true) << check;
        }
        ASSERT_EQ(j["partitions"].size(), 3u);
        const struct {
            uint32_t id, type, process_type, data_type, version, size;
            bool encrypted;
        } expected[] = {
            {2, 0, 0, 0, 0x01000002, 3000, true},
            {3, 0, 1, 9, 0x01000003, 1020, false},
            {255, 3, 0, 0, 0x01000000, 1100, true},
        };
        uint64_t header_at = scrambled ? 140 : 136;
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const json &p = j["partitions"][i];
            const json &f = p["fields"];
            EXPECT_EQ(p["offset"], header_at);
            header_at += 44;
            EXPECT_EQ(f["magic_num"], RPAT_MAGIC);
            EXPECT_EQ(f["partition_header_size"], 32u);
            EXPECT_EQ(f["partition_id"], expected[i].id);
            EXPECT_EQ(f["partition_type"], expected[i].type);
            EXPECT_EQ(f["process_type"], expected[i].process_type);
            EXPECT_EQ(f["partition_data_type"], expected[i].data_type);
            EXPECT_EQ(f["partition_version"], expected[i].version);
            EXPECT_EQ(f["partition_size"], expected[i].size);
            EXPECT_EQ(p["encrypted_prefix"], expected[i].encrypted);
            for (const char *check : {"magic_num", "header_checksum", "data_checksum", "id_type"}) {
                EXPECT_EQ(p["checks"][check]["ok"], true) << check;
            }
        }
        EXPECT_EQ(j["walk"]["complete"], true);
        EXPECT_EQ(j["verify"]["name"], "UPD_MSG_OK");

        const harness::ProgramResult verified = romtool({"verify", image});
        EXPECT_EQ(verified.exit_code(), 0) << verified.output;
    }
}

TEST_F(RomtoolTest, ScrambledHeaderDescramblesThroughTheUpgrader) {
    // 0: no rotation; 93: one step past a whole turn of the 92-byte span.
    for (uint32_t rotate : {0u, 17u, 93u, 255u}) {
        SCOPED_TRACE(rotate);
        HeaderValues v;
        v.header_rotate = rotate;
        const Bytes image = read_bytes(pack(manifest_text(true, v)));
        ASSERT_GE(image.size(), ROM_HEADER_BYTES);
        ASSERT_TRUE(rom_header_checksum_ok(image.data(), image.size()));

        RomHeader stored = rom_header_read(image.data(), image.size());
        // Scrambled fields are not stored as written; the plain words are.
        EXPECT_NE(stored.device_id, v.device_id);
        EXPECT_EQ(stored.partition_num, 3u);
        EXPECT_EQ(stored.rom_size, image.size() - 140);

        RomHeader h = stored;
        rom_header_descramble_copy(h);
        EXPECT_EQ(h.device_id, v.device_id);
        EXPECT_EQ(h.rom_version, v.rom_version);
        EXPECT_EQ(h.process_type, v.process_type);
        EXPECT_EQ(h.mcu_flags, v.mcu_flags);
        EXPECT_EQ(h.flags2, v.flags2);
        EXPECT_EQ(h.rom_type, v.rom_type);
        EXPECT_EQ(h.oem_id, v.oem_id);
        EXPECT_EQ(h.mid_version, v.mid_version);
        EXPECT_EQ(h.sw_protect, v.sw_protect);
        EXPECT_EQ(h.magic_num2, RROM_MAGIC);
        EXPECT_EQ(h.encrypt_type, v.encrypt_type);
        EXPECT_EQ(h.header_rotate, rotate);
        EXPECT_EQ(h.partition_num_mirror, 3u);
        EXPECT_EQ(h.rom_size_mirror, h.rom_size);
        EXPECT_EQ(h.rom_checksum_mirror, h.rom_checksum);
    }
}

#ifdef ROMTOOL_CROSSCHECK_OPENSSL
Bytes openssl_cbc_decrypt(const Bytes &cipher, const std::array<uint8_t, 16> &key, const std::array<uint8_t, 16> &iv) {
    Bytes plain(cipher.size() + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    int final_length = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &length, cipher.data(), static_cast<int>(cipher.size())), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + length, &final_length), 1);
    EVP_CIPHER_CTX_free(ctx);
    plain.resize(static_cast<size_t>(length + final_length));
    return plain;
}
#endif

TEST_F(RomtoolTest, EncryptedPrefixDecryptsThroughTheUpgrader) {
    for (uint32_t encrypt_type : {1u, 2u}) {
        SCOPED_TRACE(encrypt_type);
        HeaderValues v;
        v.encrypt_type = encrypt_type;
        const Bytes image = read_bytes(pack(manifest_text(true, v)));
        const json j = info(kDir + "/image.rom");
        const Bytes *datas[] = {&kernel_, &rootfs_, &config_};
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const Bytes &data = *datas[i];
            const uint64_t at = j["partitions"][i]["fields"]["partition_offset"];
            ASSERT_LE(at + data.size(), image.size());
            Bytes stored(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + data.size()));
            const bool encrypted = encrypt_type == 1 && data.size() >= 1024;
            if (!encrypted) {
                EXPECT_EQ(stored, data);
                continue;
            }
            EXPECT_FALSE(std::equal(data.begin(), data.begin() + 1024, stored.begin()));
            // Only the prefix is encrypted.
            EXPECT_TRUE(std::equal(data.begin() + 1024, data.end(), stored.begin() + 1024));
#ifdef ROMTOOL_CROSSCHECK_OPENSSL
            const imagebuilder::CipherSecrets &secrets = validation_test::secrets();
            const Bytes prefix(stored.begin(), stored.begin() + 1024);
            EXPECT_EQ(openssl_cbc_decrypt(prefix, secrets.key, secrets.iv), Bytes(data.begin(), data.begin() + 1024));
#endif
            aes_decrypt_prefix(cipher_builtin_key(), stored.data(), 1024);
            EXPECT_EQ(stored, data);
        }
    }
}

// The upgrader's own validation accepts the packed image on a device, and
// writes the configuration blob decrypted.
TEST_F(RomtoolTest, ValidationAcceptsPackedImage) {
    HeaderValues v;
    v.process_type = 0;
    v.mcu_flags = 0;
    const Bytes image = read_bytes(pack(manifest_text(true, v)));
    validation_test::DeviceState device;
    EnvTable env;
    RomHeader header;
    PartitionHeader partitions[MAX_PARTITIONS];
    int32_t flags[MAX_PARTITIONS] = {};
    const validation_test::ExactImage copy(image);
    ASSERT_EQ(rom_header_check(copy.data(), copy.size(), env, header, partitions, flags), 0);
    EXPECT_EQ(g_encrypt_type, 1u);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 1);
    EXPECT_EQ(flags[2], 0);
    EXPECT_EQ(partitions[1].partition_id, 3u);
    EXPECT_EQ(read_bytes("/config/config_modify"), config_);
    g_encrypt_type = 0;
}

// Breaks a sound image and names the code verify must give.
struct Breakage {
    const char *name;
    void (*apply)(Bytes &image, const json &info);
    const char *code;
};

uint64_t data_offset(const json &info, int partition) {
    return info["partitions"][partition]["fields"]["partition_offset"];
}

const Breakage kBreakages[] = {
    {"flipped data byte, rom checksum refreshed",
     [](Bytes &b, const json &j) {
         b[data_offset(j, 0) + 1500] ^= 0x40;
         imagebuilder::fix_rom_checksum(b);
         imagebuilder::fix_header_checksum(b, 0);
     },
     "UPD_MSG_PART_CHECKSUM_ERR"},
    {"flipped data byte", [](Bytes &b, const json &j) { b[data_offset(j, 1) + 7] ^= 1; }, "UPD_MSG_ROM_CHECKSUM_ERR"},
    {"last 4 bytes cut", [](Bytes &b, const json &) { b.resize(b.size() - 4); }, "UPD_MSG_ROM_CHECKSUM_ERR"},
    {"last partition's data cut, rom_size shortened",
     [](Bytes &b, const json &) {
         b.resize(b.size() - 8);
         imagebuilder::put_word(b, 36, static_cast<uint32_t>(b.size() - 140));
         imagebuilder::fix_rom_checksum(b);
         imagebuilder::fix_header_checksum(b, 0);
     },
     "UPD_MSG_PART_CHECKSUM_ERR"},
    {"cut inside the header", [](Bytes &b, const json &) { b.resize(100); }, "UPD_MSG_ROM_HEADER_CHECKSUM_ERR"},
    {"cut inside the magic", [](Bytes &b, const json &) { b.resize(3); }, "UPD_MSG_ARG_ADDR_ERR"},
    {"bad magic", [](Bytes &b, const json &) { b[0] ^= 0xFF; }, "UPD_MSG_ARG_ADDR_ERR"},
    {"bad magic_num2", [](Bytes &b, const json &) { b[105] ^= 0x10; }, "UPD_MSG_ROM_HEADER_RROM_ERR"},
    {"header checksum", [](Bytes &b, const json &) { b[8] ^= 1; }, "UPD_MSG_ROM_HEADER_CHECKSUM_ERR"},
    {"partition count 15",
     [](Bytes &b, const json &) {
         imagebuilder::put_word(b, 20, 15);
         imagebuilder::fix_header_checksum(b, 0);
     },
     "UPD_MSG_PART_NUM_ERR"},
    {"partition magic",
     [](Bytes &b, const json &j) {
         b[j["partitions"][1]["offset"].get<uint64_t>()] ^= 1;
         imagebuilder::fix_rom_checksum(b);
         imagebuilder::fix_header_checksum(b, 0);
     },
     "UPD_MSG_PART_HEADER_RPAT_ERR"},
    {"partition header checksum",
     [](Bytes &b, const json &j) {
         b[j["partitions"][2]["offset"].get<uint64_t>() + 16] ^= 1;
         imagebuilder::fix_rom_checksum(b);
         imagebuilder::fix_header_checksum(b, 0);
     },
     "UPD_MSG_PART_HEADER_CHECKSUM_ERR"},
    {"partition id 20",
     [](Bytes &b, const json &j) {
         imagebuilder::put_word(b, j["partitions"][0]["offset"].get<uint64_t>() + 24, 20);
         imagebuilder::fix_checksums(b);
     },
     "UPD_MSG_PARTITION_ID_ERROR"},
    {"flash partition of type 1",
     [](Bytes &b, const json &j) {
         imagebuilder::put_word(b, j["partitions"][1]["offset"].get<uint64_t>() + 12, 1);
         imagebuilder::fix_checksums(b);
     },
     "UPD_MSG_PARTITION_TYPE_ERROR"},
};

TEST_F(RomtoolTest, VerifyNamesTheCodeOfABrokenImage) {
    const std::string sound = pack(manifest_text(true));
    const json j = info(sound);
    const Bytes image = read_bytes(sound);
    for (const Breakage &breakage : kBreakages) {
        SCOPED_TRACE(breakage.name);
        Bytes broken = image;
        breakage.apply(broken, j);
        const std::string path = kDir + "/broken.rom";
        write_bytes(path, broken);
        const harness::ProgramResult r = romtool({"verify", path});
        EXPECT_EQ(r.exit_code(), 1) << r.output;
        EXPECT_NE(r.output.find(std::string(breakage.code) + " ("), std::string::npos) << r.output;
        const json broken_info = info(path);
        EXPECT_EQ(broken_info["verify"]["name"], breakage.code);
    }
}

TEST_F(RomtoolTest, InfoTextShowsTheFailedCheck) {
    const std::string sound = pack(manifest_text(true));
    const json j = info(sound);
    Bytes broken = read_bytes(sound);
    broken[data_offset(j, 0) + 1500] ^= 0x40;
    imagebuilder::fix_rom_checksum(broken);
    imagebuilder::fix_header_checksum(broken, 0);
    write_bytes(kDir + "/broken.rom", broken);
    const harness::ProgramResult r = romtool({"info", kDir + "/broken.rom"});
    EXPECT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_NE(r.output.find("device_id"), std::string::npos) << r.output;
    // Partition 0's data checksum line, and only it, says FAILED.
    std::vector<std::string> failed;
    size_t at = 0;
    while (at < r.output.size()) {
        const size_t end = std::min(r.output.find('\n', at), r.output.size());
        const std::string line = r.output.substr(at, end - at);
        if (line.find("FAILED") != std::string::npos) {
            failed.push_back(line);
        }
        at = end + 1;
    }
    ASSERT_EQ(failed.size(), 1u) << r.output;
    EXPECT_EQ(failed[0].rfind("  data checksum ", 0), 0u) << failed[0];
    EXPECT_NE(failed[0].find("over 0x110..0xcc8"), std::string::npos) << failed[0];
    EXPECT_NE(r.output.find("verify: UPD_MSG_PART_CHECKSUM_ERR (-91)"), std::string::npos) << r.output;
}

// inspect_image reads an image cut at any length within its extent only
// (AddressSanitizer reports any read past the exact-size copy), and its
// streamed verdict is the device's structural check's, code for code.
TEST_F(RomtoolTest, StreamedVerdictIsTheDevicesOnCutImages) {
    for (bool scrambled : {true, false}) {
        SCOPED_TRACE(scrambled ? "scrambled" : "plain");
        const Bytes image = read_bytes(pack(manifest_text(scrambled)));
        for (size_t length = 0; length <= image.size(); ++length) {
            const validation_test::ExactImage copy(image, length);
            const romtool::Report report = romtool::inspect_image(copy.data(), copy.size(), std::nullopt);
            EXPECT_EQ(report.verify_code == 0, length == image.size()) << length;
            ASSERT_EQ(report.verify_code, romtool::verify_image(copy.data(), copy.size(), std::nullopt)) << length;
        }
    }
}

// Images at the edges of the header rules, each with the code the device
// gives: the streamed verdict agrees with it.
TEST_F(RomtoolTest, StreamedVerdictAtTheEdgesOfTheHeaderRules) {
    struct Case {
        const char *name;
        std::function<Bytes()> image;
        int code;
    };
    auto plain_sample = [] {
        imagebuilder::ImageBuilder builder = imagebuilder::sample_builder();
        builder.header.rom_header_size = 124;
        return builder.build();
    };
    const Case cases[] = {
        // S = 0: a 12-byte header with nothing after it, shorter than the record.
        {"plain header of 12 bytes",
         [] {
             Bytes image(12, 0);
             imagebuilder::put_word(image, 0, RROM_MAGIC);
             return image;
         },
         UPD_MSG_OK},
        {"plain header of 13 bytes cut",
         [] {
             Bytes image(12, 0);
             imagebuilder::put_word(image, 0, RROM_MAGIC);
             imagebuilder::put_word(image, 4, 1);
             return image;
         },
         UPD_MSG_ROM_HEADER_CHECKSUM_ERR},
        {"scrambled header shorter than 140 bytes",
         [] {
             Bytes image = imagebuilder::sample_image();
             image.resize(139);
             return image;
         },
         UPD_MSG_ROM_HEADER_CHECKSUM_ERR},
        // The 44 bytes are there, the checksum span named by P is not.
        {"partition header checksum span past the end",
         [&] {
             Bytes image = plain_sample();
             imagebuilder::put_word(image, 136 + 4, 0xFFFFFFF0);  // P of partition 0
             imagebuilder::fix_rom_checksum(image);
             imagebuilder::fix_header_checksum(image, 0);
             return image;
         },
         UPD_MSG_PART_HEADER_CHECKSUM_ERR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = c.image();
        const validation_test::ExactImage copy(bytes, bytes.size());
        const romtool::Report report = romtool::inspect_image(copy.data(), copy.size(), std::nullopt);
        EXPECT_EQ(romtool::verify_image(copy.data(), copy.size(), std::nullopt), c.code);
        EXPECT_EQ(report.verify_code, c.code) << report.verify_message;
    }
}

// Random damage, with and without the checksums made to fit again, in
// headers and data: the streamed verdict equals the device's.
TEST_F(RomtoolTest, StreamedVerdictIsTheDevicesOnDamagedImages) {
    const Bytes image = read_bytes(pack(manifest_text(true)));
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    std::map<int, int> codes;
    for (int round = 0; round < 3000; ++round) {
        Bytes broken = image;
        // Mostly the header records, where the decisions are.
        const size_t span = round % 3 == 0 ? broken.size() : 140 + 3 * 44;
        for (uint32_t flips = 1 + next() % 3; flips > 0; --flips) {
            broken[next() % span] ^= static_cast<uint8_t>(1u << (next() % 8));
        }
        if (round % 2 == 0) {
            try {
                imagebuilder::fix_checksums(broken);
            } catch (const std::exception &) {
                // fields that name bytes past the end: keep it as it is
            }
        }
        const romtool::Report report = romtool::inspect_image(broken.data(), broken.size(), std::nullopt);
        const int device = romtool::verify_image(broken.data(), broken.size(), std::nullopt);
        ASSERT_EQ(report.verify_code, device) << "round " << round;
        ++codes[device];
    }
    // The damage reached many different checks.
    EXPECT_GE(codes.size(), 8u);
}

struct BadManifest {
    const char *name;
    std::string text;
    int line;  // 0: no line
    const char *message;
};

const std::string kGoodHeader = "[header]\ndevice_id = 213\nrom_version = \"1.0.0.0\"\n";
const std::string kGoodPartition = "[[partition]]\nid = 2\nversion = \"1.0.0.2\"\nfile = \"data/kernel.bin\"\n";

const BadManifest kBadManifests[] = {
    {"unknown header key", kGoodHeader + "colour = 3\n", 4, "unknown key 'colour' in [header]"},
    {"unknown partition key", kGoodHeader + kGoodPartition + "size = 5\n", 8, "unknown key 'size' in [[partition]] #1"},
    {"unknown table", kGoodHeader + "[extra]\nx = 1\n", 4, "unknown key 'extra' in the manifest"},
    {"missing header", kGoodPartition, 0, "the [header] table is missing"},
    {"missing device_id", "[header]\nrom_version = 1\n", 1, "header.device_id is missing"},
    {"negative value", kGoodHeader + "mcu_flags = -1\n", 4, "header.mcu_flags = -1 is out of range"},
    {"value above 32 bits", kGoodHeader + "oem_id = 0x100000000\n", 4, "header.oem_id = 4294967296 is out of range"},
    {"rotate above 255", kGoodHeader + "header_rotate = 256\n", 4,
     "header.header_rotate = 256 is out of range (0 to 255)"},
    {"text for a number", kGoodHeader + "flags2 = \"1\"\n", 4, "header.flags2 must be an integer"},
    {"scrambled not a boolean", kGoodHeader + "scrambled = 1\n", 4, "header.scrambled must be true or false"},
    {"three-part version", "[header]\ndevice_id = 213\nrom_version = \"1.2.3\"\n", 3,
     "header.rom_version = \"1.2.3\" is not a version \"a.b.c.d\" (each 0 to 255)"},
    {"version part above 255", "[header]\ndevice_id = 213\nrom_version = \"1.2.3.256\"\n", 3,
     "header.rom_version = \"1.2.3.256\" is not a version"},
    {"missing data file", kGoodHeader + "[[partition]]\nid = 2\nversion = 1\nfile = \"data/none.bin\"\n", 7,
     "partition[0].file: data file '/tmp/romtool_test/data/none.bin' does not exist"},
    {"data file is a folder", kGoodHeader + "[[partition]]\nid = 2\nversion = 1\nfile = \"data\"\n", 7,
     "partition[0].file: data file '/tmp/romtool_test/data' is not a regular file"},
    {"partition id 14", kGoodHeader + "[[partition]]\nid = 14\nversion = 1\nfile = \"data/kernel.bin\"\n", 5,
     "partition[0].id = 14 is invalid"},
    {"flash partition of type 1",
     kGoodHeader + "[[partition]]\nid = 2\ntype = 1\nversion = 1\nfile = \"data/kernel.bin\"\n", 6,
     "partition[0].type = 1 is invalid for flash partition 2"},
    {"missing version", kGoodHeader + "[[partition]]\nid = 2\nfile = \"data/kernel.bin\"\n", 4,
     "partition[0].version is missing"},
    {"syntax error", kGoodHeader + "device = = 1\n", 4, ""},
    {"partition not an array of tables", "partition = 3\n" + kGoodHeader, 1, "partition must be an array of tables"},
    {"flags2 bit 0", kGoodHeader + "flags2 = 3\n" + kGoodPartition, 4,
     "header.flags2 = 3: bit 0 marks a security-to-unsecurity image, which the device refuses"},
    {"flash partition twice", kGoodHeader + kGoodPartition + kGoodPartition, 9,
     "partition[1].id = 2: partition[0] writes flash partition 2 already"},
    {"two embedded upgraders",
     kGoodHeader + "[[partition]]\nid = 255\ntype = 1\nversion = 1\nfile = \"data/rootfs.bin\"\n" +
         "[[partition]]\nid = 256\ntype = 1\nversion = 2\nfile = \"data/kernel.bin\"\n",
     10, "partition[1].type = 1: partition[0] is an embedded upgrader already"},
    {"two configuration blobs",
     kGoodHeader + "[[partition]]\nid = 255\ntype = 3\nversion = 1\nfile = \"data/rootfs.bin\"\n" +
         "[[partition]]\nid = 255\ntype = 3\nversion = 2\nfile = \"data/kernel.bin\"\n",
     10, "partition[1].type = 3: partition[0] is a configuration blob already"},
    {"encrypted embedded upgrader",
     kGoodHeader + "encrypt_type = 1\n[[partition]]\nid = 255\ntype = 1\nversion = 1\nfile = \"data/kernel.bin\"\n", 5,
     "partition[0] is an embedded upgrader of at least 1024 bytes in an image with encrypt_type 1"},
    {"padded special partition",
     kGoodHeader + "[[partition]]\nid = 255\ntype = 3\nversion = 1\nfile = \"data/kernel.bin\"\npad = true\n", 9,
     "partition[0].pad = true: a special partition is written as it is"},
};

TEST_F(RomtoolTest, BadManifestsAreRefused) {
    for (const BadManifest &bad : kBadManifests) {
        SCOPED_TRACE(bad.name);
        const std::string manifest = kDir + "/manifest.toml";
        const std::string image = kDir + "/refused.rom";
        harness::write_file(manifest, bad.text);
        const harness::ProgramResult r = romtool({"pack", manifest, "-o", image});
        EXPECT_EQ(r.exit_code(), 1) << r.output;
        const std::string where = bad.line == 0 ? manifest + ": " : manifest + ":" + std::to_string(bad.line) + ": ";
        EXPECT_NE(r.output.find("romtool: " + where + bad.message), std::string::npos) << r.output;
        EXPECT_FALSE(validation_test::path_present(image));
    }
}

TEST_F(RomtoolTest, FifteenPartitionsAreRefused) {
    std::string text = kGoodHeader;
    for (int i = 0; i < 15; ++i) {
        text += "[[partition]]\nid = " + std::to_string(i % 14) + "\nversion = 1\nfile = \"data/rootfs.bin\"\n";
    }
    harness::write_file(kDir + "/manifest.toml", text);
    const harness::ProgramResult r = romtool({"pack", kDir + "/manifest.toml", "-o", kDir + "/x.rom"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_NE(r.output.find("at most 14 partitions, this manifest has 15"), std::string::npos) << r.output;
}

TEST_F(RomtoolTest, ExampleManifestPacksAndVerifies) {
    const std::string image = kDir + "/example.rom";
    const harness::ProgramResult packed =
        romtool({"pack", std::string(ROMTOOL_EXAMPLES_DIR) + "/example.toml", "-o", image});
    ASSERT_EQ(packed.exit_code(), 0) << packed.output;
    const harness::ProgramResult verified = romtool({"verify", image});
    EXPECT_EQ(verified.exit_code(), 0) << verified.output;
    const json j = info(image);
    EXPECT_EQ(j["header"]["value"]["header_rotate"], 17u);
    EXPECT_EQ(j["partitions"].size(), 3u);
}

// A secrets file other than the build's: images packed with it are read
// with it, and the key text never reaches the output.
class OtherSecretsTest : public RomtoolTest {
protected:
    void SetUp() override {
        RomtoolTest::SetUp();
        std::string table;
        char hex[3];
        for (unsigned i = 0; i < 256; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", (i * 7 + 3) & 0xFF);  // 7 is odd: a permutation
            table += hex;
        }
        harness::write_file(kOther, "[cipher]\nkey_text=" + kKeyText +
                                        "\niv=00112233445566778899aabbccddeeff\n[scramble]\ntable=" + table + "\n");
    }
    void expect_no_key(const harness::ProgramResult &r) {
        EXPECT_EQ(r.output.find(kKeyText.substr(8, 16)), std::string::npos) << r.output;
    }
    const std::string kOther = kDir + "/other-secrets.ini";
    const std::string kKeyText = "Zq7#Wv2!Lm9$Tx4%Rk8&Pj3*Nh6(Fd1)";
};

TEST_F(OtherSecretsTest, ImagesAreReadWithTheirOwnSecrets) {
    const std::string image = pack(manifest_text(true), {"--secrets", kOther});
    const harness::ProgramResult own = romtool({"verify", image, "--secrets", kOther});
    EXPECT_EQ(own.exit_code(), 0) << own.output;
    expect_no_key(own);
    // The build's table reads another magic_num2.
    const harness::ProgramResult build = romtool({"verify", image});
    EXPECT_EQ(build.exit_code(), 1) << build.output;

    const json j = info(image, {"--secrets", kOther});
    EXPECT_EQ(j["secrets"]["table_matches_build"], false);
    EXPECT_EQ(j["header"]["value"]["device_id"], 213u);
    EXPECT_EQ(j["header"]["value"]["rom_version"], 0x02010304u);
    EXPECT_EQ(j["verify"]["name"], "UPD_MSG_OK");
    EXPECT_EQ(j.dump().find(kKeyText.substr(8, 16)), std::string::npos);

    // A broken header is still found through the translation.
    Bytes broken = read_bytes(image);
    broken[8] ^= 4;
    write_bytes(kDir + "/broken.rom", broken);
    const harness::ProgramResult r = romtool({"verify", kDir + "/broken.rom", "--secrets", kOther});
    EXPECT_NE(r.output.find("UPD_MSG_ROM_HEADER_CHECKSUM_ERR"), std::string::npos) << r.output;

    // The prefix is encrypted with the other key and IV.
    const Bytes bytes = read_bytes(image);
    const uint64_t at = j["partitions"][0]["fields"]["partition_offset"];
    Bytes prefix(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + 1024));
#ifdef ROMTOOL_CROSSCHECK_OPENSSL
    std::array<uint8_t, 16> key{};
    std::memcpy(key.data(), kKeyText.data() + 8, 16);
    const std::array<uint8_t, 16> iv = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(openssl_cbc_decrypt(prefix, key, iv), Bytes(kernel_.begin(), kernel_.begin() + 1024));
#endif
    aes_decrypt_prefix(cipher_builtin_key(), prefix.data(), 1024);
    EXPECT_NE(prefix, Bytes(kernel_.begin(), kernel_.begin() + 1024));
}

TEST_F(OtherSecretsTest, FaultySecretsFileIsRefusedWithoutTheKey) {
    harness::write_file(kDir + "/manifest.toml", manifest_text(true));
    harness::write_file(kOther, "[cipher]\nkey_text=" + kKeyText + "\niv=0011\n");
    for (const char *command : {"pack", "verify", "info"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args{command};
        if (std::string(command) == "pack") {
            args.insert(args.end(), {kDir + "/manifest.toml", "-o", kDir + "/x.rom"});
        } else {
            args.push_back(kDir + "/manifest.toml");
        }
        args.insert(args.end(), {"--secrets", kOther});
        const harness::ProgramResult r = romtool(args);
        EXPECT_EQ(r.exit_code(), 1) << r.output;
        EXPECT_NE(r.output.find("romtool: secrets file " + kOther + ", line 3: iv must be"), std::string::npos)
            << r.output;
        // The path is named once.
        EXPECT_EQ(r.output.find(kOther), r.output.rfind(kOther)) << r.output;
        expect_no_key(r);
    }
    EXPECT_FALSE(validation_test::path_present(kDir + "/x.rom"));

    const harness::ProgramResult missing =
        romtool({"verify", kDir + "/manifest.toml", "--secrets", kDir + "/none.ini"});
    EXPECT_EQ(missing.exit_code(), 1) << missing.output;
    EXPECT_EQ(missing.output,
              "romtool: secrets file " + kDir + "/none.ini: cannot be opened: No such file or directory\n");
}

harness::ProgramResult shell(const std::string &command) {
    return harness::run_program({"/bin/sh", "-c", command}, std::chrono::seconds(60));
}

TEST_F(RomtoolTest, UsageErrors) {
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{}, {"pack", kDir + "/manifest.toml"}, {"verify"}, {"frobnicate"}}) {
        const harness::ProgramResult r = romtool(args);
        EXPECT_EQ(r.exit_code(), 2) << r.output;
    }
    // Standard input is one image: named twice, it is refused before it is read.
    for (const std::string &args : std::vector<std::string>{"verify - -", "verify --json - " + kDir + "/none.rom -",
                                                            "verify --device none.toml - -", "diff - -"}) {
        const harness::ProgramResult r = shell("echo image | " + std::string(ROMTOOL_PROGRAM) + " " + args);
        EXPECT_EQ(r.exit_code(), 2) << r.output;
        EXPECT_NE(r.output.find("standard input"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("not an image"), std::string::npos) << r.output;
    }
    const harness::ProgramResult missing = romtool({"verify", kDir + "/none.rom"});
    EXPECT_EQ(missing.exit_code(), 1);
    EXPECT_NE(missing.output.find("none.rom: cannot be opened: No such file or directory"), std::string::npos)
        << missing.output;
    const harness::ProgramResult folder = romtool({"verify", kDir});
    EXPECT_NE(folder.output.find(kDir + ": not a regular file"), std::string::npos) << folder.output;
}

std::string sha256_hex(const Bytes &bytes) {
    return romtool::hex_digest(romtool::sha256_of(bytes.data(), bytes.size()));
}

Bytes slice(const Bytes &bytes, uint64_t offset, uint64_t count) {
    return Bytes(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + count));
}

// pack streams the image; it equals the image builder's (the reference
// writer of the tests) byte for byte, written to a file (headers written
// last) or to a pipe (two passes), with partitions larger than the
// streaming buffer.
TEST_F(RomtoolTest, PackEqualsTheImageBuilder) {
    const Bytes big = imagebuilder::pattern_bytes(romtool::SCAN_CHUNK * 2 + 4 * 1000, 7);
    write_bytes(kDir + "/data/big.bin", big);
    for (bool scrambled : {true, false}) {
        for (bool encrypt : {false, true}) {
            SCOPED_TRACE(std::string(scrambled ? "scrambled" : "plain") + (encrypt ? ", encrypted" : ""));
            const std::string text =
                kGoodHeader + "encrypt_type = " + (encrypt ? "1" : "0") +
                "\nscrambled = " + (scrambled ? "true" : "false") + "\nheader_rotate = 5\n[layout]\npad_end = false\n" +
                "[[partition]]\nid = 4\nversion = \"1.2.3.4\"\nfile = \"data/big.bin\"\n" +
                "[[partition]]\nid = 255\ntype = 3\nversion = 1\nfile = \"data/config.bin\"\n" +
                "[[partition]]\nid = 1\nversion = 2\nprocess_type = 1\nfile = \"data/rootfs.bin\"\n";
            const Bytes packed = read_bytes(pack(text));

            imagebuilder::ImageBuilder b;
            b.header.rom_header_size = scrambled ? 128 : 124;
            b.header.rom_version = 0x01000000;
            b.header.header_rotate = 5;
            b.add_partition(4, big, 0x01020304);
            b.add_partition(255, config_, 1).partition_type = 3;
            b.add_partition(1, rootfs_, 2).process_type = 1;
            imagebuilder::add_cipher_steps(b, validation_test::secrets(), scrambled, encrypt);
            const Bytes built = b.build();
            ASSERT_EQ(packed.size(), built.size());
            EXPECT_TRUE(packed == built);

            const harness::ProgramResult piped = shell(std::string(ROMTOOL_PROGRAM) + " pack " + kDir +
                                                       "/manifest.toml -o - | cat > " + kDir + "/piped.rom");
            EXPECT_EQ(piped.exit_code(), 0) << piped.output;
            EXPECT_NE(piped.output.find("wrote -: "), std::string::npos) << piped.output;
            EXPECT_TRUE(read_bytes(kDir + "/piped.rom") == built);
        }
    }
}

// info, verify and extract stream partitions of a few MiB through their
// 1 MiB buffer: hashes, checksums, verdicts and data files equal those
// computed on the image in memory. Partitions that overlap put the cuts of
// the pass where they matter: inside an encrypted prefix (twice over one
// prefix), inside a word of a checksum, and a 1 MiB piece that ends inside
// a word.
TEST_F(RomtoolTest, StreamingPastTheBufferEqualsTheImageInMemory) {
    const size_t mib = romtool::SCAN_CHUNK;
    const Bytes flash = imagebuilder::pattern_bytes(3 * mib + 3, 21);
    imagebuilder::ImageBuilder b;
    b.add_partition(2, flash, 1);
    b.add_partition(300, imagebuilder::pattern_bytes(2 * mib + 1, 22), 2).partition_type = 1;
    b.add_partition(255, {}, 3).partition_type = 3;
    b.add_partition(5, {}, 4);
    b.add_partition(256, imagebuilder::pattern_bytes(1500, 23), 5).partition_type = 7;
    const uint64_t a = b.layout().partition_data[0];
    const uint64_t flash_end = a + flash.size();
    ASSERT_EQ(a % 4, 0u);
    // The configuration blob starts 500 bytes before the end of partition
    // 0: its prefix spans that end and the start of partition 1.
    b.partitions[2].partition_offset = static_cast<uint32_t>(flash_end - 500);
    b.partitions[2].partition_size = static_cast<uint32_t>(2 * mib + 2);
    // Flash partition 5 starts inside partition 0's prefix, at a byte that
    // is no word's first, and its first 1 MiB piece ends inside a word of
    // partition 0 and of the ROM data region.
    b.partitions[3].partition_offset = static_cast<uint32_t>(a + 510);
    b.partitions[3].partition_size = static_cast<uint32_t>(mib + 7);
    imagebuilder::add_cipher_steps(b, validation_test::secrets(), true, true);
    const Bytes image = b.build();
    const std::string path = kDir + "/big.rom";
    write_bytes(path, image);
    ASSERT_EQ(romtool::verify_image(image.data(), image.size(), std::nullopt), UPD_MSG_OK);

    const std::string out = kDir + "/out";
    const harness::ProgramResult x = romtool({"extract", path, "-o", out});
    ASSERT_EQ(x.exit_code(), 0) << x.output;
    const json j = info(path);
    ASSERT_EQ(j["partitions"].size(), 5u);
    EXPECT_TRUE(json::parse(harness::read_file(out + "/info.json")) == j);
    const json &rom = j["checks"]["rom_checksum"];
    EXPECT_EQ(rom["computed"], imagebuilder::data_checksum(image, rom["offset"], rom["length"]));
    const char *files[] = {"00-mtd2.bin", "01-upgrader.bin", "02-config.bin", "03-mtd5.bin",
                           "04-special-256-type-7.bin"};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const json &p = j["partitions"][i];
        const uint64_t offset = p["fields"]["partition_offset"];
        const uint64_t size = p["fields"]["partition_size"];
        const Bytes stored = slice(image, offset, size);
        Bytes plain = stored;
        aes_decrypt_prefix(cipher_builtin_key(), plain.data(), 1024);
        EXPECT_EQ(p["checks"]["data_checksum"]["computed"], imagebuilder::data_checksum(image, offset, size));
        EXPECT_EQ(p["sha256"]["stored"], sha256_hex(stored));
        // The device decrypts flash partitions and the configuration blob,
        // writes the upgrader as stored, and the last partition nowhere.
        const json written = i == 4 ? json(nullptr) : json(sha256_hex(i == 1 ? stored : plain));
        EXPECT_EQ(p["sha256"]["written"], written);
        EXPECT_TRUE(read_bytes(out + "/" + files[i]) == plain);
    }

    // Damage where the cuts are, with and without the ROM checksum mended:
    // the streamed verdict is the device's.
    const uint64_t damage[] = {a + 100, a + 511 + mib, flash_end - 2, flash_end + 11, flash_end - 500 + 2 * mib + 1};
    std::vector<std::string> args{"verify", "--json"};
    std::vector<int> device;
    for (uint64_t at : damage) {
        for (bool mend : {false, true}) {
            Bytes broken = image;
            broken[at] ^= 0x10;
            if (mend) {
                imagebuilder::fix_rom_checksum(broken);
                imagebuilder::fix_header_checksum(broken, 0);
            }
            args.push_back(kDir + "/damaged-" + std::to_string(at) + (mend ? "-mended" : "") + ".rom");
            write_bytes(args.back(), broken);
            device.push_back(romtool::verify_image(broken.data(), broken.size(), std::nullopt));
        }
    }
    const harness::ProgramResult r = romtool(args);
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    std::vector<int> streamed;
    for (size_t at = 0; at < r.output.size();) {
        const size_t end = r.output.find('\n', at);
        streamed.push_back(json::parse(r.output.substr(at, end - at))["code"]);
        at = end + 1;
    }
    EXPECT_EQ(streamed, device) << r.output;
    EXPECT_EQ(std::count(device.begin(), device.end(), UPD_MSG_PART_CHECKSUM_ERR), 5) << r.output;

    // A packed image of that size takes apart into its data files and packs
    // back: extract's check streams it too.
    write_bytes(kDir + "/data/big.bin", flash);
    write_bytes(kDir + "/data/big-config.bin", slice(image, a, 2 * mib + 2));
    harness::write_file(kDir + "/manifest.toml",
                        kGoodHeader +
                            "encrypt_type = 1\n[[partition]]\nid = 4\nversion = 1\nfile = \"data/big.bin\"\n" +
                            "[[partition]]\nid = 255\ntype = 3\nversion = 1\nfile = \"data/big-config.bin\"\n");
    ASSERT_EQ(romtool({"pack", kDir + "/manifest.toml", "-o", kDir + "/packed.rom"}).exit_code(), 0);
    validation_test::remove_path(out);
    const harness::ProgramResult again = romtool({"extract", kDir + "/packed.rom", "-o", out});
    ASSERT_EQ(again.exit_code(), 0) << again.output;
    EXPECT_NE(again.output.find("manifest.toml packs back to the same image"), std::string::npos) << again.output;
    Bytes padded = flash;
    padded.push_back(0xFF);
    EXPECT_TRUE(read_bytes(out + "/00-mtd4.bin") == padded);
    EXPECT_TRUE(read_bytes(out + "/01-config.bin") == slice(image, a, 2 * mib + 2));
}

// Flash partitions get 0xFF up to a multiple of 4 so that their checksum
// covers every byte, the encrypted prefix included; special partitions are
// written as they are and get a warning; pad = false keeps the length.
TEST_F(RomtoolTest, FlashPartitionsArePaddedWith0xFF) {
    const Bytes odd = imagebuilder::pattern_bytes(3001, 8);
    const Bytes short_prefix = imagebuilder::pattern_bytes(1022, 9);
    const Bytes special = imagebuilder::pattern_bytes(1101, 10);
    write_bytes(kDir + "/data/odd.bin", odd);
    write_bytes(kDir + "/data/short.bin", short_prefix);
    write_bytes(kDir + "/data/special.bin", special);
    const std::string text = kGoodHeader + "encrypt_type = 1\n" +
                             "[[partition]]\nid = 2\nversion = 1\nfile = \"data/odd.bin\"\n" +
                             "[[partition]]\nid = 3\nversion = 1\nfile = \"data/short.bin\"\n" +
                             "[[partition]]\nid = 255\ntype = 3\nversion = 1\nfile = \"data/special.bin\"\n" +
                             "[[partition]]\nid = 5\nversion = 1\nfile = \"data/odd.bin\"\npad = false\n";
    harness::write_file(kDir + "/manifest.toml", text);
    const harness::ProgramResult r = romtool({"pack", kDir + "/manifest.toml", "-o", kDir + "/image.rom"});
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_NE(r.output.find("warning: " + kDir +
                            "/manifest.toml: partition[2] (id 255): its last 1 bytes are "
                            "covered by no partition checksum"),
              std::string::npos)
        << r.output;
    const Bytes image = read_bytes(kDir + "/image.rom");
    const json j = info(kDir + "/image.rom");
    EXPECT_EQ(j["verify"]["name"], "UPD_MSG_OK");
    const json &p = j["partitions"];
    EXPECT_EQ(p[0]["fields"]["partition_size"], 3004u);
    EXPECT_EQ(p[1]["fields"]["partition_size"], 1024u);
    EXPECT_EQ(p[2]["fields"]["partition_size"], 1101u);
    EXPECT_EQ(p[3]["fields"]["partition_size"], 3001u);
    // The device decrypts a 1024-byte partition whole: the pad is inside the prefix.
    EXPECT_EQ(p[1]["encrypted_prefix"], true);
    Bytes padded = odd;
    padded.insert(padded.end(), {0xFF, 0xFF, 0xFF});
    Bytes stored = slice(image, p[0]["fields"]["partition_offset"], 3004);
    aes_decrypt_prefix(cipher_builtin_key(), stored.data(), 1024);
    EXPECT_TRUE(stored == padded);
    Bytes prefix = slice(image, p[1]["fields"]["partition_offset"], 1024);
    aes_decrypt_prefix(cipher_builtin_key(), prefix.data(), 1024);
    Bytes expected_prefix = short_prefix;
    expected_prefix.insert(expected_prefix.end(), {0xFF, 0xFF});
    EXPECT_TRUE(prefix == expected_prefix);
    // The image ends at a multiple of 4: the ROM checksum covers its last bytes.
    EXPECT_EQ(image.size() % 4, 0u);
}

// What the device accepts but mishandles: pack warns or needs an explicit
// option, verify and info warn; the verdict stays the structural one.
TEST_F(RomtoolTest, VerifyWarnsAboutWhatTheDeviceMishandles) {
    const Bytes upgrader_data = imagebuilder::pattern_bytes(2000, 11);
    struct Case {
        const char *name;
        std::function<void(imagebuilder::ImageBuilder &)> build;
        const char *warning;
        bool packs_back;
    } cases[] = {
        {"flash partition twice",
         [](imagebuilder::ImageBuilder &b) {
             b.add_partition(2, imagebuilder::pattern_bytes(64, 1), 1);
             b.add_partition(2, imagebuilder::pattern_bytes(64, 2), 2);
         },
         "partition 1 (id 2) and partition 0 both write /dev/mtd2", false},
        {"two embedded upgraders",
         [](imagebuilder::ImageBuilder &b) {
             b.add_partition(255, imagebuilder::pattern_bytes(64, 1), 1).partition_type = 1;
             b.add_partition(300, imagebuilder::pattern_bytes(64, 2), 2).partition_type = 1;
         },
         "are both embedded upgraders", false},
        {"two configuration blobs",
         [](imagebuilder::ImageBuilder &b) {
             b.add_partition(255, imagebuilder::pattern_bytes(64, 1), 1).partition_type = 3;
             b.add_partition(255, imagebuilder::pattern_bytes(64, 2), 2).partition_type = 3;
         },
         "are both configuration blobs", false},
        {"no partition", [](imagebuilder::ImageBuilder &) {}, "the image holds no partition", true},
        {"special partition of type 7",
         [](imagebuilder::ImageBuilder &b) {
             b.add_partition(255, imagebuilder::pattern_bytes(64, 1), 1).partition_type = 7;
         },
         "a special partition of type 7 is left alone by the device", true},
        {"special partition of odd length",
         [](imagebuilder::ImageBuilder &b) {
             b.add_partition(255, imagebuilder::pattern_bytes(1101, 1), 1).partition_type = 3;
         },
         "partition 0 (id 255, configuration blob): its last 1 bytes are covered by no partition checksum", true},
        {"encrypted embedded upgrader",
         [&upgrader_data](imagebuilder::ImageBuilder &b) {
             b.add_partition(255, upgrader_data, 1).partition_type = 1;
             b.header.encrypt_type = 1;
         },
         "partition 0 (id 255, embedded upgrader): with encrypt_type 1 its first 1024 bytes are encrypted", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        imagebuilder::ImageBuilder b;
        c.build(b);
        imagebuilder::add_cipher_steps(b, validation_test::secrets(), true, b.header.encrypt_type == 1);
        write_bytes(kDir + "/case.rom", b.build());
        const harness::ProgramResult r = romtool({"verify", kDir + "/case.rom"});
        EXPECT_EQ(r.exit_code(), 0) << r.output;
        EXPECT_NE(r.output.find(kDir + "/case.rom: warning: "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.warning), std::string::npos) << r.output;
        const json j = info(kDir + "/case.rom");
        ASSERT_EQ(j["warnings"].size(), 1u) << j["warnings"].dump();
        EXPECT_NE(j["warnings"][0].get<std::string>().find(c.warning), std::string::npos);
        // extract takes it apart all the same; the manifest packs back
        // unless pack refuses what it holds, which extract then says.
        validation_test::remove_path(kDir + "/case");
        const harness::ProgramResult x = romtool({"extract", kDir + "/case.rom", "-o", kDir + "/case"});
        EXPECT_EQ(x.exit_code(), 0) << x.output;
        EXPECT_NE(x.output.find(c.packs_back ? "manifest.toml packs back to the same image"
                                             : "the manifest does not pack back to this image byte for byte: the "
                                               "manifest is refused: "),
                  std::string::npos)
            << x.output;
    }

    // The option packs the encrypted upgrader for a test image, with the warning.
    write_bytes(kDir + "/data/upgrader", upgrader_data);
    const std::string text =
        kGoodHeader + "encrypt_type = 1\n[[partition]]\nid = 255\ntype = 1\nversion = 1\nfile = \"data/upgrader\"\n";
    harness::write_file(kDir + "/manifest.toml", text);
    const harness::ProgramResult allowed =
        romtool({"pack", kDir + "/manifest.toml", "-o", kDir + "/test.rom", "--allow-encrypted-upgrader"});
    EXPECT_EQ(allowed.exit_code(), 0) << allowed.output;
    EXPECT_NE(allowed.output.find("romtool: warning: " + kDir + "/manifest.toml: partition[0] is an embedded upgrader"),
              std::string::npos)
        << allowed.output;
    // A manifest without partitions packs, with a warning.
    harness::write_file(kDir + "/manifest.toml", kGoodHeader);
    const harness::ProgramResult empty = romtool({"pack", kDir + "/manifest.toml", "-o", kDir + "/empty.rom"});
    EXPECT_EQ(empty.exit_code(), 0) << empty.output;
    EXPECT_NE(empty.output.find("warning: " + kDir + "/manifest.toml: the manifest names no partition"),
              std::string::npos)
        << empty.output;
}

// -o never destroys an input, writes through links, devices and pipes,
// and "-" is standard output.
TEST_F(RomtoolTest, OutputNamingAnInputIsRefused) {
    const std::string manifest = kDir + "/manifest.toml";
    harness::write_file(manifest, manifest_text(true));
    for (const std::string &output : {manifest, kDir + "/data/kernel.bin", kDir + "/./data/../data/rootfs.bin"}) {
        SCOPED_TRACE(output);
        const std::string before = harness::read_file(output);
        const harness::ProgramResult r = romtool({"pack", manifest, "-o", output});
        EXPECT_EQ(r.exit_code(), 1) << r.output;
        EXPECT_NE(r.output.find("romtool: -o " + output + " names the "), std::string::npos) << r.output;
        EXPECT_EQ(harness::read_file(output), before);
    }
    // A link to an input is the input.
    ASSERT_EQ(symlink((kDir + "/data/kernel.bin").c_str(), (kDir + "/kernel-link").c_str()), 0);
    const harness::ProgramResult link = romtool({"pack", manifest, "-o", kDir + "/kernel-link"});
    EXPECT_NE(link.output.find("names the data file of partition[0]"), std::string::npos) << link.output;
}

TEST_F(RomtoolTest, OutputWritesThroughLinksDevicesAndPipes) {
    const std::string manifest = kDir + "/manifest.toml";
    const Bytes image = read_bytes(pack(manifest_text(true)));

    // A link stays a link; its target gets the image.
    harness::write_file(kDir + "/target.rom", "old");
    ASSERT_EQ(symlink("target.rom", (kDir + "/link.rom").c_str()), 0);
    harness::ProgramResult r = romtool({"pack", manifest, "-o", kDir + "/link.rom"});
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    struct stat st;
    ASSERT_EQ(lstat((kDir + "/link.rom").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(read_bytes(kDir + "/target.rom") == image);

    // A FIFO stays a FIFO; its reader gets the image.
    ASSERT_EQ(mkfifo((kDir + "/fifo").c_str(), 0644), 0);
    r = shell("cat " + kDir + "/fifo > " + kDir + "/from-fifo.rom & " + ROMTOOL_PROGRAM + " pack " + manifest + " -o " +
              kDir + "/fifo; status=$?; wait; exit $status");
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    ASSERT_EQ(lstat((kDir + "/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(read_bytes(kDir + "/from-fifo.rom") == image);

    // A character device stays one.
    r = romtool({"pack", manifest, "-o", "/dev/null"});
    EXPECT_EQ(r.exit_code(), 0) << r.output;
    ASSERT_EQ(lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A failed write names the system's reason.
    r = romtool({"pack", manifest, "-o", "/dev/full"});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    EXPECT_NE(r.output.find("romtool: /dev/full: cannot be written: No space left on device"), std::string::npos)
        << r.output;
    r = romtool({"pack", manifest, "-o", kDir + "/missing/image.rom"});
    EXPECT_NE(r.output.find("cannot be written: No such file or directory"), std::string::npos) << r.output;
}

// Refusals read as sentences; the empty file is -100 as documented.
TEST_F(RomtoolTest, VerifySaysWhatIsWrong) {
    const struct {
        Bytes bytes;
        const char *line;
    } cases[] = {
        {{}, "UPD_MSG_ARG_ADDR_ERR (-100): not an image: it holds 0 bytes, fewer than the 4 of its magic"},
        {{'a', 'b', 'c', 'd', 'e'}, "UPD_MSG_ARG_ADDR_ERR (-100): not an image: magic 0x64636261 at offset 0"},
        {{'M', 'O', 'R', 'R', 0}, "UPD_MSG_ROM_HEADER_CHECKSUM_ERR (-98): the 140-byte ROM header runs past the end"},
    };
    for (const auto &c : cases) {
        write_bytes(kDir + "/bad.rom", c.bytes);
        const harness::ProgramResult r = romtool({"verify", kDir + "/bad.rom"});
        EXPECT_EQ(r.exit_code(), 1) << r.output;
        EXPECT_NE(r.output.find(kDir + "/bad.rom: " + c.line), std::string::npos) << r.output;
    }
    Bytes broken = read_bytes(pack(manifest_text(true)));
    const json j = info(kDir + "/image.rom");
    broken[data_offset(j, 0) + 1500] ^= 0x40;
    imagebuilder::fix_rom_checksum(broken);
    imagebuilder::fix_header_checksum(broken, 0);
    write_bytes(kDir + "/bad.rom", broken);
    const harness::ProgramResult r = romtool({"verify", kDir + "/bad.rom"});
    EXPECT_NE(r.output.find("UPD_MSG_PART_CHECKSUM_ERR (-91): partition 0 (header at 0x8c): data checksum: stored "),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("over 0x110..0xcc8"), std::string::npos) << r.output;

    const harness::ProgramResult version = romtool({"--version"});
    EXPECT_EQ(version.exit_code(), 0);
    EXPECT_EQ(version.output, "romtool 1.10.0.18\n");
}

// Many images in one call, standard input as "-", one JSON object each.
TEST_F(RomtoolTest, VerifyManyImages) {
    const std::string good = pack(manifest_text(true));
    Bytes broken = read_bytes(good);
    broken[8] ^= 1;
    write_bytes(kDir + "/broken.rom", broken);
    harness::ProgramResult r = romtool({"verify", good, kDir + "/broken.rom", kDir + "/none.rom", good});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    EXPECT_NE(r.output.find(good + ": ok\n"), r.output.rfind(good + ": ok\n")) << r.output;
    EXPECT_NE(r.output.find(kDir + "/broken.rom: UPD_MSG_ROM_HEADER_CHECKSUM_ERR (-98)"), std::string::npos);
    EXPECT_NE(r.output.find("none.rom: cannot be opened"), std::string::npos);

    r = romtool({"verify", "--json", good, kDir + "/broken.rom", kDir + "/none.rom"});
    EXPECT_EQ(r.exit_code(), 1);
    std::vector<json> lines;
    for (size_t at = 0; at < r.output.size();) {
        const size_t end = r.output.find('\n', at);
        const std::string line = r.output.substr(at, end - at);
        if (!line.empty() && line[0] == '{') {
            lines.push_back(json::parse(line));
        }
        at = end == std::string::npos ? r.output.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << r.output;
    EXPECT_EQ(lines[0]["ok"], true);
    EXPECT_EQ(lines[1]["name"], "UPD_MSG_ROM_HEADER_CHECKSUM_ERR");
    EXPECT_EQ(lines[1]["code"], -98);
    EXPECT_EQ(lines[2]["ok"], false);
    EXPECT_EQ(lines[2]["code"], nullptr);
    EXPECT_NE(lines[2]["message"].get<std::string>().find("No such file or directory"), std::string::npos);

    r = romtool({"verify", good});
    EXPECT_EQ(r.exit_code(), 0);
    // From a pipe and from a redirected file.
    r = shell("cat " + good + " | " + ROMTOOL_PROGRAM + " verify -");
    EXPECT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_EQ(r.output, "-: ok\n");
    r = shell("cat " + kDir + "/broken.rom | " + ROMTOOL_PROGRAM + " verify -");
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    r = shell(std::string(ROMTOOL_PROGRAM) + " info --json - < " + good);
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_EQ(json::parse(r.output)["verify"]["ok"], true);
}

// info hashes the stored data and what the device writes, and names the key
// by a fingerprint only.
TEST_F(RomtoolTest, InfoHashesStoredAndWrittenData) {
    const Bytes upgrader = imagebuilder::pattern_bytes(2000, 12);
    const Bytes other = imagebuilder::pattern_bytes(1500, 13);
    write_bytes(kDir + "/data/upgrader", upgrader);
    write_bytes(kDir + "/data/other.bin", other);
    for (uint32_t encrypt_type : {1u, 0u}) {
        SCOPED_TRACE(encrypt_type);
        HeaderValues v;
        v.encrypt_type = encrypt_type;
        const std::string text = manifest_text(true, v) +
                                 "\n[[partition]]\nid = 300\ntype = 1\nversion = 1\nfile = \"data/upgrader\"\n"
                                 "\n[[partition]]\nid = 256\ntype = 7\nversion = 1\nfile = \"data/other.bin\"\n";
        const Bytes image = read_bytes(pack(text, {"--allow-encrypted-upgrader"}));
        const json j = info(kDir + "/image.rom");
        ASSERT_EQ(j["partitions"].size(), 5u);
        std::vector<Bytes> stored;
        for (const json &p : j["partitions"]) {
            stored.push_back(slice(image, p["fields"]["partition_offset"], p["fields"]["partition_size"]));
        }
        // What the device writes: flash and configuration decrypted, the
        // upgrader as stored (encrypted with encrypt_type 1), nothing of type 7.
        const struct {
            const Bytes *written;  // null: nothing written
            const char *to;
        } expected[] = {
            {&kernel_, "/dev/mtd2"},
            {&rootfs_, "/dev/mtd3"},
            {&config_, "/config/config_modify"},
            {&stored[3], "/tmp/upgrader_tool"},
            {nullptr, nullptr},
        };
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            const json &p = j["partitions"][i];
            EXPECT_EQ(p["sha256"]["stored"], sha256_hex(stored[i]));
            if (expected[i].written == nullptr) {
                EXPECT_EQ(p["sha256"]["written"], nullptr);
                EXPECT_EQ(p["written_to"], nullptr);
            } else {
                EXPECT_EQ(p["sha256"]["written"], sha256_hex(*expected[i].written));
                EXPECT_EQ(p["written_to"], expected[i].to);
            }
        }
        EXPECT_EQ(stored[3] == upgrader, encrypt_type != 1);
        EXPECT_EQ(stored[4] == other, encrypt_type != 1);
        const std::string shown = romtool({"info", kDir + "/image.rom"}).output;
        EXPECT_NE(shown.find("sha256 written             nothing: the device does not write this partition"),
                  std::string::npos)
            << shown;
    }

    const json j = info(kDir + "/image.rom");
    const imagebuilder::CipherSecrets &secrets = validation_test::secrets();
    const std::string fingerprint = j["secrets"]["key_fingerprint"];
    EXPECT_EQ(fingerprint, sha256_hex(Bytes(secrets.key.begin(), secrets.key.end())).substr(0, 16));
    EXPECT_EQ(j["secrets"]["file"], UPGRADER_SECRETS_FILE_PATH);
    const harness::ProgramResult text_info = romtool({"info", kDir + "/image.rom"});
    EXPECT_NE(text_info.output.find("key fingerprint " + fingerprint), std::string::npos) << text_info.output;
    EXPECT_NE(text_info.output.find("sha256 written             " + sha256_hex(config_) + "  (/config/config_modify)"),
              std::string::npos)
        << text_info.output;
    const std::string key(secrets.key.begin(), secrets.key.end());
    EXPECT_EQ(text_info.output.find(key), std::string::npos);
    EXPECT_EQ(j.dump().find(key), std::string::npos);
}

// extract writes what the device stores and a manifest that packs back to
// the same image, for every form and partition kind.
TEST_F(RomtoolTest, ExtractPacksBackByteForByte) {
    write_bytes(kDir + "/data/upgrader", imagebuilder::pattern_bytes(2001, 13));
    write_bytes(kDir + "/data/odd.bin", imagebuilder::pattern_bytes(1023, 14));
    write_bytes(kDir + "/data/other.bin", imagebuilder::pattern_bytes(77, 15));
    write_bytes(kDir + "/data/other-big.bin", imagebuilder::pattern_bytes(1027, 16));
    // Besides the main manifest's: an embedded upgrader and a special
    // partition of another type, both with a prefix to encrypt, a small
    // special partition and an odd-length flash partition.
    const std::string extra_partitions =
        "\n[[partition]]\nid = 300\ntype = 1\nversion = \"1.10.0.19\"\nfile = \"data/upgrader\"\n"
        "\n[[partition]]\nid = 13\nversion = 7\nfile = \"data/odd.bin\"\n"
        "\n[[partition]]\nid = 256\ntype = 7\nversion = 8\ndata_type = 3\nfile = \"data/other.bin\"\n"
        "\n[[partition]]\nid = 255\ntype = 2\nversion = 9\nfile = \"data/other-big.bin\"\n";
    for (bool scrambled : {true, false}) {
        for (uint32_t encrypt_type : {0u, 1u, 2u}) {
            for (bool pad_end : {true, false}) {
                SCOPED_TRACE(std::string(scrambled ? "scrambled" : "plain") + ", encrypt_type " +
                             std::to_string(encrypt_type) + (pad_end ? "" : ", pad_end false"));
                HeaderValues v;
                v.encrypt_type = encrypt_type;
                std::string text = manifest_text(scrambled, v) + extra_partitions;
                if (!pad_end) {
                    text += "\n[layout]\npad_end = false\n";
                }
                const std::string image = pack(text, {"--allow-encrypted-upgrader"});
                const std::string out = kDir + "/out";
                validation_test::remove_path(out);
                const harness::ProgramResult x = romtool({"extract", image, "-o", out});
                ASSERT_EQ(x.exit_code(), 0) << x.output;
                EXPECT_NE(x.output.find("manifest.toml packs back to the same image"), std::string::npos) << x.output;
                EXPECT_EQ(x.output.find("does not pack back"), std::string::npos) << x.output;
                // The files that are not what the device writes say so.
                const bool decrypted = encrypt_type == 1;
                for (const char *said :
                     {"03-upgrader.bin holds partition 3 with its first 1024 bytes decrypted, as pack takes it; the "
                      "device writes them encrypted to /tmp/upgrader_tool",
                      "06-special-255-type-2.bin holds partition 6 with its first 1024 bytes decrypted, as pack "
                      "takes it; the device does not write this partition (type 2)"}) {
                    EXPECT_EQ(x.output.find("romtool: warning: " + image + ": " + said) != std::string::npos, decrypted)
                        << x.output;
                }
                EXPECT_EQ(x.output.find("mtd2.bin holds"), std::string::npos) << x.output;
                EXPECT_EQ(x.output.find("config.bin holds"), std::string::npos) << x.output;
                // The data as pack takes it: every encrypted prefix decrypted.
                EXPECT_TRUE(read_bytes(out + "/00-mtd2.bin") == kernel_);
                EXPECT_TRUE(read_bytes(out + "/01-mtd3.bin") == rootfs_);
                EXPECT_TRUE(read_bytes(out + "/02-config.bin") == config_);
                EXPECT_TRUE(read_bytes(out + "/03-upgrader.bin") == imagebuilder::pattern_bytes(2001, 13));
                Bytes odd = imagebuilder::pattern_bytes(1023, 14);
                odd.push_back(0xFF);
                EXPECT_TRUE(read_bytes(out + "/04-mtd13.bin") == odd);
                EXPECT_TRUE(read_bytes(out + "/05-special-256-type-7.bin") == imagebuilder::pattern_bytes(77, 15));
                EXPECT_TRUE(read_bytes(out + "/06-special-255-type-2.bin") == imagebuilder::pattern_bytes(1027, 16));
                // info.json is what info --json prints, hashes included.
                const json info_json = json::parse(harness::read_file(out + "/info.json"));
                EXPECT_TRUE(info_json == info(image));
                EXPECT_EQ(info_json["partitions"][0]["sha256"]["written"], sha256_hex(kernel_));

                const harness::ProgramResult again =
                    romtool({"pack", out + "/manifest.toml", "-o", kDir + "/again.rom", "--allow-encrypted-upgrader"});
                ASSERT_EQ(again.exit_code(), 0) << again.output;
                EXPECT_TRUE(read_bytes(kDir + "/again.rom") == read_bytes(image));
            }
        }
    }
}

TEST_F(RomtoolTest, ExtractOfTheExampleYieldsItsDataFiles) {
    const std::string examples = ROMTOOL_EXAMPLES_DIR;
    const std::string image = kDir + "/example.rom";
    ASSERT_EQ(romtool({"pack", examples + "/example.toml", "-o", image}).exit_code(), 0);
    const std::string out = kDir + "/example";
    const harness::ProgramResult x = romtool({"extract", image, "-o", out});
    ASSERT_EQ(x.exit_code(), 0) << x.output;
    EXPECT_EQ(harness::read_file(out + "/00-mtd2.bin"), harness::read_file(examples + "/data/kernel.bin"));
    EXPECT_EQ(harness::read_file(out + "/01-mtd3.bin"), harness::read_file(examples + "/data/rootfs.bin"));
    EXPECT_EQ(harness::read_file(out + "/02-config.bin"), harness::read_file(examples + "/data/config.bin"));
    ASSERT_EQ(romtool({"pack", out + "/manifest.toml", "-o", kDir + "/again.rom"}).exit_code(), 0);
    EXPECT_EQ(harness::read_file(kDir + "/again.rom"), harness::read_file(image));

    // A folder that is not empty is left alone unless told.
    harness::write_file(out + "/00-mtd2.bin", "mine");
    harness::ProgramResult r = romtool({"extract", image, "-o", out});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    EXPECT_NE(r.output.find(out + ": not empty (--force writes into it anyway)"), std::string::npos) << r.output;
    EXPECT_EQ(harness::read_file(out + "/00-mtd2.bin"), "mine");
    // --force replaces what the folder holds under the names it writes and
    // never writes through a link planted there: symbolic (also dangling)
    // or hard.
    harness::write_file(kDir + "/victim", "precious");
    harness::write_file(kDir + "/hard-victim", "precious");
    for (const char *name : {"01-mtd3.bin", "02-config.bin", "info.json", "manifest.toml"}) {
        validation_test::remove_path(out + "/" + name);
    }
    ASSERT_EQ(symlink((kDir + "/victim").c_str(), (out + "/01-mtd3.bin").c_str()), 0);
    ASSERT_EQ(symlink((kDir + "/created-through-link").c_str(), (out + "/info.json").c_str()), 0);
    ASSERT_EQ(symlink("../victim", (out + "/manifest.toml").c_str()), 0);
    ASSERT_EQ(link((kDir + "/hard-victim").c_str(), (out + "/02-config.bin").c_str()), 0);
    r = romtool({"extract", image, "-o", out, "--force"});
    EXPECT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_EQ(harness::read_file(out + "/00-mtd2.bin"), harness::read_file(examples + "/data/kernel.bin"));
    EXPECT_EQ(harness::read_file(kDir + "/victim"), "precious");
    EXPECT_EQ(harness::read_file(kDir + "/hard-victim"), "precious");
    EXPECT_NE(access((kDir + "/created-through-link").c_str(), F_OK), 0);
    for (const char *name : {"01-mtd3.bin", "02-config.bin", "info.json", "manifest.toml"}) {
        struct stat st;
        ASSERT_EQ(lstat((out + "/" + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << name;
    }
    EXPECT_EQ(harness::read_file(out + "/01-mtd3.bin"), harness::read_file(examples + "/data/rootfs.bin"));
    EXPECT_EQ(harness::read_file(out + "/02-config.bin"), harness::read_file(examples + "/data/config.bin"));
    ASSERT_EQ(romtool({"pack", out + "/manifest.toml", "-o", kDir + "/again.rom"}).exit_code(), 0);
    EXPECT_TRUE(harness::read_file(kDir + "/again.rom") == harness::read_file(image));
    // A folder in the way is not removed.
    validation_test::remove_path(out + "/00-mtd2.bin");
    harness::make_dirs(out + "/00-mtd2.bin");
    r = romtool({"extract", image, "-o", out, "--force"});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    EXPECT_NE(r.output.find(out + "/00-mtd2.bin: cannot be written: Is a directory"), std::string::npos) << r.output;

    // A broken image is not taken apart.
    Bytes broken = read_bytes(image);
    broken[300] ^= 1;
    write_bytes(kDir + "/broken.rom", broken);
    r = romtool({"extract", kDir + "/broken.rom", "-o", kDir + "/broken"});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    EXPECT_NE(r.output.find("nothing extracted"), std::string::npos) << r.output;
}

TEST_F(RomtoolTest, DiffNamesWhatDiffers) {
    HeaderValues v;
    const std::string a = kDir + "/a.rom";
    const std::string b = kDir + "/b.rom";
    ASSERT_EQ(std::rename(pack(manifest_text(true, v)).c_str(), a.c_str()), 0);

    harness::ProgramResult r = romtool({"diff", a, a});
    EXPECT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_EQ(r.output, "");

    // One version apart: exactly that version.
    v.rom_version = 0x02010305;
    ASSERT_EQ(std::rename(pack(manifest_text(true, v)).c_str(), b.c_str()), 0);
    r = romtool({"diff", a, b});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    EXPECT_EQ(r.output, "header.rom_version: 2.1.3.4 -> 2.1.3.5\n");
    r = romtool({"diff", "--json", a, b});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    const json j = json::parse(r.output);
    EXPECT_EQ(j["equal"], false);
    ASSERT_EQ(j["changed"].size(), 1u);
    EXPECT_EQ(j["changed"][0]["what"], "header.rom_version");
    EXPECT_EQ(j["changed"][0]["a"], "2.1.3.4");
    EXPECT_EQ(j["changed"][0]["b"], "2.1.3.5");
    EXPECT_TRUE(j["added"].empty());

    // A partition's version and data changed, one removed, one added.
    std::string text = manifest_text(true);
    text.replace(text.find("version = \"1.0.0.2\""), 19, "version = \"1.0.0.9\"");
    text.replace(text.find("id = 3\n"), 7, "id = 6\n");
    write_bytes(kDir + "/data/kernel.bin", imagebuilder::pattern_bytes(3000, 99));
    ASSERT_EQ(std::rename(pack(text).c_str(), b.c_str()), 0);
    r = romtool({"diff", a, b});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    EXPECT_NE(r.output.find("partition mtd3: removed\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("partition mtd6: added\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("partition mtd2 version: 1.0.0.2 -> 1.0.0.9\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("partition mtd2 sha256_written: "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("header."), std::string::npos) << r.output;

    r = romtool({"diff", a, kDir + "/none.rom"});
    EXPECT_EQ(r.exit_code(), 2) << r.output;
}

// The words the device does not interpret: info shows them (text and
// JSON, stored and descrambled) and diff names them, bytes 125..139 too,
// inside the header checksum (125..136) and beyond it (137..139).
TEST_F(RomtoolTest, ReservedWordsAreShownAndCompared) {
    auto image_with = [](const std::function<void(imagebuilder::RomHeaderFields &)> &edit) {
        imagebuilder::ImageBuilder b;
        b.add_partition(2, imagebuilder::pattern_bytes(64, 1), 1);
        edit(b.header);
        imagebuilder::add_cipher_steps(b, validation_test::secrets(), true, false);
        return b.build();
    };
    const std::string zero = kDir + "/zero.rom";
    write_bytes(zero, image_with([](imagebuilder::RomHeaderFields &) {}));
    const struct {
        const char *name;
        std::function<void(imagebuilder::RomHeaderFields &)> edit;
        const char *diff;   // the diff's line
        const char *field;  // info's line: its field name
        const char *value;  // ... and its end, the values stored and descrambled
    } cases[] = {
        {"reserved_44", [](imagebuilder::RomHeaderFields &h) { h.reserved_44[1] = 0x1234; },
         "header.reserved_44: [0,0,0,0] -> [0,4660,0,0]\n", "reserved_44[1]", "  0x00001234  4660"},
        {"reserved_76", [](imagebuilder::RomHeaderFields &h) { h.reserved_76[6] = 0x77; },
         "header.reserved_76: [0,0,0,0,0,0,0] -> [0,0,0,0,0,0,119]\n", "reserved_76[6]", "  0x00000077  119"},
        {"reserved_125 in the checksum", [](imagebuilder::RomHeaderFields &h) { h.reserved_125[0] = 0xAB; },
         "header.reserved_125: [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0] -> [171,0,0,0,0,0,0,0,0,0,0,0,0,0,0]\n",
         "reserved_125 (125..139)", "  ab0000000000000000000000000000  ab0000000000000000000000000000"},
        {"reserved_125 past the checksum", [](imagebuilder::RomHeaderFields &h) { h.reserved_125[14] = 0xCD; },
         "header.reserved_125: [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0] -> [0,0,0,0,0,0,0,0,0,0,0,0,0,0,205]\n",
         "reserved_125 (125..139)", "  0000000000000000000000000000cd  0000000000000000000000000000cd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string other = kDir + "/other.rom";
        write_bytes(other, image_with(c.edit));
        ASSERT_EQ(romtool({"verify", other}).exit_code(), 0);
        harness::ProgramResult r = romtool({"diff", zero, other});
        EXPECT_EQ(r.exit_code(), 1) << r.output;
        EXPECT_EQ(r.output, c.diff);
        r = romtool({"diff", "--json", zero, other});
        EXPECT_EQ(r.exit_code(), 1) << r.output;
        const json j = json::parse(r.output);
        ASSERT_EQ(j["changed"].size(), 1u) << r.output;
        EXPECT_EQ(j["changed"][0]["what"], std::string(c.diff).substr(0, std::string(c.diff).find(':')));

        const std::string text = romtool({"info", other}).output;
        const size_t at = text.find(std::string("\n  ") + c.field + " ");
        ASSERT_NE(at, std::string::npos) << text;
        const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
        EXPECT_EQ(line.substr(line.size() - std::strlen(c.value)), c.value) << line;
    }
    // Every word has its line, stored and descrambled.
    const std::string text = romtool({"info", zero}).output;
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(text.find("  reserved_44[" + std::to_string(i) + "] "), std::string::npos) << text;
    }
    for (int i = 0; i < 7; ++i) {
        EXPECT_NE(text.find("  reserved_76[" + std::to_string(i) + "] "), std::string::npos) << text;
    }
}

// init writes a manifest naming every key, which packs once its data exists.
TEST_F(RomtoolTest, InitManifestPacksAsItStands) {
    const std::string manifest = kDir + "/new/manifest.toml";
    harness::make_dirs(kDir + "/new/data");
    harness::ProgramResult r = romtool({"init", manifest});
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    const std::string text = harness::read_file(manifest);
    for (const char *key : {"device_id", "rom_version", "process_type", "mcu_flags", "flags2", "encrypt_type",
                            "scrambled", "header_rotate", "rom_type", "oem_id", "mid_version", "sw_protect", "pad_end",
                            "id", "type", "version", "data_type", "file", "pad"}) {
        EXPECT_NE(text.find(std::string("\n") + key + " = "), std::string::npos) << key;
    }
    r = romtool({"init", manifest});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    EXPECT_NE(r.output.find("exists already"), std::string::npos) << r.output;

    // Refused while its data file is missing, packed once it exists.
    r = romtool({"pack", manifest, "-o", kDir + "/new.rom"});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    write_bytes(kDir + "/new/data/kernel.bin", kernel_);
    r = romtool({"pack", manifest, "-o", kDir + "/new.rom"});
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
    EXPECT_EQ(romtool({"verify", kDir + "/new.rom"}).exit_code(), 0);
}

// A header read with secrets other than its own descrambles to noise that
// the structural checks accept: verify warns.
TEST_F(OtherSecretsTest, WrongSecretsAreSuspected) {
    const std::string own = kDir + "/own.rom";
    ASSERT_EQ(std::rename(pack(manifest_text(true)).c_str(), own.c_str()), 0);
    const std::string other = pack(manifest_text(true), {"--secrets", kOther});
    const std::string suspicion = "warning: the descrambled header looks like nonsense";
    for (const auto &[image, secrets] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{{own, {"--secrets", kOther}}, {other, {}}}) {
        SCOPED_TRACE(image);
        std::vector<std::string> args{"info", image};
        args.insert(args.end(), secrets.begin(), secrets.end());
        const harness::ProgramResult r = romtool(args);
        EXPECT_NE(r.output.find(suspicion), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("the secrets are likely wrong"), std::string::npos) << r.output;
    }
    for (const auto &[image, secrets] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{{own, {}}, {other, {"--secrets", kOther}}}) {
        std::vector<std::string> args{"verify", image};
        args.insert(args.end(), secrets.begin(), secrets.end());
        const harness::ProgramResult r = romtool(args);
        EXPECT_EQ(r.exit_code(), 0) << r.output;
        EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
    }
}

}  // namespace

namespace {

// load is the producer of the shared image buffer: the upgrader's attach
// finds the image and the state; unload removes the segment.
TEST_F(RomtoolTest, LoadAndUnloadTheSharedImageBuffer) {
    const Bytes image = read_bytes(pack(manifest_text(true)));
    for (const auto &[option, state] : std::vector<std::pair<std::vector<std::string>, uint32_t>>{
             {{"--state", "0xFFFFFFFE"}, 0xFFFFFFFEu}, {{}, 0u}, {{"--state", "7"}, 7u}}) {
        std::vector<std::string> args{"load", kDir + "/image.rom"};
        args.insert(args.end(), option.begin(), option.end());
        const harness::ProgramResult r = romtool(args);
        ASSERT_EQ(r.exit_code(), 0) << r.output;
        size_t extent = 0;
        ImageBuffer *buffer = shm_image_attach(&extent);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(extent, SHM_IMAGE_SEGMENT_SIZE - SHM_IMAGE_DATA_OFFSET);
        EXPECT_EQ(shm_image_get_state(buffer), state);
        EXPECT_EQ(std::memcmp(shm_image_data(buffer), image.data(), image.size()), 0);
        shmdt(buffer);
    }
    harness::ProgramResult r = romtool({"load", kDir + "/image.rom", "--state", "0x1ffffffff"});
    EXPECT_EQ(r.exit_code(), 2) << r.output;
    r = romtool({"load", kDir + "/none.rom"});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    EXPECT_NE(r.output.find("romtool: load: "), std::string::npos) << r.output;
    write_bytes(kDir + "/huge.rom", Bytes(SHM_IMAGE_SEGMENT_SIZE, 0));
    r = romtool({"load", kDir + "/huge.rom", "--force"});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    EXPECT_NE(r.output.find("larger than"), std::string::npos) << r.output;

    // An image the upgrader refuses is not loaded, unless forced; the buffer
    // keeps what it held.
    Bytes broken = image;
    broken[broken.size() - 1] ^= 0x01;
    write_bytes(kDir + "/broken.rom", broken);
    r = romtool({"load", kDir + "/broken.rom", "--state", "9"});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    EXPECT_NE(r.output.find("romtool: load: " + kDir + "/broken.rom: UPD_MSG_"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("; not loaded (--force loads it all the same)"), std::string::npos) << r.output;
    ImageBuffer *kept = shm_image_attach();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(shm_image_get_state(kept), 7u);
    shmdt(kept);
    r = romtool({"load", kDir + "/broken.rom", "--force", "--state", "9"});
    EXPECT_EQ(r.exit_code(), 0) << r.output;
    kept = shm_image_attach();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(shm_image_get_state(kept), 9u);
    EXPECT_EQ(std::memcmp(shm_image_data(kept), broken.data(), broken.size()), 0);
    shmdt(kept);

    r = romtool({"unload"});
    EXPECT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_EQ(shm_image_attach(), nullptr);
    r = romtool({"unload"});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    EXPECT_NE(r.output.find("romtool: unload: "), std::string::npos) << r.output;
}

}  // namespace
