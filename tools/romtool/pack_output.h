// Where pack and sign write: standard output, an existing device or FIFO of
// that name, or else a new file renamed over the name only once the whole
// image is written (temporary_files.h): a failed or interrupted run leaves
// no half image and the old file as it was, and a link found there is
// replaced, never written through. A link to a device or FIFO is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "tools/romtool/pack.h"
#include "tools/romtool/temporary_files.h"

namespace romtool::cli {

// Writes to a descriptor; seekable when it is a regular file.
class FdSink : public PackSink {
public:
    FdSink(int fd, std::string name, bool seekable) : fd_(fd), name_(std::move(name)), seekable_(seekable) {}
    bool write(const uint8_t *bytes, size_t count) override { return put_all(bytes, count, nullptr); }
    bool seekable() const override { return seekable_; }
    bool write_at(uint64_t offset, const uint8_t *bytes, size_t count) override {
        return put_all(bytes, count, &offset);
    }
    std::string error;

private:
    // All of the bytes, at `*offset` when given (moved past them), else at the
    // descriptor's position.
    bool put_all(const uint8_t *bytes, size_t count, uint64_t *offset);

    int fd_;
    std::string name_;
    bool seekable_;
};

class Output {
public:
    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output();

    // "-" is standard output.
    bool open(const std::string &path, std::string &error);
    FdSink &sink() { return *sink_; }
    // Completes a regular file; the image is in place only after this.
    bool commit(std::string &error);

private:
    std::string path_;
    ReplacementFile file_;
    int fd_ = -1;  // of a device or FIFO
    std::unique_ptr<FdSink> sink_;
};

}  // namespace romtool::cli
