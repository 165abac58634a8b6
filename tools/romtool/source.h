// Where romtool reads an image from: a file read piece by piece (standard
// input is first copied to an unnamed temporary file), or bytes in memory.
// Nothing holds a whole image in memory, so a 1 GiB image needs no more
// than the few buffers of the scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace romtool {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Reads exactly `count` bytes at `offset`; false on a read error or a
    // range past the end.
    virtual bool read(uint64_t offset, void *out, size_t count) const = 0;
};

class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t *bytes, size_t size) : bytes_(bytes), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void *out, size_t count) const override;

private:
    const uint8_t *bytes_;
    size_t size_;
};

class FileSource : public ByteSource {
public:
    ~FileSource() override;
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void *out, size_t count) const override;
    // The open file (owned by the source), e.g. to map it.
    int descriptor() const { return fd_; }

    // Opens `path` ("-": standard input) for reading. Null with `error` set
    // to "<path>: <why>" when it is missing, not a regular file or unreadable.
    static std::unique_ptr<FileSource> open(const std::string &path, std::string &error);

private:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    uint64_t size_;
};

}  // namespace romtool
