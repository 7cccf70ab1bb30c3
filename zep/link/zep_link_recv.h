// The receive side of the link core: the transport adapter's three upward
// callbacks and the gate that opens them to the library context once it is
// built. Every message the adapter delivers is checked against its
// command's row (zep_link_cmds.h) and handed to the row's handlers; every
// lost connection ends the links bound to it. Runs on the transport's
// threads and takes no link-table lock except around the connection-loss
// walk.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"
#include "zep/link/zep_link_cmds.h"
#include "zep/link/zep_link_hdr.h"

// Opens the callbacks below to the context once it is built (the last step
// of zep_init), and closes them again, waiting for callbacks still inside
// (the first step of zep_deinit; not from inside a callback).
void link_recv_start(zep_link_core_t *core);
void link_recv_stop(zep_link_core_t *core);

// The three upward callbacks handed to the transport adapter.
void link_on_recv(zep_link_core_t *core, zep_larq_conn_t *conn, const void *data, int32_t len, const zep_addr_t *from);
void link_on_accept(zep_link_core_t *core, zep_larq_conn_t *conn);
void link_on_conn_event(zep_link_core_t *core, zep_larq_conn_t *dirty_conn, int32_t type);

// Decodes a message field by field, checks its length against what its
// command's handlers read and finds (or creates) its link; logs and drops
// what fails. True when the message is to be dispatched, with m filled.
bool link_recv_admit(zep_link_core_t *core, zep_larq_conn_t *conn, const void *data, int32_t len,
                     const zep_addr_t *from, zep_link_rmsg_t *m);
// Ends the work on an admitted message: the link's pin is released, so a
// close waiting on another thread may free it. Every admitted message gets
// one call, after its handlers.
void link_recv_done(zep_link_core_t *core, zep_link_rmsg_t *m);
// Ends the links bound to a lost connection (key: that connection's key;
// lost: its adapter item, not yet freed) and forgets second channels on it.
void link_conn_lost(zep_link_core_t *core, const zep_larq_conn_t *lost, uint32_t key);
// The same during the stop: the links let go of the lost item, with no
// report and no link destroyed.
void link_conn_forget(zep_link_core_t *core, const zep_larq_conn_t *lost, uint32_t key);
// Lets the adapter free a lost connection's item; called after
// link_conn_lost has cleared every link bound to it.
void link_conn_release(zep_link_core_t *core, zep_larq_conn_t *lost);

void link_log_recv(const zep_link_hdr_t *hdr, int32_t len, uint32_t key, const zep_addr_t *from);
void link_report_invalid_data(zep_link_core_t *core, zep_link_t *link, int32_t code);
