// Bounded text building for signal handlers: no stdio, no allocation, no
// locale, only stores into the caller's buffer, so every call is
// async-signal-safe. The text stays NUL-terminated and is cut silently at the
// buffer's size (one byte kept for the NUL).
#pragma once

struct SignalSafeText {
    char *buffer;
    int size;  // at least 1
    int used = 0;

    SignalSafeText(char *out, int out_size) : buffer(out), size(out_size) { buffer[0] = '\0'; }

    void put_char(char c) {
        if (used < size - 1) {
            buffer[used++] = c;
        }
        buffer[used] = '\0';
    }
    void put_text(const char *text) {
        for (; *text != '\0'; ++text) {
            put_char(*text);
        }
    }
    // Decimal, with a '-' for negative values.
    void put_int(long long value) {
        char digits[24];
        int count = 0;
        unsigned long long magnitude =
            value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) {
            put_char('-');
        }
        while (count > 0) {
            put_char(digits[--count]);
        }
    }
    // Two digits of a value below 100, the first one (a zero) replaced by
    // `pad` below 10.
    void put_two(int value, char pad) {
        put_char(value < 10 ? pad : static_cast<char>('0' + value / 10));
        put_char(static_cast<char>('0' + value % 10));
    }
};
