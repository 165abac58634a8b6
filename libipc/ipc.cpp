// Local IPC over UNIX stream sockets: the sender's one-frame connections and
// the receiver's listener and receive thread.
#include "libipc/ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/logger.h"

namespace {

constexpr const char *IPC_LIB_NAME = "libipc";
constexpr const char *IPC_LIB_VERSION = "1.0.0.24";
constexpr int ERROR_TEXT_SIZE = 128;

struct IpcData {
    int id;
    int listen_fd;
    pthread_t thread;
    bool thread_started;  // pthread_t has no "none" value of its own
    IpcCallback callback;
    int user_data;
};

IpcData g_ipc_data{};
std::atomic<int> g_ipc_stop{0};

// The receive thread logs too, so the error text comes from the reentrant form.
struct ErrorText {
    char buf[ERROR_TEXT_SIZE];
    const char *text;
    explicit ErrorText(int err) : buf{}, text(strerror_r(err, buf, sizeof buf)) {}
};

void ipc_address(int id, sockaddr_un *addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::snprintf(addr->sun_path, sizeof addr->sun_path, "%s%d", IPC_SOCKET_DIR, id);
}

// The receive thread waits for a peer only in poll, beside the read end of
// this pipe: ipc_unregister writes a byte to end it wherever it waits.
int g_wake_pipe[2] = {-1, -1};

enum Wait { WAIT_READABLE, WAIT_TIMED_OUT, WAIT_WOKEN };

// timeout_ms -1 waits without limit; wake_fd -1 has no wake-up.
Wait wait_readable(int fd, int wake_fd, int timeout_ms) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int n = poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return WAIT_TIMED_OUT;
        if (n > 0 && wake_fd >= 0 && fds[1].revents != 0)
            return WAIT_WOKEN;
        return WAIT_READABLE;  // also a failing poll: the read reports it
    }
}

// One read, as soon as the peer has sent something (or closed). A peer that
// stays silent past the time-out gets the result of a read that does not
// wait (-1, normally). Without wake-up and time-out it is the plain read, so
// a receive time-out set on the socket by the caller applies.
bool read_once(int fd, int wake_fd, int timeout_ms, void *buf, size_t count, ssize_t *result) {
    if (wake_fd < 0 && timeout_ms < 0) {
        *result = read(fd, buf, count);
        return true;
    }
    Wait w = wait_readable(fd, wake_fd, timeout_ms);
    if (w == WAIT_WOKEN)
        return false;
    *result = w == WAIT_TIMED_OUT ? recv(fd, buf, count, MSG_DONTWAIT) : read(fd, buf, count);
    return true;
}

// Owns the connection and the frame block of one receive.
struct ReceiveGuard {
    int fd;
    unsigned char *block = nullptr;
    explicit ReceiveGuard(int conn_fd) : fd(conn_fd) {}
    ~ReceiveGuard() {
        close_connection();
        free_block();
    }
    ReceiveGuard(const ReceiveGuard &) = delete;
    ReceiveGuard &operator=(const ReceiveGuard &) = delete;
    void close_connection() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    void free_block() {
        std::free(block);
        block = nullptr;
    }
};

