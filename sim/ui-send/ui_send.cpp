// ui-send: sends one IPC frame as the upgrader would, for demos and by hand:
//   ui-send progress 58              -> 0x360002 with param1 58 to id 210
//   ui-send failed -91 3             -> 0x360001 with param1 -91, param2 3
//   ui-send --broadcast 4 2          -> code 4, param1 2 to ids 1..11
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "basicUI/basic_ui.h"
#include "libipc/ipc.h"
#include "log/logger.h"

namespace {

void usage(FILE *out) {
    std::fprintf(out,
                 "usage: ui-send [--from ID] [--to ID | --broadcast] [--data TEXT] CODE [PARAM1 [PARAM2]]\n"
                 "\n"
                 "Sends one IPC frame over /var/ipc/<ID> (default: from 65, the upgrader, to 210,\n"
                 "the UI process; --broadcast: to ids 1 to 11 in turn). CODE is a number\n"
                 "(decimal or 0x...) or one of the UI messages:\n"
                 "  info (0x360001)  failed (0x360001, PARAM1 the failure code, PARAM2 seconds left)\n"
                 "  progress (0x360002)  download-info (0x360003)  download-failed (0x360004)\n"
                 "  download-ok (0x360005)\n"
                 "Exit status 0 when sent (with --broadcast: to every id), 1 when a send failed,\n"
                 "2 on a usage error.\n");
}

// Base 0 lets strtoll accept decimal, 0x hex and leading-zero octal, so "0x10" gives 16 and "010"
// gives 8. Empty text, trailing characters and values outside int are refused, and *value is then
// left as it was.
bool parse_int(const char *text, int *value) {
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 0);
    // The range test has to come before the cast: 0x100000000 fits in long long but would be cut
    // to 0 as an int.
    if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

// Names are tried before numbers. "info" and "failed" give the same code, so the two frames differ
// only in the parameters typed after them.
bool parse_code(const char *text, int *code) {
    struct Named {
        const char *name;
        int code;
    };
    static const Named names[] = {
        {"info", UI_MSG_UPGRADING_INFO},
        {"failed", UI_MSG_UPGRADING_INFO},
        {"progress", UI_MSG_PROGRESS},
        {"download-info", UI_MSG_DOWNLOAD_INFO},
        {"download-failed", UI_MSG_DOWNLOAD_FAILED},
        {"download-ok", UI_MSG_DOWNLOAD_SUCCESSFUL},
    };
    for (const Named &n : names) {
        if (std::strcmp(text, n.name) == 0) {
            *code = n.code;
            return true;
        }
    }
    return parse_int(text, code);
}

}  // namespace

int main(int argc, char **argv) {
    int from = 65, to = UI_PROCESS_ID;
    bool broadcast = false;
    const char *data = nullptr;
    // Holds CODE, PARAM1 and PARAM2 in that order; parameters left out stay 0 and are sent as 0.
    int values[3] = {0, 0, 0};
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            usage(stdout);
            return 0;
        }
        bool ok = true;
        // An option given last, without its value, fails the i + 1 < argc test and drops to the
        // positional branch, where it is no number and is refused.
        if (std::strcmp(a, "--from") == 0 && i + 1 < argc) {
            // The message below prints a, which still points at the option, so "--from 0" is
            // reported as bad argument --from.
            ok = parse_int(argv[++i], &from) && from >= 1;
        } else if (std::strcmp(a, "--to") == 0 && i + 1 < argc) {
            ok = parse_int(argv[++i], &to);
        } else if (std::strcmp(a, "--broadcast") == 0) {
            broadcast = true;
        } else if (std::strcmp(a, "--data") == 0 && i + 1 < argc) {
            data = argv[++i];
        } else if (count < 3) {
            // Negative parameters such as -91 match no option and so arrive here as ordinary
            // values.
            ok = count == 0 ? parse_code(a, &values[0]) : parse_int(a, &values[count]);
            ++count;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "ui-send: bad argument %s\n", a);
            usage(stderr);
            return 2;
        }
    }
    if (count == 0) {
        usage(stderr);
        return 2;
    }
    int data_len = data != nullptr ? static_cast<int>(std::strlen(data)) : 0;
    // Checked before any IPC call, so a command line that is too long sends nothing.
    if (data_len > IPC_DATA_MAX) {
        std::fprintf(stderr, "ui-send: --data is longer than %d bytes\n", IPC_DATA_MAX);
        return 2;
    }
    log_open("ui-send", LOG_LEVEL_DEBUG);
    // Must come before the sends, whose frames carry this id as their sender.
    ipc_set_id(from);
    bool failed = false;
    // --broadcast wins over --to in whichever order they were given.
    if (broadcast) {
        // ipc_broadcast's sends one by one, in its order: its result is
        // always 0, and this one says which ids could not be reached.
        std::string unreached;
        for (int id = IPC_BROADCAST_FIRST; id <= IPC_BROADCAST_LAST; ++id) {
            // A failed id is noted and the loop goes on, so one missing receiver does not keep the
            // frame from the later ids.
            if (ipc_send(id, values[0], values[1], values[2], data, data_len) != 0)
                unreached += " " + std::to_string(id);
        }
        if (!unreached.empty()) {
            failed = true;
            std::fprintf(stderr, "ui-send: sending to ids%s failed (see the system log)\n", unreached.c_str());
        }
    } else if (ipc_send(to, values[0], values[1], values[2], data, data_len) != 0) {
        failed = true;
        std::fprintf(stderr, "ui-send: sending to /var/ipc/%d failed (see the system log)\n", to);
    }
    log_close();
    return failed ? 1 : 0;
}
