#include "tools/romtool/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "image/aes128.h"
#include "image/cipher.h"
#include "image/rom_format.h"
#include "image/result_codes.h"
#include "tools/imagebuilder/scramble.h"
#include "tools/romtool/manifest.h"
#include "tools/romtool/pack.h"
#include "tools/romtool/scan.h"
#include "tools/romtool/temporary_files.h"

namespace romtool {

namespace {

namespace fs = std::filesystem;

// Ids from 0 to MAX_PARTITIONS - 1 are flash partitions. File naming, the manifest's pad key and
// the diff keys all treat any higher id as special.
bool is_flash(const PartitionHeader &p) { return p.partition_id < static_cast<uint32_t>(MAX_PARTITIONS); }

// Bytes fed in go to a new file beside `path`, renamed to `path` by
// commit() once every file of the extraction is whole; until then a
// failure or a signal removes it (temporary_files.h). Nothing is written
// through a symbolic or hard link planted there; a folder of that name
// stays, and the file cannot be written.
class FileConsumer : public RangeConsumer {
public:
    FileConsumer(const std::string &path, std::string &error) : path_(path) { file_.create(path, error); }
    bool ok() const { return file_.fd() >= 0; }
    void feed(const uint8_t *bytes, size_t count) override {
        while (count > 0 && error_.empty()) {
            const ssize_t put = ::write(file_.fd(), bytes, count);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                error_ = path_ + ": cannot be written: " + std::strerror(put < 0 ? errno : ENOSPC);
                return;
            }
            bytes += put;
            count -= static_cast<size_t>(put);
        }
    }
    // Closes the file; the first failure, or empty.
    std::string finish() {
        std::string error;
        if (!file_.close(error) && error_.empty()) {
            error_ = error;
        }
        return error_;
    }
    // Puts the whole file in place; the failure, or empty.
    std::string commit() {
        std::string error;
        file_.put_in_place(error);
        return error;
    }

private:
    std::string path_;
    ReplacementFile file_;
    std::string error_;
};

// Compares a packed image with the source. It takes the image as pack
// writes it to a file: the header records last, once the data has been
// streamed (so the data files are read once). The records' bytes are held
// until then; the data is compared as it comes, in order. The difference
// told is the first in the image's order: the records' (they come first in
// the image) before the data's.
class CompareSink : public PackSink {
public:
    // `records`: the bytes before the first partition's data.
    CompareSink(const ByteSource &source, uint64_t records)
        : source_(source), records_(static_cast<size_t>(records)), buffer_(SCAN_CHUNK) {}
    bool seekable() const override { return true; }
    // Returns true even after a difference in the data: packing has to run on to the records,
    // because a difference there is the one to report.
    bool write(const uint8_t *bytes, size_t count) override {
        // Counts how many of these bytes still belong to the record area; they are skipped here
        // because write_at() brings their real content. With 200 record bytes, at_ = 190 and count
        // = 30, held is 10, and the other 20 bytes are compared from offset 200. The inner min
        // keeps the subtraction from wrapping once at_ is past the records.
        const size_t held =
            static_cast<size_t>(std::min<uint64_t>(count, records_.size() - std::min<uint64_t>(at_, records_.size())));
        at_ += held;
        bytes += held;
        count -= held;
        if (count > 0 && data_difference_.empty()) {
            // compare() advances the offset it is given and stops early at a difference, so it
            // gets a copy; at_ must grow by the full count whatever the result.
            uint64_t at = at_;
            data_difference_ = compare(at, bytes, count);
        }
        at_ += count;
        return true;
    }
    bool write_at(uint64_t offset, const uint8_t *bytes, size_t count) override {
        // Checking the offset first keeps the subtraction from wrapping. A write that reaches past
        // the record area is refused, because that data has already been compared and was not
        // kept.
        if (offset > records_.size() || count > records_.size() - offset) {
            return false;
        }
        std::memcpy(records_.data() + offset, bytes, count);
        uint64_t at = 0;
        // The whole record area is compared from offset 0, whatever part this call wrote, and
        // bytes not yet written count as zero. Returning false on any difference makes the packing
        // end as failed, which extract_image tells from a real packing error through
        // first_difference().
        difference = compare(at, records_.data(), records_.size());
        if (difference.empty()) {
            difference = data_difference_;
        }
        return difference.empty();
    }
    // The difference found, or empty; before the records have come, the
    // data's only.
    const std::string &first_difference() const { return difference.empty() ? data_difference_ : difference; }
    std::string difference;

private:
    // Compares `count` bytes with the source at `at`, advancing it: the
    // difference, or empty.
    std::string compare(uint64_t &at, const uint8_t *bytes, size_t count) {
        while (count > 0) {
            const size_t piece = std::min(count, buffer_.size());
            // The size test comes first so that no read goes past the end of the source. A packed
            // image that is shorter than the source is not noticed here; extract_image compares
            // the sizes afterwards.
            if (at + piece > source_.size() || !source_.read(at, buffer_.data(), piece)) {
                return "the packed image is longer than the image (" + count_of(source_.size(), "byte", "bytes") + ")";
            }
            if (std::memcmp(buffer_.data(), bytes, piece) != 0) {
                size_t k = 0;
                // Needs no bound, since memcmp has just shown that some byte within the piece
                // differs.
                while (buffer_[k] == bytes[k]) {
                    ++k;
                }
                return "first difference at offset " + hex(at + k);
            }
            at += piece;
            bytes += piece;
            count -= piece;
        }
        return "";
    }

