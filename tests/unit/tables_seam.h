// The connection tables without a device: sets up the lists, tables and pool as zorv_init does and
// tears them down as zorv_free does, for the tests of the table operations themselves, which
// create and destroy records directly under apiLock, as dispatch does.
#pragma once

#include <gtest/gtest.h>

#include "connections/pool.h"
#include "connections/tables.h"
#include "frame/context.h"
#include "frame/init.h"
#include "platform/testhooks.h"

class ConnectionsSeam : public ::testing::Test {
protected:
    void SetUp() override {
        heapBaseline_ = zorvHostHeapLiveBlocks();
        AutoLock lock(&gContext.apiLock);
        ASSERT_TRUE(setUpConnections());
    }

    void TearDown() override {
        zorvHostSetHeapFailure(0, 0);
        zorvHostSetVirtualTime(false);
        {
            AutoLock lock(&gContext.apiLock);
            releaseConnections();
        }
        EXPECT_EQ(zorvHostHeapLiveBlocks(), heapBaseline_) << "heap blocks leaked";
    }

    static TcpRecord* newTcp(uint64_t id, unsigned int flags = 0x2) {
        zorvapi::_ZORV_TCP_CONNECTION info{};
        info.filteringFlags = flags;
        AutoLock lock(&gContext.apiLock);
        return createTcpRecord(id, &info);
    }
    static UdpRecord* newUdp(uint64_t id) {
        zorvapi::_ZORV_UDP_ENDPOINT info{};
        info.ipFamily = 2;
        AutoLock lock(&gContext.apiLock);
        return createUdpRecord(id, &info);
    }
    static void destroy(TcpRecord* record) {
        AutoLock lock(&gContext.apiLock);
        destroyTcpRecord(record);
    }
    static void destroy(UdpRecord* record) {
        AutoLock lock(&gContext.apiLock);
        destroyUdpRecord(record);
    }
    static TcpRecord* findTcp(uint64_t id) {
        AutoLock lock(&gContext.apiLock);
        return findTcpRecord(id);
    }
    static UdpRecord* findUdp(uint64_t id) {
        AutoLock lock(&gContext.apiLock);
        return findUdpRecord(id);
    }
    // Free blocks the pool keeps for `size`.
    static uint32_t pooledBlocks(uint32_t size) {
        const int64_t blocks = poolFreeBlocks(size);
        return blocks < 0 ? 0 : uint32_t(blocks);
    }

private:
    long heapBaseline_ = 0;
};
