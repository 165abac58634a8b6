// The image validation against a device state built in the sandbox: every
// result it returns, the records it fills, and its order of checks.
#include "image/validation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/cipher.h"
#include "image/partition_plan.h"
#include "image/result_codes.h"
#include "image/testing/validation_support.h"

namespace {

using harness::LogCapture;
using imagebuilder::Bytes;
using imagebuilder::ImageBuilder;
using imagebuilder::PartitionFields;
using imagebuilder::pattern_bytes;
using validation_test::DeviceState;
using validation_test::ExactImage;
using validation_test::Form;
using validation_test::path_present;
using validation_test::remove_path;

// Differs from the 0 and 1 that the check stores in the flags, so a slot still holding 7 was never
// written.
constexpr int32_t kUntouched = 7;

// Flash partitions 2, 3 and 4 (versions 1.0.0.2 .. 1.0.0.4) of a 2.0.0.0 image.
ImageBuilder three_flash_partitions(Form form = Form::Scrambled, bool encrypt = false) {
    // The sizes matter to later tests. With encrypt set, the 1500-byte partition gets an encrypted
    // prefix while the 503-byte one stays plain, and 503 is also the size that the too-small flash
    // range is built around.
    ImageBuilder b = validation_test::form_builder(form, encrypt);
    b.header.rom_version = 0x02000000;
    b.add_partition(2, pattern_bytes(1500, 2), 0x01000002);
    b.add_partition(3, pattern_bytes(503, 3), 0x01000003);
    b.add_partition(4, pattern_bytes(300, 4), 0x01000004);
    return b;
}

// The device entry carries the type above the low 16 bits, as decimal text with a newline: type 1
// becomes "65536\n" and type 7 becomes "458752\n".
std::string mcu_ver_of_type(uint32_t type) { return std::to_string(type << 16) + "\n"; }

// Holds the output records of the check, filled with marker values beforehand, so a test can tell
// a field the check wrote from one it left alone. Tests that run several cases call
// reset_records() and restart the log themselves, since SetUp() runs once per test and not once
// per case.
class ValidationTest : public testing::Test {
protected:
    // The two globals are outputs of the check: an embedded upgrader sets the tool version and the
    // image header sets the encryption type. Clearing them keeps a value from an earlier test from
    // satisfying an expectation here.
    void SetUp() override {
        g_upgrader_tool_version = 0;
        g_encrypt_type = 0;
        reset_records();
    }
    // The global outlives the fixture, so it is put back for whatever test runs next in the same
    // process.
    void TearDown() override { g_encrypt_type = 0; }

    // Each record gets its own filler. The environment table is zeroed except for a first entry
    // named "sentinel", which disappears when the check clears the table; the header is filled
    // with 0xA5, the partition headers with 0x5A and the flags with 7.
    void reset_records() {
        std::memset(&env_, 0, sizeof env_);
        std::snprintf(env_.entries[0].name, sizeof env_.entries[0].name, "sentinel");
        std::memset(&header_, 0xA5, sizeof header_);
        std::memset(partitions_, 0x5A, sizeof partitions_);
        for (int32_t &flag : flags_) {
            flag = kUntouched;
        }
    }

    int run(const Bytes &image) { return run(image, image.size()); }
    // Passes a copy cut to the given length, along with the copy's own size, so the truncation
    // tests can shorten an image without building it again.
    int run(const Bytes &image, size_t length) {
        const ExactImage copy(image, length);
        return rom_header_check(copy.data(), copy.size(), env_, header_, partitions_, flags_);
    }

    // The refusal's text is the last error line and is logged once.
    static void expect_refusal_text(LogCapture &log, int code) {
        // A code without a text is a mistake in the calling test, so it stops here. A failed
        // ASSERT leaves only this helper; the calling test carries on.
        const char *text = upd_msg_text(code);
        ASSERT_NE(text, nullptr);
        const std::vector<std::string> errors = log.errors();
        ASSERT_FALSE(errors.empty()) << log.dump();
        EXPECT_EQ(errors.back(), LogCapture::strip_newline(text)) << log.dump();
        EXPECT_EQ(log.count(LOG_LEVEL_ERROR, text), 1) << log.dump();
    }

