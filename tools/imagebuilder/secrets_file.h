// Reader of the build's secrets file for host tools and tests:
//
//   [cipher]
//   key_text=<32 printable ASCII characters; the key is characters 8 to 23>
//   iv=<32 hexadecimal digits>
//   [scramble]
//   table=<512 hexadecimal digits: byte i is replaced by table[i]>
//
// The same rules as the configure step's (cmake/Secrets.cmake): blank lines
// and lines starting with '#' or ';' are ignored; the key_text value is
// every character after the '=' (only a line's trailing CR is dropped); iv
// and table may be surrounded by blanks; each key once, in its section; the
// table a permutation of 0..255. Error texts never contain the key text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace imagebuilder {

constexpr size_t SECRETS_KEY_TEXT_CHARS = 32;
constexpr size_t SECRETS_KEY_OFFSET = 8;

struct CipherSecrets {
    std::string key_text;           // the 32 characters
    std::array<uint8_t, 16> key{};  // key_text[8..23]
    std::array<uint8_t, 16> iv{};
    std::array<uint8_t, 256> table{};          // the upgrader's: stored byte b reads table[b]
    std::array<uint8_t, 256> inverse_table{};  // the image producer's: inverse_table[table[b]] == b
};

struct SecretsResult {
    bool ok = false;
    std::string error;  // set when !ok
    CipherSecrets secrets;
};

SecretsResult parse_secrets(std::string_view text);
SecretsResult read_secrets_file(const std::string &path);

}  // namespace imagebuilder
