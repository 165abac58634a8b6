/*
 * Moves the caller into a Linux sandbox with its own PID, mount, IPC, network and UTS namespaces
 * and a root assembled from system directories, fresh tmpfs mounts and the requested binds.
 * enter() forks twice: the original process only waits and passes on the exit status, its child
 * builds the root and becomes the reaper, and the caller's code goes on in the grandchild. The
 * outside namespace names and the verified flag are set before the second fork, so the grandchild
 * inherits them. Most steps report failure as -1 with a text in `error`.
 */
#include "tools/sandbox/sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <map>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sandbox {
namespace {

// The PID namespace every Linux system starts in.
constexpr const char *kInitialPidNamespace = "pid:[4026531836]";

bool g_verified = false;
// The transparent comparison lets outside_namespace() look up a string_view without building a
// string.
std::map<std::string, std::string, std::less<>> g_outside;
// Set only in the original process, after the first fork, and read by its signal handler; in the
// sandbox it stays -1.
volatile pid_t g_child = -1;

std::string errno_text(const char *what, const std::string &path = {}) {
    // Reads errno, so it has to be called before another system call can change it.
    std::string s = what;
    if (!path.empty())
        s += " " + path;
    s += ": ";
    s += std::strerror(errno);
    return s;
}

// Gives a name such as "pid:[4026531836]", which is equal for two processes exactly when they
// share the namespace, or an empty string on failure. readlink adds no terminator, so the string
// is built from the length.
std::string ns_link(const char *kind) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/ns/%s", kind);
    char buf[128];
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    if (n < 0)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

bool write_text(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t len = std::strlen(text);
    // A single write, with a short one counted as failure: the kernel's id map files take their
    // whole content at once and cannot be continued.
    bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    close(fd);
    return ok;
}

bool is_under(const std::string &path, const std::string &dir) {
    if (dir == "/")
        return true;
    // The character after the prefix must be a slash: "/tmp/a" is under "/tmp", but "/tmpfoo" is
    // not.
    return path == dir ||
           (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

int mkdirs(const std::string &path, mode_t mode) {
    // Creates each prefix in turn: "./srv/a" gives ".", "./srv" and "./srv/a", and those that
    // exist already are passed over. Starting at 1 keeps a leading slash from giving an empty
    // name.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
                return -1;
        }
    }
    return 0;
}

// Within a user namespace the kernel refuses a remount that drops flags such as nosuid or nodev
// from an inherited mount, so bind() has to repeat those already set. If they cannot be read, it
// goes on without them.
unsigned long locked_flags(const std::string &path) {
    struct statvfs sv {};
    if (statvfs(path.c_str(), &sv) != 0)
        return 0;
    unsigned long f = 0;
    if (sv.f_flag & ST_NOSUID)
        f |= MS_NOSUID;
    if (sv.f_flag & ST_NODEV)
        f |= MS_NODEV;
    if (sv.f_flag & ST_NOEXEC)
        f |= MS_NOEXEC;
    if (sv.f_flag & ST_NOATIME)
        f |= MS_NOATIME;
    if (sv.f_flag & ST_NODIRATIME)
        f |= MS_NODIRATIME;
    if (sv.f_flag & ST_RELATIME)
        f |= MS_RELATIME;
    return f;
}

// Binds `src` (a directory or a file) at `dst`, read-only unless asked.
int bind(const std::string &src, const std::string &dst, bool writable, std::string &error) {
    if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        error = errno_text("bind", src);
        return -1;
    }
    if (!writable) {
        // A first bind mount ignores the read-only flag; it takes this second call, a remount, to
        // apply it.
        unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY | locked_flags(dst);
        if (mount(nullptr, dst.c_str(), nullptr, flags, nullptr) != 0) {
            error = errno_text("read-only remount", dst);
            return -1;
        }
    }
    return 0;
}

int mount_tmpfs(const std::string &dst, const char *opts, unsigned long flags, std::string &error) {
    if (mount("tmpfs", dst.c_str(), "tmpfs", flags, opts) != 0) {
        error = errno_text("tmpfs on", dst);
        return -1;
    }
    return 0;
}

