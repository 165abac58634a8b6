#include "tools/romtool/scan.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "image/rom_format.h"

namespace romtool {

size_t XorConsumer::complete_word(const uint8_t *bytes, size_t count) {
    if (carried_ == 0) {
        return 0;
    }
    const size_t take = std::min(count, sizeof carry_ - carried_);
    std::memcpy(carry_ + carried_, bytes, take);
    carried_ += take;
    if (carried_ == sizeof carry_) {
        value_ ^= rom_word_at(carry_, 0);
        carried_ = 0;
    }
    return take;
}

void XorConsumer::feed(const uint8_t *bytes, size_t count) {
    XorConsumer *self = this;
    feed_all(&self, 1, bytes, count);
}

void XorConsumer::feed_all(XorConsumer *const *xors, size_t n, const uint8_t *bytes, size_t count) {
    // The XOR of the whole words after the first `skip` bytes, by skip:
    // a word begun in the previous piece is completed first.
    uint32_t words_xor[4] = {};
    bool known[4] = {};
    for (size_t i = 0; i < n; ++i) {
        XorConsumer &x = *xors[i];
        const size_t skip = x.complete_word(bytes, count);
        if (x.carried_ > 0) {
            continue;  // the piece ended inside the word
        }
        const size_t rest = count - skip;
        const size_t whole = rest & ~size_t{3};
        if (!known[skip]) {
            // rom_xor_words takes a 32-bit length.
            for (size_t done = 0; done < whole;) {
                const size_t piece = std::min<size_t>(whole - done, size_t{1} << 30);
                words_xor[skip] ^= rom_xor_words(bytes + skip + done, static_cast<uint32_t>(piece));
                done += piece;
            }
            known[skip] = true;
        }
        x.value_ ^= words_xor[skip];
        x.carried_ = rest - whole;
        std::memcpy(x.carry_, bytes + skip + whole, x.carried_);
    }
}

uint32_t XorConsumer::value_with_tail() const {
    uint8_t tail[4] = {};
    std::memcpy(tail, carry_, carried_);
    return value_ ^ rom_word_at(tail, 0);
}

namespace {

// SHA-256 needs nothing from OpenSSL's configuration file: not reading it
// spares every run its start-up cost.
void *new_digest_context() {
    static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    (void)initialised;
    return EVP_MD_CTX_new();
}

// Consumers fed one after another on one thread.
struct Task {
    std::vector<XorConsumer *> xors;
    std::vector<RangeConsumer *> others;
    bool empty() const { return xors.empty() && others.empty(); }
    void feed(const uint8_t *bytes, size_t count) const {
        XorConsumer::feed_all(xors.data(), xors.size(), bytes, count);
        for (RangeConsumer *consumer : others) {
            consumer->feed(bytes, count);
        }
    }
};

// Threads that feed the tasks of a stretch, one each, a piece at a time:
// start() hands them the piece, wait() returns once all have fed it.
class Helpers {
public:
    Helpers() = default;
    Helpers(const Helpers &) = delete;
    Helpers &operator=(const Helpers &) = delete;
    ~Helpers() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        go_.notify_all();
        for (std::thread &t : threads_) {
            t.join();
        }
    }
    void start(const std::vector<Task> &jobs, const uint8_t *bytes, size_t count) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            while (threads_.size() < jobs.size()) {
                const size_t index = threads_.size();
                threads_.emplace_back([this, index, seen = round_] { loop(index, seen); });
            }
            jobs_ = &jobs;
            bytes_ = bytes;
            count_ = count;
            pending_ = threads_.size();
            ++round_;
        }
        go_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return pending_ == 0; });
    }

private:
    void loop(size_t index, uint64_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            go_.wait(lock, [&] { return stopping_ || round_ != seen; });
            if (stopping_) {
                return;
            }
            seen = round_;
            const Task *job = index < jobs_->size() ? &(*jobs_)[index] : nullptr;
            const uint8_t *bytes = bytes_;
            const size_t count = count_;
            lock.unlock();
            if (job != nullptr) {
                job->feed(bytes, count);
            }
            lock.lock();
            if (--pending_ == 0) {
                done_.notify_one();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable go_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
    const std::vector<Task> *jobs_ = nullptr;
    const uint8_t *bytes_ = nullptr;
    size_t count_ = 0;
    size_t pending_ = 0;
    uint64_t round_ = 0;
    bool stopping_ = false;
};

}  // namespace

Sha256Consumer::Sha256Consumer() : ctx_(new_digest_context()) {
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
    auto covered = [this](uint64_t begin, uint64_t end) {
        return std::any_of(entries_.begin(), entries_.end(),
                           [&](const Entry &e) { return e.offset <= begin && end <= e.end; });
    };
    uint64_t to_read = 0;
    for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        to_read += covered(cuts[c], cuts[c + 1]) ? cuts[c + 1] - cuts[c] : 0;
    }
    // A large scan with a slow consumer reads the next piece while helper
    // threads feed the last one to the consumers, the slow ones each on a
    // thread of its own. Without one, handing each piece to a thread costs
    // more than the checksums it would take off this one; a small scan is
    // fed here too.
    const bool helped = to_read > 2 * SCAN_CHUNK && std::any_of(entries_.begin(), entries_.end(),
                                                                [](const Entry &e) { return e.consumer->slow(); });
    std::unique_ptr<uint8_t[]> buffers[2] = {std::make_unique_for_overwrite<uint8_t[]>(SCAN_CHUNK),
                                             helped ? std::make_unique_for_overwrite<uint8_t[]>(SCAN_CHUNK) : nullptr};
    int next = 0;
    std::vector<Task> tasks;
    Helpers helpers;
    for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        const uint64_t begin = cuts[c];
        const uint64_t end = cuts[c + 1];
        helpers.wait();  // the tasks are rebuilt: the last piece fed first
        tasks.assign(1, Task{});
        for (const Entry &e : entries_) {
            if (e.offset <= begin && end <= e.end) {
                if (auto *x = dynamic_cast<XorConsumer *>(e.consumer)) {
                    tasks.front().xors.push_back(x);
                } else if (helped && e.consumer->slow()) {
                    tasks.push_back(Task{{}, {e.consumer}});
                } else {
                    tasks.front().others.push_back(e.consumer);
                }
            }
        }
        if (tasks.size() == 1 && tasks.front().empty()) {
            continue;  // a gap no range covers is not read
        }
        for (uint64_t at = begin; at < end;) {
            uint8_t *buffer = buffers[next].get();
            const size_t count = static_cast<size_t>(std::min<uint64_t>(end - at, SCAN_CHUNK));
            if (!source.read(at, buffer, count)) {
                helpers.wait();
                error = "read error at offset " + std::to_string(at);
                return false;
            }
            if (helped) {
                helpers.wait();
                helpers.start(tasks, buffer, count);
                next ^= 1;
            } else {
                tasks.front().feed(buffer, count);
            }
            at += count;
        }
    }
    helpers.wait();
    return true;
}

}  // namespace romtool
