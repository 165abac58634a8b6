// Commands timed by the monotonic clock, and marks on /dev/log around them that
// the system log stamps like the program's own lines.
#define _GNU_SOURCE
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guest.h"

// One line to /dev/log, stamped by the receiving syslogd like the program's own
// lines, so that every contender of the benchmark is timed by the same kind of mark.
void send_mark(const char *mark, const char *what) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    strcpy(addr.sun_path, "/dev/log");
    char line[256];
    int len = snprintf(line, sizeof line, "<15>devsim-bench: %s %s", mark, what);
    if (fd < 0 || sendto(fd, line, (size_t)len, 0, (struct sockaddr *)&addr, sizeof addr) != len)
        fprintf(stderr, "mark %s %s: %s\n", mark, what, strerror(errno));
    if (fd >= 0)
        close(fd);
}

int time_command(int argc, char **argv) {
    if (argc < 2)
        return usage();
    int64_t start = monotonic_ns();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[1], &argv[1]);
        _exit(127);
    }
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid)
        return 1;
    printf("%lld\n", (long long)(monotonic_ns() - start));
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1;
}

int marked(int argc, char **argv) {
    if (argc < 3)
        return usage();
    const char *mark = argv[1];
    send_mark(mark, "start");
    int64_t start = monotonic_ns();
    int failed = 0;
    for (int i = 2; i < argc && !failed;) {
        int end = i;
        while (end < argc && strcmp(argv[end], "--") != 0)
            end++;
        argv[end < argc ? end : argc] = NULL;
        pid_t pid = fork();
        if (pid == 0) {
            execvp(argv[i], &argv[i]);
            _exit(127);
        }
        int wstatus = 0;
        if (pid < 0 || waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
            fprintf(stderr, "marked: %s failed\n", argv[i]);
            failed = 1;
        }
        i = end + 1;
    }
    int64_t elapsed = monotonic_ns() - start;
    send_mark(mark, "end");
    printf("%lld\n", (long long)elapsed);
    return failed;
}
