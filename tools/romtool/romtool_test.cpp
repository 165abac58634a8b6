// What every command shares: the usage errors, standard input named once,
// and the secrets files (another one than the build's, a faulty one, the
// wrong one).
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/cipher.h"
#include "tools/romtool/testing/romtool_fixture.h"

namespace {

using namespace romtool_test;
// The program, not the namespace of its code.
using romtool_test::romtool;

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

// Options that do not go together are refused before anything is read or
// loaded, each with its own sentence.
TEST_F(RomtoolTest, UsageErrorsSayWhatIsWrong) {
    const std::string image = pack(manifest_text(true));
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"verify", "-", image, "-"}, "verify: standard input (-) can be named only once"},
        // Before the description is read.
        {{"verify", "--device", kDir + "/none.toml", "-", "-"}, "verify: standard input (-) can be named only once"},
        {{"verify", "--device", kDir + "/none.toml", "--secrets", kDir + "/none.ini", image},
         "verify: --secrets does not apply with --device: the device uses the secrets it was built with"},
        {{"verify", "--log", image}, "verify: --log applies only with --device"},
        {{"verify", "--strict", "--device", kDir + "/none.toml", image},
         "verify: --strict applies only without --device"},
        {{"diff", "-", "-"}, "diff: standard input can be only one of the two images"},
        {{"load", image, "--state", "0x1ffffffff"},
         "load: --state 0x1ffffffff is not a 32-bit number (decimal or 0x...)"},
        {{"load", image, "--state", "12a"}, "load: --state 12a is not a 32-bit number (decimal or 0x...)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const harness::ProgramResult r = romtool(c.args);
        EXPECT_EQ(r.exit_code(), 2) << r.output;
        EXPECT_EQ(r.output, "romtool: " + c.message + "\n");
    }
}

// A header read with secrets other than its own descrambles to noise that
// the structural checks accept: verify warns, verify --strict refuses it.
TEST_F(OtherSecretsTest, WrongSecretsAreSuspected) {
    const std::string own = kDir + "/own.rom";
    ASSERT_EQ(std::rename(pack(manifest_text(true)).c_str(), own.c_str()), 0);
    const std::string other = pack(manifest_text(true), {"--secrets", kOther});
    const std::string suspicion = "warning: the descrambled header looks like nonsense";
    bool passed_plain = false;
    for (const auto &[image, secrets] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{{own, {"--secrets", kOther}}, {other, {}}}) {
        SCOPED_TRACE(image);
        std::vector<std::string> args{"info", image};
        args.insert(args.end(), secrets.begin(), secrets.end());
        const harness::ProgramResult r = romtool(args);
        EXPECT_NE(r.output.find(suspicion), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("the secrets are likely wrong"), std::string::npos) << r.output;
        // Plain verify says so but may pass the image (the noise can pass
        // the structural checks); --strict refuses it either way.
        args[0] = "verify";
        const harness::ProgramResult plain = romtool(args);
        EXPECT_NE(plain.output.find(image + ": warning: the descrambled header looks like nonsense"), std::string::npos)
            << plain.output;
        args.insert(args.begin() + 1, "--strict");
        const harness::ProgramResult strict = romtool(args);
        EXPECT_EQ(strict.exit_code(), 1) << strict.output;
        EXPECT_NE(strict.output.find("the secrets are likely wrong"), std::string::npos) << strict.output;
        EXPECT_EQ(strict.output.find(image + ": ok"), std::string::npos) << strict.output;
        if (plain.exit_code() == 0) {
            passed_plain = true;
            EXPECT_NE(strict.output.find(image + ": refused under --strict: "), std::string::npos) << strict.output;
        }
    }
    // With the development secrets the image read with the other ones is
    // such a case.
    EXPECT_TRUE(passed_plain) << "no image read with wrong secrets passed plain verify";
    for (const auto &[image, secrets] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{{own, {}}, {other, {"--secrets", kOther}}}) {
        std::vector<std::string> args{"verify", image};
        args.insert(args.end(), secrets.begin(), secrets.end());
        const harness::ProgramResult r = romtool(args);
        EXPECT_EQ(r.exit_code(), 0) << r.output;
        EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
        args.insert(args.begin() + 1, "--strict");
        EXPECT_EQ(romtool(args).exit_code(), 0) << image;
    }
}

}  // namespace
