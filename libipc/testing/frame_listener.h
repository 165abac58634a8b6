// For tests: a listener of its own on /var/ipc/<id>, independent of the
// library's one process-wide receiver, that keeps every frame it receives
// through ipc_receive_connection. Several may listen in one process.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libipc/ipc.h"

namespace ipc_testing {

struct Frame {
    int receiver_id = 0;
    std::vector<unsigned char> bytes;  // exactly msg_len bytes
    std::chrono::steady_clock::time_point at;
    std::chrono::system_clock::time_point wall;  // to compare with times other processes wrote

    int32_t word(int offset) const {
        int32_t v = 0;
        std::memcpy(&v, bytes.data() + offset, sizeof v);
        return v;
    }
    int32_t msg_len() const { return word(0); }
    int32_t code() const { return word(IPC_OFFSET_CODE); }
    int32_t sender_id() const { return word(IPC_OFFSET_SENDER_ID); }
    int32_t param1() const { return word(IPC_OFFSET_PARAM1); }
    int32_t param2() const { return word(IPC_OFFSET_PARAM2); }
    std::vector<unsigned char> payload() const {
        return bytes.size() > IPC_HEADER_SIZE ? std::vector<unsigned char>(bytes.begin() + IPC_HEADER_SIZE, bytes.end())
                                              : std::vector<unsigned char>{};
    }
};

class FrameListener {
public:
    explicit FrameListener(int id) : id_(id) {
        mkdir("/var/ipc", 0755);
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s%d", IPC_SOCKET_DIR, id);
        unlink(addr.sun_path);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0 ||
            pipe(stop_) != 0) {
            std::perror("FrameListener");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(registry_mutex());
            registry()[id] = this;
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~FrameListener() {
        if (thread_.joinable()) {
            char c = 0;
            (void)!write(stop_[1], &c, 1);
            thread_.join();
        }
        {
            std::lock_guard<std::mutex> lock(registry_mutex());
            registry().erase(id_);
        }
        for (int fd : {fd_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
    }
    FrameListener(const FrameListener &) = delete;
    FrameListener &operator=(const FrameListener &) = delete;

    bool listening() const { return thread_.joinable(); }

    // Waits until `count` frames have arrived or `timeout` passed; returns
    // every frame received so far.
    std::vector<Frame> wait_for(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
        return frames_;
    }
    // Connections handled, delivered or dropped, once every connection made
    // before this call has been handled: a marker connection of the
    // listener's own is queued behind them, and a listener accepts in the
    // order the connections were made, so when the marker is seen none of
    // the earlier ones is still waiting. -1 when the marker could not be made
    // or was not seen within `timeout`.
    int connections(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // Bound to an address of its own (autobind), unlike any sender of
        // frames: that is how the loop tells the marker apart.
        const int marker = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un own{};
        own.sun_family = AF_UNIX;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s%d", IPC_SOCKET_DIR, id_);
        std::unique_lock<std::mutex> lock(mutex_);
        const int seen = markers_;
        lock.unlock();
        if (marker < 0 || bind(marker, reinterpret_cast<sockaddr *>(&own), sizeof own.sun_family) != 0 ||
            connect(marker, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            if (marker >= 0)
                close(marker);
            return -1;
        }
        lock.lock();
        const bool came = arrived_.wait_for(lock, timeout, [&] { return markers_ > seen; });
        const int handled = connections_;
        lock.unlock();
        close(marker);
        return came ? handled : -1;
    }

private:
    static std::mutex &registry_mutex() {
        static std::mutex m;
        return m;
    }
    static std::map<int, FrameListener *> &registry() {
        static std::map<int, FrameListener *> r;
        return r;
    }
    static void on_frame(IpcMessage *message, int id) {
        std::lock_guard<std::mutex> lock(registry_mutex());
        auto it = registry().find(id);
        if (it == registry().end())
            return;
        FrameListener *self = it->second;
        Frame frame;
        frame.receiver_id = id;
        frame.at = std::chrono::steady_clock::now();
        frame.wall = std::chrono::system_clock::now();
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(message);
        frame.bytes.assign(bytes, bytes + message->msg_len);
        std::lock_guard<std::mutex> frames_lock(self->mutex_);
        self->frames_.push_back(std::move(frame));
        self->arrived_.notify_all();
    }
    void loop() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents != 0)
                return;
            int conn = accept(fd_, nullptr, nullptr);
            if (conn < 0)
                continue;
            if (is_marker(conn)) {
                close(conn);
                std::lock_guard<std::mutex> lock(mutex_);
                ++markers_;
                arrived_.notify_all();
                continue;
            }
            ipc_receive_connection(conn, on_frame, id_);
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
            arrived_.notify_all();
        }
    }

    // The peer of a marker has an address; senders of frames have none.
    static bool is_marker(int conn) {
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        return getpeername(conn, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && length > sizeof peer.sun_family;
    }

    int id_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Frame> frames_;
    int connections_ = 0;
    int markers_ = 0;
    std::thread thread_;
};

}  // namespace ipc_testing
