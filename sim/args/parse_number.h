// The stand-ins' command-line numbers.
#pragma once

#include <cstdint>

namespace sim_args {

// A whole decimal or 0x hexadecimal number no larger than `max`; false, and
// `*value` untouched, for anything else.
bool parse_number(const char *text, uint64_t max, uint64_t *value);

}  // namespace sim_args
