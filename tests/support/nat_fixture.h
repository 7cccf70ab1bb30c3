// Test helpers of the NAT-type tests: free port pairs, a small classic STUN
// server of the tests' own on loopback, a network namespace for the cases in
// which the mapped address must not be one of the host's own, a coturn
// instance, and running a program with its output captured.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zep/util/zep_nat_test.h"

namespace nattest {

constexpr uint32_t kLo1 = 0x7F000001; // 127.0.0.1
constexpr uint32_t kLo2 = 0x7F000002; // 127.0.0.2
// A documentation address, reported as the mapped address only inside a
// namespace whose one interface is loopback: nothing can leave through it.
constexpr uint32_t kFarMapped = 0xC6336407; // 198.51.100.7
constexpr uint16_t kFarPortFlip = 0x4000;   // mapped port = source port ^ this

// Bound UDP socket on ip:port (port 0 = any), or -1. Prints nothing.
int bindUdp(uint32_t ip, uint16_t port);
uint16_t boundPort(int fd);

// P with P and P + 1 free on the any-address, from the kernel's ephemeral
// range so that it never meets the NAT test's own random ports.
uint16_t freePortPair();

struct FixtureConfig {
    bool silent = false;            // no answers at all
    bool answerChangeIp = true;     // answer requests that ask for the other IP
    bool answerChangePort = true;   // answer requests that ask for the other port
    bool errorOnChange = false;     // refuse change requests with 0x0111 / 420
    bool withChangedAddress = true; // put CHANGED-ADDRESS into answers
    bool symmetric = false;         // another mapped port toward the other IP
    bool farMapped = false;         // report kFarMapped and another port as mapped address
    bool forgeFirst = false;        // precede test I's answer by a look-alike and a runt
};

// Listens on 127.0.0.1 and 127.0.0.2, each on port p and p + 1, and answers
// Binding Requests from the address and port their CHANGE-REQUEST asks for.
class StunFixture {
  public:
    explicit StunFixture(const FixtureConfig &cfg);
    ~StunFixture();
    StunFixture(const StunFixture &) = delete;
    StunFixture &operator=(const StunFixture &) = delete;

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    StunAddr server() const { return StunAddr{port_, kLo1}; }
    // Requests received, by the first transaction-id octet.
    int requests(int firstOctet) const { return counts_[firstOctet & 0xFF].load(); }
    int totalRequests() const;
    uint16_t forgedPort() const { return forgedPort_.load(); }

  private:
    void run();
    void handle(int idx, const char *buf, int len, uint32_t srcIp, uint16_t srcPort);
    void sendFrom(int idx, const char *buf, uint32_t len, uint32_t ip, uint16_t port);

    FixtureConfig cfg_;
    bool ok_ = false;
    uint16_t port_ = 0;
    int fds_[4] = {-1, -1, -1, -1}; // (lo1,p) (lo1,p+1) (lo2,p) (lo2,p+1)
    std::atomic<bool> running_{false};
    std::atomic<int> counts_[256];
    std::atomic<uint16_t> forgedPort_{0};
    std::thread thread_;
};

// A network namespace with loopback up, entered by the calling thread (and
// so by the threads it starts) and left and deleted again on destruction.
class NetNs {
  public:
    // Empty when namespaces can be used, else why not.
    static std::string unavailable();
    NetNs();
    ~NetNs();
    NetNs(const NetNs &) = delete;
    NetNs &operator=(const NetNs &) = delete;
    bool ok() const { return entered_; }

  private:
    std::string name_;
    bool created_ = false;
    bool entered_ = false;
    int home_ = -1;
};

// For a run on the NAT test's own random port pair (port 0): another test's
// run may hold that very pair at the time (every device that logs in runs
// one, for up to STUN_NAT_RUN_LIMIT_MS against a server that never answers),
// and the run then fails as it must. A namespace of the test's own has no
// other holder. Null when namespaces cannot be used: the run then shares the
// host's ports.
std::unique_ptr<NetNs> ownPorts();

// coturn as a full classic server on 127.0.0.1 and 127.0.0.2, ports p and
// p + 1, state in a temporary folder; killed by pid on destruction.
class Coturn {
  public:
    static std::string binary(); // empty when not installed
    Coturn() = default;
    ~Coturn();
    Coturn(const Coturn &) = delete;
    Coturn &operator=(const Coturn &) = delete;
    // fixed_port 0: a free pair p, p + 1; else that port (and the next),
    // as inside a network namespace of a test's own.
    bool start(std::string *err, uint16_t fixed_port = 0);
    uint16_t port() const { return port_; }

  private:
    void stop();
    std::string dir_;
    int pid_ = -1;
    uint16_t port_ = 0;
};

// Runs argv[0] with the given arguments; returns the exit status (-1 when it
// could not run or did not end within the deadline) and its standard output.
int runCapture(const std::vector<std::string> &argv, std::string *out, int deadlineMs);

// True when ip:port answers a Binding Request within timeoutMs.
bool stunAnswers(uint32_t ip, uint16_t port, int timeoutMs);

} // namespace nattest
