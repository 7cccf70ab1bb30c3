// The receive side of the link core: every message the transport adapter
// delivers is checked and dispatched here, and every lost connection ends
// the links bound to it. Runs on the transport's threads and takes no
// link-table lock except around the connection-loss walk.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"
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
