// dispatchMessage, event by event: records kept in step with the driver, the handler called
// with apiLock free, pass-through while a release is pending, the automatic empty receive,
// readiness events, quiet UDP records and connect-request answers.
#include <stdexcept>

#include "engine_fixture.h"
#include "traffic/flow.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;
using zorvtest::WriteRule;
using DispatchTest = EngineTest;

constexpr uint32_t WRITE_REFUSED = 31;  // ERROR_GEN_FAILURE, answered at once

Bytes bytesOf(const void* p, size_t n) {
    auto* b = static_cast<const unsigned char*>(p);
    return Bytes(b, b + n);
}

TEST_F(DispatchTest, WithoutHandlerNoMessageHasAnyEffect) {
    TcpRecord* tcp = connect(1);
    UdpRecord* udp = createUdp(2);
    setState(tcp, TcpState::receiveInFlight | TcpState::flowSuspended);
    const uint32_t tcpBefore = state(tcp), udpBefore = state(udp);
    const size_t requestsBefore = requestCount();
    {
        AutoLock lock(&gContext.apiLock);
        gContext.handler = nullptr;
    }
    const std::vector<Bytes> messages = {
        zorvtest::tcpConnected(3, connection()),  zorvtest::tcpClosed(1, connection()),
        zorvtest::tcpReceive(1, "data"),          zorvtest::tcpSend(1, "data"),
        zorvtest::tcpCanReceive(1),               zorvtest::tcpCanSend(1),
        zorvtest::udpCreated(4, endpoint()),      zorvtest::udpClosed(2, endpoint()),
        zorvtest::udpReceive(5, zorvtest::ipv4Address(1, 2), "x"), zorvtest::udpCanReceive(2),
        zorvtest::tcpConnectRequest(6, {}),       zorvtest::udpConnectRequest(7, {}),
    };
    for (const Bytes& m : messages) dispatch(m);
    EXPECT_EQ(findTcp(1), tcp);
    EXPECT_EQ(findTcp(3), nullptr);
    EXPECT_EQ(findUdp(2), udp);
    EXPECT_EQ(findUdp(4), nullptr);
    EXPECT_EQ(findUdp(5), nullptr);
    EXPECT_EQ(state(tcp), tcpBefore);
    EXPECT_EQ(state(udp), udpBefore);
    EXPECT_EQ(requestCount(), requestsBefore);
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(DispatchTest, RequestAndUnknownCodesHaveNoEffect) {
    TcpRecord* tcp = connect(9);
    UdpRecord* udp = createUdp(9);
    setState(tcp, TcpState::flowSuspended);
    const size_t requestsBefore = requestCount();
    for (uint32_t code : {6u, 7u, 14u, 15u, 16u, 17u, 18u, 21u, 22u, 23u, 24u, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(code);
        dispatch(zorvtest::message(code, 9, Bytes(67, 0x5a)));
    }
    EXPECT_EQ(findTcp(9), tcp);
    EXPECT_EQ(findUdp(9), udp);
    EXPECT_EQ(state(tcp), TcpState::flowSuspended);
    EXPECT_EQ(requestCount(), requestsBefore);
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(DispatchTest, TcpConnectedReportsTheRecordWithTheQueriedAddress) {
    const Address queried = zorvtest::ipv4Address(0x7f000001, 8080);
    struct Case {
        const char* what;
        zorvtest::AddressAnswer answer;
        bool refreshed;
    };
    const Case cases[] = {
        {"query answered", {zorvtest::AddressAnswer::Fill, queried, 0}, true},
        {"query returns no bytes", {zorvtest::AddressAnswer::NoBytes, {}, 0}, false},
        {"query fails", {zorvtest::AddressAnswer::Fail, {}, 1}, false},
    };
    uint64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver.setAddressAnswer(c.answer);
        handler.calls.clear();
        const size_t before = requestCount();
        const zorvapi::_ZORV_TCP_CONNECTION sent = connection();
        dispatch(zorvtest::tcpConnected(++id, sent));

        TcpRecord* record = findTcp(id);
        ASSERT_NE(record, nullptr);
        zorvapi::_ZORV_TCP_CONNECTION expected = sent;
        if (c.refreshed) std::memcpy(expected.localAddress, queried.data(), 28);
        EXPECT_EQ(bytesOf(&record->info, 67), bytesOf(&expected, 67));

        auto requests = driver.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().kind, zorvtest::RecordedRequest::Ioctl);
        EXPECT_EQ(zorvtest::decodeAddressQuery(requests.back().raw).id, id);

        ASSERT_EQ(handler.names(), std::vector<std::string>{"TcpConnected"});
        EXPECT_EQ(handler.calls[0].id, id);
        EXPECT_EQ(handler.calls[0].bytes, bytesOf(&expected, 67));
        EXPECT_TRUE(handler.calls[0].lockFree);
    }
    EXPECT_EQ(zorvapi::zorv_getConnCount(), 3u);
}

TEST_F(DispatchTest, TcpConnectedWithoutRecordMakesNoQueryAndNoCall) {
    zorvHostSetHeapFailure(0, -1);
    dispatch(zorvtest::tcpConnected(5, connection()));
    zorvHostSetHeapFailure(0, 0);
    EXPECT_EQ(findTcp(5), nullptr);
    EXPECT_EQ(requestCount(), 0u);
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(DispatchTest, TcpClosedForgetsTheRecordAndReportsTheDriversPayloadOnce) {
    TcpRecord* record = connect(8);
    setState(record, TcpState::receiveInFlight);
    ASSERT_EQ(zorvapi::zorv_tcpPostReceive(8, "queued", 6), ZORV_STATUS_OK);  // stays queued
    const size_t before = requestCount();
    zorvapi::_ZORV_TCP_CONNECTION closing = connection(0x2 | 0x40);
    closing.processId = 4321;

    dispatch(zorvtest::tcpClosed(8, closing));
    dispatch(zorvtest::tcpClosed(8, closing));  // no record any more: nothing reported

    EXPECT_EQ(findTcp(8), nullptr);
    EXPECT_EQ(requestCount(), before) << "queued data is dropped, not written";
    ASSERT_EQ(handler.names(), std::vector<std::string>{"TcpClosed"});
    EXPECT_EQ(handler.calls[0].bytes, bytesOf(&closing, 67));
    EXPECT_TRUE(handler.calls[0].lockFree);
    EXPECT_EQ(zorvapi::zorv_getConnCount(), 0u);
}

TEST_F(DispatchTest, TcpReceiveByRecordState) {
    struct Case {
        const char* what;
        uint32_t bits;       // set on the record before the event
        std::string data;
        std::vector<std::string> calls;
        std::vector<zorvtest::Bytes> written;  // requests the driver receives
        uint32_t bitsAfter;
    };
    const uint32_t closed = TcpState::closed, pending = TcpState::disablePending,
                   inFlight = TcpState::receiveInFlight;
    const Case cases[] = {
        {"data reaches the handler", 0, "hello", {"TcpReceive"}, {}, 0},
        {"empty receive on an open record reaches the handler", 0, "", {"TcpReceive"}, {}, 0},
        {"data on a closed record reaches the handler", closed, "late", {"TcpReceive"}, {}, closed},
        {"empty receive on a closed record is answered in kind", closed, "", {},
         {zorvtest::tcpReceive(1, "")}, closed | inFlight},
        {"that answer waits while a receive is in flight", closed | inFlight, "", {}, {}, closed | inFlight},
        {"pending release passes data through", pending, "through", {},
         {zorvtest::tcpReceive(1, "through")}, pending | inFlight},
        {"pending release passes an empty receive through", pending, "", {},
         {zorvtest::tcpReceive(1, "")}, pending | inFlight | closed},
    };
    zorvHostSetVirtualTime(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zorvHostSetTime(1000);
        TcpRecord* record = connect(1);
        ASSERT_NE(record, nullptr);
        setState(record, c.bits);
        zorvHostSetTime(5000);
        const size_t before = requestCount();

        dispatch(zorvtest::tcpReceive(1, c.data));

        EXPECT_EQ(handler.names(), c.calls);
        if (!c.calls.empty()) {
            EXPECT_EQ(handler.calls[0].bytes, Bytes(c.data.begin(), c.data.end()));
            EXPECT_EQ(handler.calls[0].length, int(c.data.size()));
            EXPECT_TRUE(handler.calls[0].lockFree);
        }
        auto requests = driver.requests();
        ASSERT_EQ(requests.size(), before + c.written.size());
        for (size_t i = 0; i < c.written.size(); ++i) {
            EXPECT_EQ(requests[before + i].raw, c.written[i]);
        }
        EXPECT_EQ(state(record), c.bitsAfter);
        EXPECT_EQ(+record->lastActivity, 5000u);
        dispatch(zorvtest::tcpClosed(1, connection()));
        handler.calls.clear();
    }
}

TEST_F(DispatchTest, TcpReceiveForUnknownIdReachesNeitherDriverNorHandler) {
    connect(1);
    const size_t before = requestCount();
    dispatch(zorvtest::tcpReceive(2, "orphan"));
    EXPECT_EQ(requestCount(), before);
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_EQ(findTcp(2), nullptr);
}

TEST_F(DispatchTest, TcpSendPassesThroughWhilePendingAndIsReportedOtherwise) {
    zorvHostSetVirtualTime(true);
    zorvHostSetTime(10);
    TcpRecord* pending = connect(1);
    TcpRecord* plain = connect(2);
    setState(pending, TcpState::disablePending);
    zorvHostSetTime(777);
    const size_t before = requestCount();

    dispatch(zorvtest::tcpSend(1, "out"));
    dispatch(zorvtest::tcpSend(2, "seen"));
    dispatch(zorvtest::tcpSend(3, "no record"));

    auto w = writes(before);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].code, zorvtest::TCP_SEND);
    EXPECT_EQ(w[0].id, 1u);
    EXPECT_EQ(w[0].text(), "out");
    ASSERT_EQ(handler.names(), (std::vector<std::string>{"TcpSend", "TcpSend"}));
    EXPECT_EQ(handler.calls[0].id, 2u);
    EXPECT_EQ(handler.calls[1].id, 3u);
    EXPECT_EQ(handler.calls[1].bytes, Bytes({'n', 'o', ' ', 'r', 'e', 'c', 'o', 'r', 'd'}));
    EXPECT_EQ(+pending->lastActivity, 777u);
    EXPECT_EQ(+plain->lastActivity, 777u);
}

