// Releasing connections from filtering: the TCP release sequence (suspend, drain, release,
// resume), the UDP release, and zorv_disableFiltering's wait in virtual time.
#include "control/release.h"
#include "engine_fixture.h"

namespace {

using namespace enginetest;
using zorvtest::WriteRule;
using namespace zorvtest;  // message codes
using ReleaseTest = EngineTest;

constexpr uint32_t WRITE_REFUSED = 31;
constexpr uint32_t FILTER = zorvapi::ZORV_FILTER, NO_RELEASE = zorvapi::ZORV_NO_RELEASE;

struct Sent {
    uint32_t code;
    uint64_t id;
    bool operator==(const Sent& o) const { return code == o.code && id == o.id; }
};
std::ostream& operator<<(std::ostream& os, const Sent& s) { return os << "{" << s.code << ", " << s.id << "}"; }

class Release : public ReleaseTest {
protected:
    std::vector<Sent> sent(size_t from) const {
        std::vector<Sent> out;
        for (const auto& w : writes(from)) out.push_back({w.code, w.id});
        return out;
    }
};

TEST_F(Release, TcpReleaseOfConnectionsThatCannotBeReleasedDoesNothing) {
    struct Case {
        const char* what;
        unsigned int flags;
        uint32_t bits;
    };
    const Case cases[] = {
        {"not filtered", 0, 0},
        {"never released", FILTER | NO_RELEASE, 0},
        {"never released, not filtered", NO_RELEASE, 0},
        {"already released", FILTER, TcpState::filteringDisabled | TcpState::disablePending},
    };
    uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpRecord* record = connect(++id, c.flags);
        setState(record, c.bits);
        const size_t before = requestCount();
        EXPECT_EQ(zorvapi::zorv_tcpDisableFiltering(id), ZORV_STATUS_OK);
        EXPECT_EQ(requestCount(), before);
        EXPECT_EQ(state(record), c.bits);
        EXPECT_TRUE(pendingIds().empty());
    }
    EXPECT_EQ(zorvapi::zorv_tcpDisableFiltering(999), ZORV_STATUS_NO_SUCH_ID);
    EXPECT_EQ(zorvapi::zorv_udpDisableFiltering(999), ZORV_STATUS_NO_SUCH_ID);
}

TEST_F(Release, ClosedDeviceAnswersNotOpenAndDeletesNoRules) {
    connect(1);
    createUdp(2);
    HANDLE device;
    {
        AutoLock api(&gContext.apiLock);
        AutoLock write(&gContext.writeLock);
        device = gContext.deviceHandle.exchange(INVALID_HANDLE_VALUE);
    }
    const size_t before = requestCount();
    EXPECT_EQ(zorvapi::zorv_tcpDisableFiltering(1), ZORV_STATUS_NOT_OPEN);
    EXPECT_EQ(zorvapi::zorv_udpDisableFiltering(2), ZORV_STATUS_NOT_OPEN);
    EXPECT_EQ(zorvapi::zorv_disableFiltering(), ZORV_STATUS_NOT_OPEN);
    EXPECT_EQ(requestCount(), before);
    AutoLock api(&gContext.apiLock);
    AutoLock write(&gContext.writeLock);
    gContext.deviceHandle = device;
}

TEST_F(Release, EmptyConnectionIsSuspendedThenReleasedThenResumedAfterTheBatch) {
    TcpRecord* record = connect(5);
    const size_t before = requestCount();
    EXPECT_EQ(zorvapi::zorv_tcpDisableFiltering(5), ZORV_STATUS_OK);
    EXPECT_EQ(sent(before), (std::vector<Sent>{{TCP_SUSPEND, 5}}));
    EXPECT_EQ(state(record), TcpState::disablePending | TcpState::flowSuspended);
    EXPECT_EQ(pendingIds(), std::vector<uint64_t>{5});

    processPendingDisables();
    EXPECT_EQ(sent(before), (std::vector<Sent>{{TCP_SUSPEND, 5}, {TCP_DISABLE_FILTERING, 5}, {TCP_RESUME, 5}}));
    EXPECT_EQ(state(record), TcpState::disablePending | TcpState::filteringDisabled);
    EXPECT_TRUE(pendingIds().empty());
    EXPECT_EQ(writes(before)[1].length, 0u);
}

