// The files pack and extract write under a temporary name and rename into
// place only once whole. Each is removed when the command fails, and when
// SIGINT, SIGTERM, SIGHUP or SIGXFSZ ends it mid-write: the signal then
// ends the program as it would have without the handler.
#pragma once

#include <string>

namespace romtool {

// `path` is removed should a signal end the program; the first call
// installs the handlers. Call it before creating the file, so that no
// moment leaves it unlisted.
void keep_temporary(const std::string &path);
// `path` is no longer removed on a signal: renamed, or removed by the caller.
void release_temporary(const std::string &path);

}  // namespace romtool