// Every case starts from a record whose flow the driver holds suspended (flowSuspended set,
// userSuspended clear, queues under the limit): a resume request shows the flow step ran.
TEST_F(DispatchTest, TcpReadinessDrainsReportsReleasesAndRestoresFlow) {
    struct Case {
        const char* what;
        uint32_t code;
        uint32_t bits;
        int receiveQueued, sendQueued;  // messages queued before the event
        bool failWrite;                 // the driver refuses the event's write
        std::vector<uint32_t> written;
        std::vector<std::string> calls;
        size_t pendingNodes;
        size_t receiveLeft, sendLeft;
    };
    using namespace zorvtest;
    const uint32_t pending = TcpState::disablePending, released = TcpState::filteringDisabled;
    const Case cases[] = {
        {"empty receive queue: in-flight cleared, reported, flow restored", TCP_CAN_RECEIVE, 0, 0, 0, false,
         {TCP_RESUME}, {"TcpCanReceive"}, 0, 0, 0},
        {"head written, queue not yet empty: no call, flow restored", TCP_CAN_RECEIVE, 0, 2, 0, false,
         {TCP_RECEIVE, TCP_RESUME}, {}, 0, 1, 0},
        {"last send written: reported, flow restored", TCP_CAN_SEND, 0, 0, 1, false, {TCP_SEND, TCP_RESUME},
         {"TcpCanSend"}, 0, 0, 0},
        {"refused head write ends the event", TCP_CAN_SEND, 0, 0, 1, true, {TCP_SEND}, {}, 0, 0, 1},
        {"refused receive write keeps the message", TCP_CAN_RECEIVE, 0, 1, 0, true, {TCP_RECEIVE}, {}, 0, 1, 0},
        {"pending release with both queues drained: node, no call, no flow change", TCP_CAN_SEND, pending, 0, 1,
         false, {TCP_SEND}, {}, 1, 0, 0},
        {"pending release while the other queue holds data: no node", TCP_CAN_SEND, pending, 1, 0, false, {}, {}, 0,
         1, 0},
        {"released: no call, flow still restored", TCP_CAN_RECEIVE, pending | released, 0, 0, false, {TCP_RESUME},
         {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpRecord* record = connect(7);
        ASSERT_NE(record, nullptr);
        setState(record, TcpState::receiveInFlight);
        for (int i = 0; i < c.receiveQueued; ++i) zorvapi::zorv_tcpPostReceive(7, "r", 1);  // queued behind in-flight
        for (int i = 0; i < c.sendQueued; ++i) {
            driver.queueWriteRule(WriteRule::fail(WRITE_REFUSED));
            zorvapi::zorv_tcpPostSend(7, "s", 1);
        }
        setState(record, c.bits | TcpState::flowSuspended);
        if (c.failWrite) driver.queueWriteRule(WriteRule::fail(WRITE_REFUSED));
        const size_t before = requestCount();

        dispatch(message(c.code, 7));

        EXPECT_EQ(writeCodes(before), c.written);
        EXPECT_EQ(handler.names(), c.calls);
        for (const Call& call : handler.calls) EXPECT_TRUE(call.lockFree);
        EXPECT_EQ(pendingIds(), std::vector<uint64_t>(c.pendingNodes, 7));
        EXPECT_EQ(queued(record, true), c.receiveLeft);
        EXPECT_EQ(queued(record, false), c.sendLeft);
        // A receive-readiness event clears receiveInFlight when it finds its queue empty, or
        // when the device refused the drain at once (nothing is in flight then).
        const bool cleared = c.code == TCP_CAN_RECEIVE && (c.receiveQueued == 0 || c.failWrite);
        EXPECT_EQ((state(record) & TcpState::receiveInFlight) == 0, cleared);

        {
            AutoLock lock(&gContext.apiLock);
            while (!listEmpty(&gContext.pendingDisableList)) {
                ListLink* node = gContext.pendingDisableList.next;
                listUnlink(node);
                poolFree(node);
            }
        }
        dispatch(tcpClosed(7, connection()));
        handler.calls.clear();
    }
}

TEST_F(DispatchTest, EveryDrainedReadinessEventOfAPendingReleaseAppendsANode) {
    TcpRecord* record = connect(3);
    setState(record, TcpState::disablePending);
    dispatch(zorvtest::tcpCanSend(3));
    dispatch(zorvtest::tcpCanReceive(3));
    EXPECT_EQ(pendingIds(), (std::vector<uint64_t>{3, 3}));
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(DispatchTest, FlowStepRunsOnlyWithBothCountersAtOrBelowTheLimit) {
    struct Case {
        uint32_t sendBytes, receiveBytes;
        bool resumed;
    };
    const Case cases[] = {{16384, 16384, true}, {16385, 0, false}, {0, 16385, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sendBytes << "/" << c.receiveBytes);
        TcpRecord* record = connect(4);
        {
            AutoLock lock(&gContext.apiLock);
            record->state |= TcpState::flowSuspended;
            record->sendBytes = c.sendBytes;  // counted bytes alone decide the flow step
            record->receiveBytes = c.receiveBytes;
        }
        const size_t before = requestCount();
        dispatch(zorvtest::tcpCanSend(4));
        EXPECT_EQ(writeCodes(before), c.resumed ? std::vector<uint32_t>{zorvtest::TCP_RESUME}
                                                : std::vector<uint32_t>{});
        EXPECT_EQ((state(record) & TcpState::flowSuspended) == 0, c.resumed);
        dispatch(zorvtest::tcpClosed(4, connection()));
    }
}

TEST_F(DispatchTest, ReadinessKeepsACallersSuspension) {
    TcpRecord* record = connect(4);
    setState(record, TcpState::userSuspended | TcpState::flowSuspended);
    const size_t before = requestCount();
    dispatch(zorvtest::tcpCanReceive(4));
    EXPECT_TRUE(writes(before).empty());
    EXPECT_EQ(handler.names(), std::vector<std::string>{"TcpCanReceive"});
}

TEST_F(DispatchTest, DrainCounterSmallerThanTheHeadBecomesZero) {
    TcpRecord* record = connect(6);
    driver.queueWriteRule(WriteRule::fail(WRITE_REFUSED));
    ASSERT_EQ(zorvapi::zorv_tcpPostSend(6, "abcdef", 6), ZORV_STATUS_OK);
    {
        AutoLock lock(&gContext.apiLock);
        record->sendBytes = 2;
    }
    dispatch(zorvtest::tcpCanSend(6));
    EXPECT_EQ(queued(record, false), 0u);
    EXPECT_EQ(uint32_t(record->sendBytes), 0u);
}

TEST_F(DispatchTest, UdpCreatedAndClosed) {
    const zorvapi::_ZORV_UDP_ENDPOINT e = endpoint();
    dispatch(zorvtest::udpCreated(11, e));
    UdpRecord* record = findUdp(11);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(bytesOf(&record->info, 34), bytesOf(&e, 34));

    dispatch(zorvtest::udpClosed(11, e));
    dispatch(zorvtest::udpClosed(12, e));  // never known: still reported
    EXPECT_EQ(findUdp(11), nullptr);
    ASSERT_EQ(handler.names(), (std::vector<std::string>{"UdpCreated", "UdpClosed", "UdpClosed"}));
    for (const Call& c : handler.calls) {
        EXPECT_EQ(c.bytes, bytesOf(&e, 34));
        EXPECT_TRUE(c.lockFree);
    }
    EXPECT_EQ(handler.calls[2].id, 12u);
    EXPECT_EQ(zorvapi::zorv_getConnCount(), 0u) << "UDP sockets are not counted";
}

TEST_F(DispatchTest, UdpDataForUnknownIdCreatesTheRecordQuietly) {
    std::array<unsigned char, 16> ip6{};
    ip6[0] = 0x20;
    ip6[15] = 7;
    const Address v6 = zorvtest::ipv6Address(ip6, 53);
    const Address v4 = zorvtest::ipv4Address(0x0a000002, 123);
    dispatch(zorvtest::udpReceive(21, v6, "datagram", 0xabcd, {1, 2, 3, 4}));
    dispatch(zorvtest::udpSend(22, v4, "out"));

    ASSERT_EQ(handler.names(), (std::vector<std::string>{"UdpReceive", "UdpSend"}));
    const Call& in = handler.calls[0];
    EXPECT_EQ(in.id, 21u);
    EXPECT_EQ(in.address, v6);
    EXPECT_EQ(in.bytes, Bytes({'d', 'a', 't', 'a', 'g', 'r', 'a', 'm'}));
    EXPECT_EQ(in.length, 8);
    EXPECT_EQ(in.optionsHeader, Bytes({0xcd, 0xab, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}));
    EXPECT_TRUE(in.lockFree);
    EXPECT_EQ(handler.calls[1].length, 3);

    for (auto [id, family] : {std::pair<uint64_t, unsigned>{21, 23}, {22, 2}}) {
        UdpRecord* record = findUdp(id);
        ASSERT_NE(record, nullptr);
        zorvapi::_ZORV_UDP_ENDPOINT expected{};
        expected.ipFamily = static_cast<unsigned short>(family);
        EXPECT_EQ(bytesOf(&record->info, 34), bytesOf(&expected, 34));
    }
    EXPECT_EQ(zorvapi::zorv_udpPostReceive(21, v6.data(), "x", 1, nullptr), ZORV_STATUS_OK);
    dispatch(zorvtest::udpReceive(21, v6, "again"));
    EXPECT_EQ(handler.names().back(), "UdpReceive") << "a known socket is not created again";
}

TEST_F(DispatchTest, UdpReadinessDrainsReportsAndRestoresFlow) {
    struct Case {
        const char* what;
        uint32_t code;
        int queued;
        bool failWrite;
        std::vector<uint32_t> written;
        std::vector<std::string> calls;
        bool inFlightCleared;
    };
    using namespace zorvtest;
    const Case cases[] = {
        {"empty receive queue", UDP_CAN_RECEIVE, 0, false, {UDP_RESUME}, {"UdpCanReceive"}, true},
        {"empty send queue", UDP_CAN_SEND, 0, false, {UDP_RESUME}, {"UdpCanSend"}, false},
        {"last datagram written", UDP_CAN_SEND, 1, false, {UDP_SEND, UDP_RESUME}, {"UdpCanSend"}, false},
        {"datagrams left", UDP_CAN_RECEIVE, 2, false, {UDP_RECEIVE, UDP_RESUME}, {}, false},
        {"refused write ends the event", UDP_CAN_SEND, 1, true, {UDP_SEND}, {}, false},
        {"refused receive write: nothing in flight", UDP_CAN_RECEIVE, 1, true, {UDP_RECEIVE}, {}, true},
    };
    const Address v4 = ipv4Address(0x0a000003, 99);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UdpRecord* record = createUdp(31);
        setState(record, UdpState::receiveInFlight);
        const bool receive = c.code == UDP_CAN_RECEIVE;
        for (int i = 0; i < c.queued; ++i) {
            if (!receive) driver.queueWriteRule(WriteRule::fail(WRITE_REFUSED));
            ASSERT_EQ(receive ? zorvapi::zorv_udpPostReceive(31, v4.data(), "d", 1, nullptr)
                              : zorvapi::zorv_udpPostSend(31, v4.data(), "d", 1, nullptr),
                      ZORV_STATUS_OK);
        }
        setState(record, UdpState::flowSuspended);
        if (c.failWrite) driver.queueWriteRule(WriteRule::fail(WRITE_REFUSED));
        const size_t before = requestCount();

        dispatch(message(c.code, 31));

        EXPECT_EQ(writeCodes(before), c.written);
        EXPECT_EQ(handler.names(), c.calls);
        EXPECT_EQ((state(record) & UdpState::receiveInFlight) == 0, c.inFlightCleared);
        dispatch(udpClosed(31, endpoint()));
        handler.calls.clear();
    }
}

TEST_F(DispatchTest, ReceiveDrainRefusedAtOnceLetsTheNextPostRetryTheHead) {
    // The driver never saw the refused write, so no readiness event follows it: the next
    // receive post must write the head itself, and the queue keeps its order.
    using namespace zorvtest;
    const Address v4 = ipv4Address(0x0a000003, 99);
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        auto post = [&](const char* data) {
            return tcp ? zorvapi::zorv_tcpPostReceive(8, data, 1) : zorvapi::zorv_udpPostReceive(8, v4.data(), data, 1, nullptr);
        };
        if (tcp)
            setState(connect(8), TcpState::receiveInFlight);
        else
            setState(createUdp(8), UdpState::receiveInFlight);
        ASSERT_EQ(post("a"), ZORV_STATUS_OK);  // queued behind the message in flight
        driver.queueWriteRule(WriteRule::fail(WRITE_REFUSED));
        size_t before = requestCount();
        dispatch(message(tcp ? TCP_CAN_RECEIVE : UDP_CAN_RECEIVE, 8));
        ASSERT_EQ(requestCount(), before + 1);  // the refused drain

        before = requestCount();
        ASSERT_EQ(post("b"), ZORV_STATUS_OK);
        auto requests = driver.requests();
        ASSERT_EQ(requests.size(), before + 1) << "the post wrote the head";
        const Bytes& head = requests.back().raw;
        EXPECT_EQ(head.back(), 'a');
        // In flight again: the next readiness event drains "b".
        dispatch(message(tcp ? TCP_CAN_RECEIVE : UDP_CAN_RECEIVE, 8));
        requests = driver.requests();
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests.back().raw.back(), 'b');
        dispatch(tcp ? tcpClosed(8, connection()) : udpClosed(8, endpoint()));
    }
}

