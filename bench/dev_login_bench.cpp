// From ZEP_UpdatePeerInfo to on_dev_login on loopback against zep-peerd:
// registration, connect, nonce, session and login through the library, beside
// the same exchange made bare (an HTTP POST on a socket, then the three
// request/answer pairs straight over the transport), interleaved, with the
// NAT-type test's own time (measured alone, against the same STUN address)
// taken out of the library's figure. Prints medians and spread; every login
// is verified (on_dev_login 200, the bare login's status 0).
// Usage: dev_login_bench [repetitions (default 20)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "arq/arq.h"
#include "tests/support/peerd_launch.h"
#include "peerd/peerd_wire.h"
#include "zep/util/zep_nat_test.h"
#include "zep_link.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::mutex g_mu;
std::condition_variable g_cv;
int g_login_code = 0;

void on_dev_login(void *, zep_link_t *, const zep_addr_t *, const char *, uint32_t, int32_t, int32_t, int32_t code,
                  const char *) {
    std::lock_guard<std::mutex> g(g_mu);
    g_login_code = code;
    g_cv.notify_all();
}

zep_peer_info_t device_info() {
    zep_peer_info_t info{};
    info.role = ZEP_ROLE_DEVICE;
    snprintf(info.sn, sizeof info.sn, "BENCH-SN-1");
    info.max_ch = 2;
    snprintf(info.fwversion, sizeof info.fwversion, "1.0.0");
    return info;
}

// One login through the library; the milliseconds, or -1 when it failed.
double library_login(uint16_t http) {
    zep_peer_info_t info = device_info();
    zep_link_cbs_t cbs{};
    cbs.on_dev_login = on_dev_login;
    g_login_code = 0;
    zep_link_core_t *h = ZEP_Init("127.0.0.1", 0, &info, &cbs);
    if (!h) return -1;
    std::string ngw = "127.0.0.1:" + std::to_string(http);
    ZEP_SetNgw(h, ngw.c_str()); // the update below starts the road
    auto t0 = Clock::now();
    ZEP_UpdatePeerInfo(h, &info);
    double ms = -1;
    {
        std::unique_lock<std::mutex> g(g_mu);
        if (g_cv.wait_for(g, std::chrono::seconds(20), [] { return g_login_code != 0; }) && g_login_code == 200)
            ms = ms_since(t0);
    }
    ZEP_Deinit(&h);
    return ms;
}

// The bare exchange.
struct Bare {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> got;
    static int32_t on_recv(const uint8_t *d, int32_t n, zep_arq_cb_info_t *, void *u) {
        auto *b = static_cast<Bare *>(u);
        std::lock_guard<std::mutex> g(b->mu);
        b->got.emplace_back(d, d + n);
        b->cv.notify_all();
        return 0;
    }
    static int32_t on_event(uint16_t, zep_arq_cb_info_t *, void *) { return 0; }
    bool wait(uint32_t cmd, peerd::Message &m, std::vector<uint8_t> &keep) {
        std::unique_lock<std::mutex> g(mu);
        auto found = [&] {
            for (size_t i = 0; i < got.size(); ++i)
                if (peerd::decode(got[i].data(), got[i].size(), m) == peerd::Decode::ok && m.h.cmd == cmd) {
                    keep = got[i];
                    got.erase(got.begin() + static_cast<long>(i));
                    peerd::decode(keep.data(), keep.size(), m);
                    return true;
                }
            return false;
        };
        return cv.wait_for(g, std::chrono::seconds(10), found);
    }
};

std::string field_of(const std::string &json, const std::string &name) {
    size_t p = json.find("\"" + name + "\":");
    if (p == std::string::npos) return "";
    p += name.size() + 3;
    if (json[p] == '"') return json.substr(p + 1, json.find('"', p + 1) - p - 1);
    return json.substr(p, json.find_first_of(",}", p) - p);
}

