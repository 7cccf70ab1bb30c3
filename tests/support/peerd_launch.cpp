/*
 * Runs a program as a child and collects its output in a thread of its own, so the pipe is drained
 * whatever the test is doing. The thread puts whole lines into lines_ under mu_ and signals cv_;
 * waiting calls search there. It ends only at the end of output, so the child is ended first and
 * the thread joined after.
 */
#include "tests/support/peerd_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace peerd {

namespace {

using Clock = std::chrono::steady_clock;

// In "ready http=8080 p2p=9000" the name "p2p" matches " p2p=", and the 2 added skips the space
// and the "=". The space keeps a name from matching the tail of a longer one. 0 when absent.
uint16_t port_after(const std::string &line, const char *name) {
    auto p = line.find(std::string(" ") + name + "=");
    if (p == std::string::npos) return 0;
    return uint16_t(std::atoi(line.c_str() + p + std::strlen(name) + 2));
}

} // namespace

PeerdProcess::~PeerdProcess() { kill_now(); }

bool PeerdProcess::start(const std::vector<std::string> &args, int ready_ms, const std::string &program) {
    if (!start_program(program, args, "zep-peerd ready ", ready_ms)) return false;
    // start_program has already seen this line, so it is found without waiting.
    std::string ready = wait_line("zep-peerd ready ", 0);
    http_port = port_after(ready, "http");
    p2p_port = port_after(ready, "p2p");
    relay_port = port_after(ready, "relay");
    closed_port = port_after(ready, "closed");
    tarpit_port = port_after(ready, "tarpit");
    return true;
}

bool PeerdProcess::start_program(const std::string &program, const std::vector<std::string> &args,
                                 const std::string &ready_needle, int ready_ms) {
    // Joins the old reader before lines_ and eof_ are reset; otherwise it could still write to
    // them.
    kill_now();
    {
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
        eof_ = false;
    }
    int to_child[2], from_child[2];
    // Close-on-exec keeps other programs the tests start from holding these ends open, which would
    // delay the end of output. The dup2 copies on 0 and 1 do not carry the flag.
    if (pipe2(to_child, O_CLOEXEC) != 0) return false;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return false;
    }
    // Built before the fork: in a process with threads, the child should not allocate memory
    // between fork and exec.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    if (pid_ < 0) {
        close(to_child[1]);
        close(from_child[0]);
        return false;
    }
    signal(SIGPIPE, SIG_IGN);
    in_ = to_child[1];
    // The thread owns the read end and closes it itself.
    reader_ = std::thread([this, fd = from_child[0]] { reader(fd); });
    // A child that exits early sets eof_, so this fails at once rather than after ready_ms.
    if (wait_line(ready_needle, ready_ms).empty()) {
        kill_now();
        return false;
    }
    return true;
}

void PeerdProcess::reader(int fd) {
    std::string partial;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buf, size_t(n));
        size_t nl;
        // Taken only after read returns, so waiting for output never blocks the other methods.
        std::lock_guard<std::mutex> g(mu_);
        while ((nl = partial.find('\n')) != std::string::npos) {
            lines_.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        cv_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> g(mu_);
    eof_ = true;
    cv_.notify_all();
}

// With a cursor, the search starts there and a match moves it just past the line; a failed wait
// leaves it unchanged.
std::string PeerdProcess::wait_line(const std::string &needle, int ms, size_t *cursor) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lk(mu_);
    size_t i = cursor ? *cursor : 0;
    for (;;) {
        for (; i < lines_.size(); ++i)
            if (lines_[i].find(needle) != std::string::npos) {
                if (cursor) *cursor = i + 1;
                return lines_[i];
            }
        // Checked after the scan, so a child's last lines are still found once it has ended.
        if (eof_) return "";
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
            // Lines can arrive between the timeout and the lock being held again, hence one last
            // look.
            for (; i < lines_.size(); ++i)
                if (lines_[i].find(needle) != std::string::npos) {
                    if (cursor) *cursor = i + 1;
                    return lines_[i];
                }
            return "";
        }
    }
}

bool PeerdProcess::has_line(const std::string &needle, size_t from) {
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].find(needle) != std::string::npos) return true;
    return false;
}

size_t PeerdProcess::line_count() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_.size();
}

std::vector<std::string> PeerdProcess::lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

void PeerdProcess::send_line(const std::string &line) {
    std::string l = line + "\n";
    if (in_ >= 0) (void)!write(in_, l.data(), l.size());
}

// join returns only at the end of output, so the child has to be gone before this is called.
void PeerdProcess::reap_reader() {
    if (reader_.joinable()) reader_.join();
    if (in_ >= 0) close(in_);
    in_ = -1;
}

int PeerdProcess::stop(int ms) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return wait_exit(ms);
}

int PeerdProcess::wait_exit(int ms) {
    if (pid_ <= 0) return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            reap_reader();
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() >= deadline) {
            // A child that overstays is killed and reaped here, so none is left running after -1.
            kill_now();
            return -1;
        }
        usleep(2000);
    }
}

void PeerdProcess::kill_now() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    reap_reader();
}

} // namespace peerd