TEST_F(DispatchTest, ReadinessForUnknownIdsDoesNothing) {
    for (uint32_t code : {4u, 5u, 12u, 13u, 1u}) dispatch(zorvtest::message(code, 404));
    EXPECT_EQ(requestCount(), 0u);
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(DispatchTest, ConnectRequestIsAnsweredAsTheHandlerLeftIt) {
    handler.during = [](Call& call, void* request) {
        auto* r = static_cast<zorvapi::_ZORV_TCP_CONNECT_REQUEST*>(request);
        r->filteringFlags = zorvapi::ZORV_BLOCK;
        r->remoteAddress[0] = 0xee;
        (void)call;
    };
    zorvapi::_ZORV_TCP_CONNECT_REQUEST asked{};
    asked.filteringFlags = zorvapi::ZORV_FILTER;
    asked.processId = 55;
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        const size_t before = requestCount();
        const Bytes event = tcp ? zorvtest::tcpConnectRequest(70, asked) : zorvtest::udpConnectRequest(71, asked);
        dispatch(event);
        zorvapi::_ZORV_TCP_CONNECT_REQUEST answered = asked;
        answered.filteringFlags = zorvapi::ZORV_BLOCK;
        answered.remoteAddress[0] = 0xee;
        Bytes expected(event.begin(), event.begin() + 16);
        Bytes body = bytesOf(&answered, 67);
        expected.insert(expected.end(), body.begin(), body.end());
        auto requests = driver.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().raw, expected);
    }
    EXPECT_EQ(handler.names(), (std::vector<std::string>{"TcpConnectRequest", "UdpConnectRequest"}));
    EXPECT_EQ(findTcp(70), nullptr);
    EXPECT_EQ(findUdp(71), nullptr);
}

