// The device module: one thread (dev_routine) that registers the device with
// the rendezvous gateway, connects the server link to the peer-to-peer
// server the gateway names, logs in over it (nonce, session, login; or the
// wake-up login), reports the device online, keeps the server link under
// the keepalive and starts over whenever the link dies, a step fails or the
// application changes the device information or the server addresses. The
// same thread implements suspend and resume.
//
// Threads: the device thread runs every step and alone creates, uses and
// destroys the server link (apart from the stop, which joins it first). The
// transport's receive thread writes the answer fields through
// link_dev_on_server_res; the application's threads call the setters,
// suspend, resume, link_dev_earse_pingpong and the id getters.
// `lock` guards gate, ngw_socks changes, the published server link, the
// nonce halves, the id text and the address and peer-information records;
// it is held only for short copies, never across a wait or a call into
// another module except the keepalive's removal in link_dev_earse_pingpong.
// Lock order: lock, keepalive lock, map mutex, log mutex.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "zep/connect/zep_ngw.h"
#include "zep/link/zep_core.h"
#include "zep/link/zep_link_hdr.h"

enum {
    ZEP_DEV_GATE_SUSPENDED = 0,
    ZEP_DEV_GATE_RESUME = 1,
    ZEP_DEV_GATE_RESUME_WAKEUP = 2,
    ZEP_DEV_GATE_RUNNING = 3,
};

enum {
    ZEP_DEV_STEP_REGISTER = 0,
    ZEP_DEV_STEP_CONNECT = 1,
    ZEP_DEV_STEP_NONCE = 2,
    ZEP_DEV_STEP_SESSION = 3,
    ZEP_DEV_STEP_LOGIN = 4,
    ZEP_DEV_STEP_ONLINE = 5,
    ZEP_DEV_STEP_RESET = 6,
    ZEP_DEV_STEP_WAKEUP_LOGIN = 7,
    ZEP_DEV_STEP_WAKEUP_CONNECT = 8,
};

#define ZEP_DEV_FIRST_WAIT_S 120      // the wait for device information
#define ZEP_DEV_REGISTER_TIMEOUT_S 30 // gateway registration
#define ZEP_DEV_REQ_TIMEOUT_S 10      // each handshake request
#define ZEP_DEV_BACKOFF_S 30          // after a failed registration
#define ZEP_DEV_BACKOFF_DNS_S 3       // ... when the gateway name did not resolve
#define ZEP_DEV_BACKOFF_STEP_S 10     // after a failed connect or handshake step
// A server link lost within this long of its connect or its login (the
// smallest back-off of the road) is followed by a back-off as long: a
// server that drops every login must not see a registration and a login
// many times a second.
#define ZEP_DEV_BACKOFF_QUICK_LOSS_S ZEP_DEV_BACKOFF_DNS_S
#define ZEP_DEV_SUSPEND_POLL_MS 500
#define ZEP_DEV_LIB_VERSION_WORD 0x01060400u
#define ZEP_DEV_LOGIN_PAYLOAD 156
#define ZEP_DEV_SESSION_PAYLOAD 64

struct zep_link_dev_s {
    uint8_t running;
    pthread_t thread;
    char id[40];
    char nonce_a[40];
    char nonce_b[40];
    uint32_t session;
    int32_t ecode;
    zep_link_t *link;
    zep_larq_conn_t *conn;
    uint8_t login_ok;
    uint8_t online;
    zep_link_core_t *core;
    zep_pingpong_t *pp;
    zep_peer_info_t *peer_info;
    zep_addr_t p2p_addr;
    uint8_t updated;
    zep_addr_t ngw_addr;
    uint8_t forcetcp;
    uint8_t pingpong_on;
    int32_t nat;
    uint8_t wakeup;
    char wk_ip[20];
    uint32_t wk_port;
    uint32_t wk_pconv;
    uint32_t gate;
    pthread_mutex_t lock;
    zep_http_socks_t *ngw_socks;
    // The sid the server link was bound with and the key of its connection:
    // answers count only from that connection, and a record or connection
    // item that someone else has since freed or reused is left alone.
    uint32_t link_sid;
    uint32_t conn_key;
    // Device thread only: when the server link was connected or, later,
    // logged in (milliseconds clock), and whether its loss came within
    // ZEP_DEV_BACKOFF_QUICK_LOSS_S of that.
    uint64_t up_ms;
    uint8_t quick_loss;
    // The dead-peer time-out drawn for the server link's connection (ms; 0:
    // the adapter's own): a server that went silent is noticed after it.
    uint32_t dead_peer_ms;
};

