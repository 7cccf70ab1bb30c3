// 2% of the UDP datagrams on a namespace's loopback are dropped by nftables:
// long checksummed streams over arq-UDP still arrive intact, in order, once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string capture(const std::string &cmd) {
    std::string out;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
    }
    return out;
}

// A namespace of this test alone, removed however the test ends.
class NetNs {
  public:
    NetNs() {
        static std::atomic<int> seq{0};
        name_ = "arqloss" + std::to_string(getpid()) + "_" + std::to_string(seq++);
        ok_ = sh("ip netns add " + name_) == 0;
    }
    ~NetNs() {
        if (ok_) sh("ip netns del " + name_);
    }
    bool ok() const { return ok_; }
    std::string exec(const std::string &cmd) const { return "ip netns exec " + name_ + " " + cmd; }

  private:
    std::string name_;
    bool ok_ = false;
};

TEST(ArqNetLoss, UdpStreamSurvivesTwoPercentLoss) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nftables";
    if (sh("command -v ip") != 0 || sh("command -v nft") != 0) GTEST_SKIP() << "ip or nft missing";
    NetNs ns;
    if (!ns.ok()) GTEST_SKIP() << "cannot create a network namespace here";
    ASSERT_EQ(sh(ns.exec("ip link set lo up")), 0);
    ASSERT_EQ(sh(ns.exec("nft add table inet arqloss")), 0);
    ASSERT_EQ(sh(ns.exec("nft 'add chain inet arqloss out { type filter hook output priority 0; "
                         "policy accept; }'")),
              0);
    ASSERT_EQ(sh(ns.exec("nft 'add rule inet arqloss out meta l4proto udp "
                         "numgen random mod 100 < 2 counter drop'")),
              0);
    std::string out = capture(ns.exec(std::string(ARQ_LOSS_STREAM) + " 6000; echo rc=$?"));
    std::printf("%s", out.c_str());
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    // The rule did drop datagrams: the stream really crossed a lossy path.
    std::string ruleset = capture(ns.exec("nft list ruleset"));
    size_t at = ruleset.find("packets ");
    ASSERT_NE(at, std::string::npos) << ruleset;
    EXPECT_GT(std::atol(ruleset.c_str() + at + 8), 100) << ruleset;
}

} // namespace
