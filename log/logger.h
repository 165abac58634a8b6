// The process-wide leveled logger.
//
// Every module reports through the eight printers below. A line passes when
// its level is at most the threshold given to log_open (0 before it), gets the
// prefix "<ident> pid<pid>,tid<tid>,l<level>: " and goes to syslog, and a copy
// goes to the remote sink when one is installed (see log_sink.h).
#pragma once

#include <cstdarg>

#include "log/log_sink.h"

enum LogLevel {
    LOG_LEVEL_EMERGENCY = 0,
    LOG_LEVEL_ALERT = 1,
    LOG_LEVEL_CRITICAL = 2,
    LOG_LEVEL_ERROR = 3,
    LOG_LEVEL_WARNING = 4,
    LOG_LEVEL_NOTICE = 5,
    LOG_LEVEL_INFO = 6,
    LOG_LEVEL_DEBUG = 7,
};

#define UPGRADER_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// Opens the logger once: ident (cut to 15 characters), threshold, syslog
// connection. Always 0; a second call while open changes nothing.
int log_open(const char *ident, int level);
// Closes syslog and every registered channel, then closes the remote sink
// and empties its slot.
void log_close();
// Replaces the threshold and nothing else.
void log_set_level(int level);
// Builds and emits one line of the given level, without a threshold test.
void log_write(int level, const char *format, va_list args);

void log_emergency(const char *format, ...) UPGRADER_PRINTF(1, 2);
void log_alert(const char *format, ...) UPGRADER_PRINTF(1, 2);
void log_critical(const char *format, ...) UPGRADER_PRINTF(1, 2);
void log_error(const char *format, ...) UPGRADER_PRINTF(1, 2);
void log_warning(const char *format, ...) UPGRADER_PRINTF(1, 2);
void log_notice(const char *format, ...) UPGRADER_PRINTF(1, 2);
void log_info(const char *format, ...) UPGRADER_PRINTF(1, 2);
void log_debug(const char *format, ...) UPGRADER_PRINTF(1, 2);

// The remote copy slot: every emitted line also goes to the sink installed
// here (null empties it). log_close closes the sink and empties the slot;
// installing while one is set is the caller's decision.
void log_set_remote_sink(LogSink *sink);

// Registers a channel that log_close closes every time (the UDP log channel);
// it stays registered. 0, or -1 when the table of channels is full.
int log_register_channel(LogChannel *channel);

// Bracket a use of the remote sink outside the logger (maclog_printf, the
// hand-over of the slot), so that a signal arriving meanwhile does not
// re-enter the sink and its lock. log_write and log_close mark themselves.
void log_remote_enter();
void log_remote_leave();

// For signal handlers: emits an already formatted message (no conversions) of
// the given level with the usual prefix, using only async-signal-safe calls,
// under the printers' threshold and null/empty rule. It does not touch the
// syslog connection of the interrupted code: it sends the datagram the C
// library would send ("<PRI>Mmm dd hh:mm:ss : <line>", local time by the UTC
// offset taken at log_open) on a socket of its own to /dev/log, waiting up to
// two seconds for room when the log's queue is full, and hands the
// line to the remote sink only when no use of the sink was interrupted.
// The line is cut at 4095 characters like any other.
void log_write_signal_safe(int level, const char *message);
