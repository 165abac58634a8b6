// The remote log channels over the real kernel mechanisms inside the
// sandbox: raw Ethernet frames on a bridge of the sandbox's own network
// namespace, read back on the far end of a veth pair, and UDP datagrams on
// the loopback interface.
#include "log/maclog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "log/testing/maclog_segment.h"
#include "tests/harness/harness.h"

namespace {

using namespace std::chrono_literals;
using maclog_test::frame_header;
using maclog_test::FrameTap;
using maclog_test::kEtherType;
using maclog_test::mac;

// Addresses in the byte form found in a frame. kLocalText and kServerText below are the same two
// in the text form that open parses; the pairs must be changed together.
const std::string kLocal = mac(0x02, 0x11, 0x22, 0x33, 0x44, 0x55);
const std::string kServer = mac(0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE);
const std::string kBroadcast(6, '\xFF');
constexpr const char *kLocalText = "02:11:22:33:44:55";
constexpr const char *kServerText = "02:aa:bb:cc:dd:ee";

// Rebuilds the prefix the logger puts before each line, so that a test can compute the exact
// length and content of a frame. It must be called on the thread that logs, because it contains
// the thread id.
std::string line_prefix(int level) {
    return "upgrader pid" + std::to_string(getpid()) + ",tid" + std::to_string(gettid()) + ",l" +
           std::to_string(level) + ": ";
}

// Logger and both channels as at process start.
void reset_channels() {
    log_close();
    // Covers a sender still in the slot after log_close. It is freed before the slot is emptied,
    // which is fine here because nothing logs in between.
    if (log_remote() != nullptr) {
        maclog_sender_free(log_remote());
        log_set_remote(nullptr);
    }
    udplog_close_socket();
    // log_close leaves the UDP channel marked opened, with its address and port. Only this
    // assignment brings back the all-zero state that the tests expect at their start.
    g_udp_log_sender = UdpLogSender{};
}

// Base of the raw-Ethernet tests: a fresh network segment, a tap on the far end that reads the
// frames, and a logger at debug level. No sender is installed; each test opens the one it needs.
class MacLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first, so that nothing left in the process-wide slot by an earlier test is still
        // installed.
        reset_channels();
        ASSERT_EQ(maclog_test::make_segment(), "");
        // The tap can only be made after the segment, since it attaches to an interface that
        // make_segment provides. That is why it is a pointer and not a plain member.
        tap_ = std::make_unique<maclog_test::FrameTap>(maclog_test::kPeer);
        ASSERT_TRUE(tap_->ok());
        log_open("upgrader", LOG_LEVEL_DEBUG);
    }
    void TearDown() override { reset_channels(); }

    // True when no frame arrives within a short while.
    bool no_frame() { return !tap_->next(300ms).has_value(); }

    // As a member it is constructed before SetUp runs, so it is already there when log_open is
    // called.
    harness::SyslogReceiver syslog_;
    std::unique_ptr<FrameTap> tap_;  // once the segment exists
};

// A logged line goes out as one frame: header, the line, its NUL, all cut
// at 1400 payload bytes.
TEST_F(MacLogTest, LoggedLineBecomesOneFrame) {
    ASSERT_EQ(maclog_open(kEtherType, kLocalText, "br0", kServerText), 0);
    struct Case {
        size_t line_length;
        size_t frame_size;
    };
    // A line of 40 characters plus its NUL gives 41 payload bytes. At 1399 the NUL just fits, at
    // 1400 the NUL is cut off, and at 2000 text is cut too, so the last three frames all have 1414
    // bytes.
    const Case cases[] = {{40, 14 + 41}, {1399, 1414}, {1400, 1414}, {2000, 1414}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line_length);
        std::string line = line_prefix(LOG_LEVEL_INFO);
        // line_length includes the prefix. The subtraction is unsigned, so the prefix must not be
        // longer than the shortest case, 40 characters.
        const std::string body(c.line_length - line.size(), 'x');
        line += body;
        log_info("%s", body.c_str());
        std::optional<std::string> frame = tap_->next();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->size(), c.frame_size);
        // The expected payload is built with the NUL first and cut afterwards, the same order in
        // which the bytes are lost on the way out.
        std::string payload = (line + std::string(1, '\0')).substr(0, 1400);
        EXPECT_EQ(*frame, frame_header(kServer, kLocal) + payload);
    }
    // Every line went to syslog as well.
    EXPECT_EQ(syslog_.collect().size(), 4u);
}

