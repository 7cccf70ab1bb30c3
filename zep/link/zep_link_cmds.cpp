// The command table of the receive path and the rules it names.
#include "zep/link/zep_link_cmds.h"

#include <stdio.h>
#include <string.h>

#include <array>

#include "zep/link/zep_link_arq.h"
#include "zep/link/zep_link_handlers.h"
#include "zep/link/zep_link_recv.h"
#include "zep/util/zep_map.h"

namespace {

constexpr int32_t H = ZEP_LINK_HDR_SIZE;
// Payload bytes that the relay module reads from a relay record (id text at
// 4, flag at 36, IPv4 at 40, port at 60..61).
constexpr int32_t k_relay_record_len = 62;
// Code that peer address updates also arrive with; it has no name.
constexpr uint32_t k_cmd_addr_update_201 = 201;

using L = zep_len_rule;
using S = zep_sender;
using C = zep_creates;
constexpr int8_t k_core = ZEP_LINK_OWNER_NONE, k_device = ZEP_LINK_OWNER_DEVICE, k_relay = ZEP_LINK_OWNER_RELAY;

// One row per command: the length its handlers read, who may send it for
// an existing link, whether it makes a link for a new sid, the link core's
// handler and the module that takes it on.
constexpr zep_link_cmd_t k_rows[] = {
    // The device handshake's answers (nonce halves, session, login result).
    {ZEP_LINK_CMD_DEV_NONCE_RES, H + 64, L::fixed, 0, S::owner, C::no, nullptr, k_device},
    {ZEP_LINK_CMD_DEV_SESSION_RES, H + 8, L::fixed, 0, S::owner, C::no, nullptr, k_device},
    {ZEP_LINK_CMD_DEV_LOGIN_RES, H + 4, L::fixed, 0, S::owner, C::no, nullptr, k_device},
    {ZEP_LINK_CMD_WAKEUP_LOGIN_RES, H + 4, L::fixed, 0, S::owner, C::no, nullptr, k_device},
    // Hole and echo messages tell the peer's address.
    {ZEP_LINK_CMD_HOLE_S2D, H, L::fixed, 0, S::any, C::any, link_cmd_peer_addr, k_core},
    {ZEP_LINK_CMD_HOLE_S2D2, H, L::fixed, 0, S::any, C::no, link_cmd_peer_addr, k_core},
    {ZEP_LINK_CMD_HOLE_S2A, H, L::fixed, 0, S::any, C::no, link_cmd_peer_addr, k_core},
    {ZEP_LINK_CMD_HOLE_PUNCH, H, L::fixed, 0, S::any, C::peer, link_cmd_peer_addr, k_core},
    {ZEP_LINK_CMD_ECHO_RES, H, L::fixed, 0, S::any, C::no, link_cmd_peer_addr, k_core},
    {k_cmd_addr_update_201, H, L::fixed, 0, S::any, C::no, link_cmd_peer_addr, k_core},
    // The relay steps: a record follows only a status of 0, and only then
    // does the relay module see them.
    {ZEP_LINK_CMD_TURN_S2D, H, L::status_ok, H + k_relay_record_len, S::device_server, C::server, link_cmd_relay_state,
     k_relay},
    {ZEP_LINK_CMD_TURN_S2A, H, L::status_ok, H + k_relay_record_len, S::p2p_only, C::no, link_cmd_relay_state, k_relay},
    {ZEP_LINK_CMD_DEVICE_LOGINTURN_RES, H, L::fixed, 0, S::main_conn, C::no, link_cmd_relay_state, k_relay},
    {ZEP_LINK_CMD_CLIENT_LOGINTURN_RES, H, L::fixed, 0, S::main_conn, C::no, link_cmd_relay_state, k_relay},
    {ZEP_LINK_CMD_TURN_CLOSE, H, L::fixed, 0, S::any, C::no, nullptr, k_core},
    // The keepalive; a PONG carries the peer's key.
    {ZEP_LINK_CMD_PING, H, L::fixed, 0, S::own, C::no, link_cmd_keepalive, k_core},
    {ZEP_LINK_CMD_PONG, H + 4, L::fixed, 0, S::own, C::no, link_cmd_keepalive, k_core},
    // Data, from offset 40 on an up second channel.
    {ZEP_LINK_CMD_DATA, H, L::fixed, 0, S::own, C::no, link_cmd_data, k_core},
    {ZEP_LINK_CMD_DATA_PRIOR, H, L::fixed, 0, S::own, C::no, link_cmd_data, k_core},
    {ZEP_LINK_CMD_P2PCHANNEL_DATA, H, L::chan_up, ZEP_LINK_CHAN_HDR_SIZE, S::own, C::no, link_cmd_data, k_core},
    // The open handshake: OPEN_REQ carries {sid, type}.
    {ZEP_LINK_CMD_OPEN_REQ, H + 8, L::fixed, 0, S::own_or_unbound, C::peer, link_cmd_open, k_core},
    {ZEP_LINK_CMD_OPEN_RES, H, L::fixed, 0, S::own, C::no, link_cmd_open, k_core},
    {ZEP_LINK_CMD_CLOSE_REQ, H, L::fixed, 0, S::own, C::no, link_cmd_close, k_core},
    {ZEP_LINK_CMD_CLOSE_RES, H, L::fixed, 0, S::own, C::no, link_cmd_close, k_core},
    {ZEP_LINK_CMD_CLOSE_P2PCHANNEL, H, L::fixed, 0, S::own, C::no, link_cmd_close, k_core},
    // The second channel: the 40-byte header names the peer's key.
    {ZEP_LINK_CMD_P2PCHANNEL, ZEP_LINK_CHAN_HDR_SIZE, L::fixed, 0, S::own_or_server, C::any, link_cmd_chan_up, k_core},
    {ZEP_LINK_CMD_P2PCHANNEL_RES, ZEP_LINK_CHAN_HDR_SIZE, L::fixed, 0, S::p2p_server, C::no, link_cmd_chan_up, k_core},
    {ZEP_LINK_CMD_DATA_P2PCHANNEL_V2, ZEP_LINK_V2_HDR_SIZE, L::fixed, 0, S::own_or_server, C::any, link_cmd_v2, k_core},
    {ZEP_LINK_CMD_DORMANCY_RES, H, L::fixed, 0, S::own, C::no, link_cmd_dormancy, k_core},
};

constexpr int32_t k_row_count = static_cast<int32_t>(sizeof k_rows / sizeof k_rows[0]);

// Every command code is below this; the index finds a row in one step.
constexpr uint32_t k_cmd_limit = 512;

constexpr std::array<int8_t, k_cmd_limit> make_index() {
    std::array<int8_t, k_cmd_limit> index{};
    for (auto &i : index) i = -1;
    for (int32_t r = 0; r < k_row_count; ++r) index[k_rows[r].cmd] = static_cast<int8_t>(r);
    return index;
}
constexpr std::array<int8_t, k_cmd_limit> k_index = make_index();

// key is the device's connection to the peer-to-peer server, or the
// connection of some server link of the table.
bool is_server_conn(zep_link_core_t *core, uint32_t key) {
    if (key == 0) return false;
    if (key == zep_ld(core->server_key)) return true;
    int32_t cursor = 0;
    while (auto *l = static_cast<const zep_link_t *>(zep_map_next(core->links, &cursor)))
        if (zep_ld(l->conn) && zep_ld(l->key) == key && link_is_server_link(l)) return true;
    return false;
}

bool is_p2p_conn(const zep_link_t *link, uint32_t key) { return key != 0 && key == zep_ld(link->p2p_key); }

} // namespace

