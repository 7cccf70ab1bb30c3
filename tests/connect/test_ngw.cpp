#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_fixture.h"
#include "zep/connect/zep_http.h"
#include "tests/support/log_capture.h"
#include "zep/connect/zep_ngw.h"
#include "zep_build_config.h"

using zep_test::HttpAction;
using zep_test::LogCapture;
using zep_test::ScriptedHttpServer;

namespace {

zep_ngw_devinfo_t devinfo(int32_t max_ch) {
    zep_ngw_devinfo_t d;
    memset(&d, 0, sizeof d);
    snprintf(d.sn, sizeof d.sn, "SN0001");
    snprintf(d.module, sizeof d.module, "M1");
    d.max_ch = max_ch;
    snprintf(d.odm, sizeof d.odm, "odm");
    snprintf(d.hwcode, sizeof d.hwcode, "hw");
    snprintf(d.fwversion, sizeof d.fwversion, "01020000");
    snprintf(d.version, sizeof d.version, "01060400");
    d.install_type = 3;
    d.cloudrecord = 1;
    snprintf(d.area, sizeof d.area, "cn");
    return d;
}

zep_addr_t loopback_addr(uint16_t port) {
    zep_addr_t a;
    memset(&a, 0, sizeof a);
    a.family = ZEP_AF_INET;
    uint32_t v = 0x7f000001u;
    memcpy(a.addr, &v, sizeof v);
    a.udp_port = a.tcp_port = port;
    return a;
}

zep_ngw_info_t blank_info() {
    zep_ngw_info_t i;
    memset(&i, 0, sizeof i);
    return i;
}

ScriptedHttpServer::Script answer(int status, const std::string &body) {
    std::string r = ScriptedHttpServer::reply(status, body);
    return [r](const std::string &, int) { return HttpAction{true, false, r}; };
}

const char *k_good_device =
    "{\"ipv4\":\"127.0.0.5\",\"ipv6\":\"::1\",\"id\":\"DEV-1\",\"stun\":{\"ipv4\":\"127.0.0.6\",\"ipv6\":\"\","
    "\"port\":3478},\"udpport\":7001,\"sslport\":7002,\"tcpport\":7003,\"pconv\":4000000000,\"forcetcp\":\"1\"}";

} // namespace

TEST(NgwTexts, RegistrationTargetAndBody) {
    char target[256], form[2280];
    zep_ngw_devinfo_t d = devinfo(2);
    link_ngw_device_texts(&d, "/address/device", 77, target, sizeof target, form, sizeof form);
    EXPECT_STREQ(target, "/address/device?sn=SN0001&max_ch=2");
    EXPECT_STREQ(form,
                 "sn=SN0001&module=M1&odm=odm&hwcode=hw&fwversion=01020000&version=01060400&area=cn"
                 "&install_type=3&cloudrecord=1&stream_des={\"ch_count\":2,\"channels\":["
                 "{\"ch_id\":0,\"stream\":[0,1]},{\"ch_id\":1,\"stream\":[0,1]}]}&r=77");

    d = devinfo(0);
    d.wifi_rx_signal_strength = -40;
    d.capabilities = "{\"ptz\":1}";
    link_ngw_device_texts(&d, "/address/deviceV2", 5, target, sizeof target, form, sizeof form);
    EXPECT_STREQ(target, "/address/deviceV2?sn=SN0001&max_ch=0&wifi_rx_signal_strength=-40");
    EXPECT_NE(strstr(form, "&stream_des={\"ch_count\":0,\"channels\":[]}&capabilities={\"ptz\":1}&r=5"), nullptr)
        << form;

    // Many channels: the channel list is cut, the body stays inside its buffer.
    d = devinfo(100000);
    link_ngw_device_texts(&d, "/address/device", 5, target, sizeof target, form, sizeof form);
    EXPECT_LT(strlen(form), sizeof form);
}