TEST_F(MacLogTest, PrintfSendsTextWithoutNulPastThresholdAndSyslog) {
    // The logger now drops every level, so a frame seen below can only come from maclog_printf,
    // which does not consult the threshold.
    log_set_level(-1);  // nothing passes the threshold
    ASSERT_EQ(maclog_open(kEtherType, kLocalText, "br0", kServerText), 0);
    maclog_printf("%s", "abc");
    std::optional<std::string> frame = tap_->next();
    ASSERT_TRUE(frame);
    // 14 header bytes and 3 of text. A logged line would have one more, for the NUL.
    EXPECT_EQ(frame->size(), 17u);
    EXPECT_EQ(*frame, frame_header(kServer, kLocal) + "abc");

    // Cut twice: formatting stops at 4095 characters, and send keeps the first 1400 of them.
    maclog_printf("%s", std::string(5000, 'y').c_str());
    frame = tap_->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, frame_header(kServer, kLocal) + std::string(1400, 'y'));

    // The format "%s" is not empty, only its result is, so the call passes the check on the format
    // and sends a frame.
    maclog_printf("%s", "");  // empty text: a bare header
    frame = tap_->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 14u);

    const char *empty = "";
    maclog_printf(nullptr);
    maclog_printf(empty);
    // Held back by the threshold, so it must show up neither on the wire nor in syslog.
    log_error("not sent");
    EXPECT_TRUE(no_frame());
    EXPECT_TRUE(syslog_.collect().empty());
}

TEST_F(MacLogTest, PrintfWithoutSenderDoesNothing) {
    // No open has been made, so the slot is empty and the call must return before it formats
    // anything.
    maclog_printf("%s", "abc");
    EXPECT_EQ(log_remote(), nullptr);
    EXPECT_TRUE(no_frame());
}

TEST_F(MacLogTest, BroadcastOpenSendsToAllOnes) {
    ASSERT_EQ(maclog_open_broadcast(kEtherType, kLocalText, "br0"), 0);
    maclog_printf("hi");
    std::optional<std::string> frame = tap_->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, frame_header(kBroadcast, kLocal) + "hi");
}

// An open that fails leaves the sender installed and refusing: lines still
// reach syslog, nothing reaches the wire, and a later open changes nothing.
TEST_F(MacLogTest, FailedOpenKeepsRefusingSenderInstalled) {
    // Each case spoils one argument of an otherwise valid open, which ties the failure to that
    // argument.
    struct Case {
        const char *what;
        const char *local;
        const char *ifname;
        const char *server;
    };
    const Case cases[] = {
        {"local MAC of five fields", "02:11:22:33:44", "br0", kServerText},
        {"server MAC of five fields", kLocalText, "br0", "02:aa:bb:cc:dd"},
        {"server MAC not hexadecimal", kLocalText, "br0", "zz:aa:bb:cc:dd:ee"},
        {"unknown interface", kLocalText, "nosuch0", kServerText},
        {"empty interface name", kLocalText, "", kServerText},
        {"null local MAC", nullptr, "br0", kServerText},
        {"null server MAC", kLocalText, "br0", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without a reset the refusing sender of the previous case would still be installed, and
        // the next maclog_open would return 0 without trying its arguments.
        reset_channels();
        // A receiver of its own for each case, so that "still logged" cannot be matched by a line
        // from an earlier one.
        harness::SyslogReceiver syslog;
        log_open("upgrader", LOG_LEVEL_DEBUG);
        EXPECT_EQ(maclog_open(kEtherType, c.local, c.ifname, c.server), -1);
        MacLogSender *sender = log_remote();
        ASSERT_NE(sender, nullptr);
        EXPECT_EQ(sender->state->opened, 0);
        // The table is complete although the open failed; send refuses because opened is still 0.
        EXPECT_EQ(sender->send(sender, "x", 1), -1);

        log_info("still logged");
        EXPECT_TRUE(syslog.wait_for("still logged", 5s));
        // These arguments are good, yet the result 0 only says that the slot is taken. The checks
        // below show that the same sender is there and still not open.
        EXPECT_EQ(maclog_open(kEtherType, kLocalText, "br0", kServerText), 0);
        EXPECT_EQ(maclog_open_broadcast(kEtherType, kLocalText, "br0"), 0);
        EXPECT_EQ(log_remote(), sender);
        EXPECT_EQ(sender->state->opened, 0);
        maclog_printf("x");
        EXPECT_TRUE(no_frame());
    }
}

TEST_F(MacLogTest, SecondOpenKeepsFirstChannel) {
    ASSERT_EQ(maclog_open(kEtherType, kLocalText, "br0", kServerText), 0);
    MacLogSender *sender = log_remote();
    // A different source address and the broadcast destination: had the second open taken effect,
    // either one would show in the header of the frame compared below.
    EXPECT_EQ(maclog_open_broadcast(kEtherType, "02:00:00:00:00:01", "br0"), 0);
    EXPECT_EQ(log_remote(), sender);
    maclog_printf("one");
    std::optional<std::string> frame = tap_->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, frame_header(kServer, kLocal) + "one");
}