const zep_link_cmd_t *link_cmd_row(uint32_t cmd) {
    if (cmd >= k_cmd_limit || k_index[cmd] < 0) return nullptr;
    return &k_rows[k_index[cmd]];
}

const zep_link_cmd_t *link_cmd_rows(int32_t *count) {
    if (count) *count = k_row_count;
    return k_rows;
}

int32_t link_recv_min_len(const zep_link_hdr_t *hdr, bool chan_up, bool creating) {
    if (!hdr) return ZEP_LINK_HDR_SIZE;
    const zep_link_cmd_t *row = link_cmd_row(hdr->cmd);
    int32_t need = row ? row->min_len : ZEP_LINK_HDR_SIZE;
    if (row && ((row->len_rule == L::chan_up && chan_up) || (row->len_rule == L::status_ok && hdr->ecode == 0)))
        need = row->rule_len;
    if (creating && need < ZEP_LINK_HDR_SIZE + 4) need = ZEP_LINK_HDR_SIZE + 4;
    return need;
}

bool link_from_own_connection(const zep_link_t *link, uint32_t key) {
    if (!link || key == 0) return false;
    if (zep_ld(link->conn) && key == zep_ld(link->key)) return true;
    zep_larq_conn_t *chan = zep_ld(link->chan_conn);
    return chan && key == link_arq_get_key(chan);
}

