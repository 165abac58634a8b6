// The timestamp of a system log datagram, made without localtime so that a
// signal handler can use it.
#pragma once

// Writes "Mmm dd hh:mm:ss " (English month, day of month padded with a space,
// a trailing space) for a local time given in seconds since the epoch, NUL
// terminated and cut to `size`. Returns the number of characters written.
// Async-signal-safe.
int syslog_timestamp(long long local_seconds, char *buffer, int size);
