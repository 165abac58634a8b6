// The device's writer on the model of the described chip, as the
// preflight reports it: its progress, and per partition what the chip saw.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "flash/flash_writer.h"
#include "image/validation.h"
#include "tools/romtool/nand_model.h"

namespace romtool::preflight_detail {

// Where the writer's progress goes in the preflight: the last value and
// how many were reported.
class ProgressRecorder : public FlashProgress {
public:
    int SetUpgradingProgressBar(int progress) override {
        last = progress;
        ++reports;
        return 0;
    }
    int last = -1;
    int reports = 0;
};

// The writing as the model of the chip saw it: per partition the writer
// was given, the object "flash"; the failed partition's text in `why`.
struct Writing {
    // Per partition of the image, null when not to be written.
    nlohmann::ordered_json flash = nlohmann::ordered_json::array();
    std::string why;
};

// `burned`: the writer's result, none when it did not run.
Writing writing_of(const NandModel &nand, const ValidationResult &v, std::optional<int> burned);

}  // namespace romtool::preflight_detail
