#include "log/logger.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/signal_safe_text.h"
#include "log/syslog_time.h"

namespace {

constexpr int kLineSize = 4096;
constexpr int kIdentSize = 16;

struct Logger {
    char ident[kIdentSize];
    int pid;
    int level;
    int opened;
    LogSink *remote;
};

Logger g_logger;

// Channels log_close closes besides the remote sink; constant-initialised,
// so channels may register while the program starts.
constexpr int kMaxChannels = 4;
LogChannel *g_channels[kMaxChannels];

// Local time offset from UTC, taken at log_open, so that a signal handler can
// stamp its line without localtime.
long g_utc_offset_seconds;

// Count of calls currently using the remote sink (log_write, log_close).
// A signal handler must not re-enter the sink while the code it
// interrupted holds the sink's lock.
std::atomic<int> g_remote_busy;
static_assert(std::atomic<int>::is_always_lock_free, "the busy mark is read from signal handlers");

// Copies the ident with every '%' doubled: the stage-one text is a format
// itself, so a '%' in the name must not become a conversion.
void escape_percent(const char *src, char *dst, size_t size) {
    size_t used = 0;
    for (; *src != '\0' && used + 1 < size; ++src) {
        if (*src == '%') {
            if (used + 2 >= size) {
                break;
            }
            dst[used++] = '%';
        }
        dst[used++] = *src;
    }
    dst[used] = '\0';
}

}  // namespace

int log_open(const char *ident, int level) {
    if (g_logger.opened == 1) {
        return 0;
    }
    g_logger.opened = 1;
    closelog();
    strncpy(g_logger.ident, ident != nullptr ? ident : "", kIdentSize);
    g_logger.ident[kIdentSize - 1] = '\0';
    g_logger.pid = getpid();
    g_logger.level = level;

    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) {
        g_utc_offset_seconds = local.tm_gmtoff;
    }

    openlog("", LOG_NDELAY, LOG_USER);
    return 0;
}

void log_close() {
    if (g_logger.opened == 0) {
        return;
    }
    g_logger.opened = 0;
    closelog();
    for (LogChannel *channel : g_channels) {
        if (channel != nullptr) {
            channel->close();
        }
    }
    if (g_logger.remote != nullptr) {
        log_remote_enter();
        LogSink *sink = g_logger.remote;
        g_logger.remote = nullptr;
        sink->close();
        log_remote_leave();
    }
}

int log_register_channel(LogChannel *channel) {
    for (LogChannel *&slot : g_channels) {
        if (slot == nullptr || slot == channel) {
            slot = channel;
            return 0;
        }
    }
    return -1;
}

void log_remote_enter() { g_remote_busy.fetch_add(1); }

void log_remote_leave() { g_remote_busy.fetch_sub(1); }

void log_set_level(int level) { g_logger.level = level; }

