// The files pack, sign, extract and init write under a temporary name and
// rename into place only once whole. Each is removed when the command fails, and when
// SIGINT, SIGTERM, SIGHUP or SIGXFSZ ends it mid-write: the signal then
// ends the program as it would have without the handler.
#pragma once

#include <sys/types.h>

#include <string>

namespace romtool {

// `path` is removed should a signal end the program; the first call
// installs the handlers. Call it before creating the file, so that no
// moment leaves it unlisted.
void keep_temporary(const std::string &path);
// `path` is no longer removed on a signal: renamed, or removed by the caller.
void release_temporary(const std::string &path);

// A file that replaces `path` once whole: written as a new file beside it
// (".NAME.romtool-PID-RANDOM", created with O_EXCL | O_NOFOLLOW, so never a
// file someone else made or a link), then renamed over `path`. The rename
// replaces whatever the folder holds under that name, a symbolic or hard
// link included, and nothing is ever opened through it; until then `path`
// stays as it was. A file never put in place is removed, also when a signal
// ends the program (keep_temporary).
class ReplacementFile {
public:
    ReplacementFile() = default;
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;

    // Makes the new file, mode `mode` before the umask; a folder named
    // `path` is refused. Errors read "PATH: cannot be written: WHY".
    bool create(const std::string &path, std::string &error, mode_t mode = 0666);
    int fd() const { return fd_; }
    // Closes the new file.
    bool close(std::string &error);
    // Renames the closed file over `path`; with `replace` false only where
    // nothing is (errno EEXIST otherwise).
    bool put_in_place(std::string &error, bool replace = true);
    // Both.
    bool commit(std::string &error, bool replace = true) { return close(error) && put_in_place(error, replace); }

private:
    std::string path_;
    std::string temporary_;
    int fd_ = -1;
};

}  // namespace romtool