TEST(NgwAnswers, DeviceAnswers) {
    LogCapture cap(LogCapture::through_file);
    zep_ngw_devinfo_t d = devinfo(1);
    zep_ngw_info_t i = blank_info();
    ASSERT_EQ(link_ngw_read_device_answer(k_good_device, &d, "form", &i), 0);
    EXPECT_EQ(i.error, 0);
    EXPECT_STREQ(i.p2p_ipv4, "127.0.0.5");
    EXPECT_STREQ(i.p2p_ipv6, "::1");
    EXPECT_STREQ(i.id, "DEV-1");
    EXPECT_STREQ(i.stun_ipv4, "127.0.0.6");
    EXPECT_EQ(i.stun_port, 3478);
    EXPECT_EQ(i.p2p_udpport, 7001);
    EXPECT_EQ(i.p2p_sslport, 7002);
    EXPECT_EQ(i.p2p_tcpport, 7003);
    EXPECT_EQ(i.forcetcp, 1) << "the text 1 counts";
    EXPECT_EQ(static_cast<uint32_t>(i.pconv), 4000000000u) << "a key above INT32_MAX is kept whole";
    EXPECT_TRUE(
        cap.has_message("sn:SN0001 id:DEV-1 dp:" + std::to_string(static_cast<uint32_t>(i.pconv)) + " forcetcp:1"));

    struct Case {
        const char *body;
        int32_t rt, error;
        uint16_t udp;
        uint8_t forcetcp;
    } cases[] = {
        {"{\"stun\":{},\"tcpport\":1,\"sslport\":1,\"forcetcp\":1}", 0, 0, 65535, 1}, // missing udpport
        {"{\"stun\":{},\"forcetcp\":true}", 0, 0, 65535, 0},
        {"{\"error\":-1,\"stun\":{}}", 0, 0, 65535, 0}, // -1 is no error answer
        {"{\"udpport\":5}", -1, -1, 0, 0},              // no stun object
        {"{\"stun\":1}", -1, -1, 0, 0},
        {"[1,2]", -1, -1, 0, 0},
        {"<html>404</html>", -214, 0, 0, 0},
    };
    for (const auto &c : cases) {
        i = blank_info();
        EXPECT_EQ(link_ngw_read_device_answer(c.body, &d, "form", &i), c.rt) << c.body;
        EXPECT_EQ(i.error, c.error) << c.body;
        EXPECT_EQ(i.p2p_udpport, c.udp) << c.body;
        EXPECT_EQ(i.forcetcp, c.forcetcp) << c.body;
    }

    // An error answer writes only error, message and detail; 0 is an error
    // number too.
    for (int err : {1009, 0}) {
        i = blank_info();
        snprintf(i.p2p_ipv4, sizeof i.p2p_ipv4, "keep");
        std::string body = "{\"error\":" + std::to_string(err) +
                           ",\"message\":\"bad sn\",\"detail\":\"d\",\"ipv4\":\"1.1.1.1\",\"stun\":{}}";
        EXPECT_EQ(link_ngw_read_device_answer(body.c_str(), &d, "the-form", &i), 0);
        EXPECT_EQ(i.error, err);
        EXPECT_STREQ(i.message, "bad sn");
        EXPECT_STREQ(i.detail, "d");
        EXPECT_STREQ(i.p2p_ipv4, "keep");
        EXPECT_TRUE(cap.has_message("error[" + std::to_string(err) + "/bad sn/d] query:the-form"));
    }
}

TEST(NgwAnswers, ClientAnswers) {
    LogCapture cap(LogCapture::through_file);
    const char *good =
        "{\"ipv4\":\"127.0.0.5\",\"udpport\":1,\"tcpport\":2,\"echo\":{\"ipv4\":\"127.0.0.7\",\"port\":9},"
        "\"stun\":{\"ipv4\":\"127.0.0.6\",\"port\":3478},\"apconv\":11,\"adconv\":12,\"amconv\":13,"
        "\"extconv\":[7,8,9],\"sid\":99}";
    zep_ngw_info_t i = blank_info();
    ASSERT_EQ(link_ngw_read_client_answer(good, "U1", 200, &i), 0);
    EXPECT_EQ(i.error, 0);
    EXPECT_STREQ(i.echo_ipv4, "127.0.0.7");
    EXPECT_EQ(i.echo_port, 9);
    EXPECT_STREQ(i.stun_ipv4, "127.0.0.6");
    EXPECT_EQ(i.pconv, 11);
    EXPECT_EQ(i.adconv, 12);
    EXPECT_EQ(i.amconv, 13);
    EXPECT_EQ(i.extconv0, 7);
    EXPECT_EQ(i.extconv1, 8);
    EXPECT_EQ(i.extconv2, 9);
    EXPECT_EQ(i.sid, 99);
    EXPECT_EQ(i.transferlog, 1) << "missing transferlog reads 1";

    i = blank_info();
    ASSERT_EQ(
        link_ngw_read_client_answer("{\"echo\":{},\"stun\":{},\"extconv\":[1,2],\"transferlog\":1}", "U1", 200, &i), 0);
    EXPECT_EQ(i.extconv2, -1);
    EXPECT_EQ(i.transferlog, 0) << "a number is not a boolean";

    i = blank_info();
    EXPECT_EQ(link_ngw_read_client_answer("{\"stun\":{}}", "U1", 200, &i), -1);
    EXPECT_EQ(i.error, -1);
    EXPECT_EQ(link_ngw_read_client_answer("<html>not found</html>", "U1", 404, &i), -310);
    EXPECT_EQ(i.error, 404);
    EXPECT_EQ(link_ngw_read_client_answer("{\"error\":1008,\"message\":\"m\",\"detail\":\"x\"}", "U1", 200, &i), 0);
    EXPECT_EQ(i.error, 1008);
    EXPECT_TRUE(cap.has_message("uid:U1 error[1008/m:x]"));
}

