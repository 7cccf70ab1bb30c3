// Rendezvous gateway host and port: process-wide, set before or between
// starts and read by every gateway query.
#pragma once

#include <stdint.h>

extern char g_zep_ngw_domain[128];
extern int32_t g_zep_ngw_port;

void link_ngw_set_domain(const char *host, int32_t port);
