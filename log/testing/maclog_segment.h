// Test helper: the Ethernet segment of the remote log inside the sandbox's
// own network namespace. A bridge br0 with one end of a veth pair enslaved
// to it, and a packet socket on the other end that sees the frames sent on
// br0 (and sends frames that reach br0).
#pragma once

#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/harness.h"

namespace maclog_test {

inline constexpr const char *kBridge = "br0";
inline constexpr const char *kPort = "mlv0";  // enslaved to br0
inline constexpr const char *kPeer = "mlv1";  // where the frames arrive
inline constexpr unsigned short kEtherType = 0xF123;

inline std::string sys_text(const std::string &path) {
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

// Creates the segment once per network namespace and waits until the bridge
// port forwards. An empty result means ready; otherwise what went wrong.
inline std::string make_segment() {
    if (if_nametoindex(kBridge) != 0) {
        return {};
    }
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "link", "add", kBridge, "type", "bridge"},
        {"ip", "link", "add", kPort, "type", "veth", "peer", "name", kPeer},
        {"ip", "link", "set", kPort, "master", kBridge},
        {"ip", "link", "set", kBridge, "up"},
        {"ip", "link", "set", kPort, "up"},
        {"ip", "link", "set", kPeer, "up"},
    };
    for (const auto &argv : commands) {
        harness::ProgramResult result = harness::run_program(argv, std::chrono::seconds(10));
        if (result.exit_code() != 0) {
            std::string text;
            for (const std::string &word : argv) {
                text += word + " ";
            }
            return text + "failed: " + result.output;
        }
    }
    const std::string port_state = std::string("/sys/class/net/") + kPort + "/brport/state";
    for (int i = 0; i < 500; ++i) {
        if (sys_text(port_state) == "3" && sys_text("/sys/class/net/" + std::string(kBridge) + "/operstate") == "up") {
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "br0 does not forward";
}

// A packet socket bound to one interface for the log EtherType.
class FrameTap {
public:
    explicit FrameTap(const char *ifname) {
        fd_ = socket(AF_PACKET, SOCK_RAW, 0);
        if (fd_ < 0) {
            return;
        }
        // Room for bursts of full frames, so that a test reads every frame sent.
        const int buffer_bytes = 4 << 20;
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0) {
            (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
        }
        struct sockaddr_ll address;
        memset(&address, 0, sizeof address);
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(kEtherType);
        address.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
        if (address.sll_ifindex == 0 || bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~FrameTap() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FrameTap(const FrameTap &) = delete;
    FrameTap &operator=(const FrameTap &) = delete;

    bool ok() const { return fd_ >= 0; }

    // The next whole frame, header included, or nothing within `timeout`.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        struct pollfd waiter = {fd_, POLLIN, 0};
        if (poll(&waiter, 1, static_cast<int>(timeout.count())) != 1) {
            return std::nullopt;
        }
        std::string frame(65536, '\0');
        ssize_t got = recv(fd_, frame.data(), frame.size(), MSG_TRUNC);
        if (got < 0) {
            return std::nullopt;
        }
        frame.resize(static_cast<size_t>(got));
        return frame;
    }

    bool send(const std::string &frame) {
        return ::send(fd_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
    }

private:
    int fd_ = -1;
};

// The 14-byte header of a frame to `destination` from `source`.
inline std::string frame_header(const std::string &destination, const std::string &source) {
    std::string header = destination + source;
    header += static_cast<char>(kEtherType >> 8);
    header += static_cast<char>(kEtherType & 0xFF);
    return header;
}

inline std::string mac(unsigned char a, unsigned char b, unsigned char c, unsigned char d, unsigned char e,
                       unsigned char f) {
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                       static_cast<char>(d), static_cast<char>(e), static_cast<char>(f)};
}

}  // namespace maclog_test
