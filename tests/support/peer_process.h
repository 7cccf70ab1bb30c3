// The peer program (zep_peer) run as a child process: commands go to its
// standard input, its standard output is read line by line with deadlines.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/testkit.h"

namespace lp {

using zep_test::field;
using zep_test::TempDir;

class PeerProcess {
  public:
    // Starts `program` with `args`; false when the program could not be run.
    bool start(const std::string &program, const std::vector<std::string> &args);
    ~PeerProcess();

    void send(const std::string &command);
    // Waits for a line that begins with `prefix` (lines already read count
    // too, each is matched once); returns it, or "" after ms milliseconds.
    std::string wait_for(const std::string &prefix, int ms);
    // Every line read so far.
    std::vector<std::string> lines() const { return lines_; }
    bool saw(const std::string &prefix) const;
    // "quit", then the exit status (-1 when it did not end within ms).
    int quit(int ms);
    void kill_now();
    pid_t pid() const { return pid_; }

  private:
    bool read_some(int ms);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    std::vector<bool> taken_;
};

// Sends frames 0..frames-1 of stream seed from one peer to the other, each
// frame checked by the receiver and the two checksums compared, waiting up
// to ms for each step; "" when the stream arrived whole, else what failed.
std::string check_stream(PeerProcess &from, PeerProcess &to, int frames, int seed, int ms);
// Every line p wrote so far, one per line, each after "who: " when who is
// given: for a failure to show.
std::string lines_of(const PeerProcess &p, const std::string &who = "");

// A port that a device could bind for both TCP and UDP on every address
// right now, below the kernel's ephemeral range where there is room.
int free_port();
// Starts `program` as a LAN device on a free loopback port and waits up to
// ms for it to be ready, trying another port when one was taken meanwhile;
// its port, or 0 with what each attempt ended in added to *why. With
// `through`, that command runs the program, given it and its arguments
// last (a shell that sets a limit first, say).
int start_device(PeerProcess &dev, const std::string &program, const std::string &logdir, int alive, int ms,
                 std::string *why = nullptr, const std::vector<std::string> &through = {});
// Established TCP connections of process pid with `port` at either end
// (read from /proc): which transport carries a link. -1 when unreadable.
// With `seen`, every TCP socket of the process is listed there (local and
// remote address, state, inode), for a failure to show.
int tcp_connections(pid_t pid, int port, std::string *seen = nullptr);
// Polls tcp_connections until it counts `want` or ms have passed (another
// process's sockets give no event to wait on); the last count.
int await_tcp_connections(pid_t pid, int port, int want, int ms);
} // namespace lp