TEST_F(MacLogTest, LogCloseFreesSenderAndAnotherCanBeInstalled) {
    ASSERT_EQ(maclog_open(kEtherType, kLocalText, "br0", kServerText), 0);
    // Closing the logger frees the sender through the sink, so the `sender` slot must read null
    // and a later maclog_printf must do nothing.
    log_close();
    EXPECT_EQ(log_remote(), nullptr);
    maclog_printf("after close");
    EXPECT_TRUE(no_frame());

    log_open("upgrader", LOG_LEVEL_DEBUG);
    // Succeeds only because log_close emptied the slot. The new destination, broadcast, proves
    // that the frame comes from the new sender.
    ASSERT_EQ(maclog_open_broadcast(kEtherType, kLocalText, "br0"), 0);
    maclog_printf("again");
    std::optional<std::string> frame = tap_->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, frame_header(kBroadcast, kLocal) + "again");
}

// The sockets of both channels are closed on exec: the shell commands the
// program runs and the tool it hands over to never inherit them.
TEST_F(MacLogTest, PacketSocketIsClosedOnExec) {
    ASSERT_EQ(maclog_open(kEtherType, kLocalText, "br0", kServerText), 0);
    ASSERT_NE(log_remote(), nullptr);
    // Read straight from the sender's state, as no operation gives out the descriptor.
    const int fd = log_remote()->state->fd;
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

// The sender's own operations, called through its table.
class SenderTest : public MacLogTest {
protected:
    void SetUp() override {
        MacLogTest::SetUp();
        // This sender is not put into the logger's slot, so log_close does not free it and the
        // fixture has to.
        sender_ = maclog_sender_new();
        ASSERT_NE(sender_, nullptr);
    }
    void TearDown() override {
        // Null is accepted here, which matters when SetUp ended before a sender was made.
        maclog_sender_free(sender_);
        MacLogTest::TearDown();
    }

    // A frame from the far end to br0's own address, so that the bridge
    // delivers it to br0.
    std::string bridge_mac() {
        // The kernel chooses or derives the bridge's address, so it is read at run time instead of
        // being written as a constant.
        std::string text = maclog_test::sys_text("/sys/class/net/br0/address");
        unsigned fields[6] = {};
        sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &fields[0], &fields[1], &fields[2], &fields[3], &fields[4],
               &fields[5]);
        std::string bytes;
        for (unsigned field : fields) {
            bytes += static_cast<char>(field);
        }
        return bytes;
    }

    MacLogSender *sender_ = nullptr;
};

