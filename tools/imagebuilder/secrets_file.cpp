/*
 * Reads the cipher and scramble secrets from a small sectioned key=value text and derives the
 * values the image tools use. parse_secrets checks each line as it comes, stops at the first
 * error, and only after the last line checks that nothing is missing, inverts the table and cuts
 * the AES key out of key_text. read_secrets_file loads the file and puts its path in front of the
 * parser's message. Errors are returned in the result, not thrown.
 */
#include "tools/imagebuilder/secrets_file.h"

#include <fstream>
#include <iterator>

namespace imagebuilder {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

// The result is a view into the argument, so it must not outlive that text.
std::string_view strip(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes exactly 2 * out.size() hex digits.
template <size_t N>
bool decode_hex(std::string_view digits, std::array<uint8_t, N> &out) {
    // The length is checked first, so the indexing below stays in range. A bad digit later on
    // leaves out partly written; callers here then discard the whole result.
    if (digits.size() != 2 * N) {
        return false;
    }
    for (size_t i = 0; i < N; ++i) {
        const int high = hex_value(digits[2 * i]);
        const int low = hex_value(digits[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // For example "a7" gives 10 * 16 + 7 = 167.
        out[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

SecretsResult failure(std::string error) {
    // Starts from a new result, so none of the values parsed so far reach the caller along with an
    // error.
    SecretsResult result;
    result.error = std::move(error);
    return result;
}

std::string at_line(size_t line_no, std::string_view what) {
    return "line " + std::to_string(line_no) + ": " + std::string(what);
}

}  // namespace

SecretsResult parse_secrets(std::string_view text) {
    SecretsResult result;
    CipherSecrets &secrets = result.secrets;
    std::string section;
    bool seen_key_text = false;
    bool seen_iv = false;
    bool seen_table = false;

    size_t line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        ++line_no;
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        // For a last line without a newline this goes one past the end, which ends the loop.
        pos = end + 1;
        // Only the carriage return of a CRLF ending is dropped here. Other blanks stay in line,
        // because key_text is taken from it untrimmed.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::string_view stripped = strip(line);
        if (stripped.empty() || stripped.front() == '#' || stripped.front() == ';') {
            continue;
        }
        if (stripped.front() == '[' && stripped.back() == ']' && stripped.size() >= 2) {
            section = std::string(strip(stripped.substr(1, stripped.size() - 2)));
            if (section != "cipher" && section != "scramble") {
                return failure(at_line(line_no, "unknown section [" + section + "]"));
            }
            continue;
        }
        // Splits at the first '=', so a key_text may contain further ones.
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return failure(at_line(line_no, "expected key=value"));
        }
        const std::string name(strip(line.substr(0, equals)));
        const std::string_view value = line.substr(equals + 1);

        // Names count only within their section; a key before any section header has an empty
        // section and is reported as unknown.
        if (section == "cipher" && name == "key_text") {
            if (seen_key_text)
                return failure(at_line(line_no, "key_text given twice"));
            seen_key_text = true;
            // Blanks around the value count: a space after '=' makes a 32-character text 33 bytes
            // long and is rejected, where iv and table are stripped first.
            if (value.size() != SECRETS_KEY_TEXT_CHARS) {
                return failure(at_line(line_no, "key_text must be exactly 32 characters, it has " +
                                                    std::to_string(value.size()) + " bytes"));
            }
            for (char c : value) {
                const auto code = static_cast<unsigned char>(c);
                if (code < 0x20 || code > 0x7e) {
                    return failure(
                        at_line(line_no, "key_text must hold printable ASCII characters only (0x20 to 0x7e)"));
                }
            }
            secrets.key_text = std::string(value);
        } else if (section == "cipher" && name == "iv") {
            if (seen_iv)
                return failure(at_line(line_no, "iv given twice"));
            seen_iv = true;
            if (!decode_hex(strip(value), secrets.iv)) {
                return failure(at_line(line_no, "iv must be exactly 32 hexadecimal digits"));
            }
        } else if (section == "scramble" && name == "table") {
            if (seen_table)
                return failure(at_line(line_no, "table given twice"));
            seen_table = true;
            if (!decode_hex(strip(value), secrets.table)) {
                return failure(at_line(line_no, "table must be exactly 512 hexadecimal digits"));
            }
        } else {
            return failure(at_line(line_no, "unknown key '" + name + "' in section [" + section + "]"));
        }
    }
    // Section order is free, so absence can be judged only once the whole text is read.
    if (!seen_key_text)
        return failure("key_text is missing");
    if (!seen_iv)
        return failure("iv is missing");
    if (!seen_table)
        return failure("table is missing");

    // With 256 entries, no repeat means that every byte value occurs, so every slot of
    // inverse_table gets filled. For example table[3] = 9 gives inverse_table[9] = 3.
    std::array<bool, 256> seen{};
    for (size_t i = 0; i < secrets.table.size(); ++i) {
        const uint8_t value = secrets.table[i];
        if (seen[value]) {
            return failure("table is not a permutation of 0..255 (a byte value appears more than once)");
        }
        seen[value] = true;
        secrets.inverse_table[value] = static_cast<uint8_t>(i);
    }
    for (size_t i = 0; i < secrets.key.size(); ++i) {
        // The character codes themselves are the key bytes; unlike iv, they are not decoded as
        // hex.
        secrets.key[i] = static_cast<uint8_t>(secrets.key_text[SECRETS_KEY_OFFSET + i]);
    }
    result.ok = true;
    return result;
}

SecretsResult read_secrets_file(const std::string &path) {
    // Binary mode hands the bytes over unchanged; parse_secrets deals with line endings itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return failure("secrets file " + path + ": cannot be opened");
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file does not set bad(), so only a real read error is caught, before
    // a cut-off text could be parsed.
    if (in.bad()) {
        return failure("secrets file " + path + ": read error");
    }
    SecretsResult result = parse_secrets(text);
    if (!result.ok) {
        result.error = "secrets file " + path + ", " + result.error;
    }
    return result;
}

}  // namespace imagebuilder