// The whole registration and address query over HTTP, with the configured
// gateway host or an override address.
TEST(NgwQuery, RegistrationAndAddressQueryOverHttp) {
    ScriptedHttpServer srv(answer(200, k_good_device));
    ASSERT_TRUE(srv.ok());
    zep_http_socks_t *socks = zep_http_socks_new();
    zep_ngw_devinfo_t d = devinfo(1);
    zep_addr_t ngw = loopback_addr(srv.port());
    zep_ngw_info_t i = blank_info();
    ASSERT_EQ(link_ngw_device_query(socks, &ngw, &d, 30, &i, "/address/device"), 0);
    EXPECT_STREQ(i.id, "DEV-1");
    EXPECT_EQ(i.ngw_port, srv.port());

    // An override without a TCP port is ignored: the configured host is used.
    link_ngw_set_domain("127.0.0.1", srv.port());
    ngw.tcp_port = 0;
    i = blank_info();
    ASSERT_EQ(link_ngw_device_query(socks, &ngw, &d, 30, &i, "/address/deviceV2"), 0);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].rfind("POST /address/device?sn=SN0001&max_ch=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u);
    EXPECT_EQ(reqs[1].rfind("POST /address/deviceV2?sn=SN0001&max_ch=1 HTTP/1.1\r\n", 0), 0u);
    size_t body = reqs[0].find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(reqs[0].substr(body + 4).rfind("sn=SN0001&module=M1&", 0), 0u);

    i = blank_info();
    EXPECT_EQ(link_ngw_client_query(nullptr, "DEV-1", 4, 10, &i), -1) << "a good device answer lacks echo";
    ASSERT_EQ(srv.requests().size(), 3u);
    std::string q = srv.requests()[2];
    EXPECT_EQ(q.rfind("GET /address/client?id=DEV-1&ch_count=4&extconv=3&r=", 0), 0u) << q;
    zep_http_socks_free(socks);
    link_ngw_set_domain(nullptr, 0);
}

TEST(NgwQuery, FailureCodes) {
    zep_http_socks_t *socks = zep_http_socks_new();
    zep_ngw_devinfo_t d = devinfo(1);
    zep_ngw_info_t i = blank_info();
    struct Case {
        int status;
        std::string body;
        int32_t dev, client, client_error;
    } cases[] = {
        {404, "<html>not here</html>", -214, -310, 404},
        {200, "", -210, -310, 0},
        // Nested past the bound: read exactly as a body that is not JSON.
        {200, std::string(950, '['), -214, -310, 200},
    };
    for (const auto &c : cases) {
        ScriptedHttpServer srv(answer(c.status, c.body));
        ASSERT_TRUE(srv.ok());
        zep_addr_t ngw = loopback_addr(srv.port());
        i = blank_info();
        EXPECT_EQ(link_ngw_device_query(socks, &ngw, &d, 30, &i, "/address/device"), c.dev) << c.body;
        i = blank_info();
        EXPECT_EQ(link_ngw_client_query(&ngw, "U", 4, 10, &i), c.client) << c.body;
        EXPECT_EQ(i.error, c.client_error) << c.body;
    }
    // Nothing listening: the HTTP codes pass through.
    uint16_t port;
    {
        ScriptedHttpServer gone(answer(200, ""));
        port = gone.port();
    }
    zep_addr_t ngw = loopback_addr(port);
    EXPECT_EQ(link_ngw_device_query(socks, &ngw, &d, 30, &i, "/address/device"), -232);
    EXPECT_EQ(link_ngw_client_query(&ngw, "U", 4, 10, &i), -333);
    EXPECT_EQ(link_ngw_device_query(socks, &ngw, nullptr, 30, &i, "/address/device"), -1);
    EXPECT_EQ(link_ngw_client_query(&ngw, nullptr, 4, 10, &i), -1);
    zep_http_socks_free(socks);
}

