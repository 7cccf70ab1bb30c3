#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_fixture.h"
#include "tests/support/log_capture.h"
#include "zep/connect/zep_http.h"
#include "zep/connect/zep_ngw.h"
#include "zep_build_config.h"

using zep_test::HttpAction;
using zep_test::LogCapture;
using zep_test::ScriptedHttpServer;

namespace {

struct Socks {
    zep_http_socks_t *p = zep_http_socks_new();
    ~Socks() { zep_http_socks_free(p); }
};

ScriptedHttpServer::Script always(const std::string &bytes) {
    return [bytes](const std::string &, int) { return HttpAction{true, false, bytes}; };
}

int count_prefix(const std::vector<std::string> &msgs, const std::string &prefix) {
    int n = 0;
    for (const auto &m : msgs) n += m.rfind(prefix, 0) == 0;
    return n;
}

// A port on which nothing listens (bound, then closed).
uint16_t closed_port() {
    ScriptedHttpServer s(always(""));
    return s.port();
}

} // namespace

// The framing check decides the result: a reply counts when its length
// header (as written, in the head) or its chunks account for exactly what
// arrived.
TEST(HttpRequest, ReplyFramingDecidesTheResult) {
    struct Case {
        const char *name;
        std::string reply;
        bool accepted;
        std::string body;
        int32_t status;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, "ok", 200},
        {"length without blank", "HTTP/1.1 200 OK\r\nContent-Length:2\r\n\r\nok", true, "ok", 200},
        {"empty body", "HTTP/1.1 204 OK\r\nContent-Length: 0\r\n\r\n", true, "", 204},
        {"a byte too many", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok!", false, "", 0},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok", false, "", 0},
        {"lower-case length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", false, "", 0},
        {"no framing", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nok", false, "", 0},
        {"no head end", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nok", false, "", 0},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", true, "abcd", 200},
        {"two chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\na\r\n0123456789\r\n0\r\n\r\n",
         true, "ab0123456789", 200},
        {"chunk past the end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabcd\r\n", false, "", 0},
        {"500 with a good body", "HTTP/1.1 500 Oops\r\nContent-Length: 11\r\n\r\n{\"error\":1}", true, "{\"error\":1}",
         500},
    };
    for (const auto &c : cases) {
        LogCapture cap(LogCapture::through_file);
        ScriptedHttpServer srv(always(c.reply));
        ASSERT_TRUE(srv.ok());
        Socks s;
        zep_ngw_info_t info;
        memset(&info, 0, sizeof info);
        char buf[1024];
        int32_t status = 0;
        int32_t rt =
            zep_http_request(s.p, "GET", "127.0.0.1", srv.port(), "/p", "a=1", buf, sizeof buf, 30, &info, &status);
        EXPECT_EQ(srv.connections(), 1) << c.name << ": a received reply is never retried";
        EXPECT_EQ(s.p->sock_req, -1) << c.name;
        EXPECT_EQ(s.p->sock_region, -1) << c.name;
        EXPECT_STREQ(info.ngw_ipv4, "127.0.0.1") << c.name;
        EXPECT_EQ(info.ngw_port, srv.port()) << c.name;
        if (c.accepted) {
            EXPECT_EQ(rt, static_cast<int32_t>(c.reply.size())) << c.name;
            EXPECT_EQ(status, c.status) << c.name;
            char body[64];
            memset(body, 0x55, sizeof body);
            EXPECT_EQ(zep_http_parse_content(buf, rt, body, sizeof body), static_cast<int32_t>(c.body.size()))
                << c.name;
            EXPECT_EQ(std::string(body), c.body) << c.name;
            EXPECT_EQ(zep_http_parse_content(buf, rt, nullptr, 0), static_cast<int32_t>(c.body.size())) << c.name;
        } else {
            EXPECT_EQ(rt, 0) << c.name;
            EXPECT_EQ(status, 0) << c.name << ": no status for a refused reply";
            EXPECT_EQ(count_prefix(cap.messages(), "parse error:"), 1) << c.name;
        }
    }
}

