#include "tools/romtool/manifest.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include <toml++/toml.h>

#include "image/cipher.h"
#include "image/signature_trailer.h"
#include "tools/romtool/inspect.h"

namespace romtool {

namespace {

namespace fs = std::filesystem;

// Thrown inside this file only, caught by load_manifest.
struct ManifestFault {
    // The complete text for the user, path and line included; load_manifest passes it on
    // unchanged.
    std::string message;
};

// Typed access to the TOML nodes. An accessor either returns a checked value or throws, so the
// code that uses it needs no error paths. Its only state is the manifest's path, which starts each
// message.
class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    // Callers rely on this not returning: they dereference a pointer right after a null check
    // whose branch only calls fail.
    [[noreturn]] void fail(const toml::source_region &where, const std::string &what) const {
        std::string message = path_;
        if (where.begin.line != 0) {
            message += ":" + std::to_string(where.begin.line);
        }
        throw ManifestFault{message + ": " + what};
    }
    [[noreturn]] void fail(const std::string &what) const { throw ManifestFault{path_ + ": " + what}; }

    // Refuses every key of `table` outside `known`.
    void only_known(const toml::table &table, const std::set<std::string_view> &known, const std::string &where) const {
        // Stops at the first unknown key and points at the key's own line. The set is sorted, so
        // the message lists the known names in alphabetical order.
        for (auto &&[key, node] : table) {
            if (known.count(key.str()) == 0) {
                std::string list;
                for (std::string_view name : known) {
                    list += (list.empty() ? "" : ", ") + std::string(name);
                }
                fail(key.source(),
                     "unknown key '" + std::string(key.str()) + "' in " + where + " (known: " + list + ")");
            }
        }
    }

    uint64_t integer(const toml::node &node, const std::string &name, uint64_t max) const {
        const auto *value = node.as_integer();
        if (value == nullptr) {
            fail(node.source(), name + " must be an integer");
        }
        const int64_t v = value->get();
        // TOML integers are signed 64-bit. The negative case is tested first, so the cast in the
        // second test keeps the value as it is.
        if (v < 0 || static_cast<uint64_t>(v) > max) {
            fail(node.source(),
                 name + " = " + std::to_string(v) + " is out of range (0 to " + std::to_string(max) + ")");
        }
        return static_cast<uint64_t>(v);
    }

    // `where` is a prefix that already ends in a dot: "header." and "oem_id" give "header.oem_id"
    // in messages. The fallback stands in only for a missing key; a value of the wrong type or
    // range still throws.
    uint32_t word(const toml::table &table, const char *key, const std::string &where, uint32_t fallback) const {
        const toml::node *node = table.get(key);
        if (node == nullptr) {
            return fallback;
        }
        return static_cast<uint32_t>(integer(*node, where + key, UINT32_MAX));
    }

    const toml::node &required(const toml::table &table, const char *key, const std::string &where) const {
        const toml::node *node = table.get(key);
        if (node == nullptr) {
            // A missing key has no line of its own, so the message points at the table that should
            // hold it.
            fail(table.source(), where + key + " is missing");
        }
        return *node;
    }

    // A version: "a.b.c.d" text or a 32-bit integer.
    uint32_t version(const toml::node &node, const std::string &name) const {
        if (node.is_integer()) {
            return static_cast<uint32_t>(integer(node, name, UINT32_MAX));
        }
        const auto *text = node.as_string();
        if (text == nullptr) {
            fail(node.source(), name + " must be a text \"a.b.c.d\" or an integer");
        }
        uint32_t v = 0;
        if (!parse_version_text(text->get(), v)) {
            fail(node.source(), name + " = \"" + text->get() + "\" is not a version \"a.b.c.d\" (each 0 to 255)");
        }
        return v;
    }

