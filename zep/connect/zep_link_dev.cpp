// The device module: start and stop, setters, suspend and resume, and the
// registration state machine of dev_routine.
#include "zep/connect/zep_link_dev.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zep/link/zep_link_arq.h"
#include "zep/link/zep_link_pingpong.h"
#include "zep/link/zep_link_status.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_jitter.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"
#include "zep/util/zep_thread.h"
#include "zep/util/zep_timer.h"

namespace {

unsigned long long now_s() { return static_cast<unsigned long long>(time(nullptr)); }

bool running(const zep_link_dev_t *dev) { return zep_ld(dev->running) != 0; }

uint32_t read_gate(zep_link_dev_t *dev) {
    pthread_mutex_lock(&dev->lock);
    uint32_t g = dev->gate;
    pthread_mutex_unlock(&dev->lock);
    return g;
}

void copy_text(char *dst, size_t size, const char *src) { snprintf(dst, size, "%s", src ? src : ""); }

uint32_t ipv4_host(const char *text) {
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1) return 0;
    return ntohl(a.s_addr);
}

void set_p2p_addr(zep_link_dev_t *dev, const char *ipv4, uint16_t udp, uint16_t tcp, uint16_t ssl) {
    zep_addr_t a;
    memset(&a, 0, sizeof a);
    a.family = ZEP_AF_INET;
    uint32_t v = ipv4_host(ipv4);
    memcpy(a.addr, &v, sizeof v);
    a.udp_port = udp;
    a.tcp_port = tcp;
    a.ssl_port = ssl;
    pthread_mutex_lock(&dev->lock);
    dev->p2p_addr = a;
    pthread_mutex_unlock(&dev->lock);
}

// The server link record is still the one the device made: nobody (a
// close-all, an application's close, a peer's close request) has freed it.
bool link_still_ours(zep_link_dev_t *dev, zep_link_t *link) {
    return link && dev->core && dev->core->links && dev->link_sid != 0 &&
           zep_map_get(dev->core->links, dev->link_sid) == link;
}

void *dev_routine(void *arg);

} // namespace

// ---- start and stop --------------------------------------------------------

zep_link_dev_t *link_dev_init(zep_link_core_t *core, zep_pingpong_t *pp, zep_peer_info_t *peer_info, uint8_t wakeup,
                              uint32_t alive, const char *wk_ip, uint32_t wk_port, uint32_t wk_pconv, const char *id) {
    (void)alive; // the transport's interval; not this module's
    if (!core || !pp || !peer_info) return nullptr;
    auto *dev = static_cast<zep_link_dev_t *>(calloc(1, sizeof(zep_link_dev_t)));
    if (!dev) {
        ZLOG_ERROR("malloc");
        return nullptr;
    }
    dev->core = core;
    dev->pp = pp;
    dev->peer_info = peer_info;
    dev->updated = 0;
    dev->forcetcp = 0;
    dev->pingpong_on = 1;
    dev->wakeup = wakeup;
    copy_text(dev->wk_ip, sizeof dev->wk_ip, wk_ip);
    dev->wk_port = wk_port;
    dev->wk_pconv = wk_pconv;
    dev->gate = ZEP_DEV_GATE_RUNNING;
    copy_text(dev->id, sizeof dev->id, id);
    pthread_mutex_init(&dev->lock, nullptr);
    dev->running = 1;
    dev->ngw_socks = link_http_new();
    if (zep_thread_start(&dev->thread, dev_routine, dev, ZEP_THREAD_STACK_DEFAULT,
                         "link_dev_init pthread_create:%d(%s)", ZEP_LOG_ERROR) != 0) {
        link_http_free(dev->ngw_socks);
        pthread_mutex_destroy(&dev->lock);
        free(dev);
        return nullptr;
    }
    link_dev_hook_recv(dev, true);
    return dev;
}

