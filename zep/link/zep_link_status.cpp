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
    {0, "Ok"},
    {-1, "Failed"},
    {-4, "InvalidData"},
    {-100, "Close"},
    {-101, "CloseByPeer"},
    {-102, "BadNetwork"},
    {100, "IpUdp"},
    {101, "IpTcp"},
    {102, "Hole"},
    {103, "TurnUdp"},
    {104, "TurnTcp"},
    {105, "P2PTurnUdp"},
    {106, "P2PTurnUdp"},
    {200, "DevOnline"},
    {-200, "DevOffline"},
    {-210, "Dev Resolve"},
    {-211, "SN Not Exist"},
    {-212, "Invalid SN"},
    {-213, "Resolve DNS"},
    {-214, "Resolve a invalid JSON"},
    {-215, "Resolve 500"},
    {-230, "Device Connect P2P"},
    {-231, "Device Conect TurnSvr"},
    {-232, "Device Conect NGW"},
    {-241, "Dev Req Nonce"},
    {-242, "Dev Req Nonce"},
    {-243, "Dev Req Session"},
    {-244, "Dev Req Session"},
    {-245, "Dev Login P2P"},
    {-270, "Device open link Failed"},
    {-310, "Client Resolve"},
    {-311, "Device Did Not Login NGW"},
    {-312, "Client Resolve DNS"},
    {-320, "Client Search Device Timeout"},
    {-321, "Client Searched A Kelvo Device"},
    {-330, "Client Connect P2P"},
    {-331, "Client Connect TurnSvr"},
    {-332, "Client Connect Dev"},
    {-333, "Client Connect NGW"},
    {-350, "Client Hole Request Timeout"},
    {-351, "Client Hole Punching"},
    {-360, "Turn Request Timeout"},
    {-361, "Client Login TurnSvr"},
    {-370, "Client Open Link"},
    {-380, "Invalid uid"},
    {-381, "Dev Offline"},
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
    case 1: return 100;
    case 2: return 101;
    case 3:
    case 4: return 102;
    case 8: return 103;
    case 5:
    case 16: return 104;
    case 32: return 105;
    case 64: return 106;
    default: return -1;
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
    core->cbs.on_dev_login(link->user, link, p2p_server, device_id, link->key, nat_class, sock, 200, "DevOnline");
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
