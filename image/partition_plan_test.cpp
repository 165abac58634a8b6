// The partition plan: flash partitions against the device's layout and
// installed versions, and the two special partitions written to their files.
#include "image/partition_plan.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#endif

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "image/cipher.h"
#include "image/result_codes.h"
#include "image/testing/validation_support.h"

namespace {

using harness::LogCapture;
using imagebuilder::Bytes;
using imagebuilder::pattern_bytes;
using validation_test::DeviceState;
using validation_test::FileSizeLimit;
using validation_test::path_present;
using validation_test::remove_path;

// The paths are spelled out here instead of taken from the header, so a changed constant there
// fails these tests rather than moving them along with it.
constexpr const char *kTool = "/tmp/upgrader_tool";
constexpr const char *kBlob = "/config/config_modify";
constexpr const char *kTarget = "/tmp/link_target";
constexpr uint32_t kDataOffset = 64;

// An empty name marks a free entry, so the table must start value-initialised. A name that is
// already present is not replaced: the new entry goes into the next free one. FAIL ends just this
// helper, and the calling test runs on.
void add_range(EnvTable &env, const std::string &name, uint32_t start, uint32_t end) {
    for (EnvEntry &entry : env.entries) {
        if (entry.name[0] == '\0') {
            std::snprintf(entry.name, sizeof entry.name, "%s", name.c_str());
            entry.start_addr = start;
            entry.end_addr = end;
            return;
        }
    }
    FAIL() << "table full";
}

// Text entries share the table with the ranges but fill `value` and leave the addresses as they
// were.
void add_text(EnvTable &env, const std::string &name, const std::string &value) {
    for (EnvEntry &entry : env.entries) {
        if (entry.name[0] == '\0') {
            std::snprintf(entry.name, sizeof entry.name, "%s", name.c_str());
            std::snprintf(entry.value, sizeof entry.value, "%s", value.c_str());
            return;
        }
    }
    FAIL() << "table full";
}

// The device's layout: every partition 1 MiB.
EnvTable device_env() {
    EnvTable env{};
    for (uint32_t n = 0; n < 14; ++n) {
        // Ranges lie end to end: mtd2 runs from 2 to 3 times kPartitionBytes. The ids 0 to 13 are
        // the ones check_flash_partition handles, so each has its range.
        add_range(env, "mtd" + std::to_string(n), n * DeviceState::kPartitionBytes,
                  (n + 1) * DeviceState::kPartitionBytes);
    }
    return env;
}

PartitionHeader flash_partition(uint32_t id, uint32_t size = 4096, uint32_t version = 0x01000002) {
    PartitionHeader p{};
    p.magic_num = RPAT_MAGIC;
    p.partition_header_size = 32;
    p.partition_id = id;
    p.partition_size = size;
    p.partition_version = version;
    return p;
}

// A special partition whose data sit at kDataOffset of `image`.
PartitionHeader special_partition(uint32_t type, const Bytes &image, uint32_t version = 0x01020304) {
    PartitionHeader p{};
    p.magic_num = RPAT_MAGIC;
    p.partition_header_size = 32;
    // Any id above 254 is handled by its type alone and skips the id check, the range and the
    // block device.
    p.partition_id = 255;
    p.partition_type = type;
    p.partition_version = version;
    p.partition_offset = kDataOffset;
    // `image` must hold at least kDataOffset bytes, or the subtraction wraps. With 5001 data bytes
    // the image is 5065 long and the size comes out as 5001 again, so the data end exactly at the
    // image's end.
    p.partition_size = static_cast<uint32_t>(image.size() - kDataOffset);
    return p;
}

// Puts kDataOffset bytes of filler before the data, which is where special_partition points. The
// two helpers must agree on that offset.
Bytes image_with_data(const Bytes &data) {
    Bytes image = pattern_bytes(kDataOffset, 99);
    image.insert(image.end(), data.begin(), data.end());
    return image;
}

std::string text_of(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

class PartitionPlanTest : public testing::Test {
protected:
    // rom_partition_check sets the two upgrader globals when it meets or writes a tool and does
    // not clear them otherwise, so a value from an earlier test would pass for this one's. The
    // encrypt type decides whether a blob's prefix is decrypted.
    void SetUp() override {
        g_upgrader_tool_version = 0;
        g_extracted_tool = ExtractedTool{};
        g_encrypt_type = 0;
    }
    void TearDown() override { g_encrypt_type = 0; }

    // Without an image the special partitions write nothing. Flash partitions are judged from the
    // header, the table and the device, so a null image is enough for them.
    int check(const PartitionHeader &p, uint32_t rom_process_type = 0) {
        return rom_partition_check(&p, env_, rom_process_type, nullptr, 0);
    }
    // Fixes rom_process_type at 0, which makes no difference to special partitions: it is handed
    // to the flash check alone.
    int check(const PartitionHeader &p, const Bytes &image) {
        const validation_test::ExactImage copy(image);
        return rom_partition_check(&p, env_, 0, copy.data(), copy.size());
    }

    DeviceState device_;
    // Built anew for each test, so entries a test adds do not reach the next one.
    EnvTable env_ = device_env();
    LogCapture log_;
};

// The null test comes before the plan is made, so neither the header nor the globals are touched.
TEST_F(PartitionPlanTest, NullHeader) { EXPECT_EQ(rom_partition_check(nullptr, env_, 0, nullptr, 0), -1); }

struct IdTypeCase {
    uint32_t id;
    uint32_t type;
    int code;
};

// The border is at 254: it is still an ordinary id and fails as out of range (-90), like 14, while
// 255 goes by its type. Types 2, 0 and 7 are neither upgrader nor blob and give 2. Ids 13 and 0
// are valid, so there the nonzero type is what refuses them (-89).
TEST_F(PartitionPlanTest, IdsAndTypesBeforeTheDevice) {
    const EnvTable empty{};
    const IdTypeCase cases[] = {
        {255, 2, 2}, {255, 0, 2}, {4000, 7, 2}, {254, 0, -90}, {14, 0, -90}, {100, 1, -90}, {13, 1, -89}, {0, 3, -89},
    };
    for (const IdTypeCase &c : cases) {
        PartitionHeader p = flash_partition(c.id);
        p.partition_type = c.type;
        LogCapture &log = log_;
        log.restart();
        // With an empty table: these are decided before it is consulted.
        EXPECT_EQ(rom_partition_check(&p, empty, 0, nullptr, 0), c.code) << c.id << "/" << c.type;
        EXPECT_TRUE(log.lines().empty()) << c.id << "/" << c.type << "\n" << log.dump();
    }
}

TEST_F(PartitionPlanTest, MissingRangeEntry) {
    const EnvTable empty{};
    // The highest valid id, so the id check passes and the missing table entry is what refuses it.
    const PartitionHeader p = flash_partition(13);
    EXPECT_EQ(rom_partition_check(&p, empty, 0, nullptr, 0), -85);
    EXPECT_EQ(log_.count(LOG_LEVEL_ERROR, "mtd13 isnot exist!\n"), 1) << log_.dump();
}

struct RangeCase {
    uint32_t start;
    uint32_t end;
    uint32_t size;
    int code;
};

// Two conditions are at work. 0x2000 to 0x1000 must fail on start >= end: the unsigned difference
// would wrap to 0xFFFFF000 and look large enough. 0x1000 to 0x2000 holds 0x1000 bytes, so a size
// of 0x1001 is refused and 0x1000 fits. Accepted cases go on to open the block device and look for
// an installed version.
TEST_F(PartitionPlanTest, AddressRange) {
    const RangeCase cases[] = {
        {0x1000, 0x1000, 0, -84},       // empty range
        {0x2000, 0x1000, 0, -84},       // end below start
        {0x1000, 0x2000, 0x1001, -84},  // one byte too small
        {0x1000, 0x2000, 0x1000, 0},    // exactly large enough
        {0, 0xFFFFFFFF, 0xFFFFFFFF, 0},
    };
    for (const RangeCase &c : cases) {
        // A table of its own: the fixture's already has an mtd5, and add_range would append a
        // second one instead of changing it.
        EnvTable env{};
        add_range(env, "mtd5", c.start, c.end);
        const PartitionHeader p = flash_partition(5, c.size);
        LogCapture &log = log_;
        log.restart();
        EXPECT_EQ(rom_partition_check(&p, env, 0, nullptr, 0), c.code) << c.start << "-" << c.end;
        char line[100];
        // Expected for the refused ranges too, because the range is looked up before it is
        // compared with the partition's size.
        std::snprintf(line, sizeof line, "mtd5 start_addr:%x end_addr:%x\n", c.start, c.end);
        EXPECT_EQ(log.count(LOG_LEVEL_INFO, line), 1) << log.dump();
    }
}

TEST_F(PartitionPlanTest, BlockDeviceMustOpen) {
    // The device is opened before either force flag is looked at, which is why forcing the upgrade
    // below still ends in -83.
    device_.set_block_device(7, false);
    EXPECT_EQ(check(flash_partition(7)), -83);
    EXPECT_EQ(log_.count(LOG_LEVEL_ERROR, "/dev/mtdblock7 open failed!\n"), 1) << log_.dump();
    // A forced upgrade is no exception.
    EXPECT_EQ(check(flash_partition(7), 1), -83);
}

// The table holds exactly the version flash_partition gives by default, so a comparison would
// answer 1. A result of 0 therefore shows that the version was not compared.
TEST_F(PartitionPlanTest, ForcedUpgradeSkipsTheVersion) {
    add_text(env_, "Mtd2Version", "1.0.0.2");
    EXPECT_EQ(check(flash_partition(2), 1), 0);
    EXPECT_EQ(log_.count(LOG_LEVEL_INFO, "rom force upgrade!\n"), 1) << log_.dump();

    PartitionHeader forced = flash_partition(2);
    forced.process_type = 1;
    EXPECT_EQ(check(forced), 0);
    EXPECT_EQ(log_.count(LOG_LEVEL_INFO, "mtd2 force upgrade!\n"), 1) << log_.dump();
    // The log has not been restarted since the test began, so this covers both forced calls: the
    // version key was not even looked up.
    EXPECT_EQ(log_.mentions("Mtd2Version"), 0) << log_.dump();
    // Any other process_type compares versions.
    forced.process_type = 2;
    // Forcing takes the value 1 exactly. With 2 in the partition and 3 for the image the versions
    // are compared, and being equal they give 1.
    EXPECT_EQ(check(forced, 3), 1);
}

struct VersionCase {
    const char *label;
    const char *env_value;   // Mtd3Version in the table, or nullptr
    const char *conf_value;  // Mtd3Version in /app/version.conf, or nullptr
    int code;
};

TEST_F(PartitionPlanTest, InstalledVersion) {
    const VersionCase cases[] = {
        {"table_equal", "1.0.0.3", nullptr, 1},         {"table_differs_in_last_number", "1.0.0.4", nullptr, 0},
        {"table_before_file", "1.0.0.9", "1.0.0.3", 0}, {"file_equal", nullptr, "1.0.0.3", 1},
        {"file_leading_zero", nullptr, "1.0.0.03", 0},  {"file_differs", nullptr, "1.0.1.3", 0},
        {"missing_everywhere", nullptr, nullptr, 0},
    };
    for (const VersionCase &c : cases) {
        SCOPED_TRACE(c.label);
        EnvTable env = device_env();
        if (c.env_value != nullptr) {
            add_text(env, "Mtd3Version", c.env_value);
        }
        // Otherwise the file of the previous case would answer for a case that expects none.
        remove_path("/app/version.conf");
        if (c.conf_value != nullptr) {
            // RomVersion comes first with another value, so reading the wrong key of the section
            // would show as a wrong version in the log.
            device_.set_versions(std::string("[Version]\nRomVersion=9.9.9.9\nMtd3Version=") + c.conf_value + "\n");
        }
        const PartitionHeader p = flash_partition(3, 4096, 0x01000003);
        LogCapture &log = log_;
        log.restart();
        EXPECT_EQ(rom_partition_check(&p, env, 0, nullptr, 0), c.code) << log.dump();
        if (c.env_value != nullptr) {
            EXPECT_EQ(
                log.count(LOG_LEVEL_INFO, std::string("Mtd3Version name:Mtd3Version value:") + c.env_value + "\n"), 1)
                << log.dump();
            EXPECT_EQ(log.mentions("try read"), 0);
        } else {
            EXPECT_EQ(log.count(LOG_LEVEL_INFO, "Mtd3Version env isnot exist!\n"), 1) << log.dump();
            EXPECT_EQ(log.count(LOG_LEVEL_INFO, "try read Mtd3Version from /app/version.conf\n"), 1) << log.dump();
        }
        // Follows the order of the code, table before file, to know which text the comparison line
        // must show.
        const char *installed = c.env_value != nullptr ? c.env_value : c.conf_value;
        // With no installed version the plan returns before the comparison, so there is no
        // mtdn_version line and the partition is written.
        if (installed == nullptr) {
            EXPECT_EQ(log.count(LOG_LEVEL_INFO, "Mtd3Version isnot exist!\n"), 1) << log.dump();
            EXPECT_EQ(log.mentions("mtdn_version:"), 0);
        } else {
            EXPECT_EQ(log.count(LOG_LEVEL_INFO, std::string("mtdn_version:") + installed + " version:1.0.0.3\n"), 1)
                << log.dump();
        }
    }
}

// Embedded upgrader.

// Restores the process's umask at the end of the scope.
class Umask {
public:
    // umask returns the mask it replaces, so a single call both sets the new one and saves the
    // old.
    explicit Umask(mode_t mask) : saved_(umask(mask)) {}
    ~Umask() { umask(saved_); }

private:
    mode_t saved_;
};

TEST_F(PartitionPlanTest, UpgraderExtracted) {
    const Bytes data = pattern_bytes(5001, 7);
    const Bytes image = image_with_data(data);
    {
        // Under this mask open alone would create the file with 0755 & ~077 = 0700. The fchmod on
        // the descriptor brings back the full 0755 checked below.
        const Umask strict(077);  // the file's mode does not depend on it
        EXPECT_EQ(check(special_partition(1, image, 0x01020304), image), 11) << log_.dump();
    }
    EXPECT_EQ(g_upgrader_tool_version, 0x01020304u);
    EXPECT_EQ(harness::read_file(kTool), text_of(data));
    struct stat st;
    ASSERT_EQ(lstat(kTool, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Executable by all, writable only by its owner.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The file the hand-off may start, by its identity on disk.
    EXPECT_TRUE(g_extracted_tool.written);
    // The plan takes these numbers with fstat from the descriptor it wrote through. Equality with
    // lstat shows that the path still names that very file.
    EXPECT_EQ(g_extracted_tool.dev, static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(g_extracted_tool.ino, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(log_.count(LOG_LEVEL_INFO, "ppartition_addr->partition_type:1\n"), 1) << log_.dump();
    EXPECT_EQ(log_.mentions("shellcmd:"), 0) << "no shell command creates the file\n" << log_.dump();
    EXPECT_TRUE(log_.errors().empty()) << log_.dump();
}

// The plan returns before it marks the upgrader as met, so the global version stays 0 as well.
TEST_F(PartitionPlanTest, UpgraderWithoutImage) {
    const Bytes image = image_with_data(pattern_bytes(100, 7));
    EXPECT_EQ(check(special_partition(1, image)), 2);
    EXPECT_EQ(g_upgrader_tool_version, 0u);
    EXPECT_FALSE(path_present(kTool));
}

TEST_F(PartitionPlanTest, UpgraderOfOwnVersionIsLeftButRemembered) {
    const Bytes image = image_with_data(pattern_bytes(100, 7));
    EXPECT_EQ(check(special_partition(1, image, 0x010A0012), image), 2);
    EXPECT_EQ(g_upgrader_tool_version, 0x010A0012u);
    EXPECT_EQ(log_.count(LOG_LEVEL_INFO, "upgrader version same! version:1.10.0.18\n"), 1) << log_.dump();
    EXPECT_FALSE(path_present(kTool));
}

// The version is recorded although nothing is written. `written` stays false, so a tool left by an
// earlier run is not taken for one this process made.
TEST_F(PartitionPlanTest, ExistingUpgraderIsNeverReplaced) {
    harness::write_file(kTool, "earlier tool", 0755);
    const Bytes image = image_with_data(pattern_bytes(100, 7));
    EXPECT_EQ(check(special_partition(1, image, 0x01000001), image), 2);
    EXPECT_EQ(g_upgrader_tool_version, 0x01000001u);
    EXPECT_EQ(harness::read_file(kTool), "earlier tool");
    EXPECT_EQ(log_.mentions("shellcmd:"), 0) << log_.dump();
    EXPECT_FALSE(g_extracted_tool.written);
}

// The first bytes reach the file before a write fails, so the plan has a partial program on disk.
// It must unlink it and report 2, not 11, or the hand-off could start a truncated tool.
TEST_F(PartitionPlanTest, UpgraderWrittenShortIsRemoved) {
    const Bytes image = image_with_data(pattern_bytes(5000, 7));
    int rc;
    {
        FileSizeLimit limit(1000);
        rc = check(special_partition(1, image), image);
    }
    EXPECT_EQ(rc, 2);
    EXPECT_FALSE(path_present(kTool));
    EXPECT_FALSE(g_extracted_tool.written);
    EXPECT_EQ(log_.mentions("/tmp/upgrader_tool write failed"), 1) << log_.dump();
}

TEST_F(PartitionPlanTest, UpgraderOutsideTheImageIsRefused) {
    const Bytes image = image_with_data(pattern_bytes(100, 7));
    PartitionHeader p = special_partition(1, image);
    // One byte too many: 64 + 101 = 165 in an image of 164 bytes.
    p.partition_size += 1;
    EXPECT_EQ(check(p, image), 2);
    p = special_partition(1, image);
    // A sum kept in 32 bits would wrap here, 0xFFFFFFFF + 100 = 99, and seem to lie inside the 164
    // bytes.
    p.partition_offset = 0xFFFFFFFF;
    EXPECT_EQ(check(p, image), 2);
    EXPECT_FALSE(path_present(kTool));
    EXPECT_EQ(log_.mentions("lies outside the image"), 2) << log_.dump();
}

// Lowers the descriptor limit to the lowest free descriptor, so that the
// next open fails; restored at the end of the scope.
class NoFreeDescriptor {
public:
    NoFreeDescriptor() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        // dup returns the lowest free number. The limit is one above the highest number allowed,
        // so setting it to that number bars it: with 0 to 5 in use, the limit becomes 6 and the
        // next open, which needs 6, fails. Descriptors already open go on working. Descriptor 0
        // must be open for this.
        const int lowest = dup(0);
        close(lowest);
        rlimit limit = saved_;
        // Lowers the soft limit alone. The hard limit stays, so the destructor may raise the soft
        // one again without privileges.
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ~NoFreeDescriptor() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// lstat needs no descriptor, so the path check passes and the failure comes from open itself. The
// codes 2 and 13 are also those of other outcomes; the log line is what tells this one apart.
TEST_F(PartitionPlanTest, FileThatCannotBeCreatedShowsAsOpenFailure) {
    const Bytes image = image_with_data(pattern_bytes(100, 7));
    const validation_test::ExactImage copy(image);
    const PartitionHeader upgrader = special_partition(1, image);
    const PartitionHeader blob = special_partition(3, image);
    const EnvTable &env = env_;
    int upgrader_rc;
    int blob_rc;
    {
        // Only plain calls in here: the sanitizers' own checks need descriptors too.
        const NoFreeDescriptor full;
        upgrader_rc = rom_partition_check(&upgrader, env, 0, copy.data(), copy.size());
        blob_rc = rom_partition_check(&blob, env, 0, copy.data(), copy.size());
    }
    EXPECT_EQ(upgrader_rc, 2);
    EXPECT_EQ(blob_rc, 13);
    EXPECT_EQ(log_.count(LOG_LEVEL_ERROR, "/tmp/upgrader_tool open failed!\n"), 1) << log_.dump();
    EXPECT_EQ(log_.count(LOG_LEVEL_ERROR, "/config/config_modify open failed!\n"), 1) << log_.dump();
    EXPECT_FALSE(path_present(kTool));
    EXPECT_FALSE(path_present(kBlob));
}

// Configuration blob.

TEST_F(PartitionPlanTest, BlobWithoutImage) {
    const Bytes image = image_with_data(pattern_bytes(100, 7));
    // The blob's code is 13 whether or not anything was written, so the test has to look for the
    // file itself.
    EXPECT_EQ(check(special_partition(3, image)), 13);
    EXPECT_EQ(log_.count(LOG_LEVEL_INFO, "CONFIG MODIFY ppartition_addr->partition_type:3\n"), 1) << log_.dump();
    EXPECT_FALSE(path_present(kBlob));
}

struct BlobCase {
    const char *label;
    size_t size;
    uint32_t encrypt_type;
    bool prefix_encrypted;  // the stored data's first 1024 bytes are encrypted
};

// Decryption needs both encrypt type 1 and at least 1024 bytes. At 1023 the data are copied as
// they are. At 1024 the whole blob is the prefix and the second write has length 0. At 3001 the
// first 1024 bytes are decrypted and the other 1977 copied. Type 2 counts as plain.
TEST_F(PartitionPlanTest, BlobWritten) {
    const BlobCase cases[] = {
        {"small_plain", 100, 0, false},
        {"small_with_encrypt_type_1", 1023, 1, false},
        {"exactly_1024_encrypted", 1024, 1, true},
        {"long_encrypted", 3001, 1, true},
        {"long_plain", 3001, 0, false},
        {"encrypt_type_2_is_plain", 2048, 2, false},
        {"empty", 0, 1, false},
    };
    const imagebuilder::CipherSecrets &secrets = validation_test::secrets();
    for (const BlobCase &c : cases) {
        SCOPED_TRACE(c.label);
        remove_path(kBlob);
        // A longer earlier blob: its tail must not remain.
        harness::write_file(kBlob, std::string(8000, 'x'), 0644);
        const Bytes plain = pattern_bytes(c.size, 5);
        Bytes stored = plain;
        if (c.prefix_encrypted) {
            imagebuilder::encrypt_prefix(secrets.key, secrets.iv, stored.data(), 1024);
            // If encryption changed nothing, the case would pass without any decryption taking
            // place.
            ASSERT_NE(stored, plain);
        }
        const Bytes image = image_with_data(stored);
        const validation_test::ExactImage copy(image);
        g_encrypt_type = c.encrypt_type;
        LogCapture &log = log_;
        log.restart();
        const PartitionHeader p = special_partition(3, image);
        EXPECT_EQ(rom_partition_check(&p, env_, 0, copy.data(), copy.size()), 13);
        // The file held 8000 bytes before, so equality also needs the ftruncate after the write.
        // In the empty case no byte is written and the truncation does all the work.
        EXPECT_EQ(harness::read_file(kBlob), text_of(plain));
        // The prefix is decrypted in a local copy, and the caller's image must come out byte for
        // byte the same.
        EXPECT_EQ(std::memcmp(copy.data(), image.data(), image.size()), 0) << "the image was changed";
        EXPECT_TRUE(log.errors().empty()) << log.dump();
        struct stat st;
        ASSERT_EQ(lstat(kBlob, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The file existed with 0644, and open applies its mode to new files only. 0777 therefore
        // has to come from the fchmod.
        EXPECT_EQ(st.st_mode & 07777, 0777u);
    }
}

// A failed write does not change the code either: the caller of rom_partition_check still gets 13,
// and the error line is the visible sign.
TEST_F(PartitionPlanTest, BlobWriteFailureIsLogged) {
    const Bytes image = image_with_data(pattern_bytes(5000, 7));
    int rc;
    {
        FileSizeLimit limit(1000);
        rc = check(special_partition(3, image), image);
    }
    EXPECT_EQ(rc, 13);
    EXPECT_EQ(log_.mentions("/config/config_modify write failed"), 1) << log_.dump();
}

// A path present as a symbolic link (to a file, dangling, or to a directory)
// or as something other than a regular file is refused before anything is
// created or written.
struct LinkCase {
    const char *label;
    int type;  // 1 upgrader, 3 blob
    enum { LinkToFile, DanglingLink, Directory } kind;
};

// The path is judged with lstat, which looks at the link and not at what it points to, so all
// three kinds count as present and not regular. Each gives one error line and the ordinary code
// for nothing written: 2 for the upgrader, 13 for the blob.
TEST_F(PartitionPlanTest, SpecialFilesAreNeverWrittenThroughALink) {
    const LinkCase cases[] = {
        {"upgrader_link_to_file", 1, LinkCase::LinkToFile}, {"upgrader_dangling_link", 1, LinkCase::DanglingLink},
        {"upgrader_directory", 1, LinkCase::Directory},     {"blob_link_to_file", 3, LinkCase::LinkToFile},
        {"blob_dangling_link", 3, LinkCase::DanglingLink},  {"blob_directory", 3, LinkCase::Directory},
    };
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.label);
        const char *path = c.type == 1 ? kTool : kBlob;
        remove_path(path);
        remove_path(kTarget);
        if (c.kind == LinkCase::LinkToFile) {
            harness::write_file(kTarget, "target", 0600);
        }
        if (c.kind == LinkCase::Directory) {
            harness::make_dirs(path);
        } else {
            ASSERT_EQ(symlink(kTarget, path), 0);
        }
        const Bytes image = image_with_data(pattern_bytes(2000, 7));
        LogCapture &log = log_;
        log.restart();
        EXPECT_EQ(check(special_partition(static_cast<uint32_t>(c.type), image), image), c.type == 1 ? 2 : 13);
        if (c.kind == LinkCase::LinkToFile) {
            EXPECT_EQ(harness::read_file(kTarget), "target");
            struct stat st;
            ASSERT_EQ(stat(kTarget, &st), 0);
            // A chmod that followed the link would have left 0755 or 0777 here.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        } else if (c.kind == LinkCase::DanglingLink) {
            // An open with O_CREAT that followed the dangling link would have created the target.
            EXPECT_FALSE(path_present(kTarget));
        }
        EXPECT_EQ(log.mentions("is not a regular file, refused"), 1) << log.dump();
        EXPECT_EQ(log.mentions("shellcmd:"), 0) << log.dump();
        remove_path(path);
    }
    remove_path(kTarget);
}

// The file a planted link points at, with a known mode, contents and time.
void make_link_target() {
    harness::write_file(kTarget, "target", 0600);
    // A time far in the past makes any later write show, even one of the same bytes. It is set
    // after write_file, whose own write would move it to the present.
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, kTarget, old_times, 0), 0);
}

// Nothing reached the target through the link.
void expect_link_target_untouched() {
    EXPECT_EQ(harness::read_file(kTarget), "target");
    struct stat st;
    ASSERT_EQ(stat(kTarget, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << "the target was touched through the link";
}

// A link planted between the check of the path and the creation of the file
// (/tmp is world-writable): a second thread keeps swapping a link to a file
// of its choice in at the path, atomically over whatever is there, and
// removing it again, so that over many runs the link appears at every point
// of the creation. Whatever the timing, the link's target keeps its mode,
// contents and times.
TEST_F(PartitionPlanTest, LinkPlantedDuringCreationIsNeverFollowed) {
    for (const uint32_t type : {1u, 3u}) {
        SCOPED_TRACE(type == 1 ? "upgrader" : "blob");
        const std::string path = type == 1 ? kTool : kBlob;
        const std::string staged = path + ".link";  // same directory: rename is atomic
        remove_path(path);
        make_link_target();

        std::atomic<bool> stop{false};
        std::thread planter([&] {
            for (unsigned round = 0; !stop.load(); ++round) {
                if (symlink(kTarget, staged.c_str()) == 0) {
                    // Building the link under another name and renaming it lets it replace a file
                    // that is already at the path, which symlink alone refuses to do.
                    rename(staged.c_str(), path.c_str());
                }
                // The pauses run from 20 to 80 microseconds here and from 20 to 60 below. Their
                // cycles of 7 and 5 rounds repeat together only every 35 rounds, so the swaps
                // drift against the calls under test.
                usleep(20 + round % 7 * 10);
                unlink(path.c_str());
                usleep(20 + round % 5 * 10);
            }
        });
        const Bytes image = image_with_data(pattern_bytes(2000, 7));
        const PartitionHeader p = special_partition(type, image);
        for (int run = 0; run < 2000; ++run) {
            const int rc = check(p, image);
            // The upgrader may find the path free (11) or meet the link or an earlier file (2).
            // The blob gives 13 in either case. The real check is the target's state afterwards.
            EXPECT_TRUE(rc == (type == 1 ? 2 : 13) || (type == 1 && rc == 11)) << rc;
        }
        stop = true;
        // The thread must be gone before the cleanup, or it could put the link back after the
        // paths are removed.
        planter.join();

        expect_link_target_untouched();
        remove_path(path);
        remove_path(staged);
        remove_path(kTarget);
        log_.restart();
    }
}

#if defined(__x86_64__)
// The text at `address` in the traced child equals `expected`.
bool child_text_is(pid_t child, unsigned long long address, const std::string &expected) {
    char text[256] = {};
    const struct iovec local = {text, sizeof text - 1};
    // Reads the terminating zero as well, so a longer path that merely begins with `expected` does
    // not match: "/tmp/upgrader_tool" takes 19 bytes. `expected` must fit in `text` with its zero.
    const struct iovec remote = {reinterpret_cast<void *>(address), expected.size() + 1};
    if (process_vm_readv(child, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(expected.size() + 1)) {
        return false;
    }
    return expected == text;
}

// What the tracer saw of the child's creation of a special file.
struct TracedCreation {
    bool planted = false;       // the link went in right after the no-follow check
    bool opened_after = false;  // an open of the path ran after that
    long long open_result = 0;  // the kernel's answer to it (-errno)
    int exit_status = -1;       // the child's result code, as an exit status
};

// Runs `check` in a child stopped at every system call, and plants a link
// to kTarget at `path` the moment the child's check of the path without
// following links (lstat) returns: the worst moment, since the creation
// that follows must refuse what is there now.
TracedCreation trace_creation(const std::string &path, const std::function<int()> &check) {
    TracedCreation seen;
    const pid_t child = fork();
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        // Holds the child until the parent has set its options; the first waitpid below collects
        // this stop.
        raise(SIGSTOP);
        const int rc = check();
        // An exit status carries 8 bits, so negative and large codes are folded into 200, while 2,
        // 11 and 13 come through unchanged. _exit leaves out the exit handlers inherited from the
        // test process.
        _exit(rc >= 0 && rc < 200 ? rc : 200);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // TRACESYSGOOD sets bit 0x80 in the signal of system call stops, which tells them from a
    // genuine SIGTRAP. EXITKILL ends the child if the tracer dies.
    ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    // The kernel stops the child at both the entry and the exit of a call, and these stops look
    // alike, so this flag is flipped at each one. A signal stop must not flip it, hence the
    // `continue` below.
    bool entering = true;
    long long call = -1;
    bool on_path = false;
    int deliver = 0;
    while (true) {
        ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void *>(static_cast<long>(deliver)));
        deliver = 0;
        if (waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // Any other stop is a signal on its way to the child. It is passed on at the next
            // resume, or the child would never receive it.
            deliver = WSTOPSIG(status);
            continue;
        }
        struct user_regs_struct regs;
        ptrace(PTRACE_GETREGS, child, nullptr, &regs);
        if (entering) {
            // At the exit stop rax holds the result, so the call's number is read from orig_rax on
            // entry and kept until then.
            call = static_cast<long long>(regs.orig_rax);
            const bool no_follow_stat =
                (call == SYS_newfstatat && (regs.r10 & AT_SYMLINK_NOFOLLOW) != 0) || call == SYS_lstat;
            // lstat takes the path as its first argument (rdi); newfstatat and openat take a
            // directory descriptor first and the path second (rsi).
            const unsigned long long path_arg = call == SYS_lstat ? regs.rdi : regs.rsi;
            // Two phases: until the link is in, look for the no-follow check of the path, and
            // after that for the openat of the same path. The answer found on entry is used at the
            // matching exit stop.
            on_path = ((!seen.planted && no_follow_stat) || (seen.planted && call == SYS_openat)) &&
                      child_text_is(child, path_arg, path);
        } else if (on_path && !seen.planted) {
            // At this exit stop the kernel has already answered that the path is absent, but the
            // child has not run on yet. It will act on that answer with the link in place.
            seen.planted = symlink(kTarget, path.c_str()) == 0;
        } else if (on_path && call == SYS_openat && !seen.opened_after) {
            seen.opened_after = true;
            seen.open_result = static_cast<long long>(regs.rax);
        }
        entering = !entering;
    }
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
        ptrace(PTRACE_DETACH, child, nullptr, nullptr);
        waitpid(child, &status, 0);
    }
    seen.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return seen;
}

TEST_F(PartitionPlanTest, LinkPlantedRightAfterThePathCheckIsRefusedByTheCreation) {
    for (const uint32_t type : {1u, 3u}) {
        SCOPED_TRACE(type == 1 ? "upgrader" : "blob");
        const std::string path = type == 1 ? kTool : kBlob;
        // The path must be absent at first, or the check would refuse it and the creation would
        // not be reached.
        remove_path(path);
        make_link_target();
        const Bytes image = image_with_data(pattern_bytes(2000, 7));
        const PartitionHeader p = special_partition(type, image);

        // The check runs in the forked child, so its log lines and globals are lost to this
        // process. The exit status, the traced open and the files on disk are what can be judged.
        const TracedCreation seen = trace_creation(path, [&] { return check(p, image); });

        ASSERT_TRUE(seen.planted) << "the check of the path was never seen";
        ASSERT_TRUE(seen.opened_after) << "no open of the path after the link went in";
        // The embedded upgrader must be new (O_EXCL), the blob must not be a link.
        EXPECT_EQ(seen.open_result, type == 1 ? -EEXIST : -ELOOP);
        EXPECT_EQ(seen.exit_status, type == 1 ? 2 : 13);
        expect_link_target_untouched();
        remove_path(path);
        remove_path(kTarget);
    }
}
#else
// Keeps the test's name on other processors, where it is reported as skipped instead of missing
// from the list.
TEST_F(PartitionPlanTest, LinkPlantedRightAfterThePathCheckIsRefusedByTheCreation) {
    GTEST_SKIP() << "the tracer reads x86-64 system calls; the threaded planting test runs here";
}
#endif

}  // namespace
