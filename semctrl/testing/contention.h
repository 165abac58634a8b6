// Test helpers for locks and shared memory contended by separate processes:
// a forked process that reports single bytes back through a pipe, and the
// value and waiters of a lock as the kernel sees them.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

namespace semctrl_testing {

// A forked process running `body`; it reports single bytes to the test
// through a pipe. Killed and reaped on destruction when still running.
class Child {
public:
    explicit Child(const std::function<void(int report_fd)> &body) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            body(fds[1]);
            _exit(0);
        }
        close(fds[1]);
        read_fd_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (read_fd_ >= 0)
            close(read_fd_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // The next byte the child reported, or -1 when none came in time.
    int next_report(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        pollfd pfd{read_fd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1)
            return -1;
        unsigned char byte;
        return read(read_fd_, &byte, 1) == 1 ? byte : -1;
    }
    // Kills the child and waits for it.
    void kill_now() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Exit status once it ended by itself.
    int wait_exit() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool started() const { return pid_ > 0 && read_fd_ >= 0; }

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
};

inline void report(int fd, unsigned char byte) { (void)!write(fd, &byte, 1); }

// Value of semaphore 0 of the set under `key`; -1 when there is no set.
inline int lock_value(key_t key) {
    int id = semget(key, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// Processes waiting in a decrement of the set's semaphore.
inline int lock_waiters(key_t key) {
    int id = semget(key, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETNCNT);
}

// Waits until `count` processes sleep in a decrement of the lock.
inline bool wait_for_lock_waiters(key_t key, int count) {
    for (int i = 0; i < 1000; ++i) {
        if (lock_waiters(key) == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace semctrl_testing