TEST_F(DispatchTest, ConnectRequestWhoseCallbackThrowsIsAnsweredOnceAsItStands) {
    handler.during = [](Call&, void* request) {
        static_cast<zorvapi::_ZORV_TCP_CONNECT_REQUEST*>(request)->filteringFlags = zorvapi::ZORV_BLOCK;
        throw std::runtime_error("handler failed");
    };
    zorvapi::_ZORV_TCP_CONNECT_REQUEST asked{};
    asked.filteringFlags = zorvapi::ZORV_FILTER;
    zorvapi::_ZORV_TCP_CONNECT_REQUEST answered = asked;
    answered.filteringFlags = zorvapi::ZORV_BLOCK;
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        const size_t before = requestCount();
        const Bytes event = tcp ? zorvtest::tcpConnectRequest(74, asked) : zorvtest::udpConnectRequest(75, asked);
        EXPECT_THROW(dispatch(event), std::runtime_error);
        EXPECT_TRUE(apiLockFreeForOthers());
        Bytes expected(event.begin(), event.begin() + 16);
        Bytes body = bytesOf(&answered, 67);
        expected.insert(expected.end(), body.begin(), body.end());
        auto requests = driver.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().raw, expected);
    }
}

TEST_F(DispatchTest, ShortConnectRequestIsHandedPaddedAndAnsweredWithItsOwnLength) {
    handler.during = [](Call&, void* request) {
        auto* r = static_cast<unsigned char*>(request);
        for (int i = 0; i < 67; ++i) r[i] = static_cast<unsigned char>(r[i] + 1);  // may write all 67
    };
    const Bytes event = zorvtest::message(zorvtest::TCP_CONNECT_REQUEST, 72, {10, 20, 30});
    dispatch(event);
    ASSERT_EQ(handler.calls.size(), 1u);
    Bytes padded(67, 0);
    padded[0] = 10, padded[1] = 20, padded[2] = 30;
    EXPECT_EQ(handler.calls[0].bytes, padded);
    auto requests = driver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw, zorvtest::message(zorvtest::TCP_CONNECT_REQUEST, 72, {11, 21, 31}));
}

