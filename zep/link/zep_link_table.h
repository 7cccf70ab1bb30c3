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
// For a close or an end: clears the link's connection pointer (and, with
// with_chan, its second channel's), waits for the sends of other threads
// that read them before, then closes the items. Not under a use of the
// caller's own. Whether the link had a main connection.
bool link_close_bound(zep_link_t *link, bool with_chan);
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
// Ends a link of the library's own making (a passive link) from one of the
// library's threads, as a close does: retired first, out of the keepalive
// and the statistics, its main connection closed (not a second channel,
// which belongs to the server connection), freed under links_lock. One that
// opened meanwhile is reported ended with `code`. False when the record is
// no longer in the table or another close claimed it first.
bool link_end(zep_link_core_t *core, zep_link_t *link, int32_t code);
bool link_is_alive(const zep_link_t *link);

int32_t link_lock_if_valid(zep_link_core_t *core, zep_link_t *link);
void link_unlock_table(zep_link_core_t *core);
