// Test helpers for the HTTP client: a scripted TCP server on a loopback
// address that reads each request whole and answers it with bytes the test
// chooses (or closes without a word), and a runner that puts a piece of a
// test into a network namespace of its own, where nothing leaves the host
// and port 80 and names that do not resolve are safe to use.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zep_test {

struct HttpAction {
    bool answer = true;  // false: close the connection without sending anything
    bool silent = false; // true: keep the connection open and send nothing
    std::string bytes;
    // > 0: send the bytes one at a time, one every drip_ms milliseconds,
    // until they are out or the client has gone (the server serves no one
    // else meanwhile).
    int drip_ms = 0;
};

class ScriptedHttpServer {
  public:
    // Called for each request (connection index from 0) on the server thread.
    using Script = std::function<HttpAction(const std::string &request, int index)>;

    // Listens on addr:port (0: any free port) in the calling thread's
    // network namespace. ok() is false when that failed.
    explicit ScriptedHttpServer(Script script, const char *addr = "127.0.0.1", uint16_t port = 0);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer &) = delete;
    ScriptedHttpServer &operator=(const ScriptedHttpServer &) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    std::vector<std::string> requests();
    // Milliseconds (steady clock) at which each connection was accepted.
    std::vector<int64_t> accept_times();

    // A reply with a Content-Length that matches body.
    static std::string reply(int status, const std::string &body, const std::string &extra_headers = "");

  private:
    void run();
    void serve(int cfd, int index);

    Script script_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::vector<int64_t> accept_times_;
    std::vector<int> silent_fds_;
    std::thread thread_;
};

// Puts the calling thread (and the threads and processes it starts
// afterwards) into a fresh network namespace with its loopback up. false
// when that is not permitted (not root).
bool enter_private_netns();

// Runs fn on a thread inside a fresh network namespace with its loopback up.
// false (fn not run) when the namespace cannot be made (not root).
bool run_in_netns(const std::function<void()> &fn);

int64_t steady_ms();

} // namespace zep_test