    DeviceState device_;
    LogCapture log_;
    EnvTable env_;
    RomHeader header_;
    PartitionHeader partitions_[MAX_PARTITIONS];
    int32_t flags_[MAX_PARTITIONS];
};

TEST_F(ValidationTest, NullImage) {
    // Called directly because run() always passes a copy of an image. The length of 100 shows that
    // the null pointer itself is refused, not an empty length, and that this happens before
    // anything is logged or the environment table is cleared.
    EXPECT_EQ(rom_header_check(nullptr, 100, env_, header_, partitions_, flags_), -1);
    EXPECT_TRUE(log_.lines().empty()) << log_.dump();
    EXPECT_STREQ(env_.entries[0].name, "sentinel");
}

TEST_F(ValidationTest, SoundImageMarksEveryFlashPartition) {
    for (Form form : validation_test::kForms) {
        SCOPED_TRACE(validation_test::form_name(form));
        reset_records();
        ImageBuilder b = three_flash_partitions(form);
        // Values chosen to be recognisable when they come back, 5 through g_encrypt_type and the
        // "encrypt_type: 0x5" log line, and 0x1234 through the header record.
        b.header.encrypt_type = 5;
        b.header.mid_version = 0x1234;
        const Bytes image = b.build();
        LogCapture &log = log_;
        // Drops the lines of the previous form, as the log belongs to the fixture and the order
        // search below must see one run only.
        log.restart();
        ASSERT_EQ(run(image), 0) << log.dump();

        EXPECT_EQ(header_.device_id, 213u);
        EXPECT_EQ(header_.rom_version, 0x02000000u);
        EXPECT_EQ(header_.mid_version, 0x1234u);
        EXPECT_EQ(header_.partition_num, 3u);
        EXPECT_EQ(g_encrypt_type, 5u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(flags_[i], 1) << i;
            // The stored partition header must match the 44 bytes in the image exactly. The same
            // size explains the logged "headers size:0x110": 140 bytes of ROM header plus 3 * 44
            // is 272.
            EXPECT_EQ(std::memcmp(&partitions_[i], image.data() + b.layout().partition_headers[i], 44), 0) << i;
        }
        // Slots past the header's partition count keep their fillers, so neither the flags nor the
        // partition headers are touched beyond the third entry.
        for (int i = 3; i < MAX_PARTITIONS; ++i) {
            EXPECT_EQ(flags_[i], kUntouched) << i;
            EXPECT_EQ(partitions_[i].magic_num, 0x5A5A5A5Au) << i;
        }
        int index = -1;
        // Finding mtd4 shows that the environment was loaded from the device, and losing the
        // sentinel shows that the old contents were cleared rather than added to.
        EXPECT_EQ(env_table_find(env_, "mtd4", &index), 0);
        EXPECT_EQ(env_table_find(env_, "sentinel", &index), -1);
        EXPECT_EQ(log.mentions("UPD_MSG_"), 0) << log.dump();
        EXPECT_EQ(log.mentions("image too short"), 0) << log.dump();

        // The log follows the order of the checks.
        const char *order[] = {
            "rom--------:0x52524f4d\n",
            "rom_header_size: ",
            "encrypt_type: 0x5\n",
            "upgrader [rom_header_check-531]: flags2 = 0",
            "\npaddr:",
            "len:",
            "\npdat:",
            "last dat:",
            "pcbVersion:3",
            "mcu_type:0",
            "upgrader_softversion_check!\n",
            "headers size:0x110\n",
            "ppartition_addr:",
            "ppart_dat:",
            "mtd2 start_addr:200000 end_addr:300000\n",
            "mtdn_version:",  // never: no installed version
        };
        // Index of the last line matched. Each search starts from it, so a needle that is logged
        // only earlier counts as missing, while two needles may share one line.
        int at = 0;
        for (const char *needle : order) {
            // This entry marks a line that must be absent, so it is checked over the whole log and
            // does not move the position.
            if (std::strcmp(needle, "mtdn_version:") == 0) {
                EXPECT_EQ(log.mentions(needle), 0);
                continue;
            }
            const int found = log.find(needle, at);
            EXPECT_GE(found, at) << needle << "\n" << log.dump();
            // After a miss the position stays put, so one missing line does not make the needles
            // after it fail as well.
            at = found < 0 ? at : found;
        }
        // The ROM version stage comes after the partition loop: its start line must follow the
        // last flash range line, and the hardware version and the missing RomVersion entry must
        // follow that start line.
        const int tail = log.find("rom_upgrade_check start\n", at);
        EXPECT_GT(tail, at) << log.dump();
        EXPECT_GT(log.find("hardware_version:213", tail), tail) << log.dump();
        EXPECT_GT(log.find("RomVersion env isnot exist!\n", tail), tail) << log.dump();
    }
}

// Image faults, each with the refusal it gives through the whole check.
struct ImageFault {
    const char *label;
    // Runs on the builder before build(), so the checksum cases rely on build() keeping a value
    // that was set explicitly.
    std::function<void(ImageBuilder &)> edit;
    int code;
};

TEST_F(ValidationTest, ImageFaultsAreRefused) {
    const ImageFault faults[] = {
        {"first_magic", [](ImageBuilder &b) { b.header.magic_num = 0; }, -100},
        {"second_magic", [](ImageBuilder &b) { b.header.magic_num2 = 0x4D4F5252; }, -99},
        {"header_checksum", [](ImageBuilder &b) { b.header.rom_header_checksum = 1; }, -98},
        {"rom_checksum", [](ImageBuilder &b) { b.header.rom_checksum = 1; }, -97},
        {"partition_magic", [](ImageBuilder &b) { b.partitions[1].magic_num = 0; }, -93},
        {"partition_header_checksum", [](ImageBuilder &b) { b.partitions[2].partition_header_checksum = 3; }, -92},
        {"partition_checksum", [](ImageBuilder &b) { b.partitions[0].partition_checksum = 3; }, -91},
        {"partition_num_15", [](ImageBuilder &b) { b.header.partition_num = 15; }, -79},
        {"flags2_with_wrong_checksum",
         [](ImageBuilder &b) {
             // Two faults at once: -71 instead of -98 shows that flags2 is looked at before the
             // header checksum.
             b.header.flags2 = 1;
             b.header.rom_header_checksum = 1;
         },
         -71},
        {"mcu_flags_without_mcu_type_1", [](ImageBuilder &b) { b.header.mcu_flags = 0x20; }, 0},
        {"partition_id_14", [](ImageBuilder &b) { b.partitions[1].partition_id = 14; }, -90},
        {"partition_id_254", [](ImageBuilder &b) { b.partitions[1].partition_id = 254; }, -90},
        {"flash_type_1", [](ImageBuilder &b) { b.partitions[2].partition_type = 1; }, -89},
        {"rom_size_ffffffff", [](ImageBuilder &b) { b.header.rom_size = 0xFFFFFFFF; }, -97},
        {"partition_offset_ffffffff", [](ImageBuilder &b) { b.partitions[2].partition_offset = 0xFFFFFFFF; }, -91},
        {"partition_size_ffffffff", [](ImageBuilder &b) { b.partitions[0].partition_size = 0xFFFFFFFF; }, -91},
    };
    for (const ImageFault &f : faults) {
        SCOPED_TRACE(f.label);
        reset_records();
        // Each fault starts from a new sound image, so the code returned can only come from that
        // one edit.
        ImageBuilder b = three_flash_partitions();
        f.edit(b);
        const Bytes image = b.build();
        LogCapture &log = log_;
        log.restart();
        EXPECT_EQ(run(image), f.code) << log.dump();
        // An accepted image has no refusal text to look up; the remaining checks apply to
        // refusals.
        if (f.code == 0) {
            continue;
        }
        const std::vector<std::string> errors = log.errors();
        ASSERT_FALSE(errors.empty()) << log.dump();
        EXPECT_EQ(errors.back(), LogCapture::strip_newline(upd_msg_text(f.code))) << log.dump();
        EXPECT_EQ(log.count(LOG_LEVEL_ERROR, upd_msg_text(f.code)), 1) << log.dump();
        // The table is cleared once the first magic is accepted.
        EXPECT_EQ(std::strcmp(env_.entries[0].name, "sentinel") == 0, f.code == -100) << env_.entries[0].name;
    }
}

TEST_F(ValidationTest, SecondMagicRefusedBeforeAnyChecksum) {
    ImageBuilder b = three_flash_partitions();
    // Three faults are set together, and the code returned tells which check ran first. The
    // absence of "len:" confirms that the check stopped before that later line.
    b.header.magic_num2 = 0;
    b.header.rom_header_checksum = 0;
    b.header.rom_checksum = 0;
    EXPECT_EQ(run(b.build()), -99);
    EXPECT_EQ(log_.count(LOG_LEVEL_ERROR, "UPD_MSG_ROM_HEADER_RROM_ERR\n"), 1) << log_.dump();
    EXPECT_EQ(log_.mentions("len:"), 0) << log_.dump();
}

TEST_F(ValidationTest, PlainHeaderIsNotDescrambled) {
    ImageBuilder b = three_flash_partitions(Form::Plain);
    // A size of 127 makes the check skip decryption with a warning. The zero second magic, which
    // gives -99 in a scrambled image, is then accepted, and the header record equals the image
    // bytes as stored.
    b.header.rom_header_size = 127;
    b.header.magic_num2 = 0;
    const Bytes image = b.build();
    EXPECT_EQ(run(image), 0) << log_.dump();
    EXPECT_EQ(log_.count(LOG_LEVEL_WARNING, "ignore aes decrypt, invalid rom header size 127.\n"), 1) << log_.dump();
    EXPECT_EQ(std::memcmp(&header_, image.data(), sizeof header_), 0);
}

TEST_F(ValidationTest, WrongDeviceId) {
    ImageBuilder b = three_flash_partitions();
    // One below the device's 213, which the log prints in hex as d4 against d5. This refusal
    // returns -95 without logging its UPD_MSG text, and it comes before the software version
    // check.
    b.header.device_id = 212;
    EXPECT_EQ(run(b.build()), -95);
    EXPECT_EQ(log_.count(LOG_LEVEL_ERROR, "hd_version:d5 prom_header->device_id:d4\n"), 1) << log_.dump();
    EXPECT_EQ(log_.mentions("UPD_MSG_MACHINE_ID_ERR"), 0) << log_.dump();
    EXPECT_EQ(log_.mentions("upgrader_softversion_check"), 0) << log_.dump();
}

// One device MCU type paired with the image's mcu_flags. The result depends on both: bit 0x20
// leads to a refusal only when the device reports type 1.
struct McuCase {
    const char *label;
    const char *mcu_ver;  // nullptr: the entry is missing
    uint32_t mcu_flags;
    int code;
    const char *line;  // error-level line expected, or nullptr
};

TEST_F(ValidationTest, McuType) {
    // Named strings, because the cases below keep only c_str() pointers into them; temporaries
    // would be gone before the loop runs.
    const std::string type1 = mcu_ver_of_type(1), type7 = mcu_ver_of_type(7), type255 = mcu_ver_of_type(255);
    // 0xFFFFFFDF is every bit except 0x20, so type 1 passing with it shows that no other flag bit
    // causes the refusal. Types 7 and 255 pass even with the bit set and log an error-level line
    // all the same.
    const McuCase cases[] = {
        {"type_0", "0\n", 0x20, 0, "mcu_type:0"},
        {"missing_entry_counts_as_0", nullptr, 0x20, 0, "mcu_type:0"},
        {"type_1_without_flag", type1.c_str(), 0xFFFFFFDF, 0, "mcu_type:1"},
        {"type_1_with_flag", type1.c_str(), 0x20, -72, "no support CS32F035!!!"},
        {"type_7_accepted", type7.c_str(), 0x20, 0, "mcu_type:7 does not support allow upgrader!!!"},
        {"type_255_accepted", type255.c_str(), 0x20, 0, "unknow mcu_type, allow upgrader!!!"},
    };
    for (const McuCase &c : cases) {
        SCOPED_TRACE(c.label);
        reset_records();
        // The device is shared by the cases and keeps its entries, so every case either sets or
        // removes mcu_ver rather than relying on the previous state.
        if (c.mcu_ver == nullptr) {
            device_.remove_soc_entry("mcu_ver");
        } else {
            device_.set_soc_entry("mcu_ver", c.mcu_ver);
        }
        ImageBuilder b = three_flash_partitions();
        b.header.mcu_flags = c.mcu_flags;
        LogCapture &log = log_;
        log.restart();
        EXPECT_EQ(run(b.build()), c.code) << log.dump();
        EXPECT_EQ(log.count(LOG_LEVEL_ERROR, c.line), 1) << log.dump();
        if (c.code != 0) {
            expect_refusal_text(log, c.code);
        }
    }
}

// A change to an otherwise sound device. The image stays the same throughout, so the device state
// alone decides the result.
struct DeviceFault {
    const char *label;
    std::function<void(DeviceState &)> setup;
    int code;
    const char *line;  // a further error-level line, or nullptr
};

TEST_F(ValidationTest, DeviceStateRefusals) {
    // Fifty lines: ranges for mtd0 to mtd13, then one name repeated 36 times. The ranges that the
    // image needs are present, so the refusal cannot come from a missing one.
    std::string full_env;
    for (int n = 0; n < 14; ++n) {
        full_env += "mtd" + std::to_string(n) + " 0,0x100000\n";
    }
    for (int k = 0; k < 36; ++k) {
        full_env += "SW_OEM x\n";
    }
    // In range_too_small, mtd3 spans 0x3001f6 - 0x300000 = 502 bytes, one less than the 503 bytes
    // of partition 3. The mtd3 and mtd4 faults leave the earlier partitions sound, so the check
    // has to get past those first.
    const DeviceFault faults[] = {
        {"env_table_full", [&](DeviceState &d) { d.set_env(full_env); }, -88, "env data too many\n"},
        {"env_dump_missing", [](DeviceState &) { remove_path("/tmp/env.conf"); }, -1, nullptr},
        {"no_range_entry", [](DeviceState &d) { d.set_env("mtd2 0x200000,0x300000\nmtd4 0x400000,0x500000\n"); }, -85,
         "mtd3 isnot exist!\n"},
        {"range_too_small",
         [](DeviceState &d) { d.set_env("mtd2 0x200000,0x300000\nmtd3 0x300000,0x3001f6\nmtd4 0x400000,0x500000\n"); },
         -84, nullptr},
        {"no_block_device", [](DeviceState &d) { d.set_block_device(4, false); }, -83, "/dev/mtdblock4 open failed!\n"},
        {"rom_version_installed", [](DeviceState &d) { d.set_versions("[Version]\nRomVersion=2.0.0.0\n"); }, -86,
         nullptr},
    };
    for (const DeviceFault &f : faults) {
        SCOPED_TRACE(f.label);
        reset_records();
        DeviceState device;  // a fresh device for each case
        f.setup(device);
        LogCapture &log = log_;
        log.restart();
        EXPECT_EQ(run(three_flash_partitions().build()), f.code) << log.dump();
        // The -1 for a missing environment dump has no text of its own, so that case must log no
        // UPD_MSG line at all.
        if (upd_msg_text(f.code) != nullptr) {
            const std::vector<std::string> errors = log.errors();
            ASSERT_FALSE(errors.empty()) << log.dump();
            EXPECT_EQ(errors.back(), LogCapture::strip_newline(upd_msg_text(f.code))) << log.dump();
        } else {
            EXPECT_EQ(log.mentions("UPD_MSG_"), 0) << log.dump();
        }
        if (f.line != nullptr) {
            EXPECT_EQ(log.count(LOG_LEVEL_ERROR, f.line), 1) << log.dump();
        }
    }
}

// An installed version file paired with the image's process_type, where 1 forces the upgrade
// whatever is installed. The image itself is always version 2.0.0.0.
struct RomVersionCase {
    const char *label;
    const char *versions;  // /app/version.conf, or nullptr
    uint32_t process_type;
    int code;
    const char *line;  // info or debug line expected
};

TEST_F(ValidationTest, InstalledRomVersion) {
    const RomVersionCase cases[] = {
        {"missing", nullptr, 0, 0, "RomVersion env isnot exist!\n"},
        {"equal", "[Version]\nRomVersion=2.0.0.0\n", 0, -86, "rom_version_cmp:2.0.0.0 rom_version:2.0.0.0\n"},
        {"different", "[Version]\nRomVersion=2.0.0.1\n", 0, 0, "rom_version_cmp:2.0.0.0 rom_version:2.0.0.1\n"},
        {"leading_zero_differs", "[Version]\nRomVersion=02.0.0.0\n", 0, 0,
         "RomVersion name:RomVersion value:02.0.0.0\n"},
        {"forced_even_when_equal", "[Version]\nRomVersion=2.0.0.0\n", 1, 0, "rom force upgrader!\n"},
    };
    for (const RomVersionCase &c : cases) {
        SCOPED_TRACE(c.label);
        reset_records();
        // Removes the file of the previous case, so that a null versions field really means no
        // file.
        remove_path("/app/version.conf");
        if (c.versions != nullptr) {
            device_.set_versions(c.versions);
        }
        ImageBuilder b = three_flash_partitions();
        b.header.process_type = c.process_type;
        LogCapture &log = log_;
        log.restart();
        EXPECT_EQ(run(b.build()), c.code) << log.dump();
        EXPECT_EQ(log.mentions(c.line), 1) << log.dump();
        if (c.code == -86) {
            expect_refusal_text(log, -86);
        }
        if (c.process_type == 1) {
            // Forced for every flash partition too: no version lookups.
            EXPECT_EQ(log.count(LOG_LEVEL_INFO, "rom force upgrade!\n"), 3) << log.dump();
            EXPECT_EQ(log.mentions("rom_version_cmp"), 0) << log.dump();
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(flags_[i], 1);
            }
        }
    }
}

