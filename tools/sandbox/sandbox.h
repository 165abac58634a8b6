// Moving a process into private namespaces with a private root filesystem:
// private mount, IPC, network, PID and UTS namespaces (and a user namespace
// when not root), fresh tmpfs over /tmp, /app, /data, /config, /var, /run and
// /dev, of the host only /usr, /etc and what the caller binds. The test
// programs' main(), the sandbox-run tool and romtool's preflight enter it.
// Also the parsing of what arrives at the sandbox's own /dev/log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// A host path made visible at the same path inside the sandbox.
struct Bind {
    std::string path;
    bool writable = false;
};

struct Options {
    std::vector<Bind> binds;
    std::string hostname = "sandbox";
};

// The project's source tree (read-only), its build tree and the directory of
// the running executable (writable): what a test program needs to find its
// files. An empty tree is left out.
std::vector<Bind> project_binds(const std::string &source_dir, const std::string &binary_dir);

// Moves the process into the sandbox. The calling process stays outside,
// waits for the sandbox and exits with its status (128 + signal when the
// sandboxed process was killed). Inside, PID 1 of the new PID namespace only
// reaps orphans and ends with the sandboxed process, PID 2, which is the
// only one where enter() returns, with 0 once the new root is in place. On
// failure returns -1 with the reason in `error` (in whichever process failed).
int enter(const Options &options, std::string &error);

// True in the sandboxed process once its PID namespace was seen to differ from the one
// the program started in and from the initial one.
bool pid_namespace_verified();

// readlink of /proc/self/ns/<kind> taken before entering ("" when unknown).
std::string outside_namespace(std::string_view kind);

// The fields of one syslog datagram.
struct ParsedSyslog {
    int priority = -1;
    std::string message;
};
// "<11>Dec 23 05:37:36 tag[7]: text" gives priority 11 and "text"; a
// datagram without priority or timestamp still gives what it has.
ParsedSyslog parse_syslog(std::string_view datagram);

}  // namespace sandbox
