// The upgrade run, in the order the device's other processes expect: every
// notice, pause, lock and report below is seen by them.
#include "upgrader/upgrade_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "basicUI/basic_ui.h"
#include "env/env_table.h"
#include "flash/flash_writer.h"
#include "image/partition_plan.h"
#include "image/result_codes.h"
#include "image/rom_format.h"
#include "image/validation.h"
#include "libipc/ipc.h"
#include "libupgrader/image_buffer.h"
#include "log/logger.h"
#include "semctrl/semctrl.h"
#include "sys/shell.h"
#include "upgrader/startup.h"

namespace {

constexpr const char *kRebootLinkCommand = "ln -fs /tmp/bin/busybox /tmp/reboot";
constexpr const char *kCopyBinsCommand = "cp /bin/ /tmp/ -rf";
constexpr int kCopyBinsTries = 5;
constexpr int kConfigSaveTries = 10;
constexpr const char *kClearConfigCommand = "rm -rf /config/etc/";
constexpr int kClearConfigTimeoutS = 5;
constexpr int kClearConfigRetries = 3;

constexpr int kWatchdogPreparing = 120;
constexpr int kWatchdogUiReady = 0;
constexpr int kWatchdogWriting = 120;
constexpr int kWatchdogRebooting = 1;
constexpr int kWatchdogFailed = 2;

constexpr int kNoticePauseS = 3;
constexpr int kAfterKillPauseS = 3;
constexpr int kFailurePauseS = 10;
constexpr int kBeforeRebootPauseS = 2;
constexpr int kAfterRebootPauseS = 3;

constexpr int kProgressBeforeWriting = 30;
constexpr int kProgressDone = 100;

// The pauses the other processes of the device count on.
void pause_seconds(unsigned seconds) { sleep(seconds); }

// Binds the writer's progress to the display.
class UiProgress final : public FlashProgress {
public:
    explicit UiProgress(CBasicUI &ui) : ui_(ui) {}
    int SetUpgradingProgressBar(int progress) override { return ui_.SetUpgradingProgressBar(progress); }

private:
    CBasicUI &ui_;
};

void notify_all(int param1) { ipc_broadcast(UPGRADE_NOTICE_CODE, param1, 0, nullptr, 0); }

// Waits for the configuration saver; a lock taken here stays held until the
// device restarts. Skipped when the lock could not be had at all.
void wait_config_save_lock(int cfg_semid) {
    if (cfg_semid < 0)
        return;
    for (int attempt = 0; attempt < kConfigSaveTries; ++attempt) {
        if (semctrl_trylock(SEM_KEY_SAVE_FILE) == 0)
            return;
        pause_seconds(1);
    }
}

bool copy_bins() {
    for (int attempt = 0; attempt < kCopyBinsTries; ++attempt) {
        if (system_status_ok(system(kCopyBinsCommand)))
            return true;
        pause_seconds(1);
    }
    return false;
}

// The failure code on the display with a count-down, then a short watchdog.
int report_failure(CBasicUI &ui, int code, uint32_t state) {
    log_debug("upgrader_state:%x\n", state);
    for (int seconds_left = 3; seconds_left >= 0; --seconds_left) {
        ui.ShowUpgradingFailedInfoWithID(0, code, seconds_left);
        pause_seconds(1);
    }
    CloseWatchDog(kWatchdogFailed);
    pause_seconds(kFailurePauseS);
    return 0;
}

// What the run holds that a failure after the image was obtained gives back.
struct Held {
    MappedImage file;
    int memory_semid = -1;
    int process_lock = -1;
};

void release(Held &held) {
    if (held.file.addr != nullptr || held.file.fd >= 0)
        unmap_image_file(held.file);
    if (held.memory_semid > 0)
        semctrl_unlock(SEM_KEY_MEMORY);
    if (held.process_lock > 0)
        semctrl_unlock(SEM_KEY_UPGRADER_PROCESS);
}

// Takes the process lock of the program's identity. 0 to go on; 1 when the
// run ends here (lock held by another upgrader, or no identity).
int take_process_lock(const char *argv0, int &process_lock) {
    process_lock = -1;
    switch (identity_rule(argv0)) {
    case Identity::UpgraderProcess:
        process_lock = semctrl_create(SEM_KEY_UPGRADER_PROCESS);
        if (process_lock < 0)
            log_error("get upgrader_process failed!\n");
        log_debug("wait lock upgrader_process\n");
        if (semctrl_trylock(SEM_KEY_UPGRADER_PROCESS) == -1) {
            log_error("lock upgrader_process failed\n");
            return 1;
        }
        log_debug("locked upgrader_process\n");
        return 0;
    case Identity::UpgraderToolProcess:
        // Never freed by the run: the device's restart clears it.
        if (semctrl_create(SEM_KEY_UPGRADER_TOOL_PROCESS) < 0)
            log_error("get upgrader_tool_process failed!\n");
        log_debug("wait lock upgrader_tool_process\n");
        if (semctrl_trylock(SEM_KEY_UPGRADER_TOOL_PROCESS) == -1) {
            log_error("lock upgrader_tool_process failed\n");
            return 1;
        }
        log_debug("locked upgrader_tool_process\n");
        return 0;
    case Identity::None:
        break;
    }
    log_debug("upgrader path error\n");
    return 1;
}

// Starts `path` like a shell's background job, detached from this process
// (its own session, reparented at once, input from /dev/null), with
// `argument` as its one argument when given. The argument is handed to
// execv as it is: no shell ever reads it.
void start_in_background(const char *path, const char *argument) {
    char *const args[] = {const_cast<char *>(path), const_cast<char *>(argument), nullptr};
    const pid_t child = fork();
    if (child < 0)
        return;
    if (child == 0) {
        setsid();
        if (fork() != 0)
            _exit(0);
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd > 0) {
            dup2(null_fd, STDIN_FILENO);
            close(null_fd);
        }
        execv(path, args);
        _exit(127);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
}

}  // namespace

