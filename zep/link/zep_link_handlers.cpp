// The link core's handlers of received commands: open, close, data, the
// second channel, V2 messages, dormancy, keepalive and the relay steps'
// channel state.
#include "zep/link/zep_link_handlers.h"

#include <stdio.h>
#include <string.h>

#include "zep/link/zep_link_arq.h"
#include "zep/link/zep_link_bwstat.h"
#include "zep/link/zep_link_pingpong.h"
#include "zep/link/zep_link_status.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_timer.h"

namespace {

// The system's own banner on standard output when a second channel comes up.
void print_two_channel(const zep_link_t *link, const zep_larq_conn_t *conn) {
    char border[79];
    memset(border, '-', 78);
    border[78] = 0;
    printf("%s\n", border);
    printf("-%76s-\n", "");
    printf("-%29s%s%37s-\n", "", "twochannel", "");
    printf("-   srcKey:%.10d    dstKey:%.10u  p2pconn %p  link %p                                 -\n",
           static_cast<int32_t>(zep_ld(link->src_key)), zep_ld(link->dst_key), static_cast<const void *>(conn),
           static_cast<const void *>(link));
    printf("-%76s-\n", "");
    printf("%s\n", border);
    fflush(stdout);
}

// The peer id of a V2 notice as printable text (at most 32 bytes, no
// terminator required on the wire).
void v2_id_text(const zep_link_hdr_t *hdr, char out[ZEP_LINK_V2_ID_SIZE + 1]) {
    const uint8_t *id = link_msg_bytes(hdr, 40, ZEP_LINK_V2_ID_SIZE);
    size_t n = 0;
    for (; id && n < ZEP_LINK_V2_ID_SIZE && id[n]; ++n) out[n] = (id[n] >= 0x20 && id[n] < 0x7f) ? id[n] : '?';
    out[n] = 0;
}

} // namespace

void link_deliver_data(zep_link_core_t *core, zep_link_t *link, const void *data, int32_t len) {
    if (!core || !link || !data) return;
    if (!zep_ld(link->connected)) {
        ZLOG_ERROR("dirty data len:%d", len);
        return;
    }
    zep_link_data_hook_t hook = zep_ld(core->shell_hook);
    if (hook) {
        hook(link->user, link, data, len, 0);
        return;
    }
    if (!core->cbs.on_data) return;
    link_bandwidth_stat_count(core->bwstat, zep_ld(link->sid), len, 0);
    core->cbs.on_data(link->user, link, data, len);
}

void link_cmd_peer_addr(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn,
                        const zep_addr_t *from) {
    (void)core, (void)conn;
    if (from) m->link->peer_addr = *from;
}

void link_cmd_relay_state(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn,
                          const zep_addr_t *from) {
    (void)core, (void)conn, (void)from;
    zep_link_t *link = m->link;
    zep_st(link->two_channel, uint8_t{0});
    if (m->hdr.cmd == ZEP_LINK_CMD_TURN_S2A && zep_ld(link->chan_state) == ZEP_CHAN_NONE) {
        if (m->hdr.ecode == -1003)
            zep_st(link->chan_state, int32_t{ZEP_CHAN_OFFLINE});
        else if (m->hdr.ecode == 0)
            zep_st(link->chan_state, int32_t{ZEP_CHAN_TURN});
    }
}

void link_cmd_keepalive(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn,
                        const zep_addr_t *from) {
    (void)conn, (void)from;
    link_pingpong_proc(core->pingpong, m->link, &m->hdr);
}

void link_cmd_data(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn, const zep_addr_t *from) {
    (void)conn, (void)from;
    // The offset follows the channel state the length check read.
    int32_t at = m->hdr.cmd == ZEP_LINK_CMD_P2PCHANNEL_DATA && m->chan_up ? ZEP_LINK_CHAN_HDR_SIZE : ZEP_LINK_HDR_SIZE;
    link_deliver_data(core, m->link, m->hdr.msg + at, m->hdr.msg_len - at);
}

void link_cmd_open(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn, const zep_addr_t *from) {
    zep_link_t *link = m->link;
    if (from) link->peer_addr = *from;
    zep_st(link->opened, uint8_t{1}); // after peer_addr: the opener reads it once it sees the flag
    if (m->hdr.cmd != ZEP_LINK_CMD_OPEN_REQ) return;

    // A connection the adapter has no item for (it had no room) cannot
    // carry the link: the peer hears no answer and the application nothing.
    if (link_set_conn(link, conn) != 0) {
        zep_st(link->opened, uint8_t{0});
        return;
    }
    uint32_t type = 0;
    (void)link_msg_u32(&m->hdr, ZEP_LINK_HDR_SIZE + 4, &type); // length checked by the dispatch
    zep_st(link->type, type);
    zep_st(link->ecode, int32_t{0});
    uint8_t res[8] = {0};
    link_put_u32le(res, zep_ld(link->sid));
    if (link_send(link, ZEP_LINK_CMD_OPEN_RES, zep_ld(link->pp_key), res, sizeof res, 1) < 0) {
        zep_st(link->opened, uint8_t{0});
        return;
    }
    if (core->pingpong) link_pingpong_add(core->pingpong, link, zep_timer_now());
    link_bandwidth_stat_add(core->bwstat, zep_ld(link->sid));
    link_report_connected(core, link);
}