TEST_F(ValidationTest, InstalledPartitionVersionLeavesThePartition) {
    device_.set_versions("[Version]\nMtd3Version=1.0.0.3\nMtd4Version=1.0.0.5\n");
    EXPECT_EQ(run(three_flash_partitions().build()), 0) << log_.dump();
    EXPECT_EQ(flags_[0], 1);
    EXPECT_EQ(flags_[1], 0);
    EXPECT_EQ(flags_[2], 1);
    EXPECT_EQ(log_.count(LOG_LEVEL_ERROR, "UPD_MSG_PART_VERSION_SAME\n"), 1) << log_.dump();
}

TEST_F(ValidationTest, PartitionCount) {
    {
        ImageBuilder b = validation_test::form_builder(Form::Scrambled);
        LogCapture &log = log_;
        log.restart();
        EXPECT_EQ(run(b.build()), 0) << log.dump();
        EXPECT_EQ(log.mentions("ppartition_addr:"), 0);
        // 0x8c is 140, the ROM header alone with no partition headers added. The version stage
        // must start on the very next line, which leaves no room for partition output in between.
        const int size_line = log.find("headers size:0x8c\n");
        ASSERT_GE(size_line, 0) << log.dump();
        EXPECT_EQ(log.find("rom_upgrade_check start\n"), size_line + 1) << log.dump();
        for (int32_t flag : flags_) {
            EXPECT_EQ(flag, kUntouched);
        }
    }
    {
        reset_records();
        ImageBuilder b = validation_test::form_builder(Form::Scrambled);
        // Fourteen partitions fill every slot of the records, with ids 0 to 13 in image order, so
        // the last array element is covered as well.
        for (uint32_t n = 0; n < 14; ++n) {
            b.add_partition(n, pattern_bytes(16 + n, n), 0x01000000 + n);
        }
        LogCapture &log = log_;
        log.restart();
        EXPECT_EQ(run(b.build()), 0) << log.dump();
        for (int i = 0; i < MAX_PARTITIONS; ++i) {
            EXPECT_EQ(flags_[i], 1) << i;
            EXPECT_EQ(partitions_[i].partition_id, static_cast<uint32_t>(i));
        }
    }
    {
        reset_records();
        ImageBuilder b = validation_test::form_builder(Form::Scrambled);
        for (uint32_t n = 0; n < 14; ++n) {
            b.add_partition(n, pattern_bytes(16, n));
        }
        // The image still holds fourteen partitions; only the count in the header says fifteen,
        // and that alone brings the refusal.
        b.header.partition_num = 15;
        LogCapture &log = log_;
        log.restart();
        EXPECT_EQ(run(b.build()), -79) << log.dump();
        EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "UPD_MSG_PART_NUM_ERR\n"), 1) << log.dump();
    }
}

