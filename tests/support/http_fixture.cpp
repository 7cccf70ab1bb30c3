#include "tests/support/http_fixture.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace zep_test {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ScriptedHttpServer::ScriptedHttpServer(Script script, const char *addr, uint16_t port) : script_(std::move(script)) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    socklen_t sl = sizeof sa;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &sl) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    for (int s : silent_fds_) close(s);
}

std::vector<std::string> ScriptedHttpServer::requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

std::vector<int64_t> ScriptedHttpServer::accept_times() {
    std::lock_guard<std::mutex> g(mu_);
    return accept_times_;
}

std::string ScriptedHttpServer::reply(int status, const std::string &body, const std::string &extra_headers) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "Connection: close\r\n\r\n" + body;
}

void ScriptedHttpServer::run() {
    int index = 0;
    while (!stop_) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        int cfd = accept(fd_, nullptr, nullptr);
        if (cfd < 0) continue;
        {
            std::lock_guard<std::mutex> g(mu_);
            accept_times_.push_back(steady_ms());
        }
        connections_++;
        serve(cfd, index++);
    }
}

// Reads the head and, when it names one, a body of Content-Length bytes
// (at most 2 s), then acts as the script says.
void ScriptedHttpServer::serve(int cfd, int index) {
    std::string req;
    int64_t deadline = steady_ms() + 2000;
    size_t want = std::string::npos;
    char buf[4096];
    while (steady_ms() < deadline && !stop_) {
        if (want != std::string::npos && req.size() >= want) break;
        struct pollfd p = {cfd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        ssize_t n = recv(cfd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t he = req.find("\r\n\r\n");
        if (want == std::string::npos && he != std::string::npos) {
            size_t body = 0;
            std::string head = req.substr(0, he);
            for (size_t pos = 0; pos < head.size();) {
                size_t nl = head.find("\r\n", pos);
                std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
                if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
                    body = strtoul(line.c_str() + 15, nullptr, 10);
                if (nl == std::string::npos) break;
                pos = nl + 2;
            }
            want = he + 4 + body;
        }
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(req);
    }
    HttpAction act = script_(req, index);
    if (act.silent) {
        silent_fds_.push_back(cfd);
        return;
    }
    if (act.answer && act.drip_ms > 0) {
        for (size_t off = 0; off < act.bytes.size() && !stop_; ++off) {
            int64_t next = steady_ms() + act.drip_ms;
            while (!stop_ && steady_ms() < next) usleep(1000);
            if (send(cfd, act.bytes.data() + off, 1, MSG_NOSIGNAL) != 1) break;
        }
    } else if (act.answer) {
        size_t off = 0;
        while (off < act.bytes.size()) {
            ssize_t n = send(cfd, act.bytes.data() + off, act.bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    }
    close(cfd);
}

bool enter_private_netns() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return up;
}

bool run_in_netns(const std::function<void()> &fn) {
    bool ran = false;
    std::thread t([&] {
        if (!enter_private_netns()) return;
        ran = true;
        fn();
    });
    t.join();
    return ran;
}

} // namespace zep_test