TEST_F(Release, QueuedDataHoldsTheReleaseUntilTheDrainingEvent) {
    TcpRecord* record = connect(6);
    driver.queueWriteRule(WriteRule::fail(WRITE_REFUSED));
    ASSERT_EQ(zorvapi::zorv_tcpPostSend(6, "held", 4), ZORV_STATUS_OK);  // stays queued
    const size_t before = requestCount();
    ASSERT_EQ(zorvapi::zorv_tcpDisableFiltering(6), ZORV_STATUS_OK);

    processPendingDisables();  // data still queued: the node is dropped
    EXPECT_EQ(sent(before), (std::vector<Sent>{{TCP_SUSPEND, 6}}));
    EXPECT_TRUE(pendingIds().empty());

    dispatch(tcpCanSend(6));  // drains the last message and appends a node
    EXPECT_EQ(pendingIds(), std::vector<uint64_t>{6});
    processPendingDisables();
    EXPECT_EQ(sent(before), (std::vector<Sent>{{TCP_SUSPEND, 6}, {TCP_SEND, 6}, {TCP_DISABLE_FILTERING, 6},
                                                {TCP_RESUME, 6}}));
    EXPECT_NE(state(record) & TcpState::filteringDisabled, 0u);
    EXPECT_TRUE(handler.calls.empty()) << "a pending release makes no readiness callback";
}

TEST_F(Release, TwoCallsBeforeABatchSendOneReleaseRequest) {
    connect(7);
    const size_t before = requestCount();
    EXPECT_EQ(zorvapi::zorv_tcpDisableFiltering(7), ZORV_STATUS_OK);
    EXPECT_EQ(zorvapi::zorv_tcpDisableFiltering(7), ZORV_STATUS_OK);
    EXPECT_EQ(pendingIds(), (std::vector<uint64_t>{7, 7}));
    processPendingDisables();
    EXPECT_EQ(sent(before), (std::vector<Sent>{{TCP_SUSPEND, 7}, {TCP_DISABLE_FILTERING, 7}, {TCP_RESUME, 7}}));
    EXPECT_TRUE(pendingIds().empty());
}

TEST_F(Release, NodeOfAConnectionClosedMeanwhileIsDroppedWithoutRequest) {
    connect(8);
    connect(9);
    ASSERT_EQ(zorvapi::zorv_tcpDisableFiltering(8), ZORV_STATUS_OK);
    ASSERT_EQ(zorvapi::zorv_tcpDisableFiltering(9), ZORV_STATUS_OK);
    dispatch(tcpClosed(8, connection()));
    const size_t before = requestCount();
    processPendingDisables();
    EXPECT_EQ(sent(before), (std::vector<Sent>{{TCP_DISABLE_FILTERING, 9}, {TCP_RESUME, 9}}));
    EXPECT_TRUE(pendingIds().empty());
}

TEST_F(Release, RefusedReleaseResumesAndIsRetriedByTheNextCall) {
    TcpRecord* record = connect(10);
    ASSERT_EQ(zorvapi::zorv_tcpDisableFiltering(10), ZORV_STATUS_OK);
    driver.queueWriteRule(WriteRule::fail(WRITE_REFUSED));
    size_t before = requestCount();
    processPendingDisables();
    EXPECT_EQ(sent(before), (std::vector<Sent>{{TCP_DISABLE_FILTERING, 10}, {TCP_RESUME, 10}}));
    EXPECT_EQ(state(record), TcpState::disablePending);

    before = requestCount();
    ASSERT_EQ(zorvapi::zorv_tcpDisableFiltering(10), ZORV_STATUS_OK);
    processPendingDisables();
    EXPECT_EQ(sent(before), (std::vector<Sent>{{TCP_SUSPEND, 10}, {TCP_DISABLE_FILTERING, 10}, {TCP_RESUME, 10}}));
    EXPECT_EQ(state(record), TcpState::disablePending | TcpState::filteringDisabled);
}

TEST_F(Release, NoBlockForTheNodeFailsButKeepsTheConnectionPendingAndSuspended) {
    TcpRecord* record = connect(11);
    connect(12);
    // A suspend leaves a free header-only block in the pool; the node's size class has none.
    ASSERT_EQ(zorvapi::zorv_tcpSetConnectionState(12, 1), ZORV_STATUS_OK);
    const size_t before = requestCount();
    zorvHostSetHeapFailure(0, -1);
    EXPECT_EQ(zorvapi::zorv_tcpDisableFiltering(11), ZORV_STATUS_FAILED);
    zorvHostSetHeapFailure(0, 0);
    EXPECT_EQ(sent(before), (std::vector<Sent>{{TCP_SUSPEND, 11}}));
    EXPECT_EQ(state(record), TcpState::disablePending | TcpState::flowSuspended);
    EXPECT_TRUE(pendingIds().empty());
}

