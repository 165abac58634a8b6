// The upgrade run: everything the program does after its start-up. It
// decides on its command line and its path and takes its process lock
// before it touches anything, then prepares the device, warns the other
// processes, waits for the configuration saver, stops the applications,
// obtains and validates the image (shared buffer or file), hands over to the
// upgrader embedded in the image when it extracted one to /tmp/upgrader_tool,
// writes the partitions with progress on the display, clears the saved
// configuration and reboots. A failure is shown on the display with a
// count-down.
#pragma once

class CBasicUI;

// Own IPC id, and the upgrade notice sent to the processes 1..11.
constexpr int UPGRADER_IPC_ID = 65;
constexpr int UPGRADE_NOTICE_CODE = 4;
constexpr int UPGRADE_NOTICE_STOPPING = 2;  // before each application stop
constexpr int UPGRADE_NOTICE_REFUSED = 1;   // the validation refused the image
constexpr int UPGRADE_NOTICE_STOP_FAILED = 3;

// Failure codes of the run itself, shown by the failure report.
constexpr int RUN_FAILED_KILL_APPS = -192;
constexpr int RUN_FAILED_NO_BUFFER = -198;
constexpr int RUN_FAILED_NO_IMAGE = -199;  // buffer state failed, or no image file

// The whole run; its result is the process's exit status.
int upgrade_run(int argc, char **argv, CBasicUI &ui);

// The hand-off's outcomes.
constexpr int UPGRADER_TOOL_STARTED = 0;
constexpr int UPGRADER_TOOL_NOT_STARTED = -1;   // no hand-off: the run writes the image itself
constexpr int UPGRADER_TOOL_START_FAILED = -2;  // a failure: the tool was due but did not start

// Starts /tmp/upgrader_tool in the background when this run extracted it
// (`extracted`: the validation's result 11), this program is not that file
// (argv0) and the embedded upgrader is not this version. The file started
// must be the one this run wrote; argv1, when given, is passed on as the
// tool's one argument exactly as it is, never through a shell. Returns once
// the tool's exec has succeeded or failed.
int upgrader_tool_check(const char *argv0, const char *argv1, bool extracted);
