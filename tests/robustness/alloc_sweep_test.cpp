// Allocation-failure sweep: one whole session (zorv_init, TCP and UDP traffic both ways, rules,
// a socket option, flow control, a release, the idle sweep, zorv_free, and a second session)
// runs with its Nth heap allocation failing, for every N, each in a child process of its own
// under a watchdog. Once only the Nth fails, once every allocation from the Nth on.
//
// Every run must end (no crash, no hang), give the heap back to where it started, report a
// clear status from every call (a call before the first failure gives exactly what it gives
// without failures; after it, OK, FAILED or NO_SUCH_ID), deliver every byte of every post and
// send every request that reported OK, and leave a library that opens again once allocations
// succeed.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver_double.h"
#include "host_root.h"
#include "platform/testhooks.h"
#include "recording_handler.h"
#include "zorvapi.h"

namespace {

using namespace zorvapi;
using namespace zorvtest;
using namespace std::chrono_literals;

enum class Mode { Once, FromThenOn };
const char* modeName(Mode mode) { return mode == Mode::Once ? "Once" : "FromThenOn"; }

// Exit codes of a child.
constexpr int SOUND = 0;
constexpr int FAULT = 1;
constexpr int NOT_REACHED = 3;  // the session made fewer than N+1 allocations

constexpr int CHILD_LIMIT_MS = 60000;  // watchdog: a session takes well under a second

// One session with the Nth allocation failing; runs in the child and returns its exit code.
class Session {
public:
    Session(int n, Mode mode) : n_(n), mode_(mode) {}

    int run() {
        if (!root_.ok() || !driver_.serving()) return fault("no host root or driver double");
        zorvHostSetVirtualTime(true);
        handler_.on(Callback::TcpReceive, [this](const Callback& c) {
            const _ZORV_STATUS s = zorv_tcpPostReceive(c.id, c.data.data(), int(c.data.size()));
            if (check("tcpPostReceive in onTcpReceive", s) == ZORV_STATUS_OK) receivePosted_ += c.data;
        });
        handler_.on(Callback::UdpReceive, [this](const Callback& c) {
            check("udpPostReceive in onUdpReceive",
                  zorv_udpPostReceive(c.id, reinterpret_cast<const unsigned char*>(c.address.data()),
                                      c.data.data(), int(c.data.size()), nullptr));
        });

        const long heapAtStart = zorvHostHeapLiveBlocks();
        zorvHostSetHeapFailure(n_, mode_ == Mode::Once ? 1 : -1);
        if (call("zorv_init", [&] { return zorv_init("Sweep", &handler_); }) == ZORV_STATUS_OK) traffic();
        else if (zorv_getConnCount() != 4294967293u) return fault("a failed zorv_init left the library open");
        zorv_free();
        if (!failed_.empty()) return fault(failed_);
        const long injectedTotal = injected();
        zorvHostSetHeapFailure(0, 0);
        if (zorv_getConnCount() != 4294967293u) return fault("open after zorv_free");
        if (zorvHostHeapLiveBlocks() != heapAtStart) return fault("heap blocks left after zorv_free");

        // Allocations work again: so does the library.
        if (zorv_init("Sweep", &handler_) != ZORV_STATUS_OK) return fault("zorv_init fails after the failures ended");
        zorv_free();
        if (zorvHostHeapLiveBlocks() != heapAtStart) return fault("heap blocks left after the second session");
        return injectedTotal == 0 ? NOT_REACHED : SOUND;
    }

private:
    static long injected() { return zorvHostHeapFailuresInjected(); }

    int fault(const std::string& what) {
        std::fprintf(stderr, "allocation %d failing (%s): %s\n", n_, modeName(mode_), what.c_str());
        return FAULT;
    }
    void note(const std::string& what) {
        if (failed_.empty()) failed_ = what;
    }

    // Before any failure a call gives exactly what it gives without failures (OK for every
    // call of this session); afterwards one of the statuses that report a missing block or a
    // connection that could not be recorded.
    _ZORV_STATUS check(const char* what, _ZORV_STATUS status) {
        const bool failuresSoFar = injected() > 0;
        const bool clear = status == ZORV_STATUS_OK || status == ZORV_STATUS_FAILED || status == ZORV_STATUS_NO_SUCH_ID;
        if ((!failuresSoFar && status != ZORV_STATUS_OK) || !clear)
            note(std::string(what) + " returned " + std::to_string(int(status)) +
                 (failuresSoFar ? " after a failed allocation" : " with no allocation failed"));
        return status;
    }
    template <class Call>
    _ZORV_STATUS call(const char* what, Call c) {
        return check(what, c());
    }

    // A call that sends one request: OK only when the driver received it.
    template <class Call>
    void sending(const char* what, uint32_t code, Call c) {
        const size_t before = driver_.requestCount();
        if (call(what, c) != ZORV_STATUS_OK) return;
        const std::vector<RecordedRequest> all = driver_.requests();
        for (size_t i = before; i < all.size(); ++i)
            if (all[i].kind == RecordedRequest::Write && all[i].message.code == code) return;
        note(std::string(what) + " reported OK but sent nothing");
    }

    // Waits until the reader has asked for read `reads` (it is done with the batch before it)
    // or has ended (its read buffer could not be had).
    void settle(size_t reads) {
        for (int i = 0; i < 2000; ++i) {
            if (driver_.waitForReadsReceived(reads, 5ms) || handler_.count(Callback::ThreadEnd) > 0) return;
        }
        note("the reader neither read again nor ended");
    }