TEST_F(DispatchTest, ConnectRequestWithoutPoolBlockIsNotAnswered) {
    handler.during = [](Call&, void*) { zorvHostSetHeapFailure(0, -1); };
    dispatch(zorvtest::tcpConnectRequest(73, {}));
    zorvHostSetHeapFailure(0, 0);
    EXPECT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(requestCount(), 0u);
}

TEST_F(DispatchTest, ThrowingCallbackLeavesTheLockFreeAndEarlierChangesStanding) {
    handler.during = [](Call&, void*) { throw std::runtime_error("handler failed"); };
    EXPECT_THROW(dispatch(zorvtest::tcpConnected(80, connection())), std::runtime_error);
    EXPECT_TRUE(apiLockFreeForOthers());
    EXPECT_NE(findTcp(80), nullptr) << "the record made before the call stands";

    EXPECT_THROW(dispatch(zorvtest::tcpClosed(80, connection())), std::runtime_error);
    EXPECT_TRUE(apiLockFreeForOthers());
    EXPECT_EQ(findTcp(80), nullptr);

    // The next message is handled normally.
    handler.during = nullptr;
    dispatch(zorvtest::udpCreated(81, endpoint()));
    EXPECT_NE(findUdp(81), nullptr);
    EXPECT_EQ(handler.names().back(), "UdpCreated");
}

