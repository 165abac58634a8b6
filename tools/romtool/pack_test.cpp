// pack run as a program: every field and check read back through info, the
// header scrambling and the prefix encryption read back through the
// upgrader's own descrambler and cipher, the validation on a packed image,
// refused manifests, the image equal to the image builder's, the padding,
// and where -o writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/cipher.h"
#include "image/result_codes.h"
#include "image/rom_format.h"
#include "image/validation.h"
#include "tools/imagebuilder/image_builder.h"
#include "tools/imagebuilder/scramble.h"
#include "tools/romtool/manifest.h"
#include "tools/romtool/testing/romtool_fixture.h"

namespace {

using namespace romtool_test;
// The program, not the namespace of its code.
using romtool_test::romtool;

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

struct BadManifest {
    const char *name;
    std::string text;
    int line;  // 0: no line
    const char *message;
};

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
     "partition[0].file: data file '/tmp/romtool_test/data' is a folder, not a regular file"},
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
     "partition[1].id = 2: partition 0 (mtd2) writes it already; the device would write mtd2 twice"},
    {"two embedded upgraders",
     kGoodHeader + "[[partition]]\nid = 255\ntype = 1\nversion = 1\nfile = \"data/rootfs.bin\"\n" +
         "[[partition]]\nid = 256\ntype = 1\nversion = 2\nfile = \"data/kernel.bin\"\n",
     10, "partition[1].type = 1: partition 0 (embedded upgrader) is one already"},
    {"two configuration blobs",
     kGoodHeader + "[[partition]]\nid = 255\ntype = 3\nversion = 1\nfile = \"data/rootfs.bin\"\n" +
         "[[partition]]\nid = 255\ntype = 3\nversion = 2\nfile = \"data/kernel.bin\"\n",
     10, "partition[1].type = 3: partition 0 (configuration blob) is one already"},
    {"encrypted embedded upgrader",
     kGoodHeader + "encrypt_type = 1\n[[partition]]\nid = 255\ntype = 1\nversion = 1\nfile = \"data/kernel.bin\"\n", 5,
     "partition 0 (embedded upgrader) holds at least 1024 bytes in an image with encrypt_type 1"},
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
        EXPECT_EQ(r.exit_code(), 2) << r.output;
        const std::string where = bad.line == 0 ? manifest + ": " : manifest + ":" + std::to_string(bad.line) + ": ";
        EXPECT_NE(r.output.find("romtool: " + where + bad.message), std::string::npos) << r.output;
        EXPECT_FALSE(validation_test::path_present(image));
    }
}

// A data file the manifest names outside its folder (a manifest from
// elsewhere may name any file of the host) is packed but said, with the file
// it resolves to; anything but a regular file is refused unopened.
struct NamedFile {
    const char *name;
    std::string file;  // partition[0].file, or the signature trailer with `trailer`
    bool trailer = false;
    std::string warning;  // what follows "is outside the manifest's folder ... it packs "; empty: none
    std::string refusal;  // what follows "data file 'FILE' "; empty: packed
};