    void traffic() {
        zorvapi::_ZORV_TCP_CONNECTION c{};
        c.filteringFlags = ZORV_FILTER;
        c.ipFamily = 2;
        zorvapi::_ZORV_UDP_ENDPOINT e{};
        e.ipFamily = 2;
        zorvapi::_ZORV_TCP_CONNECT_REQUEST request{};
        const Address remote = ipv4Address(0x7f000001, 53);

        driver_.queueMessages({tcpConnected(1, c), udpCreated(2, e), tcpConnectRequest(5, request),
                               tcpReceive(1, "hello"), udpReceive(2, remote, "ping")});
        settle(2);

        const std::string big(20000, 'b');  // more than FLOW_LIMIT: the connection is suspended
        if (call("tcpPostSend", [&] { return zorv_tcpPostSend(1, big.data(), int(big.size())); }) == ZORV_STATUS_OK)
            sendPosted_ += big;
        if (call("tcpPostSend", [&] { return zorv_tcpPostSend(1, "tail", 4); }) == ZORV_STATUS_OK) sendPosted_ += "tail";
        if (call("udpPostSend", [&] { return zorv_udpPostSend(2, remote.data(), "dgram", 5, nullptr); }) == ZORV_STATUS_OK)
            ++datagramsPosted_;
        _ZORV_RULE rule{};
        rule.protocol = 6;
        sending("addRule", ADD_RULE_1, [&] { return zorv_addRule(&rule, 1); });
        sending("deleteRules", DELETE_RULES, [] { return zorv_deleteRules(); });
        sending("tcpSetSockOpt", TCP_SET_SOCKOPT, [] { return zorv_tcpSetSockOpt(1, 7, "\1\0\0\0", 4); });
        call("tcpSetConnectionState", [] { return zorv_tcpSetConnectionState(1, 1); });
        call("tcpSetConnectionState", [] { return zorv_tcpSetConnectionState(1, 0); });
        call("udpSetConnectionState", [] { return zorv_udpSetConnectionState(2, 1); });
        call("udpSetConnectionState", [] { return zorv_udpSetConnectionState(2, 0); });

        // The driver takes everything queued.
        driver_.queueMessages({tcpCanSend(1), tcpCanSend(1), tcpCanSend(1), tcpCanSend(1), tcpCanReceive(1),
                               tcpCanReceive(1), udpCanSend(2), udpCanReceive(2)});
        settle(3);
        checkDelivered();

        // A release that completes once the queues are empty, and an idle connection the sweep
        // closes.
        zorv_setTCPTimeout(1000);
        call("tcpDisableFiltering", [] { return zorv_tcpDisableFiltering(1); });
        driver_.queueMessages({tcpConnected(3, c), tcpCanSend(1), tcpCanReceive(1)});
        settle(4);
        zorvHostAdvanceTime(5000);
        driver_.queueMessages({udpCanSend(2)});
        settle(5);
        sending("udpDisableFiltering", UDP_DISABLE_FILTERING, [] { return zorv_udpDisableFiltering(2); });
        call("disableFiltering", [] { return zorv_disableFiltering(); });
        zorv_setTCPTimeout(7200000);
    }

    // Every byte of every post that reported OK reached the driver, in order.
    void checkDelivered() {
        std::string sent, received;
        size_t datagrams = 0;
        for (const RecordedRequest& r : driver_.requests()) {
            if (r.kind != RecordedRequest::Write) continue;
            const Decoded& m = r.message;
            if (m.code == TCP_SEND && m.id == 1) sent += m.text();
            if (m.code == TCP_RECEIVE && m.id == 1) received += m.text();
            if (m.code == UDP_SEND && m.id == 2 && m.udpData == "dgram") ++datagrams;
        }
        if (sent != sendPosted_) note("posted send data lost: " + std::to_string(sendPosted_.size()) +
                                      " bytes posted, " + std::to_string(sent.size()) + " written");
        if (received != receivePosted_) note("posted receive data lost");
        if (datagrams != datagramsPosted_) note("posted datagram lost");
    }

    const int n_;
    const Mode mode_;
    TempHostRoot root_;
    DriverDouble driver_{"CtrlSweep"};
    RecordingHandler handler_;
    std::string failed_;
    std::string sendPosted_, receivePosted_;
    size_t datagramsPosted_ = 0;
};

// Runs one session in a child process; its exit code, or -1 for a crash, -2 for a hang.
int runChild(int n, Mode mode) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return -3;
    if (child == 0) {
        // The session ends (and its host root goes) before the child exits: std::exit would
        // skip the destructor of a temporary in its own argument.
        int code;
        {
            Session session(n, mode);
            code = session.run();
        }
        std::exit(code);
    }
    const int pidfd = int(syscall(SYS_pidfd_open, child, 0));
    pollfd exited = {pidfd, POLLIN, 0};
    const bool ended = pidfd >= 0 && poll(&exited, 1, CHILD_LIMIT_MS) == 1;
    if (pidfd >= 0) close(pidfd);
    if (!ended) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (!ended) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AllocationSweep : public ::testing::TestWithParam<Mode> {};

TEST_P(AllocationSweep, EveryFailingAllocationLeavesASoundLibrary) {
    int n = 0;
    for (;; ++n) {
        const int result = runChild(n, GetParam());
        if (result == NOT_REACHED) break;
        EXPECT_EQ(result, SOUND) << "allocation " << n << " failing: "
                                 << (result == -2 ? "hang" : result == -1 ? "crash" : "see the child's message");
        ASSERT_LT(n, 5000) << "the session never ran out of allocations to fail";
    }
    std::printf("%d allocations swept\n", n);
    // The session allocates at least the two id tables, the read buffer and pool blocks for
    // records and requests: a sweep that ends early swept nothing.
    EXPECT_GT(n, 10);
}

INSTANTIATE_TEST_SUITE_P(Heap, AllocationSweep, ::testing::Values(Mode::Once, Mode::FromThenOn),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(modeName(info.param)); });

}  // namespace
