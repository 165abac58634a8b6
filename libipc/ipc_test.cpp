/*
 * Drives the IPC library over real sockets in one process, checking what crosses the wire and what
 * reaches the log. The sending tests point ipc_send at FrameListener objects and compare the
 * recorded frames; the receiving tests register keep_frame, which copies frames from the receive
 * thread into g_received, where the test thread polls for them. The library's id, listener and
 * stop flag are process-wide, so the fixture's TearDown resets them and each fixture test begins
 * with id 0. Error paths are told apart by their exact log line, since several share the result
 * -1.
 */
#include "libipc/ipc.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libipc/testing/frame_listener.h"
#include "log/logger.h"
#include "tests/harness/harness.h"

namespace {

using namespace std::chrono_literals;
using ipc_testing::Frame;
using ipc_testing::FrameListener;

// Lines of the given level whose text, after the logger's prefix, is exactly `text`.
int count_lines(const std::vector<harness::SyslogLine> &lines, int level, const std::string &text) {
    // The ident given to log_open must open the message, which keeps out lines from other sources.
    // The raw line has to end with the text, so a text logged with a trailing newline must be
    // passed with it.
    int n = 0;
    for (const auto &line : lines)
        if (line.level() == level && line.raw.ends_with(": " + text) && line.message.starts_with("ipc_test pid"))
            ++n;
    return n;
}

// Streamed into the expectations, so a failed count shows the whole captured log.
std::string dump(const std::vector<harness::SyslogLine> &lines) {
    std::string out;
    for (const auto &line : lines)
        out += "  <" + std::to_string(line.priority) + "> " + line.message + "\n";
    return out;
}

class IpcTest : public ::testing::Test {
protected:
    // The ident here is the prefix count_lines looks for. The member syslog_ is constructed before
    // SetUp runs, so the receiver already exists when the log is opened.
    void SetUp() override { log_open("ipc_test", 7); }
    void TearDown() override {
        // Comes first because it joins the receive thread and logs a line of its own: after it no
        // callback can run into the next test, and the log is still open. It works without a
        // receiver too, and then just clears the id.
        ipc_unregister();
        // ipc_unregister leaves the stop flag alone. Left at 1, it would make the next test's
        // receive thread leave its loop before the first wait.
        ipc_set_stop(0);
        log_close();
    }
    harness::SyslogReceiver syslog_;
};

// --- sending -----------------------------------------------------------------

struct SendCase {
    const char *name;
    // May be zero or negative; ipc_send then sends the bare header.
    int data_len;  // bytes offered
    bool null_data;
    // 20 plus data_len when there is data and a positive length, otherwise 20.
    int expected_len;  // msg_len on the wire
};

TEST_F(IpcTest, FramesArriveWithEveryFieldExact) {
    // The cases cover both ways to an empty payload, a null pointer and a length not above 0, then
    // the upper edge: 4095 + 20 = 4115 and 4096 + 20 = 4116, the largest frame.
    const SendCase cases[] = {
        {"no payload", 0, true, 20},       {"null data, length 10", 10, true, 20},
        {"data, length 0", 0, false, 20},  {"data, length -3", -3, false, 20},
        {"5 bytes", 5, false, 25},         {"4095 bytes", 4095, false, 4115},
        {"4096 bytes", 4096, false, 4116},
    };
    FrameListener ui(210);
    ASSERT_TRUE(ui.listening());
    ipc_set_id(65);
    std::vector<unsigned char> data(4096);
    // Neighbouring bytes differ, so a payload shifted by one or cut short would not compare equal.
    // The values wrap at 256: byte 36 is 253 and byte 37 is 260 - 256 = 4.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 1);
    int sent = 0;
    for (const SendCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Code and parameters change with the case, so a frame left from an earlier case cannot
        // pass for this one. The parameters also exercise negative values and the top of the
        // 32-bit range.
        const int code = 0x360000 + sent;
        ASSERT_EQ(ipc_send(210, code, -192 - sent, 0x7FFFFFFF - sent, c.null_data ? nullptr : data.data(), c.data_len),
                  0);
        // Raised before the checks, which therefore use sent - 1: the second case sends param1 =
        // -192 - 1 = -193 and then expects -192 - (2 - 1).
        ++sent;
        // The listener accumulates frames over the loop, so the wait is for the running total and
        // the newest frame is the last one.
        auto frames = ui.wait_for(sent);
        ASSERT_EQ(frames.size(), static_cast<size_t>(sent));
        const Frame &f = frames.back();
        EXPECT_EQ(f.bytes.size(), static_cast<size_t>(c.expected_len));
        EXPECT_EQ(f.msg_len(), c.expected_len);
        EXPECT_EQ(f.code(), code);
        EXPECT_EQ(f.sender_id(), 65);
        EXPECT_EQ(f.param1(), -192 - (sent - 1));
        EXPECT_EQ(f.param2(), 0x7FFFFFFF - (sent - 1));
        // The expected payload length is derived from the wire length, 25 - 20 = 5 bytes for the
        // 5-byte case and none for a bare header.
        std::vector<unsigned char> expected(data.begin(), data.begin() + (c.expected_len - IPC_HEADER_SIZE));
        EXPECT_EQ(f.payload(), expected);
    }
}

TEST_F(IpcTest, PayloadAboveTheMaximumIsRefusedWithResultOne) {
    FrameListener ui(210);
    // One byte over IPC_DATA_MAX.
    std::vector<unsigned char> data(4097, 0xAB);
    // Refused before the id is looked at.
    EXPECT_EQ(ipc_send(210, 1, 0, 0, data.data(), 4097), 1);
    ipc_set_id(65);
    EXPECT_EQ(ipc_send(210, 1, 0, 0, data.data(), 4097), 1);
    auto lines = syslog_.collect();
    EXPECT_EQ(count_lines(lines, LOG_LEVEL_ERROR, "data len 4097 is larger than 4096\n"), 2) << dump(lines);
    // The length check returns before a socket is created, so the listener sees no connection at
    // all.
    EXPECT_EQ(ui.connections(), 0);
}

TEST_F(IpcTest, SendWithoutAnIdFailsBeforeConnecting) {
    FrameListener ui(210);
    EXPECT_EQ(ipc_send(210, 1, 2, 3, nullptr, 0), -1);
    // ipc_set_id stores any value without complaint; the range check happens in ipc_send, which
    // accepts ids from 1 up.
    ipc_set_id(-4);
    EXPECT_EQ(ipc_send(210, 1, 2, 3, nullptr, 0), -1);
    auto lines = syslog_.collect();
    EXPECT_EQ(count_lines(lines, LOG_LEVEL_ERROR, "ipc_send g_ipc_data.id=0 < 1"), 1) << dump(lines);
    EXPECT_EQ(count_lines(lines, LOG_LEVEL_ERROR, "ipc_send g_ipc_data.id=-4 < 1"), 1) << dump(lines);
    EXPECT_EQ(ui.connections(), 0);
}

TEST_F(IpcTest, SendToAnIdNobodyListensOnFailsInConnect) {
    ipc_set_id(65);
    // Without a socket file connect reports a missing file, while a file that no socket listens on
    // any more gives a refused connection. The two log lines below tell these cases apart.
    EXPECT_EQ(ipc_send(42, 1, 0, 0, nullptr, 0), -1);
    // A socket file left by a receiver that is gone.
    { FrameListener gone(43); }
    EXPECT_EQ(ipc_send(43, 1, 0, 0, nullptr, 0), -1);
    auto lines = syslog_.collect();
    EXPECT_EQ(count_lines(lines, LOG_LEVEL_ERROR, "connect 42 failed: No such file or directory"), 1) << dump(lines);
    EXPECT_EQ(count_lines(lines, LOG_LEVEL_ERROR, "connect 43 failed: Connection refused"), 1) << dump(lines);
}

TEST_F(IpcTest, BroadcastReachesTheListenersAndLogsEachAbsentOne) {
    // Two ids inside the broadcast range 1 to 11, and 12, the first one past its end.
    FrameListener three(3), seven(7), outside(12);
    ipc_set_id(65);
    // The result is 0 although nine of the eleven sends fail; the failures show only in the log.
    EXPECT_EQ(ipc_broadcast(4, 2, 9, "ab", 2), 0);
    for (FrameListener *l : {&three, &seven}) {
        auto frames = l->wait_for(1);
        ASSERT_EQ(frames.size(), 1u);
        // 20 header bytes plus the 2 offered; the string's terminating zero is not sent.
        EXPECT_EQ(frames[0].msg_len(), 22);
        EXPECT_EQ(frames[0].code(), 4);
        EXPECT_EQ(frames[0].sender_id(), 65);
        EXPECT_EQ(frames[0].param1(), 2);
        EXPECT_EQ(frames[0].param2(), 9);
        EXPECT_EQ(frames[0].payload(), (std::vector<unsigned char>{'a', 'b'}));
    }
    EXPECT_EQ(three.connections(), 1);
    EXPECT_EQ(outside.connections(), 0);
    auto lines = syslog_.collect();
    std::vector<int> failed;
    for (const auto &line : lines) {
        int id = 0;
        // Skips the logger's prefix, so that the number parsed is the destination id and not some
        // other figure in the line.
        size_t at = line.message.find(": connect ");
        if (at != std::string::npos && std::sscanf(line.message.c_str() + at, ": connect %d failed", &id) == 1)
            failed.push_back(id);
    }
    // The ids appear in ascending order because the broadcast sends to one after the other: 1 to
    // 11 without 3 and 7.
    EXPECT_EQ(failed, (std::vector<int>{1, 2, 4, 5, 6, 8, 9, 10, 11})) << dump(lines);
}

// --- receiving ---------------------------------------------------------------

struct Received {
    // Guards both vectors: the receive thread appends to them while the test thread reads.
    std::mutex mutex;
    std::vector<std::vector<unsigned char>> frames;
    // Entry i belongs to frame i, as both are appended under one lock.
    std::vector<int> user_data;
};
// Global because the callback is a plain function pointer whose only context is an int, too little
// to carry a pointer to a local object.
Received g_received;

void keep_frame(IpcMessage *message, int user_data) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(message);
    std::lock_guard<std::mutex> lock(g_received.mutex);
    // Copies the bytes, since the block is freed once the callback returns. The count must come
    // from msg_len, not from sizeof(IpcMessage): the block of a short frame ends after msg_len
    // bytes.
    g_received.frames.emplace_back(bytes, bytes + message->msg_len);
    g_received.user_data.push_back(user_data);
}

