// result-names: the names of the codes the upgrader ends with, as JSON, for
// the rig's reports. The names are the program's own: the result code table
// (upd_msg_name) and the run's failure codes and exit statuses
// (RUN_FAILURE_NAMES, EXIT_STATUS_NAMES), so that no second table exists.
#include <cstdio>
#include <iterator>

#include "image/result_codes.h"
#include "upgrader/run_rules.h"

namespace {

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

void put_list(const char *key, const CodeName *begin, const CodeName *end) {
    std::printf(",\n  \"%s\": [", key);
    for (const CodeName *n = begin; n != end; ++n) {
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
    put_list("run_failures", std::begin(RUN_FAILURE_NAMES), std::end(RUN_FAILURE_NAMES));
    put_list("exit_statuses", std::begin(EXIT_STATUS_NAMES), std::end(EXIT_STATUS_NAMES));
    std::fputs("\n}\n", stdout);
    return std::ferror(stdout) != 0 ? 1 : 0;
}
