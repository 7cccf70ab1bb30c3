#include "tests/support/lan_net.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>

extern char **environ;

namespace lan {

namespace {

constexpr const char *k_prefix = "zlan";

std::atomic<int> g_serial{0};

// Namespaces of this test whose process has ended.
void remove_stale() {
    DIR *d = opendir("/run/netns");
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind(k_prefix, 0) != 0) continue;
        long pid = strtol(name.c_str() + 4, nullptr, 10);
        if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            stale.push_back(name);
    }
    closedir(d);
    for (const auto &n : stale) run({ip_program(), "netns", "del", n});
}

} // namespace

std::vector<std::string> peer_args(int role, int port, const std::string &sn, const std::string &logdir, int level) {
    return {std::to_string(role),
            std::to_string(port),
            "0",
            logdir,
            "any",
            "lan",
            "text",
            "ngw=ngw.lan.invalid:80",
            "sn=" + sn,
            "fw=fw-lan",
            "level=" + std::to_string(level)};
}

std::string ip_program() {
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "ip";
}

int run(const std::vector<std::string> &argv) {
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool LanNet::ip(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {ip_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv) == 0;
}

LanNet::LanNet(int hosts) {
    if (geteuid() != 0) {
        reason_ = "network namespaces need root; skipped";
        return;
    }
    remove_stale();
    std::string base = std::string(k_prefix) + std::to_string(getpid()) + "n" + std::to_string(g_serial++);
    bridge_ns_ = base + "br";
    if (!ip({"netns", "add", bridge_ns_})) {
        reason_ = "cannot create a network namespace (ip netns add); skipped";
        return;
    }
    made_.push_back(bridge_ns_);
    bool ok = ip({"-n", bridge_ns_, "link", "add", "br0", "type", "bridge"}) &&
              ip({"-n", bridge_ns_, "link", "set", "br0", "up"});
    for (int i = 0; ok && i < hosts; i++) {
        std::string h = base + "h" + std::to_string(i);
        std::string port = "p" + std::to_string(i);
        ok = ip({"netns", "add", h});
        if (!ok) break;
        made_.push_back(h);
        hosts_.push_back(h);
        ok = ip({"-n", bridge_ns_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", h}) &&
             ip({"-n", bridge_ns_, "link", "set", port, "master", "br0", "up"}) &&
             ip({"-n", h, "link", "set", "lo", "up"}) && ip({"-n", h, "addr", "add", addr(i) + "/24", "dev", "eth0"}) &&
             ip({"-n", h, "link", "set", "eth0", "up"}) && ip({"-n", h, "route", "add", "default", "dev", "eth0"});
    }
    if (!ok) reason_ = "cannot build the bridge and hosts in the namespaces; skipped";
}

LanNet::~LanNet() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ip({"netns", "del", *it});
}

std::vector<std::string> LanNet::exec_in(int i, const std::string &program,
                                         const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {"netns", "exec", host(i), program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

} // namespace lan
