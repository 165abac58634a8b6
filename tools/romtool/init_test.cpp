// init: the manifest it writes names every key and packs once its data exists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/romtool/testing/romtool_fixture.h"

namespace {

using namespace romtool_test;
// The program, not the namespace of its code.
using romtool_test::romtool;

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
    EXPECT_EQ(r.exit_code(), 2) << r.output;
    EXPECT_NE(r.output.find("exists already"), std::string::npos) << r.output;

    // Refused while its data file is missing, packed once it exists.
    r = romtool({"pack", manifest, "-o", kDir + "/new.rom"});
    EXPECT_EQ(r.exit_code(), 2) << r.output;
    write_bytes(kDir + "/new/data/kernel.bin", kernel_);
    r = romtool({"pack", manifest, "-o", kDir + "/new.rom"});
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
    EXPECT_EQ(romtool({"verify", kDir + "/new.rom"}).exit_code(), 0);
}

// init --force replaces a link at its path rather than writing through it;
// without --force a link, dangling or not, is a file in the way.
TEST_F(RomtoolTest, InitNeverWritesThroughALink) {
    const std::string victim = kDir + "/victim";
    const std::string manifest = kDir + "/manifest.toml";
    harness::write_file(victim, "the victim's own text\n");
    ASSERT_EQ(symlink(victim.c_str(), manifest.c_str()), 0);
    harness::ProgramResult r = romtool({"init", manifest});
    EXPECT_EQ(r.exit_code(), 2) << r.output;
    EXPECT_EQ(r.output, "romtool: " + manifest + ": exists already (--force replaces it)\n");
    EXPECT_EQ(harness::read_file(victim), "the victim's own text\n");

    r = romtool({"init", manifest, "--force"});
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_EQ(harness::read_file(victim), "the victim's own text\n");
    struct stat st {};
    ASSERT_EQ(lstat(manifest.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(harness::read_file(manifest), romtool({"init"}).output);
    EXPECT_EQ(shell("ls -A " + kDir + " | grep -c romtool-").output, "0\n");
}

}  // namespace