TEST_F(RomtoolTest, DataFilesOutsideTheFolderAreSaidAndOtherThanFilesRefused) {
    const std::string folder = kDir + "/m";
    const std::string secret = kDir + "/victim/secret.txt";
    harness::make_dirs(folder + "/sub");
    harness::make_dirs(kDir + "/victim");
    harness::write_file(secret, "host secret\n");
    harness::write_file(folder + "/inside.bin", "inside\n");
    ASSERT_EQ(::symlink("../victim/secret.txt", (folder + "/out-link.bin").c_str()), 0);
    ASSERT_EQ(::symlink("inside.bin", (folder + "/in-link.bin").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", (folder + "/null.bin").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder + "/pipe.bin").c_str(), 0600), 0);
    const NamedFile cases[] = {
        {"inside", "inside.bin", false, "", ""},
        {"a link that stays inside", "in-link.bin", false, "", ""},
        {"an absolute path inside", folder + "/inside.bin", false, "", ""},
        {"up and out", "../victim/secret.txt", false, secret, ""},
        {"up and back in", "sub/../inside.bin", false, "", ""},
        {"an absolute path outside", secret, false, secret, ""},
        {"a link that leads out", "out-link.bin", false, secret, ""},
        {"/dev/zero", "/dev/zero", false, "", "is a character device, not a regular file"},
        {"a link to /dev/null", "null.bin", false, "", "is a character device, not a regular file"},
        {"a FIFO", "pipe.bin", false, "", "is a FIFO, not a regular file"},
        {"a folder", "sub", false, "", "is a folder, not a regular file"},
        {"a trailer from /dev/zero", "/dev/zero", true, "", "is a character device, not a regular file"},
        {"a trailer from a FIFO", "pipe.bin", true, "", "is a FIFO, not a regular file"},
    };
    for (const NamedFile &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string manifest = folder + "/manifest.toml";
        const std::string image = kDir + "/named.rom";
        std::remove(image.c_str());
        const std::string named = "\"" + c.file + "\"\n";
        harness::write_file(manifest, c.trailer ? kGoodHeader + "[signature]\ntrailer = " + named
                                                : kGoodHeader + "[[partition]]\nid = 2\nversion = 1\nfile = " + named);
        const harness::ProgramResult r = romtool({"pack", manifest, "-o", image});
        const std::string key = c.trailer ? "signature.trailer" : "partition[0].file";
        const std::string shown = c.file[0] == '/' ? c.file : folder + "/" + c.file;
        if (!c.refusal.empty()) {
            EXPECT_EQ(r.exit_code(), 2) << r.output;
            EXPECT_EQ(r.output, "romtool: " + manifest + ":" + (c.trailer ? "5" : "7") + ": " + key + ": data file '" +
                                    shown + "' " + c.refusal + "\n");
            EXPECT_FALSE(validation_test::path_present(image));
            continue;
        }
        EXPECT_EQ(r.exit_code(), 0) << r.output;
        const std::string said = "romtool: warning: " + manifest + ": " + key + ": data file '" + shown +
                                 "' is outside the manifest's folder " + folder + ": it packs " + c.warning + "\n";
        // exactly one line: the warning before what pack wrote
        const size_t warned = r.output.find("warning");
        if (c.warning.empty()) {
            EXPECT_EQ(warned, std::string::npos) << r.output;
        } else {
            EXPECT_EQ(r.output.rfind(said, 0), 0u) << r.output;
            EXPECT_EQ(r.output.find("warning", warned + 1), std::string::npos) << r.output;
        }
    }
}

// The manifest itself: a regular file of a manifest's size at most, never
// read past it.
TEST_F(RomtoolTest, ManifestsLargerThanTheirLimitOrNoFilesAreRefused) {
    const std::string big = kDir + "/big.toml";
    harness::write_file(big, kGoodHeader + "# " + std::string(romtool::MANIFEST_MAX, 'x') + "\n");
    const std::string fifo = kDir + "/fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {big, big + ": is " + std::to_string(kGoodHeader.size() + 3 + romtool::MANIFEST_MAX) +
                  " bytes, more than a manifest's 1048576"},
        {fifo, fifo + ": not a regular file"},
        {"/dev/zero", "/dev/zero: not a regular file"},
    };
    for (const auto &[manifest, refusal] : cases) {
        SCOPED_TRACE(manifest);
        const harness::ProgramResult r = romtool({"pack", manifest, "-o", kDir + "/x.rom"});
        EXPECT_EQ(r.exit_code(), 2) << r.output;
        EXPECT_EQ(r.output, "romtool: " + refusal + "\n");
    }
}

TEST_F(RomtoolTest, FifteenPartitionsAreRefused) {
    std::string text = kGoodHeader;
    for (int i = 0; i < 15; ++i) {
        text += "[[partition]]\nid = " + std::to_string(i % 14) + "\nversion = 1\nfile = \"data/rootfs.bin\"\n";
    }
    harness::write_file(kDir + "/manifest.toml", text);
    const harness::ProgramResult r = romtool({"pack", kDir + "/manifest.toml", "-o", kDir + "/x.rom"});
    EXPECT_EQ(r.exit_code(), 2);
    EXPECT_NE(r.output.find("at most 14 partitions, this manifest has 15"), std::string::npos) << r.output;
}

