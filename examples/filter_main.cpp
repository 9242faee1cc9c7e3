// Runs one of the example filters against a driver until SIGINT or SIGTERM, then prints what it
// counted.
//   zorv_passthrough [--record=TRACE] <driver>
//   zorv_rewrite [--record=TRACE] <driver> <word> <replacement>
// --record writes the session's batches and requests to TRACE (docs/trace-format.md).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "recording.h"
#include "rewrite/rewrite_filter.h"
#include "stop_signals.h"

int main(int argc, char** argv) {
    std::string tracePath;
    std::vector<char*> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--record=", 9) == 0 && argv[i][9] != '\0')
            tracePath = argv[i] + 9;
        else
            args.push_back(argv[i]);
    }
#ifdef ZORV_EXAMPLE_REWRITE
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: %s [--record=TRACE] <driver> <word> <replacement>\n", argv[0]);
        return 2;
    }
    auto filter = std::make_unique<RewriteFilter>(args[1], args[2]);
#else
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: %s [--record=TRACE] <driver>\n", argv[0]);
        return 2;
    }
    auto filter = std::make_unique<PassThroughFilter>();
#endif
    const char* driver = args[0];
    StopSignals stop;
    SessionRecording recording;
    std::string device = recording.start(driver, tracePath);
    if (device.empty()) {
        std::fprintf(stderr, "cannot record to %s\n", tracePath.c_str());
        return 1;
    }
    if (zorvapi::zorv_init(device.c_str(), filter.get()) != ZORV_STATUS_OK) {
        std::fprintf(stderr, "cannot open the driver %s\n", driver);
        return 1;
    }
    std::printf("filtering through %s; stop with Ctrl-C\n", driver);
    std::fflush(stdout);
    stop.wait();
    zorvapi::zorv_free();
    recording.stop();
    std::printf("tcp connections %llu, udp sockets %llu, bytes in %llu, bytes out %llu\n",
                filter->tcpConnections.load(), filter->udpSockets.load(), filter->bytesIn.load(),
                filter->bytesOut.load());
    if (!recording.ok()) {
        std::fprintf(stderr, "the trace %s is incomplete\n", tracePath.c_str());
        return 1;
    }
    return 0;
}
