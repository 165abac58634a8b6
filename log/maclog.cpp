/*
 * Carries log text off the machine by two routes: raw Ethernet frames on a packet socket, and UDP
 * datagrams. For the raw route, one process-wide pointer holds the installed sender; the logger
 * reaches it through a sink object, and maclog_printf goes to it directly. Opening creates a
 * sender, installs it and then binds its socket and prepares the frame header, so that a send has
 * only to copy the payload behind that header, under the sender's lock. The UDP route keeps its
 * socket and server address in one global structure and needs an open before a send, and a new
 * open after a close.
 */
#include "log/maclog.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "log/logger.h"

// Static storage makes this all zero, so before the first open sock is 0, not -1. The empty
// address and zero port are what make udplog_send refuse in that state.
UdpLogSender g_udp_log_sender;

namespace {

// The sender in the logger's remote slot.
MacLogSender *g_remote_sender;

// The installed sender as the logger sees it.
class RemoteSenderSink final : public LogSink {
public:
    void send_line(const char *line, int count) override { forward(line, count); }
    // The sender's lock is free here: the logger calls this only when no use
    // of the sender was interrupted.
    void send_line_from_signal(const char *line, int count) override { forward(line, count); }
    void close() override {
        MacLogSender *sender = g_remote_sender;
        // The slot is emptied before the free, so log_remote() never returns a sender that is
        // being deleted.
        g_remote_sender = nullptr;
        maclog_sender_free(sender);
    }

private:
    static void forward(const char *line, int count) {
        MacLogSender *sender = g_remote_sender;
        // A sender whose open failed passes this test too. Its send operation then returns -1 by
        // itself, and that result is dropped here.
        if (sender != nullptr && sender->send != nullptr) {
            sender->send(sender, line, count);
        }
    }
};

// One sink object serves whichever sender is installed, because it reads g_remote_sender anew at
// each call.
RemoteSenderSink g_remote_sink;

// log_close closes the UDP channel's socket. The channel registers as the
// program starts, since its socket may be opened at any time.
class UdpChannel final : public LogChannel {
public:
    void close() override { udplog_close_socket(); }
};

UdpChannel g_udp_channel;
// The initialiser is there for its side effect, the registration; the value is not read. It must
// stay below g_udp_channel, whose address it hands over, since objects of one source file are
// initialised in order of definition.
[[maybe_unused]] const int g_udp_channel_registered = log_register_channel(&g_udp_channel);

constexpr int kTextSize = 4096;
constexpr int kMacSize = 6;
// Interface indexes searched for the interface name.
constexpr unsigned kFirstIfIndex = 1;
constexpr unsigned kLastIfIndex = 253;
constexpr int kEtherTypeOffset = 12;

// The index of the interface named `ifname` among indexes 1..253, or 0.
unsigned find_interface(const char *ifname) {
    // The kernel is asked for the name of each index in turn. An unused index yields null and is
    // skipped; an interface with an index above 253 is not found, and the open then fails.
    for (unsigned index = kFirstIfIndex; index <= kLastIfIndex; ++index) {
        char name[IF_NAMESIZE];
        if (if_indextoname(index, name) != nullptr && strcmp(name, ifname) == 0) {
            return index;
        }
    }
    return 0;
}

// Six colon-separated hexadecimal fields; each byte is the low byte of its
// field. False unless all six convert.
bool parse_mac(const char *text, unsigned char mac[kMacSize]) {
    unsigned fields[kMacSize];
    // The width 2 limits characters, not value: "2" and "02" both give 2, while "-1" converts to
    // 0xFFFFFFFF, which the mask below reduces to 0xFF. Five fields such as "02:aa:bb:cc:dd" give
    // a result of 5 and are refused. Text after the sixth field is ignored.
    if (sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &fields[0], &fields[1], &fields[2], &fields[3], &fields[4],
               &fields[5]) != kMacSize) {
        return false;
    }
    for (int i = 0; i < kMacSize; ++i) {
        mac[i] = static_cast<unsigned char>(fields[i] & 0xFF);
    }
    return true;
}

