// zep-peerd's services and the registry they share: the rendezvous gateway
// (HTTP), the peer-to-peer server and the relay (both on arq, UDP and TCP).
#pragma once

#include "arq.h"
#include "peerd/peerd_options.h"
#include "peerd/peerd_wire.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace peerd {

// Writes one line to standard output (flushed), the channel that tests read.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// n bytes from the kernel's random source.
void random_bytes(void *p, size_t n);

struct Device {
    std::string sn, id, module, odm, hwcode, fwversion, area;
    int max_ch = 0;
    uint32_t pconv = 0;      // connection key and sid of its last registration
    uint32_t online_key = 0; // peer-to-peer connection it logged in on; 0: offline
    uint32_t session = 0;
    int nat = 0;
};

// One connection to the peer-to-peer server.
struct P2pConn {
    uint32_t proto = 0;
    std::array<uint8_t, kNonce> nonce{};
    bool nonce_sent = false;
    uint32_t session = 0;
};

// A client's way to a device, made by its address query.
struct ClientSession {
    uint32_t sid = 0, apconv = 0, adconv = 0, amconv = 0;
    std::string uid;
    uint32_t client_key = 0; // its peer-to-peer connection once it spoke
    uint32_t device_key = 0; // the device connection that was told
    bool channel_up = false;
    bool awaiting_d2s = false;
    RelayRecord relay;  // the relay announced to the device
    std::string source; // the address its query came from
    std::chrono::steady_clock::time_point born;
    uint64_t seq = 0; // its place in the order of queries
};

// A relay meeting, set up when the device is told of it.
struct RelaySession {
    std::string uid;
    uint32_t device_key = 0;                   // the key the device must connect with (the sid)
    uint32_t client_key = 0;                   // the key the client must connect with (amconv)
    uint32_t device_conn = 0, client_conn = 0; // logged-in connections
};

// Sends on one arq instance in the order given, per connection, without
// ever blocking the caller: the transport's own threads call in here and are
// the ones that drain its queues. What a full queue does not take waits in a
// backlog that a thread of its own hands over as room appears.
class Forwarder {
  public:
    Forwarder() = default;
    ~Forwarder() { stop(); }
    void start(arq_t *a, const char *svc);
    // Ends the thread; later sends are tried once and not kept.
    void stop();
    // The transport's result, or the length when the message waits.
    int32_t send(uint32_t key, const uint8_t *d, size_t n);
    // Sends m after ms milliseconds (dropped if the thread ends first).
    void send_later(uint32_t key, std::vector<uint8_t> m, int ms);
    // A connection that has gone: its backlog is dropped.
    void forget(uint32_t key);
    // Closes the connection (arq_del_conn) once what waits for it has been
    // handed to the transport, which delivers that before the close.
    void close_after_backlog(uint32_t key);

    // Bytes that may wait for one connection before more are dropped.
    static constexpr size_t kBacklogLimit = 256u << 20;

  private:
    void run();
    struct Backlog {
        std::deque<std::vector<uint8_t>> q;
        size_t bytes = 0;
        bool close = false; // close_after_backlog came
    };
    arq_t *a_ = nullptr;
    const char *svc_ = "";
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint32_t, Backlog> backlog_;
    std::multimap<std::chrono::steady_clock::time_point, std::pair<uint32_t, std::vector<uint8_t>>> later_;
    bool running_ = false;
    std::thread thread_;
};

class Server {
  public:
    explicit Server(const Options &o);
    ~Server();

    // Starts the three services; false (with a line on standard error) when
    // one cannot be had.
    bool start();
    void stop();
    uint16_t http_port() const { return http_port_; }
    uint16_t p2p_port() const { return p2p_port_; }
    uint16_t relay_port() const { return relay_port_; }
    uint16_t closed_port() const { return closed_port_; }
    uint16_t tarpit_port() const { return tarpit_port_; }

    // A line of the control channel: switches, "reset" or "drop-device ID".
    void control(const std::string &line);

  private:
    Options opts() const;
    // Under mu_: a random key that no registration, session, relay meeting
    // or connection holds now, nor one of also.
    uint32_t next_key(std::initializer_list<uint32_t> also = {});
    static uint32_t random_nonzero();
    uint32_t host_ipv4() const;

