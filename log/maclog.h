// Remote log channels: the raw-Ethernet sender the logger copies its lines
// to, and the UDP log channel.
#pragma once

#include <cstdint>

struct MacLogState;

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
// new): closes its socket when open, then frees its state and the table.
void maclog_sender_free(MacLogSender *sender);

// Closes the UDP log socket when one is open; called by log_close.
void udplog_close_socket();
