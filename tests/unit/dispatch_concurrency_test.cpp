// Application threads calling the exports while the reader's work (dispatch, sweep, pending
// releases) runs: every result is one the export may give, and nothing races (TSan).
#include <atomic>
#include <set>
#include <thread>

#include "control/release.h"
#include "control/sweep.h"
#include "engine_fixture.h"

namespace {

using namespace enginetest;
using DispatchConcurrencyTest = EngineTest;

TEST_F(DispatchConcurrencyTest, ExportsOnOtherThreadsWhileEventsAreDispatched) {
    constexpr uint64_t IDS = 6;
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    const std::set<int> allowed = {ZORV_STATUS_OK, ZORV_STATUS_NO_SUCH_ID};
    auto check = [&](int status) {
        if (allowed.count(status) == 0) ++unexpected;
    };
    // Threads that call freely can keep the library from the dispatching thread for as long as
    // they like on a loaded machine: each runs at most a few calls ahead of the rounds.
    constexpr uint64_t CALLS_PER_ROUND = 16;
    std::atomic<uint64_t> rounds{0};
    std::vector<std::thread> application;
    for (int t = 0; t < 3; ++t) {
        application.emplace_back([&, t] {
            for (uint64_t n = 0; !done.load(); ++n) {
                while (!done.load() && n >= (rounds.load() + 1) * CALLS_PER_ROUND) std::this_thread::yield();
                const uint64_t id = 1 + (n + t) % IDS;
                check(zorvapi::zorv_tcpPostSend(id, "payload", 7));
                check(zorvapi::zorv_tcpPostReceive(id, "in", 2));
                check(zorvapi::zorv_tcpSetConnectionState(id, int(n & 1)));
                if (n % 7 == 0) check(zorvapi::zorv_tcpDisableFiltering(id));
                if (n % 5 == 0) zorvapi::zorv_setTCPTimeout(n % 10 == 0 ? 1 : 0);
                if (zorvapi::zorv_getConnCount() > IDS) ++unexpected;
            }
        });
    }
    for (int round = 0; round < 150; ++round) {
        const uint64_t id = 1 + round % IDS;
        if (findTcp(id) == nullptr) dispatch(zorvtest::tcpConnected(id, connection()));
        dispatch(zorvtest::tcpReceive(id, "data"));
        dispatch(zorvtest::tcpCanReceive(id));
        dispatch(zorvtest::tcpCanSend(id));
        sweepIdleConnections();
        processPendingDisables();
        if (round % 3 == 0) dispatch(zorvtest::tcpClosed(id, connection()));
        ++rounds;
    }
    done = true;
    for (std::thread& t : application) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(zorvapi::zorv_getConnCount(), listedTcpIds().size());
}

}  // namespace