TEST_F(DispatchTest, CallbackPostingTheDataBackDoesNotDeadlock) {
    connect(90);
    handler.during = [](Call& call, void*) {
        if (call.what == "TcpReceive") {
            std::string upper(call.bytes.begin(), call.bytes.end());
            for (char& ch : upper) ch = static_cast<char>(toupper(ch));
            EXPECT_EQ(zorvapi::zorv_tcpPostReceive(call.id, upper.data(), int(upper.size())), ZORV_STATUS_OK);
            EXPECT_EQ(zorvapi::zorv_getConnCount(), 1u);
        }
        if (call.what == "TcpCanReceive") {
            EXPECT_EQ(zorvapi::zorv_tcpClose(call.id), ZORV_STATUS_OK);
        }
    };
    const size_t before = requestCount();
    dispatch(zorvtest::tcpReceive(90, "hello"));
    dispatch(zorvtest::tcpCanReceive(90));
    auto w = writes(before);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].code, zorvtest::TCP_RECEIVE);
    EXPECT_EQ(w[0].text(), "HELLO");
    EXPECT_EQ(w[1].code, zorvtest::TCP_SEND);
    EXPECT_EQ(w[1].length, 0u);
    for (const Call& c : handler.calls) EXPECT_TRUE(c.lockFree);
}

}  // namespace
