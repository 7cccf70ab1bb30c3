// The library context and the link record: the shared state every module of
// the link core (and the connect and discovery modules) reaches through the
// handle that ZEP_Init returns. What lives outside it, process-wide, is
// listed in zep/zep_process_state.h.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "zep_link.h"

struct zep_map;
typedef struct zep_map zep_map_t;

// Module types; each is defined by its own module.
typedef struct zep_larq_s zep_larq_t;               // transport adapter
typedef struct zep_larq_conn_s zep_larq_conn_t;     // one transport connection
typedef struct zep_pingpong_s zep_pingpong_t;       // keepalive
typedef struct zep_bwstat_s zep_bwstat_t;           // bandwidth statistics
typedef struct zep_link_dev_s zep_link_dev_t;       // device module
typedef struct zep_link_client_s zep_link_client_t; // client connector
typedef struct zep_turn_s zep_turn_t;               // relay tasks
typedef struct zep_search_s zep_search_t;           // LAN search
typedef struct zep_link_rmsg_s zep_link_rmsg_t;     // a received message the dispatch admitted

#define ZEP_LINK_MAX 1024

// Second-channel and relay states of a link.
enum {
    ZEP_CHAN_NONE = -1,
    ZEP_CHAN_UP = 0,
    ZEP_CHAN_TURN = 1,
    ZEP_CHAN_BAD_VERSION = 2,
    ZEP_CHAN_OFFLINE = 3,
};

