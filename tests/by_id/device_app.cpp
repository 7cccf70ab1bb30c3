#include "tests/by_id/device_app.h"

#include "tests/support/http_fixture.h"
#include "tests/support/test_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace devtest {

namespace {

DeviceApp *g_app = nullptr;

void on_event(void *, zep_link_t *link, int32_t code, const char *text) {
    if (g_app) g_app->push(Ev{"event", code, text ? text : "", link, 0, 0, 0});
}
void on_closed(void *, zep_link_t *link, int32_t code, const char *text) {
    if (g_app) g_app->push(Ev{"closed", code, text ? text : "", link, 0, 0, 0});
}
void on_connected(void *, zep_link_t *link, const zep_link_conninfo_t *, int32_t code, const char *text) {
    if (g_app) g_app->push(Ev{"connected", code, text ? text : "", link, 0, 0, 0});
}
void on_dev_login(void *, zep_link_t *link, const zep_addr_t *, const char *id, uint32_t key, int32_t nat, int32_t,
                  int32_t code, const char *text) {
    if (g_app) g_app->push(Ev{"login", code, std::string(id ? id : "") + "|" + (text ? text : ""), link, nat, key, 0});
}

} // namespace

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool enter_netns() { return zep_test::enter_private_netns(); }

uint16_t free_port() {
    if (uint16_t p = zep_test::port_outside_ephemeral_range()) return p;
    for (int i = 0; i < 50; ++i) {
        int t = socket(AF_INET, SOCK_STREAM, 0), u = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t sl = sizeof sa;
        uint16_t p = 0;
        if (bind(t, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
            getsockname(t, reinterpret_cast<sockaddr *>(&sa), &sl) == 0) {
            p = ntohs(sa.sin_port);
            sa.sin_addr.s_addr = htonl(INADDR_ANY);
            if (bind(u, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) p = 0;
        }
        close(t);
        close(u);
        if (p) return p;
    }
    return 0;
}

DeviceApp::DeviceApp() {
    info.role = ZEP_ROLE_DEVICE;
    snprintf(info.sn, sizeof info.sn, "SN-E2E-1");
    info.max_ch = 2;
    snprintf(info.module, sizeof info.module, "M1");
    snprintf(info.fwversion, sizeof info.fwversion, "1.2.3");
    snprintf(info.hwcode, sizeof info.hwcode, "hw1");
    snprintf(info.odm, sizeof info.odm, "odm1");
    info.install_type = 1;
    snprintf(info.area, sizeof info.area, "a1");
    // Not under /tmp: there the log empties itself past 500 KB.
    std::string tmpl = std::filesystem::current_path().string() + "/zep-dev-e2e-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) dir_ = buf.data();
    g_app = this;
}

DeviceApp::~DeviceApp() {
    stop();
    g_app = nullptr;
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool DeviceApp::start(uint8_t wakeup, const char *wk_ip, uint32_t wk_port, uint32_t wk_pconv, const char *id) {
    ZEP_SetLog(2, dir_.c_str());
    zep_link_cbs_t cbs{};
    cbs.on_event = on_event;
    cbs.on_closed = on_closed;
    cbs.on_connected = on_connected;
    cbs.on_dev_login = on_dev_login;
    if (port == 0) port = free_port();
    h = ZEP_Init_ByWakeup("127.0.0.1", port, &info, &cbs, wakeup, 0, wk_ip, wk_port, wk_pconv, id);
    return h != nullptr;
}

void DeviceApp::stop() {
    if (h) ZEP_Deinit(&h);
    h = nullptr;
}

void DeviceApp::push(Ev e) {
    e.at = now_ms();
    {
        std::lock_guard<std::mutex> g(mu_);
        ev_.push_back(e);
    }
    cv_.notify_all();
}

std::vector<Ev> DeviceApp::events(const std::string &kind, int32_t code) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Ev> out;
    for (auto &e : ev_)
        if (e.kind == kind && e.code == code) out.push_back(e);
    return out;
}

std::vector<Ev> DeviceApp::all() {
    std::lock_guard<std::mutex> g(mu_);
    return ev_;
}

bool DeviceApp::wait(const std::string &kind, int32_t code, size_t n, int ms) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
        size_t c = 0;
        for (auto &e : ev_) c += e.kind == kind && e.code == code;
        return c >= n;
    });
}

std::string DeviceApp::log_text() {
    std::ifstream in(dir_ + "/VIDIR.log.txt", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool DeviceApp::log_has(const std::string &needle) { return log_text().find(needle) != std::string::npos; }

Peer::~Peer() {
    if (arq_) arq_release(arq_);
}

int32_t Peer::on_recv(const uint8_t *data, int32_t len, zep_arq_cb_info_t *, void *user) {
    auto *p = static_cast<Peer *>(user);
    std::lock_guard<std::mutex> g(p->mu_);
    p->got_.emplace_back(data, data + len);
    return 0;
}

int32_t Peer::on_event(uint16_t, zep_arq_cb_info_t *, void *) { return 0; }

bool Peer::connect(uint16_t device_port, uint32_t key) {
    arq_ = arq_create(ARQ_MODE_CLIENT, 0, on_recv, on_event, this);
    if (!arq_) return false;
    zep_arq_addr_t a;
    memset(&a, 0, sizeof a);
    a.version = ARQ_ADDR_IPV4;
    a.address.ipv4 = 0x7f000001u;
    key_ = key;
    return arq_add_conn(arq_, key, a, device_port, ARQ_PROTO_TCP) == 0;
}

int32_t Peer::send(const std::vector<uint8_t> &msg) {
    return arq_send(arq_, key_, msg.data(), static_cast<uint32_t>(msg.size()), 1);
}

std::vector<std::vector<uint8_t>> Peer::received() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
}

} // namespace devtest