void link_cmd_close(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn, const zep_addr_t *from) {
    (void)conn, (void)from;
    zep_link_t *link = m->link;
    switch (m->hdr.cmd) {
    case ZEP_LINK_CMD_CLOSE_P2PCHANNEL: {
        if (!link_lock_if_valid(core, link)) return;
        uint32_t sid = zep_ld(link->sid);
        bool two = zep_ld(link->two_channel) == 1;
        // An application's link is the application's to close: the peer's
        // notice ends only its second channel, never the record the
        // application still holds.
        bool destroy = two && link->passive == 1;
        if (destroy)
            ZLOG_INFO("zep_link_close_proc will link_destroy sid %u  ZEP_LINK_CMD_CLOSE_P2PCHANNEL", sid);
        else
            ZLOG_INFO("zep_link_close_proc not need destroy sid %u  ZEP_LINK_CMD_CLOSE_P2PCHANNEL", sid);
        link_unlock_table(core);
        if (two && !destroy) {
            zep_st(link->two_channel, uint8_t{0});
            zep_st(link->chan_state, int32_t{ZEP_CHAN_NONE});
            zep_st(link->chan_conn, static_cast<zep_larq_conn_t *>(nullptr));
        }
        if (destroy) (void)link_end(core, link, sid, &k_link_end_channel);
        break;
    }
    case ZEP_LINK_CMD_CLOSE_REQ:
        if (core->role == ZEP_ROLE_DEVICE) {
            // The application may close the link inside on_closed.
            (void)link_end(core, link, zep_ld(link->sid), &k_link_end_by_peer);
        } else {
            link_bandwidth_stat_del(core->bwstat, zep_ld(link->sid));
            link_pingpong_del(core->pingpong, link);
            // Clearing `opened` here keeps the loss of the connection that
            // follows a peer's close from reporting the same link again.
            link_report_end_once(core, link, ZEP_ERR_CLOSE_BY_PEER);
        }
        break;
    case ZEP_LINK_CMD_CLOSE_RES:
        if (core->role != ZEP_ROLE_DEVICE) zep_st(link->opened, uint8_t{0});
        break;
    default: break;
    }
}

void link_cmd_chan_up(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn, const zep_addr_t *from) {
    (void)core, (void)from;
    zep_link_t *link = m->link;
    uint32_t dst = 0;
    (void)link_msg_u32(&m->hdr, 36, &dst); // length checked by the dispatch
    zep_st(link->dst_key, dst);
    zep_st(link->chan_conn, conn);
    link_arq_mark_used(conn);
    zep_st(link->two_channel, uint8_t{1});
    zep_st(link->chan_state, int32_t{ZEP_CHAN_UP});
    print_two_channel(link, conn);
}

void link_cmd_dormancy(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn, const zep_addr_t *from) {
    (void)conn, (void)from;
    zep_st(m->link->dormancy_res, uint8_t{1});
    uint8_t smsg[20] = {0};
    link_put_u32le(smsg + 8, ZEP_LINK_CMD_DORMANCY_RES);
    link_deliver_data(core, m->link, smsg, sizeof smsg);
}

void link_cmd_v2(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn, const zep_addr_t *from) {
    (void)from;
    zep_link_t *link = m->link;
    const zep_link_hdr_t *hdr = &m->hdr;
    zep_st(link->chan_conn, conn);
    zep_st(link->connected, uint8_t{1});
    char id[ZEP_LINK_V2_ID_SIZE + 1];
    // The system's own lines on standard output for the server's V2 codes.
    switch (hdr->ecode) {
    case -1000:
        printf("心跳\n");
        fflush(stdout);
        break;
    case -1002:
        v2_id_text(hdr, id);
        printf("无效的id %s\n", id);
        fflush(stdout);
        break;
    case -1003:
        v2_id_text(hdr, id);
        printf("id %s 设备离线\n", id);
        fflush(stdout);
        break;
    default: link_deliver_data(core, link, hdr->msg + ZEP_LINK_V2_HDR_SIZE, hdr->msg_len - ZEP_LINK_V2_HDR_SIZE); break;
    }
}
