// The preflight's part of `romtool verify`: --device DEVICE, --set and --log, and
// the run of the preflight on each image when --device names a device.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace romtool::cli {

struct PreflightOptions {
    std::string device;  // empty: verify checks structure only
    bool log = false;
    std::vector<std::string> sets;  // --set KEY=VALUE, over the description's fields
};

void add_preflight_options(CLI::App &verify, PreflightOptions &options);

// With --device, the exit status of the preflight of `images`; without it,
// nothing (verify checks structure), or a usage error for --log alone.
std::optional<int> run_preflight_command(const PreflightOptions &options, const std::vector<std::string> &images,
                                         bool json, const std::string &secrets);

}  // namespace romtool::cli
