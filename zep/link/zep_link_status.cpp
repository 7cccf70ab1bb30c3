#include "zep/link/zep_link_status.h"

#include <string.h>

#include "zep/link/zep_link_arq.h"

namespace {

struct status_text {
    int32_t code;
    const char *text;
};

// Codes without a text of their own fall through to "not_implementted".
constexpr status_text k_status[] = {
    {ZEP_OK, "Ok"},
    {ZEP_ERR_FAILED, "Failed"},
    {ZEP_ERR_INVALID_DATA, "InvalidData"},
    {ZEP_ERR_CLOSE, "Close"},
    {ZEP_ERR_CLOSE_BY_PEER, "CloseByPeer"},
    {ZEP_ERR_BAD_NETWORK, "BadNetwork"},
    {ZEP_ST_IP_UDP, "IpUdp"},
    {ZEP_ST_IP_TCP, "IpTcp"},
    {ZEP_ST_HOLE, "Hole"},
    {ZEP_ST_TURN_UDP, "TurnUdp"},
    {ZEP_ST_TURN_TCP, "TurnTcp"},
    {ZEP_ST_P2P_TURN_UDP, "P2PTurnUdp"},
    {ZEP_ST_P2P_TURN_UDP2, "P2PTurnUdp"},
    {ZEP_ST_DEV_ONLINE, "DevOnline"},
    {ZEP_ST_DEV_OFFLINE, "DevOffline"},
    {ZEP_ERR_DEV_RESOLVE, "Dev Resolve"},
    {ZEP_ERR_SN_NOT_EXIST, "SN Not Exist"},
    {ZEP_ERR_INVALID_SN, "Invalid SN"},
    {ZEP_ERR_RESOLVE_DNS, "Resolve DNS"},
    {ZEP_ERR_RESOLVE_INVALID_JSON, "Resolve a invalid JSON"},
    {ZEP_ERR_RESOLVE_500, "Resolve 500"},
    {ZEP_ERR_DEV_CONNECT_P2P, "Device Connect P2P"},
    {ZEP_ERR_DEV_CONNECT_TURNSVR, "Device Conect TurnSvr"},
    {ZEP_ERR_DEV_CONNECT_NGW, "Device Conect NGW"},
    {ZEP_ERR_DEV_REQ_NONCE_RESERVED, "Dev Req Nonce"},
    {ZEP_ERR_DEV_REQ_NONCE, "Dev Req Nonce"},
    {ZEP_ERR_DEV_REQ_SESSION_RESERVED, "Dev Req Session"},
    {ZEP_ERR_DEV_REQ_SESSION, "Dev Req Session"},
    {ZEP_ERR_DEV_LOGIN_P2P, "Dev Login P2P"},
    {ZEP_ERR_DEV_OPEN_LINK, "Device open link Failed"},
    {ZEP_ERR_CLIENT_RESOLVE, "Client Resolve"},
    {ZEP_ERR_DEV_NOT_LOGIN_NGW, "Device Did Not Login NGW"},
    {ZEP_ERR_CLIENT_RESOLVE_DNS, "Client Resolve DNS"},
    {ZEP_ERR_CLIENT_SEARCH_TIMEOUT, "Client Search Device Timeout"},
    {ZEP_ERR_CLIENT_SEARCHED_XML_DEVICE, "Client Searched A Kelvo Device"},
    {ZEP_ERR_CLIENT_CONNECT_P2P, "Client Connect P2P"},
    {ZEP_ERR_CLIENT_CONNECT_TURNSVR, "Client Connect TurnSvr"},
    {ZEP_ERR_CLIENT_CONNECT_DEV, "Client Connect Dev"},
    {ZEP_ERR_CLIENT_CONNECT_NGW, "Client Connect NGW"},
    {ZEP_ERR_CLIENT_HOLE_REQ_TIMEOUT, "Client Hole Request Timeout"},
    {ZEP_ERR_CLIENT_HOLE_PUNCHING, "Client Hole Punching"},
    {ZEP_ERR_TURN_REQ_TIMEOUT, "Turn Request Timeout"},
    {ZEP_ERR_CLIENT_LOGIN_TURNSVR, "Client Login TurnSvr"},
    {ZEP_ERR_CLIENT_OPEN_LINK, "Client Open Link"},
    {ZEP_ERR_INVALID_UID, "Invalid uid"},
    {ZEP_ERR_DEV_OFFLINE, "Dev Offline"},
};

constexpr const char *k_not_implemented = "not_implementted";

void *user_of(const zep_link_t *link) { return link ? link->user : nullptr; }

} // namespace

