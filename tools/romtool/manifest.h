// The manifest of `romtool pack`: a TOML file naming the ROM header's fields
// and the partitions with their data files. See docs/formats.md ("The
// manifest") for the format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/imagebuilder/image_builder.h"

namespace romtool {

// Plain form: S = 124, a 136-byte header read as stored. Scrambled form:
// S = 128, the current 140-byte header.
constexpr uint32_t PLAIN_HEADER_SIZE = 124;
constexpr uint32_t SCRAMBLED_HEADER_SIZE = 128;
// The largest manifest read: a manifest names 14 partitions and a few fields.
constexpr uint64_t MANIFEST_MAX = uint64_t{1} << 20;

// One partition as the manifest names it; the data stays in its file.
struct PartitionPlan {
    uint32_t id = 0;
    uint32_t type = 0;
    uint32_t version = 0;
    uint32_t process_type = 0;
    uint32_t data_type = 0;
    std::string file;        // path as opened (relative ones from the manifest's folder)
    uint64_t file_size = 0;  // bytes of the file when the manifest was read
    // Bytes of 0xFF after the file's bytes: flash partitions are padded to
    // a multiple of 4 so that their checksum covers every byte.
    uint32_t pad = 0;
    uint64_t size() const { return file_size + pad; }
};

// What a manifest asks for. The header fields computed from the data
// (partition_num, rom_size, checksums, mirrors) are left to the packer.
struct PackPlan {
    imagebuilder::RomHeaderFields header;
    bool scrambled = true;
    bool encrypt = false;  // encrypt_type == 1
    bool pad_end = true;   // zero bytes after the last partition up to a multiple of 4
    std::vector<PartitionPlan> partitions;
    std::vector<std::string> warnings;  // what the device accepts but should not get
    // [signature] trailer: the bytes written after the image as they are
    // (a trailer extract kept); empty when none.
    std::vector<uint8_t> signature_trailer;
    std::string signature_trailer_file;
};

struct ManifestOptions {
    // An embedded upgrader in an image with encrypt_type 1 is written to the
    // device with its prefix encrypted, a broken program; only a test image
    // may ask for that.
    bool allow_encrypted_upgrader = false;
};

// Reads and checks the manifest at `path` and every data file it names
// (relative paths from the manifest's folder). False with `error` set to
// "<path>:<line>: <what is wrong>" (or "<path>: ..." when no line applies).
bool load_manifest(const std::string &path, PackPlan &plan, std::string &error, const ManifestOptions &options = {});

// "a.b.c.d" (each 0..255) into a version word; false when it is not one.
bool parse_version_text(const std::string &text, uint32_t &version);

}  // namespace romtool
