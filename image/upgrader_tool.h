// This program's own version, and the path an embedded upgrader is extracted
// to and started from. An embedded upgrader of the same version is neither
// extracted nor started.
#pragma once

constexpr const char *UPGRADER_VERSION = "1.10.0.18";
constexpr const char *UPGRADER_TOOL_PATH = "/tmp/upgrader_tool";