    const ByteSource &source_;
    std::vector<uint8_t> records_;
    std::vector<uint8_t> buffer_;
    uint64_t at_ = 0;  // bytes written so far
    std::string data_difference_;
};

// Whether `plan` packs to the image, shown from what the copy's pass
// wrote: each data file holds its partition's stored bytes, the encrypted
// prefix decrypted. pack then streams those bytes again, the prefix
// encrypted, so its image is the source's when the layouts agree, every
// prefix encrypts back to the stored one, every gap pack fills with zeros
// is zero, and the records pack computes from the partitions' checksums
// are the stored ones. False when any of these fails or cannot be shown:
// the full comparison then says where the images differ.
bool packs_back_from_copy(const ByteSource &source, const Report &report, const PackPlan &plan,
                          const PackLayout &layout, const std::vector<std::string> &paths,
                          const imagebuilder::CipherSecrets &secrets) {
    const size_t n = report.partitions.size();
    // These cheap tests come first and also guard the loop below, which indexes the plan and the
    // layout by the report's partition number.
    if (plan.partitions.size() != n || layout.image_size != source.size() || layout.image_size > UINT32_MAX ||
        plan.encrypt != (report.header.value.encrypt_type == 1)) {
        return false;
    }
    std::vector<uint32_t> sums(n);
    std::vector<uint32_t> rom_parts(n);
    for (size_t i = 0; i < n; ++i) {
        const PartitionReport &p = report.partitions[i];
        const PartitionHeader &h = p.header;
        const PartitionPlan &planned = plan.partitions[i];
        std::error_code ec;
        // The computed checksum is usable only if the data lay inside the image. The plan must add
        // no padding, and size and offset must match, or the stored bytes would end up elsewhere.
        // fs::equivalent makes sure the manifest leads to the very file that was just written;
        // with `ec` given, a missing file yields false and not an exception.
        if (!p.data_checksum.in_bounds || planned.pad != 0 || planned.file_size != h.partition_size ||
            layout.partition_data[i] != h.partition_offset || !fs::equivalent(planned.file, paths[i], ec)) {
            return false;
        }
        // Widened to 64 bits before adding, since offset plus size may exceed 32 bits.
        const uint64_t end = uint64_t{h.partition_offset} + h.partition_size;
        if (plan.encrypt && h.partition_size >= CIPHER_PREFIX_BYTES) {
            uint8_t stored[CIPHER_PREFIX_BYTES];
            uint8_t packed[CIPHER_PREFIX_BYTES];
            const int fd = ::open(planned.file.c_str(), O_RDONLY | O_CLOEXEC);
            // Reads the decrypted prefix back from the file and encrypts it with the pack secrets.
            // A match with the stored bytes shows that these secrets undo what the read secrets
            // did; the two come in as separate arguments and could differ.
            const bool read = fd >= 0 && ::pread(fd, packed, sizeof packed, 0) == static_cast<ssize_t>(sizeof packed);
            if (fd >= 0) {
                ::close(fd);
            }
            if (!read || !source.read(h.partition_offset, stored, sizeof stored)) {
                return false;
            }
            imagebuilder::encrypt_prefix(secrets.key, secrets.iv, packed, sizeof packed);
            if (std::memcmp(packed, stored, sizeof packed) != 0) {
                return false;
            }
        }
        // pack writes zeros from the data's end to the next partition's data
        // or the image's end.
        const uint64_t next = i + 1 < n ? layout.partition_data[i + 1] : layout.image_size;
        uint8_t gap[4] = {};
        // A gap may hold at most the 4 bytes of `gap`. An overlap (next < end) or a larger gap is
        // left to the full comparison. The bound must be tested before the read, which would
        // otherwise overrun the array.
        if (next < end || next - end > sizeof gap || !source.read(end, gap, static_cast<size_t>(next - end)) ||
            std::any_of(gap, gap + (next - end), [](uint8_t b) { return b != 0; })) {
            return false;
        }
        sums[i] = p.data_checksum.computed;
        rom_parts[i] = sums[i];
        const size_t tail = h.partition_size % 4;
        // Bytes left over after the last whole word enter only the share for the whole image, not
        // the partition's own sum. For offset 100 and size 10 the tail is 2: the word at 108 needs
        // an image of at least 112 bytes, and bytes 108 and 109 are read while the other two stay
        // zero. If the word would pass the image's end, the tail is left out.
        if (tail > 0 && uint64_t{h.partition_offset} + (h.partition_size - tail) + 4 <= layout.image_size) {
            uint8_t word[4] = {};
            if (!source.read(end - tail, word, tail)) {
                return false;
            }
            rom_parts[i] ^= rom_word_at(word, 0);
        }
    }
    // Builds the records from the checksums gathered above and compares them byte for byte with
    // the start of the image. This covers header fields and checksums that the loop did not look
    // at.
    const std::vector<uint8_t> records = pack_records(plan, layout, sums, rom_parts, secrets);
    std::vector<uint8_t> stored(records.size());
    return source.read(0, stored.data(), stored.size()) && stored == records;
}

std::string manifest_text(const Report &r, const std::vector<std::string> &files, bool pad_end, bool encrypted_upgrader,
                          const std::string &trailer_file) {
    const RomHeader &v = r.header.value;
    std::string t;
    // A TOML file is UTF-8: other bytes of the path are shown as '?'.
    std::string from;
    for (const char c : r.path) {
        from += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    t += "# Extracted by romtool from " + from + ".\n";
    t += "# Packs back to the same image: romtool pack manifest.toml -o IMAGE";
    t += encrypted_upgrader ? " --allow-encrypted-upgrader\n" : "\n";
    t += "# (with the secrets file the image was read with).\n\n[header]\n";
    auto word = [&t](const char *key, uint32_t value) { t += std::string(key) + " = " + std::to_string(value) + "\n"; };
    word("device_id", v.device_id);
    t += "rom_version = \"" + version_text(v.rom_version) + "\"\n";
    word("process_type", v.process_type);
    word("mcu_flags", v.mcu_flags);
    word("flags2", v.flags2);
    word("encrypt_type", v.encrypt_type);
    t += std::string("scrambled = ") + (r.header.scrambled ? "true" : "false") + "\n";
    word("header_rotate", v.header_rotate);
    word("rom_type", v.rom_type);
    word("oem_id", v.oem_id);
    word("mid_version", v.mid_version);
    word("sw_protect", v.sw_protect);
    if (!pad_end) {
        t += "\n[layout]\npad_end = false\n";
    }
    for (size_t i = 0; i < r.partitions.size(); ++i) {
        const PartitionHeader &p = r.partitions[i].header;
        t += "\n[[partition]]\n";
        word("id", p.partition_id);
        word("type", p.partition_type);
        t += "version = \"" + version_text(p.partition_version) + "\"\n";
        word("process_type", p.process_type);
        word("data_type", p.partition_data_type);
        t += "file = \"" + files[i] + "\"\n";
        if (is_flash(p) && p.partition_size % 4 != 0) {
            t += "pad = false\n";
        }
    }
    if (!trailer_file.empty()) {
        t += "\n[signature]\ntrailer = \"" + trailer_file + "\"   # the signature trailer, kept as it is\n";
    }
    return t;
}

// A whole file of `text`, added to `outputs` to be committed with the others.
bool write_text(const std::string &path, const std::string &text, std::vector<std::unique_ptr<FileConsumer>> &outputs,
                std::string &error) {
    // The object joins `outputs` even when it could not open its file; the caller then gives up,
    // and destroying the vector removes the temporary files of the texts written before.
    outputs.push_back(std::make_unique<FileConsumer>(path, error));
    if (!outputs.back()->ok()) {
        return false;
    }
    outputs.back()->feed(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    error = outputs.back()->finish();
    return error.empty();
}

}  // namespace

namespace {

// The bytes of a whole trailer after the image (of version 1 or a later
// one), which extract keeps; 0 when there is none.
uint64_t kept_trailer_bytes(const SignatureReport &s) {
    if (s.state == image::TrailerState::present) {
        return s.trailer.length;
    }
    if (s.state == image::TrailerState::unknown_version) {
        return s.length_field;
    }
    return 0;
}

// One partition's data file, fed by a scan: what pack takes, every
// encrypted prefix decrypted.
struct DataFile {
    std::unique_ptr<FileConsumer> file;
    // Set only when the prefix is encrypted, and then it passes its output on to `file`. The scan
    // is given one of these two objects, so a DataFile must live until the scan has run. As the
    // later member, `decrypt` is destroyed before the file it feeds.
    std::unique_ptr<PrefixConsumer> decrypt;
};

// Only opens the file and registers the byte range; no data moves until the caller runs `scan`.
bool add_data_file(const PartitionReport &p, uint32_t encrypt_type, const ReadSecrets &keys, const std::string &path,
                   RangeScan &scan, DataFile &out, ExtractResult &result, std::string &error) {
    const PartitionHeader &h = p.header;
    out.file = std::make_unique<FileConsumer>(path, error);
    if (!out.file->ok()) {
        return false;
    }
    // Listed before a single byte is written, so the list can be relied on only when the whole
    // extraction returns true.
    result.files.push_back(path);
    // pack encrypts the prefix of every partition of at least 1024
    // bytes, so every such file is its input: decrypted. For flash
    // partitions and the configuration blob that is also what the
    // device writes; the embedded upgrader is written as stored and
    // other special partitions are not written at all.
    const bool decrypt = encrypt_type == 1 && h.partition_size >= CIPHER_PREFIX_BYTES;
    const bool upgrader = h.partition_id > 254 && h.partition_type == 1;
    if (decrypt && h.partition_id > 254 && h.partition_type != 3) {
        std::string what = fs::path(path).filename().string() + " holds " + partition_label(p) + " with its first " +
                           std::to_string(CIPHER_PREFIX_BYTES) + " bytes decrypted, as pack takes it; ";
        what += upgrader ? "the device writes them encrypted to /tmp/upgrader_tool"
                         : "the device does not write this partition (type " + std::to_string(h.partition_type) + ")";
        result.warnings.push_back(what);
    }
    if (!decrypt) {
        scan.add(h.partition_offset, h.partition_size, *out.file);
        return true;
    }
    // The lambda keeps this pointer and uses it during the scan, so `keys` must outlive
    // scan.run().
    const ReadSecrets *k = &keys;
    out.decrypt = std::make_unique<PrefixConsumer>(
        CIPHER_PREFIX_BYTES,
        [k](uint8_t *bytes, size_t n) {
            AesContext ctx;
            // Key and IV are set afresh on every call, so the CBC chain starts at the beginning of
            // the bytes handed in: the prefix has to arrive in one piece.
            aes_init_ctx_iv(&ctx, k->key.data(), k->iv.data());
            aes_cbc_decrypt_buffer(&ctx, bytes, n);
        },
        *out.file);
    scan.add(h.partition_offset, h.partition_size, *out.decrypt);
    return true;
}

}  // namespace

std::string data_file_name(const PartitionReport &p) {
    char index[8];
    // The index keeps names apart when two partitions share id and type, and two digits keep a
    // folder listing in image order: index 2 with id 3 gives "02-mtd3.bin". An id in the flash
    // range decides the name before the type is looked at.
    std::snprintf(index, sizeof index, "%02d-", p.index);
    const PartitionHeader &h = p.header;
    if (is_flash(h)) {
        return index + ("mtd" + std::to_string(h.partition_id)) + ".bin";
    }
    if (h.partition_type == 1) {
        return std::string(index) + "upgrader.bin";
    }
    if (h.partition_type == 3) {
        return std::string(index) + "config.bin";
    }
    return index + ("special-" + std::to_string(h.partition_id) + "-type-" + std::to_string(h.partition_type)) + ".bin";
}

bool extract_partition(const ByteSource &source, const Report &report, const ReadSecrets &read, int index,
                       const std::string &folder, ExtractResult &result, std::string &error) {
    // at() throws std::out_of_range for a bad index; a negative one turns into a huge size_t and
    // is caught the same way.
    const PartitionReport &p = report.partitions.at(static_cast<size_t>(index));
    RangeScan scan;
    DataFile out;
    if (!add_data_file(p, report.header.value.encrypt_type, read, (fs::path(folder) / data_file_name(p)).string(), scan,
                       out, result, error) ||
        !scan.run(source, error)) {
        return false;
    }
    // The scan can succeed although a write failed, so the result of finish() decides whether the
    // file may be put in place.
    error = out.file->finish();
    if (error.empty()) {
        error = out.file->commit();
    }
    return error.empty();
}

bool extract_image(const ByteSource &whole, const Report &report, const ReadSecrets &read,
                   const imagebuilder::CipherSecrets &pack_secrets, const std::string &folder, ExtractResult &result,
                   std::string &error) {
    // A signature trailer is kept as a file of its own, which the manifest
    // names; the image is taken apart and proved without it.
    const uint64_t trailer_bytes = kept_trailer_bytes(report.signature);
    const PrefixSource image_part(whole, report.signature.image_end);
    const ByteSource &source = trailer_bytes > 0 ? static_cast<const ByteSource &>(image_part) : whole;
    const uint32_t encrypt_type = report.header.value.encrypt_type;
    RangeScan scan;
    std::vector<DataFile> outputs(report.partitions.size());
    std::vector<std::string> names;
    bool encrypted_upgrader = false;
    for (size_t i = 0; i < report.partitions.size(); ++i) {
        const PartitionReport &p = report.partitions[i];
        const PartitionHeader &h = p.header;
        names.push_back(data_file_name(p));
        encrypted_upgrader |= encrypt_type == 1 && h.partition_size >= CIPHER_PREFIX_BYTES && h.partition_id > 254 &&
                              h.partition_type == 1;
        if (!add_data_file(p, encrypt_type, read, (fs::path(folder) / names.back()).string(), scan, outputs[i], result,
                           error)) {
            return false;
        }
    }
    // The copy's pass computes the hashes of info.json too.
    Report hashed = report;
    PartitionHashes hashes(hashed, read, scan);
    if (!scan.run(source, error)) {
        return false;
    }
    hashes.settle(hashed);
    for (DataFile &output : outputs) {
        const std::string failure = output.file->finish();
        if (!failure.empty()) {
            error = failure;
            return false;
        }
    }

    std::vector<std::unique_ptr<FileConsumer>> texts;
    const std::string info_path = (fs::path(folder) / "info.json").string();
    if (!write_text(info_path, json_text(report_json(hashed), 2) + "\n", texts, error)) {
        return false;
    }
    result.files.push_back(info_path);

    // pad_end as the image's end shows it.
    uint64_t data_end = 0;
    for (const PartitionReport &p : report.partitions) {
        data_end = std::max<uint64_t>(data_end, uint64_t{p.header.partition_offset} + p.header.partition_size);
    }
    const bool pad_end = !(source.size() == data_end && data_end % 4 != 0);
    std::string trailer_name;
    if (trailer_bytes > 0) {
        trailer_name = SIGNATURE_FILE_NAME;
        const std::string trailer_path = (fs::path(folder) / trailer_name).string();
        std::string trailer(static_cast<size_t>(trailer_bytes), '\0');
        if (!whole.read(report.signature.image_end, trailer.data(), trailer.size())) {
            error = report.path + ": read error in the signature trailer";
            return false;
        }
        if (!write_text(trailer_path, trailer, texts, error)) {
            return false;
        }
        result.files.push_back(trailer_path);
    }
    const std::string manifest_path = (fs::path(folder) / "manifest.toml").string();
    if (!write_text(manifest_path, manifest_text(report, names, pad_end, encrypted_upgrader, trailer_name), texts,
                    error)) {
        return false;
    }
    result.files.push_back(manifest_path);
    // Every file whole: all of them in place.
    for (DataFile &output : outputs) {
        error = output.file->commit();
        if (!error.empty()) {
            return false;
        }
    }
    for (auto &text : texts) {
        error = text->commit();
        if (!error.empty()) {
            return false;
        }
    }

    // The proof: the manifest packs back to the image.
    PackPlan plan;
    ManifestOptions options;
    options.allow_encrypted_upgrader = true;
    std::string why;
    if (!load_manifest(manifest_path, plan, why, options)) {
        result.difference = "the manifest is refused: " + why;
        return true;
    }
    const PackLayout layout = pack_layout(plan);
    std::vector<std::string> paths;
    for (const std::string &name : names) {
        paths.push_back((fs::path(folder) / name).string());
    }
    if (trailer_bytes > 0 && whole.size() != source.size() + trailer_bytes) {
        result.difference = count_of(whole.size() - source.size() - trailer_bytes, "byte", "bytes") +
                            " after the signature trailer are not kept";
        return true;
    }
    if (packs_back_from_copy(source, report, plan, layout, paths, pack_secrets)) {
        result.reproduces = true;
        return true;
    }
    CompareSink compare(source, layout.partition_data.empty() ? layout.image_size : layout.partition_data.front());
    uint64_t size = 0;
    if (!pack_image(plan, pack_secrets, compare, size, why)) {
        result.difference = compare.first_difference().empty() ? why : compare.first_difference();
        return true;
    }
    if (size != source.size()) {
        result.difference = "the packed image holds " + count_of(size, "byte", "bytes") + ", the image " +
                            std::to_string(source.size());
        return true;
    }
    result.reproduces = true;
    return true;
}

// ---------------------------------------------------------------------------
// diff

namespace {

using nlohmann::ordered_json;

// Partitions are matched by what they are: a flash partition by its id, a
// special one by id and type (and its rank among equals).
std::map<std::string, const PartitionReport *> keyed(const Report &r) {
    std::map<std::string, const PartitionReport *> out;
    std::map<std::string, int> seen;
    for (const PartitionReport &p : r.partitions) {
        const PartitionHeader &h = p.header;
        std::string key =
            is_flash(h) ? "mtd" + std::to_string(h.partition_id)
                        : "special " + std::to_string(h.partition_id) + " type " + std::to_string(h.partition_type);
        // Counted under the plain key before a suffix is added. Two partitions with id 256 and
        // type 7 become "special 256 type 7" and "special 256 type 7 #2", so the second does not
        // overwrite the first.
        const int rank = seen[key]++;
        if (rank > 0) {
            key += " #" + std::to_string(rank + 1);
        }
        out[key] = &p;
    }
    return out;
}

ordered_json digest_json(const std::string &digest) {
    // A digest that was not computed becomes null, which cannot be mistaken for a value; two
    // missing digests compare as equal.
    return digest.empty() ? ordered_json(nullptr) : ordered_json(digest);
}

}  // namespace

DiffResult diff_reports(const Report &a, const Report &b) {
    DiffResult d;
    auto compare = [&d](const std::string &what, const ordered_json &x, const ordered_json &y) {
        if (x != y) {
            d.changed.push_back({what, x, y});
        }
    };
    const RomHeader &ha = a.header.value;
    const RomHeader &hb = b.header.value;
    compare("header.form", a.header.scrambled ? "scrambled" : "plain", b.header.scrambled ? "scrambled" : "plain");
    compare("header.rom_header_size", ha.rom_header_size, hb.rom_header_size);
    compare("header.device_id", ha.device_id, hb.device_id);
    compare("header.rom_version", version_text(ha.rom_version), version_text(hb.rom_version));
    compare("header.process_type", ha.process_type, hb.process_type);
    compare("header.mcu_flags", ha.mcu_flags, hb.mcu_flags);
    compare("header.flags2", ha.flags2, hb.flags2);
    compare("header.encrypt_type", ha.encrypt_type, hb.encrypt_type);
    compare("header.header_rotate", ha.header_rotate, hb.header_rotate);
    compare("header.rom_type", ha.rom_type, hb.rom_type);
    compare("header.oem_id", ha.oem_id, hb.oem_id);
    compare("header.mid_version", ha.mid_version, hb.mid_version);
    compare("header.sw_protect", ha.sw_protect, hb.sw_protect);
    compare("header.reserved_44", ha.reserved_44, hb.reserved_44);
    compare("header.reserved_76", ha.reserved_76, hb.reserved_76);
    compare("header.reserved_125", ha.reserved_125, hb.reserved_125);

    const auto pa = keyed(a);
    const auto pb = keyed(b);
    for (const auto &[key, p] : pa) {
        const auto other = pb.find(key);
        if (other == pb.end()) {
            d.removed.push_back(partition_label(*p));
            continue;
        }
        const PartitionHeader &x = p->header;
        const PartitionHeader &y = other->second->header;
        // Named as in A: its index there, then what it is.
        const std::string name = partition_label(*p) + " ";
        compare(name + "index", p->index, other->second->index);
        compare(name + "version", version_text(x.partition_version), version_text(y.partition_version));
        compare(name + "size", x.partition_size, y.partition_size);
        compare(name + "process_type", x.process_type, y.process_type);
        compare(name + "data_type", x.partition_data_type, y.partition_data_type);
        compare(name + "sha256_written", digest_json(p->sha256_written), digest_json(other->second->sha256_written));
        compare(name + "sha256_stored", digest_json(p->sha256_stored), digest_json(other->second->sha256_stored));
    }
    for (const auto &[key, p] : pb) {
        if (pa.count(key) == 0) {
            d.added.push_back(partition_label(*p));
        }
    }
    compare("verify", result_code_name(a.verify_code), result_code_name(b.verify_code));
    compare("signature", signature_summary(a.signature), signature_summary(b.signature));
    if (a.signature.state == image::TrailerState::present && b.signature.state == image::TrailerState::present &&
        a.signature.trailer.key_id == b.signature.trailer.key_id) {
        // One key, other bytes signed (or a signature changed by hand).
        compare("signature.signature", signature_json(a.signature)["signature"],
                signature_json(b.signature)["signature"]);
    }
    return d;
}

std::string diff_text(const DiffResult &diff) {
    std::string t;
    for (const std::string &label : diff.removed) {
        t += label + ": removed\n";
    }
    for (const std::string &label : diff.added) {
        t += label + ": added\n";
    }
    for (const Difference &c : diff.changed) {
        // Strings are shown without the quotes dump() would add, and other values in JSON form:
        // "header.device_id: 213 -> 214", or "null" for a missing digest. Equal images give an
        // empty text.
        auto show = [](const ordered_json &j) { return j.is_string() ? j.get<std::string>() : j.dump(); };
        t += c.what + ": " + show(c.a) + " -> " + show(c.b) + "\n";
    }
    return t;
}

ordered_json diff_json(const DiffResult &diff, const Report &a, const Report &b) {
    ordered_json j;
    j["a"] = a.path;
    j["b"] = b.path;
    j["equal"] = diff.equal();
    j["added"] = diff.added;
    j["removed"] = diff.removed;
    // Made an array explicitly, so that no changes print as [] and not as null.
    ordered_json changed = ordered_json::array();
    for (const Difference &c : diff.changed) {
        changed.push_back({{"what", c.what}, {"a", c.a}, {"b", c.b}});
    }
    j["changed"] = changed;
    return j;
}

// ---------------------------------------------------------------------------
// init

std::string init_manifest_text() {
    // The raw string is printed as it stands, its '#' lines included, so notes for maintainers
    // cannot go inside it. The defaults given are plain text: a change to the manifest reader's
    // defaults has to be repeated here by hand. manifest_text relies on two of them, since it
    // leaves out pad_end and pad when they are true.
    return R"(# A firmware image for romtool pack:  romtool pack manifest.toml -o image.rom
# It packs as it stands once the data files it names exist. Every key is
# shown with its default; numbers may be decimal or 0x..., a version is
# "a.b.c.d" (each 0 to 255) or a 32-bit integer.

[header]
device_id = 213             # required: hardware identity; the device accepts 213
rom_version = "1.0.0.0"     # required: version of the whole image
process_type = 0            # 1: forced upgrade, no version comparison
mcu_flags = 0               # bit 0x20: not for the MCU of type 1
flags2 = 0                  # bit 0 (security-to-unsecurity image) is refused
encrypt_type = 0            # 1: encrypt the first 1024 bytes of every partition of at least 1024 bytes
scrambled = true            # true: scrambled 140-byte header; false: plain 136-byte header
header_rotate = 0           # 0 to 255: rotation count of the scrambled span
rom_type = 0                # carried and shown only
oem_id = 0                  # carried and shown only
mid_version = 0             # carried and shown only
sw_protect = 0              # carried and shown only

[layout]
pad_end = true              # zero bytes after the last partition up to a multiple of 4

# Up to 14 partitions, in image order.
[[partition]]
id = 2                      # required: 0 to 13 flash partition /dev/mtdN; 255 and above special
type = 0                    # 0 for flash; special: 1 embedded upgrader, 3 configuration blob
version = "1.0.0.0"         # required
process_type = 0            # 1: write this flash partition whatever version is installed
data_type = 0               # carried and shown only
file = "data/kernel.bin"    # required: the data, relative to this file's folder
pad = true                  # flash only: 0xFF up to a multiple of 4, so the checksum covers every byte

# A configuration blob, written to /config/config_modify:
# [[partition]]
# id = 255
# type = 3
# version = "1.0.0.0"
# file = "data/config.bin"

# An embedded upgrader, started in place of the running one when its version
# differs (not with encrypt_type 1: the device would start a broken program):
# [[partition]]
# id = 255
# type = 1
# version = "1.10.0.19"
# file = "data/upgrader"
)";
}

}  // namespace romtool
