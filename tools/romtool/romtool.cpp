// romtool: builds, shows and checks firmware images on the host.
//
//   romtool pack MANIFEST -o IMAGE [--secrets FILE]
//   romtool info IMAGE [--json] [--secrets FILE]
//   romtool verify IMAGE [--secrets FILE]
//
// The cipher secrets default to the file the build was configured with. The
// key is never printed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/imagebuilder/scramble.h"
#include "tools/imagebuilder/secrets_file.h"
#include "tools/romtool/build_secrets.h"
#include "tools/romtool/inspect.h"
#include "tools/romtool/manifest.h"

#ifndef ROMTOOL_DEFAULT_SECRETS
#error "ROMTOOL_DEFAULT_SECRETS must name the build's secrets file"
#endif

namespace {

constexpr int EXIT_FAULT = 1;

void complain(const std::string &what) { std::cerr << "romtool: " << what << "\n"; }

bool read_secrets(const std::string &path, imagebuilder::CipherSecrets &secrets) {
    const imagebuilder::SecretsResult result = imagebuilder::read_secrets_file(path);
    if (!result.ok) {
        complain("secrets file " + path + ": " + result.error);
        return false;
    }
    secrets = result.secrets;
    return true;
}

// The whole file, exactly its size.
bool read_image(const std::string &path, std::vector<uint8_t> &image) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        complain(path + ": not a regular file");
        return false;
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        complain(path + ": cannot be opened: " + std::strerror(errno));
        return false;
    }
    const std::streamoff size = in.tellg();
    if (size < 0) {
        complain(path + ": cannot be read");
        return false;
    }
    image.resize(static_cast<size_t>(size));
    in.seekg(0);
    if (size > 0 && !in.read(reinterpret_cast<char *>(image.data()), size)) {
        complain(path + ": cannot be read");
        return false;
    }
    return true;
}

bool write_image(const std::string &path, const std::vector<uint8_t> &image) {
    // Written beside the target and renamed, so a failed run leaves no half image.
    const std::string temporary = path + ".romtool-tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            complain(path + ": cannot be written: " + std::strerror(errno));
            return false;
        }
        out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
        out.close();
        if (!out) {
            complain(path + ": write failed");
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        complain(path + ": cannot be written: " + std::strerror(errno));
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

int cmd_pack(const std::string &manifest, const std::string &output, const std::string &secrets_option) {
    romtool::PackPlan plan;
    std::string error;
    if (!romtool::load_manifest(manifest, plan, error)) {
        complain(error);
        return EXIT_FAULT;
    }
    const std::string secrets_path = secrets_option.empty() ? ROMTOOL_DEFAULT_SECRETS : secrets_option;
    imagebuilder::CipherSecrets secrets;
    if (!read_secrets(secrets_path, secrets)) {
        return EXIT_FAULT;
    }
    if (secrets_option.empty() && !romtool::match_build(secrets).all()) {
        // The default file was edited after this romtool was built: its
        // images would not match the upgrader built alongside.
        complain("secrets file " + secrets_path +
                 " no longer holds the secrets this romtool was built with; rebuild, or name a file with --secrets");
        return EXIT_FAULT;
    }
    if (plan.encrypt) {
        plan.builder.data_steps.push_back(imagebuilder::encrypt_prefix_step(secrets));
    }
    if (plan.scrambled) {
        plan.builder.header_steps.push_back(imagebuilder::scramble_header_step(secrets));
    }
    std::vector<uint8_t> image;
    try {
        image = plan.builder.build();
    } catch (const std::exception &e) {
        complain(manifest + ": " + e.what());
        return EXIT_FAULT;
    }
    if (!write_image(output, image)) {
        return EXIT_FAULT;
    }
    std::cout << "wrote " << output << ": " << image.size() << " bytes, " << plan.builder.partitions.size()
              << " partitions, " << (plan.scrambled ? "scrambled" : "plain") << " header"
              << (plan.encrypt ? ", encrypted prefixes" : "") << "\n";
    return 0;
}

// The table to read headers with: the build's own, or the one of --secrets.
bool header_table(const std::string &secrets_option, std::optional<romtool::ByteTable> &table) {
    if (secrets_option.empty()) {
        return true;
    }
    imagebuilder::CipherSecrets secrets;
    if (!read_secrets(secrets_option, secrets)) {
        return false;
    }
    table = secrets.table;
    return true;
}

int cmd_info(const std::string &path, bool json, const std::string &secrets_option) {
    std::optional<romtool::ByteTable> table;
    std::vector<uint8_t> image;
    if (!header_table(secrets_option, table) || !read_image(path, image)) {
        return EXIT_FAULT;
    }
    romtool::Report report = romtool::inspect_image(image.data(), image.size(), table);
    report.path = path;
    report.secrets_path = secrets_option;
    if (json) {
        std::cout << romtool::report_json(report).dump(2) << "\n";
    } else {
        std::cout << romtool::report_text(report);
    }
    return 0;
}

int cmd_verify(const std::string &path, const std::string &secrets_option) {
    std::optional<romtool::ByteTable> table;
    std::vector<uint8_t> image;
    if (!header_table(secrets_option, table) || !read_image(path, image)) {
        return EXIT_FAULT;
    }
    const int rc = romtool::verify_image(image.data(), image.size(), table);
    if (rc != 0) {
        std::cerr << path << ": " << romtool::result_code_name(rc) << " (" << rc << ")\n";
        return EXIT_FAULT;
    }
    std::cout << path << ": ok\n";
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"romtool: builds, shows and checks firmware images"};
    app.require_subcommand(1);

    std::string secrets;
    const std::string secrets_help = "cipher secrets file (default: the build's, " ROMTOOL_DEFAULT_SECRETS ")";

    std::string manifest;
    std::string output;
    CLI::App *pack = app.add_subcommand("pack", "build an image from a TOML manifest");
    pack->add_option("manifest", manifest, "the manifest (TOML)")->required();
    pack->add_option("-o,--output", output, "the image to write")->required();
    pack->add_option("--secrets", secrets, secrets_help);

    std::string image;
    bool json = false;
    CLI::App *info = app.add_subcommand("info", "show the header, the partitions and every check of an image");
    info->add_option("image", image, "the image")->required();
    info->add_flag("--json", json, "machine-readable output");
    info->add_option("--secrets", secrets, secrets_help);

    CLI::App *verify = app.add_subcommand("verify", "check an image's structure; exit 1 and name the code on a fault");
    verify->add_option("image", image, "the image")->required();
    verify->add_option("--secrets", secrets, secrets_help);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }

    if (pack->parsed()) {
        return cmd_pack(manifest, output, secrets);
    }
    if (info->parsed()) {
        return cmd_info(image, json, secrets);
    }
    return cmd_verify(image, secrets);
}
