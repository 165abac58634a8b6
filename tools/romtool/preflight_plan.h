// The partition plan of the preflight's result: what became of each
// partition of the image, in words, from the validation's record.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "env/env_table.h"
#include "image/validation.h"

namespace romtool::preflight_detail {

// The installed version under `key` in the dump, or with `ini_too` in the
// version file; "" when there is none.
std::string installed_version(const EnvTable &env, const std::string &key, bool ini_too);

// What became of each partition of the image, as the validation recorded it.
nlohmann::ordered_json partition_plan(const ValidationResult &v);

// "0x1f": a number as the texts show offsets and sizes.
std::string hex_text(uint64_t value);

}  // namespace romtool::preflight_detail