TEST_F(ValidationTest, SpecialPartitionLeftAloneThenNextExamined) {
    ImageBuilder b = three_flash_partitions();
    PartitionFields &special = b.partitions[1];
    // Id 300 is accepted here because of type 2. The flag is set to 0 rather than left at 7, and
    // the mtd4 range line shows that the loop went on to the next partition.
    special.partition_id = 300;
    special.partition_type = 2;
    LogCapture &log = log_;
    log.restart();
    EXPECT_EQ(run(b.build()), 0) << log.dump();
    EXPECT_EQ(flags_[0], 1);
    EXPECT_EQ(flags_[1], 0);
    EXPECT_EQ(flags_[2], 1);
    EXPECT_EQ(log.count(LOG_LEVEL_INFO, "mtd4 start_addr:400000 end_addr:500000\n"), 1) << log.dump();
}

TEST_F(ValidationTest, EmbeddedUpgraderEndsTheCheck) {
    // Removes any leftover file first, so the comparison below can only pass on what this run
    // writes.
    remove_path("/tmp/upgrader_tool");
    ImageBuilder b = three_flash_partitions();
    // Id 255 with type 1 makes the check write the partition's data to /tmp/upgrader_tool, store
    // its version in the global and return 11 at once. The later partition and the ROM version
    // stage are not reached, which is why the faults planted in partition 2 do no harm.
    b.partitions[1].partition_id = 255;
    b.partitions[1].partition_type = 1;
    b.partitions[1].partition_version = 0x01020304;
    b.partitions[2].partition_checksum = 0xBAD;  // never examined
    b.partitions[2].partition_id = 100;          // nor its id
    const Bytes image = b.build();
    LogCapture &log = log_;
    log.restart();
    EXPECT_EQ(run(image), 11) << log.dump();
    EXPECT_EQ(flags_[0], 1);
    EXPECT_EQ(flags_[1], 0);
    EXPECT_EQ(flags_[2], kUntouched);
    EXPECT_EQ(partitions_[2].magic_num, 0u);  // cleared, never read
    EXPECT_EQ(g_upgrader_tool_version, 0x01020304u);
    const std::string expected(reinterpret_cast<const char *>(image.data()) + b.layout().partition_data[1], 503);
    EXPECT_EQ(harness::read_file("/tmp/upgrader_tool"), expected);
    EXPECT_EQ(log.mentions("rom_upgrade_check start"), 0) << log.dump();
    EXPECT_EQ(log.mentions("UPD_MSG_"), 0) << log.dump();
    remove_path("/tmp/upgrader_tool");
}