    bool boolean(const toml::table &table, const char *key, const std::string &where, bool fallback) const {
        const toml::node *node = table.get(key);
        if (node == nullptr) {
            return fallback;
        }
        const auto *value = node->as_boolean();
        // Nothing is converted: 0, 1 or "true" in quotes is refused.
        if (value == nullptr) {
            fail(node->source(), where + key + " must be true or false");
        }
        return value->get();
    }

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

const std::set<std::string_view> kTopKeys = {"header", "layout", "partition", "signature"};
const std::set<std::string_view> kHeaderKeys = {
    "device_id", "rom_version",   "process_type", "mcu_flags", "flags2",      "encrypt_type",
    "scrambled", "header_rotate", "rom_type",     "oem_id",    "mid_version", "sw_protect",
};
const std::set<std::string_view> kPartitionKeys = {"id", "type", "process_type", "data_type", "version", "file", "pad"};
const std::set<std::string_view> kLayoutKeys = {"pad_end"};
const std::set<std::string_view> kSignatureKeys = {"trailer"};

// Only device_id and rom_version are required. The other words default to 0 and `scrambled` to
// true.
void read_header(const Reader &reader, const toml::table &table, PackPlan &plan) {
    const std::string where = "header.";
    reader.only_known(table, kHeaderKeys, "[header]");
    imagebuilder::RomHeaderFields &h = plan.header;
    h.device_id = static_cast<uint32_t>(
        reader.integer(reader.required(table, "device_id", where), "header.device_id", UINT32_MAX));
    h.rom_version = reader.version(reader.required(table, "rom_version", where), "header.rom_version");
    h.process_type = reader.word(table, "process_type", where, 0);
    h.mcu_flags = reader.word(table, "mcu_flags", where, 0);
    h.flags2 = reader.word(table, "flags2", where, 0);
    h.encrypt_type = reader.word(table, "encrypt_type", where, 0);
    h.rom_type = reader.word(table, "rom_type", where, 0);
    h.oem_id = reader.word(table, "oem_id", where, 0);
    h.mid_version = reader.word(table, "mid_version", where, 0);
    h.sw_protect = reader.word(table, "sw_protect", where, 0);
    // Without this key the field keeps the default that RomHeaderFields gives it. The limit of 255
    // makes the cast to uint8_t lossless.
    if (const toml::node *rotate = table.get("header_rotate")) {
        h.header_rotate = static_cast<uint8_t>(reader.integer(*rotate, "header.header_rotate", 255));
    }
    plan.scrambled = reader.boolean(table, "scrambled", where, true);
    // The size follows from the chosen form and is not a manifest key: 128 when scrambled, 124
    // when plain.
    h.rom_header_size = plan.scrambled ? SCRAMBLED_HEADER_SIZE : PLAIN_HEADER_SIZE;
    // Only the value 1 turns encryption on; another value goes into the header field and leaves
    // the data unencrypted.
    plan.encrypt = h.encrypt_type == 1;
    if ((h.flags2 & 1) != 0) {
        // The node must exist here: a missing flags2 reads as 0, whose bit 0 is clear. A value of
        // 3 is refused, a value of 2 passes.
        reader.fail(table.get("flags2")->source(), "header.flags2 = " + std::to_string(h.flags2) +
                                                       ": bit 0 marks a security-to-unsecurity image, which the "
                                                       "device refuses");
    }
    if (h.device_id != 213) {
        plan.warnings.push_back("header.device_id = " + std::to_string(h.device_id) + ": the device accepts 213 only");
    }
}

// What a path that is no regular file is, for its refusal.
const char *kind_of_file(mode_t mode) {
    return S_ISDIR(mode)    ? "a folder"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
                            : "no regular file";
}

// The path with every link resolved; the path itself when it cannot be.
std::string real_path(const fs::path &path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path.string();
}

// At most `limit` + 1 bytes of the regular file at `path`, opened without
// waiting (a FIFO put there since it was looked at) and checked again once
// open; false with `error` (what follows the path) when it cannot be.
bool read_regular_file(const std::string &path, uint64_t limit, std::string &bytes, std::string &error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = std::string("is ") + kind_of_file(st.st_mode) + ", not a regular file";
        return false;
    }
    bytes.assign(static_cast<size_t>(limit) + 1, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = std::string("cannot be read: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return true;
}

// Checks the data file and returns its size; the bytes are read by the
// packer. A data file outside the manifest's folder is packed, but said: a
// manifest from elsewhere could name any file of the host.
uint64_t check_data_file(const Reader &reader, const toml::node &node, const std::string &name, const fs::path &base,
                         std::string &opened, PackPlan &plan) {
    const auto *text = node.as_string();
    if (text == nullptr || text->get().empty()) {
        reader.fail(node.source(), name + " must be a non-empty path text");
    }
    fs::path file(text->get());
    if (file.is_relative()) {
        file = base / file;
    }
    const std::string quoted = "data file '" + file.string() + "'";
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
        reader.fail(node.source(), name + ": " + quoted +
                                       (errno == ENOENT ? std::string(" does not exist")
                                                        : std::string(" cannot be read: ") + std::strerror(errno)));
    }
    // Never opened unless regular: opening a device may act (a watchdog
    // starts), a FIFO would wait for a writer.
    if (!S_ISREG(st.st_mode)) {
        reader.fail(node.source(), name + ": " + quoted + " is " + kind_of_file(st.st_mode) + ", not a regular file");
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reader.fail(node.source(), name + ": " + quoted + " cannot be opened: " + std::strerror(errno));
    }
    ::close(fd);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Offsets and sizes of the image are 32-bit words.
    if (size > UINT32_MAX - 3) {
        reader.fail(node.source(), name + ": " + quoted + " makes the image larger than 4 GiB");
    }
    const std::string folder = real_path(base.empty() ? fs::path(".") : base);
    const std::string resolved = real_path(file);
    if (resolved.rfind(folder + "/", 0) != 0) {
        plan.warnings.push_back(name + ": " + quoted + " is outside the manifest's folder " + folder + ": it packs " +
                                resolved);
    }
    opened = file.string();
    return size;
}

// [signature] trailer = FILE: a whole trailer as the reader takes it, kept
// as it is (a later version's too).
void read_signature_table(const Reader &reader, const toml::node &node, const fs::path &base, PackPlan &plan) {
    const toml::table *table = node.as_table();
    if (table == nullptr) {
        reader.fail(node.source(), "signature must be a table [signature]");
    }
    reader.only_known(*table, kSignatureKeys, "[signature]");
    const toml::node &file_node = reader.required(*table, "trailer", "signature.");
    std::string file;
    const uint64_t size = check_data_file(reader, file_node, "signature.trailer", base, file, plan);
    const std::string name = "signature.trailer: '" + file + "'";
    constexpr uint64_t kTrailerMax = 64 * 1024;
    if (size > kTrailerMax) {
        reader.fail(file_node.source(), name + " holds " + std::to_string(size) + " bytes, no signature trailer");
    }
    std::string read;
    std::string why;
    if (!read_regular_file(file, kTrailerMax, read, why)) {
        reader.fail(file_node.source(), name + " " + why);
    }
    if (read.size() != size) {
        reader.fail(file_node.source(), name + " changed while it was read");
    }
    std::vector<uint8_t> bytes(read.begin(), read.end());
    const image::TrailerRead t = image::read_signature_trailer(bytes.data(), bytes.size());
    const uint32_t length =
        bytes.size() >= 12
            ? static_cast<uint32_t>(bytes[8] | bytes[9] << 8 | bytes[10] << 16 | static_cast<uint32_t>(bytes[11]) << 24)
            : 0;
    if (t.state != image::TrailerState::present && t.state != image::TrailerState::unknown_version) {
        reader.fail(file_node.source(),
                    name + " is no whole signature trailer (" + image::trailer_state_text(t.state) + ")");
    }
    if (length != bytes.size()) {
        reader.fail(file_node.source(), name + " holds " + std::to_string(bytes.size()) +
                                            " bytes, its length field says " + std::to_string(length));
    }
    plan.signature_trailer = std::move(bytes);
    plan.signature_trailer_file = file;
}

void read_partition(const Reader &reader, const toml::table &table, size_t index, const fs::path &base,
                    PackPlan &plan) {
    const std::string where = "partition[" + std::to_string(index) + "].";
    reader.only_known(table, kPartitionKeys, "[[partition]] #" + std::to_string(index + 1));

    const toml::node &id_node = reader.required(table, "id", where);
    const uint32_t id = static_cast<uint32_t>(reader.integer(id_node, where + "id", UINT32_MAX));
    if (id >= static_cast<uint32_t>(MAX_PARTITIONS) && id <= 254) {
        reader.fail(id_node.source(), where + "id = " + std::to_string(id) +
                                          " is invalid: 0 to 13 name flash partitions, 255 and above special ones");
    }
    const bool flash = id < static_cast<uint32_t>(MAX_PARTITIONS);
    const uint32_t type = reader.word(table, "type", where, 0);
    if (flash && type != 0) {
        reader.fail(table.get("type")->source(), where + "type = " + std::to_string(type) +
                                                     " is invalid for flash partition " + std::to_string(id) +
                                                     " (must be 0)");
    }
    PartitionPlan p;
    p.id = id;
    p.type = type;
    p.version = reader.version(reader.required(table, "version", where), where + "version");
    p.file_size = check_data_file(reader, reader.required(table, "file", where), where + "file", base, p.file, plan);
    p.process_type = reader.word(table, "process_type", where, 0);
    p.data_type = reader.word(table, "data_type", where, 0);
    const bool pad = reader.boolean(table, "pad", where, flash);
    if (pad && !flash) {
        reader.fail(table.get("pad")->source(), where +
                                                    "pad = true: a special partition is written as it is, so "
                                                    "it cannot be padded");
    }
    if (pad) {
        p.pad = static_cast<uint32_t>((4 - p.file_size % 4) % 4);
    }

    // What the device would refuse or mishandle. The image holds the
    // partitions in the manifest's order: entry k is partition k.
    const std::string name = partition_label(static_cast<int>(index), id, type);
    for (size_t k = 0; k < plan.partitions.size(); ++k) {
        const PartitionPlan &other = plan.partitions[k];
        const std::string earlier = partition_label(static_cast<int>(k), other.id, other.type);
        if (flash && other.id == id) {
            reader.fail(id_node.source(), where + "id = " + std::to_string(id) + ": " + earlier +
                                              " writes it already; the device would write mtd" + std::to_string(id) +
                                              " twice, the later over the earlier");
        }
        if (!flash && other.id > 254 && other.type == type && (type == 1 || type == 3)) {
            reader.fail(id_node.source(),
                        where + "type = " + std::to_string(type) + ": " + earlier + " is one already; " +
                            (type == 1 ? "the device would use at most one of them"
                                       : "the device would write /config/config_modify twice, the later over the "
                                         "earlier"));
        }
    }
    if (!flash && type != 1 && type != 3) {
        plan.warnings.push_back(name + " is a special partition of type " + std::to_string(type) +
                                ", which the device leaves alone (1: embedded upgrader, 3: configuration blob)");
    }
    if (!flash && p.size() % 4 != 0) {
        plan.warnings.push_back(name + ": its last " + count_of(p.size() % 4, "byte is", "bytes are") +
                                " covered by no partition checksum (a special partition is written as "
                                "it is and cannot be padded); the ROM checksum still covers them");
    }
    plan.partitions.push_back(std::move(p));
}

void read_manifest(const Reader &reader, const toml::table &root, PackPlan &plan, const ManifestOptions &options) {
    reader.only_known(root, kTopKeys, "the manifest");
    const toml::node *header = root.get("header");
    if (header == nullptr) {
        reader.fail("the [header] table is missing");
    }
    if (!header->is_table()) {
        reader.fail(header->source(), "header must be a table [header]");
    }
    read_header(reader, *header->as_table(), plan);
    if (const toml::node *layout = root.get("layout")) {
        if (!layout->is_table()) {
            reader.fail(layout->source(), "layout must be a table [layout]");
        }
        reader.only_known(*layout->as_table(), kLayoutKeys, "[layout]");
        plan.pad_end = reader.boolean(*layout->as_table(), "pad_end", "layout.", true);
    }

    const fs::path base = fs::path(reader.path()).parent_path();
    const toml::array *partitions = nullptr;
    if (const toml::node *list = root.get("partition")) {
        partitions = list->as_array();
        if (partitions == nullptr || !partitions->is_array_of_tables()) {
            reader.fail(list->source(), "partition must be an array of tables [[partition]]");
        }
        if (partitions->size() > static_cast<size_t>(MAX_PARTITIONS)) {
            reader.fail((*partitions)[MAX_PARTITIONS].source(),
                        "an image holds at most " + std::to_string(MAX_PARTITIONS) + " partitions, this manifest has " +
                            std::to_string(partitions->size()));
        }
        for (size_t i = 0; i < partitions->size(); ++i) {
            read_partition(reader, *(*partitions)[i].as_table(), i, base, plan);
        }
    }
    if (const toml::node *signature = root.get("signature")) {
        read_signature_table(reader, *signature, base, plan);
    }
    if (plan.partitions.empty()) {
        plan.warnings.push_back(
            "the manifest names no partition: the device would write nothing, then remove its "
            "saved configuration and reboot");
    }
    for (size_t i = 0; i < plan.partitions.size(); ++i) {
        const PartitionPlan &p = plan.partitions[i];
        if (p.id > 254 && p.type == 1 && plan.encrypt && p.size() >= CIPHER_PREFIX_BYTES) {
            const std::string what = partition_label(static_cast<int>(i), p.id, p.type) +
                                     " holds at least 1024 bytes in an image with encrypt_type 1: its first "
                                     "1024 bytes would be encrypted, and the device writes them so to "
                                     "/tmp/upgrader_tool and starts that broken program";
            if (!options.allow_encrypted_upgrader) {
                reader.fail((*partitions)[i].source(), what + " (--allow-encrypted-upgrader packs it for a test)");
            }
            plan.warnings.push_back(what);
        }
    }
}

}  // namespace

// Reads exactly four decimal numbers with single dots between them. `version` is written only on
// success, so a caller's value survives a bad text.
bool parse_version_text(const std::string &text, uint32_t &version) {
    uint32_t v = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') {
                return false;
            }
            ++at;
        }
        size_t digits = 0;
        uint32_t number = 0;
        // Reading stops at a fourth digit, one more than allowed: that is enough to tell "0001"
        // from "001", and it keeps the number at 9999 or less, so it cannot overflow.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            number = number * 10 + static_cast<uint32_t>(text[at] - '0');
            ++at;
            ++digits;
        }
        // No digits at all covers an empty text, a leading dot and "1..2.3".
        if (digits == 0 || digits > 3 || number > 255) {
            return false;
        }
        v = (v << 8) | number;
    }
    // Anything after the fourth number is refused, such as a trailing blank or the ".5" of
    // "1.2.3.4.5".
    if (at != text.size()) {
        return false;
    }
    version = v;
    return true;
}

