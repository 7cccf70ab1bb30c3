// A LAN made of network namespaces: one namespace holds a bridge, and every
// host is a namespace of its own with one interface on that bridge, an
// address in 10.77.0.0/24 and its default route on that interface. Names
// carry the test's process id; everything is removed by the destructor, and
// namespaces that a killed test left behind are removed on the next start.
// Nothing here touches the machine's own namespace.
#pragma once

#include <string>
#include <vector>

namespace lan {

class LanNet {
  public:
    // Empty reason() when the LAN is up; otherwise why it could not be made
    // (not root, no namespace support), and the test skips.
    explicit LanNet(int hosts);
    ~LanNet();
    LanNet(const LanNet &) = delete;
    LanNet &operator=(const LanNet &) = delete;

    const std::string &reason() const { return reason_; }
    const std::string &host(int i) const { return hosts_[static_cast<size_t>(i)]; }
    // The host's address, 10.77.0.(i + 1).
    std::string addr(int i) const { return "10.77.0." + std::to_string(i + 1); }
    // argv that runs program with args inside host i.
    std::vector<std::string> exec_in(int i, const std::string &program, const std::vector<std::string> &args) const;

  private:
    bool ip(const std::vector<std::string> &args);
    std::string bridge_ns_;
    std::vector<std::string> hosts_;
    std::vector<std::string> made_;
    std::string reason_;
};

// The arguments that start a host's library instance in the LAN peer
// program (zep_lan_peer): listening on every address, with the protocol's
// LAN addresses, text messages, and a gateway whose name never resolves.
std::vector<std::string> peer_args(int role, int port, const std::string &sn, const std::string &logdir, int level = 1);

// The path of the ip program.
std::string ip_program();

// Runs argv (the first element a path or a name on PATH); its exit status,
// or -1 when it could not be run.
int run(const std::vector<std::string> &argv);

} // namespace lan
