// Sectioned key-value reader. The text is searched with indexes into one
// NUL-terminated buffer; a NUL read from the file ends the text like the
// terminator does.
#include "env/ini.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Looks up a single value by loading the file into memory and scanning the text with plain
// indexes; no table of keys is built and nothing is kept between calls. ini_get_value allocates
// the buffer, has ini_load_text fill it and ini_find_key locate the key, then cuts, copies and
// trims the value or falls back to the default. ini_find_key reports positions only and works on
// any terminated text. The scans carry no length, so they depend on the terminator that
// ini_load_text writes.
bool is_line_end(char c) { return c == '\n' || c == '\r'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The C locale's whitespace class.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// True when text[begin, end), trimmed of blanks at both ends, equals `word`.
bool trimmed_equals(const char *text, int begin, int end, const char *word) {
    // A range of blanks only shrinks to length 0 and then equals just the empty word.
    while (begin < end && is_blank(text[begin])) {
        ++begin;
    }
    while (end > begin && is_blank(text[end - 1])) {
        --end;
    }
    const size_t length = static_cast<size_t>(end - begin);
    return std::strlen(word) == length && std::memcmp(text + begin, word, length) == 0;
}

// Callers pass null for positions they do not need, as ini_get_value does for four of the six.
void set_position(int *position, int value) {
    if (position != nullptr) {
        *position = value;
    }
}

// Copies the default (cut to the buffer) and zero-fills the rest; a null
// default leaves the buffer as it was.
void apply_default(char *out, int out_size, const char *default_value) {
    if (default_value == nullptr) {
        return;
    }
    // Needs out_size of at least 1, which ini_get_value checks before it calls this.
    std::memset(out, 0, static_cast<size_t>(out_size));
    str_copy_n(out, default_value, out_size - 1);
}

}  // namespace

char *str_trim(char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    const char *start = text;
    while (is_blank(*start)) {
        ++start;
    }
    size_t length = std::strlen(start);
    while (length > 0 && is_blank(start[length - 1])) {
        --length;
    }
    // Source and destination overlap when leading blanks were skipped, so memcpy would not do.
    std::memmove(text, start, length);
    text[length] = '\0';
    return text;
}

char *str_copy_n(char *destination, const char *source, int n) {
    if (destination == nullptr) {
        return nullptr;
    }
    // A null source or an n of 0 or less gives an empty string. The destination needs n + 1 bytes,
    // because the terminator is written behind the n characters.
    size_t length = 0;
    if (source != nullptr && n > 0) {
        length = strnlen(source, static_cast<size_t>(n));
        std::memcpy(destination, source, length);
    }
    destination[length] = '\0';
    return destination;
}

int ini_load_text(const char *path, char *buffer, int *length) {
    if (length != nullptr) {
        *length = 0;
    }
    if (path == nullptr || buffer == nullptr) {
        return 0;
    }
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        return 0;
    }
    size_t stored = 0;
    // fread may return less than asked, so reading goes on until it returns 0 or the limit is
    // reached; the rest of a longer file is silently ignored.
    while (stored < static_cast<size_t>(INI_TEXT_MAX)) {
        const size_t got = std::fread(buffer + stored, 1, static_cast<size_t>(INI_TEXT_MAX) - stored, file);
        if (got == 0) {
            break;
        }
        stored += got;
    }
    std::fclose(file);
    buffer[stored] = '\0';
    if (length != nullptr) {
        *length = static_cast<int>(stored);
    }
    return 1;
}

int ini_find_key(const char *section, const char *key, const char *text, int *section_start, int *body_start,
                 int *key_start, int *key_end, int *value_start, int *value_end) {
    if (section == nullptr || key == nullptr || text == nullptr) {
        return 0;
    }
    int *const positions[] = {section_start, body_start, key_start, key_end, value_start, value_end};
    // From here on a miss leaves -1 in the outputs, while the null check above returns without
    // touching them.
    for (int *position : positions) {
        set_position(position, -1);
    }

    int scan = 0;
    for (;;) {
        // A header opens the text or directly follows a line end.
        while (text[scan] != '\0' && !(text[scan] == '[' && (scan == 0 || is_line_end(text[scan - 1])))) {
            ++scan;
        }
        if (text[scan] == '\0') {
            return 0;
        }
        const int name_start = scan + 1;
        int name_end = name_start;
        while (text[name_end] != '\0' && text[name_end] != ']') {
            ++name_end;
        }
        if (text[name_end] == '\0') {
            return 0;  // the name takes the rest of the text
        }
        if (!trimmed_equals(text, name_start, name_end, section)) {
            // Going on from the ']' means that a '[' inside the skipped name is never taken for a
            // header.
            scan = name_end;
            continue;
        }

        // This skips line ends too, so the first key may follow on the header line or after empty
        // lines. It also drops the first line's indentation, which later lines keep.
        int line = name_end + 1;
        while (is_space(text[line])) {
            ++line;
        }
        const int body = line;
        for (;;) {
            if (text[line] == '[' && line > 0 && is_line_end(text[line - 1])) {
                break;  // the next header; later sections of this name count too
            }
            if (text[line] == '\0') {
                return 0;
            }
            int line_end = line;
            while (text[line_end] != '\0' && !is_line_end(text[line_end])) {
                ++line_end;
            }
            // A line starting with ';' is a comment. One starting with '=' has no key, so the
            // search for '=' can begin one character further on.
            if (text[line] != ';' && text[line] != '=') {
                int equals = line + 1;
                while (equals < line_end && text[equals] != '=') {
                    ++equals;
                }
                if (equals < line_end && trimmed_equals(text, line, equals, key)) {
                    set_position(section_start, name_start);
                    set_position(body_start, body);
                    set_position(key_start, line);
                    set_position(key_end, equals - 1);
                    set_position(value_start, equals + 1);
                    set_position(value_end, line_end);
                    return 1;
                }
            }
            if (text[line_end] == '\0') {
                return 0;
            }
            // With "\r\n" this lands on the '\n', which then passes as an empty line.
            line = line_end + 1;
        }
        // `line` is at the next header's '[', where the outer search picks it up again.
        scan = line;
    }
}

int ini_get_value(const char *section, const char *key, char *out, int out_size, const char *default_value,
                  const char *path) {
    if (section == nullptr || key == nullptr || out == nullptr || path == nullptr || out_size < 1) {
        return 0;
    }
    // 160 KiB: too large for the stack of a small device thread.
    char *text = static_cast<char *>(std::calloc(static_cast<size_t>(INI_TEXT_MAX) + 1, 1));
    if (text == nullptr) {
        apply_default(out, out_size, default_value);
        return 0;
    }
    int found = 0;
    int length = 0;
    int value_start = -1;
    int value_end = -1;
    if (ini_load_text(path, text, &length) &&
        ini_find_key(section, key, text, nullptr, nullptr, nullptr, nullptr, &value_start, &value_end)) {
        int value_length = value_end - value_start;
        if (value_length >= out_size) {
            // With out_size 100 a value of 150 characters keeps its first 99; the zero fill below
            // supplies the terminator.
            value_length = out_size - 1;  // cut first, trim after
        }
        std::memset(out, 0, static_cast<size_t>(out_size));
        std::memcpy(out, text + value_start, static_cast<size_t>(value_length));
        str_trim(out);
        found = 1;
    } else {
        apply_default(out, out_size, default_value);
    }
    std::free(text);
    return found;
}