    // gateway
    bool start_http();
    void on_register(const std::string &target, const std::string &body, int &status, std::string &answer,
                     std::string &type);
    void on_client_query(const std::string &target, const std::string &source, int &status, std::string &answer,
                         std::string &type);
    // Under mu_: the session of sid leaves the table.
    void end_session(uint32_t sid);

    // peer-to-peer server
    static int32_t p2p_recv_cb(const uint8_t *d, int32_t n, zep_arq_cb_info_t *i, void *u);
    static int32_t p2p_event_cb(uint16_t type, zep_arq_cb_info_t *i, void *u);
    void p2p_recv(uint32_t key, uint32_t proto, const uint8_t *d, size_t n);
    void p2p_lost(uint32_t key, uint16_t type);
    void device_request(uint32_t key, const Message &m, const Options &o);
    void client_request(uint32_t key, const Message &m, const Options &o);
    void device_d2s(uint32_t key, const Message &m, const Options &o);
    bool channel_forward(uint32_t key, const Message &m, const uint8_t *d, size_t n);
    // Under mu_: tells the device of a relay for s; false when it is offline.
    bool announce_relay(ClientSession &s, const Options &o, uint32_t relay_ipv4, uint16_t relay_port, uint32_t hkey);
    bool relay_offered(const Options &o, uint32_t relay_ipv4, uint32_t relay_port) const;
    void send_s2a(uint32_t client_key, const ClientSession &s, int32_t status, uint32_t flag);
    // The control line "s2d-flood ID N SID".
    void s2d_flood(const std::string &id, uint32_t n, uint32_t sid0);

    // relay
    static int32_t relay_recv_cb(const uint8_t *d, int32_t n, zep_arq_cb_info_t *i, void *u);
    static int32_t relay_event_cb(uint16_t type, zep_arq_cb_info_t *i, void *u);
    void relay_recv(uint32_t key, const uint8_t *d, size_t n);
    void relay_lost(uint32_t key, uint16_t type);
    // Under mu_: the other end of relay connection key (0: none yet);
    // *logged_in (when given) tells whether key logged in at all.
    uint32_t relay_peer_locked(uint32_t key, bool *logged_in);

    // Sends one message (logged) or forwards one unchanged (logged only when
    // it fails), through the service's forwarder.
    int32_t send(Forwarder &f, const char *svc, uint32_t key, const std::vector<uint8_t> &m);
    int32_t forward(Forwarder &f, const char *svc, uint32_t key, const uint8_t *d, size_t n);

    mutable std::mutex opt_mu_;
    Options opts_;
    const Options start_opts_;

    std::mutex mu_;                               // everything below
    std::map<std::string, Device> devices_;       // by id
    std::map<std::string, std::string> id_by_sn_; // sn -> id
    std::map<uint32_t, std::string> id_by_pconv_;
    std::map<uint32_t, P2pConn> p2p_conns_;
    std::map<uint32_t, ClientSession> sessions_;                // by sid
    std::map<uint64_t, uint32_t> session_order_;                // seq -> sid, oldest first
    std::map<std::string, std::set<uint64_t>> source_sessions_; // source -> seqs
    uint64_t session_seq_ = 0;
    std::map<uint32_t, RelaySession> relay_sessions_;                 // by sid
    std::map<uint32_t, uint32_t> relay_conn_sid_;                     // relay connection -> sid
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> relay_carried_; // data messages, bytes

    std::unique_ptr<httplib::Server> http_;
    std::thread http_thread_;
    arq_t *p2p_ = nullptr;
    arq_t *relay_ = nullptr;
    Forwarder p2p_out_, relay_out_;
    uint16_t http_port_ = 0, p2p_port_ = 0, relay_port_ = 0;
    // Relay ports that fail on purpose: TCP refused at once, or a connect
    // that is never answered.
    int closed_fd_ = -1, tarpit_fd_ = -1;
    uint16_t closed_port_ = 0, tarpit_port_ = 0;
};

} // namespace peerd
