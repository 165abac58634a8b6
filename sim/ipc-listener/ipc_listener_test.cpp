#include "sim/ipc-listener/ipc_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Closes its descriptor when the scope ends: declared after the listener, a
// peer is gone before the listener's stop waits for its thread.
struct Peer {
    int fd;
    ~Peer() {
        if (fd >= 0)
            close(fd);
    }
};

int connect_to(int id) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/var/ipc/%d", id);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the listener's thread saw, and a gate that holds it in the handler
// of the first frame, so that the frames sent meanwhile wait in the backlog.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;  // the thread waits at the gate
    bool open = true;
    std::vector<int> param2;
    std::vector<int> ids;
    std::vector<int> results;  // ipc_receive_connection's, in order

    IpcListener::Handlers handlers() {
        return {[this](IpcMessage *m, int id) {
                    std::unique_lock<std::mutex> lock(mutex);
                    param2.push_back(m->msg_len >= IPC_HEADER_SIZE ? m->param2 : -1);
                    ids.push_back(id);
                    holding = true;
                    changed.notify_all();
                    changed.wait(lock, [this] { return open; });
                    holding = false;
                },
                {},
                [this](int, int result) {
                    std::lock_guard<std::mutex> lock(mutex);
                    results.push_back(result);
                    changed.notify_all();
                }};
    }
    bool wait_holding() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [this] { return holding; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Opens the gate when the scope ends, so that a failing case never
    // leaves the thread held while the listener waits for it.
    struct Release {
        Seen &seen;
        ~Release() { seen.release(); }
    };
    bool wait_results(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return results.size() >= count; });
    }
};

// Listens on id 77 with `backlog`, holds the thread on a first frame (param2 0)
// and then sends frames 1..count to it; the number the backlog refused.
int burst_to_a_held_listener(IpcListener &listener, Seen &seen, int backlog, int count) {
    EXPECT_EQ(listener.listen({77}, backlog), 0) << listener.error();
    EXPECT_EQ(listener.start(seen.handlers()), 0) << listener.error();
    ipc_set_id(65);
    EXPECT_EQ(ipc_send(77, 1, 0, 0, nullptr, 0), 0);
    EXPECT_TRUE(seen.wait_holding());
    int refused = 0;
    for (int i = 1; i <= count; ++i)
        refused += ipc_send(77, 1, 0, i, nullptr, 0) != 0;
    return refused;
}

// Frames sent while the thread is held wait in the backlog. A stop after the
// backlog takes every one of them, in order; a stop now takes none.
TEST(IpcListener, AStopAfterTheBacklogTakesEveryFrameWaitingAStopNowNone) {
    struct Case {
        IpcListener::Stop how;
        bool all;
    };
    for (const Case &c : {Case{IpcListener::Stop::AfterBacklog, true}, Case{IpcListener::Stop::Now, false}}) {
        SCOPED_TRACE(c.all ? "after the backlog" : "now");
        constexpr int kFrames = 250;  // far beyond the library's 64
        Seen seen;
        seen.open = false;
        IpcListener listener;
        Seen::Release release{seen};
        ASSERT_EQ(burst_to_a_held_listener(listener, seen, 300, kFrames), 0);
        // The request is in before the thread goes on.
        listener.request_stop(c.how);
        seen.release();
        listener.stop(c.how);
        EXPECT_FALSE(listener.running());

        std::vector<int> expected{0};
        for (int i = 1; c.all && i <= kFrames; ++i)
            expected.push_back(i);
        EXPECT_EQ(seen.param2, expected);
    }
}

// The backlog given is the one the kernel keeps: with the library's 64 a
// burst to a held thread is refused in part, with 300 not at all.
TEST(IpcListener, TheBacklogGivenDecidesHowManyFramesMayWait) {
    for (int backlog : {IPC_LISTEN_BACKLOG, 300}) {
        SCOPED_TRACE(backlog);
        Seen seen;
        seen.open = false;
        IpcListener listener;
        Seen::Release release{seen};
        const int refused = burst_to_a_held_listener(listener, seen, backlog, 250);
        if (backlog == IPC_LISTEN_BACKLOG)
            EXPECT_GT(refused, 250 - backlog - 4);
        else
            EXPECT_EQ(refused, 0);
        seen.release();
        listener.stop(IpcListener::Stop::AfterBacklog);
        EXPECT_EQ(seen.param2.size(), static_cast<size_t>(251 - refused));
    }
}

