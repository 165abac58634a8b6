// What `romtool info` and `romtool verify` find in an image: the header as
// stored and descrambled, every partition header reached by the walk, and
// the outcome of every check and bound. Everything is read through the
// device program's own functions, within the image's extent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/rom_format.h"
#include "tools/romtool/build_secrets.h"

namespace romtool {

// One checksum rule over one range of the image.
struct ChecksumCheck {
    uint64_t offset = 0;     // first byte of the range
    uint64_t length = 0;     // bytes in the range
    bool in_bounds = false;  // the range lies inside the image
    bool ok = false;         // in bounds and the rule holds
    uint32_t stored = 0;
    uint32_t computed = 0;  // meaningful only when in_bounds
};

struct HeaderReport {
    bool complete = false;     // all 140 bytes lie inside the image
    bool scrambled = false;    // S >= 128
    bool descrambled = false;  // the copy was descrambled (S from 128 to 148)
    RomHeader stored{};        // the first 140 bytes as stored (zero past the end)
    RomHeader value{};         // the copy the upgrader works on
    bool magic_ok = false;
    bool magic2_required = false;
    bool magic2_ok = false;
    bool partition_num_ok = false;
    bool flags2_ok = false;
    bool size_supported = false;  // S below 128, or from 128 to 148
    ChecksumCheck header_checksum;
    ChecksumCheck rom_checksum;
};

struct PartitionReport {
    int index = 0;
    uint64_t offset = 0;
    bool complete = false;  // its 44 bytes lie inside the image
    PartitionHeader header{};
    bool magic_ok = false;
    ChecksumCheck header_checksum;
    ChecksumCheck data_checksum;
    int id_type_code = 0;           // rom_partition_id_type_check
    bool encrypted_prefix = false;  // encrypt_type 1 and at least 1024 bytes
};

struct Report {
    std::string path;
    uint64_t size = 0;
    std::string secrets_path;  // empty: the build's own
    bool secrets_match_build = true;
    HeaderReport header;
    std::vector<PartitionReport> partitions;
    // The walk of min(partition_num, 14) headers stops at a header outside the image.
    bool walk_complete = true;
    uint64_t walk_stopped_at = 0;
    int verify_code = 0;  // the project's structural check
};

// Inspects the `size` bytes at `image`. `table`: the substitution table to
// read the header with (the build's own when empty).
Report inspect_image(const uint8_t *image, size_t size, const std::optional<ByteTable> &table);

// The structural check of the project on the image, read with `table`.
int verify_image(const uint8_t *image, size_t size, const std::optional<ByteTable> &table);

// "UPD_MSG_..." for every result code, "UNKNOWN(<code>)" otherwise.
std::string result_code_name(int code);

nlohmann::ordered_json report_json(const Report &report);
std::string report_text(const Report &report);

}  // namespace romtool
