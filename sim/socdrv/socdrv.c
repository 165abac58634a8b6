// SPDX-License-Identifier: GPL-2.0
/*
 * Stand-in for the board's SoC driver on the simulated device.
 *
 * /proc/misc_ak0/hwid          the board identity line (module parameter hwid)
 * /proc/misc_ak0/mcu_ver       the MCU version number (module parameter mcu_ver)
 * /proc/misc_ak0/watchdog_time the watchdog time; every write is kept in
 *                              /proc/misc_ak0/watchdog_history
 * /dev/akmisc                  misc device; every ioctl is kept in
 *                              /proc/misc_ak0/backlight_history
 *
 * History lines carry CLOCK_MONOTONIC nanoseconds so that the rig can place
 * them on the same time line as the program it runs. hwid and mcu_ver can be
 * changed under /sys/module/socdrv/parameters/ (one line each), and writing 1 to its reset
 * clears both histories and the watchdog time, so one load serves many runs.
 */
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

/*
 * hwid and mcu_ver: texts of one line. A write keeps what comes before its
 * first newline, so "\n" (what the rig writes for an empty text) makes the
 * entry an empty line.
 */
#define TEXT_MAX 4096
static char hwid[TEXT_MAX] = "version=3";
static char mcu_ver[TEXT_MAX] = "0";

static int text_set(const char *value, const struct kernel_param *kp) {
    size_t len = strcspn(value, "\n");

    if (len >= TEXT_MAX)
        return -ENOSPC;
    memcpy(kp->arg, value, len);
    ((char *)kp->arg)[len] = '\0';
    return 0;
}

static int text_get(char *buffer, const struct kernel_param *kp) {
    return scnprintf(buffer, PAGE_SIZE, "%s\n", (const char *)kp->arg);
}

static const struct kernel_param_ops text_ops = {.set = text_set, .get = text_get};
module_param_cb(hwid, &text_ops, hwid, 0644);
MODULE_PARM_DESC(hwid, "text of /proc/misc_ak0/hwid (one line)");
module_param_cb(mcu_ver, &text_ops, mcu_ver, 0644);
MODULE_PARM_DESC(mcu_ver, "text of /proc/misc_ak0/mcu_ver (one line)");

#define HISTORY_MAX 512
#define WATCHDOG_TEXT_MAX 32

struct watchdog_write {
    u64 time_ns;
    int valid;
    int value;
    char text[WATCHDOG_TEXT_MAX];
};

struct misc_request {
    u64 time_ns;
    unsigned int cmd;
    int words_read; /* 32-bit words copied from the caller, 0 to 2 */
    u32 words[2];
    long result;
};

static DEFINE_MUTEX(history_lock);
static struct watchdog_write watchdog_log[HISTORY_MAX];
static unsigned int watchdog_count;
static unsigned int watchdog_dropped;
static int watchdog_value;
static struct misc_request misc_log[HISTORY_MAX];
static unsigned int misc_count;
static unsigned int misc_dropped;

/* _IOW('g', 4, int): the backlight request */
#define AKMISC_SET_BACKLIGHT 0x40046704u

static int reset_set(const char *value, const struct kernel_param *kp) {
    mutex_lock(&history_lock);
    watchdog_count = watchdog_dropped = misc_count = misc_dropped = 0;
    watchdog_value = 0;
    mutex_unlock(&history_lock);
    return 0;
}
static const struct kernel_param_ops reset_ops = {.set = reset_set};
module_param_cb(reset, &reset_ops, NULL, 0200);
MODULE_PARM_DESC(reset, "write 1 to clear the histories and the watchdog time");

static int hwid_show(struct seq_file *m, void *v) {
    kernel_param_lock(THIS_MODULE);
    seq_printf(m, "%s\n", hwid);
    kernel_param_unlock(THIS_MODULE);
    return 0;
}

static int mcu_ver_show(struct seq_file *m, void *v) {
    kernel_param_lock(THIS_MODULE);
    seq_printf(m, "%s\n", mcu_ver);
    kernel_param_unlock(THIS_MODULE);
    return 0;
}

static int watchdog_time_show(struct seq_file *m, void *v) {
    mutex_lock(&history_lock);
    seq_printf(m, "%d\n", watchdog_value);
    mutex_unlock(&history_lock);
    return 0;
}

static int watchdog_history_show(struct seq_file *m, void *v) {
    unsigned int i;

    mutex_lock(&history_lock);
    for (i = 0; i < watchdog_count; i++) {
        const struct watchdog_write *w = &watchdog_log[i];
        if (w->valid)
            seq_printf(m, "%llu %d\n", w->time_ns, w->value);
        else
            seq_printf(m, "%llu invalid %s\n", w->time_ns, w->text);
    }
    if (watchdog_dropped)
        seq_printf(m, "dropped %u\n", watchdog_dropped);
    mutex_unlock(&history_lock);
    return 0;
}

