// The NAT-type run against a real classic STUN server: coturn, started here
// on 127.0.0.1 and 127.0.0.2 and killed by pid at the end. On loopback the
// host has no NAT, so the run finds "open" (class 0, "FC").
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/nat_fixture.h"

using namespace nattest;

namespace {

class CoturnRun : public testing::Test {
  protected:
    void SetUp() override {
        if (Coturn::binary().empty()) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
        // The probe program's run takes a random port pair.
        ns_ = ownPorts();
        if (ns_) { ASSERT_TRUE(ns_->ok()) << "could not create or enter a network namespace"; }
        std::string err;
        ASSERT_TRUE(server_.start(&err)) << err;
    }
    std::unique_ptr<NetNs> ns_; // left after coturn is gone
    Coturn server_;
};

TEST_F(CoturnRun, OpenOnLoopbackWithEveryTestAnswered) {
    const uint16_t p = freePortPair();
    ASSERT_NE(p, 0);
    const StunAddr dest = {server_.port(), kLo1};
    bool preservePort = false, hairpin = false;
    StunAddr mapped = {0, 0};
    testing::internal::CaptureStdout();
    const StunNatResult r = stunDetectNatType(&dest, true, &preservePort, &hairpin, p, &mapped);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(r, STUN_NAT_OPEN) << out;
    EXPECT_EQ(stunNatClass(r), ZEP_NAT_FC);
    EXPECT_EQ(mapped.addr, kLo1);
    EXPECT_EQ(mapped.port, p);
    EXPECT_TRUE(preservePort);
    EXPECT_TRUE(hairpin);
    // coturn answers with MAPPED-ADDRESS and CHANGED-ADDRESS, honours both
    // change flags, and answers test I(2) at its other address.
    EXPECT_NE(out.find("test I =  1\n"
                       "test III = 1\n"
                       "test IIII = 1\n"
                       "test I(2) = 1\n"
                       "is nat  = 0\n"
                       "mapped IP same = 1\n"
                       "hairpin = 1\n"
                       "preserver port = 1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ChangedAddress =  127.0.0.2:" + std::to_string(server_.port() + 1) + "\n"), std::string::npos);
}

TEST_F(CoturnRun, ProbeProgramReportsTheClass) {
    std::string out;
    const int status = runCapture({ZEP_NAT_PROBE_PATH, "127.0.0.1:" + std::to_string(server_.port())}, &out, 20000);
    EXPECT_EQ(status, 0) << out;
    ASSERT_FALSE(out.empty());
    if (out.back() == '\n') out.pop_back();
    const std::string last = out.substr(out.rfind('\n') + 1);
    EXPECT_EQ(last, "class 0 FC") << out;
}

TEST(NatProbe, NoServerAndUsage) {
    std::string out;
    // Port 80 fails the server-text check: nothing is sent anywhere.
    EXPECT_EQ(runCapture({ZEP_NAT_PROBE_PATH, "127.0.0.1:80"}, &out, 20000), 1);
    EXPECT_NE(out.find("class -1 BLOCKED_OR_NOSERVER\n"), std::string::npos) << out;
    out.clear();
    EXPECT_EQ(runCapture({ZEP_NAT_PROBE_PATH}, &out, 20000), 2);
}

} // namespace
