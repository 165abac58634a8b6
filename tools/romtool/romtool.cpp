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
// The cipher secrets default to the file the build was configured with. The
// key is never printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "sim/producer/image_producer.h"
#include "tools/imagebuilder/scramble.h"
#include "tools/imagebuilder/secrets_file.h"
#include "tools/romtool/build_secrets.h"
#include "tools/romtool/extract.h"
#include "tools/romtool/inspect.h"
#include "tools/romtool/manifest.h"
#include "tools/romtool/preflight.h"
#include "tools/romtool/pack.h"
#include "tools/romtool/source.h"

#ifndef ROMTOOL_DEFAULT_SECRETS
#error "ROMTOOL_DEFAULT_SECRETS must name the build's secrets file"
#endif

namespace {

constexpr int EXIT_FAULT = 1;

void complain(const std::string &what) { std::cerr << "romtool: " << what << "\n"; }

bool read_secrets(const std::string &path, imagebuilder::CipherSecrets &secrets) {
    if (::access(path.c_str(), R_OK) != 0) {
        complain("secrets file " + path + ": cannot be opened: " + std::strerror(errno));
        return false;
    }
    const imagebuilder::SecretsResult result = imagebuilder::read_secrets_file(path);
    if (!result.ok) {
        // The reader's text names the file already.
        complain(result.error);
        return false;
    }
    secrets = result.secrets;
    return true;
}

std::string errno_text() { return std::strerror(errno); }

// Writes to a descriptor; seekable when it is a regular file.
class FdSink : public romtool::PackSink {
public:
    FdSink(int fd, std::string name, bool seekable) : fd_(fd), name_(std::move(name)), seekable_(seekable) {}
    bool write(const uint8_t *bytes, size_t count) override { return put_all(bytes, count, nullptr); }
    bool seekable() const override { return seekable_; }
    bool write_at(uint64_t offset, const uint8_t *bytes, size_t count) override {
        return put_all(bytes, count, &offset);
    }
    std::string error;

private:
    // All of the bytes, at `*offset` when given (moved past them), else at the
    // descriptor's position.
    bool put_all(const uint8_t *bytes, size_t count, uint64_t *offset) {
        while (count > 0) {
            const ssize_t put =
                offset ? ::pwrite(fd_, bytes, count, static_cast<off_t>(*offset)) : ::write(fd_, bytes, count);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                error = name_ + ": cannot be written: " + (put < 0 ? errno_text() : "no room");
                return false;
            }
            bytes += put;
            if (offset) {
                *offset += static_cast<uint64_t>(put);
            }
            count -= static_cast<size_t>(put);
        }
        return true;
    }

    int fd_;
    std::string name_;
    bool seekable_;
};

// The path a chain of symbolic links leads to (the last one may dangle).
bool follow_links(const std::string &path, std::string &target) {
    namespace fs = std::filesystem;
    fs::path at(path);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(at, ec);
        if (ec || !fs::is_symlink(status)) {
            target = at.string();
            return true;
        }
        const fs::path next = fs::read_symlink(at, ec);
        if (ec) {
            return false;
        }
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    errno = ELOOP;
    return false;
}

// Where pack writes: standard output, through an existing device, FIFO or
// other non-regular file, or a regular file replaced by a rename only once
// the whole image is written, so that a failed run leaves no half image.
class Output {
public:
    bool open(const std::string &path, std::string &error) {
        path_ = path;
        if (path == "-") {
            sink_ = std::make_unique<FdSink>(STDOUT_FILENO, "standard output", false);
            return true;
        }
        if (!follow_links(path, target_)) {
            error = path + ": cannot be written: " + errno_text();
            return false;
        }
        struct stat st;
        if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            if (S_ISDIR(st.st_mode)) {
                error = path + ": is a folder";
                return false;
            }
            fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) {
                error = path + ": cannot be written: " + errno_text();
                return false;
            }
            sink_ = std::make_unique<FdSink>(fd_, path, false);
            return true;
        }
        temporary_ = target_ + ".romtool-" + std::to_string(::getpid());
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            error = path + ": cannot be written: " + errno_text();
            temporary_.clear();
            return false;
        }
        sink_ = std::make_unique<FdSink>(fd_, path, true);
        return true;
    }
    FdSink &sink() { return *sink_; }
    // Completes a regular file; the image is in place only after this.
    bool commit(std::string &error) {
        if (fd_ >= 0 && ::close(fd_) != 0) {
            fd_ = -1;
            error = path_ + ": cannot be written: " + errno_text();
            return false;
        }
        fd_ = -1;
        if (!temporary_.empty()) {
            if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
                error = path_ + ": cannot be written: " + errno_text();
                return false;
            }
            temporary_.clear();
        }
        return true;
    }
    ~Output() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!temporary_.empty()) {
            std::remove(temporary_.c_str());
        }
    }

