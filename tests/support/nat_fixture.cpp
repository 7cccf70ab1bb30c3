#include "tests/support/nat_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace nattest {

namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

sockaddr_in sockAddr(uint32_t ip, uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    return a;
}

// fork + exec without a shell; the child dies with the thread that started
// it, so a crashed test leaves nothing running.
int spawn(const std::vector<std::string> &argv, int outFd) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(outFd >= 0 ? outFd : devnull, 1);
    ::dup2(outFd >= 0 ? outFd : devnull, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// Waits for pid with a deadline; the exit status, or -1 when it did not end.
int waitFor(int pid, int deadlineMs) {
    const auto t0 = Clock::now();
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0) return -1;
        if (msSince(t0) >= deadlineMs) return -1;
        ::poll(nullptr, 0, 5);
    }
}

int runQuiet(const std::vector<std::string> &argv) {
    const int pid = spawn(argv, -1);
    if (pid < 0) return -1;
    const int st = waitFor(pid, 10000);
    if (st < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return st;
}

bool onPath(const char *name, std::string *found) {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    dirs += ":/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const std::string p = dir + "/" + name;
            if (::access(p.c_str(), X_OK) == 0) {
                if (found) *found = p;
                return true;
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

} // namespace

int bindUdp(uint32_t ip, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = sockAddr(ip, port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_in a;
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) return 0;
    return ntohs(a.sin_port);
}

uint16_t freePortPair() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int a = bindUdp(0, 0);
        if (a < 0) return 0;
        const uint16_t p = boundPort(a);
        const int b = p < 65535 ? bindUdp(0, static_cast<uint16_t>(p + 1)) : -1;
        ::close(a);
        if (b >= 0) {
            ::close(b);
            return p;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- fixture

StunFixture::StunFixture(const FixtureConfig &cfg) : cfg_(cfg) {
    for (auto &c : counts_) c.store(0);
    for (int attempt = 0; attempt < 200 && !ok_; ++attempt) {
        const int first = bindUdp(kLo1, 0);
        if (first < 0) return;
        const uint16_t p = boundPort(first);
        int fds[4] = {first, -1, -1, -1};
        if (p < 65535) {
            fds[1] = bindUdp(kLo1, static_cast<uint16_t>(p + 1));
            fds[2] = bindUdp(kLo2, p);
            fds[3] = bindUdp(kLo2, static_cast<uint16_t>(p + 1));
        }
        if (fds[1] >= 0 && fds[2] >= 0 && fds[3] >= 0) {
            std::memcpy(fds_, fds, sizeof fds);
            port_ = p;
            ok_ = true;
        } else {
            for (int fd : fds)
                if (fd >= 0) ::close(fd);
        }
    }
    if (!ok_) return;
    running_.store(true);
    thread_ = std::thread([this] { run(); });
}

StunFixture::~StunFixture() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

int StunFixture::totalRequests() const {
    int n = 0;
    for (const auto &c : counts_) n += c.load();
    return n;
}

void StunFixture::run() {
    while (running_.load()) {
        pollfd p[4];
        for (int i = 0; i < 4; ++i) p[i] = {fds_[i], POLLIN, 0};
        if (::poll(p, 4, 20) <= 0) continue;
        for (int i = 0; i < 4; ++i) {
            if ((p[i].revents & POLLIN) == 0) continue;
            char buf[2048];
            sockaddr_in from;
            socklen_t fl = sizeof from;
            const ssize_t n = ::recvfrom(fds_[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n > 0) handle(i, buf, static_cast<int>(n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
        }
    }
}

void StunFixture::sendFrom(int idx, const char *buf, uint32_t len, uint32_t ip, uint16_t port) {
    const sockaddr_in to = sockAddr(ip, port);
    ::sendto(fds_[idx], buf, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

void StunFixture::handle(int idx, const char *buf, int len, uint32_t srcIp, uint16_t srcPort) {
    // Decoded by hand so that the server does not lean on the codec it serves.
    if (len < 20 || buf[0] != 0 || buf[1] != 1) return;
    uint8_t id[16];
    std::memcpy(id, buf + 4, 16);
    uint32_t flags = 0;
    for (int off = 20; off + 4 <= len;) {
        const int t = (static_cast<uint8_t>(buf[off]) << 8) | static_cast<uint8_t>(buf[off + 1]);
        const int l = (static_cast<uint8_t>(buf[off + 2]) << 8) | static_cast<uint8_t>(buf[off + 3]);
        if (off + 4 + l > len) break;
        if (t == STUN_ATTR_CHANGE_REQUEST && l == 4) flags = static_cast<uint8_t>(buf[off + 7]);
        off += 4 + l;
    }
    counts_[id[0]].fetch_add(1);
    if (cfg_.silent) return;

    const bool changeIp = (flags & STUN_CHANGE_IP) != 0;
    const bool changePort = (flags & STUN_CHANGE_PORT) != 0;
    const bool atOtherIp = idx >= 2;
    const bool atOtherPort = (idx & 1) != 0;

    StunMsg ans;
    std::memset(&ans, 0, sizeof ans);
    std::memcpy(ans.msgHdr.id, id, 16);
    StunAtrString noPassword;
    std::memset(&noPassword, 0, sizeof noPassword);
    char out[2048];

    if ((changeIp || changePort) && cfg_.errorOnChange) {
        ans.msgHdr.msgType = STUN_BIND_ERROR_RESPONSE;
        ans.hasErrorCode = true;
        ans.errorCode.errorClass = 4;
        ans.errorCode.number = 20;
        std::memcpy(ans.errorCode.reason, "Unknown Attribute", 17);
        ans.errorCode.sizeReason = 17;
        const uint32_t n = stunEncodeMessage(&ans, out, sizeof out, &noPassword, false);
        sendFrom(idx, out, n, srcIp, srcPort);
        return;
    }
    if (changeIp && !cfg_.answerChangeIp) return;
    if (changePort && !cfg_.answerChangePort) return;

    const int replyIdx = ((atOtherIp != changeIp) ? 2 : 0) + ((atOtherPort != changePort) ? 1 : 0);
    StunAddr mapped = {srcPort, srcIp};
    // A NAT that gives every source port another one. A fixed mapped port
    // would equal the client's own whenever the kernel hands it that port.
    if (cfg_.farMapped) mapped = StunAddr{static_cast<uint16_t>(srcPort ^ kFarPortFlip), kFarMapped};
    if (cfg_.symmetric && atOtherIp) mapped.port = static_cast<uint16_t>(mapped.port + 1);

    ans.msgHdr.msgType = STUN_BIND_RESPONSE;
    ans.hasMappedAddress = true;
    ans.mappedAddress.family = 1;
    ans.mappedAddress.ipv4 = mapped;
    ans.hasSourceAddress = true;
    ans.sourceAddress.family = 1;
    ans.sourceAddress.ipv4 = StunAddr{static_cast<uint16_t>(port_ + (replyIdx & 1)), replyIdx >= 2 ? kLo2 : kLo1};
    if (cfg_.withChangedAddress) {
        ans.hasChangedAddress = true;
        ans.changedAddress.family = 1;
        ans.changedAddress.ipv4 = StunAddr{static_cast<uint16_t>(port_ + 1), kLo2};
    }

    if (cfg_.forgeFirst && id[0] == STUN_TEST_I && !cfg_.farMapped) {
        // Same test number, another id, and a mapped port that is not the
        // client's: counted by its first octet alone, it would win.
        StunMsg forged = ans;
        forged.msgHdr.id[15] ^= 0xFF;
        forged.mappedAddress.ipv4.port = static_cast<uint16_t>(srcPort + 7);
        forgedPort_.store(forged.mappedAddress.ipv4.port);
        const uint32_t fn = stunEncodeMessage(&forged, out, sizeof out, &noPassword, false);
        sendFrom(replyIdx, out, fn, srcIp, srcPort);
        sendFrom(replyIdx, "0123456789", 10, srcIp, srcPort);
    }

    const uint32_t n = stunEncodeMessage(&ans, out, sizeof out, &noPassword, false);
    sendFrom(replyIdx, out, n, srcIp, srcPort);
}

// -------------------------------------------------------------- namespace

std::string NetNs::unavailable() {
    if (::geteuid() != 0) return "network namespaces need root";
    if (!onPath("ip", nullptr)) return "the ip tool (iproute2) is not installed";
    return "";
}

NetNs::NetNs() {
    static std::atomic<int> seq{0};
    name_ = "zepnat-" + std::to_string(::getpid()) + "-" + std::to_string(seq.fetch_add(1));
    if (runQuiet({"ip", "netns", "add", name_}) != 0) return;
    created_ = true;
    if (runQuiet({"ip", "-n", name_, "link", "set", "lo", "up"}) != 0) return;
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (home_ >= 0 && ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) entered_ = true;
    if (ns >= 0) ::close(ns);
}

NetNs::~NetNs() {
    if (entered_) ::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
    if (created_) runQuiet({"ip", "netns", "del", name_});
}

std::unique_ptr<NetNs> ownPorts() {
    if (!NetNs::unavailable().empty()) return nullptr;
    return std::make_unique<NetNs>();
}

// ----------------------------------------------------------------- coturn

std::string Coturn::binary() {
    std::string p;
    return onPath("turnserver", &p) ? p : "";
}

bool Coturn::start(std::string *err, uint16_t fixed_port) {
    const std::string bin = binary();
    if (bin.empty()) {
        *err = "turnserver is not installed";
        return false;
    }
    char tmpl[] = "/tmp/zep-nat-coturn-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        *err = "no temporary folder";
        return false;
    }
    dir_ = tmpl;

    // p and p + 1 on both loopback addresses; the kernel's ephemeral range
    // keeps it clear of the NAT test's own ports.
    port_ = fixed_port;
    for (int attempt = 0; attempt < 200 && port_ == 0; ++attempt) {
        const int a = bindUdp(kLo1, 0);
        const uint16_t p = a >= 0 ? boundPort(a) : 0;
        const int b = p ? bindUdp(kLo1, static_cast<uint16_t>(p + 1)) : -1;
        const int c = p ? bindUdp(kLo2, p) : -1;
        const int d = p ? bindUdp(kLo2, static_cast<uint16_t>(p + 1)) : -1;
        if (b >= 0 && c >= 0 && d >= 0) port_ = p;
        for (int fd : {a, b, c, d})
            if (fd >= 0) ::close(fd);
    }
    if (port_ == 0) {
        *err = "no free port pair";
        return false;
    }

    const std::string out = dir_ + "/turnserver.out";
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawn({bin,
                  "-n",
                  "--no-auth",
                  "--stun-only",
                  "--listening-ip",
                  "127.0.0.1",
                  "--listening-ip",
                  "127.0.0.2",
                  "--listening-port",
                  std::to_string(port_),
                  "--alt-listening-port",
                  std::to_string(port_ + 1),
                  "--no-tls",
                  "--no-dtls",
                  "--no-tcp",
                  "--no-cli",
                  "--userdb",
                  dir_ + "/turndb",
                  "--pidfile",
                  dir_ + "/turnserver.pid",
                  "--log-file",
                  dir_ + "/turnserver.log",
                  "--simple-log"},
                 outFd);
    if (outFd >= 0) ::close(outFd);
    if (pid_ < 0) {
        *err = "fork failed";
        return false;
    }

    const auto t0 = Clock::now();
    while (msSince(t0) < 10000) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            *err = "turnserver ended at start; see " + out;
            return false;
        }
        if (stunAnswers(kLo1, port_, 100) && stunAnswers(kLo2, port_, 100)) return true;
    }
    *err = "turnserver did not answer within 10 s";
    return false;
}

void Coturn::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (waitFor(pid_, 3000) < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

Coturn::~Coturn() { stop(); }

// ------------------------------------------------------------------ misc

int runCapture(const std::vector<std::string> &argv, std::string *out, int deadlineMs) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    const int pid = spawn(argv, pipefd[1]);
    ::close(pipefd[1]);
    if (pid < 0) {
        ::close(pipefd[0]);
        return -1;
    }
    const auto t0 = Clock::now();
    char buf[4096];
    for (;;) {
        const int left = deadlineMs - static_cast<int>(msSince(t0));
        if (left <= 0) break;
        pollfd p = {pipefd[0], POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) break;
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    const int left = deadlineMs - static_cast<int>(msSince(t0));
    const int st = waitFor(pid, left > 0 ? left : 0);
    if (st < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return st;
}

bool stunAnswers(uint32_t ip, uint16_t port, int timeoutMs) {
    const int fd = bindUdp(kLo1, 0);
    if (fd < 0) return false;
    StunMsg req;
    StunAtrString none;
    std::memset(&none, 0, sizeof none);
    stunBuildBindRequest(&req, &none, false, false, 0);
    char buf[2048];
    const uint32_t n = stunEncodeMessage(&req, buf, sizeof buf, &none, false);
    const sockaddr_in to = sockAddr(ip, port);
    ::sendto(fd, buf, n, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    pollfd p = {fd, POLLIN, 0};
    bool answered = false;
    if (::poll(&p, 1, timeoutMs) > 0) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        answered = r >= 20 && std::memcmp(buf + 4, req.msgHdr.id, 16) == 0;
    }
    ::close(fd);
    return answered;
}

} // namespace nattest
