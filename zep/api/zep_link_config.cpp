#include "zep/api/zep_link_config.h"

#include <stdio.h>
#include <string.h>

#include "zep/connect/zep_link_client.h"
#include "zep/connect/zep_link_dev.h"
#include "zep/connect/zep_ngw.h"
#include "zep/discovery/zep_search.h"
#include "zep/link/zep_link_bwstat.h"
#include "zep/link/zep_link_status.h"
#include "zep/util/zep_inet.h"
#include "zep/util/zep_log.h"

// Every operation answers for an absent module (a role without it, or a
// module that failed to start) as the header says of each setter.

namespace {

constexpr size_t k_addr_text_max = 64;

// Low 16 bits of the decimal number at the start of text; 0 without a digit.
uint32_t port_value(const char *text) {
    uint32_t v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++) v = (v * 10u + static_cast<uint32_t>(*p - '0')) & 0xFFFFu;
    return v;
}

void fill_zero_ports(zep_addr_t *addr, uint32_t port) {
    if (addr->udp_port == 0) {
        addr->udp_port = port;
        addr->tcp_port = port;
    }
}

} // namespace

int32_t link_parse_addr(const char *text, zep_addr_t *out) {
    if (!text || !out) return -1;
    char addrbf[k_addr_text_max];
    snprintf(addrbf, sizeof addrbf, "%s", text);
    if (!strchr(addrbf, '.')) return 0;
    if (char *colon = strchr(addrbf, ':')) {
        *colon = '\0';
        out->udp_port = out->tcp_port = port_value(colon + 1);
    }
    uint32_t ip = zep_inet_ipv4_value(addrbf);
    out->family = 2;
    memcpy(out->addr, &ip, sizeof ip);
    return 0;
}

int32_t zep_set_linktype(zep_link_core_t *core, uint32_t type) {
    if (!core) return -1;
    ZLOG_INFO("%s", link_strerror(link_type_to_code(type), nullptr));
    if (core->client) link_client_set_linktype(core->client, type);
    return 0;
}

int32_t zep_set_forcetcp(zep_link_core_t *core, uint8_t on) {
    if (!core) return -1;
    ZLOG_INFO("zep_set_forcetcp:%d", on);
    if (core->dev) return link_dev_set_forcetcp(core->dev, on);
    if (core->client) return link_client_set_forcetcp(core->client, on);
    return 0;
}

int32_t zep_set_hole(zep_link_core_t *core, uint8_t on) {
    if (!core) return -1;
    ZLOG_INFO("%d", on);
    // The hole step holds no punching, so the switch changes nothing.
    return 0;
}

int32_t zep_set_client_info(zep_link_core_t *core, const zep_client_info_t *info) {
    if (!core) return -1;
    if (core->client) return link_client_set_info(core->client, info);
    return 0;
}

int32_t zep_set_bandwidth_stat_interval(zep_link_core_t *core, uint32_t seconds) {
    if (!core) return -1;
    if (core->bwstat) return link_bandwidth_stat_set_interval(core->bwstat, static_cast<int32_t>(seconds));
    return 0;
}

int32_t zep_set_p2psvr(zep_link_core_t *core, const char *text) {
    if (!core || !text || !*text) return -1;
    link_parse_addr(text, &core->p2psvr);
    int32_t rt = -1;
    if (core->dev) rt = link_dev_set_p2psvr(core->dev, &core->p2psvr);
    if (core->client) rt = link_client_set_p2psvr(core->client, &core->p2psvr);
    return rt;
}

int32_t zep_set_turnsvr(zep_link_core_t *core, const char *text) {
    if (!core || !text || !*text) return -1;
    link_parse_addr(text, &core->turnsvr);
    fill_zero_ports(&core->turnsvr, ZEP_TURNSVR_DEFAULT_PORT);
    // The connects read the relay server from here; the answer still tells
    // whether this is a client.
    return core->client ? 0 : -1;
}

int32_t zep_set_ngw(zep_link_core_t *core, const char *text) {
    if (!core || !text || !*text) return -1;
    link_parse_addr(text, &core->ngw);
    fill_zero_ports(&core->ngw, ZEP_NGW_DEFAULT_PORT);
    int32_t rt = -1;
    if (core->client) rt = link_client_set_ngw(core->client, &core->ngw);
    if (core->dev) rt = link_dev_set_ngw(core->dev, &core->ngw);
    return rt;
}

int32_t zep_set_ngw_domain(const char *host, int32_t port) {
    link_ngw_set_domain(host, port);
    return 0;
}

int32_t zep_update_peer_info(zep_link_core_t *core, const zep_peer_info_t *info) {
    if (!core || !info) return -1;
    // The role is copied too; the modules made at start stay as they are.
    // The device thread reads the record: the copy is made under its lock,
    // and the LAN answer's copy under the context's.
    pthread_mutex_lock(&core->peer_info_lock);
    int32_t rt = 0;
    if (core->dev)
        rt = link_dev_update_peer_info(core->dev, &core->peer_info, info);
    else
        memcpy(&core->peer_info, info, sizeof core->peer_info);
    pthread_mutex_unlock(&core->peer_info_lock);
    return rt;
}

int32_t zep_link_set_shell_hooks(zep_link_core_t *core, const zep_link_shell_hooks_t *hooks) {
    if (!core || !hooks) return -1;
    // Read by the transport's receive thread.
    zep_st(core->shell_hook, hooks->data_hook);
    return 0;
}

int32_t zep_set_pingpong(zep_link_core_t *core, uint8_t on) {
    if (!core) return -1;
    zep_st(core->pingpong_on, on);
    if (core->dev) (void)link_dev_set_pingpong(core->dev, on);
    return 0;
}

int32_t zep_search_device_start(zep_link_core_t *core, zep_search_cb_t cb, void *user) {
    if (!core || !core->search) return ZEP_ERR_ABSENT;
    return link_search_device_start(core->search, cb, user);
}

int32_t zep_search_device_stop(zep_link_core_t *core) {
    if (!core || !core->search) return ZEP_ERR_ABSENT;
    return link_search_device_stop(core->search);
}

int32_t zep_reset(zep_link_core_t *core) {
    if (!core) return -1;
    if (core->search) link_search_reset(core->search);
    return 0;
}

int32_t zep_device_broadcast_start(zep_link_core_t *core) {
    if (!core) return -1;
    if (core->search) return 0;
    core->search = link_search_init(core, &core->peer_info);
    return core->search ? 0 : ZEP_ERR_ABSENT;
}

int32_t zep_device_broadcast_stop(zep_link_core_t *core) {
    if (!core || !core->search) return -1;
    return link_search_deinit(&core->search);
}

int32_t zep_link_dev_suspend(zep_link_core_t *core) {
    if (!core) return -1;
    if (!core->dev) return ZEP_ERR_ABSENT;
    if (!link_dev_earse_pingpong(core->dev)) ZLOG_ERROR("%s link_dev_earse_pingpong error.", "zep_link_dev_suspend");
    return link_dev_suspend(core->dev);
}

int32_t zep_link_dev_resume(zep_link_core_t *core, uint32_t normal) {
    if (!core) return -1;
    if (!core->dev) return ZEP_ERR_ABSENT;
    return link_dev_resume(core->dev, normal);
}