size_t received_count() {
    std::lock_guard<std::mutex> lock(g_received.mutex);
    return g_received.frames.size();
}

// Returns once at least `count` frames are in, so a test that must rule out extra frames checks
// the exact count itself. The lock is taken anew for each look and released while sleeping, which
// lets the receive thread append.
bool wait_received(size_t count, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (received_count() < count) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A raw peer: connects to /var/ipc/<id>, writes `bytes`, then closes.
bool send_raw(int id, const std::vector<unsigned char> &bytes) {
    // A raw socket is needed because ipc_send writes only frames whose length word matches their
    // size.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/var/ipc/%d", id);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    // Everything goes out in one write, because the receiver makes one read for the length and one
    // for the rest and treats a short read as an error. With no bytes the peer just closes, and
    // the receiver reads 0.
    bool ok = bytes.empty() || write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
}

std::vector<unsigned char> frame_bytes(int32_t msg_len, size_t actual, unsigned char fill = 0x5A) {
    std::vector<unsigned char> b(actual, fill);
    // The announced length and the real size are independent, which is how the malformed frames
    // are made. With fewer than 4 bytes the length word itself is cut: frame_bytes(20, 3) holds
    // just its first three bytes.
    std::memcpy(b.data(), &msg_len, std::min(actual, sizeof msg_len));
    return b;
}

class IpcReceiverTest : public IpcTest {
protected:
    void SetUp() override {
        IpcTest::SetUp();
        // g_received outlives a single test, so leftovers would satisfy the next wait_received at
        // once. The previous TearDown has already joined its receive thread.
        std::lock_guard<std::mutex> lock(g_received.mutex);
        g_received.frames.clear();
        g_received.user_data.clear();
    }
};

TEST_F(IpcReceiverTest, RegisterListensOnItsIdAndDeliversFrames) {
    ipc_set_id(65);
    ASSERT_EQ(ipc_register(keep_frame, 1234), 0);
    struct stat st {};
    ASSERT_EQ(stat("/var/ipc/65", &st), 0);  // /var/ipc/ itself was created on the way
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // ipc_register sets the mode with chmod after bind, so the process's umask does not narrow it.
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    // The process's own id is a destination like any other.
    EXPECT_EQ(ipc_send(65, 0x360002, 30, 0, nullptr, 0), 0);
    EXPECT_EQ(ipc_send(65, 7, 1, 2, "xyz", 3), 0);
    ASSERT_TRUE(wait_received(2));
    {
        // Confined to this block, so the mutex is free before ipc_unregister joins the thread; a
        // callback waiting for the mutex would otherwise hold up the join for ever.
        std::lock_guard<std::mutex> lock(g_received.mutex);
        ASSERT_EQ(g_received.frames[0].size(), 20u);
        int32_t words[5];
        std::memcpy(words, g_received.frames[0].data(), sizeof words);
        EXPECT_EQ(words[0], 20);
        EXPECT_EQ(words[1], 0x360002);
        EXPECT_EQ(words[2], 65);
        EXPECT_EQ(words[3], 30);
        EXPECT_EQ(words[4], 0);
        EXPECT_EQ(g_received.frames[1].size(), 23u);
        EXPECT_EQ(std::string(g_received.frames[1].begin() + 20, g_received.frames[1].end()), "xyz");
        EXPECT_EQ(g_received.user_data, (std::vector<int>{1234, 1234}));
    }

    ipc_print_version();
    ASSERT_EQ(ipc_unregister(), 0);
    // The id is cleared, the socket file stays.
    EXPECT_EQ(ipc_send(65, 1, 0, 0, nullptr, 0), -1);
    // ipc_unregister closes the listener without unlinking its path; the next ipc_register on this
    // id removes the old file before it binds.
    EXPECT_EQ(stat("/var/ipc/65", &st), 0);

    auto lines = syslog_.collect();
    EXPECT_EQ(count_lines(lines, LOG_LEVEL_DEBUG, "ipc create thread sucess\n"), 1) << dump(lines);
    EXPECT_EQ(count_lines(lines, LOG_LEVEL_DEBUG, "leave thread\n"), 1) << dump(lines);
    EXPECT_EQ(count_lines(lines, LOG_LEVEL_ERROR, "ipc_send g_ipc_data.id=0 < 1"), 1) << dump(lines);
    // Stops at the date: the time that follows it in the line is the moment the library source was
    // compiled, which differs from this file's.
    std::string banner = std::string("Init libipc, Version 1.0.0.24, Build at ") + __DATE__;
    bool found = false, thread_line = false;
    for (const auto &line : lines) {
        found |= line.level() == LOG_LEVEL_INFO && line.message.find(banner) != std::string::npos;
        thread_line |= line.level() == LOG_LEVEL_DEBUG &&
                       line.message.find("This is ipc thread, thread id is ") != std::string::npos &&
                       line.message.find(", gettid()=") != std::string::npos;
    }
    EXPECT_TRUE(found) << dump(lines);
    EXPECT_TRUE(thread_line) << dump(lines);
}

TEST_F(IpcReceiverTest, RegisterWithoutAnIdFails) {
    EXPECT_EQ(ipc_register(keep_frame, 0), -1);
    auto lines = syslog_.collect();
    EXPECT_EQ(count_lines(lines, LOG_LEVEL_ERROR, "registe ipc failed"), 1) << dump(lines);
    struct stat st {};
    // The id is checked before anything is bound, so no socket file appears.
    EXPECT_NE(stat("/var/ipc/0", &st), 0);
}

TEST_F(IpcReceiverTest, SecondRegisterKeepsTheFirstReceiver) {
    ipc_set_id(66);
    ASSERT_EQ(ipc_register(keep_frame, 1), 0);
    ASSERT_EQ(ipc_register(keep_frame, 2), 0);
    EXPECT_EQ(ipc_send(66, 1, 0, 0, nullptr, 0), 0);
    ASSERT_TRUE(wait_received(1));
    std::lock_guard<std::mutex> lock(g_received.mutex);
    // The second call returned before storing its callback and user_data, so the frame still
    // carries the first call's 1.
    EXPECT_EQ(g_received.user_data, std::vector<int>{1});
}

struct BadFrame {
    const char *name;
    std::vector<unsigned char> bytes;
    const char *line;  // the error line that drops it
};

// Each bad connection is dropped with its line, and the receiver goes on:
// the good frame after it still arrives.
TEST_F(IpcReceiverTest, DropsBadConnectionsAndGoesOn) {
    // Lengths 7 and 4117 lie just outside the accepted 8 to 4116. Where the length passes but
    // bytes are missing, the line counts without the length word: 30 announced and 10 sent gives
    // 30 - 4 = 26 expected and 10 - 4 = 6 read.
    const BadFrame cases[] = {
        {"closed before any byte", {}, "read len failed: read_len = 0"},
        {"closed after 3 bytes of the length", frame_bytes(20, 3), "read len failed: read_len = 3"},
        {"length 7", frame_bytes(7, 20), "msg len failed: msg_len = 7"},
        {"length 4117", frame_bytes(4117, 4117), "msg len failed: msg_len = 4117"},
        {"negative length", frame_bytes(-20, 20), "msg len failed: msg_len = -20"},
        {"length 0", frame_bytes(0, 20), "msg len failed: msg_len = 0"},
        {"10 bytes of a 30-byte frame", frame_bytes(30, 10), "msg_len != read_len: msg_len = 26, read_len = 6"},
        {"4 bytes of a 20-byte frame", frame_bytes(20, 4), "msg_len != read_len: msg_len = 16, read_len = 0"},
    };
    ipc_set_id(65);
    ASSERT_EQ(ipc_register(keep_frame, 0), 0);
    size_t good = 0;
    for (const BadFrame &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(send_raw(65, c.bytes));
        auto line = syslog_.wait_for(c.line, 10s);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->level(), LOG_LEVEL_ERROR);
        EXPECT_TRUE(line->raw.ends_with(std::string(": ") + c.line)) << line->raw;
        // The code is 100 plus the number of good frames so far, which lets the final loop check
        // that they arrived in order with none lost.
        ASSERT_EQ(ipc_send(65, 100 + static_cast<int>(good), 0, 0, nullptr, 0), 0);
        ASSERT_TRUE(wait_received(++good));
    }
    std::lock_guard<std::mutex> lock(g_received.mutex);
    ASSERT_EQ(g_received.frames.size(), good);  // nothing of the bad ones reached the callback
    for (size_t i = 0; i < good; ++i) {
        int32_t code = 0;
        std::memcpy(&code, g_received.frames[i].data() + IPC_OFFSET_CODE, 4);
        EXPECT_EQ(code, 100 + static_cast<int>(i));
    }
}

