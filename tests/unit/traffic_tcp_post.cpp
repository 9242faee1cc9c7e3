// TCP posting and close against the driver double.
#include <string>
#include <vector>

#include "traffic/post.h"
#include "traffic_seam.h"

namespace {

using namespace zorvapi;
using zorvtest::WriteRule;

using TcpPostTest = DeviceSeam;

std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    return data;
}

// Writes the rest of the queue the way readiness events do, one head per call.
void drain(ListLink* queue, ByteCount* counter) {
    AutoLock lock(&gContext.apiLock);
    while (writeQueueHead(queue, counter, false) == ZORV_STATUS_OK) {
    }
}

TEST_F(TcpPostTest, PostIsCutIntoChunksOfAtMost8192OnTheWire) {
    struct Case {
        int len;
        std::vector<uint32_t> chunks;
    } cases[] = {
        {0, {0}},
        {1, {1}},
        {8192, {8192}},
        {8193, {8192, 1}},
        {16384, {8192, 8192}},
        {20000, {8192, 8192, 3616}},
    };
    uint64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        TcpRecord* record = newTcp(++id);
        std::string data = pattern(size_t(c.len));
        size_t before = writeCount();
        ASSERT_EQ(zorv_tcpPostSend(id, data.data(), c.len), ZORV_STATUS_OK);

        // The post itself writes the head only; the rest waits for readiness events.
        ASSERT_EQ(writeCount(), before + 1);
        std::vector<uint32_t> rest(c.chunks.begin() + 1, c.chunks.end());
        EXPECT_EQ(queuedLengths(&record->sendQueue), rest);
        EXPECT_EQ(uint32_t(record->sendBytes), uint32_t(c.len) - c.chunks[0]);

        drain(&record->sendQueue, &record->sendBytes);
        std::vector<zorvtest::Decoded> all = writes();
        ASSERT_EQ(all.size(), before + c.chunks.size());
        std::string joined;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            const zorvtest::Decoded& w = all[before + i];
            ASSERT_TRUE(w.valid);
            EXPECT_EQ(w.code, uint32_t(zorvtest::TCP_SEND));
            EXPECT_EQ(w.id, id);
            EXPECT_EQ(w.length, c.chunks[i]);
            joined += w.text();
        }
        EXPECT_EQ(joined, data);
        EXPECT_EQ(uint32_t(record->sendBytes), 0u);
        EXPECT_TRUE(listEmpty(&record->sendQueue));
    }
}

TEST_F(TcpPostTest, NullBufferPostsZeroBytesNotStalePoolData) {
    newTcp(1);
    {
        // Leave a dirty block of the TCP message class on the pool's free list.
        void* dirty = poolAlloc(TCP_MESSAGE_BLOCK, 0);
        ASSERT_NE(dirty, nullptr);
        memset(dirty, 0xAB, TCP_MESSAGE_BLOCK);
        poolFree(dirty);
    }
    ASSERT_EQ(zorv_tcpPostSend(1, nullptr, 5), ZORV_STATUS_OK);
    ASSERT_EQ(writeCount(), 1u);
    EXPECT_EQ(writes()[0].payload, zorvtest::Bytes(5, 0));
}

TEST_F(TcpPostTest, EmptyReceiveMarksClosedButCloseDoesNot) {
    TcpRecord* receiving = newTcp(1);
    TcpRecord* closing = newTcp(2);
    ASSERT_EQ(zorv_tcpPostReceive(1, nullptr, 0), ZORV_STATUS_OK);
    ASSERT_EQ(zorv_tcpClose(2), ZORV_STATUS_OK);

    std::vector<zorvtest::Bytes> raw = rawWrites();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0], zorvtest::message(zorvtest::TCP_RECEIVE, 1));
    EXPECT_EQ(raw[1], zorvtest::message(zorvtest::TCP_SEND, 2));
    EXPECT_EQ(+receiving->state, TcpState::closed | TcpState::receiveInFlight);
    EXPECT_EQ(+closing->state, 0u);
}

TEST_F(TcpPostTest, ReceiveInFlightHoldsFurtherReceivesButNotSends) {
    TcpRecord* record = newTcp(3);
    ASSERT_EQ(zorv_tcpPostReceive(3, "a", 1), ZORV_STATUS_OK);
    EXPECT_EQ(+record->state, TcpState::receiveInFlight);
    ASSERT_EQ(zorv_tcpPostReceive(3, "bb", 2), ZORV_STATUS_OK);
    ASSERT_EQ(zorv_tcpPostReceive(3, "ccc", 3), ZORV_STATUS_OK);
    EXPECT_EQ(writeCount(), 1u);
    EXPECT_EQ(uint32_t(record->receiveBytes), 5u);
    EXPECT_EQ(queuedLengths(&record->receiveQueue), (std::vector<uint32_t>{2, 3}));

    ASSERT_EQ(zorv_tcpPostSend(3, "x", 1), ZORV_STATUS_OK);
    ASSERT_EQ(zorv_tcpPostSend(3, "y", 1), ZORV_STATUS_OK);
    std::vector<zorvtest::Decoded> all = writes();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].text(), "x");
    EXPECT_EQ(all[2].text(), "y");
}

