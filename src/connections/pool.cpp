#include "connections/pool.h"

#include <cstddef>

#include "frame/context.h"
#include "platform/system.h"

#pragma pack(push, 1)
struct BlockHeader {
    BlockHeader* nextFree;  // next block on the free list; no meaning while in use
    uint32_t blockSize;     // usable size, fixed when the block came from the heap
};
#pragma pack(pop)
static_assert(sizeof(BlockHeader) == 12, "the data starts 12 bytes into the heap block");

namespace {

struct SizeClass {
    uint32_t size;          // exact blockSize of the blocks on this list
    uint32_t freeCount;     // blocks on the list, 0 to POOL_MAX_FREE
    BlockHeader* freeHead;  // most recently released block, or null
};

}  // namespace

struct BlockPool {
    CRITICAL_SECTION lock;  // poolLock: guards everything below; innermost
    SizeClass sizeClasses[POOL_MAX_CLASSES];
    int32_t classCount;
    uint32_t outsideUses;  // PoolUse objects begun and not yet ended
    HANDLE usesEnded;      // auto-reset; set whenever outsideUses drops to 0
};

namespace {

// The one pool; it lives as long as the process and is set up by poolCreate.
BlockPool thePool;

BlockPool& pool() { return *gContext.pool; }

BlockHeader* headerOf(const void* data) {
    return reinterpret_cast<BlockHeader*>(const_cast<unsigned char*>(static_cast<const unsigned char*>(data)) -
                                          sizeof(BlockHeader));
}

void* dataOf(BlockHeader* header) { return reinterpret_cast<unsigned char*>(header) + sizeof(BlockHeader); }

// The live entry for `size`, or null. Caller holds poolLock.
SizeClass* findClass(uint32_t size) {
    for (int32_t i = 0; i < pool().classCount; ++i)
        if (pool().sizeClasses[i].size == size) return &pool().sizeClasses[i];
    return nullptr;
}

}  // namespace

BlockPool* poolCreate() {
    InitializeCriticalSection(&thePool.lock);
    thePool.classCount = 0;
    thePool.outsideUses = 0;
    thePool.usesEnded = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return &thePool;
}

void poolDelete() {
    if (thePool.usesEnded != nullptr) CloseHandle(thePool.usesEnded);
    thePool.usesEnded = nullptr;
    DeleteCriticalSection(&thePool.lock);
}

void poolInit() {
    AutoLock lock(&pool().lock);
    pool().classCount = 0;
}

void poolForget() {
    InitializeCriticalSection(&pool().lock);
    pool().classCount = 0;
    pool().outsideUses = 0;
}

void poolDestroy() {
    for (;;) {
        {
            AutoLock lock(&pool().lock);
            if (pool().outsideUses == 0) {
                for (int32_t i = 0; i < pool().classCount; ++i) {
                    BlockHeader* block = pool().sizeClasses[i].freeHead;
                    while (block != nullptr) {
                        BlockHeader* next = block->nextFree;
                        zorvsys::heapRelease(block);
                        block = next;
                    }
                }
                pool().classCount = 0;
                return;
            }
        }
        // An outside use still runs; zorv_free has set stopEvent, so its write ends soon.
        // Without the event (it could not be made at load) the wait is a pause.
        if (zorvsys::waitFor(pool().usesEnded, INFINITE) != WAIT_OBJECT_0) zorvsys::sleepFor(1);
    }
}

void* poolAlloc(uint32_t size, int32_t alignment) {
    if (size == 0) return nullptr;
    if (alignment > 0) {
        uint64_t rounded = (uint64_t{size} / uint32_t(alignment) + 1) * uint32_t(alignment);
        if (rounded > UINT32_MAX) return nullptr;  // outside the pool's 32-bit sizes
        size = static_cast<uint32_t>(rounded);
    }

    {
        AutoLock lock(&pool().lock);
        SizeClass* sizeClass = findClass(size);
        if (sizeClass != nullptr && sizeClass->freeHead != nullptr) {
            BlockHeader* block = sizeClass->freeHead;
            sizeClass->freeHead = block->nextFree;
            --sizeClass->freeCount;
            return dataOf(block);
        }
    }

    auto* block = static_cast<BlockHeader*>(zorvsys::heapAllocate(size_t{size} + sizeof(BlockHeader)));
    if (block == nullptr) return nullptr;
    block->blockSize = size;
    return dataOf(block);
}

void poolFree(void* data) {
    if (data == nullptr) return;
    BlockHeader* block = headerOf(data);

    {
        AutoLock lock(&pool().lock);
        SizeClass* sizeClass = findClass(block->blockSize);
        if (sizeClass != nullptr && sizeClass->freeCount < POOL_MAX_FREE) {
            block->nextFree = sizeClass->freeHead;
            sizeClass->freeHead = block;
            ++sizeClass->freeCount;
            return;
        }
        if (sizeClass == nullptr && pool().classCount < POOL_MAX_CLASSES) {
            SizeClass& created = pool().sizeClasses[pool().classCount++];
            created.size = block->blockSize;
            created.freeHead = block;
            created.freeCount = 1;
            block->nextFree = nullptr;
            return;
        }
    }
    // A full list, or no room for another size: the block goes back to the heap.
    zorvsys::heapRelease(block);
}

uint32_t poolBlockSize(const void* data) { return headerOf(data)->blockSize; }

void PoolUse::begin() {
    AutoLock lock(&pool().lock);
    ++pool().outsideUses;
    begun_ = true;
}

PoolUse::~PoolUse() {
    if (!begun_) return;
    AutoLock lock(&pool().lock);
    if (--pool().outsideUses == 0) SetEvent(pool().usesEnded);
}

int32_t poolClassCount() {
    AutoLock lock(&pool().lock);
    return pool().classCount;
}

int64_t poolFreeBlocks(uint32_t size) {
    AutoLock lock(&pool().lock);
    const SizeClass* sizeClass = findClass(size);
    return sizeClass != nullptr ? int64_t{sizeClass->freeCount} : -1;
}
