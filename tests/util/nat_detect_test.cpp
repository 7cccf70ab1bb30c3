// The NAT-type run against the tests' own STUN server. On plain loopback the
// mapped address is always one of the host's own, which covers the rows of a
// host without NAT; the rows behind a NAT need a mapped address that is not
// the host's own and run inside a private network namespace (root only).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "tests/support/nat_fixture.h"
#include "tests/support/testkit.h"
#include "zep_build_config.h"

using namespace nattest;

namespace {

using Clock = std::chrono::steady_clock;

struct RunOutcome {
    StunNatResult result = 0;
    bool preservePort = false;
    bool hairpin = false;
    StunAddr mapped = {0, 0};
    uint16_t port = 0;
    int64_t ms = 0;
};

RunOutcome runAgainst(const StunFixture &srv) {
    RunOutcome r;
    r.port = freePortPair();
    EXPECT_NE(r.port, 0);
    const StunAddr dest = srv.server();
    const auto t0 = Clock::now();
    r.result = stunDetectNatType(&dest, false, &r.preservePort, &r.hairpin, r.port, &r.mapped);
    r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    return r;
}

struct Row {
    const char *name;
    FixtureConfig cfg;
    bool behindNat; // needs the namespace
    StunNatResult result;
    zep_nat_class_t nat;
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

FixtureConfig cfg(void (*f)(FixtureConfig &)) {
    FixtureConfig c;
    f(c);
    return c;
}

const Row kRows[] = {
    // Host without NAT: the mapped address binds.
    {"Open", FixtureConfig{}, false, STUN_NAT_OPEN, ZEP_NAT_FC},
    {"FirewallNoChangeIp", cfg([](FixtureConfig &c) { c.answerChangeIp = false; }), false, STUN_NAT_FIREWALL,
     ZEP_NAT_BLOCKED_OR_NOSERVER},
    {"OpenWithoutChangedAddress", cfg([](FixtureConfig &c) { c.withChangedAddress = false; }), false, STUN_NAT_OPEN,
     ZEP_NAT_FC},
    // A server that refuses change requests with a Binding Error Response
    // carrying the request's id: those are no answers.
    {"ErrorResponsesAreNoAnswersOpenHost", cfg([](FixtureConfig &c) { c.errorOnChange = true; }), false,
     STUN_NAT_FIREWALL, ZEP_NAT_BLOCKED_OR_NOSERVER},
    // Behind a NAT: the mapped address is not the host's own.
    {"FullCone", cfg([](FixtureConfig &c) { c.farMapped = true; }), true, STUN_NAT_FULL_CONE, ZEP_NAT_FC},
    {"Restricted", cfg([](FixtureConfig &c) {
         c.farMapped = true;
         c.answerChangeIp = false;
     }),
     true, STUN_NAT_RESTRICTED, ZEP_NAT_IR},
    {"PortRestricted", cfg([](FixtureConfig &c) {
         c.farMapped = true;
         c.answerChangeIp = false;
         c.answerChangePort = false;
     }),
     true, STUN_NAT_PORT_RESTRICTED, ZEP_NAT_PR},
    {"Symmetric", cfg([](FixtureConfig &c) {
         c.farMapped = true;
         c.symmetric = true;
     }),
     true, STUN_NAT_SYMMETRIC, ZEP_NAT_SYM},
    {"ErrorResponsesAreNoAnswersBehindNat", cfg([](FixtureConfig &c) {
         c.farMapped = true;
         c.errorOnChange = true;
     }),
     true, STUN_NAT_PORT_RESTRICTED, ZEP_NAT_PR},
};

class Classification : public testing::TestWithParam<Row> {};

TEST_P(Classification, ResultAndClass) {
    const Row &row = GetParam();
    std::unique_ptr<NetNs> ns;
    if (row.behindNat) {
        const std::string why = NetNs::unavailable();
        if (!why.empty()) GTEST_SKIP() << "needs a private network namespace: " << why;
        ns = std::make_unique<NetNs>();
        ASSERT_TRUE(ns->ok()) << "could not create or enter a network namespace";
    }
    {
        StunFixture srv(row.cfg);
        ASSERT_TRUE(srv.ok());
        const RunOutcome r = runAgainst(srv);
        EXPECT_EQ(r.result, row.result);
        EXPECT_EQ(stunNatClass(r.result), row.nat);
        EXPECT_LT(r.ms, 3000) << "an answering server ends the run by its cycles";

        if (row.cfg.withChangedAddress)
            EXPECT_GE(srv.requests(STUN_TEST_I2), 1);
        else
            EXPECT_EQ(srv.requests(STUN_TEST_I2), 0) << "test I(2) needs the changed address";
        if (row.behindNat) {
            EXPECT_EQ(r.mapped.addr, kFarMapped);
            EXPECT_FALSE(r.preservePort);
        } else {
            EXPECT_EQ(r.mapped.addr, kLo1);
            EXPECT_EQ(r.mapped.port, r.port);
            EXPECT_TRUE(r.preservePort);
            EXPECT_TRUE(r.hairpin) << "test 11 comes back to port P on loopback";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Classification, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

TEST(NatRun, SilentServerGetsTestsOneTwoThreeFiveTimesEach) {
    FixtureConfig c;
    c.silent = true;
    StunFixture srv(c);
    ASSERT_TRUE(srv.ok());
    const RunOutcome r = runAgainst(srv);
    EXPECT_EQ(r.result, STUN_NAT_BLOCKED);
    EXPECT_EQ(stunNatClass(r.result), ZEP_NAT_BLOCKED_OR_NOSERVER);
    EXPECT_FALSE(r.hairpin);

    // The requests of the last time-out may still be on their way.
    zep_test::wait_until([&] { return srv.totalRequests() >= 15; }, std::chrono::seconds(2));
    EXPECT_EQ(srv.requests(STUN_TEST_I), 5);
    EXPECT_EQ(srv.requests(STUN_TEST_II), 5);
    EXPECT_EQ(srv.requests(STUN_TEST_III), 5);
    EXPECT_EQ(srv.totalRequests(), 15);
    // First poll without waiting, then four waits of 150 ms, and pauses of
    // more than 10 ms after each of the fifteen requests.
    EXPECT_GE(r.ms, 4 * STUN_NAT_CYCLE_MS + 15 * 10);
    EXPECT_LT(r.ms, 2000);
}

TEST(NatRun, AnswersCountOnlyWithTheirWholeId) {
    // Before the real answer to test 1 come a look-alike with the same test
    // number but another id (and a wrong mapped port) and a 10-byte runt.
    FixtureConfig c;
    c.forgeFirst = true;
    StunFixture srv(c);
    ASSERT_TRUE(srv.ok());
    testing::internal::CaptureStdout();
    const RunOutcome r = runAgainst(srv);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(srv.forgedPort(), 0);
    EXPECT_NE(srv.forgedPort(), r.port);
    EXPECT_EQ(r.result, STUN_NAT_OPEN);
    EXPECT_EQ(r.mapped.port, r.port) << "the look-alike was taken for test 1's answer";
    EXPECT_TRUE(r.preservePort);
    EXPECT_TRUE(r.hairpin);
    EXPECT_NE(out.find("Bad message"), std::string::npos);
}

TEST(NatRun, StrayStreamIsCutByTheRunLimit) {
    // Datagrams every 20 ms keep every 150-ms wait from timing out.
    StunFixture srv(FixtureConfig{});
    ASSERT_TRUE(srv.ok());
    const uint16_t p = freePortPair();
    ASSERT_NE(p, 0);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const int fd = bindUdp(kLo1, 0);
        char junk[28] = {0x01, 0x01, 0x00, 0x08, 0x01}; // looks like an answer to test 1, id never sent
        const int maxSends = (STUN_NAT_RUN_LIMIT_MS + 3000) / 20;
        for (int i = 0; i < maxSends && !stop.load(); ++i) {
            junk[10] = static_cast<char>(i);
            for (uint16_t port : {p, static_cast<uint16_t>(p + 1)}) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(port);
                to.sin_addr.s_addr = htonl(kLo1);
                ::sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(fd);
    });
    const StunAddr dest = srv.server();
    bool pp = false, hp = false;
    StunAddr mapped = {0, 0};
    const auto t0 = Clock::now();
    const StunNatResult res = stunDetectNatType(&dest, false, &pp, &hp, p, &mapped);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    stop.store(true);
    flood.join();
    EXPECT_GE(ms, STUN_NAT_RUN_LIMIT_MS - 50);
    EXPECT_LT(ms, STUN_NAT_RUN_LIMIT_MS + 1000);
    EXPECT_EQ(res, STUN_NAT_OPEN) << "the answers that did arrive still classify";
    EXPECT_EQ(mapped.port, p);
}

TEST(NatRun, LocalPortInUseLeavesNothingOpen) {
    const StunAddr dest = {3478, kLo1}; // never contacted: the run stops before sending
    for (int held = 0; held < 2; ++held) {
        const uint16_t p = freePortPair();
        ASSERT_NE(p, 0);
        const int holder = bindUdp(0, static_cast<uint16_t>(p + held));
        ASSERT_GE(holder, 0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const StunNatResult r = stunDetectNatType(&dest, false, nullptr, nullptr, p, nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, STUN_NAT_FAILURE);
        EXPECT_EQ(stunNatClass(r), ZEP_NAT_BLOCKED_OR_NOSERVER);
        EXPECT_EQ(out, "Some problem opening port/interface to send on\n");
        EXPECT_NE(err.find("Port receiving UDP is in use"), std::string::npos);
        const int other = bindUdp(0, static_cast<uint16_t>(p + 1 - held));
        EXPECT_GE(other, 0) << "the port that did open was left open";
        ::close(other);
        ::close(holder);
    }
}

TEST(NatRun, NoServerAndUnknownTest) {
    const StunAddr zeroAddr = {3478, 0};
    const StunAddr zeroPort = {0, kLo1};
    bool hp = true;
    EXPECT_EQ(stunDetectNatType(nullptr, false, nullptr, nullptr, 0, nullptr), STUN_NAT_BAD_SERVER);
    EXPECT_EQ(stunDetectNatType(&zeroAddr, false, nullptr, &hp, 0, nullptr), STUN_NAT_BAD_SERVER);
    EXPECT_EQ(stunDetectNatType(&zeroPort, false, nullptr, nullptr, 0, nullptr), STUN_NAT_BAD_SERVER);
    EXPECT_EQ(stunNatClass(STUN_NAT_BAD_SERVER), ZEP_NAT_BLOCKED_OR_NOSERVER);

    const int fd = bindUdp(kLo1, 0);
    StunAtrString none;
    std::memset(&none, 0, sizeof none);
    const StunAddr dest = {9, kLo1};
    uint8_t id[16];
    testing::internal::CaptureStdout();
    EXPECT_FALSE(stunSendTest(fd, &dest, &none, &none, 7, false, id));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "err: test 7 is unkown\n");
    ::close(fd);

    for (int i = 0; i < 500; ++i) {
        const int p = stunRandomPort();
        ASSERT_GE(p, 16384);
        ASSERT_LE(p, 32767);
    }
    EXPECT_STREQ(stunNatTypeName(ZEP_NAT_PR), "PR");
    EXPECT_STREQ(stunNatTypeName(ZEP_NAT_SYM), "SYM");
    EXPECT_STREQ(stunNatTypeName(7), "BLOCKED_OR_NOSERVER");
}

struct HostCase {
    const char *text;
    bool ok;
    uint32_t addr;
    uint16_t port;
};

TEST(ServerText, ParseTable) {
    const std::string longPort = "127.0.0.1:" + std::string(600, '5');
    const HostCase cases[] = {
        {"127.0.0.1", true, kLo1, 3478},
        {"127.0.0.2:4000", true, kLo2, 4000},
        {"127.0.0.1:1024", true, kLo1, 1024},
        {"127.0.0.1:65534", true, kLo1, 65534},
        {"127.0.0.1:1023", false, 0, 0},
        {"127.0.0.1:65535", false, 0, 0},
        {"127.0.0.1:80", false, 0, 0},
        {"127.0.0.1:", false, 0, 0},         // an empty port reads as 0
        {"127.0.0.1:34x", true, kLo1, 3478}, // trailing text: default port
        {"127.0.0.1:abc", true, kLo1, 3478}, // no number: default port
        {":3478", false, 0, 0},
        {"", false, 0, 0},
        {"1abc", false, 0, 0},                // no dotted address
        {"localhost:5000", true, kLo1, 5000}, // from the hosts file
        {longPort.c_str(), false, 0, 0},
    };
    for (const auto &c : cases) {
        StunAddr a = {1, 2};
        const bool ok = stunParseServerAddr(c.text, &a);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a.addr, c.addr) << c.text;
            EXPECT_EQ(a.port, c.port) << c.text;
        } else {
            EXPECT_EQ(a.port, 65535) << c.text;
            EXPECT_EQ(a.addr, 2u) << c.text;
        }
    }

    testing::internal::CaptureStdout();
    EXPECT_EQ(stunGetNatType("127.0.0.1:80"), ZEP_NAT_BLOCKED_OR_NOSERVER);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "127.0.0.1:80 is not a valid host_ name\n");
    EXPECT_EQ(stunGetNatType(nullptr), ZEP_NAT_BLOCKED_OR_NOSERVER);
}

TEST(Trigger, HostChoiceAndMarkers) {
    EXPECT_STREQ(g_zep_stun_default_host, ZEP_STUN_HOST);
    EXPECT_EQ(link_nat_test(nullptr, 1), ZEP_NAT_BLOCKED_OR_NOSERVER);

    const zep_test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string m1 = dir.path() + "/first", m2 = dir.path() + "/second";
    const char *host = "127.0.0.1:4000";

    EXPECT_EQ(link_nat_test_host(nullptr, m1.c_str(), m2.c_str()), nullptr);
    EXPECT_STREQ(link_nat_test_host(host, m1.c_str(), m2.c_str()), host);
    EXPECT_STREQ(link_nat_test_host("", m1.c_str(), m2.c_str()), ZEP_STUN_HOST);
    for (const std::string &m : {m1, m2}) {
        const int fd = ::open(m.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_STREQ(link_nat_test_host(host, m1.c_str(), m2.c_str()), ZEP_STUN_HOST) << m;
        ::unlink(m.c_str());
    }
}

TEST(Trigger, RunsAgainstTheGivenHost) {
    if (::access(ZEP_NAT_MARKER_TMP, F_OK) == 0 || ::access(ZEP_NAT_MARKER_CWD, F_OK) == 0)
        GTEST_SKIP() << "a marker file exists here; the run would use the built-in STUN host";
    const std::unique_ptr<NetNs> ns = ownPorts();
    if (ns) { ASSERT_TRUE(ns->ok()) << "could not create or enter a network namespace"; }
    StunFixture srv(FixtureConfig{});
    ASSERT_TRUE(srv.ok());
    const std::string host = "127.0.0.1:" + std::to_string(srv.port());
    EXPECT_EQ(link_nat_test(host.c_str(), 1), ZEP_NAT_FC);
    EXPECT_GE(srv.requests(STUN_TEST_I), 1);
}

} // namespace
