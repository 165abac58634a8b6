// The simulated device's own helper, built static for armhf and run inside the guest.
//
//   devsim-guest nsrun STATUS LINGER TIMEOUT PROGRAM ARGVFILE
//       runs PROGRAM with the NUL-separated argv of ARGVFILE in a child PID
//       namespace whose init is this helper, and writes what became of it to STATUS;
//       DEVSIM_IMAGE names the image file whose mapped pages the memory figure leaves out
//   devsim-guest syslogd SOCKET OUT        records every datagram on SOCKET as a JSON line
//   devsim-guest mtdinfo DEV [OUT]         geometry and the MEMGETBADBLOCK answer of every block, as JSON;
//                                          with OUT also the partition's bytes, bad blocks as 0xFF
//   devsim-guest mark-bad MTD:BLOCK...     MEMSETBADBLOCK of each BLOCK of /dev/mtdMTD (a chip just loaded)
//   devsim-guest erase-block DEV BLOCK     one MEMERASE of one erase block; prints errno
//   devsim-guest write-block DEV BLOCK     writes one erase block of a pattern; prints errno
//   devsim-guest write-blocks DEV BLOCK... the same for each BLOCK; prints "BLOCK ERRNO" per block
//   devsim-guest blockloop DEV FILE [MARK [requests]]
//                                          erases and writes FILE block by block over the good blocks;
//                                          with MARK, "MARK start" and "MARK end" to /dev/log around it;
//                                          with "requests" also the writer's other requests per block
//   devsim-guest install DEV FILE         the installed firmware: FILE (the partition as the writer lays
//                                          data out) erased and written over each good block it covers,
//                                          read back; prints "DEV BYTES BLOCKS-WRITTEN NS"
//   devsim-guest time CMD [ARG...]         runs CMD, prints its wall time in nanoseconds (fails with it)
//   devsim-guest marked MARK CMD [ARG...] [-- CMD [ARG...]]...
//                                          "MARK start" to /dev/log, the commands one after another
//                                          (up to the first that fails), "MARK end", the wall time in ns
//   devsim-guest reqcost DEV N             the median time of each request the flash writer makes per
//                                          block besides the erase and the write, N of each, as JSON (us)
//   devsim-guest backlight                 the backlight request with 55000, 0 on /dev/akmisc
//   devsim-guest send-frame IFACE TEXT     one Ethernet frame of EtherType 0xF123 carrying TEXT, broadcast
//   devsim-guest record-args OUT ARG...    appends the arguments as one JSON line (the hand-off stand-in)
//   devsim-guest semdump                   every System V semaphore set of this IPC namespace as one JSON
//                                          line: key, id, each semaphore's value and last semop pid, otime
//   devsim-guest cut-trace LOG CUT TEAR [KEEP] -- CMD [ARG...]
//                                          CMD under ptrace, its flash operations (erases, writes on
//                                          /dev/mtdN) logged with their entry times; CUT > 0: everything
//                                          killed at the entry of operation CUT+1, with TEAR > 0 that write's
//                                          first TEAR pages done; KEEP: no cut, the blocks reached kept at
//                                          each point (guest_powercut.c)
//   devsim-guest nand-save DEV FILE        the partition's written pages raw with their OOB, its bad blocks
//   devsim-guest nand-restore DEV FILE     writes them back raw to a chip just loaded, bad marks again
//   devsim-guest nand-compose DEV OUT BASE [--erase-half OFFSET] [DELTA...]
//                                          a saved partition with kept blocks over it (the later wins),
//                                          the first half of the pages of the block at OFFSET erased
//   devsim-guest nand-write DEV OFFSET FILE   FILE's bytes written at OFFSET through the driver
//
// Each command lives in the guest_*.c of its concern (guest.h); main only dispatches.

#include <string.h>

#include "guest.h"

int usage(void) {
    fprintf(stderr,
            "usage: devsim-guest "
            "nsrun|syslogd|mtdinfo|mark-bad|erase-block|write-block|write-blocks|blockloop|install|time|marked|"
            "reqcost|backlight|send-frame|record-args|semdump|cut-trace|nand-save|nand-restore|nand-compose|"
            "nand-write ...\n");
    return 2;
}

int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    const char *command = argv[1];
    argc--;
    argv++;
    if (strcmp(command, "nsrun") == 0)
        return nsrun(argc, argv);
    if (strcmp(command, "syslogd") == 0)
        return syslogd(argc, argv);
    if (strcmp(command, "mtdinfo") == 0)
        return mtdinfo(argc, argv);
    if (strcmp(command, "mark-bad") == 0)
        return mark_bad(argc, argv);
    if (strcmp(command, "erase-block") == 0)
        return erase_block(argc, argv);
    if (strcmp(command, "write-block") == 0)
        return write_block(argc, argv);
    if (strcmp(command, "write-blocks") == 0)
        return write_blocks(argc, argv);
    if (strcmp(command, "blockloop") == 0)
        return blockloop(argc, argv);
    if (strcmp(command, "install") == 0)
        return install(argc, argv);
    if (strcmp(command, "time") == 0)
        return time_command(argc, argv);
    if (strcmp(command, "marked") == 0)
        return marked(argc, argv);
    if (strcmp(command, "reqcost") == 0)
        return reqcost(argc, argv);
    if (strcmp(command, "backlight") == 0)
        return backlight();
    if (strcmp(command, "send-frame") == 0)
        return send_frame(argc, argv);
    if (strcmp(command, "record-args") == 0)
        return record_args(argc, argv);
    if (strcmp(command, "semdump") == 0)
        return semdump(argc, argv);
    if (strcmp(command, "cut-trace") == 0)
        return cut_trace(argc, argv);
    if (strcmp(command, "nand-save") == 0)
        return nand_save(argc, argv);
    if (strcmp(command, "nand-restore") == 0)
        return nand_restore(argc, argv);
    if (strcmp(command, "nand-compose") == 0)
        return nand_compose(argc, argv);
    if (strcmp(command, "nand-write") == 0)
        return nand_write(argc, argv);
    return usage();
}