TEST_F(SenderTest, RefusesUntilOpenAndOnBadArguments) {
    char buffer[16];
    // A new sender has all operations filled in but is not open, so the three that use the socket
    // must return -1 and must not block.
    EXPECT_EQ(sender_->send(sender_, "x", 1), -1);
    EXPECT_EQ(sender_->receive(sender_, buffer, sizeof buffer), -1);
    EXPECT_EQ(sender_->receive_echo(sender_, buffer, sizeof buffer), -1);
    // A null table is refused before anything is read from it.
    EXPECT_EQ(sender_->open(nullptr, kEtherType, kLocalText, "br0", kServerText), -1);
    EXPECT_EQ(sender_->open_broadcast(sender_, kEtherType, kLocalText, nullptr), -1);

    ASSERT_EQ(sender_->open(sender_, kEtherType, kLocalText, "br0", kServerText), 0);
    EXPECT_EQ(sender_->state->opened, 1);
    EXPECT_EQ(sender_->state->ethertype, kEtherType);
    // Open already: nothing changes, not even the destination.
    EXPECT_EQ(sender_->open_broadcast(sender_, kEtherType, kLocalText, "br0"), 0);
    // The sender is open from here on, so each -1 below is due to the bad argument alone. For the
    // receive calls it also means that they return before recv, which would wait.
    EXPECT_EQ(sender_->send(sender_, nullptr, 1), -1);
    EXPECT_EQ(sender_->send(sender_, "x", -1), -1);
    EXPECT_EQ(sender_->send(nullptr, "x", 1), -1);
    EXPECT_EQ(sender_->receive(sender_, nullptr, 1), -1);
    EXPECT_EQ(sender_->receive(sender_, buffer, -1), -1);
    EXPECT_EQ(sender_->receive_echo(sender_, nullptr, 1), -1);

    // 4 payload bytes and the 14-byte header, as the socket reports them. The frame read next
    // still has the server as its destination, so the broadcast open above changed nothing.
    EXPECT_EQ(sender_->send(sender_, "abcd", 4), 18);
    std::optional<std::string> frame = tap_->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, frame_header(kServer, kLocal) + "abcd");
    // The receive area carries the EtherType from open on.
    EXPECT_EQ(sender_->state->rx_frame[12], 0xF1);
    EXPECT_EQ(sender_->state->rx_frame[13], 0x23);
}

TEST_F(SenderTest, ReceiveCopiesPayloadWithinLength) {
    ASSERT_EQ(sender_->open(sender_, kEtherType, kLocalText, "br0", kServerText), 0);
    const std::string from = mac(0x02, 0x99, 0, 0, 0, 1);
    // Addressed to the bridge itself; the bridge then passes the frame up to br0, where the packet
    // socket is bound.
    ASSERT_TRUE(tap_->send(frame_header(bridge_mac(), from) + "payload"));
    char buffer[64] = {};
    EXPECT_EQ(sender_->receive(sender_, buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer, 7), "payload");

    ASSERT_TRUE(tap_->send(frame_header(bridge_mac(), from) + "second"));
    // The third character is a marker: only two bytes are allowed, so it must still be '.' after
    // the call.
    char small[3] = {'.', '.', '.'};
    EXPECT_EQ(sender_->receive(sender_, small, 2), 2);
    EXPECT_EQ(std::string(small, 3), "se.");

    // A frame longer than the receive area is cut to its 1400 payload bytes.
    ASSERT_TRUE(tap_->send(frame_header(bridge_mac(), from) + std::string(1500, 'L')));
    // Larger than any payload the sender can deliver, so the cut seen here comes from the receive
    // area and not from `length`. The 600 dots left over show that nothing was written past the
    // 1400 bytes.
    std::string large(2000, '.');
    EXPECT_EQ(sender_->receive(sender_, large.data(), static_cast<int>(large.size())), 1400);
    EXPECT_EQ(large, std::string(1400, 'L') + std::string(600, '.'));
    EXPECT_EQ(sender_->state->ethertype, kEtherType);
}

