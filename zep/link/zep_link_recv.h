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
// Runs the link core's handler of an admitted message; false when the
// command is not one of the link core's own.
bool link_recv_handle(zep_link_core_t *core, zep_larq_conn_t *conn, const zep_link_rmsg_t *m, const zep_addr_t *from);
// Ends the links bound to a lost connection (key: that connection's key;
// lost: its adapter item, already dropped) and forgets second channels on it.
void link_conn_lost(zep_link_core_t *core, const zep_larq_conn_t *lost, uint32_t key);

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