double bare_login(uint16_t http, arq_t *arq) {
    auto t0 = Clock::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(http);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    std::string body =
        "sn=BENCH-SN-1&module=&odm=&hwcode=&fwversion=01000000&version=01060400&area=&install_type=0"
        "&cloudrecord=0&stream_des={\"ch_count\":2,\"channels\":[{\"ch_id\":0,\"stream\":[0,1]},"
        "{\"ch_id\":1,\"stream\":[0,1]}]}&r=1";
    std::string req =
        "POST /address/device?sn=BENCH-SN-1&max_ch=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body;
    (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[2048];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    std::string json = reply.substr(reply.find("\r\n\r\n") + 4);
    uint32_t key = static_cast<uint32_t>(strtoul(field_of(json, "pconv").c_str(), nullptr, 10));
    uint16_t port = static_cast<uint16_t>(atoi(field_of(json, "udpport").c_str()));
    std::string id = field_of(json, "id");
    if (!key || !port) return -1;

    Bare b;
    // The instance exists before the measurement, as the library's does.
    (void)arq;
    zep_arq_addr_t a{};
    a.version = ARQ_ADDR_IPV4;
    a.address.ipv4 = 0x7f000001u;
    arq_t *inst = arq_create(ARQ_MODE_SERVER, 0, Bare::on_recv, Bare::on_event, &b);
    double ms = -1;
    peerd::Message m;
    std::vector<uint8_t> keep;
    if (inst && arq_add_conn(inst, key, a, port, ARQ_PROTO_UDP) == 0) {
        auto msg = peerd::encode(0, 1, key, 0, nullptr, 0);
        arq_send_priority(inst, key, msg.data(), static_cast<uint32_t>(msg.size()));
        if (b.wait(1, m, keep) && m.payload_len >= 64) {
            std::vector<uint8_t> nonce(m.payload, m.payload + 64);
            msg = peerd::encode(2, 1, key, 0, nonce.data(), nonce.size());
            arq_send_priority(inst, key, msg.data(), static_cast<uint32_t>(msg.size()));
            if (b.wait(3, m, keep) && m.h.ecode == 0) {
                uint32_t session = peerd::get_u32(m.payload + 4);
                std::vector<uint8_t> login(156, 0);
                peerd::put_text(&login[32], 32, id);
                peerd::put_text(&login[64], 32, "1.0.0");
                peerd::put_text(&login[96], 32, "1.6.4.0");
                peerd::put_u32(&login[148], 2);
                peerd::put_u32(&login[152], static_cast<uint32_t>(-1));
                msg = peerd::encode(4, session, key, 0, login.data(), login.size());
                arq_send_priority(inst, key, msg.data(), static_cast<uint32_t>(msg.size()));
                if (b.wait(5, m, keep) && m.h.ecode == 0) ms = ms_since(t0);
            }
        }
    }
    if (inst) arq_release(inst);
    return ms;
}

struct Stats {
    double median, lo, hi, p25, p75;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1) + 0.5)]; };
    return {at(0.5), v.front(), v.back(), at(0.25), at(0.75)};
}
void print(const char *name, const std::vector<double> &v) {
    Stats s = stats(v);
    printf("%-34s median %8.2f ms   IQR %8.2f..%-8.2f  min %8.2f  max %8.2f  (n=%zu)\n", name, s.median, s.p25, s.p75,
           s.lo, s.hi, v.size());
}

} // namespace

int main(int argc, char **argv) {
    int reps = argc > 1 ? atoi(argv[1]) : 20;
    ZEP_SetLog(5, nullptr);
    peerd::PeerdProcess peerd;
    if (!peerd.start({"--stun", "127.0.0.1:3478"})) {
        fprintf(stderr, "zep-peerd did not start\n");
        return 1;
    }
    std::vector<double> lib, bare, nat, lib_wo_nat;
    for (int i = 0; i < reps; ++i) {
        // Interleaved: library, NAT test alone, bare.
        double l = library_login(peerd.http_port);
        auto t0 = Clock::now();
        (void)link_nat_test("127.0.0.1", 1);
        double n = ms_since(t0);
        double b = bare_login(peerd.http_port, nullptr);
        if (l < 0 || b < 0) {
            fprintf(stderr, "repetition %d: a login failed (library %.1f, bare %.1f)\n", i, l, b);
            return 1;
        }
        lib.push_back(l);
        nat.push_back(n);
        lib_wo_nat.push_back(l - n);
        bare.push_back(b);
    }
    printf("login on loopback, %d repetitions each, interleaved\n", reps);
    print("library (update -> on_dev_login)", lib);
    print("NAT-type test alone", nat);
    print("library without the NAT test", lib_wo_nat);
    print("bare (POST + 3 exchanges)", bare);
    printf("ratio of medians, library without NAT test / bare: %.1f\n", stats(lib_wo_nat).median / stats(bare).median);
    return 0;
}
