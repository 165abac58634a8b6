// One pass over a source for many byte ranges at once: every range's bytes
// reach its consumers in order, each byte read once however many ranges
// cover it, through one buffer of a fixed size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/romtool/source.h"

namespace romtool {

// Receives a range's bytes piece by piece, in order.
class RangeConsumer {
public:
    virtual ~RangeConsumer() = default;
    virtual void feed(const uint8_t *bytes, size_t count) = 0;
    // True when feeding costs far more than reading (a hash): a scan then
    // feeds it on a thread of its own, beside the others.
    virtual bool slow() const { return false; }
};

// Rule 2 over a range fed in pieces of any length: the XOR of its whole
// words, the last length mod 4 bytes left out.
class XorConsumer : public RangeConsumer {
public:
    void feed(const uint8_t *bytes, size_t count) override;
    uint32_t value() const { return value_; }
    // The value with the last length mod 4 bytes taken as one more word,
    // zero-filled: what a range that runs on over zero bytes gives.
    uint32_t value_with_tail() const;
    // Feeds the same bytes to every one of `xors`, the XOR of a stretch of
    // words computed once for all of them that stand at the same place in
    // their words (ranges that start 4-aligned to each other).
    static void feed_all(XorConsumer *const *xors, size_t n, const uint8_t *bytes, size_t count);

private:
    // Completes a word begun in an earlier piece: the bytes taken.
    size_t complete_word(const uint8_t *bytes, size_t count);

    uint32_t value_ = 0;
    uint8_t carry_[4] = {};
    size_t carried_ = 0;
};

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256Consumer : public RangeConsumer {
public:
    Sha256Consumer();
    ~Sha256Consumer() override;
    Sha256Consumer(const Sha256Consumer &) = delete;
    Sha256Consumer &operator=(const Sha256Consumer &) = delete;
    void feed(const uint8_t *bytes, size_t count) override;
    bool slow() const override { return true; }
    Sha256Digest digest();  // once, after the last feed

private:
    void *ctx_;
};

std::string hex_digest(const Sha256Digest &digest);
Sha256Digest sha256_of(const uint8_t *bytes, size_t count);

// Hands the first `prefix` bytes of a range to `transform` (in one piece,
// a copy) before passing them on, the rest unchanged: the decryption of an
// encrypted prefix. Its ranges are never shorter than the prefix.
class PrefixConsumer : public RangeConsumer {
public:
    PrefixConsumer(size_t prefix, std::function<void(uint8_t *, size_t)> transform, RangeConsumer &next)
        : prefix_(prefix), transform_(std::move(transform)), next_(next) {}
    void feed(const uint8_t *bytes, size_t count) override;
    bool slow() const override { return next_.slow(); }

private:
    size_t prefix_;
    std::function<void(uint8_t *, size_t)> transform_;
    RangeConsumer &next_;
    std::vector<uint8_t> held_;
    bool passed_ = false;
};

class RangeScan {
public:
    // Feeds [offset, offset + length) to `consumer`; the range must lie
    // inside the source.
    void add(uint64_t offset, uint64_t length, RangeConsumer &consumer);
    // One pass; false when the source could not be read. With slow
    // consumers the next piece is read while the last is fed, each slow
    // consumer on a thread of its own, so a stretch costs about its slowest
    // part rather than their sum.
    bool run(const ByteSource &source, std::string &error);

private:
    struct Entry {
        uint64_t offset;
        uint64_t end;
        RangeConsumer *consumer;
    };
    std::vector<Entry> entries_;
};

// Bytes per read of a scan, and of pack's and extract's copies.
constexpr size_t SCAN_CHUNK = size_t{1} << 20;

}  // namespace romtool
