// The hardware and MCU version probes, read from the SoC driver's entries.
#include "env/probes.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/logger.h"
#include "sys/platform/platform.h"
#include "sys/shell.h"

namespace {

constexpr int HW_TEXT_SIZE = 32;
constexpr int MCU_TEXT_SIZE = 24;
constexpr int ENTRY_PATH_SIZE = 512;

// The path of one SoC entry; false when it does not fit.
bool soc_entry_path(const char *entry, char *path, size_t size) {
    const int length = std::snprintf(path, size, "%s/%s", current_platform().soc_entry_dir(), entry);
    return length > 0 && static_cast<size_t>(length) < size;
}

// Reads "%d.%d.%d.%d.%d.%d.%d.%d" and stores the low 8 bits of each number
// into the bytes in order, up to the first mismatch. Numbers saturate at the
// 32-bit range as the device's C library does, also where long is wider.
void parse_hw_text(const char *text, uint8_t *hw_version) {
    long numbers[HW_VERSION_BYTES] = {};
    const int read = std::sscanf(text, "%ld.%ld.%ld.%ld.%ld.%ld.%ld.%ld", &numbers[0], &numbers[1], &numbers[2],
                                 &numbers[3], &numbers[4], &numbers[5], &numbers[6], &numbers[7]);
    for (int i = 0; i < read && i < HW_VERSION_BYTES; ++i) {
        long number = numbers[i];
        if (number > INT32_MAX) {
            number = INT32_MAX;
        } else if (number < INT32_MIN) {
            number = INT32_MIN;
        }
        hw_version[i] = static_cast<uint8_t>(static_cast<unsigned long>(number) & 0xFFu);
    }
}

}  // namespace

int get_hw_version(uint8_t *hw_version) {
    if (hw_version == nullptr) {
        return 0;
    }
    char line[POPEN_LINE_SIZE] = {};
    char command[ENTRY_PATH_SIZE + 8];
    char path[ENTRY_PATH_SIZE];
    bool have_line = false;
    if (soc_entry_path("hwid", path, sizeof path)) {
        std::snprintf(command, sizeof command, "cat %s", path);
        have_line = popen_read_line(command, line) == 0;
    }

    char text[HW_TEXT_SIZE];
    const char *equals = have_line && std::strstr(line, "version") != nullptr ? std::strchr(line, '=') : nullptr;
    if (equals != nullptr) {
        // Longer results are cut to the buffer.
        if (std::snprintf(text, sizeof text, "%d.0.0.%s.0.0.0.0", DEVICE_IDENTIFIER, equals + 1) < 0) {
            text[0] = '\0';
        }
    } else {
        std::snprintf(text, sizeof text, "%d.0.0.0.0.0.0.0", DEVICE_IDENTIFIER);
    }
    parse_hw_text(text, hw_version);

    log_info("hw_version: %d.%d.%d.%d.%d.%d.%d.%d\n", hw_version[0], hw_version[1], hw_version[2], hw_version[3],
             hw_version[4], hw_version[5], hw_version[6], hw_version[7]);
    return 0;
}

int get_mcu_type(int *mcu_type) {
    char path[ENTRY_PATH_SIZE];
    if (!soc_entry_path("mcu_ver", path, sizeof path)) {
        log_error("open %s error\n", path);
        return -1;
    }
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) {
        log_error("open %s error\n", path);
        return -1;
    }
    char text[MCU_TEXT_SIZE] = {};
    if (::read(fd, text, sizeof text) < 0) {
        text[0] = '\0';
    }
    ::close(fd);
    text[MCU_TEXT_SIZE - 1] = '\0';
    log_error("mcu_ver=%s", text);

    // strtol with the device's 32-bit long: clamp where long is wider.
    long number = std::strtol(text, nullptr, 10);
    if (number > INT32_MAX) {
        number = INT32_MAX;
    } else if (number < INT32_MIN) {
        number = INT32_MIN;
    }
    const int32_t version = static_cast<int32_t>(number);
    log_error("nVersion=%d %x", version, static_cast<unsigned int>(version));
    if (mcu_type != nullptr) {
        *mcu_type = static_cast<int>((static_cast<uint32_t>(version) >> 16) & 0xFFu);
    }
    return 0;
}