void link_dev_deinit(zep_link_dev_t **pdev) {
    if (!pdev || !*pdev) return;
    zep_link_dev_t *dev = *pdev;
    ZLOG_INFO("%s start %llu %d", "link_dev_deinit", now_s(), zep_ld(dev->running));
    link_dev_hook_recv(dev, false);
    zep_st(dev->running, uint8_t{0});
    // A registration in progress ends at once instead of waiting out its
    // time-outs and attempts against a silent gateway.
    pthread_mutex_lock(&dev->lock);
    zep_http_socks_cancel(dev->ngw_socks);
    pthread_mutex_unlock(&dev->lock);
    pthread_join(dev->thread, nullptr);

    link_http_free(dev->ngw_socks);
    dev->ngw_socks = nullptr;
    zep_link_t *link = dev->link;
    if (link) {
        (void)link_end(dev->core, link, dev->link_sid, &k_link_end_server_stop);
        dev->link = nullptr;
        dev->conn = nullptr;
        ZLOG_INFO("%s %llu %d", "link_dev_deinit", now_s(), zep_ld(dev->running));
    }
    pthread_mutex_destroy(&dev->lock);
    ZLOG_INFO("%s %llu", "link_dev_deinit", now_s());
    free(dev);
    *pdev = nullptr;
    ZLOG_INFO("link_dev_deinit");
}

// ---- setters -----------------------------------------------------------------

int32_t link_dev_set_p2psvr(zep_link_dev_t *dev, const zep_addr_t *addr) {
    if (!dev || !addr) return -1;
    pthread_mutex_lock(&dev->lock);
    dev->p2p_addr = *addr;
    pthread_mutex_unlock(&dev->lock);
    zep_st(dev->updated, uint8_t{1});
    return 0;
}

int32_t link_dev_set_ngw(zep_link_dev_t *dev, const zep_addr_t *addr) {
    if (!dev || !addr) return -1;
    pthread_mutex_lock(&dev->lock);
    dev->ngw_addr = *addr;
    pthread_mutex_unlock(&dev->lock);
    zep_st(dev->updated, uint8_t{1});
    return 0;
}

int32_t link_dev_set_ngw_addr(zep_link_dev_t *dev, const zep_addr_t *addr) { return link_dev_set_ngw(dev, addr); }

int32_t link_dev_set_peer_info(zep_link_dev_t *dev, zep_peer_info_t *info) {
    if (!dev || !info) return -1;
    pthread_mutex_lock(&dev->lock);
    dev->peer_info = info;
    pthread_mutex_unlock(&dev->lock);
    zep_st(dev->updated, uint8_t{1});
    return 0;
}

int32_t link_dev_update_peer_info(zep_link_dev_t *dev, zep_peer_info_t *dst, const zep_peer_info_t *src) {
    if (!dev || !dst || !src) return -1;
    pthread_mutex_lock(&dev->lock);
    memcpy(dst, src, sizeof *dst);
    pthread_mutex_unlock(&dev->lock);
    return link_dev_set_peer_info(dev, dst);
}

int32_t link_dev_set_forcetcp(zep_link_dev_t *dev, uint8_t on) {
    if (!dev) return -1;
    zep_st(dev->forcetcp, on);
    return 0;
}

int32_t link_dev_set_pingpong(zep_link_dev_t *dev, uint8_t on) {
    if (!dev) return -1;
    zep_st(dev->pingpong_on, on);
    return 0;
}

void link_dev_peer_info(zep_link_dev_t *dev, zep_peer_info_t *out) {
    pthread_mutex_lock(&dev->lock);
    *out = *dev->peer_info;
    pthread_mutex_unlock(&dev->lock);
}

// ---- getters, suspend and resume ------------------------------------------

const char *link_dev_get_id(zep_link_dev_t *dev) { return dev ? dev->id : nullptr; }

void link_dev_copy_id(zep_link_dev_t *dev, char *out, int32_t size) {
    if (!out || size <= 0) return;
    out[0] = 0;
    if (!dev) return;
    pthread_mutex_lock(&dev->lock);
    snprintf(out, static_cast<size_t>(size), "%s", dev->id);
    pthread_mutex_unlock(&dev->lock);
}