bool link_is_server_link(const zep_link_t *link) {
    if (!link) return false;
    char keytext[20];
    snprintf(keytext, sizeof keytext, "%d", static_cast<int32_t>(zep_ld(link->key)));
    return strncmp(link->uid, keytext, strlen(keytext)) == 0;
}

bool link_sender_allowed(zep_link_core_t *core, const zep_link_t *link, uint32_t cmd, uint32_t key) {
    if (!core || !link) return false;
    const zep_link_cmd_t *row = link_cmd_row(cmd);
    switch (row ? row->sender : S::any) {
    case S::any:
    case S::owner: return true;
    case S::own: return link_from_own_connection(link, key);
    case S::own_or_unbound: return link_from_own_connection(link, key) || !zep_ld(link->conn);
    case S::own_or_server: return link_from_own_connection(link, key) || is_server_conn(core, key);
    case S::p2p_server: return is_p2p_conn(link, key) || is_server_conn(core, key);
    case S::p2p_only: return is_p2p_conn(link, key);
    case S::main_conn: return key != 0 && zep_ld(link->conn) && key == zep_ld(link->key);
    case S::device_server: return is_server_conn(core, key);
    }
    return false;
}

bool link_creator_allowed(zep_link_core_t *core, uint32_t cmd, uint32_t key) {
    if (!core) return false;
    const zep_link_cmd_t *row = link_cmd_row(cmd);
    if (!row || row->creates == C::no) return false;
    // A relay announcement makes a link and a task that connects out: only
    // the peer-to-peer server may ask for one.
    return row->creates != C::server || is_server_conn(core, key);
}

void link_cmds_register(zep_link_core_t *core, int32_t owner, const zep_link_module_t *module) {
    if (!core || owner < 0 || owner >= ZEP_LINK_OWNERS || !module) return;
    zep_link_module_t &slot = core->owners[owner];
    // A receive thread that sees a function sees the context it was
    // registered with: the functions are stored last and read first.
    zep_st(slot.on_msg, static_cast<decltype(slot.on_msg)>(nullptr));
    zep_st(slot.on_created, static_cast<decltype(slot.on_created)>(nullptr));
    zep_st(slot.ctx, module->ctx);
    zep_st(slot.on_msg, module->on_msg);
    zep_st(slot.on_created, module->on_created);
}

int32_t link_cmds_to_owner(zep_link_core_t *core, int32_t owner, const zep_link_rmsg_t *m, zep_larq_conn_t *conn) {
    if (!core || owner < 0 || owner >= ZEP_LINK_OWNERS || !m) return -1;
    zep_link_module_t &slot = core->owners[owner];
    auto fn = zep_ld(slot.on_msg);
    return fn ? fn(zep_ld(slot.ctx), m, conn) : -1;
}

void link_cmds_name_created(zep_link_core_t *core, zep_link_t *link) {
    if (!core || !link) return;
    for (zep_link_module_t &slot : core->owners)
        if (auto fn = zep_ld(slot.on_created)) fn(zep_ld(slot.ctx), link);
}
