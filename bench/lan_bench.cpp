// Usage: lan_bench [CONNECTS] [COUNT_MS]
//
// On a LAN of network namespaces (a client, one device, one bystander that
// only listens on the search port):
//  - CONNECTS connects by device id to a device that is already in the
//    client's found table, interleaved with as many connects by address to
//    the same device (the same handshake without the LAN step); medians and
//    ranges of both, in milliseconds; every connect must open its link;
//  - the search datagrams an idle client sends, counted by the bystander for
//    COUNT_MS milliseconds and given per minute, with the device's answers
//    they cause.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "tests/support/lan_net.h"
#include "tests/support/peer_process.h"

namespace {

using zep_test::field;

int fail(const char *what) {
    fprintf(stderr, "lan_bench: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    int connects = argc > 1 ? atoi(argv[1]) : 50;
    int count_ms = argc > 2 ? atoi(argv[2]) : 60000;
    lan::LanNet net(3);
    if (!net.reason().empty()) {
        printf("lan_bench: %s\n", net.reason().c_str());
        return 0;
    }
    zep_test::TempDir logs;
    lp::PeerProcess client, device, bystander;
    auto run = [&](lp::PeerProcess &p, int host, const std::vector<std::string> &args) {
        return p.start(lan::ip_program(), net.exec_in(host, ZEP_LAN_PEER, args));
    };
    mkdir((logs.path() + "/c").c_str(), 0700);
    mkdir((logs.path() + "/d").c_str(), 0700);
    // Both log at level 3 (warnings and errors), as an application would.
    if (!run(device, 1, lan::peer_args(2, 7100, "SNLAN00501", logs.path() + "/d", 3)) ||
        device.wait_for("READY", 10000) != "READY")
        return fail("device did not start");
    if (!run(client, 0, lan::peer_args(1, 0, "client", logs.path() + "/c", 3)) ||
        client.wait_for("READY", 10000) != "READY")
        return fail("client did not start");
    client.send("search");
    if (client.wait_for("FOUND 501 ", 5000).empty()) return fail("the device was not found");
    client.send("searchstop");

    client.send("bench 501 " + net.addr(1) + ":7100 " + std::to_string(connects));
    std::string b = client.wait_for("BENCH ", 60000 + connects * 12000);
    if (b.empty()) return fail("no bench result");
    printf("connect over the LAN, %d of each, interleaved (ms):\n", connects);
    printf("  by id, device in the table: median %s  range %s\n", field(b, "by_id_median").c_str(),
           field(b, "by_id_range").c_str());
    printf("  by address (no LAN step):   median %s  range %s\n", field(b, "by_addr_median").c_str(),
           field(b, "by_addr_range").c_str());
    printf("  failed connects: %s\n", field(b, "failed").c_str());
    double median = atof(field(b, "by_id_median").c_str());
    printf("  goal: by-id median under 60 ms: %s\n", median < 60 ? "met" : "NOT met");

    // The client has been idle since its first burst: count what it sends.
    if (!run(bystander, 2, {"count", "9015", std::to_string(count_ms)}) || bystander.wait_for("READY", 10000).empty())
        return fail("bystander did not start");
    std::string c = bystander.wait_for("COUNT ", count_ms + 10000);
    if (c.empty()) return fail("no count");
    int n = atoi(c.c_str() + 6);
    double per_min = n * 60000.0 / count_ms;
    printf(
        "idle client search traffic: %d requests in %d ms = %.1f requests per minute "
        "(and as many answers per device)\n",
        n, count_ms, per_min);
    client.quit(5000);
    device.quit(5000);
    return field(b, "failed") == "0" ? 0 : 1;
}
