// Fuzz target: the parser of the environment dump, on the input as the
// dump's bytes. The logger stays closed, so its threshold of 0 lets no line out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "env/env_table.h"

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

bool accepted_name(const char *name) {
    static const char *const kText[] = {"MID_VERSION", "SW_OEM", "SW_protect", "Mtd2Version"};
    for (const char *text : kText) {
        if (std::strcmp(name, text) == 0) {
            return true;
        }
    }
    // "mtd0" .. "mtd13", without leading zeros.
    if (std::strncmp(name, "mtd", 3) != 0) {
        return false;
    }
    const char *n = name + 3;
    if (n[0] >= '0' && n[0] <= '9' && n[1] == '\0') {
        return true;
    }
    return n[0] == '1' && n[1] >= '0' && n[1] <= '3' && n[2] == '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so that any read past the dump is a report.
    std::unique_ptr<char[]> text(new char[size]);
    if (size > 0) {
        std::memcpy(text.get(), data, size);
    }
    std::unique_ptr<EnvTable> table(new EnvTable);
    std::memset(table.get(), 0, sizeof *table);
    const int count = env_table_parse_dump(*table, text.get(), size);
    check(count >= 0 && count <= ENV_TABLE_ENTRIES);

    for (int i = 0; i < ENV_TABLE_ENTRIES; ++i) {
        const EnvEntry &entry = table->entries[i];
        if (i >= count) {
            // Entries past the parsed ones stay zero.
            for (char c : entry.name) {
                check(c == '\0');
            }
            for (char c : entry.value) {
                check(c == '\0');
            }
            continue;
        }
        check(strnlen(entry.name, ENV_NAME_SIZE) < static_cast<size_t>(ENV_NAME_SIZE));
        check(accepted_name(entry.name));
        if (std::strncmp(entry.name, "mtd", 3) != 0) {
            check(strnlen(entry.value, ENV_VALUE_SIZE) < static_cast<size_t>(ENV_VALUE_SIZE));
        }
        int index = -1;
        check(env_table_find(*table, entry.name, &index) == 0 && index >= 0 && index <= i);
    }
    return 0;
}
