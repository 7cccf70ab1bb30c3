// The NAT-type run: tests I, I(2), II, III and the hairpin test from two
// adjacent local ports, in cycles that end after five silent time-outs.
// Its lines on standard output are the system's own, kept to the letter
// (spelling included): tools and people read them.
#include <poll.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "zep/util/zep_nat_test.h"
#include "zep/util/zep_timer.h"

namespace {

constexpr uint32_t kBufSize = 2048;
constexpr uint64_t kSendPauseMs = 10;

// Every retransmission carries a fresh id; an answer counts only when it
// echoes one of them in full. A test is sent at most once per time-out and a
// run has at most ten time-outs, so sixteen slots never wrap in practice.
constexpr int kMaxSends = 16;

struct SentIds {
    uint8_t id[kMaxSends][16];
    int n = 0;

    void add(const uint8_t *tid) {
        std::memcpy(id[n % kMaxSends], tid, 16);
        ++n;
    }
    bool has(const uint8_t *tid) const {
        const int k = n < kMaxSends ? n : kMaxSends;
        for (int i = 0; i < k; ++i)
            if (std::memcmp(id[i], tid, 16) == 0) return true;
        return false;
    }
};

struct RunIds {
    SentIds i, ii, iii, i2, hairpin;

    SentIds *of(int test) {
        switch (test) {
        case STUN_TEST_I: return &i;
        case STUN_TEST_II: return &ii;
        case STUN_TEST_III: return &iii;
        case STUN_TEST_I2: return &i2;
        case STUN_TEST_HAIRPIN: return &hairpin;
        default: return nullptr;
        }
    }
};

// The message a test's answer must be. A server that refuses a change request
// answers with a Binding Error Response carrying the request's id; counting
// that as an answer would make every NAT look like a full cone. The hairpin
// test's "answer" is its own request, come back through the NAT.
uint16_t expectedType(int test) { return test == STUN_TEST_HAIRPIN ? STUN_BIND_REQUEST : STUN_BIND_RESPONSE; }

bool known(const StunAddr &a) { return a.addr != 0 && a.port != 0; }

void closeSocket(StunSocket fd) {
    if (fd != STUN_INVALID_SOCKET) ::close(fd);
}

StunNatResult classify(bool respTestI, bool isNat, bool mappedIpSame, bool respTestII, bool respTestIII) {
    if (!respTestI) return STUN_NAT_BLOCKED;
    if (!isNat) return respTestII ? STUN_NAT_OPEN : STUN_NAT_FIREWALL;
    if (!mappedIpSame) return STUN_NAT_SYMMETRIC;
    if (respTestII) return STUN_NAT_FULL_CONE;
    return respTestIII ? STUN_NAT_RESTRICTED : STUN_NAT_PORT_RESTRICTED;
}

} // namespace

int stunRandomPort(void) { return static_cast<int>((stunRand() | 0x4000u) & 0x7FFFu); }

bool stunSendTest(StunSocket fd, const StunAddr *dest, const StunAtrString *username, const StunAtrString *password,
                  int testNum, bool verbose, uint8_t *idOut) {
    assert(dest != nullptr && dest->addr != 0 && dest->port != 0);
    if (dest == nullptr || !known(*dest)) return false;

    bool changeIP = false;
    bool changePort = false;
    switch (testNum) {
    case STUN_TEST_I:
    case STUN_TEST_I2:
    case STUN_TEST_HAIRPIN:
    case STUN_TEST_V: break;
    case STUN_TEST_II:
    case STUN_TEST_IV: changeIP = true; break;
    case STUN_TEST_III: changePort = true; break;
    default: std::printf("err: test %u is unkown\n", static_cast<unsigned>(testNum)); return false;
    }

    StunMsg req;
    stunBuildBindRequest(&req, username, changePort, changeIP, static_cast<uint32_t>(testNum));
    char buf[kBufSize];
    const uint32_t len = stunEncodeMessage(&req, buf, sizeof buf, password, verbose);
    if (idOut != nullptr) std::memcpy(idOut, req.msgHdr.id, sizeof req.msgHdr.id);

    if (verbose) {
        const uint32_t a = dest->addr;
        std::printf("About to send msg of len %u to %u.%u.%u.%u:%u\n", len, (a >> 24) & 0xFFu, (a >> 16) & 0xFFu,
                    (a >> 8) & 0xFFu, a & 0xFFu, static_cast<unsigned>(dest->port));
    }

    // An unanswered test is simply sent again at the next time-out.
    (void)udpSendMessage(fd, buf, static_cast<int32_t>(len), dest->addr, dest->port, verbose);

    // Space the requests so that a NAT sees them one after another.
    const uint64_t sent = zep_mtimer_now();
    while (zep_mtimer_now() - sent <= kSendPauseMs) std::this_thread::yield();
    return true;
}

