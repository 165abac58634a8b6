// ui-display: the stand-in for the device's UI process. It listens as IPC
// id 210 and shows what the upgrader asks for: the progress bar, the
// upgrading screen with a failure code and the seconds left, the download
// states. On a terminal the bar and the count-down are redrawn in place
// (a frame of any other code keeps a line of its own); otherwise each frame
// is one plain line. --record FILE appends every frame
// received as one JSON line (see sim/frame-record/frame_record.h).
//
// The upgrader's sender does not wait: a receiver that is slow to accept
// loses frames. So the receive thread only stamps and queues each frame;
// the drawing and the record are done by a thread of their own, which may
// wait on a slow terminal as long as it needs.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basicUI/basic_ui.h"
#include "image/result_codes.h"
#include "libipc/ipc.h"
#include "log/logger.h"
#include "sim/frame-record/frame_record.h"
#include "sim/ipc-listener/ipc_listener.h"

namespace {

constexpr int BAR_WIDTH = 40;
// The listener's backlog, deeper than the library's 64: a sender that finds
// the backlog full loses its frame, and a burst of frames sent as fast as a
// loop can (faster than the receive thread takes them) must all wait there.
// The kernel caps it at net.core.somaxconn (4096 by default).
constexpr int UI_LISTEN_BACKLOG = 4096;

void usage(FILE *out) {
    std::fprintf(out,
                 "usage: ui-display [--record FILE] [--output terminal|plain]\n"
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
                 "  --output MODE  terminal: redraw the bar and the count-down in place;\n"
                 "                 plain: one line per frame, no control characters\n"
                 "                 (default: terminal when standard output is one)\n"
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

// One write per line: other writers of the same console (the rig's own
// lines) then never land inside it. A failing write is not retried: the
// display has nowhere to report it.
void write_out(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// The pseudo-code of lines never redrawn: each frame of an unknown code, or
// without its fields, keeps a line of its own.
constexpr int OWN_LINE = -1;

void show_line(int code, const std::string &text) {
    if (!g_display.tty) {
        write_out(text + "\n");
    } else if (code != OWN_LINE && g_display.open_line == code) {
        write_out("\r\033[K" + text);
    } else {
        write_out((g_display.open_line != 0 ? "\n" : "") + text);
    }
    g_display.open_line = g_display.tty ? code : 0;
}

// A received frame waiting to be drawn: its bytes (exactly msg_len) and the
// time it arrived.
struct Received {
    timespec when;
    std::vector<unsigned char> bytes;
};

// Frames from the receive thread to the drawing thread, in arrival order.
// Unbounded: a frame is at most 4116 bytes and a run sends a few hundred.
class FrameQueue {
public:
    void push(Received frame) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(std::move(frame));
        }
        ready_.notify_one();
    }
    // The next frame, waiting for one; false once closed and drained.
    bool pop(Received *frame) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !frames_.empty(); });
        if (frames_.empty())
            return false;
        *frame = std::move(frames_.front());
        frames_.pop_front();
        return true;
    }
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Received> frames_;
    bool closed_ = false;
};
FrameQueue g_queue;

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

// On the receive thread: the frame is copied and queued, nothing more.
void on_frame(IpcMessage *message, int) {
    Received frame{};
    clock_gettime(CLOCK_REALTIME, &frame.when);
    int32_t msg_len = 0;
    ipc_message_field(message, 0, &msg_len);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(message);
    frame.bytes.assign(bytes, bytes + msg_len);  // 8 to 4116, checked by the receive
    g_queue.push(std::move(frame));
}

void show_frame(const IpcMessage *message) {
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

void draw_frames() {
    Received frame;
    while (g_queue.pop(&frame)) {
        const IpcMessage *message = reinterpret_cast<const IpcMessage *>(frame.bytes.data());
        g_display.record.write(message, UI_PROCESS_ID, frame.when);
        show_frame(message);
    }
}

enum class OutputMode { Auto, Terminal, Plain };

}  // namespace

int main(int argc, char **argv) {
    const char *record_path = nullptr;
    OutputMode mode = OutputMode::Auto;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
            record_path = argv[++i];
        } else if (std::strcmp(argv[i], "--output") == 0 && i + 1 < argc &&
                   (std::strcmp(argv[i + 1], "terminal") == 0 || std::strcmp(argv[i + 1], "plain") == 0)) {
            mode = std::strcmp(argv[++i], "terminal") == 0 ? OutputMode::Terminal : OutputMode::Plain;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (record_path != nullptr && g_display.record.open(record_path) != 0) {
        std::fprintf(stderr, "ui-display: cannot open %s: %s\n", record_path, std::strerror(errno));
        return 1;
    }
    g_display.tty = mode == OutputMode::Auto ? isatty(STDOUT_FILENO) != 0 : mode == OutputMode::Terminal;

    // The receive thread inherits the blocked set: only sigwait below sees these.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The library's receive drops a bad frame with a line in the system log.
    log_open("ui-display", LOG_LEVEL_DEBUG);
    IpcListener listener;
    if (listener.listen({UI_PROCESS_ID}, UI_LISTEN_BACKLOG) != 0 || listener.start({on_frame, {}, {}}) != 0) {
        std::fprintf(stderr, "ui-display: cannot listen on /var/ipc/%d: %s\n", UI_PROCESS_ID, listener.error().c_str());
        log_close();
        return 1;
    }
    write_out("ui-display: listening on /var/ipc/" + std::to_string(UI_PROCESS_ID) + "\n");
    std::thread drawer(draw_frames);

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {}
    // A sender counts a frame as sent once it is in the backlog: every one
    // waiting there is still taken, drawn and recorded.
    listener.stop(IpcListener::Stop::AfterBacklog);
    g_queue.close();
    drawer.join();
    write_out((g_display.open_line != 0 ? "\n" : "") + std::string("ui-display: ended by signal ") +
              std::to_string(sig) + "\n");
    int rc = g_display.record.close();
    log_close();
    if (rc != 0) {
        std::fprintf(stderr, "ui-display: writing %s failed\n", record_path);
        return 1;
    }
    return 0;
}