// Everything that can fail comes before the first write to the state, so a failed open leaves the
// sender as it was and it can be tried again through its table. From the socket call on, each
// failure path must close fd, because the state does not own it yet.
int sender_open(MacLogSender *self, uint16_t ethertype, const char *local_mac, const char *ifname,
                const char *dest_mac) {
    if (self == nullptr || self->state == nullptr || local_mac == nullptr || ifname == nullptr || dest_mac == nullptr) {
        return -1;
    }
    MacLogState *state = self->state;
    if (state->opened) {
        return 0;
    }
    unsigned ifindex = find_interface(ifname);
    if (ifindex == 0) {
        return -1;
    }
    unsigned char source[kMacSize];
    if (!parse_mac(local_mac, source)) {
        return -1;
    }
    // Packet sockets take the protocol in network byte order. It also selects what is received:
    // only frames of this EtherType are delivered.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ethertype));
    if (fd < 0) {
        printf("socket failed! error:%d\n", errno);
        return -1;
    }
    struct sockaddr_ll address;
    memset(&address, 0, sizeof address);
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ethertype);
    // The bind to this index is what lets the later sendto calls pass no address: the frame leaves
    // by the bound interface.
    address.sll_ifindex = static_cast<int>(ifindex);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    unsigned char destination[kMacSize];
    if (!parse_mac(dest_mac, destination)) {
        close(fd);
        return -1;
    }
    // Header layout: destination in bytes 0 to 5, source in 6 to 11, EtherType in 12 and 13 with
    // the high byte first. For 0xF123 these last two are 0xF1 and 0x23.
    memcpy(state->tx_frame, destination, kMacSize);
    memcpy(state->tx_frame + kMacSize, source, kMacSize);
    state->tx_frame[kEtherTypeOffset] = static_cast<unsigned char>(ethertype >> 8);
    state->tx_frame[kEtherTypeOffset + 1] = static_cast<unsigned char>(ethertype & 0xFF);
    state->rx_frame[kEtherTypeOffset] = state->tx_frame[kEtherTypeOffset];
    state->rx_frame[kEtherTypeOffset + 1] = state->tx_frame[kEtherTypeOffset + 1];
    state->ethertype = ethertype;
    state->fd = fd;
    // Set last: send and the receive operations look at this flag before they use fd or the
    // header.
    state->opened = 1;
    return 0;
}

int sender_open_broadcast(MacLogSender *self, uint16_t ethertype, const char *local_mac, const char *ifname) {
    return sender_open(self, ethertype, local_mac, ifname, "FF:FF:FF:FF:FF:FF");
}

// The result counts the header as well: four payload bytes return 18. A count of 0 is allowed and
// sends the bare 14-byte header.
int sender_send(MacLogSender *self, const void *bytes, int count) {
    if (self == nullptr || self->state == nullptr || bytes == nullptr || count < 0) {
        return -1;
    }
    MacLogState *state = self->state;
    // tx_frame is shared by all callers. The lock is held from the copy to the end of sendto,
    // otherwise a second thread could overwrite the payload before the first frame has gone out.
    pthread_mutex_lock(&state->send_lock);
    int result = -1;
    if (state->opened) {
        if (count > MACLOG_PAYLOAD_MAX) {
            count = MACLOG_PAYLOAD_MAX;
        }
        memcpy(state->tx_frame + MACLOG_HEADER_SIZE, bytes, static_cast<size_t>(count));
        result = static_cast<int>(
            sendto(state->fd, state->tx_frame, static_cast<size_t>(count) + MACLOG_HEADER_SIZE, 0, nullptr, 0));
    }
    pthread_mutex_unlock(&state->send_lock);
    return result;
}

bool can_receive(const MacLogSender *self, const void *buffer, int length) {
    return self != nullptr && self->state != nullptr && buffer != nullptr && length >= 0 && self->state->opened;
}

// Both receive operations count payload bytes: the socket's count less the
// 14-byte header, never below 0.
int payload_count(ssize_t frame_count) {
    // A frame of 18 bytes counts as 4; one of 14 bytes or fewer counts as 0, so the copy in
    // sender_receive never gets a negative size.
    return frame_count > MACLOG_HEADER_SIZE ? static_cast<int>(frame_count) - MACLOG_HEADER_SIZE : 0;
}

