#include "tools/romtool/scan.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

#include "image/rom_format.h"

namespace romtool {

void XorConsumer::feed(const uint8_t *bytes, size_t count) {
    // A word begun in the previous piece is completed first.
    if (carried_ > 0) {
        const size_t take = std::min(count, sizeof carry_ - carried_);
        std::memcpy(carry_ + carried_, bytes, take);
        carried_ += take;
        bytes += take;
        count -= take;
        if (carried_ < sizeof carry_) {
            return;
        }
        value_ ^= rom_word_at(carry_, 0);
        carried_ = 0;
    }
    const size_t whole = count & ~size_t{3};
    size_t done = 0;
    // rom_xor_words takes a 32-bit length.
    while (done < whole) {
        const size_t piece = std::min<size_t>(whole - done, size_t{1} << 30);
        value_ ^= rom_xor_words(bytes + done, static_cast<uint32_t>(piece));
        done += piece;
    }
    carried_ = count - whole;
    std::memcpy(carry_, bytes + whole, carried_);
}

uint32_t XorConsumer::value_with_tail() const {
    uint8_t tail[4] = {};
    std::memcpy(tail, carry_, carried_);
    return value_ ^ rom_word_at(tail, 0);
}

Sha256Consumer::Sha256Consumer() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(ctx_), EVP_sha256(), nullptr);
}

Sha256Consumer::~Sha256Consumer() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_)); }

void Sha256Consumer::feed(const uint8_t *bytes, size_t count) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), bytes, count);
}

Sha256Digest Sha256Consumer::digest() {
    Sha256Digest out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx_), out.data(), &length);
    return out;
}

std::string hex_digest(const Sha256Digest &digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

Sha256Digest sha256_of(const uint8_t *bytes, size_t count) {
    Sha256Consumer sha;
    sha.feed(bytes, count);
    return sha.digest();
}

void PrefixConsumer::feed(const uint8_t *bytes, size_t count) {
    if (!passed_) {
        const size_t take = std::min(count, prefix_ - held_.size());
        held_.insert(held_.end(), bytes, bytes + take);
        bytes += take;
        count -= take;
        if (held_.size() < prefix_) {
            return;
        }
        transform_(held_.data(), held_.size());
        next_.feed(held_.data(), held_.size());
        passed_ = true;
    }
    if (count > 0) {
        next_.feed(bytes, count);
    }
}

void RangeScan::add(uint64_t offset, uint64_t length, RangeConsumer &consumer) {
    if (length > 0) {
        entries_.push_back({offset, offset + length, &consumer});
    }
}

bool RangeScan::run(const ByteSource &source, std::string &error) {
    // Every range start and end cuts the pass into stretches that each
    // range covers either whole or not at all.
    std::vector<uint64_t> cuts;
    for (const Entry &e : entries_) {
        cuts.push_back(e.offset);
        cuts.push_back(e.end);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<uint8_t> buffer(SCAN_CHUNK);
    std::vector<RangeConsumer *> active;
    for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        const uint64_t begin = cuts[c];
        const uint64_t end = cuts[c + 1];
        active.clear();
        for (const Entry &e : entries_) {
            if (e.offset <= begin && end <= e.end) {
                active.push_back(e.consumer);
            }
        }
        if (active.empty()) {
            continue;  // a gap no range covers is not read
        }
        for (uint64_t at = begin; at < end;) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(end - at, buffer.size()));
            if (!source.read(at, buffer.data(), count)) {
                error = "read error at offset " + std::to_string(at);
                return false;
            }
            for (RangeConsumer *consumer : active) {
                consumer->feed(buffer.data(), count);
            }
            at += count;
        }
    }
    return true;
}

}  // namespace romtool
