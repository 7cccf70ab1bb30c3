// The exported interface: each export checks its own arguments, calls the
// operation behind it and returns that operation's result unchanged.
#include <stdio.h>
#include <string.h>

#include "zep_build_config.h"
#include "zep_link.h"
#include "zep/connect/zep_link_client.h"
#include "zep/api/zep_init.h"
#include "zep/api/zep_link_config.h"
#include "zep/link/zep_link_hdr.h"
#include "zep/api/zep_link_api_ops.h"
#include "zep/link/zep_link_ops.h"
#include "zep/link/zep_link_status.h"
#include "zep/util/zep_inet.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_timer.h"

namespace {

bool handle_ok(const zep_link_core_t *h) { return g_zep_handle != nullptr && h != nullptr; }

// Milliseconds to whole seconds, truncating toward zero.
uint32_t ms_to_s(int32_t ms) { return static_cast<uint32_t>(ms / 1000); }

const char *const k_no_with_uid =
    "\n\n--------------NO WITH_DATA_P2PCHANNEL_V2  "
    "此版本不支持该功能"
    "-------------\n";

} // namespace

extern "C" {

ZEP_API zep_link_core_t *ZEP_Init_ByWakeup(const char *ip, uint16_t port, const zep_peer_info_t *info,
                                           const zep_link_cbs_t *cbs, uint8_t wakeup, uint32_t alive, const char *wk_ip,
                                           uint32_t wk_port, uint32_t wk_pconv, const char *dev_id) {
    if (!info || !cbs) return nullptr;
    zep_net_init();
    uint32_t limit = (g_zep_log_dir[0] && strstr(g_zep_log_dir, "/tmp")) ? 500u : 0xFFFFFFFFu;
    link_log_init(g_zep_log_level, "VIDIR", g_zep_log_dir, limit);
    printf("zep_link version : %s\n", ZEP_VERSION); // the system's own start line
    fflush(stdout);
    ZLOG_INFO("zep_link   version : %s", ZEP_VERSION);
    ZLOG_INFO("zep_link buildtime : %s", ZEP_BUILD_TIME);
    ZLOG_INFO("zep_link   buildid : %s", ZEP_BUILD_ID);

    zep_addr_t local;
    memset(&local, 0, sizeof local);
    local.family = ZEP_AF_INET;
    uint32_t v = ip ? zep_inet_ipv4_value(ip) : 0;
    memcpy(local.addr, &v, sizeof v);
    local.udp_port = port;
    local.tcp_port = port;

    g_zep_handle = zep_init(&local, info, cbs, wakeup, alive, wk_ip, wk_port, wk_pconv, dev_id);
    if (!g_zep_handle) {
        ZLOG_ERROR("zep_init");
        link_log_deinit();
        return nullptr;
    }
    return g_zep_handle;
}

ZEP_API zep_link_core_t *ZEP_Init(const char *ip, uint16_t port, const zep_peer_info_t *info,
                                  const zep_link_cbs_t *cbs) {
    return ZEP_Init_ByWakeup(ip, port, info, cbs, 0, 0, nullptr, 0, 0, nullptr);
}

ZEP_API int32_t ZEP_Deinit(zep_link_core_t **handle) {
    if (!handle || !*handle) return -1;
    if (!g_zep_handle) return 0;
    zep_deinit(handle);
    g_zep_handle = nullptr;
    zep_net_deinit();
    link_log_deinit();
    return 0;
}

ZEP_API int32_t ZEP_SetLog(int32_t level, const char *dir) {
    if (level < 0 || level > 6) {
        printf("invalid level :%d\n", level); // the system's own line: no log exists yet
        return -1;
    }
    g_zep_log_level = level;
    if (dir) snprintf(g_zep_log_dir, sizeof g_zep_log_dir, "%s", dir);
    return 0;
}

ZEP_API void ZEP_Log_CB(zep_log_cb_t cb) { link_log_set_cb(reinterpret_cast<void *>(cb)); }

ZEP_API const char *ZEP_GetVersion(void) { return ZEP_VERSION; }

ZEP_API int32_t ZEP_GetLastError(void) { return 0; }

ZEP_API const char *ZEP_Strerror(int32_t code) { return link_strerror(code, nullptr); }

ZEP_API int32_t ZEP_GetLinkHdrSize(void) {
    zep_st(g_zep_hdr_size_queried, uint8_t{1}); // read by senders on any thread
    return zep_link_get_hdr_size();
}

ZEP_API int32_t ZEP_SetLinkType(zep_link_core_t *h, uint32_t type) {
    return handle_ok(h) ? zep_set_linktype(h, type) : -1;
}

ZEP_API int32_t ZEP_SetForceTcp(zep_link_core_t *h, uint8_t on) { return handle_ok(h) ? zep_set_forcetcp(h, on) : -1; }

ZEP_API int32_t ZEP_SetHole(zep_link_core_t *h, uint8_t on) { return handle_ok(h) ? zep_set_hole(h, on) : -1; }

ZEP_API int32_t ZEP_SetP2PSvr(zep_link_core_t *h, const char *text) {
    if (!handle_ok(h) || !text || !*text) return -1;
    ZLOG_INFO("p2paddr=%s", text);
    return zep_set_p2psvr(h, text);
}

ZEP_API int32_t ZEP_SetTurnSvr(zep_link_core_t *h, const char *text) {
    if (!handle_ok(h) || !text || !*text) return -1;
    ZLOG_INFO("tursvr=%s", text);
    return zep_set_turnsvr(h, text);
}

ZEP_API int32_t ZEP_SetNgw(zep_link_core_t *h, const char *text) {
    if (!handle_ok(h) || !text || !*text) return -1;
    ZLOG_INFO("ngw=%s", text);
    return zep_set_ngw(h, text);
}

ZEP_API int32_t ZEP_SetNgw_domain(const char *host, int32_t port) {
    ZLOG_INFO("domain=%s port=%d", host ? host : "(null)", port);
    return zep_set_ngw_domain(host, port);
}

ZEP_API int32_t ZEP_UpdatePeerInfo(zep_link_core_t *h, const zep_peer_info_t *info) {
    if (!h || !info) return -1;
    return zep_update_peer_info(h, info);
}

ZEP_API int32_t ZEP_SetClientInfo(zep_link_core_t *h, const zep_client_info_t *info) {
    return handle_ok(h) ? zep_set_client_info(h, info) : -1;
}

ZEP_API int32_t ZEP_SetBandwithStatInterval(zep_link_core_t *h, uint32_t seconds) {
    return handle_ok(h) ? zep_set_bandwidth_stat_interval(h, seconds) : -1;
}

ZEP_API int32_t ZEP_SetPingPong(zep_link_core_t *h, uint8_t on) { return h ? zep_set_pingpong(h, on) : -1; }

ZEP_API int32_t ZEP_LINK_SetShellHooks(zep_link_core_t *h, const zep_link_shell_hooks_t *hooks) {
    if (!handle_ok(h) || !hooks) return -1;
    zep_link_set_shell_hooks(h, hooks);
    return 0;
}

ZEP_API zep_link_t *ZEP_LINK_Create(zep_link_core_t *h, void *user) { return zep_link_create(h, user); }

ZEP_API int32_t ZEP_LINK_Connect(zep_link_t *link, const char *uid, const char *svraddr, int32_t timeout_ms) {
    return zep_link_connect(link, uid, svraddr, ms_to_s(timeout_ms));
}

ZEP_API int32_t ZEP_LINK_Connect_p2p(zep_link_t *link, const char *uid, int32_t timeout_ms) {
    return zep_link_connect_p2p(link, uid, ms_to_s(timeout_ms));
}

ZEP_API int32_t ZEP_LINK_Connect_p2p_get_turn_info(zep_link_t *link, const char *uid, int32_t timeout_ms, uint32_t *sid,
                                                   uint32_t *relay_ip, uint32_t *relay_port) {
    return zep_link_connect_p2p_get_turn_info(link, uid, ms_to_s(timeout_ms), sid, relay_ip, relay_port);
}

ZEP_API int32_t ZEP_LINK_Close(zep_link_t **link) {
    if (!g_zep_handle || !link || !*link) return -1;
    zep_link_close(link);
    *link = nullptr;
    return 0;
}

ZEP_API int32_t ZEP_CloseAll(zep_link_core_t *h) { return handle_ok(h) ? zep_link_close_all(h) : -1; }

ZEP_API int32_t ZEP_LINK_Send(zep_link_t *link, const void *data, int32_t len, int32_t prio) {
    if (!g_zep_handle || !link || !data) return -1;
    if (!zep_ld(g_zep_hdr_size_queried)) {
        ZLOG_ERROR("ZEP_LINK_GetHdrSize_should_called_first");
        return -1;
    }
    uint32_t cmd = prio == 1 ? ZEP_LINK_CMD_DATA_PRIOR : ZEP_LINK_CMD_DATA;
    return zep_link_send_pinned(g_zep_handle, link, cmd, zep_timer_now(), data, len, static_cast<uint32_t>(prio));
}

ZEP_API int32_t ZEP_LINK_Send_with_uid(zep_link_t *link, const char *uid, const void *data, int32_t len) {
    (void)uid, (void)len;
    if (!g_zep_handle || !link || !data) return -1;
    if (!zep_ld(g_zep_hdr_size_queried)) {
        ZLOG_ERROR("ZEP_LINK_GetHdrSize_should_called_first");
        return -1;
    }
    ZLOG_ERROR("%s", k_no_with_uid);
    return -1;
}

ZEP_API int32_t ZEP_LINK_GetConnInfo(zep_link_t *link, zep_link_conninfo_t *out) {
    if (!link || !out) return -1;
    return zep_link_get_conninfo(link, out);
}

ZEP_API int32_t ZEP_SearchDeviceStart(zep_link_core_t *h, zep_search_cb_t cb, void *user) {
    return handle_ok(h) ? zep_search_device_start(h, cb, user) : ZEP_ERR_ABSENT;
}

ZEP_API int32_t ZEP_SearchDeviceStop(zep_link_core_t *h) {
    return handle_ok(h) ? zep_search_device_stop(h) : ZEP_ERR_ABSENT;
}

ZEP_API int32_t ZEP_Reset(zep_link_core_t *h) { return h ? zep_reset(h) : -1; }

ZEP_API int32_t ZEP_DeviceBroadcastStart(zep_link_core_t *h) {
    return h ? zep_device_broadcast_start(h) : ZEP_ERR_ABSENT;
}

ZEP_API int32_t ZEP_DeviceBroadcastStop(zep_link_core_t *h) {
    return h ? zep_device_broadcast_stop(h) : ZEP_ERR_ABSENT;
}

ZEP_API int32_t ZEP_Dev_Suspend(zep_link_core_t *h) { return handle_ok(h) ? zep_link_dev_suspend(h) : -1; }

ZEP_API int32_t ZEP_Dev_Resume(zep_link_core_t *h, uint32_t normal) {
    return handle_ok(h) ? zep_link_dev_resume(h, normal) : -1;
}

} // extern "C"
