#include "tools/romtool/device.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <tuple>

#include <toml++/toml.h>

#include "tools/romtool/inspect.h"
#include "tools/romtool/source.h"

namespace romtool {

namespace {

// What a path that is no regular file is, for its refusal; nullptr for a file.
const char *not_a_file(mode_t mode) {
    return S_ISDIR(mode)    ? "a folder"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
                            : nullptr;
}

namespace fs = std::filesystem;

struct Fault {
    std::string message;
    std::string key;
    std::string what;
};

enum Kind : unsigned { Str = 1, Int = 2, Bool = 4, List = 8, Table = 16 };

// The keys of every section and the kinds of value each takes; "*" stands
// for any other key.
const std::map<std::string, std::map<std::string, unsigned>> &schema() {
    static const std::map<std::string, std::map<std::string, unsigned>> s = {
        {"device", {{"name", Str}, {"description", Str}}},
        {"soc", {{"hwid", Str}, {"mcu_ver", Str}}},
        {"nand",
         {{"erase_block", Int},
          {"partitions", List},
          {"bad_blocks", List},
          {"erase_failures", List},
          {"write_failures", List},
          {"readback", List},
          {"delays", Bool | Table},
          {"installed", Str}}},
        {"env", {{"generate", Bool}, {"ranges", Table}, {"lines", List}}},
        {"versions", {{"file", Str}, {"*", Str}}},
        {"files",
         {{"debug_file", Str}, {"config_etc", Bool}, {"upgrader_tool", Str}, {"extra", Table}, {"release_keys", List}}},
        {"scripts",
         {{"killapps", Str | List},
          {"killapps_nofcgi", Str | List},
          {"killapps_nodclient", Str | List},
          {"killapps_noautop", Str | List}}},
        {"standins",
         {{"ui_display", Bool},
          {"notice_listeners", List},
          {"config_saver", Bool | Table},
          {"other_upgrader", Bool},
          {"maclog_listener", Bool},
          {"producer", Bool | Table}}},
        {"start",
         {{"mode", Str}, {"program", Str}, {"image_path", Str}, {"args", List}, {"linger", Int}, {"timeout", Int}}},
    };
    return s;
}

unsigned kind_of(const toml::node &node) {
    if (node.is_string()) {
        return Str;
    }
    if (node.is_integer()) {
        return Int;
    }
    if (node.is_boolean()) {
        return Bool;
    }
    if (node.is_array()) {
        return List;
    }
    if (node.is_table()) {
        return Table;
    }
    return 0;
}

// A value's kinds in TOML's words: "text", "true, false or a table".
std::string kind_names(unsigned kinds) {
    static const std::pair<unsigned, std::vector<const char *>> names[] = {{Str, {"text"}},
                                                                           {Int, {"a whole number"}},
                                                                           {Bool, {"true", "false"}},
                                                                           {List, {"a list"}},
                                                                           {Table, {"a table"}}};
    std::vector<std::string> words;
    for (const auto &[kind, kind_words] : names) {
        if ((kinds & kind) != 0) {
            words.insert(words.end(), kind_words.begin(), kind_words.end());
        }
    }
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    }
    return text;
}

// Python's "{:#x}": 0x followed by lower-case digits, a minus sign before it.
std::string python_hex(int64_t value) {
    char text[32];
    if (value < 0) {
        std::snprintf(text, sizeof text, "-0x%llx", static_cast<unsigned long long>(-(value + 1)) + 1);
    } else {
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    }
    return text;
}

// Levenshtein's distance: the inserts, deletes and replacements from a to b.
size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t previous = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t replaced = previous + (a[i - 1] != b[j - 1] ? 1 : 0);
            previous = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, replaced});
        }
    }
    return row[b.size()];
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The first number in a word, -1 when it has none.
int64_t first_number(const std::string &word) {
    const size_t at = word.find_first_of("0123456789");
    if (at == std::string::npos) {
        return -1;
    }
    int64_t n = 0;
    for (size_t i = at; i < word.size() && std::isdigit(static_cast<unsigned char>(word[i])) != 0; ++i) {
        n = n * 10 + (word[i] - '0');
    }
    return n;
}

// The candidate nearest `word`: the fewest edits ignoring case, then counting
// it, then the nearest number in it (Mtd9Version: Mtd4Version of mtd0 to
// mtd4), then the first by name; the simulated device's reader chooses alike.
std::string nearest(const std::string &word, const std::vector<std::string> &candidates) {
    std::string best;
    std::tuple<size_t, size_t, int64_t, std::string> best_cost;
    for (const std::string &c : candidates) {
        const int64_t a = first_number(word);
        const int64_t b = first_number(c);
        const auto cost = std::make_tuple(edit_distance(lower(word), lower(c)), edit_distance(word, c),
                                          a >= 0 && b >= 0 ? (a > b ? a - b : b - a) : 0, c);
        if (best.empty() || cost < best_cost) {
            best = c;
            best_cost = cost;
        }
    }
    return best;
}

// `what`, and the candidate `word` is likely a slip of: 2 edits or fewer, case aside.
std::string unknown(const std::string &word, const std::vector<std::string> &candidates,
                    const std::string &what = "unknown key") {
    std::vector<std::string> named;
    for (const std::string &c : candidates) {
        if (c != "*") {
            named.push_back(c);
        }
    }
    const std::string near = nearest(word, named);
    if (!near.empty() && edit_distance(lower(word), lower(near)) <= 2) {
        return what + " (did you mean " + near + "?)";
    }
    return what;
}

