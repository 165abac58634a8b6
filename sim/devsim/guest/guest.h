// What the helper's commands share: one entry per command (main dispatches on
// its name) and the few routines more than one of them uses.
#ifndef DEVSIM_GUEST_H
#define DEVSIM_GUEST_H

#include <mtd/mtd-user.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// The usage line on stderr; returns the status of a wrong call (2).
int usage(void);

// guest_util.c
int64_t monotonic_ns(void);
// JSON string of arbitrary bytes: control characters and non-ASCII bytes become \u00XX.
void put_json_string(FILE *out, const unsigned char *text, size_t len);

// guest_ns.c: the program in a child PID namespace, sampled while it runs
int nsrun(int argc, char **argv);

// guest_syslog.c: /dev/log recorded as JSON lines
int syslogd(int argc, char **argv);

// guest_mtd.c: MTD geometry, bad blocks, single requests and the plain block loop
int open_mtd(const char *path, int flags, struct mtd_info_user *info);
int mtdinfo(int argc, char **argv);
int mark_bad(int argc, char **argv);
int erase_block(int argc, char **argv);
int write_block(int argc, char **argv);
int write_blocks(int argc, char **argv);
int blockloop(int argc, char **argv);
int install(int argc, char **argv);

// guest_timing.c: commands timed, and marks on /dev/log around them
void send_mark(const char *mark, const char *what);
int time_command(int argc, char **argv);
int marked(int argc, char **argv);

// guest_reqcost.c: the cost of each request the flash writer makes per block
int reqcost(int argc, char **argv);

// guest_ipc.c: frames to the UI process and on br0, the backlight request
int send_progress_frame(int percent, int lean);
int backlight(void);
int send_frame(int argc, char **argv);

// guest_record.c: a hand-off's arguments, the System V semaphores
int record_args(int argc, char **argv);
int semdump(int argc, char **argv);

// guest_powercut.c: a command's flash operations counted and cut, a partition kept with its OOB
int cut_trace(int argc, char **argv);
int nand_save(int argc, char **argv);
int nand_restore(int argc, char **argv);
int nand_compose(int argc, char **argv);
int nand_write(int argc, char **argv);

#endif