private:
    std::string path_;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    std::unique_ptr<FdSink> sink_;
};

// The input of this run that `output` names, if any: writing there would
// destroy it.
std::string input_named_by(const std::string &output, const std::string &manifest, const romtool::PackPlan &plan,
                           const std::string &secrets_path) {
    if (output == "-") {
        return "";
    }
    struct stat out;
    if (::stat(output.c_str(), &out) != 0) {
        return "";
    }
    auto same = [&out](const std::string &path) {
        struct stat in;
        return ::stat(path.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
    };
    if (same(manifest)) {
        return "the manifest";
    }
    for (size_t i = 0; i < plan.partitions.size(); ++i) {
        if (same(plan.partitions[i].file)) {
            return "the data file of partition[" + std::to_string(i) + "]";
        }
    }
    if (same(secrets_path)) {
        return "the secrets file";
    }
    return "";
}

// The secrets pack encrypts and scrambles with: --secrets, or the build's
// file as long as it still holds what the build was made with.
bool packing_secrets(const std::string &secrets_option, imagebuilder::CipherSecrets &secrets, std::string &path) {
    path = secrets_option.empty() ? ROMTOOL_DEFAULT_SECRETS : secrets_option;
    if (!read_secrets(path, secrets)) {
        return false;
    }
    if (secrets_option.empty() && !romtool::match_build(secrets).all()) {
        // The default file was edited after this romtool was built: its
        // images would not match the upgrader built alongside.
        complain("secrets file " + path +
                 " no longer holds the secrets this romtool was built with; rebuild, or name a file with --secrets");
        return false;
    }
    return true;
}

int cmd_pack(const std::string &manifest, const std::string &output, const std::string &secrets_option,
             bool allow_encrypted_upgrader) {
    romtool::PackPlan plan;
    std::string error;
    romtool::ManifestOptions options;
    options.allow_encrypted_upgrader = allow_encrypted_upgrader;
    if (!romtool::load_manifest(manifest, plan, error, options)) {
        complain(error);
        return EXIT_FAULT;
    }
    imagebuilder::CipherSecrets secrets;
    std::string secrets_path;
    if (!packing_secrets(secrets_option, secrets, secrets_path)) {
        return EXIT_FAULT;
    }
    const std::string input = input_named_by(output, manifest, plan, secrets_path);
    if (!input.empty()) {
        complain("-o " + output + " names " + input + " of this pack; write the image elsewhere");
        return EXIT_FAULT;
    }
    for (const std::string &warning : plan.warnings) {
        complain("warning: " + manifest + ": " + warning);
    }
    Output out;
    if (!out.open(output, error)) {
        complain(error);
        return EXIT_FAULT;
    }
    uint64_t size = 0;
    if (!romtool::pack_image(plan, secrets, out.sink(), size, error)) {
        complain(out.sink().error.empty() ? manifest + ": " + error : out.sink().error);
        return EXIT_FAULT;
    }
    if (!out.commit(error)) {
        complain(error);
        return EXIT_FAULT;
    }
    // With the image on standard output the summary goes to standard error.
    std::ostream &summary = output == "-" ? std::cerr : std::cout;
    summary << "wrote " << output << ": " << size << " bytes, " << plan.partitions.size() << " partitions, "
            << (plan.scrambled ? "scrambled" : "plain") << " header" << (plan.encrypt ? ", encrypted prefixes" : "")
            << "\n";
    return 0;
}

// The secrets to read images with: the build's own, or those of --secrets.
bool reading_secrets(const std::string &secrets_option, romtool::ReadSecrets &out) {
    if (secrets_option.empty()) {
        out = romtool::build_read_secrets();
        return true;
    }
    imagebuilder::CipherSecrets secrets;
    if (!read_secrets(secrets_option, secrets)) {
        return false;
    }
    out = romtool::file_read_secrets(secrets, secrets_option);
    return true;
}

// Reads and inspects one image; false (the reason told) when it cannot be read.
bool inspect_path(const std::string &path, const romtool::ReadSecrets &secrets, bool hashes, romtool::Report &report,
                  std::string *reason = nullptr) {
    std::string error;
    const std::unique_ptr<romtool::FileSource> source = romtool::FileSource::open(path, error);
    if (source && !romtool::inspect_source(*source, secrets, hashes, report, error)) {
        error = path + ": " + error;
    } else if (source) {
        error.clear();
    }
    if (!error.empty()) {
        complain(error);
        if (reason != nullptr) {
            *reason = error;
        }
        return false;
    }
    report.path = path;
    report.secrets_file = secrets.path.empty() ? ROMTOOL_DEFAULT_SECRETS : secrets.path;
    return true;
}

int cmd_info(const std::string &path, bool json, const std::string &secrets_option) {
    romtool::ReadSecrets secrets;
    romtool::Report report;
    if (!reading_secrets(secrets_option, secrets) || !inspect_path(path, secrets, true, report)) {
        return EXIT_FAULT;
    }
    if (json) {
        std::cout << romtool::report_json(report).dump(2) << "\n";
    } else {
        std::cout << romtool::report_text(report);
    }
    return 0;
}

int cmd_verify(const std::vector<std::string> &paths, bool json, const std::string &secrets_option) {
    romtool::ReadSecrets secrets;
    if (!reading_secrets(secrets_option, secrets)) {
        return EXIT_FAULT;
    }
    int status = 0;
    for (const std::string &path : paths) {
        romtool::Report report;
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
            j["name"] = read ? nlohmann::ordered_json(romtool::result_code_name(report.verify_code))
                             : nlohmann::ordered_json(nullptr);
            j["message"] = !read                     ? nlohmann::ordered_json(reason)
                           : report.verify_code == 0 ? nlohmann::ordered_json(nullptr)
                                                     : nlohmann::ordered_json(report.verify_message);
            j["warnings"] = report.warnings;
            std::cout << j.dump() << "\n";
            continue;
        }
        if (!read) {
            continue;
        }
        for (const std::string &warning : report.warnings) {
            std::cerr << path << ": warning: " << warning << "\n";
        }
        if (report.verify_code != 0) {
            std::cerr << path << ": " << romtool::result_code_name(report.verify_code) << " (" << report.verify_code
                      << "): " << report.verify_message << "\n";
        } else {
            std::cout << path << ": ok\n";
        }
    }
    return status;
}