template <typename Map>
std::vector<std::string> keys_of(const Map &map) {
    std::vector<std::string> keys;
    for (const auto &entry : map) {
        keys.push_back(entry.first);
    }
    return keys;
}

class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    [[noreturn]] void fail(const std::string &key, const std::string &what) const {
        throw Fault{path_ + ": " + key + ": " + what, key, what};
    }

    void check_schema(const toml::table &root) const {
        for (auto &&[section_key, value] : root) {
            const std::string section(section_key.str());
            const auto found = schema().find(section);
            if (found == schema().end()) {
                fail(section, unknown(section, keys_of(schema()), "unknown section"));
            }
            const toml::table *table = value.as_table();
            if (table == nullptr) {
                fail(section, "must be a table");
            }
            for (auto &&[key, item] : *table) {
                const std::string name(key.str());
                auto expected = found->second.find(name);
                if (expected == found->second.end()) {
                    expected = found->second.find("*");
                }
                if (expected == found->second.end()) {
                    fail(section + "." + name, unknown(name, keys_of(found->second)));
                }
                if ((kind_of(item) & expected->second) == 0) {
                    fail(section + "." + name, "must be " + kind_names(expected->second));
                }
            }
        }
    }

    static const toml::table *section(const toml::table &root, const char *name) { return root[name].as_table(); }

    template <typename T>
    static std::optional<T> value(const toml::table *table, const char *key) {
        if (table == nullptr) {
            return std::nullopt;
        }
        return (*table)[key].value<T>();
    }

    // files.release_keys: each a .pub file below the description's folder
    // (links resolved), a regular file of a public key's size.
    std::vector<std::pair<std::string, std::string>> release_keys(const toml::table *files) const {
        std::vector<std::pair<std::string, std::string>> keys;
        const toml::array *names = files != nullptr ? (*files)["release_keys"].as_array() : nullptr;
        if (names == nullptr) {
            return keys;
        }
        std::vector<size_t> indexes;
        for (size_t i = 0; i < names->size(); ++i) {
            const std::string key = "files.release_keys[" + std::to_string(i) + "]";
            const auto name = (*names)[i].value_exact<std::string>();
            const std::string base =
                name ? name->substr(name->rfind('/') == std::string::npos ? 0 : name->rfind('/') + 1) : "";
            // The device's *.pub matches no name starting with a dot.
            if (!name || base.size() < 4 || base.compare(base.size() - 4, 4, ".pub") != 0 || base[0] == '.' ||
                name->find('\0') != std::string::npos) {
                fail(key, std::string("must name a .pub file beside the description (the device reads ") +
                              RELEASE_KEYS_DIR + "/*.pub)");
            }
            const std::string quoted = quote(*name);
            const std::string data = description_file(key, *name, KEY_FILE_MAX, "a key file's");
            if (data.find("PRIVATE KEY-----") != std::string::npos) {
                fail(key, quoted + " holds a private key; a device holds public keys only");
            }
            if (data.find("-----BEGIN PUBLIC KEY-----") == std::string::npos) {
                fail(key, quoted + " holds no public key (-----BEGIN PUBLIC KEY-----)");
            }
            for (size_t k = 0; k < keys.size(); ++k) {
                if (keys[k].first == base) {
                    fail(key, quoted + " has the file name of files.release_keys[" + std::to_string(indexes[k]) +
                                  "]; " + RELEASE_KEYS_DIR + " holds one file of each name");
                }
            }
            keys.push_back({base, data});
            indexes.push_back(i);
        }
        return keys;
    }

    // The bytes of a host file the description names (`name` at `key`): a
    // regular file below the description's folder once every link is
    // resolved, of at most `limit` bytes (`limit_owner`: "a key file's"), so
    // that a description from elsewhere reads nothing else of the host and no
    // endless file (/dev/zero, a FIFO).
    std::string description_file(const std::string &key, const std::string &name, uint64_t limit,
                                 const std::string &limit_owner) const {
        const std::string quoted = quote(name);
        const std::string resolved = description_path(key, name, limit, limit_owner);
        // What was looked at may be replaced before it is opened: the opened
        // file is checked again, and never more than the limit read.
        const int fd = ::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            fail(key, quoted + " cannot be read: " + std::strerror(errno));
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            const char *what = not_a_file(opened.st_mode);
            fail(key, quoted + (what != nullptr ? " is " + std::string(what) + ", not a file" : " cannot be read"));
        }
        // One byte past what fstat says tells a file that grew since.
        const uint64_t expected = std::min(limit, static_cast<uint64_t>(opened.st_size));
        std::string data(static_cast<size_t>(expected) + 1, '\0');
        size_t got = 0;
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                const int read_errno = errno;
                ::close(fd);
                fail(key, quoted + " cannot be read: " + std::strerror(read_errno));
            }
            if (n == 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        ::close(fd);
        if (got > expected) {
            fail(key, quoted + " changed while it was read");
        }
        data.resize(got);
        return data;
    }

    // The resolved path of a host file the description names, checked as
    // description_file says, for a reader that opens it itself.
    std::string description_path(const std::string &key, const std::string &name, uint64_t limit,
                                 const std::string &limit_owner) const {
        if (name.empty() || name.find('\0') != std::string::npos) {
            fail(key, "must name a file beside the description");
        }
        const std::string quoted = quote(name);
        const fs::path parent = fs::path(path_).parent_path();
        const std::string folder = real_path(parent.empty() ? fs::path(".") : parent);
        const fs::path given = (parent.empty() ? fs::path(".") : parent) / name;
        struct stat st;
        if (::stat(given.c_str(), &st) != 0) {
            fail(key, quoted + " cannot be read: " + std::strerror(errno));
        }
        const std::string resolved = real_path(given);
        if (resolved.rfind(folder + "/", 0) != 0) {
            fail(key, quoted + " is outside the description's folder");
        }
        const char *what = not_a_file(st.st_mode);
        if (what != nullptr) {
            fail(key, quoted + " is " + what + ", not a file");
        }
        if (static_cast<uint64_t>(st.st_size) > limit) {
            fail(key, quoted + " is " + std::to_string(st.st_size) + " bytes, more than " + limit_owner + " " +
                          std::to_string(limit));
        }
        return resolved;
    }

    // nand.installed: the older image the flash holds before the run, one
    // romtool can take apart (its structural check passes, as extract needs).
    std::optional<std::string> installed(const toml::table *nand) const {
        const auto name = nand != nullptr ? (*nand)["installed"].value_exact<std::string>() : std::nullopt;
        if (!name) {
            return std::nullopt;
        }
        const std::string image = description_path("nand.installed", *name, IMAGE_FILE_MAX, "an image file's");
        const std::string refused = quote(*name) + " is not an image romtool can take apart: ";
        std::string error;
        const std::unique_ptr<FileSource> source = FileSource::open(image, error);
        if (!source) {
            fail("nand.installed", refused + error);
        }
        Report report;
        if (!inspect_source(*source, build_read_secrets(), false, report, error)) {
            fail("nand.installed", refused + image + ": " + error);
        }
        if (report.verify_code != 0) {
            fail("nand.installed", refused + image + ": " + result_code_name(report.verify_code) + " (" +
                                       std::to_string(report.verify_code) + "): " + report.verify_message);
        }
        return image;
    }

    // The path with every link resolved; the path itself when it cannot be.
    static std::string real_path(const fs::path &path) {
        char resolved[PATH_MAX];
        return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path.string();
    }

    // TEXT in double quotes, as the refusals quote a path.
    static std::string quote(const std::string &text) {
        std::string quoted = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') {
                quoted += '\\';
            }
            quoted += c;
        }
        return quoted + "\"";
    }

    static bool one_line(const std::string &text) {
        return text.find('\n') == std::string::npos && text.find('\0') == std::string::npos;
    }

    std::vector<BlockFault> block_list(const toml::table *nand, const char *name,
                                       const std::vector<int64_t> &partitions, int64_t pages_per_block,
                                       bool with_page) const {
        std::vector<BlockFault> faults;
        const toml::array *items = nand != nullptr ? (*nand)[name].as_array() : nullptr;
        if (items == nullptr) {
            return faults;
        }
        const std::string key = std::string("nand.") + name;
        std::set<std::tuple<int64_t, int64_t, int64_t>> seen;
        for (size_t i = 0; i < items->size(); ++i) {
            const std::string where = key + "[" + std::to_string(i) + "]";
            const toml::table *item = (*items)[i].as_table();
            if (item == nullptr) {
                fail(where, "must be a table like { mtd = 2, block = 5 }");
            }
            for (auto &&[k, v] : *item) {
                if (k != "mtd" && k != "block" && k != "after" && !(with_page && k == "page")) {
                    std::vector<std::string> allowed{"after", "block", "mtd"};
                    if (with_page) {
                        allowed.push_back("page");
                    }
                    fail(where + "." + std::string(k.str()), unknown(std::string(k.str()), allowed));
                }
            }
            const auto mtd = (*item)["mtd"].value_exact<int64_t>();
            if (!mtd || *mtd < 0 || *mtd >= static_cast<int64_t>(partitions.size())) {
                fail(where + ".mtd",
                     "must name a listed partition (0 to " + std::to_string(partitions.size() - 1) + ")");
            }
            const auto block = (*item)["block"].value_exact<int64_t>();
            if (!block || *block < 0 || *block >= partitions[static_cast<size_t>(*mtd)]) {
                fail(where + ".block", "must be a block of mtd" + std::to_string(*mtd) + " (0 to " +
                                           std::to_string(partitions[static_cast<size_t>(*mtd)] - 1) + ")");
            }
            const toml::node *page = item->get("page");
            const auto page_value = page != nullptr ? page->value_exact<int64_t>() : std::optional<int64_t>(0);
            if (!page_value || *page_value < 0 || *page_value >= pages_per_block) {
                fail(where + ".page", "must be 0 to " + std::to_string(pages_per_block - 1));
            }
            const toml::node *after = item->get("after");
            const auto after_value = after != nullptr ? after->value_exact<int64_t>() : std::optional<int64_t>(0);
            if (!after_value || *after_value < 0) {
                fail(where + ".after", "must be a count of 0 or more");
            }
            if (!seen.insert({*mtd, *block, *page_value}).second) {
                fail(where, "mtd" + std::to_string(*mtd) + " block " + std::to_string(*block) +
                                (with_page ? " page " + std::to_string(*page_value) : "") + " is listed twice");
            }
            faults.push_back({*mtd, *block, *page_value, *after_value});
        }
        return faults;
    }

    void read(const toml::table &root, DeviceDescription &d) const {
        check_schema(root);

        if (auto name = value<std::string>(section(root, "device"), "name")) {
            d.name = *name;
        }

        const toml::table *nand = section(root, "nand");
        if (const toml::node *erase_block = nand != nullptr ? nand->get("erase_block") : nullptr) {
            const auto bytes = erase_block->value_exact<int64_t>();
            const bool known =
                bytes && (*bytes == 0x10000 || *bytes == 0x20000 || *bytes == 0x40000 || *bytes == 0x80000);
            if (!known) {
                fail("nand.erase_block", "must be one of 0x10000, 0x20000, 0x40000, 0x80000");
            }
            d.erase_block = *bytes;
        }
        if (const toml::array *parts = nand != nullptr ? (*nand)["partitions"].as_array() : nullptr) {
            read_partitions(*parts, d);
        }
        if (d.partitions.size() > 14) {
            fail("nand.partitions", "at most 14 partitions (mtd0 to mtd13)");
        }
        int64_t total = 0;
        for (int64_t blocks : d.partitions) {
            total += blocks;
        }
        if (total > d.chip_blocks()) {
            fail("nand.partitions",
                 std::to_string(total) + " blocks do not fit the chip's " + std::to_string(d.chip_blocks()));
        }
        const int64_t pages_per_block = d.erase_block / static_cast<int64_t>(DEVICE_PAGE_SIZE);
        d.bad_blocks = block_list(nand, "bad_blocks", d.partitions, pages_per_block, false);
        d.erase_failures = block_list(nand, "erase_failures", d.partitions, pages_per_block, false);
        d.write_failures = block_list(nand, "write_failures", d.partitions, pages_per_block, true);
        if (const toml::table *delays = nand != nullptr ? (*nand)["delays"].as_table() : nullptr) {
            for (auto &&[k, v] : *delays) {
                const std::string key = "nand.delays." + std::string(k.str());
                if (std::find(std::begin(kDelayKeys), std::end(kDelayKeys), k.str()) == std::end(kDelayKeys)) {
                    fail(key,
                         "unknown key (one of access_delay, programm_delay, erase_delay, output_cycle, input_cycle)");
                }
                const auto n = v.value_exact<int64_t>();
                if (!n || *n < 0) {
                    fail(key, "must be an integer of 0 or more");
                }
            }
        }
        if (const toml::array *readback = nand != nullptr ? (*nand)["readback"].as_array() : nullptr) {
            for (size_t i = 0; i < readback->size(); ++i) {
                const auto mtd = (*readback)[i].value_exact<int64_t>();
                if (!mtd || *mtd < 0 || *mtd >= static_cast<int64_t>(d.partitions.size())) {
                    fail("nand.readback[" + std::to_string(i) + "]",
                         "must name a listed partition (0 to " + std::to_string(d.partitions.size() - 1) + ")");
                }
            }
        }

        d.installed = installed(nand);

        const toml::table *soc = section(root, "soc");
        d.hwid = value<std::string>(soc, "hwid").value_or(d.hwid);
        d.mcu_ver = value<std::string>(soc, "mcu_ver").value_or(d.mcu_ver);
        if (!one_line(d.hwid)) {
            fail("soc.hwid", "must be one line of text");
        }
        if (!one_line(d.mcu_ver)) {
            fail("soc.mcu_ver", "must be one line of text");
        }

        const toml::table *env = section(root, "env");
        d.env_generate = value<bool>(env, "generate").value_or(true);
        if (const toml::table *ranges = env != nullptr ? (*env)["ranges"].as_table() : nullptr) {
            for (auto &&[name, range] : *ranges) {
                const toml::array *pair = range.as_array();
                std::optional<int64_t> start, end;
                if (pair != nullptr && pair->size() == 2) {
                    start = (*pair)[0].value_exact<int64_t>();
                    end = (*pair)[1].value_exact<int64_t>();
                }
                const std::string key = "env.ranges." + std::string(name.str());
                if (!start || !end) {
                    fail(key, "must be [start, end]");
                }
                if (!names_partition(std::string(name.str()), d.partitions.size())) {
                    fail(key, "names no listed partition (mtd0 to mtd" + std::to_string(d.partitions.size() - 1) + ")");
                }
                if (*start < 0 || *start >= *end) {
                    fail(key, "must be [start, end] with 0 <= start < end");
                }
                if (*end > static_cast<int64_t>(DEVICE_CHIP_BYTES)) {
                    fail(key, "ends at " + python_hex(*end) + ", past the chip's end " +
                                  python_hex(static_cast<int64_t>(DEVICE_CHIP_BYTES)));
                }
                d.env_ranges.push_back({std::string(name.str()), {*start, *end}});
            }
        }
        check_overlaps(d);
        if (const toml::array *lines = env != nullptr ? (*env)["lines"].as_array() : nullptr) {
            for (size_t i = 0; i < lines->size(); ++i) {
                const auto line = (*lines)[i].value_exact<std::string>();
                if (!line || line->find('\n') != std::string::npos) {
                    fail("env.lines[" + std::to_string(i) + "]", "must be one line of text");
                }
                d.env_lines.push_back(*line);
            }
        }

        if (const toml::table *versions = section(root, "versions")) {
            // In the order of the file, as the version file lists them.
            std::vector<std::pair<toml::source_position, std::pair<std::string, std::string>>> ordered;
            for (auto &&[key, item] : *versions) {
                const std::string name(key.str());
                if (name == "file") {
                    d.version_file = *item.value_exact<std::string>();
                    d.version_file_text =
                        description_file("versions.file", *d.version_file, VERSION_FILE_MAX, "a version file's");
                } else {
                    ordered.push_back({key.source().begin, {name, *item.value_exact<std::string>()}});
                }
            }
            std::stable_sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) {
                return a.first.line != b.first.line ? a.first.line < b.first.line : a.first.column < b.first.column;
            });
            for (auto &entry : ordered) {
                d.versions.push_back(std::move(entry.second));
            }
            // A key the upgrader never reads is kept, but said: the device would
            // run as though it were missing.
            std::vector<std::string> reads{"RomVersion"};
            for (int n = 0; n < d.mtd_count(); ++n) {
                reads.push_back("Mtd" + std::to_string(n) + "Version");
            }
            for (const auto &[key, text] : d.versions) {
                if (std::find(reads.begin(), reads.end(), key) == reads.end()) {
                    d.warnings.push_back(path_ + ": versions." + key +
                                         ": the upgrader never reads this key (did you mean " + nearest(key, reads) +
                                         "?)");
                }
            }
        }

        const toml::table *files = section(root, "files");
        d.debug_file = value<std::string>(files, "debug_file");
        d.config_etc = value<bool>(files, "config_etc").value_or(true);
        if (const toml::table *extra = files != nullptr ? (*files)["extra"].as_table() : nullptr) {
            for (auto &&[key, text] : *extra) {
                const std::string target(key.str());
                if (!device_path_ok(target, {"tmp", "app", "data", "config", "var"})) {
                    fail("files.extra.\"" + target + "\"",
                         "must be a file path below /tmp, /app, /data, /config, /var");
                }
                const auto content = text.value_exact<std::string>();
                if (!content) {
                    fail("files.extra.\"" + target + "\"", "must be the file's text");
                }
                d.extra_files.push_back({target, *content});
            }
        }
        const std::string tool = value<std::string>(files, "upgrader_tool").value_or("none");
        if (tool != "none" && tool != "recorder" && tool != "directory") {
            fail("files.upgrader_tool", "must be \"none\", \"recorder\" or \"directory\"");
        }
        d.upgrader_tool = tool == "recorder"    ? DeviceDescription::ToolBefore::Recorder
                          : tool == "directory" ? DeviceDescription::ToolBefore::Directory
                                                : DeviceDescription::ToolBefore::None;
        // One of the two would overwrite the other's /tmp/upgrader_tool.
        if (tool != "none") {
            for (const auto &extra : d.extra_files) {
                if (extra.first == "/tmp/upgrader_tool" || extra.first.rfind("/tmp/upgrader_tool/", 0) == 0) {
                    fail("files.extra.\"" + extra.first + "\"",
                         "must not be at or below /tmp/upgrader_tool, which files.upgrader_tool = \"" + tool +
                             "\" makes");
                }
            }
        }

        d.release_keys = release_keys(files);

        const toml::table *scripts = section(root, "scripts");
        for (const char *name : {"killapps", "killapps_nofcgi", "killapps_nodclient", "killapps_noautop"}) {
            std::vector<std::string> steps{"ok"};
            if (scripts != nullptr && scripts->contains(name)) {
                const toml::node &node = *scripts->get(name);
                steps.clear();
                if (const toml::array *list = node.as_array()) {
                    for (const toml::node &step : *list) {
                        steps.push_back(step.value_exact<std::string>().value_or(""));
                    }
                } else {
                    steps.push_back(*node.value_exact<std::string>());
                }
            }
            const bool ok = !steps.empty() && std::all_of(steps.begin(), steps.end(), [](const std::string &s) {
                return s == "ok" || s == "fail" || s == "hang";
            });
            if (!ok) {
                fail(std::string("scripts.") + name, "must be \"ok\", \"fail\" or \"hang\", or a list of them");
            }
            if (std::string(name) == "killapps") {
                d.killapps = steps;
            } else if (std::string(name) == "killapps_nofcgi") {
                d.killapps_nofcgi = steps;
            }
        }

        const toml::table *standins = section(root, "standins");
        if (const toml::array *ids = standins != nullptr ? (*standins)["notice_listeners"].as_array() : nullptr) {
            for (const toml::node &id : *ids) {
                const auto n = id.value_exact<int64_t>();
                if (!n || *n < 1 || *n > 11) {
                    fail("standins.notice_listeners", "ids from 1 to 11");
                }
            }
        }
        if (const toml::table *saver = standins != nullptr ? (*standins)["config_saver"].as_table() : nullptr) {
            for (auto &&[k, v] : *saver) {
                if (k != "hold_seconds") {
                    fail("standins.config_saver." + std::string(k.str()),
                         unknown(std::string(k.str()), {"hold_seconds"}));
                }
            }
            if (const toml::node *hold = saver->get("hold_seconds")) {
                const auto seconds = hold->value_exact<int64_t>();
                if (!seconds || *seconds <= 0) {
                    fail("standins.config_saver.hold_seconds", "must be a number of seconds above 0");
                }
            }
        }
        d.other_upgrader = value<bool>(standins, "other_upgrader").value_or(false);
        if (standins != nullptr && standins->contains("producer")) {
            const toml::node &producer = *standins->get("producer");
            if (const toml::table *table = producer.as_table()) {
                d.producer = true;
                for (auto &&[k, v] : *table) {
                    if (k != "state" && k != "keep_lock") {
                        fail("standins.producer." + std::string(k.str()),
                             unknown(std::string(k.str()), {"state", "keep_lock"}));
                    }
                }
                if (const toml::node *state = table->get("state")) {
                    const auto n = state->value_exact<int64_t>();
                    if (!n || *n < 0 || *n > 0xFFFFFFFF) {
                        fail("standins.producer.state", "must be a 32-bit number");
                    }
                    d.producer_state = static_cast<uint32_t>(*n);
                }
                if (const toml::node *keep = table->get("keep_lock")) {
                    if (!keep->is_boolean()) {
                        fail("standins.producer.keep_lock", "must be true or false");
                    }
                    d.producer_keep_lock = *keep->value_exact<bool>();
                }
            } else {
                d.producer = *producer.value_exact<bool>();
            }
        }

        const toml::table *start = section(root, "start");
        d.mode = value<std::string>(start, "mode").value_or(d.mode);
        if (d.mode != "file" && d.mode != "shared-buffer" && d.mode != "none") {
            fail("start.mode", "must be \"file\", \"shared-buffer\" or \"none\"");
        }
        d.program = value<std::string>(start, "program").value_or(d.program);
        if (!device_path_ok(d.program, {"app", "tmp", "data", "config"})) {
            fail("start.program", "must be a file path below /app, /tmp, /data, /config");
        }
        if (d.upgrader_tool == DeviceDescription::ToolBefore::Directory && d.program == "/tmp/upgrader_tool") {
            fail("start.program", "cannot be /tmp/upgrader_tool, the folder files.upgrader_tool = \"directory\" makes");
        }
        d.image_path = value<std::string>(start, "image_path").value_or(d.image_path);
        if (const toml::array *args = start != nullptr ? (*start)["args"].as_array() : nullptr) {
            d.args.emplace();
            for (const toml::node &arg : *args) {
                const auto text = arg.value_exact<std::string>();
                if (!text || text->find('\0') != std::string::npos) {
                    fail("start.args", "texts without NUL");
                }
                d.args->push_back(*text);
            }
        }
        if (value<int64_t>(start, "linger").value_or(5) < 0) {
            fail("start.linger", "must be a number of seconds of 0 or more");
        }
        if (value<int64_t>(start, "timeout").value_or(300) <= 0) {
            fail("start.timeout", "must be a number of seconds above 0");
        }
    }