// The request heads go out in their fixed forms: the Host header carries the
// host alone, a POST sends its body unchanged with its length in bytes.
TEST(HttpRequest, WireTextsOfGetAndPost) {
    ScriptedHttpServer srv(always(ScriptedHttpServer::reply(200, "{}")));
    ASSERT_TRUE(srv.ok());
    Socks s;
    zep_ngw_info_t info;
    memset(&info, 0, sizeof info);
    char buf[1024];
    EXPECT_GT(zep_http_get(s.p, "127.0.0.1", srv.port(), "/address/client", "id=A&x=[1]", buf, sizeof buf, 10, &info,
                           nullptr),
              0);
    const std::string body = "sn=S N&j={\"a\":[0,1]}&r=1";
    EXPECT_GT(zep_http_post(s.p, "127.0.0.1", srv.port(), "/address/device?sn=S", body.c_str(), buf, sizeof buf, 30,
                            &info, nullptr),
              0);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0],
              "GET /address/client?id=A&x=[1] HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
              "User-Agent: HUXA\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(reqs[1],
              "POST /address/device?sn=S HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
              "User-Agent: HUXA\r\nContent-Length: " +
                  std::to_string(body.size()) +
                  "\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept: */*\r\n\r\n" + body);
}

TEST(HttpRequest, ArgumentsAndMethod) {
    LogCapture cap(LogCapture::through_file);
    Socks s;
    zep_ngw_info_t info;
    char buf[64];
    EXPECT_EQ(zep_http_request(nullptr, "GET", "h", 1, "/", "q", buf, sizeof buf, 3, &info, nullptr), -1);
    EXPECT_EQ(zep_http_request(s.p, "GET", "h", 1, "/", "q", buf, sizeof buf, 3, nullptr, nullptr), -1);
    EXPECT_EQ(zep_http_request(s.p, "PUT", "h", 1, "/", "q", buf, sizeof buf, 3, &info, nullptr), -1);
    EXPECT_TRUE(cap.has_message("not support method: PUT"));
    EXPECT_EQ(zep_http_get(s.p, "h", 1, "/", nullptr, buf, sizeof buf, 3, &info, nullptr), -1);
    EXPECT_EQ(zep_http_post(s.p, "h", 1, "/", "b", nullptr, sizeof buf, 3, &info, nullptr), -1);
    // A head that would not fit its buffer is not sent cut.
    std::string path(600, 'p');
    EXPECT_EQ(
        zep_http_request(s.p, "GET", "127.0.0.1", closed_port(), path.c_str(), "q", buf, sizeof buf, 3, &info, nullptr),
        -1);
    zep_http_socks_free(nullptr);
}

// Only an attempt that connected and then received nothing at all is
// repeated: ten times, each with a new resolution and connection.
TEST(HttpRequest, PeerThatClosesWithoutAnswerGetsElevenConnections) {
    LogCapture cap(LogCapture::through_file);
    ScriptedHttpServer srv([](const std::string &, int) { return HttpAction{false, false, ""}; });
    ASSERT_TRUE(srv.ok());
    Socks s;
    zep_ngw_info_t info;
    char buf[256];
    EXPECT_EQ(zep_http_post(s.p, "localhost", srv.port(), "/d", "a=b", buf, sizeof buf, 30, &info, nullptr), 0);
    EXPECT_EQ(srv.connections(), 11);
    auto msgs = cap.messages();
    EXPECT_EQ(count_prefix(msgs, "recv 0: "), 11);
    EXPECT_EQ(count_prefix(msgs, "zep_getaddrinfo: AF_INET"), 11) << "a new resolution for every attempt";
    EXPECT_EQ(count_prefix(msgs, "create sock1 "), 11);
    EXPECT_EQ(count_prefix(msgs, "close sock1 "), 11);
    EXPECT_EQ(s.p->sock_req, -1);
}

