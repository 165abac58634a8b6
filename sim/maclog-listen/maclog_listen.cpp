// maclog-listen: the log server's side of the raw-Ethernet log channel.
// Prints every frame of EtherType 0xF123 that arrives on one interface and,
// with --record, stores each as one JSON line. Standard library and libc
// only: it also runs in the armhf guest of the simulated device.
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr unsigned short kEtherType = 0xF123;
constexpr size_t kHeaderSize = 14;
constexpr size_t kMacSize = 6;

constexpr const char *kUsage =
    "usage: maclog-listen IFACE [--record FILE]\n"
    "\n"
    "Prints the log lines that arrive on IFACE as Ethernet frames of EtherType\n"
    "0xF123, one line per frame:\n"
    "  TIME SOURCE > DESTINATION LENGTH: TEXT\n"
    "LENGTH is the frame's size in bytes, header included; TEXT is the payload\n"
    "without its terminating NUL and final newline, other control bytes and\n"
    "bytes that are not UTF-8 shown as \\n, \\t, \\r or \\xNN.\n"
    "The interface is put in promiscuous mode while listening, so frames sent\n"
    "to another station's address are seen too.\n"
    "\n"
    "  --record FILE  also write every frame to FILE (replaced) as one JSON line:\n"
    "                 {\"time\":\"2026-01-31T12:00:00.000000Z\",\"src\":\"02:11:22:33:44:55\",\n"
    "                  \"dst\":\"ff:ff:ff:ff:ff:ff\",\"length\":55,\"text\":\"...\"}\n"
    "                 (time in UTC; bytes that are not UTF-8 appear as \\u00NN)\n"
    "  --help         show this text\n"
    "\n"
    "Ends with status 0 on SIGTERM or SIGINT; 1 when it cannot listen, 2 on a\n"
    "usage error.\n";

// Carries a stop signal into the poll loop in main: the handler writes to [1] and main polls [0].
// Both ends are -1 until install_stop_handlers creates the pipe.
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    // The handler can interrupt code between a failed call and its look at errno, so errno is put
    // back afterwards.
    int saved = errno;
    char byte = 1;
    // write may be called from a signal handler. If the pipe is full the byte is dropped, which
    // does no harm: the bytes already there wake poll.
    ssize_t written = write(g_stop_pipe[1], &byte, 1);
    (void)written;
    errno = saved;
}

std::string mac_text(const unsigned char *bytes) {
    // Six pairs of digits, five colons and the NUL make 18. The caller must have six bytes to
    // give.
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
             bytes[5]);
    return text;
}

// Length of the well-formed UTF-8 sequence at `text`, or 0.
size_t utf8_length(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // Needs a non-empty view, as the first byte is read unchecked; both callers pass one that
    // starts at a byte they have just seen.
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned min_value = 0;
    unsigned value = 0;
    // 0xC0 and 0xC1 could only start overlong forms and 0xF5 upwards would pass 0x10FFFF, so
    // neither is taken as a lead byte. For C3 A9, the lead gives 3 and the second byte 0x29, so
    // value is 3 * 64 + 41 = 233, U+00E9.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, min_value = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, min_value = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, min_value = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // Refuses what the lead byte alone doesn't show: E0 80 80 decodes to 0, below the 0x800 that
    // needs three bytes; ED A0 80 is the surrogate 0xD800; F4 90 80 80 is 0x110000.
    if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// The payload as text: one trailing NUL (the logger's) removed.
std::string_view payload_text(const unsigned char *frame, size_t size) {
    // Also keeps the subtraction below from wrapping around for a frame shorter than its header.
    if (size <= kHeaderSize) {
        return {};
    }
    // The view points into the receive buffer and is good only until the next frame overwrites it.
    std::string_view text(reinterpret_cast<const char *>(frame) + kHeaderSize, size - kHeaderSize);
    if (!text.empty() && text.back() == '\0') {
        text.remove_suffix(1);
    }
    return text;
}

// For the terminal: one line per frame, so a final newline is dropped;
// printable ASCII and UTF-8 as they are, \n \t \r \\, the rest \xNN.
std::string terminal_text(std::string_view text) {
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A backslash is escaped too, so that an escape such as \x01 can't be confused with the
        // same four characters sent as text.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
            ++i;
        } else if (size_t length = c >= 0x80 ? utf8_length(text.substr(i)) : 0; length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            char escaped[5];
            const char *named = c == '\\'   ? "\\\\"
                                : c == '\n' ? "\\n"
                                : c == '\t' ? "\\t"
                                : c == '\r' ? "\\r"
                                            : nullptr;
            if (named != nullptr) {
                snprintf(escaped, sizeof escaped, "%s", named);
            } else {
                snprintf(escaped, sizeof escaped, "\\x%02x", c);
            }
            out += escaped;
            ++i;
        }
    }
    return out;
}

