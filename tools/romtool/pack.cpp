#include "tools/romtool/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image/cipher.h"
#include "image/rom_format.h"
#include "tools/imagebuilder/scramble.h"
#include "tools/romtool/scan.h"

namespace romtool {

namespace {

constexpr uint64_t align4(uint64_t value) { return (value + 3) & ~uint64_t{3}; }

void put_word(uint8_t *at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

// A data file, read piece by piece.
class DataFile {
public:
    DataFile(const std::string &path, std::string &error) : path_(path) {
        // Checked to be a regular file when the manifest was read; what is
        // there now is opened without waiting and checked again.
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            error = "data file '" + path + "' cannot be opened: " + std::strerror(errno);
            return;
        }
        struct stat st;
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            error = "data file '" + path + "' is no longer a regular file";
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~DataFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    DataFile(const DataFile &) = delete;
    DataFile &operator=(const DataFile &) = delete;
    bool ok() const { return fd_ >= 0; }
    // Fills `count` bytes; false at a short file or a read error.
    bool read(uint8_t *out, size_t count, std::string &error) {
        while (count > 0) {
            const ssize_t got = ::read(fd_, out, count);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                error = "data file '" + path_ + "' cannot be read: " + std::strerror(errno);
                return false;
            }
            if (got == 0) {
                error = "data file '" + path_ + "' became shorter while packing";
                return false;
            }
            out += got;
            count -= static_cast<size_t>(got);
        }
        return true;
    }
    // True when the file holds no byte more than it had.
    bool at_end() {
        uint8_t extra;
        return ::read(fd_, &extra, 1) == 0;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// The stored bytes of one partition in pieces: the file's bytes, then the
// 0xFF padding, the first 1024 bytes encrypted when the image says so.
bool stream_partition(const PartitionPlan &p, bool encrypt, const imagebuilder::CipherSecrets &secrets,
                      std::vector<uint8_t> &buffer, const std::function<bool(const uint8_t *, size_t)> &out,
                      std::string &error) {
    DataFile file(p.file, error);
    if (!file.ok()) {
        return false;
    }
    const uint64_t total = p.size();
    for (uint64_t at = 0; at < total;) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(total - at, buffer.size()));
        const size_t from_file =
            static_cast<size_t>(std::min<uint64_t>(count, p.file_size > at ? p.file_size - at : 0));
        if (!file.read(buffer.data(), from_file, error)) {
            return false;
        }
        std::memset(buffer.data() + from_file, 0xFF, count - from_file);
        // The first piece holds the whole prefix: a buffer is larger than it.
        if (at == 0 && encrypt && total >= CIPHER_PREFIX_BYTES) {
            imagebuilder::encrypt_prefix(secrets.key, secrets.iv, buffer.data(), CIPHER_PREFIX_BYTES);
        }
        if (!out(buffer.data(), count)) {
            return false;
        }
        at += count;
    }
    if (!file.at_end()) {
        error = "data file '" + p.file + "' grew while packing";
        return false;
    }
    return true;
}

}  // namespace

// The header records once the partition checksums are known: the bytes
// from 0 to the first partition's data.
std::vector<uint8_t> pack_records(const PackPlan &plan, const PackLayout &lay, const std::vector<uint32_t> &sums,
                                  const std::vector<uint32_t> &rom_parts, const imagebuilder::CipherSecrets &secrets) {
    const uint64_t first_data = lay.partition_data.empty() ? lay.image_size : lay.partition_data.front();
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min(first_data, lay.image_size)), 0);
    // Partition headers.
    for (size_t i = 0; i < plan.partitions.size(); ++i) {
        const PartitionPlan &p = plan.partitions[i];
        PartitionHeader h{};
        h.magic_num = RPAT_MAGIC;
        h.partition_header_size = PARTITION_HEADER_BYTES - 12;
        h.partition_type = p.type;
        h.process_type = p.process_type;
        h.partition_data_type = p.data_type;
        h.partition_id = p.id;
        h.partition_version = p.version;
        h.partition_size = static_cast<uint32_t>(p.size());
        h.partition_checksum = sums[i];
        h.partition_offset = static_cast<uint32_t>(lay.partition_data[i]);
        h.partition_header_checksum = rom_xor_words(reinterpret_cast<const uint8_t *>(&h) + 12, 32);
        std::memcpy(bytes.data() + lay.partition_headers[i], &h, sizeof h);
    }
    // The ROM data region: headers and gaps from the buffer, then each
    // partition's words as streamed.
    const uint64_t rom_start = lay.header_bytes;
    const uint64_t rom_size = lay.image_size - rom_start;
    uint32_t rom_checksum = rom_xor_words(bytes.data() + rom_start, static_cast<uint32_t>(bytes.size() - rom_start));
    for (uint32_t part : rom_parts) {
        rom_checksum ^= part;
    }

    RomHeader h{};
    const imagebuilder::RomHeaderFields &f = plan.header;
    h.magic_num = RROM_MAGIC;
    h.rom_header_size = f.rom_header_size;
    h.rom_type = f.rom_type;
    h.process_type = f.process_type;
    h.partition_num = static_cast<uint32_t>(plan.partitions.size());
    h.device_id = f.device_id;
    h.oem_id = f.oem_id;
    h.rom_version = f.rom_version;
    h.rom_size = static_cast<uint32_t>(rom_size);
    h.rom_checksum = rom_checksum;
    h.mid_version = f.mid_version;
    h.sw_protect = f.sw_protect;
    h.mcu_flags = f.mcu_flags;
    h.flags2 = f.flags2;
    h.magic_num2 = RROM_MAGIC;
    h.encrypt_type = f.encrypt_type;
    h.header_rotate = f.header_rotate;
    uint8_t header[ROM_HEADER_BYTES];
    std::memcpy(header, &h, sizeof header);
    // The mirrors hold the plain words in both forms; only the scrambled
    // form reads them.
    imagebuilder::set_header_mirrors(header);
    if (plan.scrambled) {
        imagebuilder::scramble_header(header, secrets.inverse_table);
    }
    // Rule 1 over the stored bytes: the floor(S/4) words after the checksum word.
    const uint32_t checksum = rom_xor_words(header + 12, 4 * (f.rom_header_size / 4));
    put_word(header + 8, checksum);
    // A plain header is 136 bytes: the next record owns bytes 136..139.
    std::memcpy(bytes.data(), header, static_cast<size_t>(std::min<uint64_t>(lay.header_bytes, bytes.size())));
    return bytes;
}

