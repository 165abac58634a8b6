// diff: what differs between two images, the words the device does not interpret included.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/imagebuilder/image_builder.h"
#include "tools/romtool/testing/romtool_fixture.h"

namespace {

using namespace romtool_test;
// The program, not the namespace of its code.
using romtool_test::romtool;

// Runs the romtool program on pairs of images and checks its output and exit codes. The first test
// packs images from manifests and changes a version, then the partitions. The second builds images
// in memory that differ in one reserved header word, and checks that verify accepts them, diff
// names the word and info shows it.
TEST_F(RomtoolTest, DiffNamesWhatDiffers) {
    HeaderValues v;
    const std::string a = kDir + "/a.rom";
    const std::string b = kDir + "/b.rom";
    // The packed file gets a name of its own here and stays the baseline for the comparisons
    // below, while b.rom is replaced by each later rename.
    ASSERT_EQ(std::rename(pack(manifest_text(true, v)).c_str(), a.c_str()), 0);

    harness::ProgramResult r = romtool({"diff", a, a});
    EXPECT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_EQ(r.output, "");

    // One version apart: exactly that version.
    v.rom_version = 0x02010305;
    ASSERT_EQ(std::rename(pack(manifest_text(true, v)).c_str(), b.c_str()), 0);
    r = romtool({"diff", a, b});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    // Each byte of the version prints as one number, so 0x02010305 reads 2.1.3.5. Comparing the
    // whole output also shows that no other field is listed.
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
    // The counts are the lengths of the searched texts, 19 and 7 characters. Both texts must occur
    // in the manifest: a failed find gives npos, and replace would throw.
    text.replace(text.find("version = \"1.0.0.2\""), 19, "version = \"1.0.0.9\"");
    text.replace(text.find("id = 3\n"), 7, "id = 6\n");
    // The new data has to be in place before pack runs; a.rom is already built and keeps the old
    // bytes.
    write_bytes(kDir + "/data/kernel.bin", imagebuilder::pattern_bytes(3000, 99));
    ASSERT_EQ(std::rename(pack(text).c_str(), b.c_str()), 0);
    r = romtool({"diff", a, b});
    EXPECT_EQ(r.exit_code(), 1) << r.output;
    // The second partition keeps index 1 but its id goes from 3 to 6, which counts as one
    // partition removed and another added, not as a changed field.
    EXPECT_NE(r.output.find("partition 1 (mtd3): removed\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("partition 1 (mtd6): added\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("partition 0 (mtd2) version: 1.0.0.2 -> 1.0.0.9\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("partition 0 (mtd2) sha256_written: "), std::string::npos) << r.output;
    // This manifest was made without the edited version, so the header fields match a.rom again.
    EXPECT_EQ(r.output.find("header."), std::string::npos) << r.output;

    r = romtool({"diff", a, kDir + "/none.rom"});
    EXPECT_EQ(r.exit_code(), 2) << r.output;
}

// The words the device does not interpret: info shows them (text and
// JSON, stored and descrambled) and diff names them, bytes 125..139 too,
// inside the header checksum (125..136) and beyond it (137..139).
TEST_F(RomtoolTest, ReservedWordsAreShownAndCompared) {
    // All images share the same partition and cipher steps, so the edit is the only difference put
    // in. It is applied before the steps are added and the image is built.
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
        // A changed word prints its whole array in decimal: 0x1234 in element 1 gives
        // [0,4660,0,0].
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
        // The edited image must still verify, so diff is tested on an acceptable image and not on
        // a damaged one.
        ASSERT_EQ(romtool({"verify", other}).exit_code(), 0);
        harness::ProgramResult r = romtool({"diff", zero, other});
        EXPECT_EQ(r.exit_code(), 1) << r.output;
        EXPECT_EQ(r.output, c.diff);
        r = romtool({"diff", "--json", zero, other});
        EXPECT_EQ(r.exit_code(), 1) << r.output;
        const json j = json::parse(r.output);
        ASSERT_EQ(j["changed"].size(), 1u) << r.output;
        // The JSON name is the text line up to its colon, such as header.reserved_44.
        EXPECT_EQ(j["changed"][0]["what"], std::string(c.diff).substr(0, std::string(c.diff).find(':')));

        const std::string text = romtool({"info", other}).output;
        // The newline and two spaces tie the match to the start of a line, and the space after the
        // name stops it from matching a longer one.
        const size_t at = text.find(std::string("\n  ") + c.field + " ");
        ASSERT_NE(at, std::string::npos) << text;
        // The match begins at the newline before the line, hence the steps of one: with newlines
        // at 100 and 140, the line is the 39 characters from 101.
        const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
        // Only the end is compared, so the padding after the field name may vary.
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

}  // namespace
