// Building and tearing down the library context, and the process-wide state
// of the exported layer.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"

// The running instance (one per process), NULL when not started.
extern zep_link_core_t *g_zep_handle;
extern int32_t g_zep_log_level;
extern char g_zep_log_dir[128];
extern uint8_t g_zep_hdr_size_queried;

zep_link_core_t *zep_init(const zep_addr_t *local, const zep_peer_info_t *info, const zep_link_cbs_t *cbs,
                          uint8_t wakeup, uint32_t alive, const char *wk_ip, uint32_t wk_port, uint32_t wk_pconv,
                          const char *dev_id);
void zep_deinit(zep_link_core_t **handle);