TEST_F(IpcReceiverTest, AcceptsEveryLengthFrom8To4116) {
    ipc_set_id(65);
    ASSERT_EQ(ipc_register(keep_frame, 0), 0);
    // 8 is the shortest accepted frame, the length word and the code; 19 is one byte short of a
    // full header; 4116 is a full header with the largest payload.
    const int lengths[] = {8, 12, 19, 20, 21, 4115, 4116};
    for (int len : lengths)
        ASSERT_TRUE(send_raw(65, frame_bytes(len, static_cast<size_t>(len), static_cast<unsigned char>(len))));
    ASSERT_TRUE(wait_received(std::size(lengths)));
    std::lock_guard<std::mutex> lock(g_received.mutex);
    for (size_t i = 0; i < std::size(lengths); ++i) {
        ASSERT_EQ(g_received.frames[i].size(), static_cast<size_t>(lengths[i]));
        // The filler is the length cut to one byte, so 4115 becomes 19 and 4116 becomes 20. The
        // size check above separates these from the frames of 19 and 20 bytes.
        EXPECT_EQ(g_received.frames[i].back(), static_cast<unsigned char>(lengths[i]));
    }
}

// Bytes beyond the announced length are not read: the frame is what it says.
TEST_F(IpcReceiverTest, ReadsNoMoreThanTheAnnouncedLength) {
    ipc_set_id(65);
    ASSERT_EQ(ipc_register(keep_frame, 0), 0);
    // Announces 24 bytes but sends 60: the receiver takes 4 and then 20, and the other 36 are
    // discarded when it closes the connection.
    std::vector<unsigned char> bytes = frame_bytes(24, 60, 0x11);
    ASSERT_TRUE(send_raw(65, bytes));
    ASSERT_TRUE(wait_received(1));
    std::lock_guard<std::mutex> lock(g_received.mutex);
    EXPECT_EQ(g_received.frames[0], std::vector<unsigned char>(bytes.begin(), bytes.begin() + 24));
}

