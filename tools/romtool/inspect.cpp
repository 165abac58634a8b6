#include "tools/romtool/inspect.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "image/cipher.h"
#include "image/result_codes.h"
#include "image/structure.h"

namespace romtool {

namespace {

using nlohmann::ordered_json;

// Copies only the bytes that lie inside the image; the rest stays as it is.
std::vector<uint8_t> translated_copy(const uint8_t *image, size_t size, const ByteTable &table) {
    std::vector<uint8_t> copy(image, image + size);
    translate_header(copy.data(), copy.size(), table);
    return copy;
}

bool is_build_table(const std::optional<ByteTable> &table) { return !table || *table == build_table(); }

// Rule 1 for the header at `offset`: stored is its checksum word, computed
// the XOR of the floor(S/4) words after it.
ChecksumCheck header_rule(const uint8_t *image, size_t size, uint64_t offset) {
    ChecksumCheck check;
    check.offset = offset;
    if (!rom_range_inside(offset, 8, size)) {
        return check;
    }
    check.length = rom_header_checksum_extent(rom_word_at(image, offset + 4));
    check.in_bounds = rom_range_inside(offset, check.length, size);
    if (!check.in_bounds) {
        return check;
    }
    check.stored = rom_word_at(image, offset + 8);
    check.computed = rom_xor_words(image + offset + 12, static_cast<uint32_t>(check.length - 12));
    check.ok = rom_header_checksum_ok(image + offset, size - offset);
    return check;
}

// Rule 2 over `length` bytes at `offset`.
ChecksumCheck data_rule(const uint8_t *image, size_t size, uint64_t offset, uint32_t length, uint32_t stored) {
    ChecksumCheck check;
    check.offset = offset;
    check.length = length;
    check.stored = stored;
    check.in_bounds = rom_range_inside(offset, length, size);
    if (check.in_bounds) {
        check.computed = rom_xor_words(image + offset, length);
        check.ok = check.computed == stored;
    }
    return check;
}

std::string version_text(uint32_t version) {
    char text[ROM_VERSION_TEXT_SIZE];
    rom_version_text(version, text, sizeof text);
    return text;
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

std::string result_code_name(int code) {
    const char *name = upd_msg_name(code);
    return name != nullptr ? name : "UNKNOWN(" + std::to_string(code) + ")";
}

int verify_image(const uint8_t *image, size_t size, const std::optional<ByteTable> &table) {
    if (is_build_table(table)) {
        return rom_verify_structure(image, size);
    }
    // Only the header's scrambled bytes depend on the table: the header
    // checks run on a translated copy, the partitions on the image itself
    // (their data may lie anywhere, even over the header).
    const std::vector<uint8_t> copy = translated_copy(image, size, *table);
    RomHeader header;
    int rc = rom_check_stored_header(copy.data(), copy.size(), header);
    if (rc != UPD_MSG_OK) {
        return rc;
    }
    return rom_verify_partitions(image, size, header);
}

Report inspect_image(const uint8_t *image, size_t size, const std::optional<ByteTable> &table) {
    Report report;
    report.size = size;
    report.secrets_match_build = is_build_table(table);
    HeaderReport &h = report.header;

    h.complete = rom_range_inside(0, ROM_HEADER_BYTES, size);
    h.stored = rom_header_read(image, size);
    h.value = h.stored;
    const uint32_t header_size = h.stored.rom_header_size;
    h.scrambled = header_size >= ROM_HEADER_SCRAMBLED_SIZE;
    h.size_supported = !h.scrambled || rom_header_scramble_supported(header_size);
    if (h.complete && h.scrambled && h.size_supported) {
        if (report.secrets_match_build) {
            rom_header_descramble_copy(h.value);
        } else {
            uint8_t bytes[ROM_HEADER_BYTES];
            std::memcpy(bytes, image, sizeof bytes);
            translate_header(bytes, sizeof bytes, *table);
            std::memcpy(&h.value, bytes, sizeof bytes);
            rom_header_descramble_copy(h.value);
        }
        h.descrambled = true;
    }

    h.magic_ok = rom_range_inside(0, 4, size) && rom_word_at(image, 0) == RROM_MAGIC;
    h.magic2_required = h.scrambled;
    h.magic2_ok = h.value.magic_num2 == RROM_MAGIC;
    h.partition_num_ok = h.value.partition_num <= static_cast<uint32_t>(MAX_PARTITIONS);
    h.flags2_ok = (h.value.flags2 & 1) == 0;
    h.header_checksum = header_rule(image, size, 0);
    h.rom_checksum =
        data_rule(image, size, static_cast<uint64_t>(header_size) + 12, h.value.rom_size, h.value.rom_checksum);

    const uint32_t count = std::min<uint32_t>(h.value.partition_num, MAX_PARTITIONS);
    uint64_t offset = static_cast<uint64_t>(header_size) + 12;
    for (uint32_t i = 0; i < count; ++i) {
        if (!rom_range_inside(offset, PARTITION_HEADER_BYTES, size)) {
            report.walk_complete = false;
            report.walk_stopped_at = offset;
            break;
        }
        PartitionReport p;
        p.index = static_cast<int>(i);
        p.offset = offset;
        p.complete = true;
        p.header = partition_header_read(image, size, offset);
        p.magic_ok = p.header.magic_num == RPAT_MAGIC;
        p.header_checksum = header_rule(image, size, offset);
        p.data_checksum =
            data_rule(image, size, p.header.partition_offset, p.header.partition_size, p.header.partition_checksum);
        p.id_type_code = rom_partition_id_type_check(p.header);
        p.encrypted_prefix = h.value.encrypt_type == 1 && p.header.partition_size >= CIPHER_PREFIX_BYTES;
        report.partitions.push_back(p);
        offset = rom_next_partition_offset(offset, p.header);
    }

    report.verify_code = verify_image(image, size, table);
    return report;
}

// ---------------------------------------------------------------------------
// JSON

namespace {

ordered_json header_fields(const RomHeader &h) {
    ordered_json j;
    j["magic_num"] = h.magic_num;
    j["rom_header_size"] = h.rom_header_size;
    j["rom_header_checksum"] = h.rom_header_checksum;
    j["rom_type"] = h.rom_type;
    j["process_type"] = h.process_type;
    j["partition_num"] = h.partition_num;
    j["device_id"] = h.device_id;
    j["oem_id"] = h.oem_id;
    j["rom_version"] = h.rom_version;
    j["rom_size"] = h.rom_size;
    j["rom_checksum"] = h.rom_checksum;
    j["reserved_44"] = h.reserved_44;
    j["mid_version"] = h.mid_version;
    j["sw_protect"] = h.sw_protect;
    j["mcu_flags"] = h.mcu_flags;
    j["flags2"] = h.flags2;
    j["reserved_76"] = h.reserved_76;
    j["magic_num2"] = h.magic_num2;
    j["partition_num_mirror"] = h.partition_num_mirror;
    j["rom_checksum_mirror"] = h.rom_checksum_mirror;
    j["rom_size_mirror"] = h.rom_size_mirror;
    j["encrypt_type"] = h.encrypt_type;
    j["header_rotate"] = h.header_rotate;
    j["reserved_125"] = h.reserved_125;
    return j;
}

ordered_json partition_fields(const PartitionHeader &p) {
    ordered_json j;
    j["magic_num"] = p.magic_num;
    j["partition_header_size"] = p.partition_header_size;
    j["partition_header_checksum"] = p.partition_header_checksum;
    j["partition_type"] = p.partition_type;
    j["process_type"] = p.process_type;
    j["partition_data_type"] = p.partition_data_type;
    j["partition_id"] = p.partition_id;
    j["partition_version"] = p.partition_version;
    j["partition_size"] = p.partition_size;
    j["partition_checksum"] = p.partition_checksum;
    j["partition_offset"] = p.partition_offset;
    return j;
}

ordered_json checksum_json(const ChecksumCheck &c) {
    ordered_json j;
    j["ok"] = c.ok;
    j["in_bounds"] = c.in_bounds;
    j["offset"] = c.offset;
    j["length"] = c.length;
    j["stored"] = c.stored;
    j["computed"] = c.in_bounds ? ordered_json(c.computed) : ordered_json(nullptr);
    return j;
}

ordered_json flag(bool ok) { return ordered_json{{"ok", ok}}; }

}  // namespace

ordered_json report_json(const Report &r) {
    const HeaderReport &h = r.header;
    ordered_json j;
    j["image"] = {{"path", r.path}, {"size", r.size}};
    j["secrets"] = {{"path", r.secrets_path.empty() ? ordered_json(nullptr) : ordered_json(r.secrets_path)},
                    {"table_matches_build", r.secrets_match_build}};

    ordered_json header;
    header["form"] = h.scrambled ? "scrambled" : "plain";
    header["complete"] = h.complete;
    header["descrambled"] = h.descrambled;
    header["stored"] = header_fields(h.stored);
    header["value"] = header_fields(h.value);
    header["rom_version_text"] = version_text(h.value.rom_version);
    j["header"] = header;

    ordered_json checks;
    checks["magic_num"] = flag(h.magic_ok);
    checks["rom_header_size"] = {{"ok", h.size_supported}, {"value", h.stored.rom_header_size}};
    checks["magic_num2"] = {{"ok", !h.magic2_required || h.magic2_ok}, {"required", h.magic2_required}};
    checks["partition_num"] = {{"ok", h.partition_num_ok}, {"value", h.value.partition_num}, {"max", MAX_PARTITIONS}};
    checks["flags2"] = flag(h.flags2_ok);
    checks["header_checksum"] = checksum_json(h.header_checksum);
    checks["rom_checksum"] = checksum_json(h.rom_checksum);
    j["checks"] = checks;

    ordered_json partitions = ordered_json::array();
    for (const PartitionReport &p : r.partitions) {
        ordered_json pj;
        pj["index"] = p.index;
        pj["offset"] = p.offset;
        pj["fields"] = partition_fields(p.header);
        pj["version_text"] = version_text(p.header.partition_version);
        pj["encrypted_prefix"] = p.encrypted_prefix;
        ordered_json pc;
        pc["magic_num"] = flag(p.magic_ok);
        pc["header_checksum"] = checksum_json(p.header_checksum);
        pc["data_checksum"] = checksum_json(p.data_checksum);
        pc["id_type"] = {
            {"ok", p.id_type_code == 0}, {"code", p.id_type_code}, {"name", result_code_name(p.id_type_code)}};
        pj["checks"] = pc;
        partitions.push_back(pj);
    }
    j["partitions"] = partitions;
    j["walk"] = {{"complete", r.walk_complete},
                 {"stopped_at", r.walk_complete ? ordered_json(nullptr) : ordered_json(r.walk_stopped_at)}};
    j["verify"] = {{"ok", r.verify_code == 0}, {"code", r.verify_code}, {"name", result_code_name(r.verify_code)}};
    return j;
}

// ---------------------------------------------------------------------------
// Text

namespace {

class Text {
public:
    void line(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        char buffer[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        out_ += buffer;
        out_ += '\n';
    }
    void blank() { out_ += '\n'; }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

const char *verdict(bool ok) { return ok ? "ok" : "FAILED"; }

void checksum_line(Text &t, const char *name, const ChecksumCheck &c) {
    const unsigned long long end = c.offset + c.length;
    if (!c.in_bounds) {
        t.line("  %-26s FAILED  range 0x%llx..0x%llx lies outside the image", name,
               static_cast<unsigned long long>(c.offset), end);
        return;
    }
    t.line("  %-26s %-7s stored 0x%08x, computed 0x%08x over 0x%llx..0x%llx", name, verdict(c.ok), c.stored, c.computed,
           static_cast<unsigned long long>(c.offset), end);
}

void field_line(Text &t, const char *name, uint32_t stored, uint32_t value, bool version = false) {
    if (version) {
        t.line("  %-26s 0x%08x  0x%08x  %s", name, stored, value, version_text(value).c_str());
    } else {
        t.line("  %-26s 0x%08x  0x%08x  %u", name, stored, value, value);
    }
}

}  // namespace

std::string report_text(const Report &r) {
    const HeaderReport &h = r.header;
    Text t;
    t.line("image %s: %llu bytes", r.path.c_str(), static_cast<unsigned long long>(r.size));
    if (!r.secrets_path.empty()) {
        t.line("secrets %s: %s", r.secrets_path.c_str(),
               r.secrets_match_build ? "table as built" : "table differs from the build's");
    }
    t.blank();
    t.line("ROM header: %s form, rom_header_size %u (%llu bytes)%s", h.scrambled ? "scrambled" : "plain",
           h.stored.rom_header_size, static_cast<unsigned long long>(h.stored.rom_header_size) + 12,
           h.complete ? "" : ", cut short by the end of the image");
    t.line("  %-26s %-10s  %-10s", "field", "stored", h.descrambled ? "descrambled" : "value");
    const RomHeader &s = h.stored;
    const RomHeader &v = h.value;
    field_line(t, "magic_num", s.magic_num, v.magic_num);
    field_line(t, "rom_header_size", s.rom_header_size, v.rom_header_size);
    field_line(t, "rom_header_checksum", s.rom_header_checksum, v.rom_header_checksum);
    field_line(t, "rom_type", s.rom_type, v.rom_type);
    field_line(t, "process_type", s.process_type, v.process_type);
    field_line(t, "partition_num", s.partition_num, v.partition_num);
    field_line(t, "device_id", s.device_id, v.device_id);
    field_line(t, "oem_id", s.oem_id, v.oem_id);
    field_line(t, "rom_version", s.rom_version, v.rom_version, true);
    field_line(t, "rom_size", s.rom_size, v.rom_size);
    field_line(t, "rom_checksum", s.rom_checksum, v.rom_checksum);
    field_line(t, "mid_version", s.mid_version, v.mid_version);
    field_line(t, "sw_protect", s.sw_protect, v.sw_protect);
    field_line(t, "mcu_flags", s.mcu_flags, v.mcu_flags);
    field_line(t, "flags2", s.flags2, v.flags2);
    field_line(t, "magic_num2", s.magic_num2, v.magic_num2);
    field_line(t, "partition_num_mirror", s.partition_num_mirror, v.partition_num_mirror);
    field_line(t, "rom_checksum_mirror", s.rom_checksum_mirror, v.rom_checksum_mirror);
    field_line(t, "rom_size_mirror", s.rom_size_mirror, v.rom_size_mirror);
    field_line(t, "encrypt_type", s.encrypt_type, v.encrypt_type);
    field_line(t, "header_rotate", s.header_rotate, v.header_rotate);
    t.blank();
    t.line("header checks:");
    t.line("  %-26s %s", "magic_num", verdict(h.magic_ok));
    t.line("  %-26s %s%s", "rom_header_size", verdict(h.size_supported),
           h.size_supported ? "" : " (a scrambled header must have a size from 128 to 148)");
    if (h.magic2_required) {
        t.line("  %-26s %s", "magic_num2", verdict(h.magic2_ok));
    } else {
        t.line("  %-26s not required (plain form)", "magic_num2");
    }
    t.line("  %-26s %s (%u, at most %d)", "partition_num", verdict(h.partition_num_ok), v.partition_num,
           MAX_PARTITIONS);
    t.line("  %-26s %s%s", "flags2 bit 0", verdict(h.flags2_ok), h.flags2_ok ? "" : " (security-to-unsecurity image)");
    checksum_line(t, "header checksum", h.header_checksum);
    checksum_line(t, "rom data checksum", h.rom_checksum);

    for (const PartitionReport &p : r.partitions) {
        const PartitionHeader &ph = p.header;
        t.blank();
        t.line("partition %d: header at %s, id %u, type %u, version %s (0x%08x)", p.index, hex(p.offset).c_str(),
               ph.partition_id, ph.partition_type, version_text(ph.partition_version).c_str(), ph.partition_version);
        t.line("  %-26s 0x%08x", "magic_num", ph.magic_num);
        t.line("  %-26s %u", "partition_header_size", ph.partition_header_size);
        t.line("  %-26s 0x%08x", "partition_header_checksum", ph.partition_header_checksum);
        t.line("  %-26s %u", "process_type", ph.process_type);
        t.line("  %-26s %u", "partition_data_type", ph.partition_data_type);
        t.line("  %-26s %u bytes at %s%s", "data", ph.partition_size, hex(ph.partition_offset).c_str(),
               p.encrypted_prefix ? ", first 1024 bytes encrypted" : "");
        t.line("  %-26s %s", "magic", verdict(p.magic_ok));
        checksum_line(t, "header checksum", p.header_checksum);
        checksum_line(t, "data checksum", p.data_checksum);
        t.line("  %-26s %s%s%s", "id and type", verdict(p.id_type_code == 0), p.id_type_code == 0 ? "" : " ",
               p.id_type_code == 0 ? "" : result_code_name(p.id_type_code).c_str());
    }
    if (!r.walk_complete) {
        t.blank();
        t.line("partition %zu: header at %s lies outside the image; walk stopped", r.partitions.size(),
               hex(r.walk_stopped_at).c_str());
    }
    t.blank();
    t.line("verify: %s (%d)", result_code_name(r.verify_code).c_str(), r.verify_code);
    return t.take();
}

}  // namespace romtool
