// The transport adapter's upward callbacks and the gate that opens them to
// the library context once it is built.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"

// Opens the callbacks below to the context once it is built (the last step
// of zep_init), and closes them again, waiting for callbacks still inside
// (the first step of zep_deinit; not from inside a callback).
void link_recv_start(zep_link_core_t *core);
void link_recv_stop(zep_link_core_t *core);

// The three upward callbacks handed to the transport adapter.
void link_on_recv(zep_link_core_t *core, zep_larq_conn_t *conn, const void *data, int32_t len, const zep_addr_t *from);
void link_on_accept(zep_link_core_t *core, zep_larq_conn_t *conn);
void link_on_conn_event(zep_link_core_t *core, zep_larq_conn_t *dirty_conn, int32_t type);