PackLayout pack_layout(const PackPlan &plan) {
    PackLayout out;
    out.header_bytes = static_cast<uint64_t>(plan.header.rom_header_size) + 12;
    uint64_t at = out.header_bytes;
    for (size_t i = 0; i < plan.partitions.size(); ++i) {
        out.partition_headers.push_back(at);
        at += PARTITION_HEADER_BYTES;
    }
    at = align4(std::max<uint64_t>(at, ROM_HEADER_BYTES));
    out.data_end = at;
    for (const PartitionPlan &p : plan.partitions) {
        out.partition_data.push_back(at);
        out.data_end = at + p.size();
        at = align4(out.data_end);
    }
    out.image_size = plan.pad_end ? align4(out.data_end) : out.data_end;
    return out;
}

bool pack_image(const PackPlan &plan, const imagebuilder::CipherSecrets &secrets, PackSink &sink, uint64_t &image_size,
                std::string &error) {
    const PackLayout lay = pack_layout(plan);
    if (lay.image_size > UINT32_MAX) {
        error = "the image would be larger than 4 GiB";
        return false;
    }
    image_size = lay.image_size;
    const size_t n = plan.partitions.size();
    std::vector<uint32_t> sums(n, 0);
    std::vector<uint32_t> rom_parts(n, 0);
    std::vector<uint8_t> buffer(SCAN_CHUNK);
    const uint8_t zeros[4] = {};

    // Streams every partition with its gap, computing its checksum (rule 2)
    // and its share of the ROM checksum.
    auto stream_all = [&](bool emit) -> bool {
        for (size_t i = 0; i < n; ++i) {
            const PartitionPlan &p = plan.partitions[i];
            XorConsumer own;
            uint64_t fed = 0;
            const bool ok = stream_partition(
                p, plan.encrypt, secrets, buffer,
                [&](const uint8_t *bytes, size_t count) {
                    own.feed(bytes, count);
                    fed += count;
                    return !emit || sink.write(bytes, count);
                },
                error);
            if (!ok) {
                return false;
            }
            // The gap to the next multiple of 4 (or to the image's end) is zero.
            const size_t gap = static_cast<size_t>((i + 1 < n ? lay.partition_data[i + 1] : lay.image_size) -
                                                   (lay.partition_data[i] + fed));
            if (emit && gap > 0 && !sink.write(zeros, gap)) {
                return false;
            }
            sums[i] = own.value();
            // The ROM region runs on over the zero gap: a last partial word
            // counts there unless the image ends inside it.
            const bool tail_covered = lay.partition_data[i] + align4(p.size()) <= lay.image_size;
            rom_parts[i] = tail_covered ? own.value_with_tail() : own.value();
        }
        return true;
    };

    if (sink.seekable()) {
        const uint64_t first_data = n == 0 ? lay.image_size : lay.partition_data.front();
        std::vector<uint8_t> placeholder(static_cast<size_t>(first_data), 0);
        if (!sink.write(placeholder.data(), placeholder.size()) || !stream_all(true)) {
            return false;
        }
        const std::vector<uint8_t> records = pack_records(plan, lay, sums, rom_parts, secrets);
        return sink.write_at(0, records.data(), records.size());
    }
    if (!stream_all(false)) {
        return false;
    }
    const std::vector<uint8_t> records = pack_records(plan, lay, sums, rom_parts, secrets);
    return sink.write(records.data(), records.size()) && stream_all(true);
}

}  // namespace romtool
