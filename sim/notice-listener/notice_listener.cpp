// notice-listener: stands in for the device processes that receive the
// upgrader's notices (IPC ids 1 to 11). The library's receiver serves one id
// per process, so this program listens on every id it is given with a
// listener of its own (sim/ipc-listener): one process, one thread over the
// listening sockets, each connection handled by the library's
// ipc_receive_connection, as the receive thread does. Every frame is printed
// as one line and, with --record FILE, appended as one JSON line that names
// the id it arrived on.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libipc/ipc.h"
#include "log/logger.h"
#include "sim/frame-record/frame_record.h"
#include "sim/ipc-listener/ipc_listener.h"

namespace {

FrameRecord g_record;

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
    // The listener's thread inherits the blocked set: only sigwait below sees these.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stop_signals, sig);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    log_open("notice-listener", LOG_LEVEL_DEBUG);
    IpcListener listener;
    if (listener.listen(ids) != 0 || listener.start({on_frame, {}, {}}) != 0) {
        std::fprintf(stderr, "notice-listener: cannot listen: %s\n", listener.error().c_str());
        log_close();
        return 1;
    }
    std::printf("notice-listener: listening on");
    for (int id : ids)
        std::printf(" /var/ipc/%d", id);
    std::printf("\n");
    std::fflush(stdout);

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {}
    // Every notice waiting in a backlog was sent: it is still recorded.
    listener.stop(IpcListener::Stop::AfterBacklog);
    std::printf("notice-listener: ended\n");
    int rc = g_record.close();
    log_close();
    return rc == 0 ? 0 : 1;
}
