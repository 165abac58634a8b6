// The manifest of `romtool pack`: a TOML file naming the ROM header's fields
// and the partitions with their data files. See README.md ("romtool and the
// manifest format") for the format.
#pragma once

#include <string>

#include "tools/imagebuilder/image_builder.h"

namespace romtool {

// Plain form: S = 124, a 136-byte header read as stored. Scrambled form:
// S = 128, the current 140-byte header.
constexpr uint32_t PLAIN_HEADER_SIZE = 124;
constexpr uint32_t SCRAMBLED_HEADER_SIZE = 128;

// What a manifest asks for: the builder's fields and data (no steps yet) and
// the two cipher choices, which need the secrets.
struct PackPlan {
    imagebuilder::ImageBuilder builder;
    bool scrambled = true;
    bool encrypt = false;  // encrypt_type == 1
};

// Reads and checks the manifest at `path` and every data file it names
// (relative paths from the manifest's folder). False with `error` set to
// "<path>:<line>: <what is wrong>" (or "<path>: ..." when no line applies).
bool load_manifest(const std::string &path, PackPlan &plan, std::string &error);

// "a.b.c.d" (each 0..255) into a version word; false when it is not one.
bool parse_version_text(const std::string &text, uint32_t &version);

}  // namespace romtool
