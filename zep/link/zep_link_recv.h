// The receive side of the link core: every message the transport adapter
// delivers is checked here and the link core's commands handled, and every
// lost connection ends the links bound to it. Runs on the transport's
// threads and takes no link-table lock except around the connection-loss
// walk.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"
#include "zep/link/zep_link_hdr.h"

// One received message that passed the checks: its decoded header, the link
// it names (found, or created as a passive link), the whole length, the key
// of the connection it came on, and the second-channel state read once.
typedef struct zep_link_rmsg_s {
    zep_link_hdr_t hdr;
    zep_link_t *link;
    int32_t len;
    uint32_t key;
    bool chan_up;
    bool created; // the message created its link (a passive link, uid still empty)
} zep_link_rmsg_t;

// Decodes a message field by field, checks its length against what its
// command's handler reads and finds (or creates) its link; logs and drops
// what fails. True when the message is to be dispatched, with m filled.
bool link_recv_admit(zep_link_core_t *core, zep_larq_conn_t *conn, const void *data, int32_t len,
                     const zep_addr_t *from, zep_link_rmsg_t *m);
// Ends the work on an admitted message: the link's pin is released, so a
// close waiting on another thread may free it. Every admitted message gets
// one call, after its handler.
void link_recv_done(zep_link_core_t *core, zep_link_rmsg_t *m);
// Runs the link core's handler of an admitted message; false when the
// command is not one of the link core's own.
bool link_recv_handle(zep_link_core_t *core, zep_larq_conn_t *conn, const zep_link_rmsg_t *m, const zep_addr_t *from);
// Ends the links bound to a lost connection (key: that connection's key;
// lost: its adapter item, not yet freed) and forgets second channels on it.
void link_conn_lost(zep_link_core_t *core, const zep_larq_conn_t *lost, uint32_t key);
// The same during the stop: the links let go of the lost item, with no
// report and no link destroyed.
void link_conn_forget(zep_link_core_t *core, const zep_larq_conn_t *lost, uint32_t key);
// Lets the adapter free a lost connection's item; called after
// link_conn_lost has cleared every link bound to it.
void link_conn_release(zep_link_core_t *core, zep_larq_conn_t *lost);

// Who may speak for a link. A message that changes a link is taken only
// from one of that link's own connections, the main one or the second
// channel; every module that answers on behalf of a link or a task (the
// device's answers on its server link, the relay's on its task's
// connections) asks this same question of the link it acts on.
bool link_from_own_connection(const zep_link_t *link, uint32_t key);
// The device's link to the peer-to-peer server: its uid begins with the
// text ("%d") of its connection key.
bool link_is_server_link(const zep_link_t *link);
// Whether the connection `key` may carry `cmd` for the existing `link`: its
// own connections for data, keepalive, open answers, dormancy answers and
// closes; OPEN_REQ also from any connection while the link has no main
// connection (the open binds it); P2PCHANNEL, P2PCHANNEL_RES and V2 messages
// also from a device's connection to the peer-to-peer server, which
// forwards them. The relay steps: P2PCHANNEL_RES only from the link's
// peer-to-peer server connection (or a device's), TURN_S2A only from the
// client's peer-to-peer server connection, the relay login answers only on
// the link's main connection (the relay connection the login went out on),
// TURN_S2D only from the device's peer-to-peer server connection. Commands
// of other modules are not decided here.
bool link_sender_allowed(zep_link_core_t *core, const zep_link_t *link, uint32_t cmd, uint32_t key);
// Whether the connection `key` may create a passive link with `cmd` (for a
// sid that names no link yet): TURN_S2D only from the device's connection to
// the peer-to-peer server; every other creating command from any.
bool link_creator_allowed(zep_link_core_t *core, uint32_t cmd, uint32_t key);

// The smallest message length (header included) the dispatch accepts for
// hdr's command, so that no handler reads past what arrived: the payload
// words each handler reads, the word at offset 32 when the message creates a
// passive link (`creating`), and the state-dependent cases (relay records
// only when forwarded, the 40-byte header of data on an up second channel).
int32_t link_recv_min_len(const zep_link_hdr_t *hdr, const zep_link_t *link, bool creating);

void link_on_open(zep_link_core_t *core, zep_link_t *link, zep_larq_conn_t *conn, const zep_link_hdr_t *hdr,
                  const zep_addr_t *from);
void zep_link_close_proc(zep_link_core_t *core, zep_link_t *link, zep_larq_conn_t *conn, const zep_link_hdr_t *hdr);
void link_deliver_data(zep_link_core_t *core, zep_link_t *link, const void *data, int32_t len);
void link_log_recv(const zep_link_hdr_t *hdr, int32_t len, uint32_t key, const zep_addr_t *from);
void link_report_invalid_data(zep_link_core_t *core, zep_link_t *link, int32_t code);
