/*
 * Decides at start-up whether this process logs over raw Ethernet, and with which addresses. The
 * checks run in a fixed order: the settings file must exist, its enable value must be a non-zero
 * number, and the process name must be listed. A failed check logs its reason and returns before
 * any channel is touched; otherwise the addresses are logged and handed to maclog_open.
 */
#include "log/maclog_config.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "env/ini.h"
#include "log/logger.h"
#include "log/maclog.h"
#include "sys/shell.h"

namespace {

constexpr const char *kSettingsPath = "/data/debug_file";
constexpr const char *kSection = "LOGSERVER";
constexpr const char *kFunction = "_cfg_maclog_init";
// A fixed command: nothing from outside reaches it.
constexpr const char *kLocalMacCommand = "cat /tmp/env.conf |grep HWA_0 | cut -d' ' -f2";
constexpr const char *kDefaultLocalMac = "02:6B:3E:00:00:00";
constexpr int kValueSize = 64;
constexpr int kProcessSize = 256;

// True when the first occurrence of `name` in `list` is a whole entry of the
// comma-separated list. An empty name never counts.
bool first_occurrence_is_entry(const char *list, const char *name) {
    // strstr finds an empty name at the start of any list, so without this test it could pass as
    // an entry.
    if (*name == '\0') {
        return false;
    }
    const char *found = strstr(list, name);
    if (found == nullptr) {
        return false;
    }
    const char after = found[strlen(name)];
    // The start of the list is tested first, so found[-1] is never read in front of it. For
    // "upgrader_tool,upgrader" the first hit is followed by '_' and the result is false, although
    // a whole entry comes later.
    return (found == list || found[-1] == ',') && (after == '\0' || after == ',');
}

}  // namespace

void _cfg_maclog_init(const char *pszName) {
    if (access(kSettingsPath, F_OK) != 0) {
        log_error("%s:debug file no exsit!!!normal quit!!!", kFunction);
        return;
    }

    char szEnable[kValueSize];
    ini_get_value(kSection, "enable", szEnable, sizeof szEnable, "0", kSettingsPath);
    // Text that is no number converts to 0 and counts as off; "2" counts as on.
    if (strtol(szEnable, nullptr, 10) == 0) {
        log_error("%s:logserver no enable!!!normal quit!!!", kFunction);
        return;
    }

    char szLocalMac[kValueSize];
    char szLine[POPEN_LINE_SIZE] = {};
    if (popen_read_line(kLocalMacCommand, szLine) != 0) {
        str_copy_n(szLocalMac, kDefaultLocalMac, kValueSize - 1);
    } else {
        str_copy_n(szLocalMac, szLine, kValueSize - 1);
    }

    char szLogServerMac[kValueSize];
    ini_get_value(kSection, "mac", szLogServerMac, sizeof szLogServerMac, "FF:FF:FF:FF:FF:FF", kSettingsPath);

    char szProcess[kProcessSize];
    ini_get_value(kSection, "process", szProcess, sizeof szProcess, "", kSettingsPath);

    // A null name becomes empty, which only the list "all" accepts.
    const char *name = pszName != nullptr ? pszName : "";
    if (strcasecmp(szProcess, "all") != 0 && !first_occurrence_is_entry(szProcess, name)) {
        log_error("%s:pszName(%s) not in szProcess(%s)!!!normal quit!!!", kFunction, name, szProcess);
        return;
    }

    // Logged before the open, so this line reports the chosen addresses and not whether the open
    // succeeded. A failed open leaves a sender installed that refuses each line.
    log_error("%s:szLocalMac(%s) szLogServerMac(%s) pszName(%s)", kFunction, szLocalMac, szLogServerMac, name);
    maclog_open(MACLOG_ETHERTYPE, szLocalMac, MACLOG_IFNAME, szLogServerMac);
}
