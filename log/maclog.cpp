#include "log/maclog.h"

#include <unistd.h>

UdpLogSender g_udp_log_sender;

void maclog_sender_free(MacLogSender *sender) {
    if (sender == nullptr) {
        return;
    }
    MacLogState *state = sender->state;
    if (state != nullptr) {
        if (state->opened) {
            close(state->fd);
            state->opened = 0;
        }
        pthread_mutex_destroy(&state->send_lock);
        delete state;
    }
    delete sender;
}

void udplog_close_socket() {
    if (g_udp_log_sender.sock > 0) {
        close(g_udp_log_sender.sock);
        g_udp_log_sender.sock = -1;
    }
}
