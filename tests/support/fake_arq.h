// An in-memory stand-in for the transport adapter: defines every link_arq_*
// call of zep/link/zep_link_arq.h, records connects, closes, drops and
// every message sent (with the pointer the sender passed, so in-place sends
// can be told from copies), and lets a test answer a message from inside the
// send, as the real transport's receive thread would.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zep/link/zep_link_arq.h"

namespace fake_arq {

struct Sent {
    uint32_t key = 0;           // key of the connection it went out on
    const void *ptr = nullptr;  // the buffer the sender handed over
    std::vector<uint8_t> bytes; // its contents
    uint32_t prior = 0;
};

struct Connect {
    bool v3 = false; // link_arq_connect_v3 (else link_arq_connect)
    uint32_t key = 0;
    zep_addr_t dst{};
    uint8_t tcp_only = 0;
};

// Called after a send was recorded, with no lock of the fake held.
using SendHook = std::function<void(zep_larq_conn_t *conn, const uint8_t *data, uint32_t len)>;
// Called with the item a connect is about to return, no lock of the fake held.
using ConnectHook = std::function<void(zep_larq_conn_t *conn)>;

void reset();
// The adapter handle to put into a test context.
zep_larq_t *larq();
// A live connection item under key (as after an accepted connection).
zep_larq_conn_t *add_conn(uint32_t key);
// Results of the next connects: ok, or NULL with *err = err.
void set_connect_result(bool ok, int32_t err = -4);
// Result of every send from now on (default: the length).
void set_send_result(int32_t result); // INT32_MIN restores the default
void set_send_hook(SendHook hook);
// Connects under this key fail (with the connect error) from now on.
void refuse_key(uint32_t key);
// The last alive interval the link core set (0: none).
uint32_t alive_interval();
// The dead-peer time-outs drawn (link_arq_jitter_dead_peer): key and ms.
std::vector<std::pair<uint32_t, uint32_t>> dead_peer();
void set_connect_hook(ConnectHook hook);
// Called with an item that is about to be dropped, before it is zeroed.
void set_drop_hook(ConnectHook hook);

std::vector<Sent> sent();
std::vector<Connect> connects();
std::vector<uint32_t> closed();  // keys closed with link_arq_close
std::vector<uint32_t> dropped(); // keys dropped with link_arq_drop

} // namespace fake_arq