private:
    static constexpr std::string_view kDelayKeys[] = {"access_delay", "programm_delay", "erase_delay", "output_cycle",
                                                      "input_cycle"};

    // Each entry a block count above 0 or { blocks = N, boot = true }.
    void read_partitions(const toml::array &parts, DeviceDescription &d) const {
        const char *what = "must list one or more block counts above 0";
        d.partitions.clear();
        d.boot.clear();
        for (size_t i = 0; i < parts.size(); ++i) {
            const toml::node &p = parts[i];
            if (const toml::table *entry = p.as_table()) {
                const std::string where = "nand.partitions[" + std::to_string(i) + "]";
                for (auto &&[k, v] : *entry) {
                    if (k != "blocks" && k != "boot") {
                        fail(where + "." + std::string(k.str()), unknown(std::string(k.str()), {"blocks", "boot"}));
                    }
                }
                const auto blocks = (*entry)["blocks"].value_exact<int64_t>();
                if (!blocks || *blocks <= 0) {
                    fail(where + ".blocks", "must be a block count above 0");
                }
                const toml::node *boot = entry->get("boot");
                if (boot != nullptr && !boot->is_boolean()) {
                    fail(where + ".boot", "must be true or false");
                }
                d.partitions.push_back(*blocks);
                d.boot.push_back(boot != nullptr && *boot->value_exact<bool>());
                continue;
            }
            const auto blocks = p.value_exact<int64_t>();
            if (!blocks || *blocks <= 0) {
                fail("nand.partitions", what);
            }
            d.partitions.push_back(*blocks);
            d.boot.push_back(false);
        }
        if (d.partitions.empty()) {
            fail("nand.partitions", what);
        }
    }

    // "mtdN" of a listed partition, N written without leading zeros.
    static bool names_partition(const std::string &name, size_t count) {
        for (size_t n = 0; n < count; ++n) {
            if (name == "mtd" + std::to_string(n)) {
                return true;
            }
        }
        return false;
    }

    // No two partitions of the dump share a byte; the key is the replaced
    // range of the pair.
    void check_overlaps(const DeviceDescription &d) const {
        const auto ranges = d.partition_ranges();
        for (size_t i = 0; i < ranges.size(); ++i) {
            for (size_t j = i + 1; j < ranges.size(); ++j) {
                const auto &[name_a, a] = ranges[i];
                const auto &[name_b, b] = ranges[j];
                if (a.first < b.second && b.first < a.second) {
                    const bool a_replaced =
                        std::any_of(d.env_ranges.begin(), d.env_ranges.end(),
                                    [&name_a = name_a](const auto &range) { return range.first == name_a; });
                    fail("env.ranges." + (a_replaced ? name_a : name_b),
                         name_a + " " + python_hex(a.first) + "," + python_hex(a.second) + " overlaps " + name_b + " " +
                             python_hex(b.first) + "," + python_hex(b.second));
                }
            }
        }
    }

    // A file path below one of the device's own folders, without empty, "."
    // or ".." parts.
    static bool device_path_ok(const std::string &target, const std::set<std::string> &roots) {
        if (target.empty() || target[0] != '/') {
            return false;
        }
        std::vector<std::string> parts;
        std::string part;
        std::istringstream in(target.substr(1));
        while (std::getline(in, part, '/')) {
            parts.push_back(part);
        }
        if (target.back() == '/') {
            parts.push_back("");
        }
        if (parts.size() < 2) {
            return false;
        }
        if (roots.count(parts[0]) == 0) {
            return false;
        }
        return std::none_of(parts.begin(), parts.end(),
                            [](const std::string &p) { return p.empty() || p == "." || p == ".."; });
    }

    std::string path_;
};

}  // namespace

