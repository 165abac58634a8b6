/*
 * Parses with one strtoull call and stores the result only after every check passes.
 */
#include "sim/args/parse_number.h"

#include <cerrno>
#include <cstdlib>

namespace sim_args {

bool parse_number(const char *text, uint64_t max, uint64_t *value) {
    if (!text || !*text || *text == '-' || *text == '+' || *text == ' ')
        return false;
    errno = 0;
    char *end = nullptr;
    // The base is picked here because strtoull's base 0 would read 010 as octal 8.
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? text + 2 : text;
    const unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || end == digits || v > max)
        return false;
    *value = v;
    return true;
}

}  // namespace sim_args
