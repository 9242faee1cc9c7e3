// The library end to end through the public header: events from the driver double reach the
// handler on the reader thread, answers reach the driver, and zorv_free stops everything.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "driver_double.h"
#include "host_root.h"
#include "passthrough/passthrough_filter.h"
#include "recording_handler.h"
#include "rewrite/rewrite_filter.h"
#include "zorvapi.h"

namespace {

using namespace zorvapi;
using namespace zorvtest;
using namespace std::chrono_literals;

class Engine : public ::testing::Test {
protected:
    void TearDown() override { zorv_free(); }
    void open(ZORV_EventHandler* handler) { ASSERT_EQ(zorv_init("engine", handler), ZORV_STATUS_OK); }
    // The data requests of one code, in order, as text.
    std::vector<std::string> dataRequests(uint32_t code) {
        std::vector<std::string> texts;
        for (const RecordedRequest& request : driver_.requests())
            if (request.kind == RecordedRequest::Write && request.message.code == code)
                texts.push_back(request.message.text());
        return texts;
    }

    TempHostRoot root_;
    DriverDouble driver_{"Ctrlengine"};
    // Handlers outlive zorv_free in TearDown.
    RecordingHandler handler_;
    PassThroughFilter passThrough_;
    RewriteFilter rewrite_{"world", "zorv"};
};

TEST_F(Engine, PassThroughFilterHandsEveryByteBackAndCountsIt) {
    PassThroughFilter& filter = passThrough_;
    open(&filter);
    driver_.queueMessages({tcpConnected(7, filteredConnection()), tcpReceive(7, "response"), tcpSend(7, "request"),
                           tcpCanReceive(7), tcpReceive(7, "")});
    ASSERT_TRUE(driver_.waitForRequests(4, 10s));  // the address query and three writes
    const std::vector<RecordedRequest> requests = driver_.requests();
    EXPECT_EQ(requests[0].kind, RecordedRequest::Ioctl);
    EXPECT_EQ(requests[0].ioctlCode, 0x220194u);
    EXPECT_EQ(dataRequests(2), (std::vector<std::string>{"response", ""}));
    EXPECT_EQ(dataRequests(3), (std::vector<std::string>{"request"}));
    EXPECT_EQ(filter.tcpConnections.load(), 1u);
    EXPECT_EQ(filter.bytesIn.load(), 8u);
    EXPECT_EQ(filter.bytesOut.load(), 7u);
    EXPECT_EQ(zorv_getConnCount(), 1u);
}

TEST_F(Engine, RewriteFilterReplacesAWordSplitAcrossEvents) {
    RewriteFilter& filter = rewrite_;
    open(&filter);
    driver_.queueMessages({tcpConnected(9, filteredConnection()), tcpReceive(9, "hello wor"), tcpCanReceive(9),
                           tcpReceive(9, "ld! world"), tcpCanReceive(9), tcpReceive(9, ""), tcpCanReceive(9)});
    ASSERT_TRUE(driver_.waitForRequests(4, 10s));
    std::string received;
    for (const std::string& text : dataRequests(2)) received += text;
    EXPECT_EQ(received, "hello zorv! zorv");
    EXPECT_EQ(dataRequests(2).back(), "");  // the end of the stream passed on last
    EXPECT_EQ(filter.replacements.load(), 2u);
}

TEST_F(Engine, ConnectionCountFollowsConnectedAndClosedEventsOnly) {
    open(&handler_);
    driver_.queueMessages({tcpConnected(1, filteredConnection()), tcpConnected(2, filteredConnection()),
                           udpCreated(3, _ZORV_UDP_ENDPOINT{})});
    ASSERT_TRUE(handler_.waitFor(Callback::UdpCreated, 1));
    EXPECT_EQ(zorv_getConnCount(), 2u);
    driver_.queueMessages({tcpClosed(1, filteredConnection()), tcpClosed(1, filteredConnection())});
    ASSERT_TRUE(handler_.waitFor(Callback::TcpClosed, 1));
    ASSERT_TRUE(driver_.waitForReadsWaiting(1, 10s));  // the batch is done
    EXPECT_EQ(zorv_getConnCount(), 1u);
    EXPECT_EQ(handler_.count(Callback::TcpClosed), 1u);  // the second close found no record
}

TEST_F(Engine, SecondInitKeepsDeliveringToTheFirstHandler) {
    open(&handler_);
    RecordingHandler other;
    EXPECT_EQ(zorv_init("engine", &other), ZORV_STATUS_OK);
    driver_.queueMessages({tcpSend(4, "x")});
    ASSERT_TRUE(handler_.waitFor(Callback::TcpSend, 1));
    EXPECT_EQ(other.callbacks().size(), 0u);
}

TEST_F(Engine, ThrowingCallbackLeavesTheLockFreeAndTheBatchGoesOn) {
    handler_.on(Callback::TcpSend, [](const Callback& call) {
        if (call.data == "boom") throw std::runtime_error("handler failed");
    });
    open(&handler_);
    driver_.queueMessages({tcpSend(1, "boom"), tcpSend(1, "after")});
    ASSERT_TRUE(handler_.waitFor(Callback::TcpSend, 2));
    // Another thread can take the library's lock right away.
    std::atomic<bool> done{false};
    std::thread other([&] {
        zorv_getConnCount();
        done = true;
    });
    other.join();
    EXPECT_TRUE(done.load());
}

TEST_F(Engine, CallbacksMayCallEveryExportButFree) {
    std::vector<long long> results;
    handler_.on(Callback::TcpConnected, [&](const Callback& call) {
        _ZORV_RULE rule{};
        results = {zorv_getConnCount(), zorv_tcpSetConnectionState(call.id, 1), zorv_addRule(&rule, 0),
                   zorv_tcpPostSend(call.id, "hi", 2), zorv_setTCPTimeout(zorv_setTCPTimeout(1000))};
    });
    open(&handler_);
    // The send event after it is dispatched only once the connected callback has returned.
    driver_.queueMessages({tcpConnected(5, filteredConnection()), tcpSend(99, "after")});
    ASSERT_TRUE(handler_.waitFor(Callback::TcpSend, 1));
    ASSERT_EQ(driver_.requestCount(), 4u);  // query, suspend, rule, send
    EXPECT_EQ(results, (std::vector<long long>{1, ZORV_STATUS_OK, ZORV_STATUS_OK, ZORV_STATUS_OK, 1000}));
    EXPECT_EQ(driver_.requests()[1].message.code, 6u);
    EXPECT_EQ(driver_.requests()[2].message.code, 17u);
    EXPECT_EQ(dataRequests(3), (std::vector<std::string>{"hi"}));
}

TEST_F(Engine, FreeWaitsForTheRunningCallbackTheRestOfTheBatchAndThreadEnd) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inCallback = false, release = false;
    handler_.on(Callback::TcpSend, [&](const Callback& call) {
        if (call.data != "first") return;
        std::unique_lock<std::mutex> lock(mutex);
        inCallback = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    open(&handler_);
    driver_.queueMessages({tcpSend(1, "first"), tcpSend(1, "second")});
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inCallback; }));
    }
    std::atomic<bool> freed{false};
    std::thread freeing([&] {
        zorv_free();
        freed = true;
    });
    std::this_thread::sleep_for(50ms);  // gives a wrong zorv_free the chance to return early
    EXPECT_FALSE(freed.load());
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    freeing.join();
    const std::vector<Callback> calls = handler_.callbacks();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[calls.size() - 2].data, "second");
    EXPECT_EQ(calls.back().kind, Callback::ThreadEnd);
}