TEST_F(ValidationTest, ConfigurationBlobWrittenDecrypted) {
    remove_path("/config/config_modify");
    ImageBuilder b = three_flash_partitions(Form::Scrambled, true);
    // Copied before build(), as the expected file content is the plain data and not what the image
    // stores.
    const Bytes plain = b.partitions[0].data;  // 1500 bytes: its prefix is encrypted in the image
    // An id far outside the flash range shows that type 3 alone marks the partition as
    // configuration data. It is written to the file and its flag becomes 0, while the next
    // partition is still marked.
    b.partitions[0].partition_id = 0x7FFFFFFF;
    b.partitions[0].partition_type = 3;
    const Bytes image = b.build();
    // Makes sure the image really holds an encrypted prefix; otherwise the file would match even
    // if nothing had been decrypted.
    ASSERT_NE(std::memcmp(image.data() + b.layout().partition_data[0], plain.data(), 1024), 0);
    LogCapture &log = log_;
    log.restart();
    EXPECT_EQ(run(image), 0) << log.dump();
    EXPECT_EQ(g_encrypt_type, 1u);
    EXPECT_EQ(flags_[0], 0);
    EXPECT_EQ(flags_[1], 1);
    EXPECT_EQ(harness::read_file("/config/config_modify"), std::string(plain.begin(), plain.end()));
    remove_path("/config/config_modify");
}

