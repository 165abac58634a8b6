// romtool verify IMAGE... [--json] [--secrets FILE]; with --device, the
// preflight (preflight_command.cpp).
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/romtool/command.h"
#include "tools/romtool/preflight_command.h"

namespace romtool::cli {

namespace {

struct VerifyOptions {
    std::vector<std::string> images;
    bool json = false;
    std::string secrets;
    PreflightOptions preflight;
};

int verify_structure(const std::vector<std::string> &paths, bool json, const std::string &secrets_option) {
    ReadSecrets secrets;
    if (!reading_secrets(secrets_option, secrets)) {
        return EXIT_FAULT;
    }
    int status = 0;
    for (const std::string &path : paths) {
        Report report;
        std::string reason;
        const bool read = inspect_path(path, secrets, false, report, &reason);
        if (!read || report.verify_code != 0) {
            status = EXIT_FAULT;
        }
        if (json) {
            nlohmann::ordered_json j;
            j["path"] = path;
            j["ok"] = read && report.verify_code == 0;
            j["code"] = read ? nlohmann::ordered_json(report.verify_code) : nlohmann::ordered_json(nullptr);
            j["name"] =
                read ? nlohmann::ordered_json(result_code_name(report.verify_code)) : nlohmann::ordered_json(nullptr);
            j["message"] = !read                     ? nlohmann::ordered_json(reason)
                           : report.verify_code == 0 ? nlohmann::ordered_json(nullptr)
                                                     : nlohmann::ordered_json(report.verify_message);
            j["warnings"] = report.warnings;
            std::cout << json_text(j) << "\n";
            continue;
        }
        if (!read) {
            continue;
        }
        for (const std::string &warning : report.warnings) {
            std::cerr << path << ": warning: " << warning << "\n";
        }
        if (report.verify_code != 0) {
            std::cerr << path << ": " << result_code_name(report.verify_code) << " (" << report.verify_code
                      << "): " << report.verify_message << "\n";
        } else {
            std::cout << path << ": ok\n";
        }
    }
    return status;
}

int run_verify(const VerifyOptions &o) {
    // Standard input is read once: a second "-" would be an empty image.
    if (std::count(o.images.begin(), o.images.end(), "-") > 1) {
        complain("verify: standard input (-) can be named only once");
        return EXIT_USAGE;
    }
    if (const std::optional<int> status = run_preflight_command(o.preflight, o.images, o.json, o.secrets)) {
        return *status;
    }
    return verify_structure(o.images, o.json, o.secrets);
}

}  // namespace

Command add_verify_command(CLI::App &app) {
    auto o = std::make_shared<VerifyOptions>();
    CLI::App *verify = app.add_subcommand("verify", "check images' structure; exit 1 when any fails");
    verify->add_option("images", o->images, "the images (- for standard input)")->required();
    verify->add_flag("--json", o->json, "one JSON object per image, one per line");
    add_secrets_option(*verify, o->secrets);
    add_preflight_options(*verify, o->preflight);
    return {verify, [o] { return run_verify(*o); }};
}

}  // namespace romtool::cli
