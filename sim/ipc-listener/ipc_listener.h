// A receiver of IPC frames for the stand-ins and the tests. It listens on
// /var/ipc/<id> for each of its ids with the backlog it is given, accepts on
// a thread of its own and hands each connection to the library's
// ipc_receive_connection, so every frame is read and checked by the same
// code as on the device. Unlike the library's receiver (one per process, its
// backlog fixed at 64), any number may run in one process, and a stop can
// wait until every connection already waiting has been taken: a sender
// counts a frame as sent once it is in the backlog.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libipc/ipc.h"

class IpcListener {
public:
    // A frame received on `id`: the block holds exactly msg_len bytes and is
    // valid during the call only.
    using FrameHandler = std::function<void(IpcMessage *message, int id)>;
    // Sees each accepted connection first; true when it has taken the
    // connection (and closed it), which is then not received.
    using ConnectionClaim = std::function<bool(int conn, int id)>;
    // After each connection received: 0 when its frame was delivered, -1
    // when it was dropped.
    using ReceiveDone = std::function<void(int id, int result)>;

    // Every one runs on the listener's thread; only `frame` is required.
    struct Handlers {
        FrameHandler frame;
        ConnectionClaim claim;
        ReceiveDone done;
    };

    enum class Stop {
        Now,           // after the connection being received, if any
        AfterBacklog,  // once no connection waits on any id, within DRAIN_LIMIT
    };
    // A stop that waits for the backlog ends after this long even while
    // senders keep connecting.
    static constexpr std::chrono::seconds DRAIN_LIMIT{5};

    IpcListener() = default;
    // Stops at once and closes the sockets. Their files stay, as the
    // library's do: a sender then finds the receiver gone ("Connection
    // refused").
    ~IpcListener();
    IpcListener(const IpcListener &) = delete;
    IpcListener &operator=(const IpcListener &) = delete;

    // Binds /var/ipc/<id> for each id (the directory made when missing, a
    // file left there replaced, open to every user) and listens with
    // `backlog`, which the kernel caps at net.core.somaxconn. 0; or -1 with
    // error() naming the call, the path and errno, and nothing listening.
    int listen(const std::vector<int> &ids, int backlog = IPC_LISTEN_BACKLOG);
    // Starts the thread; 0, or -1 with error() set. Once only.
    int start(Handlers handlers);
    // Tells the thread to end and returns; async-signal-safe. The first
    // request counts.
    void request_stop(Stop how);
    // request_stop, then waits for the thread. Safe to call more than once.
    void stop(Stop how = Stop::Now);
    bool running() const { return thread_.joinable(); }
    const std::string &error() const { return error_; }

private:
    void fail(const char *call, const std::string &what, int err);
    void close_all();
    void loop();
    void receive(int listen_fd, int id);

    std::vector<int> ids_;
    std::vector<int> fds_;
    int wake_[2] = {-1, -1};
    Handlers handlers_;
    std::thread thread_;
    std::string error_;
};