// A new network namespace starts with its loopback interface down. Failures are not reported, and
// the sandbox then runs without it.
void loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    struct ifreq ifr {};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
}

// Host paths are used relative to "/": qemu-user's -L prefix redirects
// absolute paths that also exist under the prefix (/bin, /lib) to the target
// sysroot's copies, which is not what the new root must show.
std::string rel(const std::string &abs) { return "." + abs; }

// A directory to hold the new root: any existing one will do, since the
// tmpfs mounted over it is seen only in our mount namespace, but it must
// not hide a path that is bound afterwards (the project may live anywhere,
// /tmp included). Inside a sandbox only its own top directories exist.
std::string pick_root(const Options &options, const std::string &cwd) {
    // With the project in "/srv/work", "/srv" is passed over because it would hide the project,
    // and "/mnt" is tried next. lstat keeps a symbolic link from counting as a directory.
    for (const char *cand :
         {"/srv", "/mnt", "/media", "/opt", "/app", "/data", "/config", "/var", "/run", "/home", "/tmp"}) {
        struct stat st {};
        if (lstat(rel(cand).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        bool hides = is_under(cwd, cand);
        for (const Bind &b : options.binds)
            hides = hides || is_under(b.path, cand);
        if (!hides)
            return cand;
    }
    return {};
}

int build_root(const Options &options, const std::string &cwd, std::string &error) {
    // The paths made by rel() resolve correctly only from "/", so this comes before any of them is
    // used.
    if (chdir("/") != 0) {
        error = errno_text("chdir /");
        return -1;
    }
    // Keeps the mounts below from propagating back to the namespace outside; pivot_root also
    // refuses to work with shared mounts.
    if (mount(nullptr, ".", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = errno_text("making mounts private");
        return -1;
    }
    const std::string root = pick_root(options, cwd);
    if (root.empty()) {
        error = "no directory to hold the new root";
        return -1;
    }
    if (mount_tmpfs(rel(root), "mode=0755", MS_NOSUID, error) != 0)
        return -1;
    // Maps a path of the new root to its place under the old one: with "/srv" as root, "/usr"
    // becomes "./srv/usr".
    auto in = [&](const std::string &p) { return rel(root + p); };

    // The results of mkdir go unchecked here and below, since a missing directory makes the mount
    // that follows fail.
    for (const char *dir : {"/usr", "/etc"}) {
        mkdir(in(dir).c_str(), 0755);
        if (bind(rel(dir), in(dir), false, error) != 0)
            return -1;
    }
    // Merged-/usr links, or the directories themselves on a split system.
    for (const char *top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        struct stat st {};
        if (lstat(rel(top).c_str(), &st) != 0)
            continue;
        // A link is copied as a link: "/bin" pointing to "usr/bin" then resolves to the "/usr"
        // bound above. Names that do not exist on the host are skipped.
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlink(rel(top).c_str(), target, sizeof target - 1);
            if (n < 0)
                continue;
            target[n] = '\0';
            if (symlink(target, in(top).c_str()) != 0) {
                error = errno_text("symlink", in(top));
                return -1;
            }
        } else if (S_ISDIR(st.st_mode)) {
            mkdir(in(top).c_str(), 0755);
            if (bind(rel(top), in(top), false, error) != 0)
                return -1;
        }
    }
    struct Fresh {
        const char *dir;
        const char *opts;
    };
    // These empty mounts must come before the caller's binds; in the other order, a project under
    // "/tmp" would be covered by the new tmpfs.
    for (const Fresh &f : {Fresh{"/tmp", "mode=1777"}, Fresh{"/app", "mode=0755"}, Fresh{"/data", "mode=0755"},
                           Fresh{"/config", "mode=0755"}, Fresh{"/var", "mode=0755"}, Fresh{"/run", "mode=0755"},
                           Fresh{"/dev", "mode=0755"}}) {
        mkdir(in(f.dir).c_str(), 0755);
        if (mount_tmpfs(in(f.dir), f.opts, MS_NOSUID, error) != 0)
            return -1;
    }

    for (const char *node : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty"}) {
        // A file can be bound only over an existing file, so an empty one is made as the mount
        // point. The nodes come from the host because a user namespace may not create devices.
        int fd = open(in(node).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            error = errno_text("creating", in(node));
            return -1;
        }
        close(fd);
        if (bind(rel(node), in(node), true, error) != 0)
            return -1;
    }
    mkdir(in("/dev/shm").c_str(), 01777);
    if (mount_tmpfs(in("/dev/shm"), "mode=1777", MS_NOSUID | MS_NODEV, error) != 0)
        return -1;
    mkdir(in("/dev/pts").c_str(), 0755);
    // A separate instance keeps the sandbox's terminals apart from the host's. If the kernel
    // refuses the options, the mount is tried again without the mode.
    if (mount("devpts", in("/dev/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") != 0 &&
        mount("devpts", in("/dev/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666") != 0) {
        error = errno_text("devpts on", in("/dev/pts"));
        return -1;
    }
    struct Link {
        const char *target;
        const char *path;
    };
    for (const Link &l :
         {Link{"pts/ptmx", "/dev/ptmx"}, Link{"/proc/self/fd", "/dev/fd"}, Link{"/proc/self/fd/0", "/dev/stdin"},
          Link{"/proc/self/fd/1", "/dev/stdout"}, Link{"/proc/self/fd/2", "/dev/stderr"}}) {
        // A link can be made before its target exists, so it does not matter that /proc is mounted
        // only afterwards.
        if (symlink(l.target, in(l.path).c_str()) != 0) {
            error = errno_text("symlink", in(l.path));
            return -1;
        }
    }

    mkdir(in("/proc").c_str(), 0555);
    // A proc mount shows the PID namespace of the process that mounts it; that is why enter()
    // forks into the new namespace before building the root.
    if (mount("proc", in("/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        error = errno_text("mounting a fresh /proc");
        return -1;
    }
    mkdir(in("/sys").c_str(), 0555);
    // Where a new sysfs is refused, the host's /sys is bound read-only instead.
    if (mount("sysfs", in("/sys").c_str(), "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) != 0 &&
        bind(rel("/sys"), in("/sys"), false, error) != 0)
        return -1;

    for (const Bind &b : options.binds) {
        // Already visible through the read-only binds of /usr and /etc above; a request for write
        // access has no effect there.
        if (is_under(b.path, "/usr") || is_under(b.path, "/etc"))
            continue;
        struct stat st {};
        // Follows links, so a link to a directory is treated as a directory. A source that does
        // not exist ends the setup.
        if (stat(rel(b.path).c_str(), &st) != 0) {
            error = errno_text("bind source", b.path);
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            if (mkdirs(in(b.path), 0755) != 0) {
                error = errno_text("mkdir", in(b.path));
                return -1;
            }
        } else {
            std::string parent = b.path.substr(0, b.path.rfind('/'));
            mkdirs(in(parent), 0755);
            // Without O_TRUNC, a file that is already there, for example inside a directory bound
            // earlier, keeps its content. If the file cannot be made, the bind below reports it.
            int fd = open(in(b.path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0)
                close(fd);
        }
        if (bind(rel(b.path), in(b.path), b.writable, error) != 0)
            return -1;
    }

    if (chdir(rel(root).c_str()) != 0) {
        error = errno_text("chdir", root);
        return -1;
    }
    if (syscall(SYS_pivot_root, ".", ".") == 0) {
        // The old root now sits under the new one at "/": detach it.
        if (umount2(".", MNT_DETACH) != 0) {
            error = errno_text("detaching the old root");
            return -1;
        }
    } else {
        // Where pivot_root is unavailable, move the new root over "/" instead.
        if (mount(".", "/", nullptr, MS_MOVE, nullptr) != 0 || chroot(".") != 0) {
            error = errno_text("switching to the new root");
            return -1;
        }
    }
    // Returns to the caller's directory when the new root shows it, and to "/" otherwise.
    if (chdir(cwd.c_str()) != 0 && chdir("/") != 0) {
        error = errno_text("chdir /");
        return -1;
    }
    return 0;
}

// Killing the namespace's PID 1 takes all its processes along. The wait in enter() then ends with
// 137, that is 128 plus SIGKILL's 9. With the default action restored, a second signal of the same
// kind ends this process directly.
void forward_signal(int sig) {
    if (g_child > 0)
        kill(g_child, SIGKILL);
    signal(sig, SIG_DFL);
}

// PID 1 of the sandbox: reaps every orphan and ends with `worker`, which
// takes down whatever else still runs in the namespace.
[[noreturn]] void run_init(pid_t worker) {
    for (;;) {
        int status = 0;
        pid_t r = waitpid(-1, &status, 0);
        // Other children are merely reaped and the loop goes on. The worker's exit code is passed
        // up as it is, and a death by signal as 128 plus its number: SIGTERM, 15, gives 143.
        if (r == worker) {
            if (WIFEXITED(status))
                _exit(WEXITSTATUS(status));
            _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 125);
        }
        if (r < 0 && errno != EINTR)
            _exit(125);
    }
}

int map_root(std::string &error) {
    char map[64];
    std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(geteuid()));
    std::string gmap = "0 " + std::to_string(getegid()) + " 1";
    // An unprivileged process may write gid_map only after setgroups has been denied, so the order
    // matters.
    write_text("/proc/self/setgroups", "deny");
    if (!write_text("/proc/self/uid_map", map) || !write_text("/proc/self/gid_map", gmap.c_str())) {
        error = errno_text("writing the user namespace's id maps");
        return -1;
    }
    return 0;
}

}  // namespace

std::vector<Bind> project_binds(const std::string &source_dir, const std::string &binary_dir) {
    std::vector<Bind> binds;
    if (!source_dir.empty())
        binds.push_back({source_dir, false});
    // Comes after the source directory because binds are mounted in order: with "/w" and
    // "/w/build", the writable build directory lies on top of the read-only tree.
    if (!binary_dir.empty())
        binds.push_back({binary_dir, true});
    char exe[PATH_MAX];
    if (realpath("/proc/self/exe", exe) != nullptr) {
        std::string dir(exe);
        // Adds the directory of the running program unless a bind above already covers it, so that
        // the program can still be found inside. A program directly in "/" gives an empty string
        // and adds nothing.
        dir = dir.substr(0, dir.rfind('/'));
        bool covered = false;
        for (const Bind &b : binds)
            covered = covered || is_under(dir, b.path);
        if (!covered && !dir.empty())
            binds.push_back({dir, true});
    }
    return binds;
}

int enter(const Options &options, std::string &error) {
    for (const char *kind : {"pid", "ipc", "net", "uts", "mnt"})
        g_outside[kind] = ns_link(kind);
    const std::string pid_before = g_outside["pid"];
    char cwd_buf[PATH_MAX];
    // Taken before build_root() changes directory; "/" stands in when it cannot be read.
    const std::string cwd = getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "/";

    // Applies to children only: the calling process stays in its old PID namespace, and the first
    // fork creates PID 1 of the new one. Without root, a user namespace is added to provide the
    // capabilities for the mounts.
    int flags = CLONE_NEWPID;
    if (geteuid() != 0)
        flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) {
        if (geteuid() == 0)
            error = errno_text("unshare(pid) (needs CAP_SYS_ADMIN)");
        else if (errno == EINVAL)
            error = errno_text(
                "unshare(user, pid) (a process with threads, as under qemu-user, cannot enter a "
                "user namespace: run as root)");
        else
            error = errno_text("unshare(user, pid) (unprivileged user namespaces disabled?)");
        return -1;
    }
    if ((flags & CLONE_NEWUSER) && map_root(error) != 0)
        return -1;

    // Text still buffered at a fork would be printed by both processes, so the streams are emptied
    // here and before the second fork.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        error = errno_text("fork");
        return -1;
    }
    // The original process never returns from here. It leaves through _exit, so the exit handlers
    // and static destructors it shares with the sandboxed copy do not run a second time.
    if (child > 0) {
        g_child = child;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(sig, forward_signal);
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR)
                _exit(125);
        }
        if (WIFEXITED(status))
            _exit(WEXITSTATUS(status));
        _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 125);
    }

    // The child: PID 1 of the new namespace; it dies with its parent.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Done after the fork, so the waiting process keeps its own mounts and network. A failure from
    // here on returns -1 in the child, whose exit status still reaches the original parent.
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUTS) != 0) {
        error = errno_text("unshare(mount, ipc, net, uts)");
        return -1;
    }
    // Has to follow the unshare above, which makes the name private; before it, the host itself
    // would be renamed.
    if (!options.hostname.empty() && sethostname(options.hostname.data(), options.hostname.size()) != 0) {
        error = errno_text("sethostname");
        return -1;
    }
    loopback_up();
    if (build_root(options, cwd, error) != 0)
        return -1;

    const std::string pid_inside = ns_link("pid");
    // An unreadable name counts as a failure too, so the flag is set only when both names are
    // known and differ.
    if (pid_inside.empty() || pid_before.empty() || pid_inside == pid_before || pid_inside == kInitialPidNamespace) {
        error = "PID namespace not private (outside " + pid_before + ", inside " + pid_inside + ")";
        return -1;
    }
    g_verified = true;
    // Lets a burst of syslog lines queue up for a slow reader.
    write_text("/proc/sys/net/unix/max_dgram_qlen", "4096");

    // The kernel drops signals a namespace's init sends itself, which makes
    // abort() hang under qemu-user; so PID 1 is only a reaper, and the
    // caller goes on as PID 2.
    std::fflush(nullptr);
    pid_t worker = fork();
    if (worker < 0) {
        error = errno_text("fork");
        return -1;
    }
    if (worker > 0)
        run_init(worker);
    // Reached only by the worker, with the new root and namespaces in place.
    return 0;
}