// A write the driver does not accept still answers OK: the message stays at the head and in
// the counter, the receive gate stays open, and the next post writes the older message first.
TEST_F(TcpPostTest, RefusedHeadWriteKeepsTheMessageQueuedAndCounted) {
    struct Case {
        const char* name;
        WriteRule rule;
    } cases[] = {
        {"refused at once", WriteRule::fail(ERROR_INVALID_PARAMETER)},
        {"zero bytes", WriteRule::acceptZero()},
    };
    uint64_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpRecord* record = newTcp(++id);
        for (bool receive : {false, true}) {
            SCOPED_TRACE(receive);
            ListLink* queue = receive ? &record->receiveQueue : &record->sendQueue;
            ByteCount* counter = receive ? &record->receiveBytes : &record->sendBytes;
            auto post = receive ? zorv_tcpPostReceive : zorv_tcpPostSend;
            size_t before = writeCount();

            driver.queueWriteRule(c.rule);
            ASSERT_EQ(post(id, "old", 3), ZORV_STATUS_OK);
            EXPECT_EQ(writeCount(), before + 1);
            EXPECT_EQ(queuedLengths(queue), (std::vector<uint32_t>{3}));
            EXPECT_EQ(uint32_t(*counter), 3u);
            EXPECT_EQ(record->state & TcpState::receiveInFlight, 0u);

            ASSERT_EQ(post(id, "newer", 5), ZORV_STATUS_OK);
            std::vector<zorvtest::Decoded> all = writes();
            ASSERT_EQ(all.size(), before + 2);
            EXPECT_EQ(all.back().text(), "old");
            EXPECT_EQ(queuedLengths(queue), (std::vector<uint32_t>{5}));
            EXPECT_EQ(uint32_t(*counter), 5u);
            drain(queue, counter);
        }
    }
}

TEST_F(TcpPostTest, RefusedArgumentsAndIdsWriteNothing) {
    TcpRecord* record = newTcp(4);
    EXPECT_EQ(zorv_tcpPostSend(5, "x", 1), ZORV_STATUS_NO_SUCH_ID);
    EXPECT_EQ(zorv_tcpPostReceive(4, "x", -1), ZORV_STATUS_FAILED);
    EXPECT_EQ(zorv_tcpPostSend(4, nullptr, -8192), ZORV_STATUS_FAILED);
    EXPECT_EQ(postTcpData(MSG_TCP_CAN_SEND, 4, "x", 1), ZORV_STATUS_FAILED);
    EXPECT_EQ(writeCount(), 0u);
    EXPECT_TRUE(listEmpty(&record->receiveQueue));
    EXPECT_TRUE(listEmpty(&record->sendQueue));
}

TEST_F(TcpPostTest, CounterThatWouldWrapRefusesThePost) {
    TcpRecord* record = newTcp(4);
    {
        AutoLock lock(&gContext.apiLock);
        record->sendBytes = UINT32_MAX - 2;  // as if that much already waited
    }
    EXPECT_EQ(zorv_tcpPostSend(4, "abc", 3), ZORV_STATUS_FAILED);
    EXPECT_EQ(uint32_t(record->sendBytes), UINT32_MAX - 2);
    EXPECT_TRUE(listEmpty(&record->sendQueue));
    EXPECT_EQ(writeCount(), 0u);
    AutoLock lock(&gContext.apiLock);
    record->sendBytes = 0;
}

TEST_F(TcpPostTest, MissingTableOrClosedDeviceRefusesThePost) {
    newTcp(4);
    IdTable* table = gContext.tcpTable;
    gContext.tcpTable = nullptr;
    EXPECT_EQ(zorv_tcpPostSend(4, "x", 1), ZORV_STATUS_FAILED);
    EXPECT_EQ(zorv_tcpClose(4), ZORV_STATUS_FAILED);
    gContext.tcpTable = table;
    closeDevice();
    EXPECT_EQ(zorv_tcpPostSend(4, "x", 1), ZORV_STATUS_NOT_OPEN);
    EXPECT_EQ(zorv_tcpPostReceive(4, "x", 1), ZORV_STATUS_NOT_OPEN);
    EXPECT_EQ(zorv_tcpClose(4), ZORV_STATUS_NOT_OPEN);
    EXPECT_EQ(writeCount(), 0u);
}

// Running out of pool blocks at any chunk of a split queues none of the post's chunks; what
// was queued before stays queued and counted.
TEST_F(TcpPostTest, PoolExhaustionAnywhereInASplitQueuesNothing) {
    TcpRecord* record = newTcp(6);
    driver.setWriteRule(WriteRule::acceptZero());  // keeps every message queued
    ASSERT_EQ(zorv_tcpPostSend(6, "keep", 4), ZORV_STATUS_OK);
    std::string data = pattern(20000);
    size_t writesBefore = writeCount();
    for (int failAt = 0; failAt < 3; ++failAt) {
        SCOPED_TRACE(failAt);
        // Every chunk must come from the heap for the failure to hit chunk `failAt`.
        std::vector<void*> held;
        while (pooledBlocks(TCP_MESSAGE_BLOCK) > 0) held.push_back(poolAlloc(TCP_MESSAGE_BLOCK, 0));
        zorvHostSetHeapFailure(failAt, 1);
        EXPECT_EQ(zorv_tcpPostSend(6, data.data(), 20000), ZORV_STATUS_FAILED);
        zorvHostSetHeapFailure(0, 0);
        for (void* block : held) poolFree(block);
        EXPECT_EQ(pooledBlocks(TCP_MESSAGE_BLOCK), held.size() + size_t(failAt));
        EXPECT_EQ(writeCount(), writesBefore);
        EXPECT_EQ(queuedLengths(&record->sendQueue), (std::vector<uint32_t>{4}));
        EXPECT_EQ(uint32_t(record->sendBytes), 4u);
    }
    EXPECT_EQ(zorv_tcpPostSend(6, data.data(), 20000), ZORV_STATUS_OK);
    EXPECT_EQ(queuedLengths(&record->sendQueue), (std::vector<uint32_t>{4, 8192, 8192, 3616}));
}

}  // namespace