int upgrader_tool_check(const char *argv0, const char *argv1) {
    char version[ROM_VERSION_TEXT_SIZE];
    rom_version_text(g_upgrader_tool_version, version, sizeof version);
    if (access(UPGRADER_TOOL_PATH, F_OK) != 0)
        return -1;
    if (argv0 != nullptr && std::strcmp(argv0, UPGRADER_TOOL_PATH) == 0)
        return -1;
    if (std::strcmp(version, UPGRADER_VERSION) == 0)
        return -1;
    start_in_background(UPGRADER_TOOL_PATH, argv1);
    return 0;
}

int upgrade_run(int argc, char **argv, CBasicUI &ui) {
    // The run's working set, for the life of the process.
    static EnvTable env;
    static RomHeader header;
    static PartitionHeader partitions[MAX_PARTITIONS];
    static int32_t write_flags[MAX_PARTITIONS];

    // A. Preparation.
    std::memset(&env, 0, sizeof env);
    ipc_set_id(UPGRADER_IPC_ID);
    // Its outcome is not looked at.
    const int link_status = system(kRebootLinkCommand);
    (void)link_status;
    CloseWatchDog(kWatchdogPreparing);
    if (!copy_bins()) {
        log_error("copy_bins failed!\n");
        tear_down();
        return EXIT_COPY_BINS_FAILED;
    }

    const ArgRule mode = arg_rule(argc);
    if (mode == ArgRule::Usage) {
        log_info("\nusage: %s  or  %s rom_file\n", argv[0], argv[0]);
        tear_down();
        return EXIT_USAGE;
    }

    const int cfg_semid = semctrl_create(SEM_KEY_SAVE_FILE);
    if (cfg_semid < 0)
        log_error("SEM_KEY_SAVE_FILE get failed! Is save mode?\n");
    log_debug("cfg_semid:%x\n", static_cast<unsigned>(cfg_semid));

    if (mode == ArgRule::ArgError) {
        log_info("arg error please check!");
        return EXIT_ARG_ERROR;
    }
    const bool file_mode = mode == ArgRule::File;
    const char *image_path = file_mode ? argv[1] : nullptr;

    notify_all(UPGRADE_NOTICE_STOPPING);
    pause_seconds(kNoticePauseS);
    wait_config_save_lock(cfg_semid);

    if (kill_apps() != 0) {
        notify_all(UPGRADE_NOTICE_STOP_FAILED);
        return report_failure(ui, RUN_FAILED_KILL_APPS, 0);
    }
    log_error("############# kill all app ###############");
    pause_seconds(kAfterKillPauseS);

    if (ui.Init() < 0) {
        log_error("BasicUI init failed!\n");
        tear_down();
        return 0;
    }
    ui.PrintVersion();

    if (file_mode && access(image_path, F_OK) != 0) {
        log_error("/testQ47.rom isnot exist !\n");
        return report_failure(ui, RUN_FAILED_NO_IMAGE, 0);
    }
    CloseWatchDog(kWatchdogUiReady);

    Held held;
    if (take_process_lock(argv[0], held.process_lock) != 0)
        return 0;

    // B. The image.
    const uint8_t *image = nullptr;
    size_t image_size = 0;
    uint32_t state = 0;
    if (file_mode) {
        if (map_image_file(image_path, held.file) != 0) {
            release(held);
            return report_failure(ui, 0, state);
        }
        image = held.file.addr;
        image_size = held.file.size;
    } else {
        held.memory_semid = semctrl_create(SEM_KEY_MEMORY);
        if (held.memory_semid < 0)
            log_error("get memory_semid failed!\n");
        log_debug("wait lock memory_semid\n");
        (void)semctrl_lock(SEM_KEY_MEMORY);
        log_debug("locked memory_semid");
        ImageBuffer *buffer = shm_image_attach(&image_size);
        if (buffer == nullptr)
            return report_failure(ui, RUN_FAILED_NO_BUFFER, state);
        log_debug("mem_addr:0x%x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)));
        state = shm_image_get_state(buffer);
        if (state >= SHM_IMAGE_STATE_FAILED_MIN) {
            log_info("upgrader_state is failed\n");
            return report_failure(ui, RUN_FAILED_NO_IMAGE, state);
        }
        image = shm_image_data(buffer);
        log_debug("rom_addr:%x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(image)));
    }

    // C. Validation.
    std::memset(write_flags, 0, sizeof write_flags);
    const int checked = rom_header_check(image, image_size, env, header, partitions, write_flags);
    const bool same_version = checked == UPD_MSG_ROM_VERSION_SAME;
    if (checked < 0 && !same_version) {
        log_error("rom pack check failed! ID:%d\n", checked);
        notify_all(UPGRADE_NOTICE_REFUSED);
        pause_seconds(kNoticePauseS);
        release(held);
        return report_failure(ui, checked, state);
    }

    // D. Second stop and hand-off.
    notify_all(UPGRADE_NOTICE_STOPPING);
    pause_seconds(kNoticePauseS);
    wait_config_save_lock(cfg_semid);
    if (kill_apps() != 0) {
        notify_all(UPGRADE_NOTICE_STOP_FAILED);
        release(held);
        return report_failure(ui, RUN_FAILED_KILL_APPS, state);
    }
    if (upgrader_tool_check(argv[0], image_path) == 0) {
        log_debug("upgrader_tool_check /tmp/upgrader_tool exist\n");
        // The tool takes the same buffer lock.
        if (!file_mode)
            semctrl_unlock(SEM_KEY_MEMORY);
        return 0;
    }

    if (same_version) {
        for (int progress = 16; progress <= 96; progress += 10) {
            ui.SetUpgradingProgressBar(progress);
            pause_seconds(1);
        }
        ui.SetUpgradingProgressBar(kProgressDone);
    } else {
        // E. Writing.
        CloseWatchDog(kWatchdogWriting);
        ui.SetUpgradingProgressBar(kProgressBeforeWriting);
        UiProgress progress(ui);
        const int burned = burn_partitions(image, image_size, env, static_cast<int>(header.partition_num), partitions,
                                           write_flags, progress);
        if (burned < 0) {
            log_error("burn flash failed!\n");
            release(held);
            return report_failure(ui, 0, state);
        }
        ui.SetUpgradingProgressBar(kProgressDone);
        log_info("rom upgrader completed5!\n");
    }

    // F. Finish.
    (void)system_ex(kClearConfigCommand, kClearConfigTimeoutS, kClearConfigRetries);
    pause_seconds(kBeforeRebootPauseS);
    reboot_device();
    pause_seconds(kAfterRebootPauseS);
    CloseWatchDog(kWatchdogRebooting);
    return 0;
}