TEST_F(ValidationTest, ShortConfigurationBlobWrittenAsStored) {
    remove_path("/config/config_modify");
    ImageBuilder b = three_flash_partitions(Form::Scrambled, true);
    // The image is marked as encrypted, yet this blob is stored plain, so it must reach the file
    // unchanged; decrypting it would spoil it.
    b.partitions[1].partition_id = 255;  // 503 bytes, never encrypted
    b.partitions[1].partition_type = 3;
    const Bytes plain = b.partitions[1].data;
    LogCapture &log = log_;
    log.restart();
    EXPECT_EQ(run(b.build()), 0) << log.dump();
    EXPECT_EQ(harness::read_file("/config/config_modify"), std::string(plain.begin(), plain.end()));
    remove_path("/config/config_modify");
}

// Every cut of a valid image is refused without a read past its end: cuts
// inside the header by the header checks, all later ones by the ROM data range.
TEST_F(ValidationTest, EveryTruncationIsRefused) {
    ImageBuilder b = validation_test::form_builder(Form::Scrambled);
    b.add_partition(2, pattern_bytes(30, 1));
    b.add_partition(3, pattern_bytes(7, 2));
    const Bytes image = b.build();
    for (size_t length = 0; length < image.size(); ++length) {
        // With fewer than 4 bytes the first magic cannot be read, so the result is -100. From
        // there up to a full ROM header it is the header checksum code, and beyond that the ROM
        // checksum code.
        const int expected = length < 4 ? -100 : length < ROM_HEADER_BYTES ? -98 : -97;
        ASSERT_EQ(run(image, length), expected) << length;
    }
    // The log is not restarted between cuts, so the total equals the number of lengths tried, 0 to
    // size - 1, only if the cuts log the line once each on average.
    EXPECT_EQ(log_.mentions("image too short: "), static_cast<int>(image.size()));
}