bool load_manifest(const std::string &path, PackPlan &plan, std::string &error, const ManifestOptions &options) {
    const Reader reader(path);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A folder would open and then fail at the first read; a FIFO would wait.
        error = path + ": not a regular file";
        return false;
    }
    if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > MANIFEST_MAX) {
        error = path + ": is " + std::to_string(st.st_size) + " bytes, more than a manifest's " +
                std::to_string(MANIFEST_MAX);
        return false;
    }
    std::string text;
    std::string why;
    if (!read_regular_file(path, MANIFEST_MAX, text, why)) {
        error = path + ": " + why;
        return false;
    }
    if (text.size() > MANIFEST_MAX) {
        error = path + ": grew past a manifest's " + std::to_string(MANIFEST_MAX) + " bytes while it was read";
        return false;
    }
    plan = PackPlan{};
    try {
        const toml::table root = toml::parse(text, path);
        read_manifest(reader, root, plan, options);
    } catch (const toml::parse_error &e) {
        std::ostringstream message;
        message << path;
        if (e.source().begin.line != 0) {
            message << ":" << e.source().begin.line;
        }
        message << ": " << e.description();
        error = message.str();
        return false;
    } catch (const ManifestFault &fault) {
        error = fault.message;
        return false;
    }
    return true;
}

}  // namespace romtool
