// Routines more than one command of the helper uses.
#define _GNU_SOURCE
#include <time.h>

#include "guest.h"

int64_t monotonic_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication, as a 32-bit time_t would overflow from 3 seconds
    // on.
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void put_json_string(FILE *out, const unsigned char *text, size_t len) {
    fputc('"', out);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = text[i];
        if (c == '"' || c == '\\')
            fprintf(out, "\\%c", c);
        else if (c < 0x20 || c >= 0x7f)
            fprintf(out, "\\u%04x", c);
        else
            fputc(c, out);
    }
    fputc('"', out);
}