TEST_F(Engine, FreeEndsAWriteTheDriverNeverCompletes) {
    open(&handler_);
    driver_.queueMessages({tcpConnected(3, filteredConnection())});
    ASSERT_TRUE(handler_.waitFor(Callback::TcpConnected, 1));
    driver_.setWriteRule(WriteRule::pend());
    std::atomic<int> result{1};
    std::thread poster([&] { result = zorv_tcpPostSend(3, "stuck", 5); });
    ASSERT_TRUE(driver_.waitForWritesPending(1, 10s));
    zorv_free();
    poster.join();
    EXPECT_EQ(result.load(), ZORV_STATUS_OK);  // queued; its write was cut short by the stop
    EXPECT_EQ(driver_.writesCancelled(), 1u);
}

TEST_F(Engine, FreeEndsARuleWriteTheDriverNeverCompletes) {
    // A rule write holds no apiLock; zorv_free waits for it to give its block back before it
    // empties the pool, and the stop is what ends it.
    open(&handler_);
    driver_.setWriteRule(WriteRule::pend());
    std::atomic<int> result{1};
    std::thread ruler([&] {
        _ZORV_RULE rule{};
        result = zorv_addRule(&rule, 0);
    });
    ASSERT_TRUE(driver_.waitForWritesPending(1, 10s));
    zorv_free();
    ruler.join();
    EXPECT_EQ(result.load(), ZORV_STATUS_FAILED);  // cut short by the stop
    EXPECT_EQ(driver_.writesCancelled(), 1u);
    EXPECT_EQ(zorv_addRule(nullptr, 0), ZORV_STATUS_NOT_OPEN);
}

TEST_F(Engine, ApplicationThreadsPostingWhileEventsArriveAndFreeRuns) {
    open(&passThrough_);
    // Each post holds the library for a round trip to the driver, so posters left to run freely
    // can keep the reader from the library for as long as they like on a loaded machine. Until
    // zorv_free starts they run at most a few rounds ahead of the reads; then without a bound.
    constexpr size_t ROUNDS_PER_READ = 4;
    std::atomic<bool> stop{false}, freeing{false};
    std::atomic<size_t> rounds{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            while (!stop) {
                if (!freeing && rounds >= (driver_.readsReceived() + 1) * ROUNDS_PER_READ) {
                    std::this_thread::yield();
                    continue;
                }
                ++rounds;
                for (unsigned long long id = 1; id <= 8; ++id) {
                    _ZORV_STATUS status = t % 2 ? zorv_tcpPostSend(id, "abc", 3) : zorv_tcpPostReceive(id, "abc", 3);
                    EXPECT_TRUE(status == ZORV_STATUS_OK || status == ZORV_STATUS_NO_SUCH_ID ||
                                status == ZORV_STATUS_NOT_OPEN || status == ZORV_STATUS_FAILED)
                        << status;
                    zorv_tcpSetConnectionState(id, int(id & 1));
                }
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        std::vector<Bytes> events;
        for (unsigned long long id = 1; id <= 8; ++id) {
            events.push_back(tcpConnected(id, filteredConnection()));
            events.push_back(tcpReceive(id, "data"));
            events.push_back(tcpCanReceive(id));
            events.push_back(tcpCanSend(id));
            if (round % 2) events.push_back(tcpClosed(id, filteredConnection()));
        }
        driver_.queueMessages(events);
    }
    // Not ASSERT: the posters are joined however this ends.
    EXPECT_TRUE(driver_.waitForReadsReceived(10, 10s));
    freeing = true;
    zorv_free();
    stop = true;
    for (std::thread& poster : posters) poster.join();
    EXPECT_EQ(zorv_getConnCount(), 4294967293u);
}

}  // namespace
