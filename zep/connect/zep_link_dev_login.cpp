// The device's handshake with the peer-to-peer server over the server link:
// DEV_NONCE_REQ, DEV_SESSION_REQ and DEV_LOGIN_REQ, or WAKEUP_LOGIN, each
// sent on the device thread and answered through link_dev_on_server_res on
// the transport's receive thread.
#include <string.h>

#include "zep/connect/zep_link_dev.h"
#include "zep/link/zep_link_cmds.h"
#include "zep/link/zep_link_hdr.h"
#include "zep/link/zep_link_recv.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_nat_test.h"
#include "zep/util/zep_timer.h"
#include "zep_build_config.h"

namespace {

constexpr uint32_t k_nonce_half = 32;

bool nonce_received(zep_link_dev_t *dev) {
    pthread_mutex_lock(&dev->lock);
    bool got = dev->nonce_a[0] != 0;
    pthread_mutex_unlock(&dev->lock);
    return got;
}

// A text into a fixed field: at most width - 1 characters, zero-padded.
void put_text(uint8_t *field, size_t width, const char *text) {
    memset(field, 0, width);
    if (!text) return;
    size_t n = strnlen(text, width - 1);
    memcpy(field, text, n);
}

// Sends one request on the server link; a failed send waits out the
// request's time-out (cut short by a stop or a gate change).
bool send_req(zep_link_dev_t *dev, uint32_t cmd, uint32_t key, uint8_t *payload, int32_t len, uint32_t timeout_s) {
    if (link_send(dev->link, cmd, key, payload, len, 1) >= 0) return true;
    link_dev_backoff(dev, timeout_s);
    return false;
}

template <class Cond> void wait_answer(zep_link_dev_t *dev, uint32_t timeout_s, Cond cond) {
    uint32_t deadline = 0;
    zep_timer(&deadline, timeout_s);
    while (zep_ld(dev->running) && !cond() && !zep_timer_timeout(&deadline)) zep_msleep(5);
}

// The logins: the key is the session of the last answer, then the answer
// fields are cleared and the request waits for a session or a login answer.
int32_t login_req(zep_link_dev_t *dev, uint32_t cmd, uint8_t *payload, uint32_t timeout_s) {
    uint32_t key = zep_ld(dev->session);
    zep_st(dev->session, 0u);
    zep_st(dev->ecode, int32_t{-1});
    zep_st(dev->login_ok, uint8_t{0});
    if (!send_req(dev, cmd, key, payload, ZEP_DEV_LOGIN_PAYLOAD, timeout_s)) return -2;
    wait_answer(dev, timeout_s, [dev] { return zep_ld(dev->session) != 0 || zep_ld(dev->login_ok) != 0; });
    return zep_ld(dev->ecode) == 0 ? 0 : -1;
}

} // namespace

int32_t link_dev_req_nonce(zep_link_dev_t *dev, uint32_t timeout_s) {
    if (!dev || !dev->link) return -1;
    pthread_mutex_lock(&dev->lock);
    memset(dev->nonce_a, 0, sizeof dev->nonce_a);
    memset(dev->nonce_b, 0, sizeof dev->nonce_b);
    pthread_mutex_unlock(&dev->lock);
    if (!send_req(dev, ZEP_LINK_CMD_DEV_NONCE_REQ, zep_timer_now(), nullptr, 0, timeout_s)) return -2;
    wait_answer(dev, timeout_s, [dev] { return nonce_received(dev); });
    return nonce_received(dev) ? 0 : -1;
}

int32_t link_dev_req_session(zep_link_dev_t *dev, uint32_t timeout_s) {
    if (!dev || !dev->link) return -1;
    // The nonce answered whole: first half at 0, second at 32.
    uint8_t payload[ZEP_DEV_SESSION_PAYLOAD];
    pthread_mutex_lock(&dev->lock);
    memcpy(payload, dev->nonce_a, k_nonce_half);
    memcpy(payload + k_nonce_half, dev->nonce_b, k_nonce_half);
    pthread_mutex_unlock(&dev->lock);
    zep_st(dev->session, 0u);
    zep_st(dev->ecode, int32_t{-1});
    if (!send_req(dev, ZEP_LINK_CMD_DEV_SESSION_REQ, zep_timer_now(), payload, sizeof payload, timeout_s)) return -2;
    wait_answer(dev, timeout_s, [dev] { return zep_ld(dev->session) != 0; });
    return zep_ld(dev->ecode) == 0 ? 0 : -1;
}

