// The driver of the stress test: a process that serves \\.\CtrlStress with the test kit's
// driver double and answers every read with a batch of random events on a few ids (connects,
// data both ways, readiness, closes, UDP sockets and datagrams, connect requests), now and then
// one held back until a suspend and handed over at the last moment, until it is killed. It
// prints one line on stdout once it serves the device. SIGUSR1 makes it an idle driver that then
// stops: it queues no more events, and once the library's read waits for one (answered PENDING)
// it stops itself (SIGSTOP), as a frozen idle driver.
//
//   zorv_stress_driver SEED [rings|socket]   (the device link's transport; rings by default)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include "driver_double.h"

using namespace zorvtest;

namespace {

constexpr uint64_t IDS = 8;

volatile sig_atomic_t goIdle = 0;
void onGoIdle(int) { goIdle = 1; }

Bytes randomEvent(std::mt19937& random) {
    const uint64_t id = 1 + random() % IDS;
    zorvapi::_ZORV_TCP_CONNECTION connection{};
    connection.filteringFlags = (random() % 4 == 0) ? (zorvapi::ZORV_FILTER | zorvapi::ZORV_NO_RELEASE) : zorvapi::ZORV_FILTER;
    connection.ipFamily = 2;
    zorvapi::_ZORV_UDP_ENDPOINT endpoint{};
    endpoint.ipFamily = 2;
    zorvapi::_ZORV_TCP_CONNECT_REQUEST request{};
    const Address remote = ipv4Address(0x7f000001, uint16_t(1000 + id));
    const std::string data(random() % 3 == 0 ? 9000 : random() % 64, char('a' + id));
    switch (random() % 14) {
        case 0: return tcpConnected(id, connection);
        case 1: return tcpClosed(id, connection);
        case 2: return tcpReceive(id, data);
        case 3: return tcpSend(id, data);
        case 4: return tcpCanReceive(id);
        case 5: return tcpCanSend(id);
        case 6: return udpCreated(id, endpoint);
        case 7: return udpClosed(id, endpoint);
        case 8: return udpReceive(id, remote, data);
        case 9: return udpSend(id, remote, data);
        case 10: return udpCanReceive(id);
        case 11: return udpCanSend(id);
        case 12: return tcpConnectRequest(id, request);
        default: return udpConnectRequest(id, request);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // Ends with the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 1;
    std::mt19937 random(unsigned(std::strtoul(argv[1], nullptr, 10)));
    signal(SIGUSR1, onGoIdle);
    DriverDouble driver("CtrlStress");
    if (!driver.serving()) return 1;
    driver.offerSharedRings(argc < 3 || std::string(argv[2]) != "socket");
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const bool waiting = driver.waitForReadsWaiting(1, std::chrono::milliseconds(100));
        if (goIdle) {
            if (waiting) raise(SIGSTOP);
            continue;
        }
        if (!waiting) continue;
        std::vector<Bytes> events(1 + random() % 24);
        for (Bytes& event : events) event = randomEvent(random);
        driver.queueMessages(events);  // answers the waiting read
        // Now and then events held back until a suspend has been taken, then handed over just
        // before the next request (a release, or the cancel of a read), as a driver does whose
        // completion crosses the library's release on the way.
        if (random() % 32 == 0) driver.queueBatchAfterWrite(TCP_SUSPEND, batch({randomEvent(random)}));
    }
}
