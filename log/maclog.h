// Remote log channels: the raw-Ethernet sender the logger copies its lines
// to (one Ethernet II frame per line, sent on an AF_PACKET socket), and the
// UDP log channel (one datagram per text). The start-up rules that decide
// whether to open the raw channel are in maclog_config.h.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "log/logger.h"

// Sizes of the raw-Ethernet frame: a 14-byte Ethernet II header and at most
// 1400 bytes of log text.
enum {
    MACLOG_HEADER_SIZE = 14,
    MACLOG_PAYLOAD_MAX = 1400,
    MACLOG_FRAME_SIZE = MACLOG_HEADER_SIZE + MACLOG_PAYLOAD_MAX,
};

// Private state of a raw-Ethernet sender; all zero while not open.
struct MacLogState {
    uint16_t ethertype;                         // host order, as given to open
    int opened;                                 // 1 after a successful open
    int fd;                                     // the packet socket
    unsigned char tx_frame[MACLOG_FRAME_SIZE];  // header filled once by open, then the payload
    unsigned char rx_frame[MACLOG_FRAME_SIZE];  // receive area; open presets its EtherType
    pthread_mutex_t send_lock;                  // serialises send; zero is a valid unlocked mutex
};

// A table of five operations followed by the sender's private state. The
// operations take the table as their first argument.
struct MacLogSender {
    int (*open_broadcast)(MacLogSender *self, uint16_t ethertype, const char *local_mac, const char *ifname);
    int (*open)(MacLogSender *self, uint16_t ethertype, const char *local_mac, const char *ifname,
                const char *dest_mac);
    int (*receive)(MacLogSender *self, void *buffer, int length);
    int (*receive_echo)(MacLogSender *self, void *buffer, int length);
    int (*send)(MacLogSender *self, const void *bytes, int count);
    MacLogState *state;
};

// A new sender, not open, its five operations filled in; null after the
// error line "mac protocol malloc failed!".
MacLogSender *maclog_sender_new();

// Frees a sender made by maclog_sender_new (or any sender allocated with
// new, whose state, when not null, was allocated with new too): closes its
// socket when open, then frees its state and the table. Null is ignored.
void maclog_sender_free(MacLogSender *sender);

// The operations of a sender made by maclog_sender_new:
//  open: finds the interface among indexes 1..253, parses both MAC texts
//    ("%02x:%02x:%02x:%02x:%02x:%02x", all six fields), binds a packet socket
//    for the EtherType to the interface and prepares the frame header.
//    0 (also when already open), or -1.
//  open_broadcast: open with the destination FF:FF:FF:FF:FF:FF.
//  send: one frame of the header and the first min(count, 1400) bytes;
//    what the socket reports, or -1 (not open, null bytes, negative count).
//  receive: one frame from the socket; copies at most `length` of its
//    payload bytes (those after the 14-byte header) and returns that count.
//  receive_echo: takes one frame of at most min(length, 1400) payload bytes,
//    sends it back with the two addresses exchanged; returns its payload count.
//  Both receive operations return -1 on a null argument, a negative length
//    or a sender that is not open, and a negative socket result unchanged.

// The hand-over of the logger's remote slot: installs `sender` (or empties
// the slot for null) as the logger's remote sink, which hands it every
// emitted line through its send operation (a sender without one refuses
// them). The logger then owns it: log_close frees it with maclog_sender_free
// and empties the slot.
void log_set_remote(MacLogSender *sender);
// The installed sender, or null.
MacLogSender *log_remote();

// Installs a new sender as the logger's remote copy and opens it towards
// `server_mac`. 0 when a sender is installed already (nothing changes).
// A sender whose open fails stays installed, refusing every line; the
// result is then -1. -1 also when no sender can be made.
int maclog_open(uint16_t ethertype, const char *local_mac, const char *ifname, const char *server_mac);
// The same towards the broadcast address.
int maclog_open_broadcast(uint16_t ethertype, const char *local_mac, const char *ifname);
// Sends one formatted text (at most 4095 characters, no NUL; the frame
// keeps the first 1400) through the installed sender, past the threshold
// and syslog. Nothing without a sender or with a null or empty format.
void maclog_printf(const char *format, ...) UPGRADER_PRINTF(1, 2);

// The UDP log channel, process-wide, all zero at start.
struct UdpLogSender {
    int opened;        // 1 after a successful udplog_open
    int sock;          // datagram socket; -1 once log_close has closed it
    int port;          // server port, host order
    char address[16];  // server IPv4 address in dotted text
};

extern UdpLogSender g_udp_log_sender;

// Opens the UDP channel towards the dotted IPv4 `address` (at most 15
// characters) and `port` (1..65535). 0 when open already; -1 on bad
// arguments or when no socket can be made. After log_close has closed the
// socket, a new call opens the channel again.
int udplog_open(const char *address, int port);
// Sends the text and its NUL as one datagram; the count sent, or -1.
int udplog_send(const char *text);
// Formats (at most 4095 characters) and sends through udplog_send; nothing
// when the channel is not open or the format is null or empty.
void udplog_printf(const char *format, ...) UPGRADER_PRINTF(1, 2);

// Closes the UDP log socket when one is open (descriptor above 0) and marks
// it closed (-1); called by log_close. The channel stays marked opened.
void udplog_close_socket();
