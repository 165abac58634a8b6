// result-names: the names of the codes the upgrader ends with, as JSON, for
// the rig's reports. The names are the program's own: the result code table
// (upd_msg_name) and the run's failure codes and exit statuses, spelled by
// their constants, so that no second table of names exists anywhere.
#include <cstdio>
#include <iterator>

#include "image/result_codes.h"
#include "upgrader/run_rules.h"

namespace {

struct Named {
    int code;
    const char *name;
};

// Shown by the failure report besides the result codes; named by run_failure_name.
constexpr Named kRunFailures[] = {
    {RUN_FAILED_KILL_APPS, run_failure_name(RUN_FAILED_KILL_APPS)},
    {RUN_FAILED_NO_BUFFER, run_failure_name(RUN_FAILED_NO_BUFFER)},
    {RUN_FAILED_NO_IMAGE, run_failure_name(RUN_FAILED_NO_IMAGE)},
};
// Returned as the exit status before any failure report.
constexpr Named kExitStatuses[] = {
    {EXIT_USAGE, exit_status_name(EXIT_USAGE)},
    {EXIT_COPY_BINS_FAILED, exit_status_name(EXIT_COPY_BINS_FAILED)},
    {EXIT_ARG_ERROR, exit_status_name(EXIT_ARG_ERROR)},
};

// Every code the table can hold fits in a signed byte's neighbourhood; the
// table's own lookup decides which of them are codes.
constexpr int kLowest = -1000;
constexpr int kHighest = 1000;

void put_string(const char *text) {
    std::putchar('"');
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c == '\n') {
            std::fputs("\\n", stdout);
        } else if (*c == '"' || *c == '\\') {
            std::printf("\\%c", *c);
        } else {
            std::putchar(*c);
        }
    }
    std::putchar('"');
}

void put_list(const char *key, const Named *begin, const Named *end) {
    std::printf(",\n  \"%s\": [", key);
    for (const Named *n = begin; n != end; ++n) {
        std::printf("%s\n    {\"code\": %d, \"name\": ", n == begin ? "" : ",", n->code);
        put_string(n->name);
        std::putchar('}');
    }
    std::fputs("\n  ]", stdout);
}

}  // namespace

int main() {
    std::fputs("{\n  \"result_codes\": [", stdout);
    bool first = true;
    for (int code = kHighest; code >= kLowest; --code) {
        const char *name = upd_msg_name(code);
        if (name == nullptr) {
            continue;
        }
        std::printf("%s\n    {\"code\": %d, \"name\": ", first ? "" : ",", code);
        put_string(name);
        std::fputs(", \"text\": ", stdout);
        const char *text = upd_msg_text(code);
        if (text != nullptr) {
            put_string(text);
        } else {
            std::fputs("null", stdout);
        }
        std::putchar('}');
        first = false;
    }
    std::fputs("\n  ]", stdout);
    put_list("run_failures", std::begin(kRunFailures), std::end(kRunFailures));
    put_list("exit_statuses", std::begin(kExitStatuses), std::end(kExitStatuses));
    std::fputs("\n}\n", stdout);
    return std::ferror(stdout) != 0 ? 1 : 0;
}
