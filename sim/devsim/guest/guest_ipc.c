// Frames the device's processes exchange, sent as the program sends them: a
// progress frame to the UI process, an Ethernet frame on br0, the backlight
// request to the SoC driver.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "guest.h"

// One progress frame as the UI notifier sends it: a 4116-byte frame block
// allocated and cleared, a fresh stream connection to /var/ipc/210 made
// non-blocking by ioctl, the 20-byte frame, close. LEAN: the same frame from
// the stack on a socket created non-blocking (one call less). 0, or the errno.
int send_progress_frame(int percent, int lean) {
    int fd = socket(AF_UNIX, SOCK_STREAM | (lean ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return errno;
    int on = 1;
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    strcpy(addr.sun_path, "/var/ipc/210");
    int32_t header[5] = {20, 0x360002, 65, percent, 0};
    int32_t *frame = lean ? header : calloc(1, 4116);
    if (!frame) {
        close(fd);
        return ENOMEM;
    }
    if (!lean)
        memcpy(frame, header, sizeof header);
    int error = 0;
    if ((!lean && ioctl(fd, FIONBIO, &on) < 0) || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        send(fd, frame, sizeof header, MSG_NOSIGNAL) != (ssize_t)sizeof header)
        error = errno;
    if (!lean)
        free(frame);
    close(fd);
    return error;
}

int backlight(void) {
    int fd = open("/dev/akmisc", O_RDWR);
    if (fd < 0) {
        perror("/dev/akmisc");
        return 1;
    }
    uint32_t words[2] = {55000, 0};
    int result = ioctl(fd, 0x40046704, words);
    printf("%d\n", result == 0 ? 0 : errno);
    close(fd);
    return 0;
}

int send_frame(int argc, char **argv) {
    if (argc != 3)
        return usage();
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    unsigned index = if_nametoindex(argv[1]);
    if (fd < 0 || index == 0) {
        perror("send-frame");
        return 1;
    }
    unsigned char frame[1514];
    size_t len = strlen(argv[2]);
    if (len > sizeof frame - 14)
        len = sizeof frame - 14;
    memset(frame, 0xff, 6);
    const unsigned char source[6] = {0x02, 0x6b, 0x3e, 0x00, 0x00, 0x02};
    memcpy(frame + 6, source, 6);
    frame[12] = 0xf1;
    frame[13] = 0x23;
    memcpy(frame + 14, argv[2], len);
    struct sockaddr_ll to = {.sll_family = AF_PACKET, .sll_ifindex = (int)index, .sll_halen = 6};
    memset(to.sll_addr, 0xff, 6);
    if (sendto(fd, frame, 14 + len, 0, (struct sockaddr *)&to, sizeof to) != (ssize_t)(14 + len)) {
        perror("send-frame: sendto");
        return 1;
    }
    close(fd);
    return 0;
}