// Each connection is offered to the claim first; the others are received by
// the library with the id they came on, good frames and bad ones alike.
TEST(IpcListener, ConnectionsGoToTheClaimOrTheReceiveWithTheirId) {
    Seen seen;
    IpcListener::Handlers handlers = seen.handlers();
    std::atomic<int> claimed{0};
    // A connection whose first byte is 'C' is the claim's.
    handlers.claim = [&](int conn, int) {
        char first = 0;
        if (recv(conn, &first, 1, MSG_PEEK) != 1 || first != 'C')
            return false;
        ++claimed;
        close(conn);
        return true;
    };
    IpcListener listener;
    ASSERT_EQ(listener.listen({3, 7}, 64), 0) << listener.error();
    ASSERT_EQ(listener.start(handlers), 0) << listener.error();
    ipc_set_id(65);
    ASSERT_EQ(ipc_send(3, 1, 0, 30, nullptr, 0), 0);
    ASSERT_TRUE(seen.wait_results(1));
    // A length word of 3: the library drops it.
    const int bad = connect_to(7);
    ASSERT_GE(bad, 0);
    const int32_t len = 3;
    ASSERT_EQ(write(bad, &len, sizeof len), 4);
    close(bad);
    ASSERT_TRUE(seen.wait_results(2));
    const int claim = connect_to(7);
    ASSERT_GE(claim, 0);
    ASSERT_EQ(write(claim, "C", 1), 1);
    close(claim);
    ASSERT_EQ(ipc_send(7, 1, 0, 70, nullptr, 0), 0);
    ASSERT_TRUE(seen.wait_results(3));
    listener.stop();

    EXPECT_EQ(claimed.load(), 1);
    EXPECT_EQ(seen.results, (std::vector<int>{0, -1, 0}));
    EXPECT_EQ(seen.ids, (std::vector<int>{3, 7}));
    EXPECT_EQ(seen.param2, (std::vector<int>{30, 70}));
}

// A peer that connects and sends nothing holds the thread only for the
// library's time-out; the next frame then arrives.
TEST(IpcListener, ASilentPeerIsDroppedInTime) {
    Seen seen;
    IpcListener listener;
    ASSERT_EQ(listener.listen({77}), 0) << listener.error();
    ASSERT_EQ(listener.start(seen.handlers()), 0) << listener.error();
    Peer silent{connect_to(77)};
    ASSERT_GE(silent.fd, 0);
    ipc_set_id(65);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(ipc_send(77, 1, 0, 5, nullptr, 0), 0);
    ASSERT_TRUE(seen.wait_results(2));
    const auto waited = std::chrono::steady_clock::now() - sent;
    listener.stop();
    EXPECT_EQ(seen.results, (std::vector<int>{-1, 0}));
    EXPECT_EQ(seen.param2, std::vector<int>{5});
    EXPECT_GE(waited, std::chrono::seconds(IPC_RECEIVE_TIMEOUT_S) - 100ms);
}

// A path that cannot be bound is named with the call and errno, and none of
// the ids listens then.
TEST(IpcListener, AFailingListenNamesTheCallAndListensOnNothing) {
    ASSERT_EQ(mkdir("/var/ipc", 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir("/var/ipc/78", 0755), 0);  // unlink leaves a directory
    IpcListener listener;
    EXPECT_EQ(listener.listen({77, 78}), -1);
    EXPECT_EQ(listener.error(), "bind(/var/ipc/78) failed: errno 98 (Address already in use)");
    EXPECT_EQ(connect_to(77), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(listener.start({[](IpcMessage *, int) {}, {}, {}}), -1);
    EXPECT_EQ(listener.error(), "start: nothing is listening");
    rmdir("/var/ipc/78");
}

}  // namespace