const char *link_strerror(int32_t code, const char *msg) {
    if (msg) return msg;
    for (const auto &s : k_status)
        if (s.code == code) return s.text;
    return k_not_implemented;
}

int32_t link_type_to_code(uint32_t type) {
    switch (type) {
    case ZEP_LINK_TYPE_IP_UDP: return ZEP_ST_IP_UDP;
    case ZEP_LINK_TYPE_IP_TCP: return ZEP_ST_IP_TCP;
    // 3 and 5 are no single type; they keep the codes they were always given.
    case 3:
    case ZEP_LINK_TYPE_HOLE: return ZEP_ST_HOLE;
    case ZEP_LINK_TYPE_TURN_UDP: return ZEP_ST_TURN_UDP;
    case 5:
    case ZEP_LINK_TYPE_TURN_TCP: return ZEP_ST_TURN_TCP;
    case ZEP_LINK_TYPE_P2P_TURN_UDP: return ZEP_ST_P2P_TURN_UDP;
    case ZEP_LINK_TYPE_P2P_TURN_UDP2: return ZEP_ST_P2P_TURN_UDP2;
    default: return ZEP_ERR_FAILED;
    }
}

void link_report_event(zep_link_core_t *core, zep_link_t *link, int32_t code, const char *msg) {
    if (!core || !core->cbs.on_event) return;
    core->cbs.on_event(user_of(link), link, code, link_strerror(code, msg));
}

void link_report_connected(zep_link_core_t *core, zep_link_t *link) {
    if (!core || !link) return;
    if (core->cbs.on_connected) {
        zep_link_conninfo_t info;
        memset(&info, 0, sizeof info);
        info.peer = link->peer_addr;
        info.sid = link->sid;
        info.type = zep_ld(link->type);
        int32_t code = link_type_to_code(info.type);
        core->cbs.on_connected(link->user, link, &info, code, link_strerror(code, nullptr));
    }
    // An end that came while the connect was still on its way is told now.
    uint8_t was = __atomic_fetch_or(&link->reports, uint8_t{ZEP_LINK_REPORTED_CONNECTED}, __ATOMIC_ACQ_REL);
    if (was == ZEP_LINK_REPORTED_END) link_report_closed(core, link, zep_ld(link->end_code));
}

void link_report_ended(zep_link_core_t *core, zep_link_t *link, int32_t code) {
    if (!core || !link) return;
    zep_st(link->end_code, code);
    uint8_t was = __atomic_fetch_or(&link->reports, uint8_t{ZEP_LINK_REPORTED_END}, __ATOMIC_ACQ_REL);
    if (was & ZEP_LINK_REPORTED_CONNECTED) link_report_closed(core, link, code);
}

void link_report_dev_login(zep_link_core_t *core, zep_link_t *link, const zep_addr_t *p2p_server, const char *device_id,
                           int32_t nat_class) {
    if (!core || !link || !core->cbs.on_dev_login) return;
    int32_t sock = link_arq_get_sockfd(link->conn);
    core->cbs.on_dev_login(link->user, link, p2p_server, device_id, link->key, nat_class, sock, ZEP_ST_DEV_ONLINE,
                           link_strerror(ZEP_ST_DEV_ONLINE, nullptr));
}

void link_report_closed(zep_link_core_t *core, zep_link_t *link, int32_t code) {
    if (!core || !link || !core->cbs.on_closed) return;
    core->cbs.on_closed(link->user, link, code, link_strerror(code, nullptr));
}

void link_report_bandwidth(zep_link_core_t *core, zep_link_t *link, const zep_bwstat_report_t *report, int32_t code) {
    if (!core || !core->cbs.on_bandwidth) return;
    core->cbs.on_bandwidth(user_of(link), link, report, code, link_strerror(code, nullptr));
}

void link_report_conn_json(zep_link_core_t *core, zep_link_t *link, const char *json) {
    if (!core || !link || !json || !core->cbs.on_conn_report) return;
    core->cbs.on_conn_report(link->user, link, json);
}
