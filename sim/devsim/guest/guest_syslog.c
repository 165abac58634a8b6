// syslogd: every datagram on a socket (the device's /dev/log) as a JSON line with its time.
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "guest.h"

// Set by the handler and tested by the receive loop; volatile keeps the compiler from reading it
// just once.
static volatile sig_atomic_t stop_requested;
static void on_stop(int signo) {
    (void)signo;
    stop_requested = 1;
}

int syslogd(int argc, char **argv) {
    if (argc != 3)
        return usage();
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (fd < 0 || strlen(argv[1]) >= sizeof addr.sun_path) {
        perror("syslogd: socket");
        return 1;
    }
    strcpy(addr.sun_path, argv[1]);
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(argv[1]);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        perror("syslogd: bind");
        return 1;
    }
    // Sending to a Unix socket needs write permission on its file, so processes of other users
    // could not log without this.
    chmod(argv[1], 0666);
    FILE *out = fopen(argv[2], "w");
    if (!out) {
        perror("syslogd: output");
        return 1;
    }
    // No SA_RESTART in the flags: a signal makes the waiting recv fail with EINTR, and the loop
    // then sees the flag instead of sleeping until the next datagram.
    struct sigaction action = {.sa_handler = on_stop};
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    static unsigned char datagram[65536];
    while (!stop_requested) {
        ssize_t n = recv(fd, datagram, sizeof datagram, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        fprintf(out, "{\"t_ns\":%lld,\"raw\":", (long long)monotonic_ns());
        put_json_string(out, datagram, (size_t)n);
        fputs("}\n", out);
        fflush(out);
    }
    fclose(out);
    unlink(argv[1]);
    return 0;
}