std::vector<std::string> DeviceDescription::program_args() const {
    if (args) {
        return *args;
    }
    if (mode == "file") {
        return {image_path};
    }
    return {};
}

std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> DeviceDescription::partition_ranges() const {
    std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> ranges;
    int64_t start = 0;
    for (size_t n = 0; n < partitions.size(); ++n) {
        const int64_t end = start + partitions[n] * erase_block;
        const std::string name = "mtd" + std::to_string(n);
        std::pair<int64_t, int64_t> range{start, end};
        for (const auto &[replaced, given] : env_ranges) {
            if (replaced == name) {
                range = given;
            }
        }
        ranges.push_back({name, range});
        start = end;
    }
    return ranges;
}

std::string DeviceDescription::env_conf() const {
    std::string text;
    if (env_generate) {
        for (const auto &[name, range] : partition_ranges()) {
            text += name + " " + python_hex(range.first) + "," + python_hex(range.second) + "\n";
        }
    }
    for (const std::string &line : env_lines) {
        text += line + "\n";
    }
    return text;
}

bool DeviceDescription::version_conf(std::optional<std::string> &text, std::string &error) const {
    text.reset();
    if (version_file) {
        if (!version_file_text) {
            error = path + ": versions.file " + *version_file + " was not read with the description";
            return false;
        }
        text = version_file_text;
        return true;
    }
    if (versions.empty()) {
        return true;
    }
    std::string conf = "[Version]\n";
    for (const auto &[key, value] : versions) {
        conf += key + "=" + value + "\n";
    }
    text = conf;
    return true;
}

