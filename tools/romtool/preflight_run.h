// What the run would do on the described device, in the preflight's
// sandbox: the steps before the validation, the validation with its
// partition plan, the second stop, the hand-off and the writing.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "tools/romtool/device.h"

namespace romtool::preflight_detail {

// Runs in the sandbox: the device's files, the steps before the
// validation, the validation and the hand-off rule.
nlohmann::ordered_json validate_on_device(const DeviceDescription &d, int image_fd, uint64_t image_size);

}  // namespace romtool::preflight_detail