void log_set_remote_sink(LogSink *sink) { g_logger.remote = sink; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

void log_write(int level, const char *format, va_list args) {
    log_remote_enter();
    int tid = static_cast<int>(gettid());

    char ident[2 * kIdentSize];
    escape_percent(g_logger.ident, ident, sizeof ident);

    // Stage one: the prefix and the caller's format, conversions unexpanded.
    char line_format[kLineSize];
    snprintf(line_format, sizeof line_format, "%s pid%d,tid%d,l%d: %s", ident, g_logger.pid, tid, level,
             format != nullptr ? format : "");

    // Stage two: the caller's arguments. The system log formats them again,
    // so it gets its own copy of the list.
    va_list syslog_args;
    va_copy(syslog_args, args);
    char line[kLineSize];
    int length = vsnprintf(line, sizeof line, line_format, args);

    LogSink *remote = g_logger.remote;
    if (remote != nullptr && length > 0) {
        int count = length < kLineSize - 1 ? length : kLineSize - 1;
        remote->send_line(line, count + 1);
    }

    vsyslog(level, line_format, syslog_args);
    va_end(syslog_args);
    log_remote_leave();
}

#pragma GCC diagnostic pop

// A printer does nothing for a null or empty format or a level above the
// threshold (a negative threshold silences every level).
#define LOG_PRINTER(name, lvl)                                                \
    void name(const char *format, ...) {                                      \
        if (format == nullptr || *format == '\0' || (lvl) > g_logger.level) { \
            return;                                                           \
        }                                                                     \
        va_list args;                                                         \
        va_start(args, format);                                               \
        log_write((lvl), format, args);                                       \
        va_end(args);                                                         \
    }

LOG_PRINTER(log_emergency, LOG_LEVEL_EMERGENCY)
LOG_PRINTER(log_alert, LOG_LEVEL_ALERT)
LOG_PRINTER(log_critical, LOG_LEVEL_CRITICAL)
LOG_PRINTER(log_error, LOG_LEVEL_ERROR)
LOG_PRINTER(log_warning, LOG_LEVEL_WARNING)
LOG_PRINTER(log_notice, LOG_LEVEL_NOTICE)
LOG_PRINTER(log_info, LOG_LEVEL_INFO)
LOG_PRINTER(log_debug, LOG_LEVEL_DEBUG)

#undef LOG_PRINTER

// ---------------------------------------------------------------------------
// The signal handler's path: only async-signal-safe calls from here on.

namespace {

long long floor_div(long long a, long long b) {
    long long q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void put_timestamp(SignalSafeText &text, long long local_seconds) {
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long long days = floor_div(local_seconds, 86400);
    int seconds_of_day = static_cast<int>(local_seconds - days * 86400);

    // Civil date from a day count (proleptic Gregorian calendar).
    long long z = days + 719468;
    long long era = floor_div(z, 146097);
    long long day_of_era = z - era * 146097;
    long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    long long shifted_month = (5 * day_of_year + 2) / 153;
    int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);

    text.put_text(kMonths[month - 1]);
    text.put_char(' ');
    text.put_two(day, ' ');
    text.put_char(' ');
    text.put_two(seconds_of_day / 3600, '0');
    text.put_char(':');
    text.put_two(seconds_of_day / 60 % 60, '0');
    text.put_char(':');
    text.put_two(seconds_of_day % 60, '0');
    text.put_char(' ');
}

// How long the signal path waits for room in the system log's queue. A slow
// daemon gets the line; a dead one cannot keep the process from ending.
constexpr int kSignalSendWaitMs = 2000;

long long monotonic_ms() {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return 0;
    }
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Sends all bytes, waiting on this socket alone for room while the
// receiver's queue is full, until the deadline. The interrupted code may be
// blocked on that same full queue; it holds nothing this wait needs.
void send_waiting_for_room(int fd, const char *bytes, size_t count) {
    const long long deadline = monotonic_ms() + kSignalSendWaitMs;
    while (count > 0) {
        const ssize_t sent = send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes += sent;
            count -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return;
        }
        const long long left = deadline - monotonic_ms();
        if (left <= 0) {
            return;
        }
        struct pollfd room = {fd, POLLOUT, 0};
        if (poll(&room, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            return;
        }
    }
}

// Sends one datagram to the system log on a socket of our own, as the C
// library would: a datagram socket, or a stream socket (NUL included) when
// the log socket is of that type.
void send_to_system_log(const char *bytes, int length) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, "/dev/log", sizeof "/dev/log");

    int types[2] = {SOCK_DGRAM, SOCK_STREAM};
    for (int type : types) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
            size_t count = static_cast<size_t>(length) + (type == SOCK_STREAM ? 1 : 0);
            send_waiting_for_room(fd, bytes, count);
            close(fd);
            return;
        }
        int connect_error = errno;
        close(fd);
        if (connect_error != EPROTOTYPE) {
            return;
        }
    }
}

}  // namespace

int syslog_timestamp(long long local_seconds, char *buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        return 0;
    }
    SignalSafeText text(buffer, size);
    put_timestamp(text, local_seconds);
    return text.used;
}

void log_write_signal_safe(int level, const char *message) {
    if (message == nullptr || *message == '\0' || level > g_logger.level) {
        return;
    }
    int saved_errno = errno;

    // Room for the syslog header, then the line of at most 4095 characters.
    constexpr int kHeaderRoom = 64;
    char datagram[kHeaderRoom + kLineSize];

    int priority = level & (LOG_PRIMASK | LOG_FACMASK);
    if ((priority & LOG_FACMASK) == 0) {
        priority |= LOG_USER;
    }
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        now.tv_sec = 0;
    }
    SignalSafeText header(datagram, kHeaderRoom);
    header.put_char('<');
    header.put_int(priority);
    header.put_char('>');
    put_timestamp(header, static_cast<long long>(now.tv_sec) + g_utc_offset_seconds);
    header.put_text(": ");

    char *line_start = datagram + header.used;
    SignalSafeText line(line_start, kLineSize);
    line.put_text(g_logger.ident);
    line.put_text(" pid");
    line.put_int(g_logger.pid);
    line.put_text(",tid");
    line.put_int(static_cast<long long>(gettid()));
    line.put_text(",l");
    line.put_int(level);
    line.put_text(": ");
    line.put_text(message);

    LogSink *remote = g_logger.remote;
    if (remote != nullptr && g_remote_busy.load() == 0) {
        log_remote_enter();
        remote->send_line_from_signal(line_start, line.used + 1);
        log_remote_leave();
    }

    send_to_system_log(datagram, header.used + line.used);
    errno = saved_errno;
}