zep_link_t *link_dev_server_link(zep_link_dev_t *dev) { return dev ? zep_ld(dev->link) : nullptr; }

bool link_dev_is_server_conn(zep_link_dev_t *dev, const zep_link_t *link, uint32_t key) {
    if (!dev || !link || key == 0) return false;
    return zep_ld(dev->link) == link && zep_ld(dev->conn_key) == key;
}

int32_t link_dev_earse_pingpong(zep_link_dev_t *dev) {
    if (!dev) return 0;
    int32_t rt = 0;
    pthread_mutex_lock(&dev->lock);
    zep_link_t *link = dev->link;
    if (link && link_still_ours(dev, link) && link_is_alive(link) && link_pingpong_del(dev->pp, link) == 0) rt = 1;
    pthread_mutex_unlock(&dev->lock);
    return rt;
}

int32_t link_dev_suspend(zep_link_dev_t *dev) {
    if (!dev) return -1;
    pthread_mutex_lock(&dev->lock);
    dev->gate = ZEP_DEV_GATE_SUSPENDED;
    pthread_mutex_unlock(&dev->lock);
    return 0;
}

int32_t link_dev_resume(zep_link_dev_t *dev, uint32_t normal) {
    if (!dev) return -1;
    pthread_mutex_lock(&dev->lock);
    if (normal != 0) {
        if (!dev->ngw_socks) dev->ngw_socks = link_http_new();
        if (dev->gate == ZEP_DEV_GATE_SUSPENDED) {
            zep_st(dev->wakeup, uint8_t{0});
            dev->gate = ZEP_DEV_GATE_RESUME;
        }
    } else if (dev->gate == ZEP_DEV_GATE_SUSPENDED) {
        zep_st(dev->wakeup, uint8_t{1});
        dev->gate = ZEP_DEV_GATE_RESUME_WAKEUP;
    }
    pthread_mutex_unlock(&dev->lock);
    return 0;
}

void link_dev_backoff(zep_link_dev_t *dev, uint32_t seconds) {
    uint64_t deadline = 0;
    zep_mtimer(&deadline, zep_jitter_ms(static_cast<uint64_t>(seconds) * 1000u));
    // Every back-off begins while the gate is running: a suspend or resume
    // that came just before it ends it as well as one that comes during it.
    while (running(dev) && !zep_mtimer_timeout(&deadline) && read_gate(dev) == ZEP_DEV_GATE_RUNNING) zep_msleep(1);
}

// ---- the thread's operations --------------------------------------------

int32_t link_dev_version_to_int(const char *text) {
    if (!text) return 0;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) < 1) a = b = c = d = 0;
    char buf[9];
    snprintf(buf, sizeof buf, "%02d%02d%02d%02d", static_cast<int>(a), static_cast<int>(b), static_cast<int>(c),
             static_cast<int>(d));
    return static_cast<int32_t>(static_cast<uint32_t>(strtoul(buf, nullptr, 16)));
}

void link_dev_devinfo_hook(zep_ngw_devinfo_t *dinfo) { (void)dinfo; }

