// Records of what the program did: how a handed-off tool was started, and every
// System V semaphore set with its values.
#define _GNU_SOURCE
#include <errno.h>
#include <string.h>
#include <sys/sem.h>
#include <unistd.h>

#include "guest.h"

int record_args(int argc, char **argv) {
    if (argc < 2)
        return usage();
    FILE *out = fopen(argv[1], "a");
    if (!out)
        return 1;
    fprintf(out, "{\"t_ns\":%lld,\"pid\":%d,\"argv\":[", (long long)monotonic_ns(), (int)getpid());
    for (int i = 2; i < argc; i++) {
        if (i > 2)
            fputc(',', out);
        put_json_string(out, (const unsigned char *)argv[i], strlen(argv[i]));
    }
    fputs("]}\n", out);
    fclose(out);
    return 0;
}

// semctl's fourth argument; the caller defines it (see semctl(2)).
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
    struct seminfo *__buf;
};

// What each lock holds, exactly: semctl's SEM_STAT over the kernel's table and
// GETALL/GETPID per set (busybox's ipcs shows no values). A set removed while
// the table is walked is left out; any other failure fails the dump.
int semdump(int argc, char **argv) {
    (void)argv;
    if (argc != 1)
        return usage();
    struct seminfo info;
    union semun arg = {.__buf = &info};
    int highest = semctl(0, 0, SEM_INFO, arg);
    if (highest < 0) {
        fprintf(stderr, "semdump: semctl(SEM_INFO): %s\n", strerror(errno));
        return 1;
    }
    printf("[");
    const char *separator = "";
    for (int index = 0; index <= highest; index++) {
        struct semid_ds ds;
        arg.buf = &ds;
        int id = semctl(index, 0, SEM_STAT, arg);
        if (id < 0) {
            if (errno == EINVAL || errno == EIDRM)
                continue;  // an unused slot of the table
            fprintf(stderr, "semdump: semctl(%d, SEM_STAT): %s\n", index, strerror(errno));
            return 1;
        }
        unsigned short values[256];
        unsigned long count = ds.sem_nsems;
        if (count > sizeof values / sizeof values[0]) {
            fprintf(stderr, "semdump: set %d has %lu semaphores\n", id, count);
            return 1;
        }
        arg.array = values;
        if (semctl(id, 0, GETALL, arg) != 0) {
            if (errno == EINVAL || errno == EIDRM)
                continue;
            fprintf(stderr, "semdump: semctl(%d, GETALL): %s\n", id, strerror(errno));
            return 1;
        }
        printf("%s{\"key\":%u,\"id\":%d,\"otime\":%lld,\"values\":[", separator, (unsigned)ds.sem_perm.__key, id,
               (long long)ds.sem_otime);
        for (unsigned long i = 0; i < count; i++)
            printf("%s%u", i ? "," : "", values[i]);
        printf("],\"pids\":[");
        for (unsigned long i = 0; i < count; i++) {
            int pid = semctl(id, (int)i, GETPID);
            printf("%s%d", i ? "," : "", pid);
        }
        printf("]}");
        separator = ",";
    }
    printf("]\n");
    return fflush(stdout) == 0 ? 0 : 1;
}