bool pid_namespace_verified() { return g_verified; }

std::string outside_namespace(std::string_view kind) {
    // Holds the names enter() recorded; before that call, or for a kind it does not record, the
    // result is empty.
    auto it = g_outside.find(kind);
    return it == g_outside.end() ? std::string() : it->second;
}

ParsedSyslog parse_syslog(std::string_view d) {
    ParsedSyslog out;
    // Senders may end a message with a newline or a zero byte, or both; neither belongs to the
    // text.
    while (!d.empty() && (d.back() == '\n' || d.back() == '\0'))
        d.remove_suffix(1);
    if (d.size() >= 3 && d[0] == '<') {
        size_t i = 1;
        int pri = 0;
        // For "<13>text" this reads 13 and stops at the bracket, and four characters are dropped.
        // The index limit keeps the number to four digits, so it cannot overflow. Without a digit
        // or the closing bracket the text stays as it is.
        while (i < d.size() && i <= 4 && d[i] >= '0' && d[i] <= '9')
            pri = pri * 10 + (d[i++] - '0');
        if (i > 1 && i < d.size() && d[i] == '>') {
            out.priority = pri;
            d.remove_prefix(i + 1);
        }
    }
    // "Mmm dd hh:mm:ss " as glibc writes it.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The two day characters are not checked, because glibc pads a single digit with a space, as
    // in "Jan  5 10:20:30 ".
    bool stamped = d.size() >= 16 && d[3] == ' ' && d[6] == ' ' && d[9] == ':' && d[12] == ':' && d[15] == ' ' &&
                   digit(d[7]) && digit(d[8]) && digit(d[10]) && digit(d[11]) && digit(d[13]) && digit(d[14]);
    if (stamped) {
        d.remove_prefix(16);
        // The tag is cut only after a timestamp: "Jan  5 10:20:30 app[7]: a: b" leaves "a: b",
        // because the first colon and space end it. A text without the stamp keeps its colons.
        size_t colon = d.find(": ");
        if (colon != std::string_view::npos)
            d.remove_prefix(colon + 2);
    }
    out.message = std::string(d);
    return out;
}

}  // namespace sandbox
