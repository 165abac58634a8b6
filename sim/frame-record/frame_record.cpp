/*
 * Turns IPC messages into lines of JSON and appends them to a file. The write without a time reads
 * the wall clock and calls the other, which formats the line on its own stack and only then takes
 * the mutex that guards the file pointer for open, write and close. A record is dropped silently
 * when no file is open or its line does not fit.
 */
#include "sim/frame-record/frame_record.h"

#include <cinttypes>
#include <cstdint>

namespace {

// A field as a JSON number, or null when the frame does not reach it.
void field_text(const IpcMessage *message, int offset, char *buf, size_t size) {
    int32_t value = 0;
    if (ipc_message_field(message, offset, &value))
        std::snprintf(buf, size, "%" PRId32, value);
    else
        std::snprintf(buf, size, "null");
}

}  // namespace

int frame_record_format(const IpcMessage *message, int receiver_id, const timespec &when, char *buf, size_t size) {
    int32_t msg_len = 0;
    ipc_message_field(message, 0, &msg_len);
    char code[16], sender[16], param1[16], param2[16];
    field_text(message, IPC_OFFSET_CODE, code, sizeof code);
    field_text(message, IPC_OFFSET_SENDER_ID, sender, sizeof sender);
    field_text(message, IPC_OFFSET_PARAM1, param1, sizeof param1);
    field_text(message, IPC_OFFSET_PARAM2, param2, sizeof param2);
    // A length shorter than the header, or one left at 0, gives 0 and not a negative count.
    int data_len = msg_len > IPC_HEADER_SIZE ? msg_len - IPC_HEADER_SIZE : 0;
    // The same form of time as maclog-listen's records: UTC, microseconds.
    time_t seconds = when.tv_sec;
    tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[96];  // room for any field values the compiler can imagine
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, when.tv_nsec / 1000L);
    int n = std::snprintf(buf, size,
                          "{\"time\":\"%s\",\"receiver_id\":%d,\"msg_len\":%" PRId32
                          ",\"code\":%s,\"sender_id\":%s,\"param1\":%s,\"param2\":%s,\"data_len\":%d}",
                          stamp, receiver_id, msg_len, code, sender, param1, param2, data_len);
    // snprintf returns the length the whole text needs, without its terminator: with a size of
    // 256, 255 fits and 256 means the line was cut, so -1.
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

int FrameRecord::open(const char *path) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = std::fopen(path, "a");
    return file_ != nullptr ? 0 : -1;
}

void FrameRecord::write(const IpcMessage *message, int receiver_id) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    write(message, receiver_id, now);
}

void FrameRecord::write(const IpcMessage *message, int receiver_id, const timespec &when) {
    char line[256];
    if (frame_record_format(message, receiver_id, when, line, sizeof line) < 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr)
        return;
    std::fprintf(file_, "%s\n", line);
    // Flushed per record, so a process that dies later loses none already written.
    std::fflush(file_);
}

int FrameRecord::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr)
        return 0;
    int rc = std::fclose(file_);
    // Cleared even if fclose failed, since the stream can't be used after it; a second close then
    // returns 0.
    file_ = nullptr;
    return rc == 0 ? 0 : -1;
}
