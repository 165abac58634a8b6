// romtool extract IMAGE -o DIR [--force] [--secrets FILE]
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "tools/romtool/command.h"
#include "tools/romtool/extract.h"
#include "tools/romtool/source.h"

namespace romtool::cli {

namespace {

struct ExtractOptions {
    std::string image;
    std::string folder;
    bool force = false;
    std::string secrets;
};

// True when `folder` is missing or empty; creates it when missing.
bool ready_folder(const std::string &folder, bool force, std::string &error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) {
            error = folder + ": not a folder";
            return false;
        }
        if (!force && !fs::is_empty(folder, ec)) {
            error = folder + ": not empty (--force writes into it anyway)";
            return false;
        }
        return true;
    }
    if (!fs::create_directories(folder, ec)) {
        error = folder + ": cannot be created: " + ec.message();
        return false;
    }
    return true;
}

int run_extract(const ExtractOptions &o) {
    const std::string &path = o.image;
    imagebuilder::CipherSecrets pack_secrets;
    std::string secrets_path;
    if (!packing_secrets(o.secrets, pack_secrets, secrets_path)) {
        return EXIT_FAULT;
    }
    const ReadSecrets read = o.secrets.empty() ? build_read_secrets() : file_read_secrets(pack_secrets, o.secrets);
    std::string error;
    const std::unique_ptr<FileSource> source = FileSource::open(path, error);
    if (!source) {
        complain(error);
        return EXIT_FAULT;
    }
    // With the hashes: info.json is the info --json object.
    Report report;
    if (!inspect_source(*source, read, true, report, error)) {
        complain(path + ": " + error);
        return EXIT_FAULT;
    }
    report.path = path;
    report.secrets_file = secrets_path;
    if (report.verify_code != 0) {
        complain(path + ": " + result_code_name(report.verify_code) + " (" + std::to_string(report.verify_code) +
                 "): " + report.verify_message + "; nothing extracted");
        return EXIT_FAULT;
    }
    if (!ready_folder(o.folder, o.force, error)) {
        complain(error);
        return EXIT_FAULT;
    }
    for (const std::string &warning : report.warnings) {
        complain("warning: " + path + ": " + warning);
    }
    ExtractResult result;
    if (!extract_image(*source, report, read, pack_secrets, o.folder, result, error)) {
        complain(error);
        return EXIT_FAULT;
    }
    for (const std::string &warning : result.warnings) {
        complain("warning: " + path + ": " + warning);
    }
    if (!result.reproduces) {
        complain("warning: " + path +
                 ": the manifest does not pack back to this image byte for byte: " + result.difference);
    }
    std::cout << "extracted " << path << " into " << o.folder << ": " << report.partitions.size() << " partitions"
              << (result.reproduces ? ", manifest.toml packs back to the same image" : "") << "\n";
    return 0;
}

}  // namespace

Command add_extract_command(CLI::App &app) {
    auto o = std::make_shared<ExtractOptions>();
    CLI::App *extract =
        app.add_subcommand("extract", "write every partition's data, the header fields and a manifest that packs back");
    extract->add_option("image", o->image, "the image (- for standard input)")->required();
    extract->add_option("-o,--output", o->folder, "the folder to write into (created when missing)")->required();
    extract->add_flag("--force", o->force, "write into a folder that is not empty");
    add_secrets_option(*extract, o->secrets);
    return {extract, [o] { return run_extract(*o); }};
}

}  // namespace romtool::cli
