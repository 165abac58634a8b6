// The stand-ins' record of received IPC frames: one JSON object per line,
//   {"time":"2026-12-23T16:49:32.092659Z","receiver_id":210,"msg_len":20,
//    "code":3538946,"sender_id":65,"param1":30,"param2":0,"data_len":0}
// time: when the frame was received, UTC with microseconds (as maclog-listen
// writes it); receiver_id: the IPC id it arrived on; msg_len: its length word;
// code, sender_id, param1, param2: its fields, null when a frame shorter than
// 20 bytes lacks them; data_len: payload bytes (msg_len - 20, or 0).
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "libipc/ipc.h"

// Formats one record without its newline into buf; the length written, or
// -1 when it does not fit.
int frame_record_format(const IpcMessage *message, int receiver_id, const timespec &when, char *buf, size_t size);

// A record file, safe to write from several threads; every line is flushed
// at once so that readers see it while the program runs.
class FrameRecord {
public:
    FrameRecord() = default;
    ~FrameRecord() { close(); }
    FrameRecord(const FrameRecord &) = delete;
    FrameRecord &operator=(const FrameRecord &) = delete;

    // Opens `path` for appending; 0, or -1 with errno set.
    int open(const char *path);
    bool is_open() const { return file_ != nullptr; }
    // Appends the frame's line, stamped now; nothing when no file is open.
    void write(const IpcMessage *message, int receiver_id);
    // The same, stamped `when` (the time it was received, for a writer that
    // records later than that).
    void write(const IpcMessage *message, int receiver_id, const timespec &when);
    // 0, or -1 when flushing or closing failed.
    int close();

private:
    std::mutex mutex_;
    FILE *file_ = nullptr;
};
