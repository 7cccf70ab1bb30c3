// Starts zep-peerd for a test: waits for its ready line, collects what it
// writes on standard output, sends control lines, stops it with SIGTERM.
// Link the target zep_peerd_launch; ZEP_PEERD_PROGRAM names the program.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testkit.h"

namespace peerd {

class PeerdProcess {
  public:
    PeerdProcess() = default;
    PeerdProcess(const PeerdProcess &) = delete;
    PeerdProcess &operator=(const PeerdProcess &) = delete;
    ~PeerdProcess();

    // Starts the program with args and waits up to ready_ms for its ready
    // line. False when it did not come (the process is then ended).
    bool start(const std::vector<std::string> &args, int ready_ms = 10000,
               const std::string &program = ZEP_PEERD_PROGRAM);
    // The same for another program: ready when a line contains ready_needle.
    bool start_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &ready_needle, int ready_ms);

    uint16_t http_port = 0, p2p_port = 0, relay_port = 0;
    uint16_t closed_port = 0, tarpit_port = 0; // relay ports that fail on purpose
    pid_t pid() const { return pid_; }

    // The first line at or after *cursor (0 when cursor is NULL) that
    // contains needle, waiting up to ms; "" when none came. A cursor is
    // moved past the line found.
    std::string wait_line(const std::string &needle, int ms, size_t *cursor = nullptr);
    // Whether a line at or after from contains needle, without waiting.
    bool has_line(const std::string &needle, size_t from = 0);
    size_t line_count();
    std::vector<std::string> lines();

    // A control line on its standard input (switches, "reset", ...).
    void send_line(const std::string &line);

    // SIGTERM and wait up to ms; the exit status, 128 + signal, or -1 on
    // time-out (the process is then killed).
    int stop(int ms = 5000);
    // Waits up to ms for the process to end by itself: its exit status,
    // 128 + signal, or -1 on time-out (it is then killed).
    int wait_exit(int ms);
    // SIGKILL and reap.
    void kill_now();

  private:
    void reader(int fd);
    void reap_reader();

    pid_t pid_ = -1;
    int in_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

} // namespace peerd
