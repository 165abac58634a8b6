// For tests: a listener of its own on /var/ipc/<id> (sim/ipc-listener),
// independent of the library's one process-wide receiver, that keeps every
// frame it receives. Several may listen in one process.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libipc/ipc.h"
#include "sim/ipc-listener/ipc_listener.h"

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
        IpcListener::Handlers handlers{[this](IpcMessage *message, int receiver) { keep(message, receiver); },
                                       [this](int conn, int) { return take_marker(conn); },
                                       [this](int, int) { count_connection(); }};
        if (listener_.listen({id}) != 0 || listener_.start(std::move(handlers)) != 0)
            std::fprintf(stderr, "FrameListener(%d): %s\n", id, listener_.error().c_str());
    }
    // The thread ends before the frames it writes to are gone.
    ~FrameListener() { listener_.stop(); }
    FrameListener(const FrameListener &) = delete;
    FrameListener &operator=(const FrameListener &) = delete;

    bool listening() const { return listener_.running(); }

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
        // frames: that is how the listener tells the marker apart.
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
    void keep(IpcMessage *message, int receiver) {
        Frame frame;
        frame.receiver_id = receiver;
        frame.at = std::chrono::steady_clock::now();
        frame.wall = std::chrono::system_clock::now();
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(message);
        frame.bytes.assign(bytes, bytes + message->msg_len);
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(std::move(frame));
        arrived_.notify_all();
    }
    // The peer of a marker has an address; senders of frames have none.
    bool take_marker(int conn) {
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (getpeername(conn, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || length <= sizeof peer.sun_family)
            return false;
        close(conn);
        std::lock_guard<std::mutex> lock(mutex_);
        ++markers_;
        arrived_.notify_all();
        return true;
    }
    void count_connection() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
        arrived_.notify_all();
    }

    int id_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Frame> frames_;
    int connections_ = 0;
    int markers_ = 0;
    IpcListener listener_;  // last: its thread ends before the members above go
};

}  // namespace ipc_testing