TEST(HttpRequest, RefusedConnectGivesTheRoleCodes) {
    LogCapture cap(LogCapture::through_file);
    Socks s;
    zep_ngw_info_t info;
    char buf[256];
    uint16_t port = closed_port();
    EXPECT_EQ(zep_http_post(s.p, "127.0.0.1", port, "/d", "a", buf, sizeof buf, 30, &info, nullptr), -232);
    EXPECT_EQ(zep_http_get(s.p, "127.0.0.1", port, "/c", "a", buf, sizeof buf, 10, &info, nullptr), -333);
    EXPECT_EQ(count_prefix(cap.messages(), "zep_http_request connect:"), 2);
    EXPECT_EQ(s.p->sock_req, -1);
}

// Time-out 3 gives sockets a time-out of 1 s: a server that keeps the
// connection open and silent is left after about a second and tried again.
// A cancel from another thread while the reply is awaited ends the request
// within milliseconds, with nothing received.
TEST(HttpRequest, ReceiveTimeOutIsAThirdAndCancelEndsTheRequest) {
    Socks s;
    std::atomic<int64_t> tc{0};
    // The server cancels as it reads the third request: the client has sent
    // it and waits for the reply. The server may accept a connection before
    // the client's connect returns, so a cancel timed by the accept could meet
    // the connect instead, which it ends as a connect failure.
    ScriptedHttpServer srv([&](const std::string &, int index) {
        if (index == 2) {
            tc = zep_test::steady_ms();
            zep_http_socks_cancel(s.p);
        }
        return HttpAction{true, true, ""};
    });
    ASSERT_TRUE(srv.ok());
    zep_ngw_info_t info;
    char buf[256];
    int32_t rt = 1;
    std::thread req(
        [&] { rt = zep_http_get(s.p, "127.0.0.1", srv.port(), "/c", "a", buf, sizeof buf, 3, &info, nullptr); });
    req.join();
    ASSERT_NE(tc.load(), 0) << "no third request";
    EXPECT_LT(zep_test::steady_ms() - tc.load(), 500);
    EXPECT_EQ(rt, 0);
    auto at = srv.accept_times();
    ASSERT_GE(at.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_GE(at[i] - at[i - 1], 900) << i;
        EXPECT_LE(at[i] - at[i - 1], 2500) << i;
    }
}

// Time-out 2 gives sockets without a time-out: the silent server is waited
// for until the cancel.
TEST(HttpRequest, TimeOutBelowThreeMeansNoSocketTimeOut) {
    ScriptedHttpServer srv([](const std::string &, int) { return HttpAction{true, true, ""}; });
    ASSERT_TRUE(srv.ok());
    Socks s;
    zep_ngw_info_t info;
    char buf[256];
    std::atomic<bool> done{false};
    std::thread req([&] {
        zep_http_get(s.p, "127.0.0.1", srv.port(), "/c", "a", buf, sizeof buf, 2, &info, nullptr);
        done = true;
    });
    usleep(2500 * 1000);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(srv.connections(), 1);
    zep_http_socks_cancel(s.p);
    req.join();
}

// Names that do not resolve, and the region lookup, run in a namespace of
// their own: no resolver query leaves the host, and port 80 is free there.
TEST(HttpRegion, UnresolvableHostThatIsNotTheDefaultGivesResolveCodes) {
    bool ran = zep_test::run_in_netns([] {
        LogCapture cap(LogCapture::through_file);
        ScriptedHttpServer region(always(ScriptedHttpServer::reply(200, "{\"ip\":\"127.0.0.1\"}")),
                                  ZEP_REGION_LOOKUP_ADDR, 80);
        ASSERT_TRUE(region.ok());
        Socks s;
        zep_ngw_info_t info;
        char buf[256];
        EXPECT_EQ(zep_http_post(s.p, "gw.zep.invalid", 8080, "/d", "a", buf, sizeof buf, 30, &info, nullptr), -213);
        EXPECT_EQ(zep_http_get(s.p, "gw.zep.invalid", 8080, "/c", "a", buf, sizeof buf, 10, &info, nullptr), -312);
        EXPECT_EQ(region.connections(), 0) << "no region lookup for another host";
        EXPECT_EQ(count_prefix(cap.messages(), "zep_http_request strcmp(host,NGW_DEFAULT_DOMAIN)!=0"), 2);
    });
    if (!ran) GTEST_SKIP() << "needs root for a network namespace";
}

