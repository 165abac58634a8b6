// For tests of the stand-ins: a program started in the sandbox (its output
// on a pipe, or on a pseudo-terminal) and stopped with a signal, and the
// JSON lines of its record read back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/harness.h"

namespace stand_in {

// One record line: every key with its value as text ("null" kept as nullopt).
struct Record {
    std::map<std::string, std::optional<std::string>> values;

    bool has(const std::string &key) const { return values.count(key) != 0; }
    std::optional<long long> integer(const std::string &key) const {
        auto it = values.find(key);
        if (it == values.end() || !it->second)
            return std::nullopt;
        return std::stoll(*it->second);
    }
    // The time stamp without its quotes ("2026-12-23T16:49:32.092659Z"), or "".
    std::string time() const {
        auto it = values.find("time");
        if (it == values.end() || !it->second || it->second->size() < 2)
            return "";
        return it->second->substr(1, it->second->size() - 2);
    }
};

// Parses the flat objects the stand-ins write: {"key":number|"text"|null,...}
// (texts without commas or escapes).
// A line of any other shape gives an empty record.
inline Record parse_record(const std::string &line) {
    Record r;
    if (line.size() < 2 || line.front() != '{' || line.back() != '}')
        return r;
    std::string body = line.substr(1, line.size() - 2);
    size_t pos = 0;
    while (pos < body.size()) {
        size_t comma = body.find(',', pos);
        std::string item = body.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t colon = item.find(':');
        if (colon == std::string::npos || colon < 2 || item.front() != '"' || item[colon - 1] != '"')
            return Record{};
        std::string key = item.substr(1, colon - 2);
        std::string value = item.substr(colon + 1);
        if (value == "null")
            r.values[key] = std::nullopt;
        else
            r.values[key] = value;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return r;
}

// True for the record's form of time: UTC with microseconds.
inline bool is_record_time(const std::string &t) {
    return std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"));
}

inline std::vector<std::string> read_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Where a Program's standard output and error go.
enum class Output { Pipe, Terminal };

class Program {
public:
    explicit Program(const std::vector<std::string> &argv, Output output = Output::Pipe) {
        if (output == Output::Pipe)
            pid_ = harness::start_program(argv, &out_fd_);
        else
            start_on_terminal(argv);
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0)
            close(out_fd_);
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // Reads its output until `needle` appears (true) or `timeout` passes.
    bool wait_for_output(const std::string &needle, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (output_.find(needle) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
                return false;
        }
        return true;
    }
    // Sends `sig` and waits for the end; the wait status.
    int stop(int sig = SIGTERM) {
        int status = -1;
        if (pid_ <= 0)
            return status;
        kill(pid_, sig);
        while (read_some(30000)) {}
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    const std::string &output() const { return output_; }
    // The reading end of its output (a pipe's, or the terminal's master).
    int output_fd() const { return out_fd_; }

private:
    // The program's standard output and error are the slave of a new
    // pseudo-terminal in raw mode (the bytes read from the master are the
    // bytes written, no "\r" added). The runner hands the program this
    // process's own standard output and error: they are the terminal for the
    // instant of the start.
    void start_on_terminal(const std::vector<std::string> &argv) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            if (master >= 0)
                close(master);
            return;
        }
        const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (slave < 0 || tcgetattr(slave, &mode) != 0) {
            ADD_FAILURE() << "pseudo-terminal slave cannot be opened";
            close(master);
            if (slave >= 0)
                close(slave);
            return;
        }
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
        std::fflush(stdout);
        std::fflush(stderr);
        const int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 3);
        const int saved_err = fcntl(2, F_DUPFD_CLOEXEC, 3);
        dup2(slave, 1);
        dup2(slave, 2);
        pid_ = harness::start_program(argv);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
        close(slave);
        out_fd_ = master;
    }
    bool read_some(int timeout_ms) {
        pollfd pfd{out_fd_, POLLIN, 0};
        if (out_fd_ < 0 || poll(&pfd, 1, timeout_ms) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0)
            return false;
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }
    int pid_ = -1;
    int out_fd_ = -1;
    std::string output_;
};

}  // namespace stand_in