// The preflight of each image on the described device: what the device's
// own validation decides there, and what the device then does.
int cmd_verify_on_device(const std::string &device_path, const std::vector<std::string> &paths, bool json, bool log) {
    romtool::DeviceDescription device;
    std::string error;
    if (!romtool::load_device(device_path, device, error)) {
        complain(error);
        return 2;
    }
    int status = 0;
    for (const std::string &path : paths) {
        std::unique_ptr<romtool::FileSource> source = romtool::FileSource::open(path, error);
        nlohmann::ordered_json result;
        if (!source) {
            result = {{"image", path}, {"device", device_path}, {"failure", error}};
        } else {
            result =
                romtool::run_preflight(device, path, source->descriptor(), source->size(), std::chrono::seconds(120));
        }
        status = std::max(status, romtool::preflight_status(result));
        if (!log) {
            result.erase("log");
        }
        if (json) {
            std::cout << result.dump() << "\n";
        } else {
            std::cout << romtool::preflight_text(result, log);
        }
    }
    return status;
}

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

int cmd_extract(const std::string &path, const std::string &folder, bool force, const std::string &secrets_option) {
    imagebuilder::CipherSecrets pack_secrets;
    std::string secrets_path;
    if (!packing_secrets(secrets_option, pack_secrets, secrets_path)) {
        return EXIT_FAULT;
    }
    const romtool::ReadSecrets read = secrets_option.empty() ? romtool::build_read_secrets()
                                                             : romtool::file_read_secrets(pack_secrets, secrets_option);
    std::string error;
    const std::unique_ptr<romtool::FileSource> source = romtool::FileSource::open(path, error);
    if (!source) {
        complain(error);
        return EXIT_FAULT;
    }
    // With the hashes: info.json is the info --json object.
    romtool::Report report;
    if (!romtool::inspect_source(*source, read, true, report, error)) {
        complain(path + ": " + error);
        return EXIT_FAULT;
    }
    report.path = path;
    report.secrets_file = secrets_path;
    if (report.verify_code != 0) {
        complain(path + ": " + romtool::result_code_name(report.verify_code) + " (" +
                 std::to_string(report.verify_code) + "): " + report.verify_message + "; nothing extracted");
        return EXIT_FAULT;
    }
    if (!ready_folder(folder, force, error)) {
        complain(error);
        return EXIT_FAULT;
    }
    for (const std::string &warning : report.warnings) {
        complain("warning: " + path + ": " + warning);
    }
    romtool::ExtractResult result;
    if (!romtool::extract_image(*source, report, read, pack_secrets, folder, result, error)) {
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
    std::cout << "extracted " << path << " into " << folder << ": " << report.partitions.size() << " partitions"
              << (result.reproduces ? ", manifest.toml packs back to the same image" : "") << "\n";
    return 0;
}

int cmd_diff(const std::string &path_a, const std::string &path_b, bool json, const std::string &secrets_option) {
    romtool::ReadSecrets secrets;
    romtool::Report a;
    romtool::Report b;
    if (path_a == "-" && path_b == "-") {
        complain("diff: standard input can be only one of the two images");
        return 2;
    }
    // Exit 1 means "they differ": trouble is 2.
    if (!reading_secrets(secrets_option, secrets) || !inspect_path(path_a, secrets, true, a) ||
        !inspect_path(path_b, secrets, true, b)) {
        return 2;
    }
    const romtool::DiffResult diff = romtool::diff_reports(a, b);
    if (json) {
        std::cout << romtool::diff_json(diff, a, b).dump(2) << "\n";
    } else {
        std::cout << romtool::diff_text(diff);
    }
    return diff.equal() ? 0 : 1;
}

int cmd_init(const std::string &output, bool force) {
    const std::string text = romtool::init_manifest_text();
    if (output.empty() || output == "-") {
        std::cout << text;
        return 0;
    }
    struct stat st;
    if (!force && ::lstat(output.c_str(), &st) == 0) {
        complain(output + ": exists already (--force replaces it)");
        return EXIT_FAULT;
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        complain(output + ": cannot be written: " + errno_text());
        return EXIT_FAULT;
    }
    std::cout << "wrote " << output << "\n";
    return 0;
}

// A decimal or 0x hexadecimal 32-bit number.
bool parse_word(const std::string &text, uint32_t &value) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno != 0 || v > UINT32_MAX) {
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

int cmd_load(const std::string &path, const std::string &state_text, bool force) {
    uint32_t state = 0;
    if (!state_text.empty() && !parse_word(state_text, state)) {
        complain("load: --state " + state_text + " is not a 32-bit number (decimal or 0x...)");
        return 2;
    }
    std::string error;
    // The upgrader's structural check first, with the secrets the device
    // was built with: an image it refuses is not handed to it.
    if (!force) {
        const std::unique_ptr<romtool::FileSource> source = romtool::FileSource::open(path, error);
        romtool::Report report;
        if (!source || !romtool::inspect_source(*source, romtool::build_read_secrets(), false, report, error)) {
            complain("load: " + (source ? path + ": " : std::string()) + error);
            return EXIT_FAULT;
        }
        if (report.verify_code != 0) {
            complain("load: " + path + ": " + romtool::result_code_name(report.verify_code) + " (" +
                     std::to_string(report.verify_code) + "): " + report.verify_message +
                     "; not loaded (--force loads it all the same)");
            return EXIT_FAULT;
        }
    }
    if (!producer::load_image_file(path.c_str(), state, &error)) {
        complain("load: " + error);
        return EXIT_FAULT;
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", state);
    std::cout << "loaded " << path << " into the shared image buffer, upgrader_state " << text << "\n";
    return 0;
}

int cmd_unload() {
    std::string error;
    if (!producer::unload(&error)) {
        complain("unload: " + error);
        return EXIT_FAULT;
    }
    std::cout << "removed the shared image buffer\n";
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"romtool: builds, shows and checks firmware images"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "romtool " ROMTOOL_VERSION);

    std::string secrets;
    const std::string secrets_help = "cipher secrets file (default: the build's, " ROMTOOL_DEFAULT_SECRETS ")";

    std::string manifest;
    std::string output;
    CLI::App *pack = app.add_subcommand("pack", "build an image from a TOML manifest");
    pack->add_option("manifest", manifest, "the manifest (TOML)")->required();
    pack->add_option("-o,--output", output, "the image to write")->required();
    pack->add_option("--secrets", secrets, secrets_help);
    bool allow_encrypted_upgrader = false;
    pack->add_flag("--allow-encrypted-upgrader", allow_encrypted_upgrader,
                   "pack an embedded upgrader with an encrypted prefix (a broken program: test images only)");

    std::string image;
    bool json = false;
    CLI::App *info = app.add_subcommand("info", "show the header, the partitions and every check of an image");
    info->add_option("image", image, "the image")->required();
    info->add_flag("--json", json, "machine-readable output");
    info->add_option("--secrets", secrets, secrets_help);

    std::vector<std::string> images;
    CLI::App *verify = app.add_subcommand("verify", "check images' structure; exit 1 when any fails");
    verify->add_option("images", images, "the images (- for standard input)")->required();
    verify->add_flag("--json", json, "one JSON object per image, one per line");
    verify->add_option("--secrets", secrets, secrets_help);
    std::string device;
    bool device_log = false;
    verify->add_option("--device", device,
                       "preflight: run the upgrader's own validation against the device this description gives");
    verify->add_flag("--log", device_log, "with --device: show the device's log lines of the validation");

    std::string folder;
    bool force = false;
    CLI::App *extract =
        app.add_subcommand("extract", "write every partition's data, the header fields and a manifest that packs back");
    extract->add_option("image", image, "the image (- for standard input)")->required();
    extract->add_option("-o,--output", folder, "the folder to write into (created when missing)")->required();
    extract->add_flag("--force", force, "write into a folder that is not empty");
    extract->add_option("--secrets", secrets, secrets_help);

    std::string image_b;
    CLI::App *diff = app.add_subcommand("diff", "the header fields and partitions that differ; exit 1 when any");
    diff->add_option("a", image, "the first image")->required();
    diff->add_option("b", image_b, "the second image")->required();
    diff->add_flag("--json", json, "machine-readable output");
    diff->add_option("--secrets", secrets, secrets_help);

    std::string init_output;
    CLI::App *init = app.add_subcommand("init", "write a commented manifest for a new image");
    init->add_option("manifest", init_output, "the file to write (default: standard output)");
    init->add_flag("--force", force, "replace an existing file");

    std::string state;
    CLI::App *load = app.add_subcommand("load", "put an image into the shared image buffer for the upgrader");
    load->add_option("image", image, "the image file")->required();
    load->add_option("--state", state, "upgrader_state, decimal or 0x... (default 0; 0xFFFFFFFE, 0xFFFFFFFF: failed)");
    load->add_flag("--force", force, "load an image that fails verify all the same");
    CLI::App *unload = app.add_subcommand("unload", "remove the shared image buffer");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }

    if (pack->parsed()) {
        return cmd_pack(manifest, output, secrets, allow_encrypted_upgrader);
    }
    if (info->parsed()) {
        return cmd_info(image, json, secrets);
    }
    if (extract->parsed()) {
        return cmd_extract(image, folder, force, secrets);
    }
    if (diff->parsed()) {
        return cmd_diff(image, image_b, json, secrets);
    }
    if (init->parsed()) {
        return cmd_init(init_output, force);
    }
    if (load->parsed()) {
        return cmd_load(image, state, force);
    }
    if (unload->parsed()) {
        return cmd_unload();
    }
    // Standard input is read once: a second "-" would be an empty image.
    if (std::count(images.begin(), images.end(), "-") > 1) {
        complain("verify: standard input (-) can be named only once");
        return 2;
    }
    if (!device.empty()) {
        if (!secrets.empty()) {
            complain("verify: --secrets does not apply with --device: the device uses the secrets it was built with");
            return 2;
        }
        return cmd_verify_on_device(device, images, json, device_log);
    }
    if (device_log) {
        complain("verify: --log applies only with --device");
        return 2;
    }
    return cmd_verify(images, json, secrets);
}