TEST(HttpRegion, DefaultHostFallsBackToTheRegionAnswerOnPort80) {
    bool ran = zep_test::run_in_netns([] {
        LogCapture cap(LogCapture::through_file);
        ScriptedHttpServer region(always(ScriptedHttpServer::reply(200, "{\"ip\" : \"127.0.0.2\"}")),
                                  ZEP_REGION_LOOKUP_ADDR, 80);
        ScriptedHttpServer gw(always(ScriptedHttpServer::reply(200, "{\"x\":1}")), "127.0.0.2", 80);
        ASSERT_TRUE(region.ok() && gw.ok());
        Socks s;
        zep_ngw_info_t info;
        memset(&info, 0, sizeof info);
        char buf[256];
        int32_t status = 0;
        EXPECT_GT(
            zep_http_request(s.p, "POST", ZEP_DEFAULT_NGW_HOST, 8080, "/d", "a=b", buf, sizeof buf, 30, &info, &status),
            0);
        EXPECT_EQ(status, 200);
        EXPECT_STREQ(info.ngw_ipv4, "127.0.0.2") << "the address actually used";
        EXPECT_EQ(info.ngw_port, 8080) << "the port asked";
        ASSERT_EQ(region.requests().size(), 1u);
        EXPECT_EQ(region.requests()[0], std::string("GET /returnRegion.php HTTP/1.1\r\nHost: ") +
                                            ZEP_REGION_LOOKUP_ADDR +
                                            "\r\nConnection: close\r\nUser-Agent: HUXA\r\nAccept: */*\r\n\r\n");
        ASSERT_EQ(gw.requests().size(), 1u);
        EXPECT_EQ(gw.requests()[0].rfind(std::string("POST /d HTTP/1.1\r\nHost: ") + ZEP_DEFAULT_NGW_HOST + "\r\n", 0),
                  0u);
        EXPECT_TRUE(cap.has_message("contt:{\"ip\" : \"127.0.0.2\"}, addr:127.0.0.2"));
        EXPECT_EQ(s.p->sock_region, -1);
        EXPECT_EQ(s.p->sock_req, -1);
    });
    if (!ran) GTEST_SKIP() << "needs root for a network namespace";
}

// A region answer that does not match the pattern names no address: the
// lookup still succeeds, and the connect to the address of the empty text
// fails.
TEST(HttpRegion, RegionAnswersThatNameNoAddress) {
    bool ran = zep_test::run_in_netns([] {
        struct Case {
            std::string body;
            int32_t post;
        } cases[] = {{"{ \"ip\":\"127.0.0.2\"}", -232}, {"{\"ip\"\"127.0.0.2\"}", -232}, {"<html>", -232}};
        for (const auto &c : cases) {
            ScriptedHttpServer region(always(ScriptedHttpServer::reply(200, c.body)), ZEP_REGION_LOOKUP_ADDR, 80);
            ASSERT_TRUE(region.ok());
            Socks s;
            zep_ngw_info_t info;
            char buf[256];
            EXPECT_EQ(zep_http_post(s.p, ZEP_DEFAULT_NGW_HOST, 80, "/d", "a", buf, sizeof buf, 30, &info, nullptr),
                      c.post)
                << c.body;
            char out[48] = "unchanged";
            EXPECT_EQ(zep_http_get_ngw_addr(s.p, out, sizeof out, 30), 0) << c.body;
            EXPECT_STREQ(out, "unchanged") << c.body;
        }
        // No region service at all: -213 for the request, -232 from the lookup.
        Socks s;
        zep_ngw_info_t info;
        char buf[256], out[48] = "";
        EXPECT_EQ(zep_http_post(s.p, ZEP_DEFAULT_NGW_HOST, 80, "/d", "a", buf, sizeof buf, 30, &info, nullptr), -213);
        EXPECT_EQ(zep_http_get_ngw_addr(s.p, out, sizeof out, 30), -232);
        // The address is cut to the output's room.
        ScriptedHttpServer region(always(ScriptedHttpServer::reply(200, "{\"ip\":\"127.0.0.123\"}")),
                                  ZEP_REGION_LOOKUP_ADDR, 80);
        char small[6];
        EXPECT_EQ(zep_http_get_ngw_addr(s.p, small, sizeof small, 30), 0);
        EXPECT_STREQ(small, "127.0");
    });
    if (!ran) GTEST_SKIP() << "needs root for a network namespace";
}