zep_link_dev_t *link_dev_init(zep_link_core_t *core, zep_pingpong_t *pp, zep_peer_info_t *peer_info, uint8_t wakeup,
                              uint32_t alive, const char *wk_ip, uint32_t wk_port, uint32_t wk_pconv, const char *id);
void link_dev_deinit(zep_link_dev_t **dev);

int32_t link_dev_set_p2psvr(zep_link_dev_t *dev, const zep_addr_t *addr);
int32_t link_dev_set_ngw(zep_link_dev_t *dev, const zep_addr_t *addr);
int32_t link_dev_set_ngw_addr(zep_link_dev_t *dev, const zep_addr_t *addr);
int32_t link_dev_set_peer_info(zep_link_dev_t *dev, zep_peer_info_t *info);
// Copies src over *dst (the library's peer-information record) while the
// device thread cannot be reading it, then does link_dev_set_peer_info(dst).
int32_t link_dev_update_peer_info(zep_link_dev_t *dev, zep_peer_info_t *dst, const zep_peer_info_t *src);
int32_t link_dev_set_forcetcp(zep_link_dev_t *dev, uint8_t on);
int32_t link_dev_set_pingpong(zep_link_dev_t *dev, uint8_t on);

const char *link_dev_get_id(zep_link_dev_t *dev);
// The id text copied under the lock (empty for a NULL dev).
void link_dev_copy_id(zep_link_dev_t *dev, char *out, int32_t size);
int32_t link_dev_earse_pingpong(zep_link_dev_t *dev);
int32_t link_dev_suspend(zep_link_dev_t *dev);
int32_t link_dev_resume(zep_link_dev_t *dev, uint32_t normal);
// The server link while there is one (NULL otherwise).
zep_link_t *link_dev_server_link(zep_link_dev_t *dev);
// True when link is the server link and key is the key of its connection.
bool link_dev_is_server_conn(zep_link_dev_t *dev, const zep_link_t *link, uint32_t key);

// The answer handler of the handshake (commands 1, 3, 5, 401).
int32_t link_dev_on_server_res(zep_link_dev_t *dev, const zep_link_hdr_t *msg);
// Registers the device's part of the receive path with its context (on) or
// withdraws it: the handshake answers, taken only from the server link's
// connection, and the device's id as the uid of the links peers make.
void link_dev_hook_recv(zep_link_dev_t *dev, bool on);

// The thread's operations.
int32_t link_dev_register(zep_link_dev_t *dev, zep_ngw_info_t *answer, uint32_t timeout_s);
int32_t link_dev_version_to_int(const char *text);
void link_dev_devinfo_hook(zep_ngw_devinfo_t *dinfo);
bool link_dev_connect(zep_link_dev_t *dev, const zep_ngw_info_t *answer, uint32_t backoff_s);
bool link_dev_check_online(zep_link_dev_t *dev);
void link_dev_disconnect(zep_link_dev_t *dev);
int32_t link_dev_req_nonce(zep_link_dev_t *dev, uint32_t timeout_s);
int32_t link_dev_req_session(zep_link_dev_t *dev, uint32_t timeout_s);
int32_t link_dev_login(zep_link_dev_t *dev, const zep_ngw_info_t *answer, uint32_t timeout_s);
int32_t link_dev_wakeup_login(zep_link_dev_t *dev, const zep_ngw_info_t *answer, uint32_t timeout_s);
// Waits a length drawn around seconds (zep_jitter_ms: a fifth either way,
// the mean exact), polling every millisecond, while the module runs and the
// gate stays ZEP_DEV_GATE_RUNNING (a suspend or resume that came just before
// the wait ends it too).
void link_dev_backoff(zep_link_dev_t *dev, uint32_t seconds);
// A copy of the peer information in use, taken under the lock.
void link_dev_peer_info(zep_link_dev_t *dev, zep_peer_info_t *out);
