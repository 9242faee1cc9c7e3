#include <vector>

#include "tables_seam.h"

namespace {

using TablesTest = ConnectionsSeam;

// Packed fields are read as values (unary +): gtest binds its arguments by reference.

std::vector<uint64_t> listedTcpIds() {
    std::vector<uint64_t> ids;
    AutoLock lock(&gContext.apiLock);
    for (ListLink* n = gContext.tcpRecordList.next; n != &gContext.tcpRecordList; n = n->next)
        ids.push_back(+tcpRecordOfLink(n)->entry.id);
    return ids;
}

TEST_F(TablesTest, NewTableIsZeroFilledWithBucketCount) {
    EXPECT_EQ(+gContext.tcpTable->bucketCount, 12289u);
    for (uint32_t b = 0; b < ID_TABLE_BUCKETS; ++b) ASSERT_EQ(+gContext.tcpTable->buckets[b], nullptr);
}

TEST_F(TablesTest, CreatedTcpRecordIsFilledListedAndFound) {
    zorvHostSetVirtualTime(true);
    zorvHostSetTime(123456);
    zorvapi::_ZORV_TCP_CONNECTION info{};
    for (unsigned i = 0; i < sizeof(info); ++i) reinterpret_cast<unsigned char*>(&info)[i] = (unsigned char)(i + 1);
    TcpRecord* record;
    {
        AutoLock lock(&gContext.apiLock);
        record = createTcpRecord(0xFEDCBA9876543210ull, &info);
    }
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(poolBlockSize(record), 147u);
    EXPECT_EQ(+record->entry.id, 0xFEDCBA9876543210ull);
    EXPECT_EQ(0, memcmp(&record->info, &info, sizeof(info)));
    EXPECT_EQ(+record->lastActivity, 123456u);
    EXPECT_TRUE(listEmpty(&record->receiveQueue));
    EXPECT_TRUE(listEmpty(&record->sendQueue));
    EXPECT_EQ(uint32_t(record->receiveBytes), 0u);
    EXPECT_EQ(uint32_t(record->sendBytes), 0u);
    EXPECT_EQ(+record->state, 0u);
    EXPECT_EQ(findTcp(0xFEDCBA9876543210ull), record);
    EXPECT_EQ(findTcp(0x76543210ull), nullptr);
    EXPECT_EQ(gContext.tcpRecordList.next, &record->link);
}

TEST_F(TablesTest, TcpAndUdpIdsLiveInSeparateTables) {
    TcpRecord* tcp = newTcp(42);
    UdpRecord* udp = newUdp(42);
    ASSERT_NE(tcp, nullptr);
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(poolBlockSize(udp), 110u);
    EXPECT_EQ(+udp->info.ipFamily, 2);
    EXPECT_EQ(findTcp(42), tcp);
    EXPECT_EQ(findUdp(42), udp);
    destroy(tcp);
    EXPECT_EQ(findTcp(42), nullptr);
    EXPECT_EQ(findUdp(42), udp);
}

// 5, 12294 and 24583 share bucket 5; the record created last heads the chain.
TEST_F(TablesTest, SharedBucketKeepsEveryRecordFindable) {
    const uint64_t ids[3] = {5, 12294, 24583};
    for (int destroyed = 0; destroyed < 3; ++destroyed) {
        SCOPED_TRACE(destroyed);
        TcpRecord* r[3] = {newTcp(ids[0]), newTcp(ids[1]), newTcp(ids[2])};
        EXPECT_EQ(+gContext.tcpTable->buckets[5], &r[2]->entry);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(findTcp(ids[i]), r[i]);
        destroy(r[destroyed]);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(findTcp(ids[i]), i == destroyed ? nullptr : r[i]);
        for (int i = 0; i < 3; ++i)
            if (i != destroyed) destroy(r[i]);
        EXPECT_EQ(+gContext.tcpTable->buckets[5], nullptr);
    }
}

TEST_F(TablesTest, DuplicateIdIsListedButNotEntered) {
    TcpRecord* first = newTcp(7);
    TcpRecord* second = newTcp(7);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(listedTcpIds(), (std::vector<uint64_t>{7, 7}));
    EXPECT_EQ(findTcp(7), first);

    // Destroying the listed duplicate must not unhook the record found under the id.
    destroy(second);
    EXPECT_EQ(findTcp(7), first);
    EXPECT_EQ(listedTcpIds(), (std::vector<uint64_t>{7}));
}

TEST_F(TablesTest, IdIsEnteredAgainAfterItsHolderIsDestroyed) {
    TcpRecord* first = newTcp(7);
    TcpRecord* duplicate = newTcp(7);
    destroy(first);
    EXPECT_EQ(findTcp(7), nullptr);  // the duplicate stays listed but unfound
    EXPECT_EQ(listedTcpIds(), (std::vector<uint64_t>{7}));
    TcpRecord* third = newTcp(7);
    EXPECT_EQ(findTcp(7), third);
    destroy(duplicate);
    EXPECT_EQ(findTcp(7), third);
}

TEST_F(TablesTest, ListKeepsCreationOrderAcrossDestruction) {
    TcpRecord* a = newTcp(1);
    TcpRecord* b = newTcp(2);
    newTcp(3);
    destroy(b);
    newTcp(4);
    destroy(a);
    EXPECT_EQ(listedTcpIds(), (std::vector<uint64_t>{3, 4}));
}

TEST_F(TablesTest, DestroyReturnsQueuedMessagesToPool) {
    TcpRecord* record = newTcp(9);
    {
        AutoLock lock(&gContext.apiLock);
        for (ListLink* queue : {&record->receiveQueue, &record->sendQueue, &record->sendQueue}) {
            auto* message = static_cast<QueuedMessage*>(poolAlloc(8224, 0));
            ASSERT_NE(message, nullptr);
            fillHeader(&message->message, MSG_TCP_SEND, 9, 0);
            listAppend(queue, &message->link);
        }
    }
    destroy(record);
    EXPECT_EQ(pooledBlocks(8224), 3u);
    EXPECT_EQ(pooledBlocks(147), 1u);
    EXPECT_EQ(findTcp(9), nullptr);
}

TEST_F(TablesTest, CreationWithoutPoolBlockChangesNothing) {
    zorvHostSetHeapFailure(0, -1);
    EXPECT_EQ(newTcp(11), nullptr);
    EXPECT_EQ(newUdp(11), nullptr);
    zorvHostSetHeapFailure(0, 0);
    EXPECT_TRUE(listEmpty(&gContext.tcpRecordList));
    EXPECT_TRUE(listEmpty(&gContext.udpRecordList));
    EXPECT_EQ(+gContext.tcpTable->buckets[11], nullptr);
    EXPECT_EQ(+gContext.udpTable->buckets[11], nullptr);
}

TEST_F(TablesTest, TableAllocationFailsCleanly) {
    zorvHostSetHeapFailure(0, 1);
    EXPECT_EQ(allocateIdTable(), nullptr);
    zorvHostSetHeapFailure(0, 0);
    freeIdTable(nullptr);
}

TEST_F(TablesTest, NullRecordIsIgnoredOnDestroy) {
    TcpRecord* record = newTcp(3);
    destroy(static_cast<TcpRecord*>(nullptr));
    destroy(static_cast<UdpRecord*>(nullptr));
    EXPECT_EQ(findTcp(3), record);
}

}  // namespace
