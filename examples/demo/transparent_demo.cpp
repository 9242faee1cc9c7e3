// The filter half of `scripts/demo --transparent`: the word-rewriting filter on a driver in
// transparent mode, printing every TCP connection as the library saw it (owning process,
// local address, original destination) until SIGINT or SIGTERM.
//
//   zorv_transparent_demo <driver> <word> <replacement>
#include <arpa/inet.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "rewrite/rewrite_filter.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

// A 28-byte address slot as text: family 2 (IPv4) or 23 (IPv6), port and address in network order.
std::string slotText(const unsigned char* slot) {
    unsigned family = slot[0] | (slot[1] << 8), port = (slot[2] << 8) | slot[3];
    char text[INET6_ADDRSTRLEN] = "?";
    if (family == 2) {
        inet_ntop(AF_INET, slot + 4, text, sizeof text);
        return std::string(text) + ":" + std::to_string(port);
    }
    if (family == 23) {
        inet_ntop(AF_INET6, slot + 8, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(port);
    }
    return "?";
}

std::string programName(unsigned pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "exited" : name;
}

class ShowingFilter : public RewriteFilter {
public:
    using RewriteFilter::RewriteFilter;
    // Read while the connection is asked for: the program is still running then.
    void onTcpConnectRequest(unsigned long long id, zorvapi::_ZORV_TCP_CONNECT_REQUEST* request) override {
        std::printf("connection %llu: pid %u (%s), %s, local %s, original destination %s\n", id, request->processId,
                    request->processId ? programName(request->processId).c_str() : "unknown",
                    request->direction == zorvapi::ZORV_DIRECTION_IN ? "inbound" : "outbound",
                    slotText(request->localAddress).c_str(), slotText(request->remoteAddress).c_str());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <driver> <word> <replacement>\n", argv[0]);
        return 2;
    }
    ShowingFilter filter(argv[2], argv[3]);
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &previous);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    if (zorvapi::zorv_init(argv[1], &filter) != ZORV_STATUS_OK) {
        std::fprintf(stderr, "cannot open the driver %s\n", argv[1]);
        return 1;
    }
    std::printf("filtering through %s\n", argv[1]);
    std::fflush(stdout);
    while (!stopRequested) sigsuspend(&previous);
    zorvapi::zorv_free();
    std::printf("replacements %llu\n", filter.replacements.load());
    return 0;
}
