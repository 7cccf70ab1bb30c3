// Status codes with their texts, link-type codes, and the six senders through
// which every module calls the application back.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"

typedef int32_t zep_status_t;

const char *link_strerror(int32_t code, const char *msg);
int32_t link_type_to_code(uint32_t type);

void link_report_event(zep_link_core_t *core, zep_link_t *link, int32_t code, const char *msg);
void link_report_connected(zep_link_core_t *core, zep_link_t *link);
void link_report_dev_login(zep_link_core_t *core, zep_link_t *link, const zep_addr_t *p2p_server, const char *device_id,
                           int32_t nat_class);
void link_report_closed(zep_link_core_t *core, zep_link_t *link, int32_t code);
// The end of an open link seen from a transport thread (the peer's close,
// the loss of its connection): on_closed with code at once when on_connected
// has been reported, else right after it, on the thread that reports it.
void link_report_ended(zep_link_core_t *core, zep_link_t *link, int32_t code);
void link_report_bandwidth(zep_link_core_t *core, zep_link_t *link, const zep_bwstat_report_t *report, int32_t code);
void link_report_conn_json(zep_link_core_t *core, zep_link_t *link, const char *json);
