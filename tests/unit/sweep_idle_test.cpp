// The idle sweep in virtual time: when it runs, which connections it closes, what the driver
// and the handler see, and callbacks that change the timeout or throw.
#include <stdexcept>

#include "control/sweep.h"
#include "engine_fixture.h"

namespace {

using namespace enginetest;
using zorvtest::WriteRule;
constexpr uint32_t FILTER = zorvapi::ZORV_FILTER;

class SweepTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        zorvHostSetVirtualTime(true);
    }
    // A connection reported at virtual time `at` (its last activity).
    TcpRecord* connectAt(uint64_t id, uint32_t at, unsigned int flags = FILTER) {
        zorvHostSetTime(at);
        return connect(id, flags);
    }
    static void setSweep(uint32_t timeout, uint32_t lastSweepTick) {
        AutoLock lock(&gContext.apiLock);
        gContext.tcpTimeoutMs = timeout;
        gContext.lastSweepTick = lastSweepTick;
    }
    static uint32_t lastSweepTick() {
        AutoLock lock(&gContext.apiLock);
        return gContext.lastSweepTick;
    }
    std::vector<uint64_t> closedIds() const {
        std::vector<uint64_t> ids;
        for (const Call& c : handler.calls)
            if (c.what == "TcpClosed") ids.push_back(c.id);
        return ids;
    }
    void sweepAt(uint32_t now) {
        zorvHostSetTime(now);
        sweepIdleConnections();
    }
};

TEST_F(SweepTest, ZeroTimeoutSwitchesTheSweepOff) {
    connectAt(1, 0);
    setSweep(0, 123);
    sweepAt(4000000000u);
    EXPECT_EQ(listedTcpIds(), std::vector<uint64_t>{1});
    EXPECT_EQ(lastSweepTick(), 123u);
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(SweepTest, RunsAtMostOncePerTimeout) {
    connectAt(1, 0);
    setSweep(1000, 5000);
    sweepAt(5999);
    EXPECT_EQ(lastSweepTick(), 5000u);
    EXPECT_EQ(listedTcpIds(), std::vector<uint64_t>{1});
    sweepAt(6000);
    EXPECT_EQ(lastSweepTick(), 6000u);
    EXPECT_TRUE(listedTcpIds().empty());
}

TEST_F(SweepTest, FirstRunWaitsForTheTickCountToReachTheTimeout) {
    connectAt(1, 0);
    setSweep(1000, 0);
    sweepAt(999);
    EXPECT_EQ(listedTcpIds(), std::vector<uint64_t>{1});
    EXPECT_EQ(lastSweepTick(), 0u);
}

TEST_F(SweepTest, IdleTimeMustExceedTheTimeout) {
    connectAt(1, 1000);  // idle exactly 1000 at the run
    connectAt(2, 999);   // idle 1001
    setSweep(1000, 0);
    sweepAt(2000);
    EXPECT_EQ(listedTcpIds(), std::vector<uint64_t>{1});
    EXPECT_EQ(closedIds(), std::vector<uint64_t>{2});
}

TEST_F(SweepTest, IdleTimeIsTakenAcrossTheTickCounterWrap) {
    struct Case {
        uint32_t timeout;
        bool closed;
    };
    // lastActivity 4294967000 and now 1000: 1296 ms idle.
    for (const Case& c : {Case{1295, true}, Case{1296, false}}) {
        SCOPED_TRACE(c.timeout);
        connectAt(1, 4294967000u);
        setSweep(c.timeout, 4294967000u);
        sweepAt(1000);
        EXPECT_EQ(lastSweepTick(), 1000u) << "the run took place";
        EXPECT_EQ(listedTcpIds().empty(), c.closed);
        dispatch(zorvtest::tcpClosed(1, connection()));
        handler.calls.clear();
    }
}

TEST_F(SweepTest, OnlyFilteredConnectionsNotClosedOrReleasedAreSwept) {
    struct Case {
        uint64_t id;
        unsigned int flags;
        uint32_t bits;
        bool swept;
    };
    const Case cases[] = {
        {1, 0, 0, false},
        {2, FILTER, TcpState::closed, false},
        {3, FILTER, TcpState::filteringDisabled | TcpState::disablePending, false},
        {4, FILTER, TcpState::disablePending, true},
        {5, FILTER | zorvapi::ZORV_NO_RELEASE, 0, true},
        {6, FILTER, TcpState::userSuspended | TcpState::flowSuspended, true},
    };
    for (const Case& c : cases) setState(connectAt(c.id, 0, c.flags), c.bits);
    setSweep(1000, 0);
    sweepAt(4000000000u);
    std::vector<uint64_t> kept, swept;
    for (const Case& c : cases) (c.swept ? swept : kept).push_back(c.id);
    EXPECT_EQ(listedTcpIds(), kept);
    EXPECT_EQ(closedIds(), swept);
}

TEST_F(SweepTest, ClosedConnectionIsClosedTowardThePeerReportedAndForgotten) {
    const zorvapi::_ZORV_TCP_CONNECTION reported = connection();
    driver.setAddressAnswer({zorvtest::AddressAnswer::Fill, zorvtest::ipv4Address(0x01020304, 80), 0});
    TcpRecord* record = connectAt(7, 0);
    connectAt(8, 10000);  // recently active
    const zorvtest::Bytes info(reinterpret_cast<unsigned char*>(&record->info),
                               reinterpret_cast<unsigned char*>(&record->info) + 67);
    ASSERT_NE(info, zorvtest::Bytes(reinterpret_cast<const unsigned char*>(&reported),
                                    reinterpret_cast<const unsigned char*>(&reported) + 67));
    setSweep(5000, 0);
    const size_t before = requestCount();

    sweepAt(10000);

    auto w = writes(before);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].code, zorvtest::TCP_SEND);
    EXPECT_EQ(w[0].id, 7u);
    EXPECT_EQ(w[0].length, 0u);
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(handler.calls[0].what, "TcpClosed");
    EXPECT_EQ(handler.calls[0].id, 7u);
    EXPECT_EQ(handler.calls[0].bytes, info) << "the record's copy, with the queried address";
    EXPECT_TRUE(handler.calls[0].lockFree);
    EXPECT_EQ(findTcp(7), nullptr);
    EXPECT_EQ(zorvapi::zorv_getConnCount(), 1u);

    // The driver's own closure later finds no record and is not reported again.
    dispatch(zorvtest::tcpClosed(7, connection()));
    EXPECT_EQ(handler.calls.size(), 1u);
}

