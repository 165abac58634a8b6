// The test harness: every test program's main() moves the process into
// private namespaces (mount, IPC, network, PID, UTS) with a private root whose
// /tmp, /app, /data, /config, /var, /run and /dev are fresh tmpfs, before any
// test runs. This header offers what tests need inside that sandbox.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// True once main() has entered the sandbox and verified that its PID
// namespace is not the one the program was started in.
bool in_private_pid_namespace();

// One datagram received on /dev/log.
struct SyslogLine {
    int priority = -1;     // the <N> of the datagram: facility * 8 + level
    std::string message;   // the text after the syslog header and tag, e.g. "upgrader pid7,tid7,l3: ..."
    std::string raw;       // the whole datagram
    int level() const { return priority & 7; }
};

// A syslog daemon stand-in bound at /dev/log for its lifetime. Create it
// before the code under test opens syslog.
class SyslogReceiver {
public:
    SyslogReceiver();
    ~SyslogReceiver();
    SyslogReceiver(const SyslogReceiver &) = delete;
    SyslogReceiver &operator=(const SyslogReceiver &) = delete;

    // Every line received so far plus those arriving until `quiet` passes
    // without a new one.
    std::vector<SyslogLine> collect(std::chrono::milliseconds quiet = std::chrono::milliseconds(100));
    // Waits up to `timeout` for a line whose message contains `needle`;
    // lines received meanwhile stay available to collect().
    std::optional<SyslogLine> wait_for(std::string_view needle, std::chrono::milliseconds timeout);

private:
    void receive_until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds quiet,
                       std::string_view stop_at);
    int fd_ = -1;
    std::vector<SyslogLine> lines_;
    size_t consumed_ = 0;
};

// Result of a program run by run_program.
struct ProgramResult {
    int wait_status = -1;      // as from waitpid
    std::string output;        // standard output and error, interleaved
    bool exited() const;
    int exit_code() const;     // WEXITSTATUS, -1 when it did not exit
    int term_signal() const;   // WTERMSIG, 0 when it did not die of a signal
};

// Starts `argv` (argv[0] a path), prefixed by $UPGRADER_EXEC_PREFIX (the
// emulator of a cross build), waits at most `timeout` and kills it after.
ProgramResult run_program(const std::vector<std::string> &argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Starts `argv` the same way without waiting; returns its pid.
int start_program(const std::vector<std::string> &argv, int *output_fd = nullptr);

// Small file helpers for fixtures; they abort the test on failure.
void write_file(const std::string &path, std::string_view bytes, int mode = 0644);
std::string read_file(const std::string &path);
void make_dirs(const std::string &path);

}  // namespace harness