// Flags that one thread sets and another polls (opened, dormancy_res,
// connected, ...) stay plain bytes so the record can be zeroed by the map;
// cross-thread reads and writes go through these.
template <class T> inline T zep_ld(const T &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
template <class T> inline void zep_st(T &v, T x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

#define ZEP_LINK_REPORTED_CONNECTED 1u
#define ZEP_LINK_REPORTED_END 2u

struct zep_link_s {
    uint8_t connected;
    uint8_t pingpong_losted;
    uint8_t opened;
    uint8_t closing;
    uint8_t passive;
    uint8_t via_relay;
    uint32_t key;
    zep_larq_conn_t *conn;
    uint32_t sid;
    char uid[32];
    zep_addr_t peer_addr;
    zep_addr_t pr_addr;
    zep_addr_t p2p_addr;
    zep_addr_t relay_addr;
    int32_t ecode;
    // The connect's step results and times are the client connector's
    // (zep_link_client_steps_t).
    uint32_t type;
    uint32_t pp_key;
    zep_link_core_t *core;
    void *user;
    int32_t chan_state;
    zep_larq_conn_t *chan_conn;
    uint32_t src_key;
    uint32_t dst_key;
    // Key of the client's connection to the peer-to-peer server for the
    // current connect (0: none); only it may answer the channel check and
    // the relay request (atomic).
    uint32_t p2p_key;
    uint8_t udx;
    uint8_t dormancy_res;
    uint8_t two_channel;
    // on_closed must not overtake on_connected: which of the two reports
    // came (ZEP_LINK_REPORTED_*, atomic), and the code of an end that waits
    // for on_connected.
    uint8_t reports;
    int32_t end_code;
    // Threads using the link's connection items outside links_lock right now
    // (link_conn_use); atomic.
    uint32_t conn_users;
    // A passive link that a peer's OPEN_REQ or HOLE_PUNCH made: the key of
    // the connection it came on and when (zep_timer_now). Until it is bound
    // to a connection it lives no longer than that one, nor than
    // ZEP_LINK_UNOPENED_S, and counts against that connection's share.
    uint8_t by_peer;
    uint32_t creator_key;
    uint32_t created_s;
};

// The modules above the link core that own commands of the receive path:
// a command's row in the command table (zep_link_cmds.cpp) names its owner,
// and the dispatch hands the command's messages to what that owner
// registered at its start (link_cmds_register).
enum {
    ZEP_LINK_OWNER_DEVICE = 0, // the device module: the handshake answers on its server link
    ZEP_LINK_OWNER_RELAY = 1,  // the relay module: relay announcements, answers and logins
    ZEP_LINK_OWNERS = 2,
};

// What one owner registers. Both run on the transport's threads with the
// message's link pinned and no lock held.
typedef struct zep_link_module_s {
    // Takes an admitted message of a command the module owns: 0 when it
    // took it. A link the message made and no module took goes again.
    int32_t (*on_msg)(void *ctx, const zep_link_rmsg_t *m, zep_larq_conn_t *conn);
    // Names a link that a peer's message has just made (NULL: unnamed).
    void (*on_created)(void *ctx, zep_link_t *link);
    void *ctx;
} zep_link_module_t;

// What the threads that call back for a link know of its record slot (one
// per element of link_items, never zeroed by the map): `busy` counts the
// threads working on the record right now (a receive handler, a report),
// `gen` changes whenever the slot is freed, `closing` refuses new workers
// once a close has begun. See link_pin and link_retire.
typedef struct zep_link_guard_s {
    uint32_t busy;
    uint32_t gen;
    uint8_t closing;
} zep_link_guard_t;

struct zep_link_core_s {
    zep_larq_t *larq;
    zep_map_t *links;
    zep_link_t link_items[ZEP_LINK_MAX];
    zep_link_guard_t link_guards[ZEP_LINK_MAX];
    pthread_mutex_t links_lock;
    zep_addr_t p2psvr;
    zep_addr_t turnsvr;
    zep_addr_t ngw;
    uint8_t pingpong_on;
    zep_link_dev_t *dev;
    // Key of the device's connection to the peer-to-peer server (0: none),
    // kept by the device module; relay announcements come only on it
    // (atomic).
    uint32_t server_key;
    zep_link_client_t *client;
    zep_turn_t *turn;
    zep_pingpong_t *pingpong;
    zep_search_t *search;
    zep_bwstat_t *bwstat;
    zep_addr_t local_addr;
    // The role fixed at the start (ZEP_ROLE_*, from the peer information
    // ZEP_Init got; ZEP_UpdatePeerInfo does not change it): what the link
    // core asks where the roles' paths differ.
    uint32_t role;
    zep_peer_info_t peer_info;
    // ZEP_UpdatePeerInfo replaces peer_info whole on the application's
    // thread while the LAN answer copies it on the broadcast thread: both
    // under this lock (see zep_peer_info_copy).
    pthread_mutex_t peer_info_lock;
    zep_link_cbs_t cbs;
    zep_link_data_hook_t shell_hook;
    // The owners' registrations (ZEP_LINK_OWNER_*): each module registers
    // at its start and withdraws at its stop (link_cmds_register); the
    // receive threads read them (atomic).
    zep_link_module_t owners[ZEP_LINK_OWNERS];
    // The transport's threads call back from the adapter's creation on, and
    // until the adapter is released. `started`: 0 while zep_init builds the
    // context, 1 from its last step (link_recv_start), 2 from the first step
    // of zep_deinit (link_recv_stop, which also waits until no callback is
    // inside; cb_active counts them). The receive callbacks take nothing
    // from the context, and drop what arrives, unless it is 1.
    uint8_t started;
    uint32_t cb_active;
};

// A whole copy of src, the peer information of core (never half of an
// update); without a core, a plain copy.
inline void zep_peer_info_copy(zep_link_core_t *core, const zep_peer_info_t *src, zep_peer_info_t *out) {
    if (core) pthread_mutex_lock(&core->peer_info_lock);
    *out = *src;
    if (core) pthread_mutex_unlock(&core->peer_info_lock);
}

// The TCP port of the start address (the port given to ZEP_Init); 0 for NULL.
inline uint32_t zep_link_get_local_port(const zep_link_core_t *core) { return core ? core->local_addr.tcp_port : 0; }