int32_t link_dev_login(zep_link_dev_t *dev, const zep_ngw_info_t *answer, uint32_t timeout_s) {
    if (!dev || !dev->link) return -1;
    zep_peer_info_t pi;
    link_dev_peer_info(dev, &pi);
    char id[sizeof dev->id];
    link_dev_copy_id(dev, id, sizeof id);
    uint8_t payload[ZEP_DEV_LOGIN_PAYLOAD];
    memset(payload, 0, sizeof payload);
    put_text(payload + 32, 32, id);
    put_text(payload + 128, 16, pi.odm);
    put_text(payload + 64, 32, pi.fwversion);
    put_text(payload + 96, 32, ZEP_VERSION);
    zep_nat_class_t nat = link_nat_test(answer ? answer->stun_ipv4 : "", 1);
    dev->nat = nat;
    link_put_u32le(payload + 152, static_cast<uint32_t>(nat));
    link_put_u32le(payload + 148, static_cast<uint32_t>(pi.max_ch));
    return login_req(dev, ZEP_LINK_CMD_DEV_LOGIN_REQ, payload, timeout_s);
}

int32_t link_dev_wakeup_login(zep_link_dev_t *dev, const zep_ngw_info_t *answer, uint32_t timeout_s) {
    (void)answer;
    if (!dev || !dev->link) return -1;
    char id[sizeof dev->id];
    link_dev_copy_id(dev, id, sizeof id);
    uint8_t payload[ZEP_DEV_LOGIN_PAYLOAD];
    memset(payload, 0, sizeof payload);
    put_text(payload + 32, 32, id);
    put_text(payload + 96, 32, ZEP_VERSION);
    return login_req(dev, ZEP_LINK_CMD_WAKEUP_LOGIN, payload, timeout_s);
}

int32_t link_dev_on_server_res(zep_link_dev_t *dev, const zep_link_hdr_t *msg) {
    if (!dev || !msg) return -1;
    zep_st(dev->ecode, msg->ecode);
    uint32_t v = 0;
    switch (msg->cmd) {
    case ZEP_LINK_CMD_DEV_NONCE_RES: {
        // The dispatch admits only messages that hold both halves; a shorter
        // one handed here directly changes nothing but the status.
        const uint8_t *halves = link_msg_bytes(msg, ZEP_LINK_HDR_SIZE, 2 * k_nonce_half);
        if (!halves) break;
        pthread_mutex_lock(&dev->lock);
        memset(dev->nonce_a, 0, sizeof dev->nonce_a);
        memset(dev->nonce_b, 0, sizeof dev->nonce_b);
        memcpy(dev->nonce_a, halves, k_nonce_half);
        memcpy(dev->nonce_b, halves + k_nonce_half, k_nonce_half);
        pthread_mutex_unlock(&dev->lock);
        break;
    }
    case ZEP_LINK_CMD_DEV_SESSION_RES:
        if (link_msg_u32(msg, ZEP_LINK_HDR_SIZE + 4, &v)) zep_st(dev->session, v);
        break;
    case ZEP_LINK_CMD_DEV_LOGIN_RES:
    case ZEP_LINK_CMD_WAKEUP_LOGIN_RES:
        if (link_msg_u32(msg, ZEP_LINK_HDR_SIZE, &v)) {
            zep_st(dev->session, v);
            zep_st(dev->login_ok, uint8_t{1});
        }
        break;
    default: ZLOG_ERROR("sid:%d not support cmd:%s", static_cast<int32_t>(msg->sid), link_cmd_name(msg->cmd)); break;
    }
    return 0;
}

namespace {

int32_t dev_on_msg(void *ctx, const zep_link_rmsg_t *m, zep_larq_conn_t *conn) {
    (void)conn;
    auto *dev = static_cast<zep_link_dev_t *>(ctx);
    // Answers of the device handshake count only on the server link and
    // from its own connection: another peer that learns the server link's
    // sid must not log the device in or feed it a nonce.
    if (!link_dev_is_server_conn(dev, m->link, m->key)) {
        ZLOG_ERROR("sid:%d cmd:%s from key:%u, not the server link's connection: dropped",
                   static_cast<int32_t>(m->hdr.sid), link_cmd_name(m->hdr.cmd), m->key);
        return 0;
    }
    (void)link_dev_on_server_res(dev, &m->hdr);
    return 0;
}

// Links that peers open on a device carry the device's id.
void dev_on_created(void *ctx, zep_link_t *link) {
    auto *dev = static_cast<zep_link_dev_t *>(ctx);
    char id[sizeof dev->id];
    link_dev_copy_id(dev, id, sizeof id);
    link_set_uid(link, id);
}

} // namespace

void link_dev_hook_recv(zep_link_dev_t *dev, bool on) {
    if (!dev) return;
    const zep_link_module_t mod = {on ? dev_on_msg : nullptr, on ? dev_on_created : nullptr, on ? dev : nullptr};
    link_cmds_register(dev->core, ZEP_LINK_OWNER_DEVICE, &mod);
}
