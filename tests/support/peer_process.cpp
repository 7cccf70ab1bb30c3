/*
 * Runs a child program over two pipes and reads its output in the caller's own thread: bytes
 * collect in partial_, whole lines move to lines_, and taken_ marks those wait_for has handed out.
 * The pipe is drained only inside wait_for and quit, so saw and lines show just what those calls
 * have read. The free functions build on this: they pick a port, start a device with retries,
 * count a process's connections through /proc and compare a stream's checksums at both ends.
 */
#include "tests/support/peer_process.h"

#include "tests/support/test_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace lp {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as waiting without end. A rest below one
// millisecond becomes 0 and counts as expired.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Whether a device could bind `port` now (as it does: TCP with
// SO_REUSEADDR, UDP plain, on every address); else what holds it.
std::string port_state(int port) {
    // Both types are tried because a port can be taken for one and free for the other.
    std::string held;
    for (int type : {SOCK_STREAM, SOCK_DGRAM})
        if (int err = zep_test::bind_error(type, static_cast<uint16_t>(port), type == SOCK_STREAM))
            held += std::string(type == SOCK_STREAM ? "tcp " : "udp ") + strerror(err) + " ";
    return held.empty() ? "free again" : held;
}

} // namespace

bool PeerProcess::start(const std::string &program, const std::vector<std::string> &args) {
    // The object can be started again: the old child is reaped and its lines dropped, so that a
    // wait on the new child cannot match them.
    kill_now();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
    partial_.clear();
    lines_.clear();
    taken_.clear();
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0) return false;
    if (pipe(from_child) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return false;
    }
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // The child keeps only the copies on 0 and 1. If it kept the write end of its own input,
        // it would never see that input end.
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        close(to_child[0]);
        close(to_child[1]);
        close(from_child[0]);
        close(from_child[1]);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; quit then reports 127. _exit skips the exit handlers and
        // stdio buffers inherited from the parent.
        _exit(127);
    }
    // The parent drops the child's ends; with from_child[1] still open here, out_ would never
    // report the end of output.
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
    // Holds for the whole test process: writing to a peer that has ended then fails with an error
    // instead of killing the tests.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

PeerProcess::~PeerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

void PeerProcess::send(const std::string &command) {
    std::string line = command + "\n";
    if (in_ >= 0) (void)!write(in_, line.data(), line.size());
}

// One poll and at most one read. False covers timeout, end of output and error alike; true means
// that bytes came, not that a line is complete.
bool PeerProcess::read_some(int ms) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    // "REA" followed by "DY\nSE" yields the line "READY" and leaves "SE" in partial_. lines_ and
    // taken_ must grow together, as they share indexes.
    while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        taken_.push_back(false);
        partial_.erase(0, nl + 1);
    }
    return true;
}

std::string PeerProcess::wait_for(const std::string &prefix, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // Each call scans from the start again, so a line passed over for one prefix is still there
    // for a later call with another.
    size_t next = 0;
    for (;;) {
        for (; next < lines_.size(); ++next)
            if (!taken_[next] && lines_[next].compare(0, prefix.size(), prefix) == 0) {
                taken_[next] = true;
                return lines_[next];
            }
        // Checked after the scan: with ms 0, lines already read still match, but the pipe is not
        // read.
        int left = ms_left(deadline);
        if (left == 0) return "";
        if (!read_some(left)) usleep(1000); // nothing new (or the peer has ended)
    }
}

bool PeerProcess::saw(const std::string &prefix) const {
    for (auto &l : lines_)
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

int PeerProcess::quit(int ms) {
    if (pid_ <= 0) return -1;
    send("quit");
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // Output written just before the exit can still sit in the pipe; it is drained so that
            // lines shows it.
            while (read_some(0)) {}
            // A death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // The child is left running and pid_ kept, so kill_now or the destructor can still end it.
        if (ms_left(deadline) == 0) return -1;
        // Reading while waiting keeps a talkative child from blocking on a full pipe before it can
        // exit.
        read_some(10);
    }
}

