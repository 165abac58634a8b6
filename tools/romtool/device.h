// A device description for the preflight (`romtool verify --device`): the
// TOML file the simulated device is prepared from, and what the device's
// files become. The rules that turn the description into /tmp/env.conf and
// /app/version.conf are the simulated device's own (docs/formats.md, "The NAND and
// the environment dump"); the two implementations must give the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace romtool {

constexpr uint64_t DEVICE_ERASE_BLOCK = 0x20000;  // the chip's erase block unless the description says another
constexpr uint64_t DEVICE_PAGE_SIZE = 2048;
constexpr uint64_t DEVICE_CHIP_BYTES = uint64_t{256} << 20;
// Where the device keeps the public keys it accepts signed images of, and the
// largest key file a description may name (a PEM public key is some 113 bytes).
constexpr const char *RELEASE_KEYS_DIR = "/app/etc/release-keys";
constexpr uint64_t KEY_FILE_MAX = 4096;
// The largest version file (versions.file) a description may name.
constexpr uint64_t VERSION_FILE_MAX = uint64_t{1} << 20;
// The largest older image (nand.installed) a description may name: the chip's size.
constexpr uint64_t IMAGE_FILE_MAX = uint64_t{256} << 20;

// A block of a listed partition that is bad, or fails to erase or write
// once `after` erases or writes of it have passed; in erase blocks of the
// description (and, for writes, the page within the block).
struct BlockFault {
    int64_t mtd = 0;
    int64_t block = 0;
    int64_t page = 0;
    int64_t after = 0;
};

struct DeviceDescription {
    std::string path;
    std::string name;
    int64_t erase_block = DEVICE_ERASE_BLOCK;            // bytes: 0x10000, 0x20000, 0x40000 or 0x80000
    std::vector<int64_t> partitions{8, 8, 32, 64};       // erase blocks of mtd0, mtd1, ...
    std::vector<bool> boot{false, false, false, false};  // the partitions the device needs to come up
    std::vector<BlockFault> bad_blocks;                  // nand.bad_blocks
    std::vector<BlockFault> erase_failures;              // nand.erase_failures
    std::vector<BlockFault> write_failures;              // nand.write_failures
    // nand.installed: the older image the flash holds before the run (the
    // resolved path of a file below the description's folder); empty: none.
    std::optional<std::string> installed;
    bool env_generate = true;
    std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> env_ranges;  // name -> [start, end]
    std::vector<std::string> env_lines;
    std::vector<std::pair<std::string, std::string>> versions;  // [versions], in the file's order
    std::optional<std::string> version_file;                    // [versions].file, beside the description
    std::optional<std::string> version_file_text;               // its bytes, read with the description
    std::string hwid = "version=3";
    std::string mcu_ver = "0";
    std::optional<std::string> debug_file;
    bool config_etc = true;
    // files.upgrader_tool: what is at /tmp/upgrader_tool before the run
    // (nothing, the recording tool, a folder that unlink refuses).
    enum class ToolBefore { None, Recorder, Directory };
    ToolBefore upgrader_tool = ToolBefore::None;
    std::vector<std::pair<std::string, std::string>> extra_files;  // path -> text
    // files.release_keys: (file name in RELEASE_KEYS_DIR, the key file's bytes)
    std::vector<std::pair<std::string, std::string>> release_keys;
    std::vector<std::string> killapps{"ok"};         // scripts.killapps, one step per run
    std::vector<std::string> killapps_nofcgi{"ok"};  // the UI notifier's stop script
    bool other_upgrader = false;
    bool producer = true;
    uint32_t producer_state = 0;
    bool producer_keep_lock = false;  // the producer keeps the buffer lock 0xA130 after loading
    std::string mode = "file";
    std::string program = "/app/bin/upgrader";
    std::string image_path = "/tmp/update.rom";
    std::optional<std::vector<std::string>> args;
    // What the description holds that the device never uses ("FILE: KEY: why"):
    // said, not refused.
    std::vector<std::string> warnings;

    // The arguments after the program name the program is started with.
    std::vector<std::string> program_args() const;
    // (name, start, end) of each listed partition as the generated dump states them.
    std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> partition_ranges() const;
    // The text of /tmp/env.conf.
    std::string env_conf() const;
    // The text of /app/version.conf; empty optional when the device has none.
    // False with `error` when the named file cannot be read.
    bool version_conf(std::optional<std::string> &text, std::string &error) const;
    // How many MTD partitions the chip has: the listed ones, and one more
    // for the blocks no listed partition takes.
    int mtd_count() const;
    // The mtd numbers of the partitions marked boot = true, in order.
    std::vector<int> boot_partitions() const;
    // Erase blocks of the 256 MiB chip.
    int64_t chip_blocks() const { return static_cast<int64_t>(DEVICE_CHIP_BYTES) / erase_block; }
};

// Loads and checks a description. A path that is no regular file, an empty
// file, one that is not TOML, unknown sections and keys, wrong types, values
// out of range and layouts the chip cannot have are refused: false with
// `error` "FILE: KEY: what is wrong" (or "FILE: what is wrong").
bool load_device(const std::string &path, DeviceDescription &device, std::string &error);

// The same, each of `sets` ("KEY=VALUE", VALUE a TOML value) replacing one
// field of the file first: a key of the file ("scripts.killapps",
// "start.mode", "env.ranges.mtd3") or one partition's blocks
// ("nand.mtdN.blocks", "nand.mtdN.bad", "nand.mtdN.erase_failures",
// "nand.mtdN.write_failures"). A refusal of a set field names the set.
bool load_device(const std::string &path, const std::vector<std::string> &sets, DeviceDescription &device,
                 std::string &error);

}  // namespace romtool
