// Command-line switches of zep-peerd. The same words, one option per line or
// several on one line, may also be written to its standard input while it
// runs; they then apply to every later message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace peerd {

// Steps of the device handshake and the keepalive that switches name.
enum class Stage {
    nonce,
    session,
    login,
    wakeup,
    dormancy,
    ping
};
const char *stage_name(Stage s);

// How the peer-to-peer server answers a client's P2PCHANNEL.
enum class ChannelMode {
    res,     // forward it to the device and answer P2PCHANNEL_RES
    s2a,     // announce the relay to the device (TURN_S2D), then TURN_S2A
    offline, // TURN_S2A with status -1003
    silent,  // no answer
};
// How it treats TURN_REQ and TURN_REQ2.
enum class TurnReqMode {
    normal, // TURN_S2D to the device, its TURN_D2S into TURN_S2A
    silent, // no answer
    refuse, // TURN_S2A with flag 0 at once
};

struct Options {
    // Services: 0 picks a free port; a given port is retried while in use.
    std::string host = "127.0.0.1";
    int http_port = 0;
    int p2p_port = 0;
    int relay_port = 0;
    int bind_wait_ms = 5000;
    int dead_peer_ms = 0; // arq's dead-peer time-out of both services; 0: arq's own
    std::string stun_host = "127.0.0.1";
    int stun_port = 3478;

    // Gateway.
    std::optional<int> gw_error;        // error answer to registrations
    std::optional<int> gw_client_error; // error answer to client queries
    std::set<std::string> gw_omit;      // members left out ("stun", "stun.port", ...)
    std::set<std::string> gw_zero_port; // "udpport", "tcpport", "sslport"
    bool gw_forcetcp = false;
    int gw_http_status = 200;
    bool gw_not_json = false;

    // Peer-to-peer server: device handshake and keepalive.
    std::map<Stage, int> refuse; // stage -> status of the refusal
    std::set<Stage> silent;
    std::set<Stage> drop;
    std::map<Stage, int> delay_ms;   // answer that much later
    std::optional<int> nonce_status; // good nonce, this status

    // Peer-to-peer server: client side.
    ChannelMode p2pchannel = ChannelMode::res;
    TurnReqMode turn_req = TurnReqMode::normal;
    std::optional<uint32_t> s2d_flag;
    std::optional<uint32_t> s2a_flag;
    std::optional<int> s2d_relay_port;     // a port, or one of the two below
    static constexpr int kClosedPort = -1; // bound, not listening: refused at once
    static constexpr int kTarpitPort = -2; // listening, never answering: connects hang
    int s2d_repeat = 1;                    // TURN_S2D sent this many times
    // Relays besides this server's own that TURN_REQ2 may name, by IPv4
    // address (host order) and port.
    std::set<std::pair<uint32_t, uint16_t>> allowed_relays;

    // Gateway: sessions one source address may hold, and how long a new one
    // is kept from being displaced by a later query of the same source.
    int sessions_per_source = 64;
    int session_hold_ms = 60000;

    // Relay: "device" and/or "client".
    std::set<std::string> relay_refuse;
    std::set<std::string> relay_silent;
    std::set<std::string> relay_drop;
};

// Applies the words of args to opts. Returns an empty text on success, else
// what was wrong. Options that name ports only take effect at start.
std::string parse_options(const std::vector<std::string> &args, Options &opts);

// Splits a line into words at blanks.
std::vector<std::string> split_words(const std::string &line);

} // namespace peerd