TEST_F(SweepTest, ConnectionIsForgottenEvenWhenTheCloseCannotBeWritten) {
    connectAt(7, 0);
    setSweep(1000, 0);
    driver.setWriteRule(WriteRule::fail(31));
    sweepAt(5000);
    EXPECT_EQ(closedIds(), std::vector<uint64_t>{7});
    EXPECT_TRUE(listedTcpIds().empty()) << "the unsent close message goes with the record";
}

TEST_F(SweepTest, TwoIdleConnectionsAreClosedInListOrder) {
    connectAt(30, 0);
    connectAt(10, 0);
    connectAt(20, 0);
    setSweep(1000, 0);
    const size_t before = requestCount();
    sweepAt(5000);
    EXPECT_EQ(closedIds(), (std::vector<uint64_t>{30, 10, 20}));
    std::vector<uint64_t> closes;
    for (const auto& w : writes(before)) closes.push_back(w.id);
    EXPECT_EQ(closes, (std::vector<uint64_t>{30, 10, 20}));
    EXPECT_EQ(zorvapi::zorv_getConnCount(), 0u);
}

TEST_F(SweepTest, TimeoutChangedByTheCallbackAppliesToTheRecordsAfterIt) {
    struct Case {
        const char* what;
        uint32_t newTimeout;
        std::vector<uint64_t> closed;
    };
    // At the run: 1 idle 5000 ms, 2 idle 3000 ms, 3 idle 1500 ms; timeout 1000 at the start.
    const Case cases[] = {
        {"raised above the next idle time", 2000, {1, 2}},
        {"raised above all", 10000, {1}},
        {"switched off", 0, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connectAt(1, 5000);
        connectAt(2, 7000);
        connectAt(3, 8500);
        setSweep(1000, 0);
        const uint32_t newTimeout = c.newTimeout;
        handler.during = [newTimeout](Call& call, void*) {
            if (call.id == 1) zorvapi::zorv_setTCPTimeout(newTimeout);
        };
        sweepAt(10000);
        EXPECT_EQ(closedIds(), c.closed);
        EXPECT_EQ(lastSweepTick(), 10000u);
        handler.during = nullptr;
        for (uint64_t id : listedTcpIds()) dispatch(zorvtest::tcpClosed(id, connection()));
        handler.calls.clear();
    }
}

TEST_F(SweepTest, ThrowingCallbackEndsTheRunWithTheRecordMarkedClosed) {
    TcpRecord* first = connectAt(1, 0);
    connectAt(2, 0);
    setSweep(1000, 0);
    handler.during = [](Call&, void*) { throw std::runtime_error("handler failed"); };
    zorvHostSetTime(5000);
    EXPECT_THROW(sweepIdleConnections(), std::runtime_error);
    EXPECT_TRUE(apiLockFreeForOthers());
    EXPECT_EQ(listedTcpIds(), (std::vector<uint64_t>{1, 2}));
    EXPECT_NE(state(first) & TcpState::closed, 0u);
    EXPECT_EQ(closedIds(), std::vector<uint64_t>{1});

    // A later run skips the closed record; the driver's closure then ends it.
    handler.during = nullptr;
    sweepAt(7000);
    EXPECT_EQ(closedIds(), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(listedTcpIds(), std::vector<uint64_t>{1});
    dispatch(zorvtest::tcpClosed(1, connection()));
    EXPECT_EQ(closedIds(), (std::vector<uint64_t>{1, 2, 1}));
    EXPECT_TRUE(listedTcpIds().empty());
}

TEST_F(SweepTest, CallbackMayCallExportsOnTheRemainingConnections) {
    connectAt(1, 0);
    connectAt(2, 9000);
    setSweep(1000, 0);
    handler.during = [](Call&, void*) {
        EXPECT_EQ(zorvapi::zorv_getConnCount(), 2u) << "the closed record goes after the callback";
        EXPECT_EQ(zorvapi::zorv_tcpPostSend(2, "bye", 3), ZORV_STATUS_OK);
        EXPECT_EQ(zorvapi::zorv_tcpDisableFiltering(1), ZORV_STATUS_OK);
    };
    const size_t before = requestCount();
    sweepAt(9500);
    auto w = writes(before);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].length, 0u);  // the close of 1
    EXPECT_EQ(w[1].text(), "bye");
    EXPECT_EQ(w[2].code, zorvtest::TCP_SUSPEND);
    EXPECT_EQ(listedTcpIds(), std::vector<uint64_t>{2});
}

}  // namespace
