// The device environment table: MTD address ranges and identity texts from
// the environment dump, and the installed versions from /app/version.conf.
#pragma once

#include <cstddef>
#include <cstdint>

// The installed versions: section "Version" of this file.
constexpr const char *VERSION_FILE_PATH = "/app/version.conf";
constexpr const char *VERSION_SECTION = "Version";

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

// The address range of flash partition `mtd` ("mtd%d"), logged at info level
// as "%s start_addr:%x end_addr:%x"; 0, or -85 after "%s isnot exist!" when
// the table has no such entry.
int env_table_mtd_range(const EnvTable &table, int mtd, uint32_t *start_addr, uint32_t *end_addr);

// Stored characters of one dump line; the longest acceptable line has 149,
// so a longer one always fails a check.
constexpr int ENV_DUMP_LINE_STORED = 151;

// The dump parser's state between characters: the line read so far and the
// number of entries in the table.
struct EnvDumpParser {
    char line[ENV_DUMP_LINE_STORED + 1];
    int length;
    int count;
};

// One character of the environment dump: a newline ends the line, which is
// then checked and, when accepted, appended to `table` as entry
// parser.count; characters past the stored limit are dropped.
void env_dump_feed(EnvTable &table, EnvDumpParser &parser, char c);
// A whole dump of `length` bytes into a zeroed table, as env_table_load reads
// its file (a last line without a newline is not used; NUL bytes are
// characters like any other). The number of entries appended.
int env_table_parse_dump(EnvTable &table, const char *text, size_t length);