TEST_F(SenderTest, ReceiveEchoSendsFrameBackWithAddressesExchanged) {
    ASSERT_EQ(sender_->open(sender_, kEtherType, kLocalText, "br0", kServerText), 0);
    const std::string from = mac(0x02, 0x99, 0, 0, 0, 2);
    // Fetched once, as it serves both as the destination of the frames sent and as the source
    // expected in the echoes.
    const std::string to = bridge_mac();
    char buffer[8];
    ASSERT_TRUE(tap_->send(frame_header(to, from) + "ping"));
    EXPECT_EQ(sender_->receive_echo(sender_, buffer, sizeof buffer), 4);
    std::optional<std::string> echo = tap_->next();
    ASSERT_TRUE(echo);
    // The expected header has the two addresses in the opposite order to the frame that was sent;
    // the payload is unchanged.
    EXPECT_EQ(*echo, frame_header(from, to) + "ping");

    // At most `length` payload bytes are taken and echoed.
    ASSERT_TRUE(tap_->send(frame_header(to, from) + "longer text"));
    // The count returned is that of the shortened frame, and the echo carries just those two
    // bytes.
    EXPECT_EQ(sender_->receive_echo(sender_, buffer, 2), 2);
    echo = tap_->next();
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, frame_header(from, to) + "lo");
}

// Two threads sending at once: every frame holds the bytes of one call.
TEST_F(SenderTest, ConcurrentSendsNeverMix) {
    ASSERT_EQ(sender_->open(sender_, kEtherType, kLocalText, "br0", kServerText), 0);
    // A reader that waits for every frame, however slowly the writers start
    // (under emulation a thread can take over a second to begin).
    constexpr int kFrames = 100;
    // Only the reader thread touches this until it is joined, so it needs no lock.
    std::vector<std::string> frames;
    std::thread reader([&] {
        while (frames.size() < 2 * kFrames) {
            // Reading goes on while the writers run, so frames do not pile up in the tap. The
            // timeout ends the loop if a frame is lost, and the size check after the joins then
            // fails instead of the test hanging.
            std::optional<std::string> frame = tap_->next(10s);
            if (!frame) {
                break;
            }
            frames.push_back(*frame);
        }
    });
    auto writer = [this](char letter) {
        // A full payload of one letter makes the copy as long as possible and shows any mixture of
        // two calls as a second letter in the frame.
        const std::string payload(MACLOG_PAYLOAD_MAX, letter);
        for (int i = 0; i < kFrames; ++i) {
            sender_->send(sender_, payload.data(), static_cast<int>(payload.size()));
        }
    };
    std::thread first(writer, 'a');
    std::thread second(writer, 'b');
    first.join();
    second.join();
    // Must be joined before `frames` is examined, since the reader may still be adding to it when
    // both writers have finished.
    reader.join();
    ASSERT_EQ(frames.size(), static_cast<size_t>(2 * kFrames));
    std::set<char> letters;
    for (const std::string &frame : frames) {
        ASSERT_EQ(frame.size(), static_cast<size_t>(MACLOG_FRAME_SIZE));
        const std::string payload = frame.substr(MACLOG_HEADER_SIZE);
        // Compares the payload with its own first letter repeated, so a single byte from the other
        // thread fails the test.
        ASSERT_EQ(payload, std::string(payload.size(), payload[0]));
        letters.insert(payload[0]);
    }
    // Both letters must occur, otherwise the frames could all come from one writer and would say
    // nothing about two.
    EXPECT_EQ(letters, (std::set<char>{'a', 'b'}));
}

// A UDP receiver on 127.0.0.1 with a port of its own.
class UdpLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_channels();
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd_, 0);
        // The port is left at 0, so the kernel picks a free one; getsockname below reads it back
        // for the tests to send to.
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(getsockname(fd_, reinterpret_cast<struct sockaddr *>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    void TearDown() override {
        close(fd_);
        reset_channels();
    }

    // One datagram, or nothing when the timeout passes. poll does the waiting, because recv alone
    // would block for ever when a test expects silence.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 5s) {
        struct pollfd waiter = {fd_, POLLIN, 0};
        if (poll(&waiter, 1, static_cast<int>(timeout.count())) != 1) {
            return std::nullopt;
        }
        // Larger than any UDP datagram, so a received text is not cut and its size can be compared
        // exactly.
        std::string datagram(65536, '\0');
        ssize_t got = recv(fd_, datagram.data(), datagram.size(), 0);
        if (got < 0) {
            return std::nullopt;
        }
        datagram.resize(static_cast<size_t>(got));
        return datagram;
    }

    int fd_ = -1;
    int port_ = 0;
};