// With the ROM data region kept short, the cuts reach the partition checks,
// after the device checks and the environment load.
TEST_F(ValidationTest, EveryTruncationOfThePartitionsIsRefused) {
    ImageBuilder b = validation_test::form_builder(Form::Scrambled);
    b.header.rom_size = 0;
    b.add_partition(2, pattern_bytes(30, 1));
    b.add_partition(3, pattern_bytes(7, 2));
    const Bytes image = b.build();
    // The uncut image must pass, and without a "too short" line, since the count at the end
    // includes this run's log.
    ASSERT_EQ(run(image), 0) << log_.dump();
    const size_t first = b.layout().header_bytes;
    for (size_t length = first; length < image.size(); ++length) {
        const int rc = run(image, length);
        // -93 is the partition magic code and -91 the partition checksum code. The partition
        // header checksum code, -92, is not expected for a cut.
        ASSERT_TRUE(rc == -93 || rc == -91) << length << " gave " << rc;
    }
    EXPECT_EQ(log_.mentions("image too short: "), static_cast<int>(image.size() - first));
}

TEST_F(ValidationTest, UnsupportedScrambledSize) {
    ImageBuilder b = validation_test::form_builder(Form::Plain);
    // Unlike 127, a size of 149 is taken for a scrambled header, and one of an unsupported size.
    // The specific line comes first, and the general -98 text must still be the last error.
    b.header.rom_header_size = 149;
    b.add_partition(2, pattern_bytes(30, 1));
    LogCapture &log = log_;
    log.restart();
    EXPECT_EQ(run(b.build()), -98) << log.dump();
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "scrambled rom header size 149 not supported\n"), 1) << log.dump();
    expect_refusal_text(log, -98);
}

