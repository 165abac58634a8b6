/*
 * Validates an image as a described device would, in a forked child inside a sandbox, and returns
 * the outcome as JSON. run_preflight creates a pipe and forks; the child enters the sandbox, runs
 * validate_on_device and sends one line of JSON. The parent reads until the pipe ends or the time
 * is up, reaps the child and puts the image and device names ahead of the child's fields. Failures
 * detected on the way are returned under the "failure" key.
 */
#include "tools/romtool/preflight.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/romtool/preflight_run.h"
#include "tools/sandbox/sandbox.h"

namespace romtool {

namespace {

using nlohmann::ordered_json;
using preflight_detail::validate_on_device;

bool write_all(int fd, const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// The child: enters the sandbox and reports through `out`. Never returns.
[[noreturn]] void preflight_child(const DeviceDescription &d, int image_fd, uint64_t image_size, int out) {
    // The device's shell commands print nothing here.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        ::close(null_fd);
    }
    sandbox::Options options;  // nothing of the host bound
    options.hostname = "device";
    std::string error;
    ordered_json r;
    if (sandbox::enter(options, error) != 0) {
        r["failure"] = "no sandbox: " + error;
    } else {
        r = validate_on_device(d, image_fd, image_size);
    }
    const bool sent = write_all(out, r.dump() + "\n");
    ::_exit(sent ? 0 : PREFLIGHT_FAILED);
}

}  // namespace

ordered_json run_preflight(const DeviceDescription &device, const std::string &image_name, int image_fd,
                           uint64_t image_size, std::chrono::seconds timeout) {
    ordered_json failure;
    failure["image"] = image_name;
    failure["device"] = device.path;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        failure["failure"] = std::string("pipe: ") + std::strerror(errno);
        return failure;
    }
    // Empties the stdio buffers, so that the child inherits no pending output that could be
    // written twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        failure["failure"] = std::string("fork: ") + std::strerror(errno);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return failure;
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        preflight_child(device, image_fd, image_size, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);

    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    char buffer[65536];
    for (;;) {
        // Recomputed on each turn, so that interruptions and partial reads do not extend the
        // limit: 4 s into a limit of 10 s, poll waits at most 6000 ms.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // The pipe ends once no write end is open, which is why the parent closed its own copy
        // before reading.
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipe_fds[0]);
    if (timed_out) {
        // The child's end takes its sandbox, and all in it, along.
        ::kill(child, SIGKILL);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (timed_out) {
        failure["failure"] = "no result within " + std::to_string(timeout.count()) + " s";
        return failure;
    }
    // Exceptions are off, so empty or cut-off text gives a discarded value and ends in the failure
    // below. The status shown there is the raw one from waitpid: exit code 1 appears as 256.
    ordered_json r = ordered_json::parse(text, nullptr, false);
    if (r.is_discarded() || !r.is_object()) {
        failure["failure"] = "the sandboxed validation ended without a result (status " + std::to_string(status) + ")";
        return failure;
    }
    // ordered_json keeps the order of insertion, so the two names come first in the output.
    ordered_json out;
    out["image"] = image_name;
    out["device"] = device.path;
    for (auto &[key, value] : r.items()) {
        out[key] = value;
    }
    return out;
}

}  // namespace romtool
