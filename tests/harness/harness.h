// The test harness: every test program's main() moves the process into
// private namespaces (mount, IPC, network, PID, UTS) with a private root whose
// /tmp, /app, /data, /config, /var, /run and /dev are fresh tmpfs, before any
// test runs. This header offers what tests need inside that sandbox.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harness {

// The test process is a child of PID 1 of its PID namespace, a small init that
// reaps orphans and, when the test process ends, ends too, which kills
// whatever the test left running. A reboot() reached in the sandbox ends the
// whole test program (status 129) instead of the machine.

// True once main() has entered the sandbox and verified that its PID
// namespace is not the one the program was started in.
bool in_private_pid_namespace();

// readlink of /proc/self/ns/<kind> ("pid", "ipc", "net", "uts", "mnt") as it
// was before main() entered the sandbox.
std::string outside_namespace(std::string_view kind);

// One datagram received on /dev/log.
struct SyslogLine {
    int priority = -1;    // the <N> of the datagram: facility * 8 + level
    std::string message;  // the text after the syslog header and tag, e.g. "upgrader pid7,tid7,l3: ..."
    std::string raw;      // the whole datagram
    int level() const { return priority & 7; }
};

// Splits one datagram as glibc's syslog() writes it,
// "<11>Dec 23 05:37:36 tag[7]: text" (tag and pid optional); a datagram with
// no priority or no timestamp keeps what it has in `message`.
SyslogLine parse_syslog_line(std::string_view datagram);

// A syslog daemon stand-in bound at /dev/log for its lifetime. Create it
// before the code under test opens syslog. When a second receiver is created
// while one lives, the newer one owns the name /dev/log from then on (senders
// already connected stay with the older one until it is destroyed); the
// older one leaves the newer one's name in place. A background thread keeps reading,
// so code under test never blocks on a full socket queue, even while the test
// is busy elsewhere (e.g. waiting in run_program).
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
    // lines received meanwhile stay available to collect(). The search starts
    // after the line the previous wait_for() returned, so repeated calls find
    // successive occurrences.
    std::optional<SyslogLine> wait_for(std::string_view needle, std::chrono::milliseconds timeout);

private:
    void receive_loop();
    int fd_ = -1;
    unsigned long long path_inode_ = 0;  // of /dev/log as bound, so only our own name is removed
    int stop_fd_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<SyslogLine> lines_;
    size_t consumed_ = 0;
    std::thread reader_;
};

// Result of a program run by run_program.
struct ProgramResult {
    int wait_status = -1;  // as from waitpid
    std::string output;    // standard output and error, interleaved
    bool exited() const;
    int exit_code() const;    // WEXITSTATUS, -1 when it did not exit
    int term_signal() const;  // WTERMSIG, 0 when it did not die of a signal
};

// Starts `argv` (argv[0] a path, or a name looked up in PATH), prefixed by the
// words of $UPGRADER_EXEC_PREFIX (the emulator of a cross build) when argv[0]
// is an ELF program built for this build's architecture (so /bin/sh and
// other host programs run directly); stdin is /dev/null. Waits at most
// `timeout` and kills it (SIGKILL) after. A program that cannot be started
// exits with 127 and says why in `output`.
ProgramResult run_program(const std::vector<std::string> &argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Starts `argv` the same way without waiting; returns its pid (-1 on
// failure). With `output_fd`, its stdout and stderr go to a pipe whose read
// end is stored there (the caller closes it); otherwise they are inherited.
int start_program(const std::vector<std::string> &argv, int *output_fd = nullptr);

// The datagram queue length of UNIX sockets (net.unix.max_dgram_qlen) in the
// sandbox's network namespace. The sandbox raises it to 4096 so that bursts
// of log lines wait for a slow reader; the device runs with the kernel's
// default of 10. A socket takes the value current when it is created, so a
// test lowers it, creates its receiving socket and restores it. The setter
// returns the previous value; both abort the test on failure.
int unix_dgram_queue_length();
int set_unix_dgram_queue_length(int length);

// Small file helpers for fixtures; they abort the test on failure (a fatal
// failure is recorded and an exception ends the test). write_file creates
// missing parent directories.
void write_file(const std::string &path, std::string_view bytes, int mode = 0644);
std::string read_file(const std::string &path);
void make_dirs(const std::string &path);

}  // namespace harness
