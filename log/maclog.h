// Remote log channels: the raw-Ethernet sender the logger copies its lines
// to, and the UDP log channel.
#pragma once

#include <pthread.h>

#include <cstdint>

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

// Frees a sender made by maclog_sender_new (or any sender allocated with
// new, whose state, when not null, was allocated with new too): closes its
// socket when open, then frees its state and the table. Null is ignored.
void maclog_sender_free(MacLogSender *sender);

// The UDP log channel, process-wide, all zero at start.
struct UdpLogSender {
    int opened;        // 1 after a successful udplog_open
    int sock;          // datagram socket; -1 once log_close has closed it
    int port;          // server port, host order
    char address[16];  // server IPv4 address in dotted text
};

extern UdpLogSender g_udp_log_sender;

// Closes the UDP log socket when one is open (descriptor above 0) and marks
// it closed (-1); called by log_close. The channel stays marked opened.
void udplog_close_socket();