// The receive of one connection; -1 also when woken (nothing logged then).
int receive_connection(int conn_fd, IpcCallback callback, int user_data, int wake_fd, int timeout_ms) {
    ReceiveGuard guard(conn_fd);
    int32_t msg_len = 0;
    ssize_t read_len = -1;
    if (!read_once(conn_fd, wake_fd, timeout_ms, &msg_len, sizeof msg_len, &read_len))
        return -1;
    if (read_len < static_cast<ssize_t>(sizeof msg_len)) {
        log_error("read len failed: read_len = %d", static_cast<int>(read_len));
        return -1;
    }
    if (msg_len < IPC_MIN_RECEIVED_LEN || msg_len > IPC_FRAME_MAX) {
        log_error("msg len failed: msg_len = %d", msg_len);
        return -1;
    }
    // Exactly the announced length: the callback cannot read past the frame.
    guard.block = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(msg_len)));
    if (guard.block == nullptr) {
        log_error("malloc msg buffer failed.");
        return -1;
    }
    std::memcpy(guard.block, &msg_len, sizeof msg_len);
    const int rest = msg_len - static_cast<int>(sizeof msg_len);
    if (!read_once(conn_fd, wake_fd, timeout_ms, guard.block + sizeof msg_len, static_cast<size_t>(rest), &read_len))
        return -1;
    guard.close_connection();
    if (read_len != rest) {
        guard.free_block();
        log_error("msg_len != read_len: msg_len = %d, read_len = %d", rest, static_cast<int>(read_len));
        return -1;
    }
    if (callback != nullptr)
        callback(reinterpret_cast<IpcMessage *>(guard.block), user_data);
    guard.free_block();
    return 0;
}

void *receive_thread(void *arg) {
    const int listen_fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    const int wake_fd = g_wake_pipe[0];
    log_debug("This is ipc thread, thread id is %u, gettid()=%d\n", static_cast<unsigned>(pthread_self()),
              static_cast<int>(gettid()));
    prctl(PR_SET_NAME, "IPCread_thread", 0, 0, 0);
    while (g_ipc_stop.load() == 0) {
        if (wait_readable(listen_fd, wake_fd, -1) == WAIT_WOKEN)
            break;
        int conn = accept(listen_fd, nullptr, nullptr);
        if (conn < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                continue;  // the peer left between poll and accept
            ErrorText error(errno);
            log_error("accept failed: %s", error.text);
            continue;
        }
        receive_connection(conn, g_ipc_data.callback, g_ipc_data.user_data, wake_fd, IPC_RECEIVE_TIMEOUT_S * 1000);
    }
    // Left joinable: ipc_unregister reaps the thread whether it ended here
    // or was woken.
    return nullptr;
}

}  // namespace

int ipc_set_id(int id) {
    g_ipc_data.id = id;
    return 0;
}

int ipc_send(int dest_id, int code, int param1, int param2, const void *data, int data_len) {
    IpcMessage *frame = static_cast<IpcMessage *>(std::malloc(sizeof(IpcMessage)));
    if (frame == nullptr) {
        ErrorText error(errno);
        log_error("memery alloc failed: %s\n", error.text);
        return -1;
    }
    std::memset(frame, 0, sizeof *frame);
    frame->param1 = param1;
    frame->param2 = param2;
    frame->code = code;
    frame->sender_id = g_ipc_data.id;
    if (data_len > IPC_DATA_MAX) {
        log_error("data len %d is larger than %d\n", data_len, IPC_DATA_MAX);
        std::free(frame);
        return 1;
    }
    if (data != nullptr && data_len > 0) {
        std::memcpy(frame->data, data, static_cast<size_t>(data_len));
        frame->msg_len = data_len + IPC_HEADER_SIZE;
    } else {
        frame->msg_len = IPC_HEADER_SIZE;
    }
    if (g_ipc_data.id < 1) {
        log_error("ipc_send g_ipc_data.id=%d < 1", g_ipc_data.id);
        std::free(frame);
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        ErrorText error(errno);
        log_error("socket failed: %s", error.text);
        std::free(frame);
        return -1;
    }
    // Non-blocking, so that a receiver whose backlog is full refuses at once.
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) < 0) {
        ErrorText error(errno);
        log_error("ioctl failed: %s", error.text);
        close(fd);
        std::free(frame);
        return -1;
    }
    sockaddr_un addr;
    ipc_address(dest_id, &addr);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        ErrorText error(errno);
        close(fd);
        log_error("connect %d failed: %s", dest_id, error.text);
        std::free(frame);
        return -1;
    }
    // One call; a short count is not retried. MSG_NOSIGNAL: a receiver that
    // closes early must not kill the sender with SIGPIPE.
    ssize_t written = send(fd, frame, static_cast<size_t>(frame->msg_len), MSG_NOSIGNAL);
    if (written < 0) {
        ErrorText error(errno);
        log_error("write failed: %s\n", error.text);
        std::free(frame);
        close(fd);
        return -1;
    }
    std::free(frame);
    close(fd);
    return 0;
}

