// notice-listener: stands in for the device processes that receive the
// upgrader's notices (IPC ids 1 to 11). The library's receiver serves one id
// per process, so this program listens on every id it is given with a small
// loop of its own: one process, one poll over the listening sockets, each
// connection handled by the library's ipc_receive_connection, as the receive
// thread does. Every frame is printed as one line and, with --record FILE,
// appended as one JSON line that names the id it arrived on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libipc/ipc.h"
#include "log/logger.h"
#include "sim/frame-record/frame_record.h"

namespace {

FrameRecord g_record;
int g_wake[2] = {-1, -1};

void usage(FILE *out) {
    std::fprintf(out,
                 "usage: notice-listener [--record FILE] ID...\n"
                 "\n"
                 "Listens on /var/ipc/ID for each ID given (1 to 11, the receivers of the\n"
                 "upgrader's notices) and prints every frame received, one line each.\n"
                 "\n"
                 "  --record FILE  append every frame as one JSON line: time, receiver_id,\n"
                 "                 msg_len, code, sender_id, param1, param2, data_len\n"
                 "  --help         this text\n"
                 "\n"
                 "Ends on SIGTERM or SIGINT, after flushing the record.\n");
}

void on_stop_signal(int) {
    char c = 0;
    (void)!write(g_wake[1], &c, 1);
}

void on_frame(IpcMessage *message, int receiver_id) {
    g_record.write(message, receiver_id);
    int32_t code = 0, sender = 0, param1 = 0, param2 = 0;
    bool full = ipc_message_field(message, IPC_OFFSET_CODE, &code) &&
                ipc_message_field(message, IPC_OFFSET_SENDER_ID, &sender) &&
                ipc_message_field(message, IPC_OFFSET_PARAM1, &param1) &&
                ipc_message_field(message, IPC_OFFSET_PARAM2, &param2);
    if (full)
        std::printf("id %d: code %d from %d, param1 %d, param2 %d, %d data bytes\n", receiver_id, code, sender, param1,
                    param2, message->msg_len - IPC_HEADER_SIZE);
    else
        std::printf("id %d: short frame of %d bytes\n", receiver_id, message->msg_len);
    std::fflush(stdout);
}

int listen_on(int id) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s%d", IPC_SOCKET_DIR, id);
    unlink(addr.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, IPC_LISTEN_BACKLOG) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    chmod(addr.sun_path, 0777);
    return fd;
}

bool parse_id(const char *text, int *id) {
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < IPC_BROADCAST_FIRST || value > IPC_BROADCAST_LAST)
        return false;
    *id = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const char *record_path = nullptr;
    std::vector<int> ids;
    for (int i = 1; i < argc; ++i) {
        int id = 0;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
            record_path = argv[++i];
        } else if (parse_id(argv[i], &id)) {
            bool seen = false;
            for (int known : ids)
                seen |= known == id;
            if (!seen)
                ids.push_back(id);
        } else {
            std::fprintf(stderr, "notice-listener: %s is no id from 1 to 11\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    if (ids.empty()) {
        usage(stderr);
        return 2;
    }
    if (record_path != nullptr && g_record.open(record_path) != 0) {
        std::fprintf(stderr, "notice-listener: cannot open %s: %s\n", record_path, std::strerror(errno));
        return 1;
    }
    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("notice-listener: pipe");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &action, nullptr);

    log_open("notice-listener", LOG_LEVEL_DEBUG);
    mkdir("/var/ipc", 0755);
    std::vector<pollfd> fds;
    for (int id : ids) {
        int fd = listen_on(id);
        if (fd < 0) {
            std::fprintf(stderr, "notice-listener: cannot listen on /var/ipc/%d: %s\n", id, std::strerror(errno));
            return 1;
        }
        fds.push_back({fd, POLLIN, 0});
    }
    fds.push_back({g_wake[0], POLLIN, 0});
    std::printf("notice-listener: listening on");
    for (int id : ids)
        std::printf(" /var/ipc/%d", id);
    std::printf("\n");
    std::fflush(stdout);

    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("notice-listener: poll");
            break;
        }
        if (fds.back().revents != 0)
            break;
        for (size_t i = 0; i < ids.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            int conn = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            // As the library's receive thread: a silent peer is dropped in time.
            timeval timeout{};
            timeout.tv_sec = IPC_RECEIVE_TIMEOUT_S;
            setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            ipc_receive_connection(conn, on_frame, ids[i]);
        }
    }
    for (size_t i = 0; i < ids.size(); ++i)
        close(fds[i].fd);
    std::printf("notice-listener: ended\n");
    int rc = g_record.close();
    log_close();
    return rc == 0 ? 0 : 1;
}
