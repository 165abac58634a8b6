// romtool: builds, shows and checks firmware images on the host.
//
//   romtool pack MANIFEST -o IMAGE [--secrets FILE] [--allow-encrypted-upgrader]
//   romtool info IMAGE [--json] [--secrets FILE]
//   romtool verify IMAGE... [--json] [--secrets FILE]
//   romtool verify --device DEVICE IMAGE... [--json] [--log]
//   romtool extract IMAGE -o DIR [--force] [--secrets FILE]
//   romtool diff A B [--json] [--secrets FILE]
//   romtool init [MANIFEST] [--force]
//   romtool load IMAGE [--state N] [--force]
//   romtool unload
//
// Each command is in its own file (pack_command.cpp, ...); command.h holds
// what they share. The cipher secrets default to the file the build was
// configured with. The key is never printed.
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/romtool/command.h"

#ifndef ROMTOOL_VERSION
#error "ROMTOOL_VERSION must give the program's version"
#endif

int main(int argc, char **argv) {
    namespace cli = romtool::cli;
    CLI::App app{"romtool: builds, shows and checks firmware images"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "romtool " ROMTOOL_VERSION);

    // In the order --help lists them.
    std::vector<cli::Command> commands;
    commands.push_back(cli::add_pack_command(app));
    commands.push_back(cli::add_info_command(app));
    commands.push_back(cli::add_verify_command(app));
    commands.push_back(cli::add_extract_command(app));
    commands.push_back(cli::add_diff_command(app));
    commands.push_back(cli::add_init_command(app));
    commands.push_back(cli::add_load_command(app));
    commands.push_back(cli::add_unload_command(app));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : cli::EXIT_USAGE;
    }
    for (const cli::Command &command : commands) {
        if (command.app->parsed()) {
            return command.run();
        }
    }
    return cli::EXIT_USAGE;
}
