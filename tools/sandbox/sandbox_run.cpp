// sandbox-run [--syslog] [--bind-ro SRC] [--bind SRC] -- CMD ARGS...
//
// Runs a command in the same sandbox as the tests. With --syslog, a listener
// on the sandbox's /dev/log prints every line it receives, "<priority>
// message", while the command runs and until the socket is quiet after it
// ends. The exit status is the command's (128 + signal when killed).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tools/sandbox/sandbox.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: sandbox-run [--syslog] [--bind-ro SRC] [--bind SRC] -- CMD ARGS...\n");
    return 2;
}

int open_log_socket() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
    unlink(addr.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    chmod(addr.sun_path, 0666);
    return fd;
}

void print_lines(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            return;
        sandbox::ParsedSyslog line = sandbox::parse_syslog(std::string_view(buf, static_cast<size_t>(n)));
        std::printf("<%d> %s\n", line.priority, line.message.c_str());
    }
}

}  // namespace

int main(int argc, char **argv) {
    sandbox::Options options;
    options.binds = sandbox::project_binds(PROJECT_SOURCE_TREE, PROJECT_BINARY_TREE);
    bool syslog = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--syslog") {
            syslog = true;
        } else if ((a == "--bind-ro" || a == "--bind") && i + 1 < argc) {
            char real[4096];
            if (!realpath(argv[++i], real)) {
                std::fprintf(stderr, "sandbox-run: %s: %s\n", argv[i], std::strerror(errno));
                return 2;
            }
            options.binds.push_back({real, a == "--bind"});
        } else {
            return usage();
        }
    }
    if (i >= argc)
        return usage();

    std::string error;
    if (sandbox::enter(options, error) != 0) {
        std::fprintf(stderr, "sandbox-run: cannot enter the sandbox: %s\n", error.c_str());
        return 125;
    }

    int log_fd = -1;
    if (syslog && (log_fd = open_log_socket()) < 0) {
        std::fprintf(stderr, "sandbox-run: cannot listen on /dev/log: %s\n", std::strerror(errno));
        return 125;
    }
    std::fflush(nullptr);
    pid_t cmd = fork();
    if (cmd < 0) {
        std::perror("sandbox-run: fork");
        return 125;
    }
    if (cmd == 0) {
        execvp(argv[i], argv + i);
        std::fprintf(stderr, "sandbox-run: cannot execute %s: %s\n", argv[i], std::strerror(errno));
        _exit(127);
    }

    // Reap our children (the sandbox's init takes orphans); note the command's status.
    int status = 0;
    bool done = false;
    auto last_line = std::chrono::steady_clock::now();
    const auto quiet = std::chrono::milliseconds(300);
    for (;;) {
        int st = 0;
        pid_t r;
        while ((r = waitpid(-1, &st, WNOHANG)) > 0) {
            if (r == cmd) {
                status = st;
                done = true;
                last_line = std::chrono::steady_clock::now();
            }
        }
        if (r < 0 && errno == ECHILD && !done)
            break;  // cannot happen: the command is our child
        if (log_fd < 0) {
            if (done)
                break;
            pid_t w = waitpid(-1, &st, 0);
            if (w == cmd) {
                status = st;
                done = true;
            }
            continue;
        }
        if (done && std::chrono::steady_clock::now() - last_line >= quiet)
            break;
        pollfd pfd{log_fd, POLLIN, 0};
        if (poll(&pfd, 1, 20) > 0) {
            print_lines(log_fd);
            std::fflush(stdout);
            last_line = std::chrono::steady_clock::now();
        }
    }
    if (log_fd >= 0)
        close(log_fd);
    std::fflush(nullptr);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 125;
}
