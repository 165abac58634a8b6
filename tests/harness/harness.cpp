/*
 * Test support that captures syslog datagrams, runs programs and captures their output, and reads
 * or writes files. The receiver binds /dev/log and owns a thread that parses datagrams into a list
 * guarded by a mutex; collect and wait_for sleep on a condition variable until that list grows.
 * Programs go through one fork-and-exec path, which run_program wraps with a deadline and output
 * capture. Setup and file failures end the test by exception, while a program that cannot be
 * started is reported through return values.
 */
#include "tests/harness/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/sandbox/sandbox.h"

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kLogPath = "/dev/log";

// Records a fatal gtest failure and then throws, because a helper cannot make its calling test
// return. The throw also unwinds through constructors and functions that return values.
[[noreturn]] void abort_test(const std::string &what) {
    GTEST_MESSAGE_(what.c_str(), ::testing::TestPartResult::kFatalFailure);
    throw std::runtime_error("harness: " + what);
}

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

#if defined(__arm__)
constexpr int kBuildMachine = EM_ARM;
#elif defined(__aarch64__)
constexpr int kBuildMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr int kBuildMachine = EM_X86_64;
#elif defined(__i386__)
constexpr int kBuildMachine = EM_386;
#else
// The ELF machine field holds 16 unsigned bits, so -1 matches no file and the exec prefix is never
// applied on other architectures.
constexpr int kBuildMachine = -1;
#endif

// Tries each PATH directory in order and returns the first executable match. A name containing a
// slash is taken as it is, and a name found nowhere comes back unchanged, leaving execvp to report
// the error.
std::string find_in_path(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // Using <= lets the last directory be handled: for "a:b" start goes 0, 2, 4, and 4 exceeds the
    // size of 3, which ends the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string cand = dirs.substr(start, end - start) + "/" + name;
        if (access(cand.c_str(), X_OK) == 0)
            return cand;
        start = end + 1;
    }
    return name;
}

// True when `path` is an ELF program for the architecture this was built for.
bool is_build_machine_elf(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Twenty bytes reach just past e_machine, which sits at offsets 18 and 19 in both 32-bit and
    // 64-bit ELF headers.
    unsigned char h[20] = {};
    ssize_t n = read(fd, h, sizeof h);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof h) || std::memcmp(h, ELFMAG, SELFMAG) != 0)
        return false;
    // The field is stored in the file's own byte order. Little-endian bytes 3E 00 give 0 << 8 |
    // 0x3E = 62, which is EM_X86_64.
    int machine = h[EI_DATA] == ELFDATA2MSB ? (h[18] << 8 | h[19]) : (h[19] << 8 | h[18]);
    return machine == kBuildMachine;
}

// Puts the words of UPGRADER_EXEC_PREFIX before argv, but only when argv[0] resolves to an ELF
// file for the build architecture; scripts and foreign binaries run without it. Words are split on
// spaces alone, with no quoting, so "run  -v" yields "run" and "-v".
std::vector<std::string> with_prefix(const std::vector<std::string> &argv) {
    std::vector<std::string> full;
    const char *prefix = std::getenv("UPGRADER_EXEC_PREFIX");
    if (prefix && *prefix && !argv.empty() && is_build_machine_elf(find_in_path(argv[0]))) {
        std::string words(prefix);
        size_t i = 0;
        while (i < words.size()) {
            while (i < words.size() && words[i] == ' ')
                ++i;
            size_t j = words.find(' ', i);
            if (j == std::string::npos)
                j = words.size();
            if (j > i)
                full.push_back(words.substr(i, j - i));
            i = j;
        }
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// Forks and execs; the child's stdout and stderr go to `out_write` when >= 0.
int spawn(const std::vector<std::string> &argv, int out_write) {
    if (argv.empty())
        return -1;
    // Everything that allocates is done before fork, since another thread, such as the syslog
    // reader, could hold the heap lock at that moment. cargv points into the strings of full, so
    // full must not change after this.
    std::vector<std::string> full = with_prefix(argv);
    std::vector<char *> cargv;
    for (std::string &a : full)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Child: only async-signal-safe calls from here on.
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0)
        dup2(devnull, 0);
    if (out_write >= 0) {
        // dup2 leaves close-on-exec off on the new descriptors, so 1 and 2 survive the exec
        // although the pipe itself was opened with O_CLOEXEC.
        dup2(out_write, 1);
        dup2(out_write, 2);
    }
    // A blocked signal mask and ignored signals are both inherited across exec, so they are reset
    // to keep the test process's settings from changing how the program reacts.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGQUIT, SIGCHLD, SIGPIPE, SIGTERM, SIGHUP})
        signal(sig, SIG_DFL);
    execvp(cargv[0], cargv.data());
    const char *msg = "run_program: cannot execute ";
    ssize_t ignored = write(2, msg, std::strlen(msg));
    ignored = write(2, cargv[0], std::strlen(cargv[0]));
    const char *reason = strerror(errno);
    ignored = write(2, ": ", 2);
    ignored = write(2, reason, std::strlen(reason));
    ignored = write(2, "\n", 1);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers copied from the parent. A failed exec
    // therefore looks to the caller like a program that printed a message and exited with 127.
    _exit(127);
}

}  // namespace