// The parsers never read past the bytes given: every input sits in a heap
// block of exactly its length (the sanitizer builds catch a read beyond).
TEST(HttpParse, ChunksAndLengthsStayInsideTheReceivedBytes) {
    auto parse = [](const std::string &text, char *out, int32_t out_size) {
        std::unique_ptr<char[]> exact(new char[text.size()]);
        memcpy(exact.get(), text.data(), text.size());
        return zep_http_parse_content(exact.get(), static_cast<int32_t>(text.size()), out, out_size);
    };
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string body;
        int32_t result;
    } cases[] = {
        {"4\r\nabcd\r\n0\r\n\r\n", 4},
        {"4\r\nabcd\r\n", 4},   // no last chunk: the body ends with the bytes
        {"4\r\nabcd", 4},       // nor its line end
        {"4\r\nabc", -1},       // data cut short
        {"4", -1},              // size line cut short
        {"ffffffff\r\nab", -1}, // a size beyond any reply
        {"7fffffff\r\nab", -1},
        {"10\r\n0123456789abcdef\r\n0\r\n", 16},
        {"zz\r\n", 0}, // no size: taken as the last chunk
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(parse(head + c.body, nullptr, 0), c.result) << c.body;
        EXPECT_EQ(parse(head + c.body, out, sizeof out), c.result) << c.body;
    }
    // A chunk too large for the room left is counted, not copied; the next
    // one lands after the gap.
    char out[8];
    memset(out, 0, sizeof out);
    EXPECT_EQ(parse(head + "2\r\nab\r\n8\r\n01234567\r\n1\r\nz\r\n0\r\n", out, sizeof out), 11);
    EXPECT_STREQ(out, "ab");
    // Words of the body do not decide the framing.
    EXPECT_EQ(parse(head + "f\r\nContent-Length:1\r\n0\r\n", nullptr, 0), 15);
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nchunked", nullptr, 0), 7);
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\n\r\n2\r\nchunked", nullptr, 0), -1);
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", nullptr, 0), -1);
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", nullptr, 0), -1);
    EXPECT_EQ(zep_http_parse_content(nullptr, 0, nullptr, 0), -1);
    // An output no larger than the body stays untouched.
    char two[2] = {'x', 'y'};
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", two, sizeof two), 2);
    EXPECT_EQ(two[0], 'x');

    const char *text = "4\r\nabcd\r\n";
    const char *cur = text;
    int32_t left = static_cast<int32_t>(strlen(text));
    EXPECT_EQ(zep_http_parse_chunk(nullptr, &left, nullptr, 0), -1);
    EXPECT_EQ(zep_http_parse_chunk(&cur, nullptr, nullptr, 0), -1);
    const char *null_text = nullptr;
    EXPECT_EQ(zep_http_parse_chunk(&null_text, &left, nullptr, 0), -1);
    EXPECT_EQ(zep_http_parse_chunk(&cur, &left, nullptr, 0), 4);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(cur, text + strlen(text));
}
