// The device environment table: MTD address ranges and identity texts from
// the environment dump, and the installed versions from /app/version.conf.
#pragma once

#include <cstdint>

constexpr int ENV_TABLE_ENTRIES = 50;
constexpr int ENV_NAME_SIZE = 50;
constexpr int ENV_VALUE_SIZE = 100;

// One entry: a name with either a text value or a flash address range,
// sharing one storage area; the name tells which.
struct EnvEntry {
    char name[ENV_NAME_SIZE];
    union {
        char value[ENV_VALUE_SIZE];
        struct {
            uint32_t start_addr;
            uint32_t end_addr;
        };
    };
};

struct EnvTable {
    EnvEntry entries[ENV_TABLE_ENTRIES];
};

// Fills a zeroed table. 0; -1 when the dump command fails; -88 when the
// dump cannot be opened or the table would need more than 50 entries.
int env_table_load(EnvTable &table);
// 0 and the index of the first entry named exactly `name`; -1 when none.
int env_table_find(const EnvTable &table, const char *name, int *index);