TEST_F(RomtoolTest, ExampleManifestPacksAndVerifies) {
    const std::string image = kDir + "/example.rom";
    const harness::ProgramResult packed =
        romtool({"pack", std::string(ROMTOOL_EXAMPLES_DIR) + "/example.toml", "-o", image});
    ASSERT_EQ(packed.exit_code(), 0) << packed.output;
    // The project's sample image is clean: pack warns of nothing and
    // --strict, which refuses any warning, finds it sound.
    EXPECT_EQ(packed.output.find("warning"), std::string::npos) << packed.output;
    const harness::ProgramResult verified = romtool({"verify", "--strict", image});
    EXPECT_EQ(verified.exit_code(), 0) << verified.output;
    EXPECT_EQ(verified.output, image + ": ok\n");
    const json j = info(image);
    EXPECT_EQ(j["header"]["value"]["header_rotate"], 17u);
    EXPECT_EQ(j["partitions"].size(), 3u);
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
                            "/manifest.toml: partition 2 (configuration blob): its last 1 byte is "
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

// -o never destroys an input, replaces links rather than writing through
// them, writes into devices and pipes, and "-" is standard output.
TEST_F(RomtoolTest, OutputNamingAnInputIsRefused) {
    const std::string manifest = kDir + "/manifest.toml";
    harness::write_file(manifest, manifest_text(true));
    for (const std::string &output : {manifest, kDir + "/data/kernel.bin", kDir + "/./data/../data/rootfs.bin"}) {
        SCOPED_TRACE(output);
        const std::string before = harness::read_file(output);
        const harness::ProgramResult r = romtool({"pack", manifest, "-o", output});
        EXPECT_EQ(r.exit_code(), 2) << r.output;
        EXPECT_NE(r.output.find("romtool: -o " + output + " names the "), std::string::npos) << r.output;
        EXPECT_EQ(harness::read_file(output), before);
    }
    // A link to an input is the input.
    ASSERT_EQ(symlink((kDir + "/data/kernel.bin").c_str(), (kDir + "/kernel-link").c_str()), 0);
    const harness::ProgramResult link = romtool({"pack", manifest, "-o", kDir + "/kernel-link"});
    EXPECT_NE(link.output.find("names the data file of partition 0 (mtd2)"), std::string::npos) << link.output;
}

// Whatever is planted at the output path, the image replaces the name
// itself: a link's target (a victim's file) is never opened for writing.
TEST_F(RomtoolTest, OutputReplacesLinksNeverWritingThroughThem) {
    const std::string manifest = kDir + "/manifest.toml";
    const Bytes image = read_bytes(pack(manifest_text(true)));
    const std::string out = kDir + "/out";
    const std::string victim = kDir + "/victim";
    struct Case {
        const char *name;
        std::function<void()> plant;
        bool victim_exists;
    };
    const Case cases[] = {
        {"a symbolic link to a file", [&] { ASSERT_EQ(symlink(victim.c_str(), (out + "/image.rom").c_str()), 0); },
         true},
        {"a relative symbolic link", [&] { ASSERT_EQ(symlink("../victim", (out + "/image.rom").c_str()), 0); }, true},
        {"a dangling symbolic link", [&] { ASSERT_EQ(symlink(victim.c_str(), (out + "/image.rom").c_str()), 0); },
         false},
        {"a hard link", [&] { ASSERT_EQ(link(victim.c_str(), (out + "/image.rom").c_str()), 0); }, true},
        {"a symbolic link to a folder", [&] { ASSERT_EQ(symlink(kDir.c_str(), (out + "/image.rom").c_str()), 0); },
         true},
        {"an old image", [&] { harness::write_file(out + "/image.rom", "old"); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        validation_test::remove_path(out);
        harness::make_dirs(out);
        std::remove(victim.c_str());
        if (c.victim_exists) {
            harness::write_file(victim, "the victim's own text\n");
        }
        c.plant();
        struct stat victim_before {};
        const bool had_victim = lstat(victim.c_str(), &victim_before) == 0;
        const harness::ProgramResult r = romtool({"pack", manifest, "-o", out + "/image.rom"});
        ASSERT_EQ(r.exit_code(), 0) << r.output;
        struct stat st {};
        ASSERT_EQ(lstat((out + "/image.rom").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1);
        EXPECT_TRUE(read_bytes(out + "/image.rom") == image);
        // The victim: as it was (its text, its inode, its time), or still missing.
        struct stat victim_after {};
        ASSERT_EQ(lstat(victim.c_str(), &victim_after) == 0, had_victim);
        if (had_victim) {
            EXPECT_EQ(harness::read_file(victim), "the victim's own text\n");
            EXPECT_EQ(victim_after.st_ino, victim_before.st_ino);
            EXPECT_EQ(victim_after.st_mtim.tv_nsec, victim_before.st_mtim.tv_nsec);
            EXPECT_EQ(victim_after.st_mtim.tv_sec, victim_before.st_mtim.tv_sec);
        }
        EXPECT_EQ(shell("ls -A " + out).output, "image.rom\n");
    }

    // A write that fails (the file size limit) leaves the old image and a
    // planted link as they were, and no temporary file.
    validation_test::remove_path(out);
    harness::make_dirs(out);
    harness::write_file(out + "/old.rom", "old");
    harness::write_file(victim, "the victim's own text\n");
    ASSERT_EQ(symlink(victim.c_str(), (out + "/link.rom").c_str()), 0);
    for (const char *name : {"old.rom", "link.rom"}) {
        SCOPED_TRACE(name);
        ASSERT_GT(image.size(), 1024u);
        const harness::ProgramResult r =
            harness::run_program({"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" pack \"$1\" -o \"$2\"",
                                  ROMTOOL_PROGRAM, manifest, out + "/" + name},
                                 std::chrono::seconds(60));
        EXPECT_EQ(r.exit_code(), 3) << r.output;
        EXPECT_NE(r.output.find(": cannot be written: File too large"), std::string::npos) << r.output;
        EXPECT_EQ(harness::read_file(out + "/old.rom"), "old");
        EXPECT_EQ(harness::read_file(victim), "the victim's own text\n");
        struct stat st {};
        ASSERT_EQ(lstat((out + "/link.rom").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(shell("ls -A " + out).output, "link.rom\nold.rom\n");
    }

    // A link to a device or FIFO is refused: replacing it would take a name
    // such as /dev/stdout away, writing through it is what a planted link wants.
    ASSERT_EQ(symlink("/dev/null", (out + "/null.rom").c_str()), 0);
    const harness::ProgramResult r = romtool({"pack", manifest, "-o", out + "/null.rom"});
    EXPECT_EQ(r.exit_code(), 3) << r.output;
    EXPECT_EQ(r.output, "romtool: " + out +
                            "/null.rom: cannot be written: a symbolic link to a device or FIFO, never written "
                            "through (-o - is standard output)\n");
    struct stat st {};
    ASSERT_EQ(lstat((out + "/null.rom").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(RomtoolTest, OutputWritesIntoDevicesAndPipes) {
    const std::string manifest = kDir + "/manifest.toml";
    const Bytes image = read_bytes(pack(manifest_text(true)));
    struct stat st;

    // A FIFO stays a FIFO; its reader gets the image.
    ASSERT_EQ(mkfifo((kDir + "/fifo").c_str(), 0644), 0);
    harness::ProgramResult r = shell("cat " + kDir + "/fifo > " + kDir + "/from-fifo.rom & " + ROMTOOL_PROGRAM +
                                     " pack " + manifest + " -o " + kDir + "/fifo; status=$?; wait; exit $status");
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
    EXPECT_EQ(r.exit_code(), 3) << r.output;
    EXPECT_NE(r.output.find("romtool: /dev/full: cannot be written: No space left on device"), std::string::npos)
        << r.output;
    r = romtool({"pack", manifest, "-o", kDir + "/missing/image.rom"});
    EXPECT_NE(r.output.find("cannot be written: No such file or directory"), std::string::npos) << r.output;
}

}  // namespace
