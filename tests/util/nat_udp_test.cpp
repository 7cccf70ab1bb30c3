// UDP helpers of the NAT-type test, on loopback only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "zep/util/zep_nat_udp.h"

namespace {

constexpr uint32_t kLo = 0x7F000001;

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in local(int fd) {
    sockaddr_in a;
    socklen_t n = sizeof a;
    std::memset(&a, 0, sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    return a;
}

uint16_t portOf(int fd) { return ntohs(local(fd).sin_port); }

bool readable(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

struct Output {
    std::string out, err;
};

template <class F> Output captured(F f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Output o;
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

TEST(UdpOpenPort, BindsAnyForZeroAndTheLoopbackValue) {
    for (uint32_t iface : {0u, 0x0100007Fu}) {
        Fd s(udpOpenPort(0, iface, 0));
        ASSERT_GE(s.fd, 0);
        EXPECT_EQ(local(s.fd).sin_addr.s_addr, htonl(INADDR_ANY)) << std::hex << iface;
    }
    // 127.0.0.1 in host order is an ordinary interface address.
    Fd s(udpOpenPort(0, kLo, 0));
    ASSERT_GE(s.fd, 0);
    EXPECT_EQ(ntohl(local(s.fd).sin_addr.s_addr), kLo);
}

TEST(UdpOpenPort, FailuresAndTheirTexts) {
    Fd holder(udpOpenPort(0, 0, 0));
    ASSERT_GE(holder.fd, 0);
    const uint16_t taken = portOf(holder.fd);

    int fd = 0;
    Output o = captured([&] { fd = udpOpenPort(taken, 0, 0); });
    EXPECT_EQ(fd, STUN_INVALID_SOCKET);
    EXPECT_EQ(o.err, std::string("Port receiving UDP is in use: ") + std::strerror(EADDRINUSE) + "\n");
    EXPECT_EQ(o.out, "");

    // 192.0.2.1 is no address of this host: the bind fails, nothing is sent.
    o = captured([&] { fd = udpOpenPort(0, 0xC0000201, 0); });
    EXPECT_EQ(fd, STUN_INVALID_SOCKET);
    EXPECT_EQ(o.out + o.err, "");
    o = captured([&] { fd = udpOpenPort(0, 0xC0000201, 1); });
    EXPECT_EQ(fd, STUN_INVALID_SOCKET);
    EXPECT_EQ(o.out, "Binding to interface 0x010200c0\n");
    EXPECT_EQ(o.err, std::string("Cannot assign requested address: ") + std::strerror(EADDRNOTAVAIL) + "\n");

    // Verbose success names port and socket.
    o = captured([&] { fd = udpOpenPort(0, 0, 1); });
    Fd opened(fd);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(o.out, "Opened 0 with fd " + std::to_string(fd) + "\n");
}

TEST(UdpGetMessage, EmptyDatagramFailsOneByteArrivesWithItsSender) {
    Fd rx(udpOpenPort(0, kLo, 0));
    Fd tx(udpOpenPort(0, kLo, 0));
    ASSERT_GE(rx.fd, 0);
    ASSERT_GE(tx.fd, 0);
    const uint16_t rxPort = portOf(rx.fd);

    sockaddr_in to = local(rx.fd);
    ASSERT_EQ(::sendto(tx.fd, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ASSERT_TRUE(readable(rx.fd, 2000));
    char buf[64];
    int32_t len = sizeof buf;
    uint32_t ip = 0;
    uint16_t port = 0;
    bool ok = true;
    Output o = captured([&] { ok = udpGetMessage(rx.fd, buf, &len, &ip, &port, 0); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(o.out, "socket closed? zero len\n");

    ASSERT_TRUE(udpSendMessage(tx.fd, "z", 1, kLo, rxPort, 0));
    ASSERT_TRUE(readable(rx.fd, 2000));
    len = sizeof buf;
    o = captured([&] { ok = udpGetMessage(rx.fd, buf, &len, &ip, &port, 0); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(buf[0], 'z');
    EXPECT_EQ(ip, kLo);
    EXPECT_EQ(port, portOf(tx.fd));
    EXPECT_EQ(o.out + o.err, "");
}

TEST(UdpSendMessage, RefusedDestinationFailsSilently) {
    // A connected socket learns of the closed port from the ICMP answer and
    // reports it on a later send.
    Fd closed(udpOpenPort(0, kLo, 0));
    const uint16_t deadPort = portOf(closed.fd);
    ::close(closed.fd);
    closed.fd = -1;

    Fd s(udpOpenPort(0, kLo, 0));
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(deadPort);
    to.sin_addr.s_addr = htonl(kLo);
    ASSERT_EQ(::connect(s.fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);

    bool refused = false;
    Output o = captured([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (int i = 0; i < 200 && !refused && std::chrono::steady_clock::now() < deadline; ++i) {
            refused = !udpSendMessage(s.fd, "x", 1, 0, 0, 0);
            if (!refused) readable(s.fd, 5); // the error wakes poll as soon as it arrives
        }
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(o.out + o.err, "");
}

TEST(UdpSendMessage, CallerErrorsAndUnconnectedPlainSend) {
    Fd s(udpOpenPort(0, kLo, 0));
    ASSERT_GE(s.fd, 0);
    char buf[4] = {0};
    int32_t len = 0;
    uint32_t ip;
    uint16_t port;
    // Broken preconditions: false without touching the socket layer, silently.
    Output o = captured([&] {
        EXPECT_FALSE(udpSendMessage(s.fd, buf, 1, kLo, 0, 1));
        EXPECT_FALSE(udpSendMessage(s.fd, buf, 1, 0, 9, 1));
        EXPECT_FALSE(udpSendMessage(STUN_INVALID_SOCKET, buf, 1, kLo, 9, 1));
        EXPECT_FALSE(udpGetMessage(s.fd, buf, &len, &ip, &port, 0)); // buffer size 0
        len = 4;
        EXPECT_FALSE(udpGetMessage(STUN_INVALID_SOCKET, buf, &len, &ip, &port, 0));
        EXPECT_TRUE(udpInitNetwork());
    });
    EXPECT_EQ(o.out + o.err, "");

    // Port 0 and address 0 on a socket that was never connected.
    bool ok = true;
    o = captured([&] { ok = udpSendMessage(s.fd, buf, 1, 0, 0, 0); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(o.out, "err " + std::to_string(EDESTADDRREQ) + ", " + std::strerror(EDESTADDRREQ) + " in send\n");
}

} // namespace
