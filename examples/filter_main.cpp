// Runs one of the example filters against a driver until SIGINT or SIGTERM, then prints what it
// counted.
//   zorv_passthrough <driver>
//   zorv_rewrite <driver> <word> <replacement>
#include <csignal>
#include <signal.h>
#include <cstdio>
#include <memory>

#include "rewrite/rewrite_filter.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
#ifdef ZORV_EXAMPLE_REWRITE
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <driver> <word> <replacement>\n", argv[0]);
        return 2;
    }
    auto filter = std::make_unique<RewriteFilter>(argv[2], argv[3]);
#else
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <driver>\n", argv[0]);
        return 2;
    }
    auto filter = std::make_unique<PassThroughFilter>();
#endif
    // The stop signals stay blocked except inside sigsuspend, so none is missed.
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &previous);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    if (zorvapi::zorv_init(argv[1], filter.get()) != ZORV_STATUS_OK) {
        std::fprintf(stderr, "cannot open the driver %s\n", argv[1]);
        return 1;
    }
    std::printf("filtering through %s; stop with Ctrl-C\n", argv[1]);
    std::fflush(stdout);
    while (!stopRequested) sigsuspend(&previous);
    zorvapi::zorv_free();
    std::printf("tcp connections %llu, udp sockets %llu, bytes in %llu, bytes out %llu\n",
                filter->tcpConnections.load(), filter->udpSockets.load(), filter->bytesIn.load(),
                filter->bytesOut.load());
    return 0;
}