bool in_private_pid_namespace() { return sandbox::pid_namespace_verified(); }

std::string outside_namespace(std::string_view kind) { return sandbox::outside_namespace(kind); }

SyslogLine parse_syslog_line(std::string_view datagram) {
    sandbox::ParsedSyslog p = sandbox::parse_syslog(datagram);
    SyslogLine line;
    line.priority = p.priority;
    line.message = std::move(p.message);
    // The view may point into the reader's reused buffer, so the raw bytes are copied.
    line.raw = std::string(datagram);
    return line;
}

// Takes over /dev/log and starts the reader last, once both the socket and the stop pipe exist. A
// throwing constructor never gets its destructor run, so each failure path closes the socket
// itself before aborting.
SyslogReceiver::SyslogReceiver() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        abort_test(errno_text("SyslogReceiver: socket"));
    // bind fails with EADDRINUSE if the path already exists, even when nothing is listening on it.
    unlink(kLogPath);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kLogPath);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(fd_);
        fd_ = -1;
        errno = e;
        abort_test(errno_text("SyslogReceiver: bind /dev/log"));
    }
    // Sending to a Unix socket needs write permission on its path, and bind applies the umask, so
    // the mode is opened up for programs running as other users.
    chmod(kLogPath, 0666);
    struct stat st {};
    // Remembered so that the destructor can tell this socket file from one that replaced it later.
    if (stat(kLogPath, &st) == 0)
        path_inode_ = st.st_ino;
    // Asks for 4 << 20 = 4194304 bytes, so bursts can queue while the reader is busy.
    // SO_RCVBUFFORCE may exceed the system limit but needs privilege; the fallback is capped by
    // that limit.
    int big = 4 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (pipe2(stop_fd_, O_CLOEXEC) != 0) {
        close(fd_);
        fd_ = -1;
        abort_test(errno_text("SyslogReceiver: pipe"));
    }
    reader_ = std::thread([this] { receive_loop(); });
}

// The order matters: the byte in the pipe wakes poll, join waits until the reader has drained the
// socket, and only then are the descriptors it uses closed.
SyslogReceiver::~SyslogReceiver() {
    if (stop_fd_[1] >= 0) {
        char c = 'x';
        ssize_t ignored = write(stop_fd_[1], &c, 1);
        (void)ignored;
    }
    if (reader_.joinable())
        reader_.join();
    for (int fd : {fd_, stop_fd_[0], stop_fd_[1]})
        if (fd >= 0)
            close(fd);
    struct stat st {};
    if (path_inode_ != 0 && stat(kLogPath, &st) == 0 && st.st_ino == path_inode_)
        unlink(kLogPath);
}

void SyslogReceiver::receive_loop() {
    std::vector<char> buf(65536);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_[0], POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents & POLLIN) {
            // Read everything queued before looking at the stop request, so
            // nothing sent before the receiver is destroyed is lost.
            for (;;) {
                ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n < 0)
                    break;
                // Parsing happens before the lock is taken, so waiting callers are held up only
                // for the append.
                SyslogLine line = parse_syslog_line(std::string_view(buf.data(), static_cast<size_t>(n)));
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(std::move(line));
                arrived_.notify_all();
            }
        }
        if (fds[1].revents)
            return;
    }
}

// Returns a copy of every line received since construction, once no new one has arrived for
// `quiet`. Each arrival restarts the wait: with 200 ms of quiet and lines at 150 and 300 ms, it
// returns at about 500 ms. It does not move consumed_, so wait_for can still find these lines.
std::vector<SyslogLine> SyslogReceiver::collect(std::chrono::milliseconds quiet) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A constant stream still ends: at most a minute.
    const auto cap = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        size_t seen = lines_.size();
        auto until = std::min(Clock::now() + quiet, cap);
        arrived_.wait_until(lock, until, [&] { return lines_.size() != seen; });
        if (lines_.size() == seen || Clock::now() >= cap)
            break;
    }
    return lines_;
}

std::optional<SyslogLine> SyslogReceiver::wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = Clock::now() + timeout;
    size_t next = consumed_;
    for (;;) {
        for (; next < lines_.size(); ++next) {
            if (lines_[next].message.find(needle) != std::string::npos) {
                consumed_ = next + 1;
                return lines_[next];
            }
        }
        // Here next equals lines_.size(), so the wait ends only when there is an unscanned line,
        // and old lines are not searched twice.
        if (!arrived_.wait_until(lock, deadline, [&] { return lines_.size() > next; }))
            return std::nullopt;
    }
}

