// What the logger asks of the remote log channels. The logger knows no
// channel by name: a channel hands it one of these and the logger calls it.
#pragma once

// A channel whose resources log_close releases.
class LogChannel {
public:
    // Called by log_close; the channel may be used again afterwards if it
    // reopens itself.
    virtual void close() = 0;

protected:
    ~LogChannel() = default;
};

// A channel that also takes a copy of every line the logger emits.
class LogSink : public LogChannel {
public:
    // One emitted line: `count` bytes, the line's text and its terminating
    // NUL. What the channel does with it (or whether it refuses it) is its
    // own business; the logger ignores the outcome.
    virtual void send_line(const char *line, int count) = 0;
    // The same from a signal handler: async-signal-safe. The logger calls it
    // only while no other use of the sink is under way (log_remote_enter),
    // so a lock the sink takes cannot be held by the interrupted code.
    virtual void send_line_from_signal(const char *line, int count) = 0;

protected:
    ~LogSink() = default;
};