// Blocks in recv until a frame arrives. The whole receive area is offered, so a frame with 1500
// payload bytes is cut to 1400, and then to `length`.
int sender_receive(MacLogSender *self, void *buffer, int length) {
    if (!can_receive(self, buffer, length)) {
        return -1;
    }
    MacLogState *state = self->state;
    ssize_t got = recv(state->fd, state->rx_frame, sizeof state->rx_frame, 0);
    if (got < 0) {
        return static_cast<int>(got);
    }
    int count = payload_count(got);
    // One recv consumes one frame, so payload beyond `length` is lost rather than kept for the
    // next call.
    if (count > length) {
        count = length;
    }
    memcpy(buffer, state->rx_frame + MACLOG_HEADER_SIZE, static_cast<size_t>(count));
    return count;
}

// The payload stays in rx_frame; `buffer` is tested for null but not written. `length` limits how
// much of the frame is taken and therefore echoed.
int sender_receive_echo(MacLogSender *self, void *buffer, int length) {
    if (!can_receive(self, buffer, length)) {
        return -1;
    }
    MacLogState *state = self->state;
    if (length > MACLOG_PAYLOAD_MAX) {
        length = MACLOG_PAYLOAD_MAX;
    }
    // With a length of 2 this reads 16 bytes, and a frame carrying "longer text" goes back as
    // "lo".
    ssize_t got = recv(state->fd, state->rx_frame, static_cast<size_t>(length) + MACLOG_HEADER_SIZE, 0);
    if (got < 0) {
        return static_cast<int>(got);
    }
    // A shorter frame does not hold both addresses, so it is not echoed and counts as 0 payload
    // bytes.
    if (got >= MACLOG_HEADER_SIZE) {
        unsigned char peer[kMacSize];
        // The sender's address is saved first, since the next copy overwrites it with the
        // destination.
        memcpy(peer, state->rx_frame + kMacSize, kMacSize);
        memcpy(state->rx_frame + kMacSize, state->rx_frame, kMacSize);
        memcpy(state->rx_frame, peer, kMacSize);
        ssize_t sent = sendto(state->fd, state->rx_frame, static_cast<size_t>(got), 0, nullptr, 0);
        (void)sent;
    }
    return payload_count(got);
}

// Creates a sender, installs it as the logger's remote copy and opens it.
// The logger is marked busy meanwhile so that a signal handler does not use
// a sender whose open is half done.
int open_installed(uint16_t ethertype, const char *local_mac, const char *ifname, bool broadcast,
                   const char *server_mac, const char *create_failed) {
    // Any installed sender ends the call with 0, even one whose own open failed. A new attempt
    // needs the slot emptied first, as log_close does.
    if (log_remote() != nullptr) {
        return 0;
    }
    MacLogSender *sender = maclog_sender_new();
    if (sender == nullptr) {
        log_error("%s", create_failed);
        return -1;
    }
    // The mark is set before the sender enters the slot and cleared after the open has returned,
    // on success and failure alike. A return between the two calls would leave the logger marked
    // busy.
    log_remote_enter();
    log_set_remote(sender);
    int result = broadcast ? sender->open_broadcast(sender, ethertype, local_mac, ifname)
                           : sender->open(sender, ethertype, local_mac, ifname, server_mac);
    log_remote_leave();
    return result;
}

}  // namespace

void log_set_remote(MacLogSender *sender) {
    // The pointer is set before the sink is handed to the logger, so a line arriving through the
    // sink finds its sender.
    g_remote_sender = sender;
    log_set_remote_sink(sender != nullptr ? &g_remote_sink : nullptr);
}

MacLogSender *log_remote() { return g_remote_sender; }

MacLogSender *maclog_sender_new() {
    // The braces zero the state, which gives opened = 0 and makes every operation but open refuse
    // until an open succeeds.
    MacLogState *state = new (std::nothrow) MacLogState{};
    if (state == nullptr) {
        log_error("mac protocol malloc failed!");
        return nullptr;
    }
    MacLogSender *sender = new (std::nothrow) MacLogSender{};
    if (sender == nullptr) {
        log_error("mac protocol malloc failed!");
        // The state has no owner yet at this point, so it must be released here.
        delete state;
        return nullptr;
    }
    pthread_mutex_init(&state->send_lock, nullptr);
    sender->open_broadcast = sender_open_broadcast;
    sender->open = sender_open;
    sender->receive = sender_receive;
    sender->receive_echo = sender_receive_echo;
    sender->send = sender_send;
    sender->state = state;
    return sender;
}

