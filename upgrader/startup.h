// The program's entry: start-up and the signal handler. The rules of the
// run and the image file of file mode, which the entry's users look at too,
// come along.
#pragma once

#include "upgrader/image_file.h"
#include "upgrader/run_rules.h"

// Installs catch_signal for SIGINT, SIGILL, SIGHUP, SIGQUIT, SIGABRT, SIGBUS.
void install_signal_handlers();
// Logs the signal's line at error level and ends the process with status 0.
[[noreturn]] void catch_signal(int signo);

// The whole program; main only calls this.
int upgrader_main(int argc, char **argv);
