// TCP transport: kernel sockets served by one epoll thread. A send writes
// straight to an idle socket from the caller's thread (non-blocking, under the
// connection's own lock); anything that does not fit is queued for the thread.
#pragma once

#include <memory>

#include "arq_internal.h"

namespace arq {

class TcpTransport {
  public:
    // port 0 with listen: any free port (see port()). nullptr on failure.
    static TcpTransport *create(arq_s *inst, uint16_t port, bool listen);
    // Ends every connection still open, lets the closes already begun finish
    // (each within its linger, without callbacks) and joins the thread.
    ~TcpTransport();
    // Tells the thread to begin that at once (see UdpTransport::stop).
    void stop();

    std::shared_ptr<Conn> make_conn(uint32_t key, uint64_t gen);
    // Runs the whole handshake on the caller's thread, then hands the socket on.
    int connect(const std::shared_ptr<Conn> &c, uint32_t ipv4, uint16_t port, uint64_t deadline_ms);
    int send(const std::shared_ptr<Conn> &c, const void *data, uint32_t len, bool priority);
    void close(const std::shared_ptr<Conn> &c);
    int fd(const std::shared_ptr<Conn> &c) const;
    uint16_t port() const;

    struct Impl;

  private:
    explicit TcpTransport(Impl *impl) : impl_(impl) {}
    Impl *impl_;
};

} // namespace arq