// The forms in which the key could show up in a line: its bytes, the key
// text, the key as hex digits, and each of its words as a debug dump prints
// words.
std::vector<std::string> key_forms() {
    const imagebuilder::CipherSecrets &secrets = validation_test::secrets();
    std::vector<std::string> forms = {std::string(secrets.key.begin(), secrets.key.end()), secrets.key_text};
    // Both letter cases are tried because the search in the log is case sensitive.
    for (const char *digit_format : {"%02x", "%02X"}) {
        std::string digits;
        for (uint8_t byte : secrets.key) {
            char pair[3];
            std::snprintf(pair, sizeof pair, digit_format, byte);
            digits += pair;
        }
        forms.push_back(digits);
    }
    // Steps through the key four bytes at a time; each copy reads a whole word, so the key length
    // has to be a multiple of 4.
    for (size_t at = 0; at < secrets.key.size(); at += 4) {
        uint32_t key_word;
        // Copying keeps the bytes in the machine's own order, the value a dump would print after
        // loading the same word from memory.
        std::memcpy(&key_word, secrets.key.data() + at, sizeof key_word);
        // The formats do not pad, so 0x00ab12cd is searched as "ab12cd", which also matches a
        // zero-padded print of the word.
        for (const char *word_format : {"%x", "%X", "%u"}) {
            char text[16];
            std::snprintf(text, sizeof text, word_format, key_word);
            forms.push_back(text);
        }
    }
    return forms;
}

// A whole validation at debug level of encrypted images, with a
// configuration blob whose prefix is decrypted and written: no line carries
// the key in any form.
TEST_F(ValidationTest, KeyNeverReachesTheLog) {
    // The search below is meaningful only for the key the cipher really uses, so the test stops if
    // the first elements already differ.
    ASSERT_EQ(cipher_builtin_key()[0], validation_test::secrets().key[0]);
    for (Form form : validation_test::kForms) {
        SCOPED_TRACE(validation_test::form_name(form));
        remove_path("/config/config_modify");
        reset_records();
        ImageBuilder b = three_flash_partitions(form, true);
        const Bytes plain = b.partitions[0].data;  // 1500 bytes: its prefix is encrypted
        b.partitions[0].partition_id = 255;
        b.partitions[0].partition_type = 3;
        b.add_partition(5, pattern_bytes(4096, 5), 0x01000005);
        LogCapture &log = log_;
        log.restart();
        ASSERT_EQ(run(b.build()), 0) << log.dump();
        ASSERT_EQ(harness::read_file("/config/config_modify"), std::string(plain.begin(), plain.end()));

        const std::vector<LogCapture::Line> &lines = log.lines();
        int debug_lines = 0;
        for (const LogCapture::Line &line : lines) {
            debug_lines += line.level == LOG_LEVEL_DEBUG;
        }
        // Guards against an empty success: with debug output off there would be few lines to
        // search and the key would be absent for the wrong reason.
        EXPECT_GT(debug_lines, 40) << "the validation did not log at debug level\n" << log.dump();
        EXPECT_EQ(log.mentions("CONFIG MODIFY ppartition_addr->partition_type:3"), 1) << log.dump();
        for (const std::string &key : key_forms()) {
            for (const LogCapture::Line &line : lines) {
                // Searches the raw line, and names both the key form and the line when one is
                // found.
                EXPECT_EQ(line.raw.find(key), std::string::npos) << "key form \"" << key << "\" in: " << line.raw;
            }
        }
        remove_path("/config/config_modify");
    }
}

}  // namespace
