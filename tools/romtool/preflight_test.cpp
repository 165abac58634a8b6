// romtool verify --device: the upgrader's validation of packed images on
// described devices (partitions written and skipped, the installed version,
// the hand-off, refusals), the device files a description gives, and that
// nothing of the validation reaches the machine romtool runs on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/testing/validation_support.h"
#include "tests/harness/harness.h"
#include "tools/imagebuilder/image_builder.h"
#include "tools/romtool/device.h"
#include "tools/romtool/preflight_plan.h"

namespace {

using nlohmann::json;

const std::string kDir = "/tmp/preflight_test";

harness::ProgramResult romtool(const std::vector<std::string> &args) {
    std::vector<std::string> argv{ROMTOOL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run_program(argv, std::chrono::seconds(120));
}

// A partition of a manifest: its table's lines, and the size of its data.
struct Part {
    std::string lines;
    size_t size = 2000;
    std::string data = "";  // the partition's bytes when given, else a pattern of `size`
};

const Part kKernel{"id = 2\nversion = \"1.0.0.2\"\n"};
const Part kRootfs{"id = 3\nversion = \"1.0.0.3\"\n"};
const Part kApps{"id = 4\nversion = \"1.0.0.4\"\n"};

// The board of these tests: kernel on mtd2, root file system on mtd3,
// applications on mtd4, MCU type 1.
const std::string kBoard = R"([soc]
mcu_ver = "65536"
[nand]
partitions = [8, 8, 32, 64, 64]
[env]
lines = ["HWA_0 02:6B:3E:12:34:56", "Mtd2Version 1.0.0.2"]
)";

class Preflight : public testing::Test {
protected:
    void SetUp() override {
        validation_test::remove_path(kDir);
        harness::make_dirs(kDir + "/data");
    }

    // Packs an image of the given header lines (after device_id and
    // rom_version 2.0.0.0) and partitions.
    std::string pack(const std::string &header, const std::vector<Part> &parts) {
        std::string manifest = "[header]\ndevice_id = 213\nrom_version = \"2.0.0.0\"\n" + header;
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::string file = "data/p" + std::to_string(i) + ".bin";
            const imagebuilder::Bytes data =
                parts[i].data.empty() ? imagebuilder::pattern_bytes(parts[i].size, static_cast<uint32_t>(i + 1))
                                      : imagebuilder::Bytes(parts[i].data.begin(), parts[i].data.end());
            harness::write_file(kDir + "/" + file, std::string(data.begin(), data.end()));
            manifest += "[[partition]]\n" + parts[i].lines + "file = \"" + file + "\"\n";
        }
        const std::string path = kDir + "/image" + std::to_string(++images_) + ".rom";
        harness::write_file(kDir + "/image.toml", manifest);
        const auto r = romtool({"pack", kDir + "/image.toml", "-o", path, "--allow-encrypted-upgrader"});
        EXPECT_EQ(r.exit_code(), 0) << r.output;
        return path;
    }

    std::string device(const std::string &text) {
        const std::string path = kDir + "/device" + std::to_string(++devices_) + ".toml";
        harness::write_file(path, text);
        return path;
    }