StunNatResult stunDetectNatType(const StunAddr *dest, bool verbose, bool *preservePort, bool *hairpin, int port,
                                StunAddr *sAddr) {
    if (dest == nullptr || !known(*dest)) return STUN_NAT_BAD_SERVER;
    if (hairpin != nullptr) *hairpin = false;

    if (port == 0) port = stunRandomPort();
    const uint32_t interfaceIp = sAddr != nullptr ? sAddr->addr : 0;

    const StunSocket myFd1 = udpOpenPort(static_cast<uint16_t>(port), interfaceIp, verbose);
    const StunSocket myFd2 = udpOpenPort(static_cast<uint16_t>(port + 1), interfaceIp, verbose);
    if (myFd1 == STUN_INVALID_SOCKET || myFd2 == STUN_INVALID_SOCKET) {
        std::printf("Some problem opening port/interface to send on\n");
        closeSocket(myFd1);
        closeSocket(myFd2);
        return STUN_NAT_FAILURE;
    }

    bool respTestI = false;
    bool respTestII = false;
    bool respTestIII = false;
    bool respTestI2 = false;
    bool respTestHairpin = false;
    bool respTestPreservePort = false;
    bool isNat = true;
    bool mappedIpSame = true;
    StunAddr testImappedAddr = {0, 0};
    StunAddr testIchangedAddr = {0, 0};
    StunAddr testI2dest = *dest;
    StunAddr testI2mappedAddr = {0, 0};
    int count = 0;
    StunAtrString username;
    StunAtrString password;
    std::memset(&username, 0, sizeof username);
    std::memset(&password, 0, sizeof password);
    RunIds ids;
    char msg[kBufSize];
    StunMsg resp;

    uint64_t runDeadline = 0;
    zep_mtimer(&runDeadline, STUN_NAT_RUN_LIMIT_MS);

    while (count < STUN_NAT_SILENT_CYCLES) {
        const int64_t left = static_cast<int64_t>(runDeadline - zep_mtimer_now());
        if (left <= 0) break;

        pollfd pfd[2] = {{myFd1, POLLIN, 0}, {myFd2, POLLIN, 0}};
        const int wait = count == 0 ? 0 : static_cast<int>(left < STUN_NAT_CYCLE_MS ? left : STUN_NAT_CYCLE_MS);
        const int e = ::poll(pfd, 2, wait);
        if (e < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            std::printf("Error %u %s in select\n", static_cast<unsigned>(err), std::strerror(err));
            closeSocket(myFd1);
            closeSocket(myFd2);
            return STUN_NAT_FAILURE;
        }

        if (e == 0) {
            ++count;
            auto send = [&](StunSocket fd, const StunAddr &to, int test) {
                uint8_t tid[16];
                if (stunSendTest(fd, &to, &username, &password, test, verbose, tid)) ids.of(test)->add(tid);
            };
            if (!respTestI) send(myFd1, *dest, STUN_TEST_I);
            if (respTestI && !respTestI2 && known(testI2dest)) send(myFd1, testI2dest, STUN_TEST_I2);
            if (!respTestII) send(myFd2, *dest, STUN_TEST_II);
            if (!respTestIII) send(myFd2, *dest, STUN_TEST_III);
            if (respTestI && !respTestHairpin && known(testImappedAddr))
                send(myFd1, testImappedAddr, STUN_TEST_HAIRPIN);
            continue;
        }

        if (verbose) std::printf("-----------------------------------------");
        for (const pollfd &p : pfd) {
            if ((p.revents & (POLLIN | POLLERR)) == 0) continue;
            int32_t msgLen = sizeof msg;
            StunAddr from = {0, 0};
            if (!udpGetMessage(p.fd, msg, &msgLen, &from.addr, &from.port, verbose)) continue;

            std::memset(&resp, 0, sizeof resp);
            // The verdict is not needed: what decoded before a failure is used.
            (void)stunParseMessage(msg, static_cast<uint32_t>(msgLen), &resp, verbose);
            if (verbose)
                std::printf("Received message of type %u id=%u\n", static_cast<unsigned>(resp.msgHdr.msgType),
                            static_cast<unsigned>(resp.msgHdr.id[0]));

            const int test = resp.msgHdr.id[0];
            SentIds *sent = ids.of(test);
            if (sent == nullptr || !sent->has(resp.msgHdr.id) || resp.msgHdr.msgType != expectedType(test)) continue;

            switch (test) {
            case STUN_TEST_I:
                if (!respTestI) {
                    testImappedAddr = resp.mappedAddress.ipv4;
                    testIchangedAddr = resp.changedAddress.ipv4;
                    respTestPreservePort = testImappedAddr.port == static_cast<uint16_t>(port);
                    if (preservePort != nullptr) *preservePort = respTestPreservePort;
                    testI2dest.addr = testIchangedAddr.addr;
                    if (sAddr != nullptr) *sAddr = testImappedAddr;
                    count = 0;
                }
                respTestI = true;
                break;
            case STUN_TEST_II: respTestII = true; break;
            case STUN_TEST_III: respTestIII = true; break;
            case STUN_TEST_I2:
                if (!respTestI2) {
                    testI2mappedAddr = resp.mappedAddress.ipv4;
                    mappedIpSame =
                        testI2mappedAddr.addr == testImappedAddr.addr && testI2mappedAddr.port == testImappedAddr.port;
                }
                respTestI2 = true;
                break;
            case STUN_TEST_HAIRPIN:
                if (hairpin != nullptr) *hairpin = true;
                respTestHairpin = true;
                break;
            default: break;
            }
        }
    }

    // Binding to the mapped address works only when it is one of this
    // host's own addresses, that is, when no NAT stands in between.
    const StunSocket s = udpOpenPort(0, testImappedAddr.addr, 0);
    if (s != STUN_INVALID_SOCKET) {
        isNat = false;
        closeSocket(s);
    }

    if (verbose) {
        std::printf("test I =  %d\n", respTestI);
        std::printf("test III = %d\n", respTestII);
        std::printf("test IIII = %d\n", respTestIII);
        std::printf("test I(2) = %d\n", respTestI2);
        std::printf("is nat  = %d\n", isNat);
        std::printf("mapped IP same = %d\n", mappedIpSame);
        std::printf("hairpin = %d\n", respTestHairpin);
        std::printf("preserver port = %d\n", respTestPreservePort);
    }

    closeSocket(myFd1);
    closeSocket(myFd2);

    return classify(respTestI, isNat, mappedIpSame, respTestII, respTestIII);
}
