// The link record's own operations and the link table: taking and freeing a
// record, binding its sid, uid and connection, the opening side of the open
// handshake, the close request, the liveness test and the table's locking.
//
// The table is the map "Link" (key "sid", 1024 records in the library
// context). links_lock guards destruction and walks; the map's own mutex
// guards its slots. Lock order: links_lock, keepalive lock, map mutex, log.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"
#include "zep/link/zep_link_guard.h"

// Milliseconds link_open waits for OPEN_RES.
#define ZEP_LINK_OPEN_WAIT_MS 3000
// A link a peer's message made and nobody opened ends after this (s).
#define ZEP_LINK_UNOPENED_S 10u
// Links one connection may hold (bound to it, or made by its messages and
// not yet bound): a share of the table, not all of it.
#define ZEP_LINK_PER_CONN_MAX 128

zep_link_t *link_create(zep_link_core_t *core);
// Frees a record's slot (the caller holds links_lock), nothing more: a link
// that others may know ends through link_end; only a record no one else
// has seen yet (one just made) is destroyed directly.
int32_t link_destroy(zep_link_t **plink);
// Binds the record's slot to sid. A sid that another record of the table
// already holds is refused (-1, ERROR line, the record keeps its old sid):
// two records under one key would let one's destroy free the other's slot.
// 0 on success; -1 also for a NULL link or sid 0.
int32_t link_set_sid(zep_link_t *link, uint32_t sid);
void link_set_uid(zep_link_t *link, const char *uid);
int32_t link_set_conn(zep_link_t *link, zep_larq_conn_t *conn);
zep_larq_conn_t *link_connect_conn(zep_link_t *link, uint32_t key, const zep_addr_t *addr, uint32_t timeout_s,
                                   uint8_t tcp_only, int32_t *err);
int32_t link_close_conn(zep_larq_conn_t **pconn);
int32_t link_open(zep_link_t *link);
int32_t link_close_req(zep_link_t *link);
// Bracket every use of a link's connection items (conn, chan_conn) that is
// made without links_lock: a send, a close. The loss handler clears the
// link's pointers and then frees a lost item only once no use that may have
// read them before is left; one that begins later finds them cleared.
void link_conn_use(zep_link_t *link);
void link_conn_unuse(zep_link_t *link);
// After clearing a link's connection pointers, under links_lock: waits until
// no use that began before is left. Never from inside a use: the transport
// reports no loss from inside a send.
void link_conn_quiesce(zep_link_t *link);
#ifdef __cplusplus
class LinkConnUse {
  public:
    explicit LinkConnUse(zep_link_t *link) : link_(link) { link_conn_use(link_); }
    ~LinkConnUse() { link_conn_unuse(link_); }
    LinkConnUse(const LinkConnUse &) = delete;
    LinkConnUse &operator=(const LinkConnUse &) = delete;

  private:
    zep_link_t *link_;
};
#endif

// Before a link is connected again: a connection it is still bound to is
// closed (CLOSE_REQ first), and its keepalive and bandwidth entries go.
void link_unbind_conn(zep_link_t *link);
// How a link ends. Every path ends a link through link_end; they differ
// only in these.
enum {
    ZEP_LINK_END_SILENT = 0,  // no callback
    ZEP_LINK_END_IF_OPEN = 1, // on_closed once when the link opened and no close of this side
                              // is under way (link_report_end_once)
    ZEP_LINK_END_ALWAYS = 2,  // on_closed whatever the link's state
};
enum {
    ZEP_LINK_END_KEEP_CONNS = 0, // its connections stay: a peer's, or one that others share
    ZEP_LINK_END_MAIN = 1,       // its main connection is closed
    ZEP_LINK_END_ALL = 2,        // and, on a client, its second channel
};
typedef struct zep_link_end_s {
    int32_t code;      // on_closed's code
    uint8_t report;    // ZEP_LINK_END_SILENT, _IF_OPEN, _ALWAYS
    uint8_t close_req; // CLOSE_REQ to the peer first
    uint8_t conns;     // ZEP_LINK_END_KEEP_CONNS, _MAIN, _ALL
    uint8_t local;     // a close of this side's application: `closing` first, so that no other path reports it
    uint8_t log_steps; // the ten INFO lines of ZEP_LINK_Close
    // It has an entry in the bandwidth statistics to remove. The device's
    // server link has none, and its thread may still end it while the stop
    // has already freed the statistics.
    uint8_t stats;
} zep_link_end_t;

// Ends a link: the one way a link record goes. The record is the link that
// the table holds under sid (0: a record that never had one, by its
// address); a slot freed and taken by a new link meanwhile is left alone.
// It is retired first (no callback for it starts, and none still runs on
// another thread), then leaves the bandwidth statistics (`stats`) and the keepalive,
// sends CLOSE_REQ, lets go of (and closes) its connections under
// links_lock, reports, and is freed under links_lock. Call it with no lock
// held; the application may close the link from inside the on_closed it
// reports. False when the record is no longer in the table or another end
// claimed it first (which has then ended, unless this thread runs inside
// that end's callbacks).
bool link_end(zep_link_core_t *core, zep_link_t *link, uint32_t sid, const zep_link_end_t *how);
// The ways a link ends, one per path (defined together in
// zep_link_table.cpp, so that what tells them apart is seen at once):
extern const zep_link_end_t k_link_end_close;     // ZEP_LINK_Close: CLOSE_REQ, both connections, no callback
extern const zep_link_end_t k_link_end_close_all; // ZEP_CloseAll: CLOSE_REQ, main connection, on_closed -100
extern const zep_link_end_t k_link_end_by_peer;   // a peer's CLOSE_REQ on a device: on_closed -101
extern const zep_link_end_t k_link_end_channel;   // a peer's P2PCHANNEL_CLOSE for its two-channel link: silent
// What the library ends of its own accord: a link that a peer made and
// left (its connection lost, never bound), or that no module took. Its main
// connection goes with it, and on_closed -100 comes if it had opened.
extern const zep_link_end_t k_link_end_dropped;
// The device's server link: at the stop (CLOSE_REQ, the connection left to
// the adapter's release) and when the device thread lets it go (its
// connection closed); the device reports DevOffline itself.
extern const zep_link_end_t k_link_end_server_stop;
extern const zep_link_end_t k_link_end_server;

// The end of an open link seen from this side's transport threads: on_closed
// with code once (link_report_ended: after on_connected) when the link had
// opened and no close of this side is under way; `opened` is cleared so
// that no other path reports it again. The link stays in the table.
void link_report_end_once(zep_link_core_t *core, zep_link_t *link, int32_t code);
bool link_is_alive(const zep_link_t *link);

int32_t link_lock_if_valid(zep_link_core_t *core, zep_link_t *link);
void link_unlock_table(zep_link_core_t *core);