    // The preflight's JSON object; the exit status in `status`.
    json preflight(const std::string &device_path, const std::string &image, int &status) {
        const auto r = romtool({"verify", "--device", device_path, image, "--json", "--log"});
        status = r.exit_code();
        const json j = json::parse(r.output, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.output;
        return j;
    }

    static std::vector<std::string> actions(const json &j) {
        std::vector<std::string> out;
        for (const auto &p : j["partitions"]) {
            out.push_back(p["action"].get<std::string>());
        }
        return out;
    }

private:
    int images_ = 0;
    int devices_ = 0;
};

// Installed versions from the dump (mtd2) and the version file (mtd3):
// the one the device holds already is skipped, the others written, and a
// partition forced by its process_type is written whatever is installed.
TEST_F(Preflight, InstalledVersionsDecideWhichPartitionsAreWritten) {
    const std::string image = pack("", {kKernel, kRootfs, kApps});
    const std::string plain =
        device(kBoard + "[versions]\nRomVersion = \"1.9.0.0\"\nMtd3Version = \"1.0.0.1\"\nMtd4Version = \"1.0.0.4\"\n");
    int status = -1;
    json j = preflight(plain, image, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(j["code"], 0);
    EXPECT_EQ(actions(j), (std::vector<std::string>{"skip", "write", "skip"}));
    EXPECT_EQ(j["partitions"][0]["reason"], "version 1.0.0.2 is installed already");
    EXPECT_EQ(j["partitions"][1]["reason"], "installed 1.0.0.1, the image carries 1.0.0.3");
    EXPECT_TRUE(j["handoff"].is_null());
    // The device's own lines: the dump it read, at its level.
    const json dump_line = {{"level", "info"},
                            {"text", "shellcmd:/tmp/bin/cat /tmp/env.conf > /tmp/corvelle_env_file"}};
    EXPECT_NE(std::find(j["log"].begin(), j["log"].end(), dump_line), j["log"].end()) << j["log"].dump();

    const auto text = romtool({"verify", "--device", plain, image});
    EXPECT_NE(text.output.find("validation: UPD_MSG_OK (0)\n"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("the device writes /dev/mtd3, removes /config/etc/ and restarts\nverdict: UPGRADED\n"),
              std::string::npos)
        << text.output;
    EXPECT_EQ(j["verdict"], (json{{"kind", "UPGRADED"}, {"code", nullptr}, {"name", nullptr}})) << j.dump();

    const std::string forced = pack("", {kKernel, {"id = 4\nversion = \"1.0.0.4\"\nprocess_type = 1\n"}});
    j = preflight(plain, forced, status);
    EXPECT_EQ(actions(j), (std::vector<std::string>{"skip", "write"}));
    EXPECT_EQ(j["partitions"][1]["reason"], "forced by the partition's process_type 1 (installed 1.0.0.4)");

    // No version installed anywhere: every flash partition is written.
    j = preflight(device(kBoard), image, status);
    EXPECT_EQ(actions(j), (std::vector<std::string>{"skip", "write", "write"}));
    EXPECT_EQ(j["partitions"][2]["reason"], "no Mtd4Version installed");
}

// The image's version installed already: -86, nothing written, and the
// device still restarts (status 0: not a refusal). A forced image skips the
// comparison.
TEST_F(Preflight, SameVersionIsReportedAndForcedImagesSkipIt) {
    const std::string installed = device(kBoard + "[versions]\nRomVersion = \"2.0.0.0\"\n");
    int status = -1;
    json j = preflight(installed, pack("", {kKernel, kRootfs}), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(j["name"], "UPD_MSG_ROM_VERSION_SAME");
    EXPECT_TRUE(j["same_version"].get<bool>());
    EXPECT_EQ(j["installed_rom_version"], "2.0.0.0");
    const auto text = romtool({"verify", "--device", installed, kDir + "/image1.rom"});
    EXPECT_NE(text.output.find("validation: UPD_MSG_ROM_VERSION_SAME (-86): version 2.0.0.0 is installed already\n"),
              std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("the device writes nothing"), std::string::npos) << text.output;

    j = preflight(installed, pack("process_type = 1\n", {kKernel, kRootfs}), status);
    EXPECT_EQ(j["code"], 0);
    EXPECT_EQ(actions(j), (std::vector<std::string>{"write", "write"}));
    EXPECT_EQ(j["partitions"][0]["reason"], "forced by the image's process_type 1 (installed 1.0.0.2)");
}

// The hand-off: an embedded upgrader of another version ends the validation
// and takes over with the image's path; one of the running version is
// skipped; a /tmp/upgrader_tool on the device before the run is removed and
// never started (the image is written by the program itself), unless the
// program is that tool itself; an extracted tool that cannot be executed is
// a failure with code 0.
TEST_F(Preflight, HandOffToAnotherUpgrader) {
    const Part newer{"id = 255\ntype = 1\nversion = \"1.10.0.19\"\n", 0, "#!/bin/sh\nexit 0\n"};
    const Part same{"id = 255\ntype = 1\nversion = \"1.10.0.18\"\n", 1500};
    const std::string board = device(kBoard);
    int status = -1;

    json j = preflight(board, pack("", {kKernel, newer, kRootfs}), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(j["name"], "UPD_MSG_UPGRADER_EXTRACTED");
    EXPECT_EQ(actions(j), (std::vector<std::string>{"skip", "extracted", "not checked"}));
    // A partition the validation never reached is named by its stored header.
    EXPECT_EQ(j["partitions"][2]["id"], 3);
    EXPECT_EQ(j["partitions"][2]["version"], "1.0.0.3");
    EXPECT_EQ(j["partitions"][2]["target"], "/dev/mtd3");
    ASSERT_TRUE(j["handoff"].is_object()) << j.dump();
    EXPECT_EQ(j["handoff"]["tool_version"], "1.10.0.19");
    EXPECT_EQ(j["handoff"]["argv"], (json{"/tmp/upgrader_tool", "/tmp/update.rom"}));
    EXPECT_TRUE(j["handoff"]["extracted"].get<bool>());
    const auto text = romtool({"verify", "--device", board, kDir + "/image1.rom"});
    EXPECT_NE(text.output.find("hand-off: /tmp/upgrader_tool /tmp/update.rom (version 1.10.0.19, extracted from the "
                               "image) takes over\nthe device writes nothing itself"),
              std::string::npos)
        << text.output;

    j = preflight(board, pack("", {same, kRootfs}), status);
    EXPECT_EQ(j["code"], 0);
    EXPECT_EQ(actions(j), (std::vector<std::string>{"skip", "write"}));
    EXPECT_EQ(j["partitions"][0]["reason"], "the running upgrader's own version 1.10.0.18");
    EXPECT_TRUE(j["handoff"].is_null());

    const std::string plain_image = pack("", {kRootfs});
    const std::string with_recorder = device(kBoard + "[files]\nupgrader_tool = \"recorder\"\n");
    j = preflight(with_recorder, plain_image, status);
    EXPECT_TRUE(j["handoff"].is_null()) << j.dump();
    EXPECT_TRUE(j["files"]["upgrader_tool_before"].get<bool>());
    EXPECT_TRUE(j["files"]["upgrader_tool_removed"].get<bool>());
    EXPECT_FALSE(j["files"]["upgrader_tool"].get<bool>());
    EXPECT_TRUE(j["end"]["restarts"].get<bool>()) << j.dump();
    EXPECT_EQ(actions(j), (std::vector<std::string>{"write"}));
    const auto removed = romtool({"verify", "--device", with_recorder, plain_image});
    EXPECT_NE(removed.output.find("hand-off: none\n/tmp/upgrader_tool, on the device before the run, is removed "
                                  "before the validation and never started\n"),
              std::string::npos)
        << removed.output;
    // An image with its own upgrader: the planted one goes, the image's is started.
    j = preflight(with_recorder, pack("", {kKernel, newer, kRootfs}), status);
    EXPECT_TRUE(j["files"]["upgrader_tool_removed"].get<bool>());
    EXPECT_EQ(actions(j), (std::vector<std::string>{"skip", "extracted", "not checked"}));
    ASSERT_TRUE(j["handoff"].is_object()) << j.dump();

    j = preflight(device(kBoard + "[files]\nupgrader_tool = \"recorder\"\n[start]\nprogram = \"/tmp/upgrader_tool\"\n"),
                  plain_image, status);
    EXPECT_EQ(j["code"], 0);
    EXPECT_TRUE(j["handoff"].is_null());
    EXPECT_FALSE(j["files"]["upgrader_tool_removed"].get<bool>());
    EXPECT_TRUE(j["files"]["upgrader_tool"].get<bool>());
    // Its own file is never rewritten: the embedded upgrader is not extracted.
    j = preflight(device(kBoard + "[files]\nupgrader_tool = \"recorder\"\n[start]\nprogram = \"/tmp/upgrader_tool\"\n"),
                  pack("", {kKernel, newer, kRootfs}), status);
    EXPECT_EQ(j["code"], 0);
    EXPECT_EQ(actions(j), (std::vector<std::string>{"skip", "skip", "write"}));
    EXPECT_TRUE(j["handoff"].is_null());
    // A folder at /tmp/upgrader_tool: unlink refuses it, the image's upgrader
    // cannot be extracted, the image is refused and nothing is written; an
    // image without an upgrader is written over it.
    const std::string with_folder = device(kBoard + "[files]\nupgrader_tool = \"directory\"\n");
    const std::string handoff_image = pack("", {kKernel, newer, kRootfs});
    j = preflight(with_folder, handoff_image, status);
    EXPECT_EQ(j["verdict"]["kind"], "REFUSED") << j.dump();
    EXPECT_EQ(j["code"], -101);
    EXPECT_EQ(j["name"], "UPD_MSG_UPGRADER_NOT_EXTRACTED");
    EXPECT_EQ(actions(j), (std::vector<std::string>{"skip", "skip", "not checked"}));
    EXPECT_FALSE(j["accepted"].get<bool>());
    EXPECT_TRUE(j["handoff"].is_null());
    EXPECT_EQ(j["end"]["shows"], -101);
    EXPECT_FALSE(j["end"]["restarts"].get<bool>());
    EXPECT_TRUE(j["files"]["upgrader_tool_before"].get<bool>());
    EXPECT_FALSE(j["files"]["upgrader_tool_removed"].get<bool>());
    const auto refused = romtool({"verify", "--device", with_folder, handoff_image});
    EXPECT_NE(refused.output.find("hand-off: none\n/tmp/upgrader_tool, on the device before the run, cannot be "
                                  "removed (unlink refuses it) and stays\n"),
              std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find("writes nothing"), std::string::npos) << refused.output;
    j = preflight(with_folder, plain_image, status);
    EXPECT_EQ(j["code"], 0);
    EXPECT_EQ(actions(j), (std::vector<std::string>{"write"}));
    EXPECT_TRUE(j["end"]["restarts"].get<bool>()) << j.dump();

    // A tool the device cannot execute: a failure with code 0, nothing written.
    const Part garbage{"id = 255\ntype = 1\nversion = \"1.10.0.19\"\n", 1500};
    const Part arm_elf{"id = 255\ntype = 1\nversion = \"1.10.0.19\"\n", 0,
                       std::string("\x7f"
                                   "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x28\0",
                                   20) +
                           "rest"};
    const Part x86_elf{"id = 255\ntype = 1\nversion = \"1.10.0.19\"\n", 0,
                       std::string("\x7f"
                                   "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3e\0",
                                   20) +
                           "rest"};
    for (const Part &tool : {garbage, x86_elf}) {
        j = preflight(board, pack("", {kKernel, tool, kRootfs}), status);
        EXPECT_EQ(j["code"], 11);
        EXPECT_TRUE(j["handoff"].is_null()) << j.dump();
        EXPECT_EQ(j["end"]["shows"], 0) << j.dump();
        EXPECT_EQ(j["end"]["exit_status"], 0) << j.dump();
        EXPECT_FALSE(j["end"]["restarts"].get<bool>());
        EXPECT_NE(j["stopped_after_validation"].get<std::string>().find("its start fails (Exec format error)"),
                  std::string::npos)
            << j.dump();
    }
    j = preflight(board, pack("", {kKernel, arm_elf, kRootfs}), status);
    EXPECT_TRUE(j["handoff"].is_object()) << j.dump();

    // Shared-buffer mode: the tool gets no argument.
    j = preflight(device(kBoard + "[start]\nmode = \"shared-buffer\"\n"), pack("", {newer}), status);
    EXPECT_EQ(j["mode"], "shared-buffer");
    EXPECT_EQ(j["handoff"]["argv"], (json{"/tmp/upgrader_tool"}));

    // The validation wrote its files in the preflight's own sandbox only.
    EXPECT_FALSE(validation_test::path_present("/tmp/upgrader_tool"));
    EXPECT_FALSE(validation_test::path_present("/config/config_modify"));
    EXPECT_FALSE(validation_test::path_present("/tmp/env.conf"));
}

// Images the device refuses, each with its code; exit status 1.
TEST_F(Preflight, RefusedImagesNameTheDevicesCode) {
    struct Case {
        const char *name;
        std::string header;
        std::vector<Part> parts;
        std::string device;
        const char *code;
        // A refusal of the header or the device names no partition.
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {"another device id", "device_id = 214\n", {kKernel}, kBoard, "UPD_MSG_MACHINE_ID_ERR", {"not checked"}},
        {"not for the MCU of type 1",
         "mcu_flags = 0x20\n",
         {kKernel, kRootfs},
         kBoard,
         "UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE",
         {"not checked", "not checked"}},
        {"a partition the dump does not name",
         "",
         {kKernel, {"id = 7\nversion = \"1.0.0.7\"\n"}},
         kBoard,
         "UPD_MSG_MTD_ENV_LOSED",
         {"skip", "refused"}},
        {"a partition larger than its range",
         "",
         {{"id = 0\nversion = \"1.0.0.0\"\n", 0x100004}},
         kBoard,
         "UPD_MSG_MTD_ADDR_ERR",
         {"refused"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string header = c.header;
        // device_id is given once: a case that sets it replaces the default line.
        std::string image;
        if (header.rfind("device_id", 0) == 0) {
            harness::write_file(kDir + "/data/k.bin", std::string(100, 'k'));
            harness::write_file(kDir + "/other.toml", "[header]\n" + header + "rom_version = \"2.0.0.0\"\n" +
                                                          "[[partition]]\n" + kKernel.lines +
                                                          "file = \"data/k.bin\"\n");
            image = kDir + "/other.rom";
            ASSERT_EQ(romtool({"pack", kDir + "/other.toml", "-o", image}).exit_code(), 0);
        } else {
            image = pack(header, c.parts);
        }
        int status = -1;
        const json j = preflight(device(c.device), image, status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(j["name"], c.code) << j.dump();
        EXPECT_FALSE(j["accepted"].get<bool>());
        EXPECT_EQ(actions(j), c.actions) << j.dump();
        // A refused range names its numbers.
        if (std::string(c.code) == "UPD_MSG_MTD_ADDR_ERR") {
            const auto text = romtool({"verify", "--device", device(c.device), image});
            EXPECT_NE(
                text.output.find("refused: UPD_MSG_MTD_ADDR_ERR (1048580 bytes of data, its range 0x0-0x100000 in "
                                 "/tmp/env.conf holds 1048576 bytes)\n"),
                std::string::npos)
                << text.output;
        }
        if (std::string(c.code) == "UPD_MSG_MTD_ENV_LOSED") {
            const auto text = romtool({"verify", "--device", device(c.device), image});
            EXPECT_NE(text.output.find("refused: UPD_MSG_MTD_ENV_LOSED (2000 bytes of data, no mtd7 entry in "
                                       "/tmp/env.conf)\n"),
                      std::string::npos)
                << text.output;
        }
    }
    // The partition that failed is named; those after it were not checked.
    int status = -1;
    const json j = preflight(device(kBoard), pack("", {kKernel, {"id = 7\nversion = \"1.0.0.7\"\n"}, kRootfs}), status);
    EXPECT_EQ(actions(j), (std::vector<std::string>{"skip", "refused", "not checked"}));
}

// How a run ends short of writing, in the device's order: the status it
// returns at once, the failure code its display shows, or a wait that never
// ends; exit status 1 or 4 as the table of exit statuses gives it.
TEST_F(Preflight, RunsThatEndShortOfWriting) {
    const std::string image = pack("", {kKernel});
    const std::string refused = pack("mcu_flags = 0x20\n", {kKernel});
    // An image the producer cannot hold: a byte more than the buffer's image area.
    const std::string huge = kDir + "/huge.rom";
    harness::write_file(huge, "");
    ASSERT_EQ(::truncate(huge.c_str(), (24 << 20) - 8 + 1), 0);
    const std::string shared = "[start]\nmode = \"shared-buffer\"\n";
    const std::string missing = "[start]\nargs = [\"/tmp/other.rom\"]\n";
    const std::string ui_hangs = "[scripts]\nkillapps_nofcgi = \"hang\"\n";
    struct Case {
        const char *name;
        std::string device;
        std::string image;
        const char *stop;  // the start of the reason before the validation, "" when validated
        json code;
        json exit_status;  // the program's return value, null when it never returns
        json shows;        // the code on the display
        bool waits;        // for ever
    };
    const Case cases[] = {
        {"no program started", kBoard + "[start]\nmode = \"none\"\n", image, "start.mode is \"none\"", nullptr, nullptr,
         nullptr, false},
        {"three arguments", kBoard + "[start]\nargs = [\"a\", \"b\", \"c\"]\n", image, "started with more than two",
         -200, -200, nullptr, false},
        {"two arguments", kBoard + "[start]\nargs = [\"a\", \"b\"]\n", image, "started with two arguments", -1, -1,
         nullptr, false},
        {"first stop fails", kBoard + "[scripts]\nkillapps = \"fail\"\n", image,
         "/app/scripts/killapps.sh fails at the first", -192, 0, -192, false},
        {"first stop hangs", kBoard + "[scripts]\nkillapps = \"hang\"\n", image,
         "/app/scripts/killapps.sh never ends at the first", nullptr, nullptr, nullptr, true},
        {"argument missing", kBoard + missing, image, "the program's argument /tmp/other.rom does not exist", -199, 0,
         -199, false},
        // The program path and the process lock come before anything else.
        {"argument missing, program path refused",
         kBoard + "[start]\nprogram = \"/app/bin/upgrader2\"\nargs = [\"/tmp/other.rom\"]\n", image,
         "the program path /app/bin/upgrader2", nullptr, 0, nullptr, false},
        {"argument missing, process lock held", kBoard + "[standins]\nother_upgrader = true\n" + missing, image,
         "another upgrader holds the process lock", nullptr, 0, nullptr, false},
        // A file at /tmp/bin is removed by the run, as on the device.
        {"a file at /tmp/bin, process lock held",
         kBoard + "[files]\nextra = { \"/tmp/bin\" = \"x\" }\n[standins]\nother_upgrader = true\n", image,
         "another upgrader holds the process lock", nullptr, 0, nullptr, false},
        {"first stop fails, program path refused",
         kBoard + "[scripts]\nkillapps = \"fail\"\n[start]\nprogram = \"/app/bin/upgrader2\"\n", image,
         "the program path /app/bin/upgrader2", nullptr, 0, nullptr, false},
        {"argument missing, the UI's stop script hangs", kBoard + ui_hangs + missing, image,
         "the program's argument /tmp/other.rom does not exist", -199, nullptr, nullptr, true},
        {"program path refused", kBoard + "[start]\nprogram = \"/app/bin/upgrader2\"\n", image,
         "the program path /app/bin/upgrader2", nullptr, 0, nullptr, false},
        {"process lock held", kBoard + "[standins]\nother_upgrader = true\n", image,
         "another upgrader holds the process lock", nullptr, 0, nullptr, false},
        {"no producer", kBoard + shared + "[standins]\nproducer = false\n", image,
         "shared-buffer mode without a producer", -198, 0, -198, false},
        {"image larger than the buffer", kBoard + shared, huge, "the producer refuses an image of 25165817 bytes", -198,
         0, -198, false},
        {"producer keeps the buffer lock", kBoard + shared + "[standins]\nproducer = { keep_lock = true }\n", image,
         "the producer keeps the buffer lock 0xA130", nullptr, nullptr, nullptr, true},
        {"producer failed", kBoard + shared + "[standins]\nproducer = { state = 0xFFFFFFFE }\n", image,
         "the producer's state marks failure", -199, 0, -199, false},
        {"second stop fails", kBoard + "[scripts]\nkillapps = [\"ok\", \"fail\"]\n", image, "", 0, 0, -192, false},
        {"second stop hangs", kBoard + "[scripts]\nkillapps = [\"ok\", \"hang\"]\n", image, "", 0, nullptr, nullptr,
         true},
        {"the UI's stop script hangs before the progress", kBoard + ui_hangs, image, "", 0, nullptr, nullptr, true},
        {"the UI's stop script hangs before the failure report", kBoard + ui_hangs, refused, "", -72, nullptr, nullptr,
         true},
        {"refused", kBoard, refused, "", -72, 0, -72, false},
    };
    // The verdict of some, in the simulated device's words.
    const std::map<std::string, std::string> verdicts = {
        {"no program started", "NO PROGRAM"},
        {"no /bin copy", "FAILED -189 EXIT_COPY_BINS_FAILED"},
        {"first stop fails", "FAILED -192 RUN_FAILED_KILL_APPS"},
        {"argument missing", "FAILED -199 RUN_FAILED_NO_IMAGE"},
        {"no producer", "FAILED -198 RUN_FAILED_NO_BUFFER"},
        {"producer keeps the buffer lock", "FAILED"},
        {"the UI's stop script hangs before the progress", "FAILED"},
        {"refused", "REFUSED -72 UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int status = -1;
        const json j = preflight(device(c.device), c.image, status);
        // A device that waits for ever, or that took the image and then
        // stops, has failed (4); one that stops before the validation or
        // refuses the image refuses it (1).
        const bool taken = c.stop[0] == '\0' && c.code == json(0);
        EXPECT_EQ(status, c.waits || taken ? 4 : 1);
        EXPECT_EQ(j["code"], c.code) << j.dump();
        if (const auto verdict = verdicts.find(c.name); verdict != verdicts.end()) {
            const json &v = j["verdict"];
            const std::string line = v["kind"].get<std::string>() + (v["code"].is_number_integer()
                                                                         ? " " + std::to_string(v["code"].get<int>()) +
                                                                               " " + v["name"].get<std::string>()
                                                                         : "");
            EXPECT_EQ(line, verdict->second) << j.dump();
        }
        // Every code has its name: the result codes' and the run's own.
        if (c.code.is_number_integer() && c.code != 0) {
            ASSERT_TRUE(j["name"].is_string()) << j.dump();
            EXPECT_EQ(j["name"].get<std::string>().find("UNKNOWN"), std::string::npos) << j.dump();
        }
        if (*c.stop != '\0') {
            EXPECT_FALSE(j["validated"].get<bool>());
            EXPECT_EQ(j["stopped_before_validation"].get<std::string>().rfind(c.stop, 0), 0u) << j.dump();
        } else {
            EXPECT_TRUE(j["validated"].get<bool>()) << j.dump();
        }
        if (std::string(c.name) == "no program started") {
            EXPECT_TRUE(j["end"].is_null()) << j.dump();
            continue;
        }
        EXPECT_EQ(j["end"]["exit_status"], c.exit_status) << j.dump();
        EXPECT_EQ(j["end"]["shows"], c.shows) << j.dump();
        EXPECT_EQ(j["end"]["waits"].is_string(), c.waits) << j.dump();
        EXPECT_FALSE(j["end"]["restarts"].get<bool>());
    }
    // A wait that never ends is said as such.
    const auto text = romtool({"verify", "--device", device(kBoard + ui_hangs), image});
    EXPECT_NE(text.output.find("the device writes nothing and gets no further: /app/scripts/killapps_nofcgi.sh never "
                               "ends at the first message to the display (progress 30): the program waits for it for "
                               "ever\n"),
              std::string::npos)
        << text.output;
}

// The writing, by the device's own writer on the described chip: capacity
// against the good blocks, the range against the partition's size, erases
// and writes that fail (after a count of them); the failure report shows 0
// and the writer's code is named with its numbers.
TEST_F(Preflight, TheWritingOnTheDescribedChip) {
    constexpr size_t kBlock = 0x20000;
    // mtd2 is four blocks at 0x200000.
    const auto board = [](const std::string &nand, const std::string &env) {
        return "[soc]\nmcu_ver = \"65536\"\n[nand]\npartitions = [8, 8, 4, 64, 64]\n" + nand +
               "[env]\nlines = [\"HWA_0 02:6B:3E:12:34:56\"]\n" + env;
    };
    const auto image_of = [this](size_t size) { return pack("", {{"id = 2\nversion = \"1.0.0.2\"\n", size}}); };
    struct Case {
        const char *name;
        std::string device;
        std::vector<std::string> sets;
        size_t data;
        json result;  // the writer's code for mtd2
        const char *outcome;
        uint64_t written;
        uint64_t erased;
        std::vector<uint64_t> bad;
        uint64_t good;
        const char *says;  // in the text's last line, "" for a finished writing
    };
    const Case cases[] = {
        {"data exactly filling the good blocks",
         board("bad_blocks = [{ mtd = 2, block = 1 }]\n", ""),
         {},
         3 * kBlock,
         0,
         "written",
         3,
         3,
         {1},
         3,
         ""},
        // Nothing is erased that cannot be written.
        {"one block short",
         board("bad_blocks = [{ mtd = 2, block = 1 }]\n", ""),
         {},
         3 * kBlock + 1,
         -81,
         "untouched",
         0,
         0,
         {1},
         3,
         "partition 0 (mtd2): 4 blocks of data, 3 good blocks in its range (bad: 1); the data do not fit the good "
         "blocks, nothing erased → -81 UPD_MSG_FLASH_WRITE_ERR, 0 blocks written; failure 0 on the display"},
        {"bad blocks before and after the data",
         board("bad_blocks = [{ mtd = 2, block = 0 }, { mtd = 2, block = 3 }]\n", ""),
         {},
         kBlock + 100,
         0,
         "written",
         2,
         2,
         {0, 3},
         2,
         ""},
        {"a range past the partition's size",
         // mtd3's range starts after it: ranges of the dump never overlap.
         board("", "ranges = { mtd2 = [0x200000, 0x300000], mtd3 = [0x300000, 0xa80000] }\n"),
         {},
         4 * kBlock + 1,
         -82,
         "untouched",
         0,
         0,
         {},
         4,
         "its range 0x200000-0x300000 in /tmp/env.conf holds 8 blocks (0x100000 bytes), /dev/mtd2 4 (0x80000 bytes); "
         "the data do not fit the good blocks, nothing erased → -82 UPD_MSG_FLASH_ERASE_ERR, 0 blocks written"},
        {"an erase that fails",
         board("erase_failures = [{ mtd = 2, block = 2 }]\n", ""),
         {},
         3 * kBlock,
         -82,
         "partly written",
         2,
         3,
         {},
         4,
         "MEMERASE at 0x40000 of /dev/mtd2 fails with errno 5 (EIO) → -82 UPD_MSG_FLASH_ERASE_ERR, 2 blocks written"},
        {"an erase that fails on the first block",
         board("erase_failures = [{ mtd = 2, block = 0 }]\n", ""),
         {},
         100,
         -82,
         "erased",
         0,
         1,
         {},
         4,
         "MEMERASE at 0x0 of /dev/mtd2 fails with errno 5 (EIO)"},
        {"an erase that fails after one",
         board("erase_failures = [{ mtd = 2, block = 2, after = 1 }]\n", ""),
         {},
         3 * kBlock,
         0,
         "written",
         3,
         4,
         {},
         4,
         ""},
        // The writer fails, and yet all the data is in place.
        {"an erase that fails after the data",
         board("erase_failures = [{ mtd = 2, block = 3 }]\n", ""),
         {},
         3 * kBlock,
         -82,
         "written",
         3,
         4,
         {},
         4,
         "MEMERASE at 0x60000 of /dev/mtd2 fails with errno 5 (EIO) → -82 UPD_MSG_FLASH_ERASE_ERR, 3 blocks written"},
        // The failing page holds the last block's 4 bytes; the block after
        // the data is never erased.
        {"a write that fails at the last block's one page",
         board("write_failures = [{ mtd = 2, block = 2, page = 0 }]\n", ""),
         {},
         2 * kBlock + 4,
         -81,
         "partly written",
         3,
         3,
         {},
         4,
         "write at 0x40000 of /dev/mtd2 fails with errno 5 (EIO) → -81 UPD_MSG_FLASH_WRITE_ERR, 3 blocks written"},
        {"a write that fails",
         board("write_failures = [{ mtd = 2, block = 1, page = 5 }]\n", ""),
         {},
         3 * kBlock,
         -81,
         "partly written",
         1,
         2,
         {},
         4,
         "write at 0x22800 of /dev/mtd2 fails with errno 5 (EIO) → -81 UPD_MSG_FLASH_WRITE_ERR, 1 block written"},
        {"a write that fails after one",
         board("write_failures = [{ mtd = 2, block = 1, page = 5, after = 1 }]\n", ""),
         {},
         3 * kBlock,
         0,
         "written",
         3,
         4,
         {},
         4,
         ""},
        // The same faults given on the command line.
        {"--set: bad blocks",
         board("", ""),
         {"nand.mtd2.bad=[1, 2]"},
         3 * kBlock,
         -81,
         "untouched",
         0,
         0,
         {1, 2},
         2,
         "partition 0 (mtd2): 3 blocks of data, 2 good blocks in its range (bad: 1, 2); the data do not fit the good "
         "blocks, nothing erased → -81"},
        {"--set: a bad block replaced",
         board("bad_blocks = [{ mtd = 2, block = 1 }]\n", ""),
         {"nand.mtd2.bad=[3]"},
         3 * kBlock,
         0,
         "written",
         3,
         3,
         {3},
         3,
         ""},
        {"--set: a write failure",
         board("", ""),
         {"nand.mtd2.write_failures=[{ block = 0 }]"},
         kBlock,
         -81,
         "partly written",
         0,
         1,
         {},
         4,
         "write at 0x0 of /dev/mtd2 fails with errno 5 (EIO)"},
        {"--set: the range",
         board("", ""),
         {"env.ranges.mtd2=[0x200000, 0x300000]", "env.ranges.mtd3=[0x300000, 0xa80000]"},
         4 * kBlock,
         0,
         "written",
         4,
         4,
         {},
         4,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = image_of(c.data);
        std::vector<std::string> args{"verify", "--device", device(c.device), image};
        for (const std::string &set : c.sets) {
            args.push_back("--set");
            args.push_back(set);
        }
        const auto text = romtool(args);
        args.push_back("--json");
        const auto r = romtool(args);
        const json j = json::parse(r.output, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r.output;
        const bool failed = c.result != 0;
        EXPECT_EQ(r.exit_code(), failed ? 4 : 0) << r.output;
        EXPECT_EQ(j["code"], 0);
        EXPECT_EQ(j["writing"]["result"], c.result) << j.dump();
        const json &flash = j["partitions"][0]["flash"];
        EXPECT_EQ(flash["blocks_needed"], (c.data + kBlock - 1) / kBlock);
        EXPECT_EQ(flash["blocks_in_range"], std::string(c.name).find("range") != std::string::npos ? 8 : 4);
        EXPECT_EQ(flash["bad"], json(c.bad)) << flash.dump();
        EXPECT_EQ(flash["good"], c.good) << flash.dump();
        EXPECT_EQ(flash["result"], c.result) << flash.dump();
        EXPECT_EQ(flash["outcome"], c.outcome) << flash.dump();
        EXPECT_EQ(flash["written"], c.written) << flash.dump();
        EXPECT_EQ(flash["erased"], c.erased) << flash.dump();
        if (std::string(c.name).find("range") != std::string::npos) {
            // The blocks past the partition's end are told apart from the chip's bad ones.
            EXPECT_NE(text.output.find("4 good of 8 blocks in its range (4 to 7 past its end, left out)"),
                      std::string::npos)
                << text.output;
        }
        // A failed writing shows 0 and ends the run; a finished one restarts.
        EXPECT_EQ(j["end"]["shows"], failed ? json(0) : json(nullptr)) << j.dump();
        EXPECT_EQ(j["end"]["restarts"], !failed) << j.dump();
        // The device's end, then the verdict: the writer's code when it fails.
        const size_t verdict_at = text.output.rfind('\n', text.output.size() - 2) + 1;
        const size_t then_at = text.output.rfind('\n', verdict_at - 2) + 1;
        const std::string then = text.output.substr(then_at, verdict_at - then_at);
        const std::string verdict = text.output.substr(verdict_at);
        if (failed) {
            EXPECT_EQ(then.rfind("the device fails in the writing: ", 0), 0u) << text.output;
            EXPECT_NE(then.find(c.says), std::string::npos) << text.output;
            EXPECT_EQ(verdict, "verdict: FAILED " + std::to_string(j["writing"]["result"].get<int>()) + " " +
                                   j["writing"]["name"].get<std::string>() + "\n")
                << text.output;
        } else {
            EXPECT_EQ(then, "the device writes /dev/mtd2, removes /config/etc/ and restarts\n") << text.output;
            EXPECT_EQ(verdict, "verdict: UPGRADED\n") << text.output;
        }
    }
}

// A chip of 2000 bad blocks in the written partition: the device logs a line
// for each, more than the log's queue holds, and the run still ends as on a
// chip without any. The times of both are printed, not judged.
TEST_F(Preflight, ThousandsOfBadBlocksAreWrittenAround) {
    // 64 KiB erase blocks: every odd one of mtd4 bad makes each of its first
    // 2000 128 KiB blocks bad, 40 good ones after them.
    std::string bad;
    for (int b = 0; b < 2000; ++b) {
        bad += (b == 0 ? "" : ", ") + std::string("{ mtd = 4, block = ") + std::to_string(2 * b + 1) + " }";
    }
    const auto board = [](const std::string &bad_blocks) {
        return "[soc]\nmcu_ver = \"65536\"\n[nand]\nerase_block = 0x10000\npartitions = [2, 2, 2, 2, 4080]\n"
               "bad_blocks = [" +
               bad_blocks + "]\n[env]\nlines = [\"HWA_0 02:6B:3E:12:34:56\"]\n";
    };
    const std::string image = pack("", {kApps});
    struct Case {
        const char *name;
        std::string device;
        size_t bad;
    };
    const Case cases[] = {{"no bad block", device(board("")), 0}, {"2000 bad blocks", device(board(bad)), 2000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        int status = -1;
        const json j = preflight(c.device, image, status);
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("[ figures  ] preflight on a chip with %s: %.3f s\n", c.name, took);
        ASSERT_EQ(status, 0) << j.dump();
        EXPECT_EQ(j["writing"]["result"], 0) << j.dump();
        const json &flash = j["partitions"][0]["flash"];
        EXPECT_EQ(flash["bad"].size(), c.bad) << flash.dump();
        EXPECT_EQ(flash["good"], 2040 - c.bad) << flash.dump();
        EXPECT_EQ(flash["written"], 1) << flash.dump();
        // Every line reached the report: one per bad block stepped over.
        const auto stepped = std::count_if(j["writing"]["log"].begin(), j["writing"]["log"].end(), [](const json &l) {
            return l["text"].get<std::string>().find("MEMGETBADBLOCK found a bad block") != std::string::npos;
        });
        EXPECT_EQ(static_cast<size_t>(stepped), c.bad);
        EXPECT_EQ(j["verdict"]["kind"], "UPGRADED") << j.dump();
    }
}

// --set refusals: one line naming the setting, exit status 2.
TEST_F(Preflight, SetRefusals) {
    const std::string image = pack("", {kKernel});
    const std::string board = device(kBoard);
    struct Case {
        std::string set;
        const char *message;
    };
    const Case cases[] = {
        {"nand.colour=1", "--set nand.colour=1: unknown key nand.colour"},
        {"gpu.cores=2", "--set gpu.cores=2: unknown key gpu.cores"},
        {"nand.mtd2.colour=1", "--set nand.mtd2.colour=1: unknown key nand.mtd2.colour"},
        {"scripts.killapps", "--set scripts.killapps: must be KEY=VALUE"},
        {"start.mode=[1,", "--set start.mode=[1,: the value is not a TOML value"},
        {"scripts.killapps=sometimes",
         "--set scripts.killapps=sometimes: scripts.killapps: must be \"ok\", \"fail\" or \"hang\", or a list of them"},
        {"nand.mtd2.bad=[99]", "--set nand.mtd2.bad=[99]: nand.bad_blocks[0].block: must be a block of mtd2 (0 to 31)"},
        {"nand.mtd9.bad=[1]", "--set nand.mtd9.bad=[1]: nand.bad_blocks[0].mtd: must name a listed partition (0 to 4)"},
        {"nand.mtd2.bad=3", "--set nand.mtd2.bad=3: must be a list of blocks"},
        {"nand.mtd2.erase_failures=[{ block = 1, after = -1 }]",
         "--set nand.mtd2.erase_failures=[{ block = 1, after = -1 }]: nand.erase_failures[0].after: must be a count"},
        {"nand.mtd7.blocks=4", "--set nand.mtd7.blocks=4: mtd7 is not a listed partition (0 to 4)"},
        {"nand.mtd2.blocks=0", "--set nand.mtd2.blocks=0: nand.partitions: must list one or more block counts above 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.set);
        const auto r = romtool({"verify", "--device", board, image, "--set", c.set});
        EXPECT_EQ(r.exit_code(), 2);
        EXPECT_EQ(r.output.rfind(std::string("romtool: ") + c.message, 0), 0u) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }
    // Settings that take: the last of a key wins, a bare word is its text,
    // and each --set takes one value (the image after it stays an image).
    const auto r = romtool({"verify", "--device", board, "--set", "scripts.killapps=ok", "--set",
                            "scripts.killapps=fail", image, "--json"});
    const json j = json::parse(r.output, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.output;
    EXPECT_EQ(j["code"], -192) << r.output;
    const auto mode = romtool({"verify", "--device", board, image, "--json", "--set", "start.mode=shared-buffer"});
    EXPECT_EQ(json::parse(mode.output, nullptr, false)["mode"], "shared-buffer") << mode.output;
    EXPECT_EQ(romtool({"verify", image, "--set", "start.mode=file"}).exit_code(), 2);
}

TEST_F(Preflight, DescriptionAndUsageErrors) {
    const std::string image = pack("", {kKernel});
    struct Case {
        std::string text;
        const char *message;
    };
    const Case cases[] = {
        {"[nand]\ncolour = 1\n", "nand.colour: unknown key"},
        {"[gpu]\n", "gpu: unknown section"},
        {"[nand]\npartitions = [8, 0]\n", "nand.partitions: must list one or more block counts above 0"},
        {"[nand]\nerase_block = 0x8000\n", "nand.erase_block: must be one of 0x10000, 0x20000, 0x40000, 0x80000"},
        {"[nand]\nerase_block = 0x10000\npartitions = [4000, 97]\n",
         "nand.partitions: 4097 blocks do not fit the chip's 4096"},
        {"[nand]\nerase_block = 0x10000\nwrite_failures = [{ mtd = 0, block = 0, page = 32 }]\n",
         "nand.write_failures[0].page: must be 0 to 31"},
        {"[versions]\nRomVersion = 2\n", "versions.RomVersion: must be text"},
        {"[start]\nmode = \"usb\"\n", "start.mode: must be \"file\", \"shared-buffer\" or \"none\""},
        {"[files]\nextra = { \"/etc/passwd\" = \"x\" }\n", "files.extra.\"/etc/passwd\": must be a file path below"},
        // The program is installed in the device's own folders only.
        {"[start]\nprogram = \"/bin/sh\"\n", "start.program: must be a file path below /app, /tmp, /data, /config"},
        {"[start]\nprogram = \"/app/../bin/sh\"\n", "start.program: must be a file path below"},
        // true is no number.
        {"[env]\nranges = { mtd1 = [true, false] }\n", "env.ranges.mtd1: must be [start, end]"},
        {"[standins]\nnotice_listeners = [true]\n", "standins.notice_listeners: ids from 1 to 11"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = device(c.text);
        const auto r = romtool({"verify", "--device", path, image});
        EXPECT_EQ(r.exit_code(), 2);
        EXPECT_NE(r.output.find("romtool: " + path + ": " + c.message), std::string::npos) << r.output;
    }
    const std::string board = device(kBoard);
    EXPECT_EQ(romtool({"verify", "--device", board, image, "--secrets", "x.ini"}).exit_code(), 2);
    EXPECT_EQ(romtool({"verify", image, "--log"}).exit_code(), 2);
    const auto missing = romtool({"verify", "--device", board, kDir + "/none.rom"});
    EXPECT_EQ(missing.exit_code(), 2);
    EXPECT_EQ(missing.output, "romtool: " + kDir + "/none.rom: cannot be opened: No such file or directory\n");
}

// "Older" is numeric per dot-separated field; the device itself compares
// the texts (different: write), so a text order would mislead.
TEST(VersionTexts, CompareNumericallyFieldByField) {
    using romtool::preflight_detail::compare_versions;
    const struct {
        const char *a;
        const char *b;
        std::optional<int> order;
    } cases[] = {
        {"1.0.0.2", "3.0.0.1", -1},  {"3.0.0.1", "1.0.0.2", 1}, {"1.10.0.0", "1.9.0.0", 1},
        {"1.0.0.2", "1.0.0.2", 0},   {"1.0", "1.0.0.0", 0},     {"1.0.0.02", "1.0.0.2", 0},
        {"1.0.0.2a", "1.0.0.2", {}}, {"", "1.0.0.2", {}},       {"1..0.2", "1.0.0.2", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " against " + c.b);
        EXPECT_EQ(compare_versions(c.a, c.b), c.order);
    }
    using romtool::preflight_detail::version_note;
    EXPECT_EQ(version_note("1.0.0.03", "1.0.0.3", false),
              "the same version in other words; the device compares texts and writes it");
    EXPECT_EQ(version_note("1.0.0.3", "1.0.0.3", false), "");
    EXPECT_EQ(version_note("1.0.0.1", "1.0.0.3", true), "");
    EXPECT_EQ(version_note("new", "1.0.0.3", false), "");
}

// A partition the image takes to an older version than the installed one is
// noted, in the text and the JSON; the device writes it all the same.
TEST_F(Preflight, AnOlderVersionIsNoted) {
    const std::string image = pack("", {kKernel, kRootfs, {"id = 4\nversion = \"1.0.0.4\"\nprocess_type = 1\n"}});
    const std::string board = device(kBoard + "[versions]\nMtd3Version = \"3.0.0.1\"\nMtd4Version = \"1.10.0.0\"\n");
    int status = -1;
    const json j = preflight(board, image, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(actions(j), (std::vector<std::string>{"skip", "write", "write"}));
    EXPECT_EQ(j["partitions"][0]["note"], nullptr);
    EXPECT_EQ(j["partitions"][1]["reason"], "installed 3.0.0.1, the image carries 1.0.0.3");
    EXPECT_EQ(j["partitions"][1]["note"], "an older version; the device compares texts and writes it");
    EXPECT_EQ(j["partitions"][2]["note"], "an older version; forced, the device writes it whatever is installed");
    const auto text = romtool({"verify", "--device", board, image});
    EXPECT_NE(text.output.find("  partition 1 (mtd3), version 1.0.0.3: write: installed 3.0.0.1, the image carries "
                               "1.0.0.3: an older version; the device compares texts and writes it; "),
              std::string::npos)
        << text.output;
    // A newer version has no note.
    const json newer = preflight(device(kBoard + "[versions]\nMtd3Version = \"1.0.0.1\"\n"), image, status);
    EXPECT_EQ(newer["partitions"][1]["note"], nullptr) << newer.dump();
}

// The device's files from a description: the generated dump, a replaced
// range, further lines, and the version file in the description's order.
TEST(DeviceDescription, EnvironmentDumpAndVersionFile) {
    validation_test::remove_path(kDir);
    harness::make_dirs(kDir);
    harness::write_file(kDir + "/d.toml", R"([nand]
partitions = [2, 3, 4]
[env]
ranges = { mtd1 = [0x40000, 0x60000], mtd2 = [0x1000000, 0x1000005] }
lines = ["HWA_0 02:6B:3E:00:00:01", "SW_OEM  abc"]
[versions]
RomVersion = "1.0.0.0"
Mtd4Version = "1"
Mtd2Version = "01.0.0.2"
)");
    romtool::DeviceDescription d;
    std::string error;
    ASSERT_TRUE(romtool::load_device(kDir + "/d.toml", d, error)) << error;
    EXPECT_EQ(d.env_conf(),
              "mtd0 0x0,0x40000\nmtd1 0x40000,0x60000\nmtd2 0x1000000,0x1000005\n"
              "HWA_0 02:6B:3E:00:00:01\nSW_OEM  abc\n");
    std::optional<std::string> conf;
    ASSERT_TRUE(d.version_conf(conf, error));
    EXPECT_EQ(conf, "[Version]\nRomVersion=1.0.0.0\nMtd4Version=1\nMtd2Version=01.0.0.2\n");
    EXPECT_EQ(d.mtd_count(), 4);

    harness::write_file(kDir + "/e.toml", "[env]\ngenerate = false\nlines = [\"mtd5\"]\n");
    ASSERT_TRUE(romtool::load_device(kDir + "/e.toml", d, error)) << error;
    EXPECT_EQ(d.env_conf(), "mtd5\n");
    ASSERT_TRUE(d.version_conf(conf, error));
    EXPECT_FALSE(conf.has_value());
}

// The simulated device's own generator and this one give the
// same files for the same descriptions: the dump, the version file, the SoC
// texts, the debug settings, /config/etc, the further files and the number
// of MTD partitions.
TEST(DeviceDescription, AgreesWithTheSimulatedDevicesGenerator) {
    const std::string devsim = std::string(PROJECT_SOURCE_DIR) + "/sim/devsim/devsim";
    ASSERT_EQ(::access(devsim.c_str(), X_OK), 0) << devsim << " is missing or not executable: " << std::strerror(errno);
    validation_test::remove_path(kDir);
    harness::make_dirs(kDir);
    const std::string descriptions[] = {
        kBoard + "[versions]\nRomVersion = \"1.9.0.0\"\nMtd3Version = \"1.0.0.1\"\n",
        "[nand]\npartitions = [2, 3, 4]\n[env]\nranges = { mtd1 = [0x40000, 0x60000], mtd2 = [0x1000000, 0x1000005] "
        "}\n",
        "[env]\ngenerate = false\nlines = [\"mtd5 1,2\", \"\"]\n",
        // Nothing but the defaults.
        "[device]\n",
        // The partitions the device needs to come up.
        "[nand]\npartitions = [8, { blocks = 8 }, { blocks = 32, boot = true }, { blocks = 64, boot = false }, "
        "{ blocks = 4, boot = true }]\n",
        // A chip of 64 KiB erase blocks: the ranges and the chip's blocks count them.
        "[nand]\nerase_block = 0x10000\npartitions = [16, 16, 64]\n",
        "[nand]\nerase_block = 0x10000\npartitions = [2048, 2048]\n",
        // The other device files, a chip without free blocks, empty SoC texts.
        "[nand]\npartitions = [1024, 1024]\n[soc]\nhwid = \"\"\nmcu_ver = \"\"\n[files]\nconfig_etc = false\n"
        "debug_file = \"[LOGSERVER]\\nenable=1\\n\"\nextra = { \"/tmp/a\" = \"x\\n\", \"/data/b/c\" = \"\" }\n",
        // A version file beside the description, through a link that stays inside its folder.
        "[versions]\nfile = \"linked.conf\"\n",
    };
    harness::make_dirs(kDir + "/conf");
    harness::write_file(kDir + "/conf/version.conf", "[Version]\nRomVersion=2.0.0.0\n# as it stands\n");
    ASSERT_EQ(::symlink("conf/version.conf", (kDir + "/linked.conf").c_str()), 0) << std::strerror(errno);
    int n = 0;
    for (const std::string &text : descriptions) {
        const std::string path = kDir + "/d" + std::to_string(++n) + ".toml";
        harness::write_file(path, text);
        const auto r = harness::run_program({"python3", devsim, "describe", path});
        ASSERT_EQ(r.exit_code(), 0) << r.output;
        const json described = json::parse(r.output);
        romtool::DeviceDescription d;
        std::string error;
        ASSERT_TRUE(romtool::load_device(path, d, error)) << error;
        EXPECT_EQ(described["env_conf"], d.env_conf()) << text;
        std::optional<std::string> conf;
        ASSERT_TRUE(d.version_conf(conf, error));
        EXPECT_EQ(described["version_conf"], conf ? json(*conf) : json(nullptr)) << text;
        EXPECT_EQ(described["hwid"], d.hwid);
        EXPECT_EQ(described["mcu_ver"], d.mcu_ver);
        EXPECT_EQ(described["files"]["debug_file"], d.debug_file ? json(*d.debug_file) : json(nullptr)) << text;
        EXPECT_EQ(described["files"]["config_etc"], d.config_etc) << text;
        json extra = json::object();
        for (const auto &[target, content] : d.extra_files) {
            extra[target] = content;
        }
        EXPECT_EQ(described["files"]["extra"], extra) << text;
        EXPECT_EQ(described["mtd_count"], d.mtd_count()) << text;
        EXPECT_EQ(described["boot"], d.boot_partitions()) << text;
    }
}

}  // namespace
