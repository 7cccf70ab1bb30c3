// Keeping the library's LAN datagrams on this machine. With the build's
// defaults a client broadcasts its searches to 255.255.255.255 and a device
// listens on the any-address and answers whoever asks: on a machine with a
// real network, that is the machine's LAN. Programs that start the library
// therefore run inside a network namespace of their own in which only
// loopback is up and the limited broadcast and the local-address probe's
// target are routed over loopback: the LAN search works there as on a LAN,
// between the processes of that namespace, and no datagram can leave it.
// scripts/closed_net.sh does the same for scripts.
#pragma once

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if __has_include("zep_build_config.h")
#include "zep_build_config.h"
#endif

namespace zep_test {

// Where the library sends its LAN datagrams and which way its local-address
// probe looks: the protocol's addresses, and the build's when it has others.
inline std::vector<std::string> lan_addresses() {
    std::vector<std::string> all = {"255.255.255.255", "192.0.2.1"};
#ifdef ZEP_SEARCH_DEST_ADDR
    for (const char *a : {ZEP_SEARCH_DEST_ADDR, ZEP_LOCAL_PROBE_ADDR}) {
        bool known = false;
        for (const auto &k : all) known = known || k == a;
        if (!known) all.push_back(a);
    }
#endif
    return all;
}

inline bool is_loopback(in_addr a) { return (ntohl(a.s_addr) >> 24) == 127; }

// "" when a datagram toward each of those addresses would stay on this
// machine (no route at all, or a route over loopback); otherwise which one
// would leave, and from which address.
inline std::string lan_leaves_machine() {
    for (const auto &addr : lan_addresses()) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        if (inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1 || is_loopback(to.sin_addr)) continue;
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::string("no UDP socket: ") + strerror(errno);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // A UDP connect only looks the route up: nothing is sent.
        bool routed = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
                      getsockname(fd, reinterpret_cast<sockaddr *>(&from), &len) == 0;
        close(fd);
        if (routed && !is_loopback(from.sin_addr)) {
            char src[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
            return "the route to " + addr + " leaves this machine (from " + src +
                   "): the library's LAN datagrams, and whatever else goes beyond loopback, would reach the host's "
                   "network";
        }
    }
    return "";
}

namespace detail {

inline bool write_text(const char *path, const std::string &text) {
    FILE *f = std::fopen(path, "w");
    if (!f) return false;
    bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}

inline bool loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return up;
}

// As `ip route add ADDR/32 dev lo src 127.0.0.1`: the route's datagrams are
// delivered on this machine, and a probe of it finds 127.0.0.1.
inline bool route_over_loopback(const std::string &addr) {
    in_addr dst{}, src{};
    if (inet_pton(AF_INET, addr.c_str(), &dst) != 1 || is_loopback(dst)) return true;
    src.s_addr = htonl(INADDR_LOOPBACK);
    int oif = static_cast<int>(if_nametoindex("lo"));
    struct {
        nlmsghdr n;
        rtmsg r;
        char attrs[64];
    } req{};
    req.n.nlmsg_len = NLMSG_LENGTH(sizeof req.r);
    req.n.nlmsg_type = RTM_NEWROUTE;
    req.n.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    req.r.rtm_family = AF_INET;
    req.r.rtm_dst_len = 32;
    req.r.rtm_table = RT_TABLE_MAIN;
    req.r.rtm_protocol = RTPROT_BOOT;
    req.r.rtm_scope = RT_SCOPE_LINK;
    req.r.rtm_type = RTN_UNICAST;
    auto add = [&req](unsigned short type, const void *data, size_t len) {
        auto *a = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&req) + NLMSG_ALIGN(req.n.nlmsg_len));
        a->rta_type = type;
        a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        std::memcpy(RTA_DATA(a), data, len);
        req.n.nlmsg_len = NLMSG_ALIGN(req.n.nlmsg_len) + RTA_ALIGN(a->rta_len);
    };
    add(RTA_DST, &dst, sizeof dst);
    add(RTA_PREFSRC, &src, sizeof src);
    add(RTA_OIF, &oif, sizeof oif);
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    bool ok = false;
    if (send(fd, &req, req.n.nlmsg_len, 0) == static_cast<ssize_t>(req.n.nlmsg_len)) {
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        auto *h = reinterpret_cast<nlmsghdr *>(buf);
        if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR) {
            int err = reinterpret_cast<nlmsgerr *>(NLMSG_DATA(h))->error;
            ok = err == 0 || err == -EEXIST;
        }
    }
    close(fd);
    return ok;
}

} // namespace detail

// Inside a network namespace that the caller owns: loopback up and the LAN
// addresses routed over it. "" when done, else what failed.
inline std::string close_lan_here() {
    if (!detail::loopback_up()) return std::string("loopback not up: ") + strerror(errno);
    for (const auto &addr : lan_addresses())
        if (!detail::route_over_loopback(addr)) return "no route over loopback for " + addr;
    return "";
}

// Moves the calling thread, and the threads and processes it starts
// afterwards, into a network namespace of its own set up by close_lan_here.
// As root that is a network namespace; otherwise it comes with a user
// namespace of its own in which the caller keeps its uid and gid, which
// needs a caller with no other thread. "" when done, else why not.
inline std::string enter_closed_network() {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNET) != 0) return std::string("no network namespace: ") + strerror(errno);
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("no network namespace without root (a user namespace: ") + strerror(errno) + ")";
        if (!detail::write_text("/proc/self/setgroups", "deny") ||
            !detail::write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !detail::write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return std::string("the user namespace's id maps: ") + strerror(errno);
    }
    return close_lan_here();
}

// For a program about to start the library: "" when its LAN datagrams stay
// on this machine, entering a closed network first when they would not;
// otherwise why they would leave and why no closed network could be made.
inline std::string keep_lan_on_machine() {
    std::string leaves = lan_leaves_machine();
    if (leaves.empty()) return "";
    std::string why = enter_closed_network();
    if (why.empty()) return lan_leaves_machine();
    return leaves + ", and " + why;
}

// For a tool about to start the library: as keep_lan_on_machine, and when
// that fails the line "skipped: TOOL: why" and exit status 77 (which ctest
// counts as a skip).
inline void keep_lan_on_machine_or_skip(const char *tool) {
    std::string why = keep_lan_on_machine();
    if (why.empty()) return;
    std::printf("skipped: %s: %s\n", tool, why.c_str());
    std::fflush(stdout);
    std::exit(77);
}

} // namespace zep_test
