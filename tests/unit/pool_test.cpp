// The block pool: exact-size classes, rounding, LIFO reuse, limits, destroy.
#include <gtest/gtest.h>

#include <vector>

#include "connections/pool.h"
#include "frame/context.h"
#include "platform/testhooks.h"

namespace {

class BlockPool : public ::testing::Test {
protected:
    void SetUp() override {
        liveBefore_ = zorvHostHeapLiveBlocks();
        poolInit();
    }
    void TearDown() override {
        poolDestroy();
        if (zorvHostHooksAvailable()) {
            zorvHostSetHeapFailure(0, 0);
            // Everything the pool handed out was given back, and destroy emptied the lists.
            EXPECT_EQ(zorvHostHeapLiveBlocks(), liveBefore_);
        }
    }
    long liveBefore_ = 0;
};

TEST_F(BlockPool, ZeroSizeYieldsNullWithoutTouchingTheHeap) {
    long live = zorvHostHeapLiveBlocks();
    EXPECT_EQ(poolAlloc(0, 0), nullptr);
    EXPECT_EQ(poolAlloc(0, 4096), nullptr);
    EXPECT_EQ(zorvHostHeapLiveBlocks(), live);
    poolFree(nullptr);
    EXPECT_EQ(poolClassCount(), 0);
}

TEST_F(BlockPool, AlignedRequestsRoundToTheNextMultipleStrictlyAbove) {
    struct Case {
        uint32_t size;
        int32_t alignment;
        uint32_t blockSize;
    } cases[] = {{1, 4096, 4096},    {100, 4096, 4096}, {4095, 4096, 4096}, {4096, 4096, 8192},
                 {4097, 4096, 8192}, {147, 0, 147},     {147, -5, 147},     {8224, 0, 8224}};
    for (const Case& c : cases) {
        void* block = poolAlloc(c.size, c.alignment);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(poolBlockSize(block), c.blockSize) << c.size << " aligned " << c.alignment;
        poolFree(block);
    }
}

TEST_F(BlockPool, FirstRequestComesFromTheHeapAndReleaseCreatesTheClass) {
    long live = zorvHostHeapLiveBlocks();
    void* block = poolAlloc(147, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(zorvHostHeapLiveBlocks(), live + 1);
    EXPECT_EQ(poolFreeBlocks(147), -1);
    poolFree(block);
    EXPECT_EQ(poolFreeBlocks(147), 1);
    // Reuse: no new heap block, same pointer back.
    EXPECT_EQ(poolAlloc(147, 0), block);
    EXPECT_EQ(zorvHostHeapLiveBlocks(), live + 1);
    // The entry stays with an empty list; the next request of its size goes to the heap.
    EXPECT_EQ(poolFreeBlocks(147), 0);
    void* fresh = poolAlloc(147, 0);
    EXPECT_NE(fresh, block);
    EXPECT_EQ(zorvHostHeapLiveBlocks(), live + 2);
    poolFree(fresh);
    poolFree(block);
}

TEST_F(BlockPool, KeepsAtMostOneHundredFreeBlocksAndHandsThemOutLastInFirstOut) {
    std::vector<void*> blocks;
    for (int i = 0; i < 101; ++i) blocks.push_back(poolAlloc(44, 0));
    long live = zorvHostHeapLiveBlocks();
    for (void* block : blocks) poolFree(block);
    EXPECT_EQ(poolFreeBlocks(44), 100);
    EXPECT_EQ(zorvHostHeapLiveBlocks(), live - 1);  // the 101st went back to the heap
    std::vector<void*> again;
    for (int i = 0; i < 100; ++i) again.push_back(poolAlloc(44, 0));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(again[i], blocks[99 - i]) << i;
    EXPECT_EQ(zorvHostHeapLiveBlocks(), live - 1);
    void* extra = poolAlloc(44, 0);  // list empty: from the heap
    EXPECT_EQ(zorvHostHeapLiveBlocks(), live);
    poolFree(extra);
    for (void* block : again) poolFree(block);
}

TEST_F(BlockPool, AHundredAndFirstSizeNeverGetsAClass) {
    for (uint32_t size = 1; size <= 100; ++size) poolFree(poolAlloc(size, 0));
    EXPECT_EQ(poolClassCount(), 100);
    long live = zorvHostHeapLiveBlocks();
    void* block = poolAlloc(101, 0);
    poolFree(block);
    EXPECT_EQ(poolClassCount(), 100);
    EXPECT_EQ(poolFreeBlocks(101), -1);
    EXPECT_EQ(zorvHostHeapLiveBlocks(), live);
}

TEST_F(BlockPool, DestroyEmptiesEveryListAndReinitStartsAfresh) {
    long live = zorvHostHeapLiveBlocks();
    void* a = poolAlloc(17, 0);
    void* b = poolAlloc(8224, 0);
    poolFree(a);
    poolFree(b);
    EXPECT_EQ(poolClassCount(), 2);
    poolDestroy();
    EXPECT_EQ(poolClassCount(), 0);
    EXPECT_EQ(zorvHostHeapLiveBlocks(), live);
    poolInit();
    void* c = poolAlloc(17, 0);
    EXPECT_EQ(poolFreeBlocks(17), -1);
    poolFree(c);
    EXPECT_EQ(poolFreeBlocks(17), 1);
}

TEST_F(BlockPool, HeapExhaustionYieldsNullAndLeavesTheStateAlone) {
    void* kept = poolAlloc(99, 0);
    poolFree(kept);
    zorvHostSetHeapFailure(0, -1);
    EXPECT_EQ(poolAlloc(99, 0), kept);     // served from the list, no heap needed
    EXPECT_EQ(poolAlloc(99, 0), nullptr);  // list empty, heap refuses
    EXPECT_EQ(poolAlloc(5000, 4096), nullptr);
    zorvHostSetHeapFailure(0, 0);
    EXPECT_EQ(poolClassCount(), 1);
    poolFree(kept);
    EXPECT_EQ(poolFreeBlocks(99), 1);
}

TEST_F(BlockPool, SizesThatRoundPast32BitsAreRefused) {
    EXPECT_EQ(poolAlloc(0xFFFFF000u, 4096), nullptr);
}

}  // namespace
