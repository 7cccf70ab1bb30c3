// One link sent on from one thread while another thread closes it: this
// process is the client on the shared library, a zep_peer process the LAN
// device on loopback. Each round the sender keeps sending with its own copy
// of the link pointer until the close has returned and it has seen the link
// closed; no send may crash or return anything but the documented codes,
// and the device must have every frame whose send took it, then the close
// itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/closed_network.h"
#include "tests/support/peer_process.h"
#include "zep_link.h"

namespace {

constexpr int k_start_ms = 20000;
constexpr int k_rounds = 24;
constexpr int k_payload = 512;
// Sends before the close starts, and the bound of the whole send loop.
constexpr int k_sends_before_close = 16;
constexpr int k_send_limit = 200000;

struct Carrier {
    const char *name;
    int linktype;
};

// What one sender saw in one round.
struct SendTally {
    int taken = 0; // sends that returned len
    std::map<int32_t, int> results;
};

class SendCloseRace : public ::testing::TestWithParam<Carrier> {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        mkdir((dir_.path() + "/dev").c_str(), 0700);
        std::string why;
        port_ = lp::start_device(dev_, ZEP_PEER_PROGRAM, dir_.path() + "/dev", 0, k_start_ms, &why);
        ASSERT_NE(port_, 0) << why;
        dev_.send("tally");
        ASSERT_EQ(dev_.wait_for("TALLY", k_start_ms), "TALLY");
        ZEP_SetLog(6, nullptr);
        ASSERT_EQ(ZEP_GetLinkHdrSize(), 32);
        zep_peer_info_t info{};
        info.role = ZEP_ROLE_CLIENT;
        zep_link_cbs_t cbs{};
        h_ = ZEP_Init(nullptr, 0, &info, &cbs);
        ASSERT_NE(h_, nullptr);
        ASSERT_EQ(ZEP_SetLinkType(h_, GetParam().linktype), 0);
    }
    void TearDown() override {
        if (h_) { EXPECT_EQ(ZEP_Deinit(&h_), 0); }
        EXPECT_EQ(dev_.quit(20000), 0);
    }

    lp::TempDir dir_;
    lp::PeerProcess dev_;
    int port_ = 0;
    zep_link_core_t *h_ = nullptr;
};

TEST_P(SendCloseRace, ASendBesideACloseIsTakenOrRefusedAndNeverCrashes) {
    const std::string addr = "127.0.0.1:" + std::to_string(port_);
    std::map<int32_t, int> seen;
    for (int round = 0; round < k_rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        zep_link_t *link = ZEP_LINK_Create(h_, nullptr);
        ASSERT_NE(link, nullptr);
        ASSERT_EQ(ZEP_LINK_Connect(link, nullptr, addr.c_str(), 5000), 0);

        std::mutex mu;
        std::condition_variable cv;
        int sent = 0;
        std::atomic<bool> closed{false};
        SendTally tally;
        std::thread sender([&, shared = link] {
            std::vector<char> buf(32 + k_payload, static_cast<char>(round));
            // After the close has returned, a few sends more: each must find
            // the link closed.
            int after_close = 0;
            for (int i = 0; i < k_send_limit && after_close < 8; ++i) {
                bool was_closed = closed.load();
                int32_t rt = ZEP_LINK_Send(shared, buf.data() + 32, k_payload, 0);
                tally.results[rt]++;
                if (rt == k_payload) tally.taken++;
                if (was_closed) {
                    EXPECT_EQ(rt, -1) << "a send after the close returned";
                    after_close++;
                }
                if (rt == -10) std::this_thread::yield(); // a full queue: the close empties it
                if (i + 1 == k_sends_before_close) {
                    std::lock_guard<std::mutex> g(mu);
                    sent = i + 1;
                    cv.notify_all();
                }
            }
        });
        {
            std::unique_lock<std::mutex> g(mu);
            cv.wait(g, [&] { return sent >= k_sends_before_close; });
        }
        EXPECT_EQ(ZEP_LINK_Close(&link), 0);
        EXPECT_EQ(link, nullptr);
        closed = true;
        sender.join();

        // Every message taken goes out ahead of the close: a send either
        // comes first, the close waiting for it, or finds the close begun.
        std::string line = dev_.wait_for("ON_CLOSED", 10000);
        const std::string head = "ON_CLOSED -101 CloseByPeer frames=";
        ASSERT_EQ(line.rfind(head, 0), 0u) << line << "\n" << lp::lines_of(dev_);
        int frames = std::stoi(line.substr(head.size()));
        EXPECT_EQ(frames, tally.taken);
        for (auto &kv : tally.results) seen[kv.first] += kv.second;
    }
    // Taken (len), the link closed or not connected (-1), a full queue
    // (-10), the connection gone (-9): nothing else.
    for (auto &kv : seen)
        EXPECT_TRUE(kv.first == k_payload || kv.first == -1 || kv.first == -10 || kv.first == -9)
            << "result " << kv.first << " (" << kv.second << " times)";
    EXPECT_GT(seen[k_payload], 0);
    EXPECT_GT(seen[-1], 0);
}

INSTANTIATE_TEST_SUITE_P(Links, SendCloseRace, ::testing::Values(Carrier{"Tcp", 0}, Carrier{"Udp", 1}),
                         [](const ::testing::TestParamInfo<Carrier> &i) { return std::string(i.param.name); });

} // namespace
