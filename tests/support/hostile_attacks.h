// Attacks by one unauthenticated peer on loopback, for the tests that show a
// device keeps serving a good client meanwhile and for the figures script.
// Everything is bounded in count; sockets go to 127.0.0.0/8 only. The wire
// bytes are written out here by hand, not through the library's codec.
#ifndef TESTS_HOSTILE_HOSTILE_ATTACKS_H
#define TESTS_HOSTILE_HOSTILE_ATTACKS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct arq_s; // the transport's instance

namespace hostile {

// 127.0.0.1 and a second loopback source, as host-order addresses.
constexpr uint32_t kGoodSource = 0x7f000001u;
constexpr uint32_t kAttackSource = 0x7f000002u;

// A TCP connection from src (host order, 127/8) to 127.0.0.1:port; -1 on
// failure. Blocking, with 3-s send and receive time-outs.
int tcp_connect_from(uint32_t src, uint16_t port);
// Reads exactly n bytes; false at end of stream or on an error.
bool recv_all(int fd, uint8_t *p, size_t n);
// Sends the transport hello for key and waits for the welcome.
bool tcp_hello(int fd, uint32_t key);
// Declares one data frame of len bytes and sends all of it but the last
// byte. The bytes the peer took.
size_t tcp_declare_frame(int fd, uint32_t len);

// Sockets held open by an attack; closed on destruction.
struct Held {
    std::vector<int> fds;
    Held() = default;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() { close_all(); }
    void close_all();
    size_t size() const { return fds.size(); }
};

// Opens up to count connections that never say hello; how many connected.
size_t never_hello(Held &h, uint32_t src, uint16_t port, size_t count);
// Opens up to count connections that say hello (keys key0, key0+1, ...) and
// then nothing; how many were welcomed.
size_t hello_then_silent(Held &h, uint32_t src, uint16_t port, size_t count, uint32_t key0);

// A link message: the 32-byte header (magic AB BC CD DE, command, three
// zero bytes and a one, key, sid, reserved, code, payload length, all
// little-endian) and the payload.
std::vector<uint8_t> link_msg(uint32_t cmd, uint32_t sid, const std::vector<uint8_t> &payload);

// One transport connection from a client instance to 127.0.0.1:port.
class OneConn {
  public:
    OneConn(uint16_t port, uint32_t proto, uint32_t key = 0x51ed);
    ~OneConn();
    OneConn(const OneConn &) = delete;
    OneConn &operator=(const OneConn &) = delete;
    bool connected() const { return ok_; }
    // Sends one message, waiting (up to 5 s) while the queue is full.
    bool send(const void *data, uint32_t len);
    // HOLE_PUNCH messages with the new sids sid0, sid0+1, ...; how many went.
    size_t hole_punch_flood(size_t n, uint32_t sid0);
    // Ends the connection (also done by the destructor).
    void leave();

  private:
    ::arq_s *arq_ = nullptr;
    uint32_t key_;
    bool ok_ = false;
};

// Resident memory (KiB) and CPU time (s) of a process, from /proc.
size_t rss_kib(pid_t pid);
double cpu_seconds(pid_t pid);

} // namespace hostile

#endif // TESTS_HOSTILE_HOSTILE_ATTACKS_H