int32_t link_dev_register(zep_link_dev_t *dev, zep_ngw_info_t *answer, uint32_t timeout_s) {
    if (!dev || !answer) return -1;
    zep_peer_info_t pi;
    link_dev_peer_info(dev, &pi);
    int32_t fw = link_dev_version_to_int(pi.fwversion);
    zep_ngw_devinfo_t d;
    memset(&d, 0, sizeof d);
    snprintf(d.sn, sizeof d.sn, "%.31s", pi.sn);
    snprintf(d.module, sizeof d.module, "%.31s", pi.module);
    d.max_ch = pi.max_ch;
    snprintf(d.odm, sizeof d.odm, "%.15s", pi.odm);
    snprintf(d.hwcode, sizeof d.hwcode, "%.15s", pi.hwcode);
    snprintf(d.area, sizeof d.area, "%.7s", pi.area);
    d.install_type = pi.install_type;
    d.cloudrecord = pi.cloudrecord;
    d.capabilities = pi.capabilities;
    snprintf(d.version, sizeof d.version, "%08x", ZEP_DEV_LIB_VERSION_WORD);
    if (fw > 0) snprintf(d.fwversion, sizeof d.fwversion, "%08x", static_cast<uint32_t>(fw));
    if (strlen(d.sn) < 3) return ZEP_ERR_SN_NOT_EXIST;
    link_dev_devinfo_hook(&d);

    pthread_mutex_lock(&dev->lock);
    zep_addr_t ngw = dev->ngw_addr;
    zep_http_socks_t *socks = dev->ngw_socks;
    pthread_mutex_unlock(&dev->lock);
    const char *path = zep_ld(dev->wakeup) ? "/address/deviceV2" : "/address/device";
    int32_t rt = link_ngw_device_query(socks, &ngw, &d, static_cast<int32_t>(timeout_s), answer, path);
    if (rt != 0) return rt;
    if (answer->error != 0) {
        ZLOG_ERROR("emsg:%s sn:%s", answer->message, d.sn);
        switch (answer->error) {
        case 1007: return ZEP_ERR_SN_NOT_EXIST;
        case 1009: return ZEP_ERR_INVALID_SN;
        case 1008: return ZEP_ERR_RESOLVE_500;
        default: return ZEP_ERR_DEV_RESOLVE;
        }
    }
    if (answer->p2p_udpport == 0 || answer->p2p_tcpport == 0 || answer->p2p_sslport == 0) return ZEP_ERR_DEV_RESOLVE;
    set_p2p_addr(dev, answer->p2p_ipv4, answer->p2p_udpport, answer->p2p_tcpport, answer->p2p_sslport);
    pthread_mutex_lock(&dev->lock);
    snprintf(dev->id, sizeof dev->id, "%.39s", answer->id);
    pthread_mutex_unlock(&dev->lock);
    if (zep_ld(dev->forcetcp) == 0) zep_st(dev->forcetcp, answer->forcetcp);
    return 0;
}

bool link_dev_connect(zep_link_dev_t *dev, const zep_ngw_info_t *answer, uint32_t backoff_s) {
    if (!dev || !answer) return false;
    zep_link_t *link = link_create(dev->core);
    if (!link) {
        zep_sleep(1);
        return false;
    }
    uint32_t key = static_cast<uint32_t>(answer->pconv);
    pthread_mutex_lock(&dev->lock);
    zep_addr_t p2p = dev->p2p_addr;
    pthread_mutex_unlock(&dev->lock);
    zep_larq_conn_t *conn = nullptr;
    // A sid that another link of the table holds cannot be the server
    // link's: its answers would reach that link.
    if (link_set_sid(link, key) == 0) conn = link_connect_conn(link, key, &p2p, 30, zep_ld(dev->forcetcp), nullptr);
    if (!conn) {
        (void)link_end(dev->core, link, zep_ld(link->sid), &k_link_end_server);
        link_dev_backoff(dev, backoff_s);
        return false;
    }
    pthread_mutex_lock(&dev->lock);
    dev->link_sid = key;
    zep_st(dev->conn_key, link_arq_get_key(conn));
    zep_st(dev->core->server_key, zep_ld(dev->conn_key));
    dev->conn = conn;
    zep_st(dev->link, link);
    pthread_mutex_unlock(&dev->lock);
    dev->up_ms = zep_mtimer_now();
    // A server killed under a fleet that logged in together would otherwise
    // be noticed by every device in the same second.
    dev->dead_peer_ms = link_arq_jitter_dead_peer(conn);
    return true;
}