TEST_F(UdpLogTest, TextGoesOutWithItsNul) {
    ASSERT_EQ(udplog_open("127.0.0.1", port_), 0);
    udplog_printf("%s", "hi");
    std::optional<std::string> datagram = next();
    ASSERT_TRUE(datagram);
    // The explicit length keeps the NUL in the expected string; built from the literal alone it
    // would end after "hi".
    EXPECT_EQ(*datagram, std::string("hi\0", 3));

    EXPECT_EQ(udplog_send("abc"), 4);
    EXPECT_EQ(next(), std::string("abc\0", 4));

    // Formatting stops at 4095 characters.
    udplog_printf("%s", std::string(5000, 'z').c_str());
    datagram = next();
    ASSERT_TRUE(datagram);
    // Unlike a raw frame, the datagram is not cut at 1400: all 4095 formatted characters arrive,
    // followed by the NUL.
    EXPECT_EQ(*datagram, std::string(4095, 'z') + std::string(1, '\0'));

    EXPECT_EQ(udplog_send(nullptr), -1);
    const char *empty = "";
    udplog_printf(nullptr);
    udplog_printf(empty);
    EXPECT_FALSE(next(300ms));
}

TEST_F(UdpLogTest, OpenRefusesBadArgumentsAndOpensOnce) {
    struct Case {
        const char *address;
        int port;
    };
    // Address and port are spoiled in turn: a null address, ports just outside 1..65535 and a
    // negative one, and an address of 16 characters, one more than fits beside its NUL.
    const Case refused[] = {
        {nullptr, 5000}, {"127.0.0.1", 0}, {"127.0.0.1", -1}, {"127.0.0.1", 65536}, {"127.000.000.0001", 5000},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(udplog_open(c.address, c.port), -1);
        EXPECT_EQ(g_udp_log_sender.opened, 0);
    }
    // Nothing is sent while the channel is not open.
    EXPECT_EQ(udplog_send("x"), -1);
    udplog_printf("x");
    EXPECT_FALSE(next(300ms));

    ASSERT_EQ(udplog_open("127.0.0.1", port_), 0);
    // Returns 0 because a channel is open, but stores nothing: the address stays the first one and
    // the next text still reaches the test's own port.
    EXPECT_EQ(udplog_open("127.0.0.2", port_ + 1), 0);
    EXPECT_STREQ(g_udp_log_sender.address, "127.0.0.1");
    udplog_printf("once");
    EXPECT_EQ(next(), std::string("once\0", 5));
}

TEST_F(UdpLogTest, SocketIsClosedOnExec) {
    ASSERT_EQ(udplog_open("127.0.0.1", port_), 0);
    ASSERT_GE(g_udp_log_sender.sock, 0);
    EXPECT_NE(fcntl(g_udp_log_sender.sock, F_GETFD) & FD_CLOEXEC, 0);
}

// log_close closes the socket; the channel can then be opened again.
TEST_F(UdpLogTest, LogCloseClosesSocketAndOpenReopens) {
    log_open("upgrader", LOG_LEVEL_DEBUG);
    ASSERT_EQ(udplog_open("127.0.0.1", port_), 0);
    log_close();
    // After the close the two fields disagree on purpose: sock is -1 while opened remains 1.
    // Sending must therefore go by sock, as the two calls below confirm.
    EXPECT_EQ(g_udp_log_sender.sock, -1);
    EXPECT_EQ(g_udp_log_sender.opened, 1);
    udplog_printf("lost");
    EXPECT_EQ(udplog_send("lost"), -1);
    EXPECT_FALSE(next(300ms));

    // Opens a new socket although opened is still 1, because udplog_open also requires a valid
    // descriptor before it reports an open channel.
    ASSERT_EQ(udplog_open("127.0.0.1", port_), 0);
    EXPECT_GE(g_udp_log_sender.sock, 0);
    udplog_printf("back");
    EXPECT_EQ(next(), std::string("back\0", 5));
}

}  // namespace