int DeviceDescription::mtd_count() const {
    int64_t total = 0;
    for (int64_t blocks : partitions) {
        total += blocks;
    }
    return static_cast<int>(partitions.size()) + (total < chip_blocks() ? 1 : 0);
}

std::vector<int> DeviceDescription::boot_partitions() const {
    std::vector<int> mtds;
    for (size_t n = 0; n < boot.size(); ++n) {
        if (boot[n]) {
            mtds.push_back(static_cast<int>(n));
        }
    }
    return mtds;
}

namespace {

// The file's text; false with `error` when it is no file or cannot be read.
// Only a regular file is opened: a FIFO would block, a device is no
// description.
bool read_description(const std::string &path, std::string &text, std::string &error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    const char *what = not_a_file(st.st_mode);
    if (what != nullptr) {
        error = path + ": is " + what + ", not a file";
        return false;
    }
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read: " + std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = path + ": cannot be read: " + std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

Fault set_fault(const std::string &message) { return Fault{message, "", ""}; }

// One --set: the field it replaces in the file's tree, or why it cannot.
// `touched` is the key of the file it changes, for the refusals of the
// description that follow from it.
struct SetField {
    std::string text;  // KEY=VALUE as given
    std::string touched;
};

// The partition `mtd` of a key "mtdN" of [nand]; -1 for another key.
int64_t mtd_of(const std::string &part) {
    if (part.size() < 4 || part.compare(0, 3, "mtd") != 0 ||
        part.find_first_not_of("0123456789", 3) != std::string::npos || part.size() > 6) {
        return -1;
    }
    return std::stoll(part.substr(3));
}

// The faults of one partition from a --set value: block numbers, or tables
// of the file's own keys but mtd.
toml::array faults_of(const toml::node &value, int64_t mtd, const std::string &set) {
    const toml::array *items = value.as_array();
    if (items == nullptr) {
        throw set_fault("--set " + set + ": must be a list of blocks, like [1, 2] or [{ block = 1, after = 2 }]");
    }
    toml::array out;
    for (const toml::node &item : *items) {
        toml::table entry;
        if (const auto block = item.value_exact<int64_t>()) {
            entry.insert("block", *block);
        } else if (const toml::table *table = item.as_table()) {
            entry = *table;
            if (entry.contains("mtd")) {
                throw set_fault("--set " + set + ": mtd is given by the key");
            }
        } else {
            throw set_fault("--set " + set + ": must be a list of blocks, like [1, 2] or [{ block = 1, after = 2 }]");
        }
        entry.insert("mtd", mtd);
        out.push_back(std::move(entry));
    }
    return out;
}

// Applies one KEY=VALUE to the file's tree.
SetField apply_set(toml::table &root, const std::string &set) {
    const size_t eq = set.find('=');
    if (eq == std::string::npos || eq == 0) {
        throw set_fault("--set " + set + ": must be KEY=VALUE");
    }
    const std::string key = set.substr(0, eq);
    const std::string text = set.substr(eq + 1);
    toml::table parsed;
    try {
        parsed = toml::parse("v = " + text);
    } catch (const toml::parse_error &e) {
        // A bare word (fail, shared-buffer, /tmp/update.rom) is its text.
        const bool word = !text.empty() && text.find_first_not_of(
                                               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                               "0123456789_-./") == std::string::npos;
        if (!word) {
            throw set_fault("--set " + set + ": the value is not a TOML value (" + std::string(e.description()) + ")");
        }
        parsed = toml::table{{"v", text}};
    }
    if (parsed.size() != 1 || !parsed.contains("v")) {
        throw set_fault("--set " + set + ": the value is not one TOML value");
    }
    const toml::node &value = *parsed.get("v");
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        const size_t dot = key.find('.', at);
        parts.push_back(key.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
        if (dot == std::string::npos) {
            break;
        }
        at = dot + 1;
    }
    const auto section = schema().find(parts[0]);
    if (section == schema().end() || parts.size() < 2 ||
        std::any_of(parts.begin(), parts.end(), [](const std::string &p) { return p.empty(); })) {
        throw set_fault("--set " + set + ": unknown key " + key);
    }
    if (parts[0] == "nand" && mtd_of(parts[1]) >= 0) {
        const int64_t mtd = mtd_of(parts[1]);
        toml::table *nand_table = root.insert("nand", toml::table{}).first->second.as_table();
        if (nand_table == nullptr) {
            throw set_fault("--set " + set + ": nand is not a table in the file");
        }
        toml::table &nand = *nand_table;
        if (parts.size() != 3) {
            throw set_fault("--set " + set + ": unknown key " + key);
        }
        if (parts[2] == "blocks") {
            toml::array *list = nand["partitions"].as_array();
            toml::array defaults{8, 8, 32, 64};
            if (list == nullptr) {
                nand.insert_or_assign("partitions", defaults);
                list = nand["partitions"].as_array();
            }
            if (mtd >= static_cast<int64_t>(list->size())) {
                throw set_fault("--set " + set + ": mtd" + std::to_string(mtd) + " is not a listed partition (0 to " +
                                std::to_string(list->size() - 1) + ")");
            }
            list->replace(list->begin() + mtd, value);
            return {set, "nand.partitions"};
        }
        const std::map<std::string, std::string> lists = {
            {"bad", "bad_blocks"}, {"erase_failures", "erase_failures"}, {"write_failures", "write_failures"}};
        const auto found = lists.find(parts[2]);
        if (found == lists.end()) {
            throw set_fault("--set " + set + ": unknown key " + key);
        }
        toml::array kept;
        if (const toml::array *old = nand[found->second].as_array()) {
            for (const toml::node &item : *old) {
                const toml::table *t = item.as_table();
                if (t == nullptr || (*t)["mtd"].value_exact<int64_t>() != mtd) {
                    kept.push_back(item);
                }
            }
        }
        for (toml::node &item : faults_of(value, mtd, set)) {
            kept.push_back(item);
        }
        nand.insert_or_assign(found->second, std::move(kept));
        return {set, "nand." + found->second};
    }
    auto expected = section->second.find(parts[1]);
    if (expected == section->second.end()) {
        expected = section->second.find("*");
    }
    if (expected == section->second.end() || (parts.size() > 2 && (expected->second & Table) == 0)) {
        throw set_fault("--set " + set + ": unknown key " + key);
    }
    toml::table *table = root.insert(parts[0], toml::table{}).first->second.as_table();
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
        if (table == nullptr) {
            break;
        }
        table = table->insert(parts[i], toml::table{}).first->second.as_table();
    }
    if (table == nullptr) {
        throw set_fault("--set " + set + ": " + key + " is not inside a table of the file");
    }
    table->insert_or_assign(parts.back(), value);
    return {set, key};
}

}  // namespace

