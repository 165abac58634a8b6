// Fuzz target: the key-value reader. ini_find_key runs on the input as a
// NUL-terminated text with a few fixed section and key names, and its
// positions are checked against the grammar; ini_get_value reads the same
// bytes back from a file and must give the value those positions name.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "env/ini.h"

namespace {

const char *const kSections[] = {"Version", "LOGSERVER", ""};
const char *const kKeys[] = {"RomVersion", "Mtd3Version", "enable", "mac", ""};

char g_path[64];
int g_fd = -1;

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

std::string trimmed(const char *begin, size_t length) {
    std::string text(begin, length);
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

void remove_file() {
    if (g_path[0] != '\0') {
        unlink(g_path);
    }
}

// The input through a file, as the device reads its files.
bool write_file(const uint8_t *data, size_t size) {
    if (g_fd < 0 || ftruncate(g_fd, 0) != 0 || lseek(g_fd, 0, SEEK_SET) != 0) {
        return false;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(g_fd, data + done, size - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *dir = std::getenv("TMPDIR");
    std::snprintf(g_path, sizeof g_path, "%s/fuzz_ini.XXXXXX", dir != nullptr && std::strlen(dir) < 40 ? dir : "/tmp");
    g_fd = mkstemp(g_path);
    if (g_fd < 0) {
        g_path[0] = '\0';
    } else {
        std::atexit(remove_file);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The device reads at most INI_TEXT_MAX bytes of a file.
    if (size > static_cast<size_t>(INI_TEXT_MAX)) {
        return 0;
    }
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size > 0) {
        std::memcpy(text.get(), data, size);
    }
    text[size] = '\0';
    const size_t length = std::strlen(text.get());

    for (const char *section : kSections) {
        for (const char *key : kKeys) {
            int pos[6];
            const int found =
                ini_find_key(section, key, text.get(), &pos[0], &pos[1], &pos[2], &pos[3], &pos[4], &pos[5]);
            const auto [section_start, body_start, key_start, key_end, value_start, value_end] = pos;
            if (!found) {
                for (int p : pos) {
                    check(p == -1);
                }
            } else {
                check(found == 1);
                check(section_start >= 1 && text[section_start - 1] == '[');
                check(section_start == 1 || is_line_end(text[section_start - 2]));
                check(body_start > section_start && key_start >= body_start);
                check(key_end >= key_start && text[key_end + 1] == '=' && value_start == key_end + 2);
                check(value_end >= value_start && static_cast<size_t>(value_end) <= length);
                check(text[value_end] == '\0' || is_line_end(text[value_end]));
                for (int i = value_start; i < value_end; ++i) {
                    check(!is_line_end(text[i]));
                }
                check(text[key_start] != ';');
                check(trimmed(text.get() + key_start, static_cast<size_t>(key_end + 1 - key_start)) == key);
            }
        }
    }

    // The file route costs a 160 KiB buffer and a file per call, ten times
    // the search itself: it runs for one input in eight (chosen by length,
    // so that a rerun does the same), with one section, key and size.
    if (size % 8 == 0 && write_file(data, size)) {
        const size_t pick = size / 8;
        const char *section = kSections[pick % 3];
        const char *key = kKeys[(pick / 3) % 5];
        const int out_size = (pick / 15) % 2 == 0 ? 100 : 4;
        int value_start = -1;
        int value_end = -1;
        const int found =
            ini_find_key(section, key, text.get(), nullptr, nullptr, nullptr, nullptr, &value_start, &value_end);
        char out[100];
        std::memset(out, '#', sizeof out);
        const int got = ini_get_value(section, key, out, out_size, "dflt", g_path);
        check(got == found);
        check(std::memchr(out, '\0', static_cast<size_t>(out_size)) != nullptr);
        if (found) {
            // Cut to the buffer first, then trimmed.
            const size_t cut =
                std::min<size_t>(static_cast<size_t>(value_end - value_start), static_cast<size_t>(out_size - 1));
            check(trimmed(text.get() + value_start, cut) == out);
        } else {
            check(std::string(out) == std::string("dflt").substr(0, static_cast<size_t>(out_size - 1)));
        }
    }

    // str_trim on the text itself.
    std::string copy(text.get(), length);
    str_trim(copy.data());
    check(std::string(copy.c_str()) == trimmed(text.get(), length));
    return 0;
}