TEST_F(Release, UdpReleaseIsSentOnceWhateverItsWriteGave) {
    struct Case {
        const char* what;
        WriteRule rule;
        _ZORV_STATUS first;
    };
    const Case cases[] = {
        {"accepted", WriteRule::accept(), ZORV_STATUS_OK},
        {"refused at once", WriteRule::fail(WRITE_REFUSED), ZORV_STATUS_WRITE_ERROR},
        {"accepted with 0 bytes", WriteRule::acceptZero(), ZORV_STATUS_FAILED},
    };
    uint64_t id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UdpRecord* record = createUdp(++id);
        const size_t before = requestCount();
        driver.queueWriteRule(c.rule);
        EXPECT_EQ(zorvapi::zorv_udpDisableFiltering(id), c.first);
        EXPECT_EQ(zorvapi::zorv_udpDisableFiltering(id), ZORV_STATUS_OK);
        EXPECT_EQ(sent(before), (std::vector<Sent>{{UDP_DISABLE_FILTERING, id}}));
        EXPECT_EQ(state(record), UdpState::filteringDisabled);
    }
}

// zorv_disableFiltering sleeps through the virtual clock: each 500-ms sleep moves it on at once.
class DisableAll : public Release {
protected:
    void SetUp() override {
        Release::SetUp();
        zorvHostSetVirtualTime(true);
    }
};

TEST_F(DisableAll, NothingLeftToReleaseReturnsOkAfterOneSleep) {
    connect(1, 0);                    // not filtered
    connect(2, FILTER | NO_RELEASE);  // can never be released: not waited for
    TcpRecord* done = connect(3);
    ASSERT_EQ(zorvapi::zorv_tcpDisableFiltering(3), ZORV_STATUS_OK);
    processPendingDisables();
    ASSERT_NE(state(done) & TcpState::filteringDisabled, 0u);
    createUdp(4);
    UdpRecord* released = createUdp(5);
    ASSERT_EQ(zorvapi::zorv_udpDisableFiltering(5), ZORV_STATUS_OK);
    const size_t before = requestCount();

    zorvHostSetTime(1000);
    EXPECT_EQ(zorvapi::zorv_disableFiltering(), ZORV_STATUS_OK);
    EXPECT_EQ(zorvsys::tickCount(), 1500u);
    EXPECT_EQ(sent(before), (std::vector<Sent>{{DELETE_RULES, 0}, {UDP_DISABLE_FILTERING, 4}}));
    EXPECT_EQ(state(released), UdpState::filteringDisabled);
}

TEST_F(DisableAll, StartsEveryReleaseThatIsNotUnderWay) {
    connect(1);
    TcpRecord* closed = connect(2);
    setState(closed, TcpState::closed);
    TcpRecord* pending = connect(3);
    setState(pending, TcpState::disablePending | TcpState::flowSuspended);
    connect(4);
    zorvHostSetTime(0);
    const size_t before = requestCount();
    EXPECT_EQ(zorvapi::zorv_disableFiltering(), ZORV_STATUS_FAILED);
    auto all = sent(before);
    ASSERT_GE(all.size(), 3u);
    // The first walk skips closed and pending connections; the suspends show which it started.
    EXPECT_EQ(std::vector<Sent>(all.begin(), all.begin() + 3),
              (std::vector<Sent>{{DELETE_RULES, 0}, {TCP_SUSPEND, 1}, {TCP_SUSPEND, 4}}));
}

// Nothing completes the release (no batch runs meanwhile), so the wait runs out. A difference
// of exactly 30000 ms does not yet fail: the answer comes at the first check after it.
TEST_F(DisableAll, UnreleasedConnectionFailsAtTheFirstCheckPastTheDeadline) {
    for (uint32_t start : {1000u, 4294967000u}) {
        SCOPED_TRACE(start);
        connect(1);
        zorvHostSetTime(start);
        EXPECT_EQ(zorvapi::zorv_disableFiltering(), ZORV_STATUS_FAILED);
        EXPECT_EQ(static_cast<uint32_t>(zorvsys::tickCount() - start), 30500u);
        // The first walk and each of the 60 passes within the deadline started the release.
        EXPECT_EQ(pendingIds().size(), 61u);
        {
            AutoLock lock(&gContext.apiLock);
            while (!listEmpty(&gContext.pendingDisableList)) {
                ListLink* node = gContext.pendingDisableList.next;
                listUnlink(node);
                poolFree(node);
            }
        }
        dispatch(tcpClosed(1, connection()));
    }
}

}  // namespace