bool load_device(const std::string &path, DeviceDescription &device, std::string &error) {
    return load_device(path, {}, device, error);
}

bool load_device(const std::string &path, const std::vector<std::string> &sets, DeviceDescription &device,
                 std::string &error) {
    device = DeviceDescription{};
    device.path = path;
    std::string text;
    if (!read_description(path, text, error)) {
        return false;
    }
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        error = path + ": is not TOML: " + std::string(e.description());
        if (e.source().begin.line != 0) {
            error += " (line " + std::to_string(e.source().begin.line) + ")";
        }
        return false;
    }
    if (root.empty()) {
        error = path + ": is empty: a description holds at least one section";
        return false;
    }
    std::vector<SetField> applied;
    try {
        for (const std::string &set : sets) {
            applied.push_back(apply_set(root, set));
        }
        Reader(path).read(root, device);
    } catch (const Fault &fault) {
        error = fault.message;
        // The last set that changed the refused field names it.
        for (auto it = applied.rbegin(); it != applied.rend() && !fault.key.empty(); ++it) {
            const std::string &touched = it->touched;
            const bool under = fault.key.compare(0, touched.size(), touched) == 0 &&
                               (fault.key.size() == touched.size() || fault.key[touched.size()] == '.' ||
                                fault.key[touched.size()] == '[');
            if (under) {
                error = "--set " + it->text + ": " + fault.key + ": " + fault.what;
                break;
            }
        }
        return false;
    }
    return true;
}

}  // namespace romtool
