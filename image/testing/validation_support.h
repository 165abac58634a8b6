// Test helpers of the validation and partition plan: the device state in the sandbox (environment dump, version file,
// shell tools, block devices, SoC entries behind a fake platform) and image helpers.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "env/env_table.h"
#include "log/logger.h"
#include "sys/platform/platform.h"
#include "tests/harness/harness.h"
#include "tests/harness/log_capture.h"
#include "tools/imagebuilder/image_builder.h"
#include "tools/imagebuilder/scramble.h"
#include "tools/imagebuilder/secrets_file.h"

namespace validation_test {

using imagebuilder::Bytes;

// SoC entries in a directory of the sandbox.
class FakePlatform : public Platform {
public:
    const char *soc_entry_dir() const override { return "/tmp/soc"; }
    const char *soc_device_path() const override { return "/tmp/soc/akmisc"; }
    int soc_ioctl(int, unsigned long, void *) override { return -1; }
    void sync() override {}
    int reboot(int) override { return -1; }
};

inline bool path_present(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline void remove_path(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// The device as the validation sees it: every flash partition 0..13 with a
// 1 MiB range in the environment dump and a block device, the shell tools,
// board version 3 and an MCU of type 0; no installed versions.
class DeviceState {
public:
    static constexpr uint32_t kPartitionBytes = 0x100000;

    DeviceState() {
        install_platform(&platform_);
        for (const char *path : {"/tmp/upgrader_tool", "/config/config_modify", "/tmp/corvelle_env_file",
                                 "/app/version.conf", "/tmp/bin", "/tmp/soc", "/tmp/link_target"}) {
            remove_path(path);
        }
        harness::make_dirs("/tmp/bin");
        harness::make_dirs("/config");
        for (const char *tool : {"cat"}) {
            tool_link(tool, true);
        }
        std::string env;
        for (int n = 0; n < 14; ++n) {
            env += "mtd" + std::to_string(n) + " " + hex(n * kPartitionBytes) + "," + hex((n + 1) * kPartitionBytes) +
                   "\n";
            set_block_device(n, true);
        }
        set_env(env);
        set_soc_entry("hwid", "version=3\n");
        set_soc_entry("mcu_ver", "0\n");
    }
    ~DeviceState() { install_platform(nullptr); }
    DeviceState(const DeviceState &) = delete;
    DeviceState &operator=(const DeviceState &) = delete;

    static std::string hex(uint64_t value) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
        return text;
    }

    void set_env(const std::string &text) { harness::write_file("/tmp/env.conf", text); }
    void set_versions(const std::string &text) { harness::write_file("/app/version.conf", text); }
    void set_soc_entry(const std::string &name, const std::string &text) {
        harness::write_file("/tmp/soc/" + name, text);
    }
    void remove_soc_entry(const std::string &name) { remove_path("/tmp/soc/" + name); }
    void set_block_device(int n, bool present) {
        const std::string path = "/dev/mtdblock" + std::to_string(n);
        if (present) {
            harness::write_file(path, "");
        } else {
            remove_path(path);
        }
    }
    void tool_link(const std::string &tool, bool present) {
        const std::string link = "/tmp/bin/" + tool;
        remove_path(link);
        if (present) {
            ASSERT_EQ(symlink(("/bin/" + tool).c_str(), link.c_str()), 0) << link;
        }
    }

private:
    FakePlatform platform_;
};

// The build's cipher secrets, read from the file the build was configured with.
inline const imagebuilder::CipherSecrets &secrets() {
    static const imagebuilder::SecretsResult result = imagebuilder::read_secrets_file(UPGRADER_SECRETS_FILE_PATH);
    EXPECT_TRUE(result.ok) << result.error;
    return result.secrets;
}

// The two forms of the ROM header: plain (S below 128, here 124: a 136-byte
// header) and scrambled (S = 128, the current form).
enum class Form { Plain, Scrambled };
inline constexpr Form kForms[] = {Form::Plain, Form::Scrambled};
inline const char *form_name(Form form) { return form == Form::Plain ? "Plain" : "Scrambled"; }

// An empty builder of the given form; `encrypt` encrypts the partitions'
// prefixes and sets encrypt_type 1.
inline imagebuilder::ImageBuilder form_builder(Form form, bool encrypt = false) {
    imagebuilder::ImageBuilder b;
    b.header.rom_header_size = form == Form::Plain ? 124 : 128;
    imagebuilder::add_cipher_steps(b, secrets(), form == Form::Scrambled, encrypt);
    return b;
}

// A word of an image in host order.
inline uint32_t word(const Bytes &image, uint64_t offset) { return imagebuilder::get_word(image, offset); }

// An exact-size heap copy, so that any read past the end is an overread
// that AddressSanitizer reports.
class ExactImage {
public:
    explicit ExactImage(const Bytes &bytes, size_t length) : size_(length), data_(new uint8_t[length]) {
        std::memcpy(data_.get(), bytes.data(), length < bytes.size() ? length : bytes.size());
    }
    explicit ExactImage(const Bytes &bytes) : ExactImage(bytes, bytes.size()) {}
    const uint8_t *data() const { return data_.get(); }
    size_t size() const { return size_; }

private:
    size_t size_;
    std::unique_ptr<uint8_t[]> data_;
};

// Lowers the file size limit for the process (and the tools it starts), so
// that a write stops short; restored at the end of the scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    sighandler_t old_handler_;
};

}  // namespace validation_test
