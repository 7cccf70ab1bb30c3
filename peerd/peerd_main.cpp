// zep-peerd: the rendezvous gateway, the peer-to-peer server and the relay
// on the ports of its command line, for tests and demos on one machine.
#include "peerd/peerd_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (auto &a : args)
        if (a == "-h" || a == "--help") {
            std::printf(
                "usage: zep-peerd [--http PORT] [--p2p PORT] [--relay PORT] [switches]\n"
                "see peerd/README.md\n");
            return 0;
        }
    peerd::Options opts;
    std::string err = peerd::parse_options(args, opts);
    if (!err.empty()) {
        std::fprintf(stderr, "zep-peerd: %s\n", err.c_str());
        return 2;
    }

    // Signals are taken on this thread only, through a descriptor, so every
    // thread that the services start inherits the blocked mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    if (sfd < 0) {
        std::perror("zep-peerd: signalfd");
        return 1;
    }

    peerd::Server server(opts);
    if (!server.start()) {
        server.stop();
        return 1;
    }
    peerd::log_line("zep-peerd ready http=%u p2p=%u relay=%u host=%s closed=%u tarpit=%u", server.http_port(),
                    server.p2p_port(), server.relay_port(), opts.host.c_str(), server.closed_port(),
                    server.tarpit_port());

    std::string pending;
    bool in_open = true;
    for (;;) {
        pollfd fds[2] = {{sfd, POLLIN, 0}, {0, POLLIN, 0}};
        int nfds = in_open ? 2 : 1;
        if (poll(fds, nfds, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            if (read(sfd, &si, sizeof si) == sizeof si) peerd::log_line("zep-peerd stopping signal=%u", si.ssi_signo);
            break;
        }
        if (in_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[1024];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) {
                in_open = false; // no control channel; signals still end us
                continue;
            }
            pending.append(buf, size_t(n));
            size_t nl;
            bool quit = false;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line == "quit") {
                    quit = true;
                    break;
                }
                server.control(line);
            }
            if (quit) {
                peerd::log_line("zep-peerd stopping quit");
                break;
            }
        }
    }
    server.stop();
    peerd::log_line("zep-peerd stopped");
    close(sfd);
    return 0;
}
