// romtool diff A B [--json] [--secrets FILE]
#include <iostream>
#include <memory>
#include <string>

#include "tools/romtool/command.h"
#include "tools/romtool/extract.h"

namespace romtool::cli {

namespace {

// Compares two images and reports the differences as text or JSON. Registration binds the command
// line to the options and returns a callback; that callback loads the secrets first, since both
// inspections use them, then compares the two reports. The exit code carries the result too: 0 for
// equal, 1 for different, 2 when the secrets or an image cannot be read.
struct DiffOptions {
    std::string a;
    std::string b;
    bool json = false;
    std::string secrets;
};

int run_diff(const DiffOptions &o) {
    ReadSecrets secrets;
    Report a;
    Report b;
    if (o.a == "-" && o.b == "-") {
        complain("diff: standard input can be only one of the two images");
        return EXIT_USAGE;
    }
    // Exit 1 means "they differ": trouble is 2.
    if (!reading_secrets(o.secrets, secrets) || !inspect_path(o.a, secrets, true, a) ||
        !inspect_path(o.b, secrets, true, b)) {
        return 2;
    }
    const DiffResult diff = diff_reports(a, b);
    if (o.json) {
        std::cout << json_text(diff_json(diff, a, b), 2) << "\n";
    } else {
        std::cout << diff_text(diff);
    }
    return diff.equal() ? 0 : 1;
}

}  // namespace

Command add_diff_command(CLI::App &app) {
    // The parser fills these fields after this function has returned, so the callback shares their
    // ownership.
    auto o = std::make_shared<DiffOptions>();
    CLI::App *diff = app.add_subcommand("diff", "the header fields and partitions that differ; exit 1 when any");
    diff->add_option("a", o->a, "the first image")->required();
    diff->add_option("b", o->b, "the second image")->required();
    diff->add_flag("--json", o->json, "machine-readable output");
    add_secrets_option(*diff, o->secrets);
    return {diff, [o] { return run_diff(*o); }};
}

}  // namespace romtool::cli