static int backlight_history_show(struct seq_file *m, void *v) {
    unsigned int i;

    mutex_lock(&history_lock);
    for (i = 0; i < misc_count; i++) {
        const struct misc_request *r = &misc_log[i];
        seq_printf(m, "%llu 0x%08x %d %u %u %ld\n", r->time_ns, r->cmd, r->words_read, r->words[0], r->words[1],
                   r->result);
    }
    if (misc_dropped)
        seq_printf(m, "dropped %u\n", misc_dropped);
    mutex_unlock(&history_lock);
    return 0;
}

static int hwid_open(struct inode *inode, struct file *file) { return single_open(file, hwid_show, NULL); }
static int mcu_ver_open(struct inode *inode, struct file *file) { return single_open(file, mcu_ver_show, NULL); }
static int watchdog_time_open(struct inode *inode, struct file *file) {
    return single_open(file, watchdog_time_show, NULL);
}
static int watchdog_history_open(struct inode *inode, struct file *file) {
    return single_open(file, watchdog_history_show, NULL);
}
static int backlight_history_open(struct inode *inode, struct file *file) {
    return single_open(file, backlight_history_show, NULL);
}

/* The shell writes "120\n"; anything that is no number is kept as text. */
static ssize_t watchdog_time_write(struct file *file, const char __user *buf, size_t count, loff_t *pos) {
    char text[WATCHDOG_TEXT_MAX];
    size_t len = min(count, sizeof(text) - 1);
    struct watchdog_write entry = {0};
    int value;

    if (copy_from_user(text, buf, len))
        return -EFAULT;
    text[len] = '\0';
    entry.time_ns = ktime_get_ns();
    entry.valid = kstrtoint(strim(text), 10, &value) == 0;
    entry.value = entry.valid ? value : 0;
    strscpy(entry.text, strim(text), sizeof(entry.text));

    mutex_lock(&history_lock);
    if (entry.valid)
        watchdog_value = value;
    if (watchdog_count < HISTORY_MAX)
        watchdog_log[watchdog_count++] = entry;
    else
        watchdog_dropped++;
    mutex_unlock(&history_lock);
    return count;
}

static long akmisc_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
    struct misc_request entry = {0};
    void __user *user = (void __user *)arg;

    entry.time_ns = ktime_get_ns();
    entry.cmd = cmd;
    if (cmd == AKMISC_SET_BACKLIGHT) {
        /* The caller hands two words (level, 0); a one-word caller is kept too. */
        if (copy_from_user(entry.words, user, sizeof(entry.words)) == 0)
            entry.words_read = 2;
        else if (copy_from_user(entry.words, user, sizeof(entry.words[0])) == 0)
            entry.words_read = 1;
        entry.result = entry.words_read ? 0 : -EFAULT;
    } else {
        entry.result = -ENOTTY;
    }

    mutex_lock(&history_lock);
    if (misc_count < HISTORY_MAX)
        misc_log[misc_count++] = entry;
    else
        misc_dropped++;
    mutex_unlock(&history_lock);
    return entry.result;
}

static const struct proc_ops hwid_ops = {
    .proc_open = hwid_open,
    .proc_read = seq_read,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};
static const struct proc_ops mcu_ver_ops = {
    .proc_open = mcu_ver_open,
    .proc_read = seq_read,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};
static const struct proc_ops watchdog_time_ops = {
    .proc_open = watchdog_time_open,
    .proc_read = seq_read,
    .proc_write = watchdog_time_write,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};
static const struct proc_ops watchdog_history_ops = {
    .proc_open = watchdog_history_open,
    .proc_read = seq_read,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};
static const struct proc_ops backlight_history_ops = {
    .proc_open = backlight_history_open,
    .proc_read = seq_read,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

static const struct file_operations akmisc_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = akmisc_ioctl,
    .compat_ioctl = akmisc_ioctl,
};

static struct miscdevice akmisc_device = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "akmisc",
    .fops = &akmisc_fops,
    .mode = 0666,
};

static struct proc_dir_entry *proc_dir;

static int __init socdrv_init(void) {
    int ret;

    proc_dir = proc_mkdir("misc_ak0", NULL);
    if (!proc_dir)
        return -ENOMEM;
    if (!proc_create("hwid", 0444, proc_dir, &hwid_ops) || !proc_create("mcu_ver", 0444, proc_dir, &mcu_ver_ops) ||
        !proc_create("watchdog_time", 0644, proc_dir, &watchdog_time_ops) ||
        !proc_create("watchdog_history", 0444, proc_dir, &watchdog_history_ops) ||
        !proc_create("backlight_history", 0444, proc_dir, &backlight_history_ops)) {
        proc_remove(proc_dir);
        return -ENOMEM;
    }
    ret = misc_register(&akmisc_device);
    if (ret) {
        proc_remove(proc_dir);
        return ret;
    }
    return 0;
}

static void __exit socdrv_exit(void) {
    misc_deregister(&akmisc_device);
    proc_remove(proc_dir);
}

module_init(socdrv_init);
module_exit(socdrv_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("SoC driver stand-in for the simulated device");
