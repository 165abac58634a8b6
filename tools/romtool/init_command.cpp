// romtool init [MANIFEST] [--force]
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string>

#include "tools/romtool/command.h"
#include "tools/romtool/extract.h"
#include "tools/romtool/temporary_files.h"

namespace romtool::cli {

namespace {

struct InitOptions {
    std::string output;
    bool force = false;
};

int run_init(const InitOptions &o) {
    const std::string text = init_manifest_text();
    if (o.output.empty() || o.output == "-") {
        std::cout << text;
        return 0;
    }
    struct stat st;
    if (!o.force && ::lstat(o.output.c_str(), &st) == 0) {
        complain(o.output + ": exists already (--force replaces it)");
        return EXIT_USAGE;
    }
    // A new file renamed into place: a link there is replaced, never written
    // through, and without --force nothing that came meanwhile is replaced.
    ReplacementFile file;
    std::string error;
    if (!file.create(o.output, error)) {
        complain(error);
        return EXIT_RIG;
    }
    for (size_t done = 0; done < text.size();) {
        const ssize_t put = ::write(file.fd(), text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            complain(o.output + ": cannot be written: " + (put < 0 ? errno_text() : "no room"));
            return EXIT_RIG;
        }
        done += static_cast<size_t>(put);
    }
    if (!file.commit(error, o.force)) {
        const bool came = errno == EEXIST && !o.force;
        complain(came ? o.output + ": exists already (--force replaces it)" : error);
        return came ? EXIT_USAGE : EXIT_RIG;
    }
    std::cout << "wrote " << o.output << "\n";
    return 0;
}

}  // namespace

Command add_init_command(CLI::App &app) {
    auto o = std::make_shared<InitOptions>();
    CLI::App *init = app.add_subcommand("init", "write a commented manifest for a new image");
    init->add_option("manifest", o->output, "the manifest file to write (default, or -: standard output)")
        ->type_name("MANIFEST");
    init->add_flag("--force", o->force, "replace the manifest file when it exists already");
    return {init, [o] { return run_init(*o); }};
}

}  // namespace romtool::cli