// The time-out bounds the whole query, not each receive. A gateway that
// drips a good answer one byte every 50 ms (each byte well inside the 1-s
// wait of time-out 3; the whole answer would take about 17 s) is left 3 s
// after the query began, by the client query and the registration alike,
// with one connection and nothing of the answer used. A gateway that keeps
// silent gets no attempt that would start past the 3 s. The cases run side
// by side.
TEST(NgwQuery, TimeOutBoundsTheWholeExchange) {
    const std::string slow = ScriptedHttpServer::reply(200, k_good_device) + std::string(200, ' ');
    HttpAction drip{true, false, slow, 50};
    HttpAction silent{true, true, "", 0};
    struct Case {
        const char *name;
        HttpAction act;
        std::function<int32_t(zep_addr_t *)> query;
        int32_t result;
        int connections;
    };
    zep_ngw_devinfo_t d = devinfo(1);
    auto registration = [&d](zep_addr_t *ngw) {
        zep_http_socks_t *socks = zep_http_socks_new();
        zep_ngw_info_t i = blank_info();
        int32_t rt = link_ngw_device_query(socks, ngw, &d, 3, &i, "/address/device");
        zep_http_socks_free(socks);
        return rt;
    };
    std::vector<Case> cases = {
        {"client query, dripping", drip,
         [](zep_addr_t *ngw) {
             zep_ngw_info_t i = blank_info();
             return link_ngw_client_query(ngw, "U", 4, 3, &i);
         },
         -310, 1},
        {"registration, dripping", drip, registration, -210, 1},
        // Attempts at 0, 1 and 2 s, the third cut at 3 s.
        {"registration, silent", silent, registration, -210, 3},
    };
    struct Run {
        std::unique_ptr<ScriptedHttpServer> srv;
        int32_t rt = 1;
        int64_t ms = 0;
    };
    std::vector<Run> runs(cases.size());
    std::vector<std::thread> threads;
    for (size_t k = 0; k < cases.size(); ++k) {
        HttpAction act = cases[k].act;
        runs[k].srv = std::make_unique<ScriptedHttpServer>([act](const std::string &, int) { return act; });
        ASSERT_TRUE(runs[k].srv->ok());
    }
    for (size_t k = 0; k < cases.size(); ++k)
        threads.emplace_back([&, k] {
            zep_addr_t ngw = loopback_addr(runs[k].srv->port());
            int64_t t0 = zep_test::steady_ms();
            runs[k].rt = cases[k].query(&ngw);
            runs[k].ms = zep_test::steady_ms() - t0;
        });
    for (auto &t : threads) t.join();
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(runs[k].rt, cases[k].result);
        EXPECT_GE(runs[k].ms, 2900);
        EXPECT_LE(runs[k].ms, 4000);
        EXPECT_EQ(runs[k].srv->connections(), cases[k].connections);
    }
}

TEST(NgwDomain, SetDomainDefaultsAndPort) {
    link_ngw_set_domain("gw.example.invalid", 70000);
    EXPECT_STREQ(g_zep_ngw_domain, "gw.example.invalid");
    EXPECT_EQ(g_zep_ngw_port, 70000);
    EXPECT_EQ(static_cast<uint16_t>(g_zep_ngw_port), 4464);
    link_ngw_set_domain(nullptr, 0);
    EXPECT_STREQ(g_zep_ngw_domain, ZEP_DEFAULT_NGW_HOST);
    EXPECT_EQ(g_zep_ngw_port, 80);
    std::string long_host(300, 'h');
    link_ngw_set_domain(long_host.c_str(), 1);
    EXPECT_EQ(strlen(g_zep_ngw_domain), 127u);
    link_ngw_set_domain("", 0);
    EXPECT_STREQ(g_zep_ngw_domain, ZEP_DEFAULT_NGW_HOST);
}
