// Test helper: the log lines of one test, received on the sandbox's
// /dev/log, with the logger's prefix removed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "tests/harness/harness.h"

namespace harness {

// The log lines of one test. A fresh receiver per test; the process logger
// is opened once and reconnects to whichever receiver is bound.
class LogCapture {
public:
    // Only one capture may be alive at a time: the logger stays connected to
    // the receiver it last reached while that one lives.
    LogCapture() : receiver_(std::make_unique<harness::SyslogReceiver>()) { log_open("upgrader", LOG_LEVEL_DEBUG); }

    // Forgets the lines so far: a fresh receiver, to which the logger
    // reconnects once the old one is gone.
    void restart() {
        receiver_.reset();
        receiver_ = std::make_unique<harness::SyslogReceiver>();
    }

    struct Line {
        int level;
        std::string text;  // after the logger's prefix, trailing newlines removed
        std::string raw;   // the whole datagram
    };

    // Lines are compared without trailing newlines, which the receiver drops.
    static std::string strip_newline(std::string_view text) {
        while (!text.empty() && text.back() == '\n') {
            text.remove_suffix(1);
        }
        return std::string(text);
    }

    // Every line so far. A marker line logged last and waited for makes
    // sure every earlier line has been received.
    const std::vector<Line> &lines() {
        const std::string marker = "-- log capture mark " + std::to_string(++marks_) + " --";
        log_emergency("%s", marker.c_str());
        EXPECT_TRUE(receiver_->wait_for(marker, std::chrono::seconds(10)).has_value()) << "log marker lost";
        lines_.clear();
        for (const harness::SyslogLine &line : receiver_->collect(std::chrono::milliseconds(0))) {
            if (line.message.find("-- log capture mark ") != std::string::npos) {
                continue;
            }
            std::string text = line.message;
            const size_t colon = text.find(": ");
            if (colon != std::string::npos) {
                text.erase(0, colon + 2);
            }
            lines_.push_back({line.level(), strip_newline(text), line.raw});
        }
        return lines_;
    }

    // Lines of `level` reading exactly `text`.
    int count(int level, std::string_view text) {
        const std::string wanted = strip_newline(text);
        int found = 0;
        for (const Line &line : lines()) {
            found += line.level == level && line.text == wanted;
        }
        return found;
    }
    bool has(int level, std::string_view text) { return count(level, text) > 0; }
    // Lines at any level containing `needle`.
    int mentions(std::string_view needle) {
        const std::string wanted = strip_newline(needle);
        int found = 0;
        for (const Line &line : lines()) {
            found += line.text.find(wanted) != std::string::npos;
        }
        return found;
    }
    // Index of the first line containing `needle` at or after `from`; -1 when none.
    int find(std::string_view needle, int from = 0) {
        const std::string wanted = strip_newline(needle);
        const std::vector<Line> &all = lines();
        for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < all.size(); ++i) {
            if (all[i].text.find(wanted) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    // Lines at error level (without their trailing newlines).
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const Line &line : lines()) {
            if (line.level == LOG_LEVEL_ERROR) {
                out.push_back(line.text);
            }
        }
        return out;
    }
    std::string dump() {
        std::string out;
        for (const Line &line : lines()) {
            out += "<" + std::to_string(line.level) + "> " + line.text + "\n";
        }
        return out;
    }

private:
    std::unique_ptr<harness::SyslogReceiver> receiver_;
    std::vector<Line> lines_;
    int marks_ = 0;
};

}  // namespace harness