bool link_dev_check_online(zep_link_dev_t *dev) {
    if (!dev) return false;
    zep_link_t *link = dev->link;
    char id[sizeof dev->id];
    link_dev_copy_id(dev, id, sizeof id);
    bool ours = link_still_ours(dev, link);
    if (!dev->online && ours) {
        dev->online = 1;
        // The server link carries the id and is kept alive before the
        // application hears that the device is online.
        link_set_uid(link, id);
        if (zep_ld(dev->pingpong_on) && link_pingpong_add(dev->pp, link, zep_ld(dev->session)) == 0 &&
            dev->dead_peer_ms != 0) {
            // The keepalive gives up no earlier than the transport's drawn
            // time-out, which alone then decides when a silent server is
            // noticed.
            constexpr uint32_t period_ms = ZEP_PINGPONG_PERIOD_S * 1000u;
            link_pingpong_set_give_up(dev->pp, link, (dev->dead_peer_ms + period_ms - 1) / period_ms);
        }
        link_report_event(dev->core, link, ZEP_ST_DEV_ONLINE, id);
    }
    if (ours && link_is_alive(link)) return true;
    if (ours) link_pingpong_del(dev->pp, link);
    // A record someone else freed is reported without its pointer.
    link_report_event(dev->core, ours ? link : nullptr, ZEP_ST_DEV_OFFLINE, id);
    dev->online = 0;
    return false;
}

void link_dev_disconnect(zep_link_dev_t *dev) {
    if (!dev) return;
    pthread_mutex_lock(&dev->lock);
    zep_link_t *link = dev->link;
    zep_larq_conn_t *conn = dev->conn;
    uint32_t key = dev->conn_key;
    zep_st(dev->link, static_cast<zep_link_t *>(nullptr));
    dev->conn = nullptr;
    zep_st(dev->conn_key, 0u);
    zep_st(dev->core->server_key, 0u);
    pthread_mutex_unlock(&dev->lock);
    if (!link) return;
    // The server link's connection is closed under links_lock, where a
    // relay task checks the server's connection before it answers on it.
    // One that the end did not close (another end freed the record, or a
    // loss cleared the link first) is closed all the same while the adapter
    // still holds that item under its key (after a loss it may have handed
    // the item to another connection).
    (void)link_end(dev->core, link, dev->link_sid, &k_link_end_server);
    pthread_mutex_lock(&dev->core->links_lock);
    if (conn && link_arq_find(dev->core->larq, key) == conn) link_close_conn(&conn);
    pthread_mutex_unlock(&dev->core->links_lock);
    dev->link_sid = 0;
}