void PeerProcess::kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int free_port() {
    if (uint16_t p = zep_test::port_outside_ephemeral_range()) return p;
    for (int attempt = 0; attempt < 50; ++attempt) {
        int t = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Checked as the device binds it, on every address: a port that only
        // 127.0.0.1 leaves free may still be held elsewhere (a closed
        // connection from 127.0.0.2 waiting out its TIME-WAIT), and then the
        // device's start fails. Nothing listens or sends here.
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof a;
        if (t < 0) return 0;
        // Port 0 lets the kernel choose; getsockname writes the choice into a, so the UDP bind
        // below asks for the same number.
        if (bind(t, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(t, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            close(t);
            continue;
        }
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        bool udp_free = u >= 0 && bind(u, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (u >= 0) close(u);
        // The port is free only as of this moment, since both sockets are closed before it is
        // returned; start_device retries when it is lost.
        close(t);
        if (udp_free) return ntohs(a.sin_port);
    }
    return 0;
}

int start_device(PeerProcess &dev, const std::string &program, const std::string &logdir, int alive, int ms,
                 std::string *why, const std::vector<std::string> &through) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int port = free_port();
        std::vector<std::string> args = {"2", std::to_string(port), std::to_string(alive), logdir};
        // With through {"sh", "-c", "x"} the command becomes: sh -c x program 2 port alive logdir.
        if (!through.empty()) {
            args.insert(args.begin(), program);
            args.insert(args.begin(), through.begin() + 1, through.end());
        }
        if (port == 0 || !dev.start(through.empty() ? program : through.front(), args)) {
            if (why) *why += "no port or no program; ";
            return 0;
        }
        auto t0 = Clock::now();
        std::string r;
        // The empty prefix takes lines in order, skipping other output. ms applies to each line
        // anew, not to the whole wait.
        do r = dev.wait_for("", ms);
        while (!r.empty() && r != "READY" && r != "INIT_FAIL");
        if (r == "READY") return port;
        if (why) {
            long waited =
                static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
            *why += "port " + std::to_string(port) + ": " + (r.empty() ? "no answer" : r) + " after " +
                    std::to_string(waited) + " ms; ";
        }
        // This comes before port_state, or the device's own sockets could show up as the holder.
        dev.kill_now(); // the port was taken in between: pick another
        if (why && r == "INIT_FAIL") *why += "(now " + port_state(port) + "); ";
    }
    return 0;
}

int tcp_connections(pid_t pid, int port, std::string *seen) {
    // The process's sockets, by inode.
    std::set<std::string> inodes;
    std::error_code ec;
    std::string proc = "/proc/" + std::to_string(pid);
    for (const auto &e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        // For "socket:[12345]", 14 characters long, substr(8, 5) gives "12345".
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    if (ec && inodes.empty()) return -1;
    // Lines of net/tcp: sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    // The table is no snapshot: written a piece per read, it can show a line
    // twice when it changes meanwhile (on a busy machine): each socket counts
    // once.
    std::ifstream tcp(proc + "/net/tcp");
    if (!tcp) return -1;
    std::set<std::string> counted;
    std::string line;
    std::getline(tcp, line); // heading
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string sl, local, rem, st, queues, timer, retr, uid, timeout, inode;
        if (!(in >> sl >> local >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        // The table covers the process's whole network namespace, so other processes' sockets are
        // in it too.
        if (!inodes.count(inode)) continue; // this process's
        if (seen) *seen += local + " " + rem + " st=" + st + " inode=" + inode + "\n";
        if (st != "01") continue; // established
        // Ports are in hexadecimal after the colon: "0100007F:1F90" gives 8080.
        auto port_of = [](const std::string &a) {
            return static_cast<int>(std::stoul(a.substr(a.find(':') + 1), nullptr, 16));
        };
        // A connection between two sockets of this same process counts as two, as each end has its
        // own inode.
        if (port_of(local) == port || port_of(rem) == port) counted.insert(inode);
    }
    return static_cast<int>(counted.size());
}

int await_tcp_connections(pid_t pid, int port, int want, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int n = tcp_connections(pid, port);
    // An unreadable table (-1) also keeps the polling going until the time is up.
    while (n != want && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = tcp_connections(pid, port);
    }
    return n;
}

std::string lines_of(const PeerProcess &p, const std::string &who) {
    std::string all;
    for (auto &l : p.lines()) all += (who.empty() ? "" : who + ": ") + l + "\n";
    return all;
}

std::string check_stream(PeerProcess &from, PeerProcess &to, int frames, int seed, int ms) {
    std::string n = std::to_string(frames), sd = std::to_string(seed);
    // The receiver must confirm before the sender starts, so that no frame arrives unexpected.
    to.send("expect " + n + " " + sd);
    std::string expecting = to.wait_for("EXPECTING", ms);
    if (expecting != "EXPECTING " + n) return "receiver: " + (expecting.empty() ? "no EXPECTING" : expecting);
    from.send("send " + n + " " + sd + " 0");
    std::string sent = from.wait_for("SENT", ms);
    // The space after the number keeps "SENT 10" from accepting "SENT 100".
    if (sent.rfind("SENT " + n + " ", 0) != 0) return "sender: " + (sent.empty() ? "no SENT" : sent);
    std::string done = to.wait_for("RECV_DONE", ms);
    if (done.rfind("RECV_DONE " + n + " ", 0) != 0) return "receiver: " + (done.empty() ? "no RECV_DONE" : done);
    auto crc = [](const std::string &l) { return l.substr(l.find("crc=")); };
    if (crc(done) != crc(sent)) return "checksums differ: " + sent + " / " + done;
    return "";
}

} // namespace lp