void maclog_sender_free(MacLogSender *sender) {
    if (sender == nullptr) {
        return;
    }
    MacLogState *state = sender->state;
    if (state != nullptr) {
        // fd is 0 in a sender that was never opened; closing it without this test would close the
        // process's standard input.
        if (state->opened) {
            close(state->fd);
            state->opened = 0;
        }
        pthread_mutex_destroy(&state->send_lock);
        delete state;
    }
    delete sender;
}

int maclog_open(uint16_t ethertype, const char *local_mac, const char *ifname, const char *server_mac) {
    return open_installed(ethertype, local_mac, ifname, false, server_mac, "mac protocol create failed\n");
}

int maclog_open_broadcast(uint16_t ethertype, const char *local_mac, const char *ifname) {
    return open_installed(ethertype, local_mac, ifname, true, nullptr, "mac protocol create failed");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

void maclog_printf(const char *format, ...) {
    MacLogSender *remote = log_remote();
    // An empty format is refused, but a format that produces empty text, such as "%s" with "", is
    // sent as a bare header.
    if (remote == nullptr || remote->send == nullptr || format == nullptr || *format == '\0') {
        return;
    }
    char text[kTextSize];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    // vsnprintf returns the length the full text would have had. For 5000 characters the buffer
    // holds 4095, so the length is lowered to that before send reads the bytes.
    if (length > kTextSize - 1) {
        length = kTextSize - 1;
    }
    // While this mark is set the logger keeps signal handlers away from the sender. A handler that
    // interrupted the send would otherwise wait for a lock held by its own thread.
    log_remote_enter();
    remote->send(remote, text, length);
    log_remote_leave();
}

int udplog_open(const char *address, int port) {
    UdpLogSender &channel = g_udp_log_sender;
    // Both tests are needed: closing the socket sets sock to -1 but leaves opened at 1, and that
    // pair must lead to a new socket.
    if (channel.opened == 1 && channel.sock >= 0) {
        return 0;
    }
    // The field has 16 bytes, so 15 characters and the NUL fit; "127.000.000.0001" has 16
    // characters and is refused.
    if (address == nullptr || port <= 0 || port > 65535 || strlen(address) >= sizeof channel.address) {
        return -1;
    }
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return -1;
    }
    memset(channel.address, 0, sizeof channel.address);
    memcpy(channel.address, address, strlen(address));
    channel.port = port;
    channel.sock = sock;
    channel.opened = 1;
    return 0;
}

int udplog_send(const char *text) {
    const UdpLogSender &channel = g_udp_log_sender;
    // sock is tested instead of opened, since opened stays 1 after the socket is closed.
    if (text == nullptr || channel.address[0] == '\0' || channel.port <= 0 || channel.sock < 0) {
        return -1;
    }
    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = inet_addr(channel.address);
    server.sin_port = htons(static_cast<uint16_t>(channel.port));
    // The terminating NUL travels too, so "abc" is a datagram of 4 bytes and returns 4.
    size_t count = strlen(text) + 1;
    ssize_t sent = sendto(channel.sock, text, count, 0, reinterpret_cast<struct sockaddr *>(&server), sizeof server);
    return sent == static_cast<ssize_t>(count) ? static_cast<int>(count) : -1;
}

void udplog_printf(const char *format, ...) {
    if (g_udp_log_sender.opened == 0 || g_udp_log_sender.sock < 0 || format == nullptr || *format == '\0') {
        return;
    }
    char text[kTextSize];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    // No clamp of length is needed: udplog_send measures the text again, and vsnprintf has already
    // ended it within the buffer.
    udplog_send(text);
}

#pragma GCC diagnostic pop

void udplog_close_socket() {
    // 0 is the value before any open, so only descriptors above it are closed. The -1 makes sends
    // refuse and lets udplog_open run again.
    if (g_udp_log_sender.sock > 0) {
        close(g_udp_log_sender.sock);
        g_udp_log_sender.sock = -1;
    }
}