// Threads of this process under the name the receive thread gives itself.
int receive_threads() {
    // Identifies the thread by its kernel name, which at 14 characters fits the limit of 15 and is
    // not cut. The result is -1 when the task directory cannot be opened, which
    // wait_no_receive_thread does not take for "none left".
    int found = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string name;
        // A thread may end between the directory read and the open; getline then fails and the
        // entry counts as 0.
        found += std::getline(comm, name) && name == "IPCread_thread";
    }
    closedir(tasks);
    return found;
}

bool wait_no_receive_thread(std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (receive_threads() != 0) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_F(IpcReceiverTest, StopFlagEndsTheThreadAfterTheNextConnection) {
    ipc_set_id(65);
    ASSERT_EQ(ipc_register(keep_frame, 0), 0);
    ASSERT_EQ(ipc_send(65, 1, 0, 0, nullptr, 0), 0);
    ASSERT_TRUE(wait_received(1));
    EXPECT_EQ(receive_threads(), 1);
    // Setting the flag wakes nobody. The loop looks at it before each wait, so a thread already in
    // poll notices it only after another connection has come through.
    ipc_set_stop(1);
    EXPECT_EQ(ipc_get_stop(), 1);
    // The thread waits for a connection: this frame is still handled, then it ends by itself.
    ASSERT_EQ(ipc_send(65, 2, 0, 0, nullptr, 0), 0);
    ASSERT_TRUE(wait_received(2));
    ASSERT_TRUE(wait_no_receive_thread()) << "the thread goes on after the stop flag";
    // Queued in the listener's backlog with no thread left to receive it.
    ASSERT_EQ(ipc_send(65, 3, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(received_count(), 2u);
    // Reaps the ended thread.
    EXPECT_EQ(ipc_unregister(), 0);
    // Unregistering closes the listener without serving its backlog, so the third frame is
    // dropped.
    EXPECT_EQ(received_count(), 2u);
}

// A peer that connects and sends nothing neither holds ipc_unregister nor,
// past the receive time-out, the receiver.
TEST_F(IpcReceiverTest, SilentPeer) {
    ipc_set_id(65);
    ASSERT_EQ(ipc_register(keep_frame, 0), 0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/var/ipc/65");
    // The socket stays open without a write. Closing it would end the receiver's wait with a read
    // of 0 instead of the time-out.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(ipc_send(65, 9, 0, 0, nullptr, 0), 0);  // queued behind the silent one
    // After 5 silent seconds the receiver tries one read that does not wait, which gives the -1 in
    // this line. The extra 10 seconds are slack for a slow machine.
    auto line = syslog_.wait_for("read len failed: read_len = -1", std::chrono::seconds(IPC_RECEIVE_TIMEOUT_S + 10));
    ASSERT_TRUE(line);
    ASSERT_TRUE(wait_received(1));

    // Now one that stays silent while the receiver is unregistered: the
    // thread is woken wherever it waits, so the silent peer never reaches its
    // time-out, which would log the read failure a second time.
    int fd2 = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd2, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Gives the thread time to accept the connection and start waiting for its length word. The
    // pipe is watched there as well as at the listener, so the result does not hang on the exact
    // timing.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ipc_unregister(), 0);
    // The joined thread's task entry can outlive the join for a moment.
    EXPECT_TRUE(wait_no_receive_thread());
    auto lines = syslog_.collect();
    // The one line comes from the first peer; a receive ended by the wake-up returns without
    // logging.
    EXPECT_EQ(count_lines(lines, LOG_LEVEL_ERROR, "read len failed: read_len = -1"), 1) << dump(lines);
    // Both peers are closed only after the log is checked, as an earlier close would have ended
    // their silence.
    close(fd);
    close(fd2);
}

// ipc_receive_connection on its own, as the fuzz target drives it.
TEST_F(IpcReceiverTest, ReceiveConnectionOverASocketPair) {
    // End 0 plays the accepted connection and end 1 the peer. No id, listener or thread is
    // involved: the callback runs on the test's own thread, so g_received can be read below
    // without the lock.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::vector<unsigned char> bytes = frame_bytes(21, 21, 0x42);
    ASSERT_EQ(write(sv[1], bytes.data(), bytes.size()), 21);
    // Bytes already written stay readable after the peer closes.
    close(sv[1]);
    EXPECT_EQ(ipc_receive_connection(sv[0], keep_frame, 5), 0);
    ASSERT_EQ(received_count(), 1u);
    EXPECT_EQ(g_received.frames[0], bytes);
    // The connection was closed.
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Announces the largest frame but supplies 100 bytes: 4116 - 4 = 4112 are expected and 100 - 4
    // = 96 arrive, so the callback is not called.
    bytes = frame_bytes(4116, 100);
    ASSERT_EQ(write(sv[1], bytes.data(), bytes.size()), 100);
    close(sv[1]);
    EXPECT_EQ(ipc_receive_connection(sv[0], keep_frame, 5), -1);
    EXPECT_EQ(received_count(), 1u);
    EXPECT_TRUE(syslog_.wait_for("msg_len != read_len: msg_len = 4112, read_len = 96", 5s));
}

// A caller's own receive time-out on the connection applies.
TEST_F(IpcReceiverTest, ReceiveConnectionHonoursTheSocketsTimeout) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // 200 ms. It takes effect because ipc_receive_connection passes neither a wake-up descriptor
    // nor a time-out, which makes read_once a plain read.
    timeval timeout{0, 200 * 1000};
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
    ASSERT_EQ(write(sv[1], "\x14\0\0\0", 4), 4);  // the length word of a 20-byte frame, then silence
    EXPECT_EQ(ipc_receive_connection(sv[0], keep_frame, 0), -1);
    EXPECT_TRUE(syslog_.wait_for("msg_len != read_len: msg_len = 16, read_len = -1", 5s));
    EXPECT_EQ(received_count(), 0u);
    // Kept open until now, since a closed peer would make the second read return 0 at once instead
    // of -1 after the time-out.
    close(sv[1]);
}

TEST(IpcMessageField, ReadsOnlyWithinTheFrame) {
    // A 12-byte frame ends after sender_id. The last offset that fits is 12 - 4 = 8, so the fields
    // at 4 and 8 can be read and those at 12 and 16 cannot.
    unsigned char block[12] = {};
    int32_t len = 12, code = -91, sender = 65;
    std::memcpy(block, &len, 4);
    std::memcpy(block + 4, &code, 4);
    std::memcpy(block + 8, &sender, 4);
    const IpcMessage *m = reinterpret_cast<const IpcMessage *>(block);
    int32_t v = 1;
    EXPECT_TRUE(ipc_message_field(m, IPC_OFFSET_CODE, &v));
    EXPECT_EQ(v, -91);
    EXPECT_TRUE(ipc_message_field(m, IPC_OFFSET_SENDER_ID, &v));
    EXPECT_EQ(v, 65);
    // A known value to show that the refused reads below, including the one at a negative offset,
    // leave the output untouched.
    v = 1;
    EXPECT_FALSE(ipc_message_field(m, IPC_OFFSET_PARAM1, &v));
    EXPECT_FALSE(ipc_message_field(m, IPC_OFFSET_PARAM2, &v));
    EXPECT_FALSE(ipc_message_field(m, -4, &v));
    EXPECT_EQ(v, 1);
}

}  // namespace
