// The link operations that reach beyond the link core: the connect variants
// (through the client connector) and close-all with the device's dormancy
// request. They run on the application's thread.
#include "zep/api/zep_link_api_ops.h"

#include <stdio.h>
#include <string.h>

#include "zep/connect/zep_link_client.h"
#include "zep/connect/zep_link_dev.h"
#include "zep/link/zep_link_arq.h"
#include "zep/link/zep_link_bwstat.h"
#include "zep/link/zep_link_hdr.h"
#include "zep/link/zep_link_ops.h"
#include "zep/link/zep_link_pingpong.h"
#include "zep/link/zep_link_cmds.h"
#include "zep/link/zep_link_status.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"
#include "zep/util/zep_timer.h"

namespace {

constexpr int32_t k_report_size = 2048;

const char *text_or_null(const char *s) { return s ? s : "(null)"; }

// Hands the connect report of the attempt just made to on_conn_report.
void deliver_conn_report(zep_link_core_t *core, zep_link_t *link, char *buf) {
    if (link_client_conn_report(core->client, link, buf, k_report_size) == 0) link_report_conn_json(core, link, buf);
}

} // namespace

int32_t zep_link_connect(zep_link_t *link, const char *uid, const char *svraddr, uint32_t timeout_s) {
    if (!link || (!uid && !svraddr)) return ZEP_ERR_ABSENT;
    zep_link_core_t *core = link->core;
    zep_addr_t direct;
    memset(&direct, 0, sizeof direct);
    char report[k_report_size];
    memset(report, 0, sizeof report);

    if (svraddr && svraddr[0] && strchr(svraddr, ':')) (void)zep_link_parse_svraddr(svraddr, &direct);
    if ((!uid || !uid[0]) && direct.tcp_port == 0) {
        ZLOG_ERROR("invalid connect args: uid:%s svraddr:%s", text_or_null(uid), text_or_null(svraddr));
        return -1;
    }
    link_set_uid(link, uid);
    if (!core) return -1;
    const zep_addr_t *relay = core->turnsvr.udp_port != 0 ? &core->turnsvr : nullptr;

    int32_t rt = -1;
    if (core->client) {
        rt = link_client_connect(core->client, link, uid, &direct, relay, timeout_s);
        deliver_conn_report(core, link, report);
    }
    if (rt != 0) return rt;
    // Its keepalive and bandwidth entries are the connector's, made at the open.
    link_report_connected(core, link);
    return 0;
}

int32_t zep_link_connect_p2p(zep_link_t *link, const char *uid, uint32_t timeout_s) {
    if (!link || !uid) return ZEP_ERR_ABSENT;
    if (!uid[0]) {
        ZLOG_ERROR("invalid connect args: uid:%p", static_cast<const void *>(uid));
        return -1;
    }
    zep_link_core_t *core = link->core;
    link_set_uid(link, uid);
    char report[k_report_size];
    memset(report, 0, sizeof report);
    int32_t rt = -1;
    if (core && core->client) {
        rt = link_client_connect_p2p(core->client, link, uid, timeout_s);
        deliver_conn_report(core, link, report);
    }
    link_report_connected(core, link);
    return rt;
}

int32_t zep_link_connect_p2p_get_turn_info(zep_link_t *link, const char *uid, uint32_t timeout_s, uint32_t *sid,
                                           uint32_t *relay_ip, uint32_t *relay_port) {
    if (!link || !uid) return ZEP_ERR_ABSENT;
    if (!uid[0]) {
        ZLOG_ERROR("invalid connect args: uid:%p", static_cast<const void *>(uid));
        return -1;
    }
    zep_link_core_t *core = link->core;
    link_set_uid(link, uid);
    zep_addr_t relay;
    memset(&relay, 0, sizeof relay);
    char report[k_report_size];
    memset(report, 0, sizeof report);
    int32_t rt = -1;
    if (core && core->client) rt = link_client_connect_get_turn_info(core->client, link, uid, &relay, timeout_s);
    uint32_t ip = 0;
    memcpy(&ip, relay.addr, sizeof ip);
    if (relay_ip) *relay_ip = ip;
    if (relay_port) *relay_port = relay.tcp_port;
    if (sid) *sid = zep_ld(link->sid);
    if (core && core->client) deliver_conn_report(core, link, report);
    link_report_connected(core, link);
    return rt;
}

int32_t zep_link_close_all(zep_link_core_t *core) {
    if (!core) return -1;
    zep_link_t *kept = nullptr;
    // The device module owns its server link and keeps using it: it stays
    // open whatever its uid reads, and it is the one the dormancy request
    // goes on.
    zep_link_t *server = link_dev_server_link(core->dev);
    pthread_mutex_lock(&core->links_lock);
    int32_t cursor = 0;
    while (auto *link = static_cast<zep_link_t *>(zep_map_next(core->links, &cursor))) {
        if (link == server || link_is_server_link(link)) {
            if (!server || kept != server) kept = link; // on a device: its link to the peer-to-peer server
            continue;
        }
        // The end takes the table lock itself, and waits for a receive
        // thread that may be inside one of this link's callbacks.
        uint32_t sid = zep_ld(link->sid);
        pthread_mutex_unlock(&core->links_lock);
        (void)link_end(core, link, sid, &k_link_end_close_all);
        pthread_mutex_lock(&core->links_lock);
    }
    pthread_mutex_unlock(&core->links_lock);

    if (core->dev && !link_dev_earse_pingpong(core->dev)) ZLOG_ERROR("link_dev_earse_pingpong error.");
    if (kept) {
        zep_st(kept->dormancy_res, uint8_t{0});
        int32_t rt = link_send(kept, ZEP_LINK_CMD_DORMANCY_REQ, zep_ld(kept->pp_key), nullptr, 0, 1);
        uint64_t deadline = 0;
        zep_mtimer(&deadline, ZEP_DORMANCY_WAIT_MS);
        while (!zep_ld(kept->dormancy_res) && !zep_mtimer_timeout(&deadline)) zep_msleep(5);
        if (zep_ld(kept->dormancy_res))
            ZLOG_INFO("device dormancy success:%d", rt);
        else
            ZLOG_ERROR("device dormancy fail:%d", rt);
    }
    return 0;
}

int32_t zep_link_get_conninfo(zep_link_t *link, zep_link_conninfo_t *out) {
    if (!link || !out) return -1;
    out->peer = link->peer_addr;
    out->sid = zep_ld(link->sid);
    out->type = zep_ld(link->type);
    link_client_conn_times(link->core ? link->core->client : nullptr, link, out);
    return 0;
}
