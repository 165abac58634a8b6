// romtool info IMAGE [--json] [--secrets FILE]
#include <iostream>
#include <memory>
#include <string>

#include "tools/romtool/command.h"

namespace romtool::cli {

namespace {

// Shows what the inspection of one image found, as text or JSON. Parsing fills the options, and
// the callback from add_info_command then hands them to run_info.
struct InfoOptions {
    std::string image;
    bool json = false;
    std::string secrets;
};

int run_info(const InfoOptions &o) {
    ReadSecrets secrets;
    Report report;
    // The secrets must come first, as the inspection uses them; if they fail, the image is not
    // inspected.
    if (!reading_secrets(o.secrets, secrets) || !inspect_path(o.image, secrets, true, report)) {
        return EXIT_FAULT;
    }
    if (o.json) {
        std::cout << json_text(report_json(report), 2) << "\n";
    } else {
        std::cout << report_text(report);
    }
    // Failed checks are part of the printed report and do not change the exit code.
    return 0;
}

}  // namespace

Command add_info_command(CLI::App &app) {
    auto o = std::make_shared<InfoOptions>();
    CLI::App *info = app.add_subcommand("info", "show the header, the partitions and every check of an image");
    info->add_option("image", o->image, "the image")->required();
    info->add_flag("--json", o->json, "machine-readable output");
    add_secrets_option(*info, o->secrets);
    return {info, [o] { return run_info(*o); }};
}

}  // namespace romtool::cli
