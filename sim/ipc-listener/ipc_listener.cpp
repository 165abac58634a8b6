/*
 * Receives IPC frames for several ids on one thread. listen() opens the sockets, start() makes a
 * wake pipe and the thread, and loop() polls them together; a ready socket goes to receive(),
 * which accepts one connection and offers it to the claim before the library reads it. A stop is a
 * byte in the pipe that says whether to drain the backlog first. The thread reads fds_ and ids_
 * without a lock, so they must not change while it runs.
 */
#include "sim/ipc-listener/ipc_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "log/logger.h"

namespace {

std::string socket_path(int id) { return std::string(IPC_SOCKET_DIR) + std::to_string(id); }

std::string errno_text(int err) { return "errno " + std::to_string(err) + " (" + std::strerror(err) + ")"; }

// The listener's own frame handler while ipc_receive_connection runs on its
// thread: the library's callback carries an int only.
thread_local const IpcListener::FrameHandler *t_frame_handler = nullptr;

void deliver(IpcMessage *message, int id) {
    if (t_frame_handler != nullptr && *t_frame_handler)
        (*t_frame_handler)(message, id);
}

}  // namespace

IpcListener::~IpcListener() {
    // The thread is joined before the descriptors close, because loop() still polls and accepts on
    // them.
    stop(Stop::Now);
    close_all();
}

void IpcListener::fail(const char *call, const std::string &what, int err) {
    error_ = std::string(call) + "(" + what + ") failed: " + errno_text(err);
}

void IpcListener::close_all() {
    for (int fd : fds_)
        close(fd);
    fds_.clear();
    ids_.clear();
    for (int &fd : wake_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

int IpcListener::listen(const std::vector<int> &ids, int backlog) {
    if (mkdir(IPC_SOCKET_DIR, 0755) != 0 && errno != EEXIST) {
        fail("mkdir", IPC_SOCKET_DIR, errno);
        return -1;
    }
    for (int id : ids) {
        const std::string path = socket_path(id);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        // Non-blocking: a peer gone between poll and accept never blocks the thread.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            fail("socket", "AF_UNIX, SOCK_STREAM", errno);
            close_all();
            return -1;
        }
        // Stored before bind so that close_all() also closes this one on the failures below; its
        // id follows only on success, which keeps fds_ and ids_ paired by index.
        fds_.push_back(fd);
        // bind fails with EADDRINUSE on an existing file, even one whose receiver is gone. A
        // missing file is normal, so the result is not checked.
        unlink(addr.sun_path);
        if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            fail("bind", path, errno);
            close_all();
            return -1;
        }
        if (::listen(fd, backlog) != 0) {
            fail("listen", path + ", " + std::to_string(backlog), errno);
            close_all();
            return -1;
        }
        // Processes of any user may send.
        if (chmod(addr.sun_path, 0777) != 0) {
            fail("chmod", path + ", 0777", errno);
            close_all();
            return -1;
        }
        ids_.push_back(id);
    }
    return 0;
}

int IpcListener::start(Handlers handlers) {
    // stop() leaves the pipe open, so wake_[0] refuses a second start even after the thread has
    // ended.
    if (fds_.empty() || wake_[0] >= 0) {
        error_ = fds_.empty() ? "start: nothing is listening" : "start: started before";
        return -1;
    }
    // Made before the thread, which polls wake_[0] from its first round. Non-blocking, so
    // request_stop() cannot hang on a full pipe.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail("pipe2", "O_CLOEXEC | O_NONBLOCK", errno);
        return -1;
    }
    handlers_ = std::move(handlers);
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error &e) {
        error_ = std::string("std::thread failed: ") + e.what();
        // Back to -1, so start() can be tried again on the same listeners.
        for (int &fd : wake_) {
            close(fd);
            fd = -1;
        }
        return -1;
    }
    return 0;
}

void IpcListener::request_stop(Stop how) {
    if (wake_[1] < 0)
        return;
    const int saved = errno;  // a signal handler must leave it as it was
    const char byte = how == Stop::AfterBacklog ? 'b' : 'n';
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {}
    errno = saved;
}

void IpcListener::stop(Stop how) {
    // Not joinable before start() or after an earlier stop(). A handler must not call this: it
    // would join its own thread.
    if (!thread_.joinable())
        return;
    request_stop(how);
    thread_.join();
}

void IpcListener::receive(int listen_fd, int id) {
    // On Linux the accepted socket does not inherit the listener's non-blocking mode, so reads on
    // it wait, up to the time-out set below.
    const int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return;
        const int err = errno;
        log_error("accept4(%s) failed: %s", socket_path(id).c_str(), errno_text(err).c_str());
        // Out of descriptors, say: no loop at full speed on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    if (handlers_.claim && handlers_.claim(conn, id))
        return;
    // As the library's receive thread: a silent peer is dropped in time.
    timeval timeout{};
    timeout.tv_sec = IPC_RECEIVE_TIMEOUT_S;
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    t_frame_handler = &handlers_.frame;
    const int result = ipc_receive_connection(conn, deliver, id);
    t_frame_handler = nullptr;
    if (handlers_.done)
        handlers_.done(id, result);
}

void IpcListener::loop() {
    // Same order as fds_ and ids_, with the pipe last, so index i fits all three and back() is the
    // pipe.
    std::vector<pollfd> fds;
    for (int fd : fds_)
        fds.push_back({fd, POLLIN, 0});
    fds.push_back({wake_[0], POLLIN, 0});
    bool draining = false;
    std::chrono::steady_clock::time_point drain_end;
    for (;;) {
        // Draining, poll only looks: nothing waiting means every connection
        // made before the stop has been taken.
        const int ready = poll(fds.data(), fds.size(), draining ? 0 : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            log_error("poll(%zu listeners) failed: %s", fds_.size(), errno_text(err).c_str());
            return;
        }
        // poll returns 0 only while draining, since otherwise it waits without end. The limit is
        // checked between rounds, so a receive under way can overrun it.
        if (ready == 0 || (draining && std::chrono::steady_clock::now() >= drain_end))
            return;
        if (!draining && fds.back().revents != 0) {
            char how = 'n';
            // One byte is read, so the first request decides: 'n' returns before any waiting
            // connection is accepted, 'b' goes on to drain.
            if (read(wake_[0], &how, 1) == 1 && how != 'b')
                return;
            draining = true;
            drain_end = std::chrono::steady_clock::now() + DRAIN_LIMIT;
            // A second request, such as stop() after request_stop(), leaves its byte unread; still
            // polled, it would keep ready above 0 until the limit.
            fds.back().events = 0;  // seen: from now on the listeners alone
            continue;
        }
        // One connection per ready id in each round, so a busy id does not shut out the others.
        for (size_t i = 0; i < fds_.size(); ++i)
            if ((fds[i].revents & POLLIN) != 0)
                receive(fds_[i], ids_[i]);
    }
}