// A JSON string body: UTF-8 kept, every other byte above 0x7F as \u00NN.
std::string json_text(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c >= 0x20 && c < 0x80) {
            // Unlike on the terminal, 0x7F passes unescaped: JSON requires escapes only for
            // quotes, backslashes and characters below 0x20.
            out += static_cast<char>(c);
            ++i;
        } else if (size_t length = c >= 0x80 ? utf8_length(text.substr(i)) : 0; length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            char escaped[8];
            switch (c) {
            case '\n':
                snprintf(escaped, sizeof escaped, "\\n");
                break;
            case '\t':
                snprintf(escaped, sizeof escaped, "\\t");
                break;
            case '\r':
                snprintf(escaped, sizeof escaped, "\\r");
                break;
            default:
                snprintf(escaped, sizeof escaped, "\\u%04x", c);
            }
            out += escaped;
            ++i;
        }
    }
    return out;
}

struct Stamp {
    std::string iso;    // 2026-01-31T12:00:00.000000Z
    std::string clock;  // 12:00:00.000000
};

Stamp now_stamp() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char date[32];
    char clock[32];
    strftime(date, sizeof date, "%Y-%m-%d", &utc);
    // Whole microseconds, cut rather than rounded, so 999999999 ns gives .999999 and can't spill
    // into a seventh digit.
    snprintf(clock, sizeof clock, "%02d:%02d:%02d.%06ld", utc.tm_hour, utc.tm_min, utc.tm_sec,
             static_cast<long>(now.tv_nsec / 1000));
    return {std::string(date) + "T" + clock + "Z", clock};
}

// The packet socket bound to the interface; frames of the EtherType only.
int open_listener(const char *ifname) {
    const unsigned ifindex = if_nametoindex(ifname);
    if (ifindex == 0) {
        fprintf(stderr, "maclog-listen: no interface named %s\n", ifname);
        return -1;
    }
    // Protocol 0 until bound: nothing is queued from other interfaces.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "maclog-listen: packet socket: %s\n", strerror(errno));
        return -1;
    }
    struct sockaddr_ll address;
    memset(&address, 0, sizeof address);
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(kEtherType);
    address.sll_ifindex = static_cast<int>(ifindex);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        fprintf(stderr, "maclog-listen: bind to %s: %s\n", ifname, strerror(errno));
        close(fd);
        return -1;
    }
    struct packet_mreq promisc;
    memset(&promisc, 0, sizeof promisc);
    promisc.mr_ifindex = static_cast<int>(ifindex);
    promisc.mr_type = PACKET_MR_PROMISC;
    // Failure here only warns: broadcasts and frames to this station still arrive. The kernel
    // drops the membership when the socket is closed, so nothing has to undo it.
    if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promisc, sizeof promisc) != 0) {
        fprintf(stderr, "maclog-listen: promiscuous mode on %s: %s (frames to other stations may be missed)\n", ifname,
                strerror(errno));
    }
    return fd;
}

