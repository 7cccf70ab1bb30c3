// Past the 1024 links a device holds, every end tells the truth: three
// clients (many_links processes) ask one LAN device (zep_peer) for more links
// than it can hold. Every connect either opens a link that the device holds
// or fails soon with its code; the clients' open links are exactly the
// device's; every line of the device's log is clean text. Once over UDP
// (the device's tables fill), once over TCP with the device's descriptor
// limit at 1024 (its descriptors run out first, which it logs once).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/closed_network.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int k_clients = 3;
constexpr int k_links_each = 367; // 1101 in all
constexpr int k_start_ms = 10000;

std::string field(const std::string &line, int index) {
    size_t at = 0;
    for (int i = 0; i < index && at != std::string::npos; ++i) at = line.find(' ', at + 1);
    if (at == std::string::npos) return "";
    size_t from = index == 0 ? 0 : at + 1, to = line.find(' ', from);
    return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

int count_prefix(const std::vector<std::string> &lines, const std::string &prefix) {
    int n = 0;
    for (const auto &l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

// Whether text is well-formed UTF-8 without control characters (tabs aside).
bool clean_text(const std::string &text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned c = p[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
            ++i;
            continue;
        }
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (c < 0xC2 || c > 0xF4 || i + len > n) return false;
        for (size_t k = 1; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

struct Case {
    const char *name;
    int linktype;
    bool few_descriptors;
};

class LinkCapacity : public ::testing::TestWithParam<Case> {
  protected:
    void TearDown() override {
        for (auto &c : clients_)
            if (c->pid() > 0 && c->quit(5000) < 0) c->kill_now();
        if (dev_.pid() > 0 && dev_.quit(5000) < 0) dev_.kill_now();
        std::error_code ec;
        if (!logdir_.empty()) std::filesystem::remove_all(logdir_, ec);
    }
    // The device's lines go on coming (a bandwidth line a second per link):
    // they are read while the test waits for anything else, or the device
    // would block on its full output.
    void drain_device(int ms) { dev_.wait_for("\x01", ms); }
    int device_holds() {
        auto lines = dev_.lines();
        return count_prefix(lines, "ON_CONNECTED") - count_prefix(lines, "ON_CLOSED");
    }
    // The log's directory: beside the test, or where the checkout lives
    // under /tmp, in the home or shared-memory directory, since the library
    // empties a log whose directory path names /tmp past 500 KB.
    static std::string log_parent() {
        char cwd[4096];
        std::vector<std::string> candidates;
        if (getcwd(cwd, sizeof cwd)) candidates.emplace_back(cwd);
        if (const char *home = getenv("HOME")) candidates.emplace_back(home);
        candidates.emplace_back("/dev/shm");
        for (const auto &c : candidates)
            if (c.find("/tmp") == std::string::npos && access(c.c_str(), W_OK) == 0) return c;
        return "";
    }
    // A LAN device on a free port, its log where the library keeps it whole,
    // its descriptors limited when asked.
    int start_device(bool few_descriptors, std::string *why) {
        std::string parent = log_parent();
        if (parent.empty()) return 0;
        std::string tmpl = parent + "/zep-capacity-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) return 0;
        logdir_ = buf.data();
        std::vector<std::string> through;
        if (few_descriptors) through = {"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" \"$@\""};
        return lp::start_device(dev_, ZEP_PEER_PROGRAM, logdir_, 0, k_start_ms, why, through);
    }
    lp::PeerProcess dev_;
    std::vector<std::unique_ptr<lp::PeerProcess>> clients_;
    std::string logdir_;
};

TEST_P(LinkCapacity, EveryEndTellsTheTruth) {
    const Case &c = GetParam();
    std::string why;
    int port = start_device(c.few_descriptors, &why);
    ASSERT_NE(port, 0) << why;
    auto t0 = Clock::now();
    for (int i = 0; i < k_clients; ++i) {
        clients_.push_back(std::make_unique<lp::PeerProcess>());
        ASSERT_TRUE(clients_.back()->start(
            MANY_LINKS_PROGRAM, {std::to_string(port), std::to_string(k_links_each), std::to_string(c.linktype)}));
    }
    std::vector<std::string> opened(k_clients);
    auto deadline = Clock::now() + std::chrono::seconds(240);
    for (bool all = false; !all && Clock::now() < deadline;) {
        all = true;
        for (int i = 0; i < k_clients; ++i)
            if (opened[i].empty()) {
                opened[i] = clients_[i]->wait_for("OPENED ", 20);
                all = all && !opened[i].empty();
            }
        drain_device(20);
    }
    long took_s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count());
    int ok = 0, failed = 0;
    for (int i = 0; i < k_clients; ++i) {
        ASSERT_FALSE(opened[i].empty()) << "client " << i << " did not finish";
        ok += std::stoi(field(opened[i], 1));
        for (const auto &l : clients_[i]->lines()) {
            if (l.rfind("FAILED ", 0) != 0) continue;
            ++failed;
            int rt = std::stoi(field(l, 1));
            // No room on the device: its transport refused (-334), or took
            // the connection and let it go at once (-370); either before a
            // single connect deadline (5 s) could have passed.
            EXPECT_TRUE(rt == -334 || rt == -370) << l;
            EXPECT_LT(std::stol(field(l, 2)), 5000) << "a refusal, not a time-out: " << l;
        }
    }
    EXPECT_EQ(ok + failed, k_clients * k_links_each);
    EXPECT_LE(ok, 1024);
    EXPECT_GE(ok, c.few_descriptors ? 990 : 1024) << "what the device could hold, opened";

    // Every link a client counts open, the device holds, and no other. Its
    // lines for the last links may still be on their way.
    int open = 0;
    for (auto &cl : clients_) {
        cl->send("count");
        std::string r = cl->wait_for("OPEN ", 5000);
        ASSERT_FALSE(r.empty());
        open += std::stoi(field(r, 1));
    }
    EXPECT_EQ(open, ok) << "no link ended meanwhile";
    auto until = Clock::now() + std::chrono::seconds(5);
    while (device_holds() != open && Clock::now() < until) drain_device(20);
    EXPECT_EQ(device_holds(), open);

    for (auto &cl : clients_) {
        cl->send("quit");
        while (cl->wait_for("BYE", 20).empty() && Clock::now() < deadline) drain_device(20);
    }
    // The clients' closes reach the device, which lets go of every link.
    until = Clock::now() + std::chrono::seconds(30);
    while (device_holds() != 0 && Clock::now() < until) drain_device(20);
    EXPECT_EQ(device_holds(), 0);
    ASSERT_EQ(dev_.quit(10000), 0);
    std::ifstream in(logdir_ + "/VIDIR.log.txt");
    int lines = 0, unclean = 0, no_descriptors = 0;
    for (std::string l; std::getline(in, l); ++lines) {
        if (!clean_text(l) && unclean++ < 3) ADD_FAILURE() << "not clean text: " << l;
        no_descriptors +=
            l.find("accept:Too many open files (descriptor limit 1024): TCP peers are refused") != std::string::npos;
    }
    EXPECT_GT(lines, 1000);
    EXPECT_EQ(unclean, 0);
    EXPECT_EQ(no_descriptors, c.few_descriptors ? 1 : 0) << "the shortage is logged once, with its cause";
    RecordProperty("opened", ok);
    RecordProperty("seconds", static_cast<int>(took_s));
    printf("%s: %d of %d opened, %d refused, %ld s\n", c.name, ok, k_clients * k_links_each, failed, took_s);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkCapacity,
                         ::testing::Values(Case{"Udp", 1, false}, Case{"TcpOutOfDescriptors", 2, true}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
