// The sandbox as a test program sees it from inside.
#include "tools/sandbox/sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "tests/harness/harness.h"

namespace {

// Mount point -> filesystem type, from this process's mount table.
std::map<std::string, std::string> mounts() {
    std::map<std::string, std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, devno, root, point, word;
        f >> id >> parent >> devno >> root >> point;
        while (f >> word && word != "-") {}
        std::string type;
        f >> type;
        out[point] = type;
    }
    return out;
}

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    return names;
}

std::string ns(const char *kind) {
    char buf[128];
    ssize_t n = readlink((std::string("/proc/self/ns/") + kind).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TEST(Sandbox, FreshTmpfsOverDevicePaths) {
    auto m = mounts();
    for (const char *dir : {"/", "/tmp", "/app", "/data", "/config", "/var", "/run", "/dev", "/dev/shm"}) {
        SCOPED_TRACE(dir);
        ASSERT_EQ(m.count(dir), 1u);
        EXPECT_EQ(m[dir], "tmpfs");
    }
    EXPECT_EQ(m["/proc"], "proc");
    EXPECT_EQ(m["/dev/pts"], "devpts");
    for (const char *dir : {"/app", "/data", "/config", "/var", "/run"})
        EXPECT_THAT(entries(dir), testing::IsEmpty()) << dir;
    // The sandbox's root holds only what the harness put there.
    EXPECT_EQ(access("/srv", F_OK), -1);
    EXPECT_EQ(access("/dev/log", F_OK), -1);
}

TEST(Sandbox, HostFilesAreReadOnly) {
    EXPECT_EQ(access("/bin/sh", X_OK), 0);
    int fd = open("/etc/harness-probe", O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EROFS);
    if (fd >= 0)
        close(fd);
}

TEST(Sandbox, DevicesAndTerminals) {
    int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
    fd = open("/dev/zero", O_RDONLY);
    ASSERT_GE(fd, 0);
    char c = 1;
    EXPECT_EQ(read(fd, &c, 1), 1);
    EXPECT_EQ(c, 0);
    close(fd);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << strerror(errno);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    close(master);
}

TEST(Sandbox, PrivatePidNamespace) {
    EXPECT_TRUE(sandbox::pid_namespace_verified());
    EXPECT_GT(getpid(), 1);  // 2, or 3 under qemu-user, whose helper thread takes a pid
    EXPECT_EQ(getppid(), 1);
    EXPECT_NE(ns("pid"), "pid:[4026531836]");
    EXPECT_NE(ns("pid"), sandbox::outside_namespace("pid"));
    EXPECT_FALSE(sandbox::outside_namespace("pid").empty());
}

TEST(Sandbox, PrivateIpcNetUtsMountNamespaces) {
    for (const char *kind : {"ipc", "net", "uts", "mnt"}) {
        SCOPED_TRACE(kind);
        EXPECT_FALSE(sandbox::outside_namespace(kind).empty());
        EXPECT_NE(ns(kind), sandbox::outside_namespace(kind));
    }
    char name[64] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_STREQ(name, "sandbox");
    EXPECT_THAT(entries("/sys/class/net"), testing::ElementsAre("lo"));
}

TEST(Sandbox, SysvIpcStartsEmpty) {
    // Only the header lines: nothing from the host is visible.
    for (const char *table : {"/proc/sysvipc/shm", "/proc/sysvipc/sem", "/proc/sysvipc/msg"}) {
        std::string text = harness::read_file(table);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << table << "\n" << text;
    }
    int id = shmget(0x1079B, 4096, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0) << strerror(errno);
    EXPECT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
}