bool ProgramResult::exited() const { return wait_status >= 0 && WIFEXITED(wait_status); }
// A result of -1 covers both a program killed by a signal and one that never started; term_signal
// is nonzero only for the first.
int ProgramResult::exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }
int ProgramResult::term_signal() const {
    return wait_status >= 0 && WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

// Returns the child's pid, or -1 on failure. On success the caller owns the read end placed in
// *output_fd and has to reap the child; with a null output_fd the child keeps the parent's stdout
// and stderr.
int start_program(const std::vector<std::string> &argv, int *output_fd) {
    if (!output_fd)
        return spawn(argv, -1);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    int pid = spawn(argv, p[1]);
    // The parent must drop its write end, or the reader would never see end of file.
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return -1;
    }
    *output_fd = p[0];
    return pid;
}

// Alternates between checking for exit and reading output, so a program that fills the pipe cannot
// block while its exit is awaited. At the deadline it is killed with SIGKILL, but the loop
// continues until it is reaped, so term_signal reports 9 and earlier output is kept.
ProgramResult run_program(const std::vector<std::string> &argv, std::chrono::milliseconds timeout) {
    ProgramResult result;
    int out = -1;
    const auto deadline = Clock::now() + timeout;
    pid_t pid = start_program(argv, &out);
    if (pid < 0) {
        result.output = errno_text("run_program: cannot start");
        return result;
    }
    bool reaped = false;
    bool open_pipe = true;
    bool killed = false;
    char buf[8192];
    while (!reaped || open_pipe) {
        if (!reaped) {
            pid_t r = waitpid(pid, &result.wait_status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR))
                reaped = true;
        }
        if (reaped && !open_pipe)
            break;
        auto now = Clock::now();
        if (!killed && now >= deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (open_pipe) {
            // Once the program has ended, read what is left but do not wait
            // for a background process that inherited the pipe.
            int wait_ms = reaped ? 0 : 10;
            // The 10 ms limit bounds how late an exit or the deadline is noticed while the program
            // is silent.
            pollfd pfd{out, POLLIN, 0};
            int r = poll(&pfd, 1, wait_ms);
            if (r > 0) {
                ssize_t n = read(out, buf, sizeof buf);
                if (n > 0) {
                    result.output.append(buf, static_cast<size_t>(n));
                    continue;
                }
                if (n == 0 || errno != EINTR)
                    open_pipe = false;
            } else if (r == 0 && reaped) {
                open_pipe = false;
            }
        } else {
            usleep(2000);
        }
    }
    close(out);
    return result;
}

namespace {
constexpr const char *kDgramQlenPath = "/proc/sys/net/unix/max_dgram_qlen";
}  // namespace

int unix_dgram_queue_length() {
    const std::string text = read_file(kDgramQlenPath);
    return std::atoi(text.c_str());
}

// Returns the old length so that the caller can restore it; the setting outlives the test
// otherwise.
int set_unix_dgram_queue_length(int length) {
    const int previous = unix_dgram_queue_length();
    const std::string text = std::to_string(length) + "\n";
    const int fd = open(kDgramQlenPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        abort_test(errno_text(std::string("open ") + kDgramQlenPath));
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written)
        abort_test(errno_text(std::string("write ") + kDgramQlenPath));
    return previous;
}

void write_file(const std::string &path, std::string_view bytes, int mode) {
    size_t slash = path.rfind('/');
    // A slash at index 0 means the parent is the root directory, which needs no creating.
    if (slash != std::string::npos && slash > 0)
        make_dirs(path.substr(0, slash));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        abort_test(errno_text("write_file: open " + path));
    size_t done = 0;
    // write may accept only part of the data, so the loop resumes from the bytes already done.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            abort_test(errno_text("write_file: write " + path));
        }
        done += static_cast<size_t>(n);
    }
    // open filters the mode through the umask and ignores it for an existing file. With umask 022,
    // 0666 would become 0644, so the exact mode is set here.
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0 || close(fd) != 0)
        abort_test(errno_text("write_file: finish " + path));
}

std::string read_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        abort_test(errno_text("read_file: open " + path));
    std::string data;
    char buf[65536];
    // Reads to end of file instead of trusting a size, because /proc files such as the queue
    // length report a size of zero.
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            abort_test(errno_text("read_file: read " + path));
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return data;
}

// Creates each leading part in turn: "a/b/c" makes "a", "a/b" and "a/b/c". Starting at index 1
// avoids an empty first part for absolute paths.
void make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            abort_test(errno_text("make_dirs: " + part));
    }
    // EEXIST is also returned when a plain file has that name, so the final path is checked to be
    // a directory. An empty path fails here too.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        abort_test("make_dirs: not a directory: " + path);
}

}  // namespace harness