namespace {

// The wake-up start: the gateway is skipped and the answer record filled as
// if a registration had answered.
bool wakeup_start(zep_link_dev_t *dev, zep_ngw_info_t *answer) {
    if (!zep_ld(dev->wakeup) || !dev->wk_ip[0] || static_cast<int32_t>(dev->wk_port) <= 0 || dev->wk_pconv == 0)
        return false;
    char id[sizeof dev->id];
    link_dev_copy_id(dev, id, sizeof id);
    if (!id[0]) return false;
    uint16_t port = static_cast<uint16_t>(dev->wk_port);
    answer->error = 0;
    snprintf(answer->id, sizeof answer->id, "%.31s", id);
    snprintf(answer->p2p_ipv4, sizeof answer->p2p_ipv4, "%s", dev->wk_ip);
    answer->p2p_udpport = answer->p2p_tcpport = answer->p2p_sslport = port;
    answer->pconv = static_cast<int32_t>(dev->wk_pconv);
    answer->forcetcp = 1;
    set_p2p_addr(dev, dev->wk_ip, port, port, port);
    zep_st(dev->forcetcp, uint8_t{1});
    return true;
}

// A step that ends because the module is being stopped is no failure to
// report: the stop calls no application callback.
void report(zep_link_dev_t *dev, zep_link_t *link, int32_t code) {
    if (running(dev)) link_report_event(dev->core, link, code, nullptr);
}

// The server link is gone (lost, or found dead during the handshake).
void note_loss(zep_link_dev_t *dev) {
    dev->quick_loss = zep_mtimer_now() - dev->up_ms < ZEP_DEV_BACKOFF_QUICK_LOSS_S * 1000ull ? 1 : 0;
}

void one_pass(zep_link_dev_t *dev, zep_ngw_info_t *answer, int32_t *step) {
    zep_msleep(10);
    pthread_mutex_lock(&dev->lock);
    uint32_t gate = dev->gate;
    switch (gate) {
    case ZEP_DEV_GATE_SUSPENDED:
        if (dev->ngw_socks) {
            link_http_free(dev->ngw_socks);
            dev->ngw_socks = nullptr;
        }
        pthread_mutex_unlock(&dev->lock);
        if (dev->link) link_dev_disconnect(dev);
        {
            uint64_t deadline = 0;
            zep_mtimer(&deadline, ZEP_DEV_SUSPEND_POLL_MS);
            while (running(dev) && !zep_mtimer_timeout(&deadline) && read_gate(dev) == gate) zep_msleep(10);
        }
        return;
    case ZEP_DEV_GATE_RESUME:
    case ZEP_DEV_GATE_RESUME_WAKEUP:
        dev->gate = ZEP_DEV_GATE_RUNNING;
        pthread_mutex_unlock(&dev->lock);
        if (dev->link) link_dev_disconnect(dev);
        zep_st(dev->updated, uint8_t{1});
        dev->quick_loss = 0; // a resume starts over without waiting
        *step = gate == ZEP_DEV_GATE_RESUME ? ZEP_DEV_STEP_CONNECT : ZEP_DEV_STEP_WAKEUP_CONNECT;
        break;
    default: pthread_mutex_unlock(&dev->lock); break;
    }

    if ((*step == ZEP_DEV_STEP_NONCE || *step == ZEP_DEV_STEP_SESSION || *step == ZEP_DEV_STEP_LOGIN) &&
        !(link_still_ours(dev, dev->link) && link_is_alive(dev->link))) {
        *step = ZEP_DEV_STEP_RESET;
        note_loss(dev);
    }
    if (zep_ld(dev->updated)) {
        ZLOG_INFO("Device updated Device Info or Reset Server Info");
        zep_st(dev->updated, uint8_t{0});
        dev->online = 0;
        if (*step == ZEP_DEV_STEP_CONNECT)
            *step = ZEP_DEV_STEP_REGISTER;
        else if (*step != ZEP_DEV_STEP_REGISTER && *step != ZEP_DEV_STEP_WAKEUP_CONNECT)
            *step = ZEP_DEV_STEP_RESET;
    }

    bool wakeup = zep_ld(dev->wakeup) != 0;
    switch (*step) {
    case ZEP_DEV_STEP_REGISTER: {
        int32_t rt = link_dev_register(dev, answer, ZEP_DEV_REGISTER_TIMEOUT_S);
        if (rt == 0) {
            *step = ZEP_DEV_STEP_CONNECT;
        } else {
            report(dev, nullptr, rt);
            link_dev_backoff(dev, rt == ZEP_ERR_RESOLVE_DNS ? ZEP_DEV_BACKOFF_DNS_S : ZEP_DEV_BACKOFF_S);
        }
        break;
    }
    case ZEP_DEV_STEP_CONNECT:
    case ZEP_DEV_STEP_WAKEUP_CONNECT:
        if (link_dev_connect(dev, answer, ZEP_DEV_BACKOFF_STEP_S)) {
            *step = (*step == ZEP_DEV_STEP_WAKEUP_CONNECT && wakeup) ? ZEP_DEV_STEP_WAKEUP_LOGIN : ZEP_DEV_STEP_NONCE;
        } else {
            report(dev, nullptr, ZEP_ERR_DEV_CONNECT_P2P);
            *step = wakeup ? ZEP_DEV_STEP_WAKEUP_CONNECT : ZEP_DEV_STEP_REGISTER;
        }
        break;
    case ZEP_DEV_STEP_NONCE:
    case ZEP_DEV_STEP_SESSION:
    case ZEP_DEV_STEP_LOGIN:
    case ZEP_DEV_STEP_WAKEUP_LOGIN: {
        int32_t rt, code;
        if (*step == ZEP_DEV_STEP_NONCE) {
            rt = link_dev_req_nonce(dev, ZEP_DEV_REQ_TIMEOUT_S);
            code = ZEP_ERR_DEV_REQ_NONCE;
        } else if (*step == ZEP_DEV_STEP_SESSION) {
            rt = link_dev_req_session(dev, ZEP_DEV_REQ_TIMEOUT_S);
            code = ZEP_ERR_DEV_REQ_SESSION;
        } else if (*step == ZEP_DEV_STEP_LOGIN) {
            rt = link_dev_login(dev, answer, ZEP_DEV_REQ_TIMEOUT_S);
            code = ZEP_ERR_DEV_LOGIN_P2P;
        } else {
            rt = link_dev_wakeup_login(dev, answer, ZEP_DEV_REQ_TIMEOUT_S);
            code = ZEP_ERR_DEV_LOGIN_P2P;
        }
        if (rt == 0) {
            if (*step == ZEP_DEV_STEP_NONCE) {
                *step = ZEP_DEV_STEP_SESSION;
            } else if (*step == ZEP_DEV_STEP_SESSION) {
                *step = ZEP_DEV_STEP_LOGIN;
            } else if (running(dev)) {
                char id[sizeof dev->id];
                link_dev_copy_id(dev, id, sizeof id);
                pthread_mutex_lock(&dev->lock);
                zep_addr_t p2p = dev->p2p_addr;
                pthread_mutex_unlock(&dev->lock);
                link_report_dev_login(dev->core, dev->link, &p2p, id, dev->nat);
                dev->up_ms = zep_mtimer_now();
                *step = ZEP_DEV_STEP_ONLINE;
            }
        } else {
            *step = ZEP_DEV_STEP_RESET;
            report(dev, dev->link, code);
            link_dev_backoff(dev, ZEP_DEV_BACKOFF_STEP_S);
        }
        break;
    }
    case ZEP_DEV_STEP_ONLINE:
        if (!link_dev_check_online(dev)) {
            *step = ZEP_DEV_STEP_RESET;
            note_loss(dev);
        }
        break;
    case ZEP_DEV_STEP_RESET:
        *step = wakeup ? ZEP_DEV_STEP_WAKEUP_CONNECT : ZEP_DEV_STEP_REGISTER;
        link_dev_disconnect(dev);
        // After a long online period the device registers again at once;
        // a link that lasted less than the smallest back-off waits one out.
        if (dev->quick_loss) {
            dev->quick_loss = 0;
            link_dev_backoff(dev, ZEP_DEV_BACKOFF_QUICK_LOSS_S);
        }
        break;
    default: *step = ZEP_DEV_STEP_RESET; break;
    }
}

void *dev_routine(void *arg) {
    auto *dev = static_cast<zep_link_dev_t *>(arg);
    zep_peer_info_t pi;
    link_dev_peer_info(dev, &pi);
    ZLOG_INFO("Wait ZEPDev Init!");
    ZLOG_INFO("If no device info provided, %s will login after %d seconds", pi.sn, ZEP_DEV_FIRST_WAIT_S);
    uint64_t deadline = 0;
    zep_mtimer(&deadline, ZEP_DEV_FIRST_WAIT_S * 1000ull);
    while (running(dev) && !zep_ld(dev->updated) && !zep_mtimer_timeout(&deadline)) zep_msleep(1);
    // The link table is made after this thread starts: nothing of it is
    // touched before the start has ended.
    while (running(dev) && __atomic_load_n(&dev->core->started, __ATOMIC_ACQUIRE) == 0) zep_msleep(1);

    zep_ngw_info_t answer;
    memset(&answer, 0, sizeof answer);
    int32_t step = wakeup_start(dev, &answer) ? ZEP_DEV_STEP_WAKEUP_CONNECT : ZEP_DEV_STEP_REGISTER;
    while (running(dev)) one_pass(dev, &answer, &step);
    ZLOG_INFO("%s complet %d %llu", "dev_routine", step, now_s());
    return nullptr;
}

} // namespace
