// ui-display: the stand-in for the device's UI process. It listens as IPC
// id 210 and shows what the upgrader asks for: the progress bar, the
// upgrading screen with a failure code and the seconds left, the download
// states. On a terminal the bar and the count-down are redrawn in place
// (a frame of any other code keeps a line of its own); otherwise each frame
// is one plain line. --record FILE appends every frame
// received as one JSON line (see sim/frame-record/frame_record.h).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "basicUI/basic_ui.h"
#include "image/result_codes.h"
#include "libipc/ipc.h"
#include "log/logger.h"
#include "sim/frame-record/frame_record.h"

namespace {

constexpr int BAR_WIDTH = 40;

void usage(FILE *out) {
    std::fprintf(out,
                 "usage: ui-display [--record FILE]\n"
                 "\n"
                 "Listens as IPC id %d on /var/ipc/%d and shows the frames the upgrader sends:\n"
                 "  0x360002  progress bar (param1: percent)\n"
                 "  0x360001  upgrading screen; with param1 a failure code (its name from the\n"
                 "            result code table) and param2 the seconds left\n"
                 "  0x360003..0x360005  download info, failed, successful\n"
                 "On a terminal the bar and the count-down are redrawn in place; a frame of any\n"
                 "other code gets a line of its own.\n"
                 "\n"
                 "  --record FILE  append every frame received as one JSON line:\n"
                 "                 time, receiver_id, msg_len, code, sender_id, param1, param2, data_len\n"
                 "  --help         this text\n"
                 "\n"
                 "Ends on SIGTERM or SIGINT, after flushing the record.\n",
                 UI_PROCESS_ID, UI_PROCESS_ID);
}

struct Display {
    bool tty = false;
    int open_line = 0;  // on a terminal: the code of the line last shown, still open; 0 when none
    FrameRecord record;
};
Display g_display;

// The pseudo-code of lines never redrawn: each frame of an unknown code, or
// without its fields, keeps a line of its own.
constexpr int OWN_LINE = -1;

void show_line(int code, const std::string &text) {
    if (!g_display.tty) {
        std::printf("%s\n", text.c_str());
    } else if (code != OWN_LINE && g_display.open_line == code) {
        std::printf("\r\033[K%s", text.c_str());
    } else {
        std::printf("%s%s", g_display.open_line != 0 ? "\n" : "", text.c_str());
    }
    g_display.open_line = g_display.tty ? code : 0;
    std::fflush(stdout);
}

std::string progress_text(int percent) {
    int shown = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    int filled = shown * BAR_WIDTH / 100;
    std::string bar = "upgrading [" + std::string(static_cast<size_t>(filled), '#') +
                      std::string(static_cast<size_t>(BAR_WIDTH - filled), '.') + "] ";
    char tail[32];
    std::snprintf(tail, sizeof tail, "%3d%%", percent);
    return bar + tail;
}

std::string upgrading_text(int code, int seconds) {
    if (code == 0)
        return "upgrading";
    const char *name = upd_msg_name(code);
    char text[160];
    std::snprintf(text, sizeof text, "upgrade failed: code %d (%s), %d s left", code,
                  name != nullptr ? name : "no such result code", seconds);
    return text;
}

void on_frame(IpcMessage *message, int) {
    g_display.record.write(message, UI_PROCESS_ID);
    int32_t code = 0, param1 = 0, param2 = 0;
    if (!ipc_message_field(message, IPC_OFFSET_CODE, &code)) {
        show_line(OWN_LINE, "frame of " + std::to_string(message->msg_len) + " bytes without a code");
        return;
    }
    if (!ipc_message_field(message, IPC_OFFSET_PARAM1, &param1) ||
        !ipc_message_field(message, IPC_OFFSET_PARAM2, &param2)) {
        char text[96];
        std::snprintf(text, sizeof text, "frame of %d bytes, code 0x%x, without its parameters", message->msg_len,
                      static_cast<unsigned>(code));
        show_line(OWN_LINE, text);
        return;
    }
    switch (code) {
    case UI_MSG_PROGRESS:
        show_line(code, progress_text(param1));
        break;
    case UI_MSG_UPGRADING_INFO:
        show_line(code, upgrading_text(param1, param2));
        break;
    case UI_MSG_DOWNLOAD_INFO:
        show_line(code, "downloading");
        break;
    case UI_MSG_DOWNLOAD_FAILED:
        show_line(code, "download failed");
        break;
    case UI_MSG_DOWNLOAD_SUCCESSFUL:
        show_line(code, "download successful");
        break;
    default: {
        char text[96];
        std::snprintf(text, sizeof text, "frame code 0x%x, param1 %d, param2 %d", static_cast<unsigned>(code), param1,
                      param2);
        show_line(OWN_LINE, text);
    }
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *record_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
            record_path = argv[++i];
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (record_path != nullptr && g_display.record.open(record_path) != 0) {
        std::fprintf(stderr, "ui-display: cannot open %s: %s\n", record_path, std::strerror(errno));
        return 1;
    }
    g_display.tty = isatty(STDOUT_FILENO) != 0;

    // The receive thread inherits the blocked set: only sigwait below sees these.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    log_open("ui-display", LOG_LEVEL_DEBUG);
    ipc_set_id(UI_PROCESS_ID);
    if (ipc_register(on_frame, 0) != 0) {
        std::fprintf(stderr, "ui-display: cannot listen on /var/ipc/%d (see the system log)\n", UI_PROCESS_ID);
        return 1;
    }
    std::printf("ui-display: listening on /var/ipc/%d\n", UI_PROCESS_ID);
    std::fflush(stdout);

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {}
    ipc_unregister();
    if (g_display.open_line != 0)
        std::printf("\n");
    std::printf("ui-display: ended by signal %d\n", sig);
    int rc = g_display.record.close();
    log_close();
    if (rc != 0) {
        std::fprintf(stderr, "ui-display: writing %s failed\n", record_path);
        return 1;
    }
    return 0;
}
