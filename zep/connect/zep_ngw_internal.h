// Pieces the two gateway queries share.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#include "zep/connect/zep_ngw.h"

#define ZEP_NGW_DOMAIN_SIZE 32

// The override's dotted host text (into ZEP_NGW_DOMAIN_SIZE bytes) and port,
// when it has an IPv4 address and a TCP port.
bool link_ngw_override_host(const zep_addr_t *ngw, char *domain, uint16_t *port);
// A connection key or sid: a JSON number above INT32_MAX is kept whole.
int32_t link_ngw_key_of(const cJSON *obj, const char *key);
// A port: the low 16 bits of the number rule (a missing port reads 65535).
uint16_t link_ngw_port_of(const cJSON *obj, const char *key);
// An error answer's number, message and detail.
void link_ngw_read_error(const cJSON *json, zep_ngw_info_t *info, int32_t error);