bool install_stop_handlers() {
    // The pipe has to exist before a handler that writes to it is set. It is non-blocking, so that
    // a full pipe can't hang the handler.
    if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // If the reader of stdout goes away, printing fails instead of ending the program, and
    // recording goes on.
    signal(SIGPIPE, SIG_IGN);
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

void report(const unsigned char *frame, size_t size, FILE *record) {
    const Stamp stamp = now_stamp();
    // The destination comes first in the frame, so the source starts at byte 6. Without a whole
    // header the addresses can't be read and both show as "?".
    const std::string source = size >= kHeaderSize ? mac_text(frame + kMacSize) : "?";
    const std::string destination = size >= kHeaderSize ? mac_text(frame) : "?";
    const std::string_view text = payload_text(frame, size);
    printf("%s %s > %s %zu: %s\n", stamp.clock.c_str(), source.c_str(), destination.c_str(), size,
           terminal_text(text).c_str());
    fflush(stdout);
    if (record != nullptr) {
        fprintf(record, "{\"time\":\"%s\",\"src\":\"%s\",\"dst\":\"%s\",\"length\":%zu,\"text\":\"%s\"}\n",
                stamp.iso.c_str(), source.c_str(), destination.c_str(), size, json_text(text).c_str());
        fflush(record);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *ifname = nullptr;
    const char *record_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--record") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                fputs("maclog-listen: --record needs a file\n", stderr);
                return 2;
            }
            record_path = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "maclog-listen: unknown option %s (see --help)\n", argv[i]);
            return 2;
        } else if (ifname == nullptr) {
            ifname = argv[i];
        } else {
            fprintf(stderr, "maclog-listen: one interface only, %s is one too many (see --help)\n", argv[i]);
            return 2;
        }
    }
    if (ifname == nullptr) {
        fputs("maclog-listen: name the interface to listen on (see --help)\n", stderr);
        return 2;
    }
    // In place before the socket opens, so that from then on a stop signal ends the loop below
    // with the record closed, and not the process at once.
    if (!install_stop_handlers()) {
        fprintf(stderr, "maclog-listen: signal handlers: %s\n", strerror(errno));
        return 1;
    }
    const int fd = open_listener(ifname);
    if (fd < 0) {
        return 1;
    }
    FILE *record = nullptr;
    if (record_path != nullptr) {
        // Opened after the listener, so a wrong interface name leaves an existing record intact:
        // mode w empties it. The e sets close-on-exec.
        record = fopen(record_path, "we");
        if (record == nullptr) {
            fprintf(stderr, "maclog-listen: cannot write %s: %s\n", record_path, strerror(errno));
            close(fd);
            return 1;
        }
    }
    // Printed once the socket is bound and the record open, so a sender that waits for this line
    // finds the program ready to receive.
    fprintf(stderr, "maclog-listen: listening on %s for EtherType 0x%04X\n", ifname, kEtherType);

    static unsigned char frame[65536];
    int status = 0;
    for (;;) {
        struct pollfd waiters[2] = {{fd, POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}};
        if (poll(waiters, 2, -1) < 0) {
            // A signal interrupted the wait; if it was a stop signal, the next poll finds its byte
            // in the pipe.
            if (errno == EINTR) {
                continue;
            }
            fprintf(stderr, "maclog-listen: poll: %s\n", strerror(errno));
            status = 1;
            break;
        }
        // The stop is looked at before the socket, so steady traffic can't delay it. Frames still
        // queued are not read.
        if (waiters[1].revents != 0) {
            break;
        }
        if (waiters[0].revents == 0) {
            continue;
        }
        // The call must not block even if nothing is there after all: a wait in recv would not
        // watch the stop pipe. An error condition on the socket also leads here, and recv reports
        // it.
        const ssize_t got = recv(fd, frame, sizeof frame, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            fprintf(stderr, "maclog-listen: receive: %s\n", strerror(errno));
            status = 1;
            break;
        }
        report(frame, static_cast<size_t>(got), record);
    }
    // fclose writes out what is still buffered, so a write error may show only here; it then
    // counts as a failure even after a normal stop.
    if (record != nullptr && fclose(record) != 0) {
        fprintf(stderr, "maclog-listen: writing %s: %s\n", record_path, strerror(errno));
        status = 1;
    }
    close(fd);
    return status;
}
