// Test helper: the log lines of one test, received on /dev/log.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "tests/harness/harness.h"

namespace env_test {

// Binds a fresh receiver for each test; the process logger is opened once
// (later calls change nothing) and reconnects to whichever receiver is bound.
class LogCapture {
public:
    LogCapture() : receiver_(std::make_unique<harness::SyslogReceiver>()) { log_open("upgrader", LOG_LEVEL_DEBUG); }

    // The text after the logger's prefix, one trailing newline removed.
    static std::string body(const harness::SyslogLine &line) {
        std::string text = line.message;
        const size_t colon = text.find(": ");
        if (colon != std::string::npos) {
            text.erase(0, colon + 2);
        }
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }

    // How many lines of `level` read exactly `text` (without its newline).
    int count(int level, std::string_view text) {
        int found = 0;
        for (const harness::SyslogLine &line : receiver_->collect()) {
            if (line.level() == level && body(line) == text) {
                ++found;
            }
        }
        return found;
    }
    bool has(int level, std::string_view text) { return count(level, text) > 0; }

    // Whether any line contains `needle`, at any level.
    bool mentions(std::string_view needle) {
        for (const harness::SyslogLine &line : receiver_->collect()) {
            if (line.message.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::unique_ptr<harness::SyslogReceiver> receiver_;
};

}  // namespace env_test
