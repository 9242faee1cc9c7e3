// Flow control against the driver double: setters, back-pressure and the requested flow.
#include <string>
#include <vector>

#include "traffic/flow.h"
#include "traffic/post.h"
#include "traffic_seam.h"

namespace {

using namespace zorvapi;
using zorvtest::WriteRule;

using FlowTest = DeviceSeam;

std::vector<uint32_t> codes(const std::vector<zorvtest::Decoded>& writes) {
    std::vector<uint32_t> out;
    for (const zorvtest::Decoded& w : writes) out.push_back(w.code);
    return out;
}

TEST_F(FlowTest, SettersSendOnlyChangesOfTheRequestedState) {
    TcpRecord* tcp = newTcp(1);
    UdpRecord* udp = newUdp(1);
    struct Step {
        int suspended;
        uint32_t userBit;  // userSuspended afterwards
    } steps[] = {{1, 0x2}, {1, 0x2}, {3, 0x2}, {0, 0}, {2, 0}, {0, 0}};
    for (const Step& s : steps) {
        EXPECT_EQ(zorv_tcpSetConnectionState(1, s.suspended), ZORV_STATUS_OK);
        EXPECT_EQ(zorv_udpSetConnectionState(1, s.suspended), ZORV_STATUS_OK);
        EXPECT_EQ(tcp->state & TcpState::userSuspended, s.userBit);
        EXPECT_EQ(udp->state & UdpState::userSuspended, s.userBit);
    }
    EXPECT_EQ(codes(writes()), (std::vector<uint32_t>{6, 14, 7, 15}));
    for (const zorvtest::Decoded& w : writes()) {
        EXPECT_EQ(w.id, 1u);
        EXPECT_EQ(w.length, 0u);
    }
    EXPECT_EQ(+tcp->state, 0u);
    EXPECT_EQ(+udp->state, 0u);
}

TEST_F(FlowTest, SettersReportUnknownIdsClosedDeviceAndMissingTables) {
    newTcp(1);
    EXPECT_EQ(zorv_tcpSetConnectionState(2, 1), ZORV_STATUS_NO_SUCH_ID);
    EXPECT_EQ(zorv_udpSetConnectionState(1, 1), ZORV_STATUS_NO_SUCH_ID);
    IdTable* tcp = gContext.tcpTable;
    IdTable* udp = gContext.udpTable;
    gContext.tcpTable = nullptr;
    gContext.udpTable = nullptr;
    EXPECT_EQ(zorv_tcpSetConnectionState(1, 1), ZORV_STATUS_FAILED);
    EXPECT_EQ(zorv_udpSetConnectionState(1, 1), ZORV_STATUS_FAILED);
    gContext.tcpTable = tcp;
    gContext.udpTable = udp;
    closeDevice();
    EXPECT_EQ(zorv_tcpSetConnectionState(1, 1), ZORV_STATUS_NOT_OPEN);
    EXPECT_EQ(zorv_udpSetConnectionState(1, 1), ZORV_STATUS_NOT_OPEN);
    EXPECT_EQ(writeCount(), 0u);
    EXPECT_EQ(+findTcp(1)->state, 0u);
}

// The refused suspend leaves the wish recorded; the next readiness step carries it out.
TEST_F(FlowTest, RefusedSuspendIsRetriedByTheRequestedFlow) {
    TcpRecord* record = newTcp(1);
    driver.queueWriteRule(WriteRule::fail(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(zorv_tcpSetConnectionState(1, 1), ZORV_STATUS_WRITE_ERROR);
    EXPECT_EQ(+record->state, TcpState::userSuspended);
    driver.queueWriteRule(WriteRule::acceptZero());
    {
        AutoLock lock(&gContext.apiLock);
        EXPECT_EQ(setTcpFlow(record, true), ZORV_STATUS_FAILED);
    }
    EXPECT_EQ(+record->state, TcpState::userSuspended);
    EXPECT_EQ(zorv_tcpSetConnectionState(1, 1), ZORV_STATUS_OK);  // already asked for
    EXPECT_EQ(writeCount(), 2u);
    {
        AutoLock lock(&gContext.apiLock);
        applyRequestedFlow(record);
    }
    EXPECT_EQ(codes(writes()), (std::vector<uint32_t>{6, 6, 6}));
    EXPECT_EQ(+record->state, TcpState::userSuspended | TcpState::flowSuspended);
}

// Receive posts with a receive in flight only queue, so the counter reaches the boundary.
TEST_F(FlowTest, BackPressureSuspendsOnceJustAboveTheLimit) {
    TcpRecord* record = newTcp(1);
    std::string data(16384, 'd');
    ASSERT_EQ(zorv_tcpPostReceive(1, "g", 1), ZORV_STATUS_OK);  // in flight now
    ASSERT_EQ(zorv_tcpPostReceive(1, data.data(), 16384), ZORV_STATUS_OK);
    EXPECT_EQ(uint32_t(record->receiveBytes), 16384u);
    EXPECT_EQ(codes(writes()), (std::vector<uint32_t>{2}));

    for (int i = 0; i < 4; ++i) ASSERT_EQ(zorv_tcpPostReceive(1, "x", 1), ZORV_STATUS_OK);
    EXPECT_EQ(codes(writes()), (std::vector<uint32_t>{2, 6}));
    EXPECT_EQ(+record->state, TcpState::receiveInFlight | TcpState::flowSuspended);

    // Over the limit, the requested (running) flow is not restored.
    AutoLock lock(&gContext.apiLock);
    applyRequestedFlow(record);
    EXPECT_EQ(writeCount(), 2u);
}

TEST_F(FlowTest, UdpBackPressureCountsTheWholePayload) {
    UdpRecord* record = newUdp(2);
    zorvtest::Address address = zorvtest::ipv4Address(3, 3);
    std::string data(16384 - 36, 'u');
    ASSERT_EQ(zorv_udpPostReceive(2, address.data(), "g", 1, nullptr), ZORV_STATUS_OK);
    ASSERT_EQ(zorv_udpPostReceive(2, address.data(), data.data(), int(data.size()), nullptr), ZORV_STATUS_OK);
    EXPECT_EQ(uint32_t(record->receiveBytes), 16384u);
    EXPECT_EQ(writeCount(), 1u);
    ASSERT_EQ(zorv_udpPostReceive(2, address.data(), "", 0, nullptr), ZORV_STATUS_OK);  // 36 more
    ASSERT_EQ(zorv_udpPostReceive(2, address.data(), "", 0, nullptr), ZORV_STATUS_OK);
    EXPECT_EQ(codes(writes()), (std::vector<uint32_t>{10, 14}));
}

TEST_F(FlowTest, RefusedBackPressureSuspendIsSentAgainByTheNextPost) {
    TcpRecord* record = newTcp(1);
    std::string data(16385, 'd');
    driver.queueWriteRule(WriteRule::acceptZero());  // the head: stays queued
    driver.queueWriteRule(WriteRule::acceptZero());  // the suspend: refused
    ASSERT_EQ(zorv_tcpPostSend(1, data.data(), 16385), ZORV_STATUS_OK);
    EXPECT_EQ(record->state & TcpState::flowSuspended, 0u);
    driver.queueWriteRule(WriteRule::acceptZero());  // the head again
    ASSERT_EQ(zorv_tcpPostSend(1, "x", 1), ZORV_STATUS_OK);
    EXPECT_EQ(codes(writes()), (std::vector<uint32_t>{3, 6, 3, 6}));
    EXPECT_EQ(+record->state, TcpState::flowSuspended);
}

TEST_F(FlowTest, RequestedFlowFollowsTheCallerOnceQueuesDrain) {
    TcpRecord* held = newTcp(1);     // suspended by the caller
    TcpRecord* pressed = newTcp(2);  // suspended by back-pressure only
    ASSERT_EQ(zorv_tcpSetConnectionState(1, 1), ZORV_STATUS_OK);
    {
        AutoLock lock(&gContext.apiLock);
        ASSERT_EQ(setTcpFlow(pressed, true), ZORV_STATUS_OK);
        size_t before = writeCount();
        applyRequestedFlow(held);
        EXPECT_EQ(writeCount(), before);
        applyRequestedFlow(pressed);
        applyRequestedFlow(pressed);
    }
    EXPECT_EQ(codes(writes()), (std::vector<uint32_t>{6, 6, 7}));
    EXPECT_EQ(writes().back().id, 2u);
    EXPECT_EQ(+held->state, TcpState::userSuspended | TcpState::flowSuspended);
    EXPECT_EQ(+pressed->state, 0u);
}

// A caller's resume goes out even over the limit; the next post suspends again.
TEST_F(FlowTest, CallerResumeOverTheLimitIsUndoneByTheNextPost) {
    TcpRecord* record = newTcp(1);
    std::string data(16385, 'd');
    ASSERT_EQ(zorv_tcpSetConnectionState(1, 1), ZORV_STATUS_OK);
    driver.queueWriteRule(WriteRule::acceptZero());  // the head stays queued
    ASSERT_EQ(zorv_tcpPostSend(1, data.data(), 16385), ZORV_STATUS_OK);  // already suspended
    ASSERT_EQ(zorv_tcpSetConnectionState(1, 0), ZORV_STATUS_OK);
    driver.queueWriteRule(WriteRule::acceptZero());
    ASSERT_EQ(zorv_tcpPostSend(1, "x", 1), ZORV_STATUS_OK);
    EXPECT_EQ(codes(writes()), (std::vector<uint32_t>{6, 3, 7, 3, 6}));
    EXPECT_EQ(+record->state, TcpState::flowSuspended);
}

TEST_F(FlowTest, FlowRequestWithoutPoolBlockChangesNothing) {
    TcpRecord* tcp = newTcp(1);
    UdpRecord* udp = newUdp(1);
    zorvHostSetHeapFailure(0, -1);
    {
        AutoLock lock(&gContext.apiLock);
        EXPECT_EQ(setTcpFlow(tcp, true), ZORV_STATUS_FAILED);
        EXPECT_EQ(setUdpFlow(udp, true), ZORV_STATUS_FAILED);
    }
    zorvHostSetHeapFailure(0, 0);
    EXPECT_EQ(+tcp->state, 0u);
    EXPECT_EQ(+udp->state, 0u);
    EXPECT_EQ(writeCount(), 0u);
}

}  // namespace
