#include "zep/connect/zep_ngw.h"

#include <stdio.h>
#include <string.h>

#include "zep_build_config.h"

char g_zep_ngw_domain[128] = ZEP_DEFAULT_NGW_HOST;
int32_t g_zep_ngw_port = ZEP_DEFAULT_NGW_PORT;

void link_ngw_set_domain(const char *host, int32_t port) {
    memset(g_zep_ngw_domain, 0, sizeof g_zep_ngw_domain);
    snprintf(g_zep_ngw_domain, sizeof g_zep_ngw_domain, "%s", (host && *host) ? host : ZEP_DEFAULT_NGW_HOST);
    // The queries use the low 16 bits; the value itself is kept as given.
    g_zep_ngw_port = port == 0 ? 80 : port;
}
