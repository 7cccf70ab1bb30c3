// The datagram decoders, the device keys and the found table, without any
// socket: every input is handed to the decoders in a buffer of exactly its
// own size, so a read past what arrived shows under the sanitizers.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "discovery_support.h"
#include "tests/support/hand_core.h"

namespace {

using disc::HandModule;
using disc::ipv4_of;
using disc::json_answer;

// ---- keys ------------------------------------------------------------------

struct key_case {
    const char *text;
    uint32_t sn_key, uid_key;
};

TEST(SearchKeys, FromSerialNumbersAndIds) {
    const key_case cases[] = {
        {nullptr, 0, 0},
        {"", 0, 0},
        {"SNABCD", 0, 0},             // six characters: no key from a serial number
        {"SNABCD7", 7, 0},            // the id reading of the whole text has no digit
        {"SNABCD0123456", 123456, 0}, // one leading zero after the prefix skipped
        {"SNABCD00123", 123, 0},      // only one: the rest still reads as 123
        {"0123", 0, 123},
        {"123", 0, 123},
        {"12345678901", 78901, 3755744311u}, // above 2^32 - 1: folded
        {"4294967295", 7295, 4294967295u},
        {"4294967296", 7296, 1},
        {"8589934590", 4590, 4294967295u},                    // 2 * (2^32 - 1) folds to its maximum, never to 0
        {"99999999999999999999999", 1592608119, 4294967295u}, // overflow reads as the largest u64
        {"12ab34", 0, 12},                                    // reading stops at the first non-digit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(search_sn_key(c.text), c.sn_key);
        EXPECT_EQ(search_uid_key(c.text), c.uid_key);
    }
    // A serial number and an id meet under one key.
    EXPECT_EQ(search_sn_key("XXXXXX0987654321"), search_uid_key("987654321"));
}

// ---- requests ----------------------------------------------------------------

std::unique_ptr<char[]> exact(const std::string &s) {
    std::unique_ptr<char[]> p(new char[s.size() ? s.size() : 1]);
    memcpy(p.get(), s.data(), s.size());
    return p;
}

TEST(SearchParse, Requests) {
    struct {
        const char *name;
        std::string text;
        int32_t result;
        uint32_t ticket;
    } cases[] = {
        {"search", "{\"version\": \"1.0\",\"method\": \"search\",\"uid\": \"\",\"ticket\": 5}", 0, 5},
        {"ticket as text", "{\"method\":\"search\",\"ticket\":\"77\"}", 0, 77},
        {"no ticket", "{\"method\":\"search\"}", 0, 4294967295u},
        {"ticket 0", "{\"method\":\"search\",\"ticket\":0}", -1, 0},
        {"other method", "{\"method\":\"probe\",\"ticket\":5}", -1, 5},
        {"no method", "{\"ticket\":5}", -1, 5},
        {"method not a text", "{\"method\":5,\"ticket\":5}", -1, 5},
        {"long method", "{\"method\":\"search" + std::string(40, 'x') + "\",\"ticket\":5}", -1, 5},
        {"not JSON", "hello", 1, 0},
        {"empty", "", 1, 0},
        {"cut JSON", "{\"method\":\"search\",\"tic", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto buf = exact(c.text);
        uint32_t ticket = 0;
        EXPECT_EQ(search_parse_req(buf.get(), c.text.size(), &ticket), c.result);
        if (c.result != 1) { EXPECT_EQ(ticket, c.ticket); }
    }
}

TEST(SearchParse, RequestReadsOnlyWhatArrived) {
    // The length ends the text even when the bytes after it would complete it.
    std::string full = "{\"method\":\"search\",\"ticket\":5}";
    uint32_t ticket = 0;
    EXPECT_EQ(search_parse_req(full.data(), full.size() - 1, &ticket), 1);
}

// ---- answers -----------------------------------------------------------------

constexpr uint32_t k_src = 0xC0A80114u; // 192.168.1.20

struct res_case {
    const char *name;
    std::string text;
    int32_t result;
    uint32_t key, ip, udp, tcp;
};

TEST(SearchParse, Answers) {
    const std::string long_id(40, '9');
    const res_case cases[] = {
        {"device", json_answer("SNABCD0123456", "10.1.2.3", "8000", "8001"), SEARCH_RES_OK, 123456, 0x0A010203u, 8000,
         8001},
        {"ports as texts", json_answer("SNABCD42", "10.1.2.3", "\"9000\"", "\"9001\""), SEARCH_RES_OK, 42, 0x0A010203u,
         9000, 9001},
        {"ports cut to 16 bits", json_answer("SNABCD42", "10.1.2.3", "70000", "70001"), SEARCH_RES_OK, 42, 0x0A010203u,
         4464, 4465},
        {"no udpport", json_answer("SNABCD42", "10.1.2.3", "", "8001"), SEARCH_RES_OK, 42, 0x0A010203u, 65535, 8001},
        {"no tcpport", json_answer("SNABCD42", "10.1.2.3", "8000", ""), SEARCH_RES_OK, 42, 0x0A010203u, 8000, 65535},
        {"ip no address", json_answer("SNABCD42", "dev.local", "8000", "8000"), SEARCH_RES_OK, 42, 0xFFFFFFFFu, 8000,
         8000},
        {"six-character sn", json_answer("SNABCD", "10.1.2.3", "8000", "8000"), SEARCH_RES_DROP, 0, 0, 0, 0},
        {"sn without digits", json_answer("SNABCDXY", "10.1.2.3", "8000", "8000"), SEARCH_RES_DROP, 0, 0, 0, 0},
        {"empty sn", json_answer("", "10.1.2.3", "8000", "8000"), SEARCH_RES_DROP, 0, 0, 0, 0},
        {"empty ip", json_answer("SNABCD42", "", "8000", "8000"), SEARCH_RES_DROP, 0, 0, 0, 0},
        {"udpport 0", json_answer("SNABCD42", "10.1.2.3", "0", "8000"), SEARCH_RES_DROP, 0, 0, 0, 0},
        {"udpport 65536", json_answer("SNABCD42", "10.1.2.3", "65536", "8000"), SEARCH_RES_DROP, 0, 0, 0, 0},
        {"JSON array", "[1,2,3]", SEARCH_RES_DROP, 0, 0, 0, 0},
        {"xml", "<VORT version=\"1.1\"><Device yumoid=\"123\"/></VORT>", SEARCH_RES_OK, 123, k_src, 64444, 64444},
        {"xml leading zero", "<VORT><Device yumoid=\"0123\"/></VORT>", SEARCH_RES_OK, 123, k_src, 64444, 64444},
        {"xml first yumoid", "<VORT yumoid=\"5\" yumoid=\"6\"></VORT>", SEARCH_RES_OK, 5, k_src, 64444, 64444},
        {"xml long id kept to 31", "<VORT yumoid=\"" + long_id + "\"></VORT>", SEARCH_RES_OK, 4294967295u, k_src, 64444,
         64444},
        {"xml id without digits", "<VORT yumoid=\"abc\"></VORT>", SEARCH_RES_BAD_UID, 0, 0, 0, 0},
        {"xml id 0", "<VORT yumoid=\"0\"></VORT>", SEARCH_RES_BAD_UID, 0, 0, 0, 0},
        {"xml yumoid without value", "<VORT yumoid></VORT>", SEARCH_RES_BAD_UID, 0, 0, 0, 0},
        {"xml unterminated value", "<VORT yumoid=\"12</VORT>", SEARCH_RES_OK, 12, k_src, 64444, 64444},
        {"xml no closing tag", "<VORT yumoid=\"123\">", SEARCH_RES_NOT_XML, 0, 0, 0, 0},
        {"xml no yumoid", "<VORT id=\"123\"></VORT>", SEARCH_RES_NOT_XML, 0, 0, 0, 0},
        {"plain text", "hello", SEARCH_RES_NOT_XML, 0, 0, 0, 0},
        {"empty", "", SEARCH_RES_NOT_XML, 0, 0, 0, 0},
        // A zero byte ends the text: what follows it is not read.
        {"zero byte", std::string("hello\0yumoid=\"1\"</VORT>", 23), SEARCH_RES_NOT_XML, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto buf = exact(c.text);
        search_res_t r{};
        ASSERT_EQ(search_parse_res(buf.get(), c.text.size(), k_src, &r), c.result);
        if (c.result != SEARCH_RES_OK) continue;
        EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(r.addr.family, 2u);
        EXPECT_EQ(ipv4_of(r.addr), c.ip);
        EXPECT_EQ(r.addr.udp_port, c.udp);
        EXPECT_EQ(r.addr.tcp_port, c.tcp);
        EXPECT_EQ(r.addr.ssl_port, 0u);
    }
}

TEST(SearchParse, DatagramsOfTheWholeBufferOrMore) {
    // A valid answer padded to 3000 bytes reads as its first 2048 bytes only:
    // no longer JSON, and no XML answer either.
    std::string big = json_answer("SNABCD42", "10.1.2.3", "8000", "8000");
    big.insert(big.size() - 1, ",\"pad\":\"" + std::string(3000, 'p') + "\"");
    auto buf = exact(big);
    search_res_t r{};
    EXPECT_EQ(search_parse_res(buf.get(), big.size(), k_src, &r), SEARCH_RES_NOT_XML);
    // Exactly 2048 bytes with the closing tag last: the whole text counts.
    std::string xml = "<VORT yumoid=\"77\">";
    xml += std::string(ZEP_BROADCAST_RECV_MAX - xml.size() - 7, ' ') + "</VORT>";
    ASSERT_EQ(xml.size(), size_t{ZEP_BROADCAST_RECV_MAX});
    auto xbuf = exact(xml);
    EXPECT_EQ(search_parse_res(xbuf.get(), xml.size(), k_src, &r), SEARCH_RES_OK);
    EXPECT_EQ(r.key, 77u);
    // One byte more and the closing tag is cut off.
    std::string over = xml.substr(0, 18) + " " + xml.substr(18);
    auto obuf = exact(over);
    EXPECT_EQ(search_parse_res(obuf.get(), over.size(), k_src, &r), SEARCH_RES_NOT_XML);
}

// ---- the found table -----------------------------------------------------------

TEST(SearchTable, AnswersFillAndUpdateItems) {
    zep_test::LogCapture log;
    HandModule m;
    EXPECT_EQ(m.answer(json_answer("SNABCD0123456", "10.1.2.3", "8000", "8001")), 0);
    ASSERT_EQ(m.count(), 1);
    auto *item = static_cast<zep_search_item_t *>(zep_map_get(m.s->found, 123456));
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->name, "123456");
    EXPECT_EQ(ipv4_of(item->addr), 0x0A010203u);
    EXPECT_EQ(item->addr.udp_port, 8000u);
    EXPECT_EQ(item->addr.tcp_port, 8001u);
    EXPECT_TRUE(log.has("INFO", "HUXA search res: id:123456 addr:10.1.2.3 from:192.168.1.20"));

    // The same device answers from a new address: one item, updated.
    m.answer(json_answer("SNABCD0123456", "10.1.2.9", "8100", "8101"));
    EXPECT_EQ(m.count(), 1);
    EXPECT_EQ(ipv4_of(item->addr), 0x0A010209u);
    EXPECT_EQ(item->addr.tcp_port, 8101u);

    // An XML answer for the same id replaces it with the sender and 64444.
    m.answer("<VORT yumoid=\"123456\"></VORT>", 0x0A000005u);
    EXPECT_EQ(m.count(), 1);
    EXPECT_EQ(ipv4_of(item->addr), 0x0A000005u);
    EXPECT_EQ(item->addr.tcp_port, 64444u);
}

TEST(SearchTable, BadAnswersAreDroppedWithTheirLines) {
    zep_test::LogCapture log;
    HandModule m;
    m.answer(json_answer("SNABCD", "10.1.2.3", "8000", "8000"));
    m.answer(json_answer("SNABCD42", "", "8000", "8000"));
    m.answer(json_answer("SNABCD42", "10.1.2.3", "0", "8000"));
    size_t before = log.lines().size();
    m.answer("not json");
    m.answer("<VORT yumoid=\"x\"></VORT>");
    EXPECT_EQ(m.count(), 0);
    EXPECT_EQ(log.count_prefix("ERROR"), 2u) << "silent drops log no error";
    EXPECT_TRUE(log.has("ERROR", "error search res:not json"));
    EXPECT_TRUE(log.has("ERROR", "invalid_uid res:<VORT yumoid=\"x\"></VORT>"));
    EXPECT_EQ(log.lines().size(), before + 4) << "each datagram's INFO line and the two errors";
}

TEST(SearchTable, TheThousandAndFirstDeviceIsDropped) {
    zep_test::LogCapture log;
    HandModule m;
    for (int i = 1; i <= ZEP_SEARCH_FOUND_MAX; i++)
        m.answer(json_answer("SNABCD" + std::to_string(i), "10.0.0.1", "8000", "8000"));
    ASSERT_EQ(m.count(), ZEP_SEARCH_FOUND_MAX);
    m.answer(json_answer("SNABCD5000", "10.0.0.2", "8000", "8000"));
    EXPECT_EQ(m.count(), ZEP_SEARCH_FOUND_MAX);
    EXPECT_TRUE(log.has("ERROR", "invalid_map key:5000"));
    EXPECT_EQ(zep_map_get(m.s->found, 5000), nullptr);
    // A device already in the full table is still updated.
    m.answer(json_answer("SNABCD7", "10.0.0.7", "8000", "8000"));
    EXPECT_EQ(ipv4_of(static_cast<zep_search_item_t *>(zep_map_get(m.s->found, 7))->addr), 0x0A000007u);
    // After a reset there is room again.
    EXPECT_EQ(link_search_reset(m.s), 0);
    EXPECT_EQ(m.count(), 0);
    EXPECT_EQ(m.s->hold, 0) << "a reset makes the search thread ask at once";
    EXPECT_TRUE(log.has("INFO", "map:Search clear 0/1000"));
    m.answer(json_answer("SNABCD5000", "10.0.0.2", "8000", "8000"));
    EXPECT_EQ(m.count(), 1);
}

TEST(SearchTable, NullArguments) {
    HandModule m;
    sockaddr_in from{};
    char buf[8] = "x";
    EXPECT_EQ(search_on_res(nullptr, 1, &from, m.s), -1);
    EXPECT_EQ(search_on_res(buf, 1, nullptr, m.s), -1);
    EXPECT_EQ(search_on_res(buf, 1, &from, nullptr), -1);
    EXPECT_EQ(search_on_req(buf, 1, &from, m.s), -1) << "no server";
    EXPECT_EQ(link_search_reset(nullptr), -1);
    EXPECT_EQ(link_search_device_start(
                  nullptr, [](const zep_search_item_t *, void *) {}, nullptr),
              -2);
    EXPECT_EQ(link_search_device_start(m.s, nullptr, nullptr), -2);
    EXPECT_EQ(link_search_device_stop(nullptr), -2);
    zep_addr_t out{};
    EXPECT_EQ(link_search_uid(nullptr, "1", &out, 10), -1);
    EXPECT_EQ(link_search_uid(m.s, nullptr, &out, 10), -1);
    zep_search_t *none = nullptr;
    EXPECT_EQ(link_search_deinit(&none), -1);
    EXPECT_EQ(link_search_deinit(nullptr), -1);
}

} // namespace