int ipc_broadcast(int code, int param1, int param2, const void *data, int data_len) {
    for (int id = IPC_BROADCAST_FIRST; id <= IPC_BROADCAST_LAST; ++id)
        ipc_send(id, code, param1, param2, data, data_len);
    return 0;
}

int ipc_receive_connection(int conn_fd, IpcCallback callback, int user_data) {
    return receive_connection(conn_fd, callback, user_data, -1, -1);
}

int ipc_register(IpcCallback callback, int user_data) {
    if (g_ipc_data.id < 1) {
        log_error("registe ipc failed");
        return -1;
    }
    // Once only: a second listener would orphan the first thread and socket.
    if (g_ipc_data.listen_fd > 0)
        return 0;
    g_ipc_data.callback = callback;
    g_ipc_data.user_data = user_data;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        ErrorText error(errno);
        log_error("create socket failed: %s", error.text);
        return -1;
    }
    sockaddr_un addr;
    ipc_address(g_ipc_data.id, &addr);
    unlink(addr.sun_path);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        // The directory is created on first use; the command is fixed text.
        (void)system("mkdir -p /var/ipc/");
        if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            ErrorText error(errno);
            close(fd);
            unlink(addr.sun_path);
            log_error("bind failed: %s", error.text);
            return -1;
        }
    }
    if (listen(fd, IPC_LISTEN_BACKLOG) != 0) {
        ErrorText error(errno);
        close(fd);
        unlink(addr.sun_path);
        log_error("listen failed: %s", error.text);
        return -1;
    }
    // Processes of any user may send.
    chmod(addr.sun_path, 0777);
    // accept never blocks: the thread waits in poll, where it can be woken.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    g_ipc_data.listen_fd = fd;
    // Without its wake-up the thread could not be stopped: it is not started.
    if (g_wake_pipe[0] < 0 && pipe2(g_wake_pipe, O_CLOEXEC) != 0) {
        ErrorText error(errno);
        log_error("pipe failed: %s", error.text);
        return 0;
    }
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, receive_thread, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    if (rc != 0) {
        ErrorText error(rc);
        log_error("pthread_create failed: %s", error.text);
    } else {
        log_debug("ipc create thread sucess\n");
        g_ipc_data.thread = thread;
        g_ipc_data.thread_started = true;
    }
    return 0;
}

int ipc_unregister() {
    if (g_ipc_data.thread_started) {
        char wake = 1;
        (void)!write(g_wake_pipe[1], &wake, 1);
        pthread_join(g_ipc_data.thread, nullptr);
        g_ipc_data.thread_started = false;
        g_ipc_data.thread = pthread_t{};
        // Ready for the next receiver.
        char drained;
        while (wait_readable(g_wake_pipe[0], -1, 0) == WAIT_READABLE && read(g_wake_pipe[0], &drained, 1) == 1) {}
    }
    log_debug("leave thread\n");
    g_ipc_data.callback = nullptr;
    g_ipc_data.user_data = 0;
    g_ipc_data.id = 0;
    if (g_ipc_data.listen_fd > 0)
        close(g_ipc_data.listen_fd);
    g_ipc_data.listen_fd = 0;
    return 0;
}

void ipc_set_stop(int stop) { g_ipc_stop.store(stop); }

int ipc_get_stop() { return g_ipc_stop.load(); }

void ipc_print_version() {
    log_info("Init %s, Version %s, Build at %s %s", IPC_LIB_NAME, IPC_LIB_VERSION, __DATE__, __TIME__);
}
