#include "registry/pool.h"

#include <cstddef>

#include "frame/context.h"

#pragma pack(push, 1)
struct BlockHeader {
    BlockHeader* nextFree;  // next block on the free list; no meaning while in use
    uint32_t blockSize;     // usable size, fixed when the block came from the heap
};
#pragma pack(pop)
static_assert(sizeof(BlockHeader) == 12, "the data starts 12 bytes into the heap block");

namespace {

BlockHeader* headerOf(const void* data) {
    return reinterpret_cast<BlockHeader*>(const_cast<unsigned char*>(static_cast<const unsigned char*>(data)) -
                                          sizeof(BlockHeader));
}

void* dataOf(BlockHeader* header) { return reinterpret_cast<unsigned char*>(header) + sizeof(BlockHeader); }

// The live entry for `size`, or null. Caller holds poolLock.
SizeClass* findClass(uint32_t size) {
    for (int32_t i = 0; i < gContext.classCount; ++i)
        if (gContext.sizeClasses[i].size == size) return &gContext.sizeClasses[i];
    return nullptr;
}

}  // namespace

void poolInit() {
    gContext.classCount = 0;
    InitializeCriticalSection(&gContext.poolLock);
}

void poolDestroy() {
    {
        AutoLock lock(&gContext.poolLock);
        for (int32_t i = 0; i < gContext.classCount; ++i) {
            BlockHeader* block = gContext.sizeClasses[i].freeHead;
            while (block != nullptr) {
                BlockHeader* next = block->nextFree;
                HeapFree(GetProcessHeap(), 0, block);
                block = next;
            }
        }
        gContext.classCount = 0;
    }
    DeleteCriticalSection(&gContext.poolLock);
}

void* poolAlloc(uint32_t size, int32_t alignment) {
    if (size == 0) return nullptr;
    if (alignment > 0) {
        uint64_t rounded = (uint64_t{size} / uint32_t(alignment) + 1) * uint32_t(alignment);
        if (rounded > UINT32_MAX) return nullptr;  // outside the pool's 32-bit sizes
        size = static_cast<uint32_t>(rounded);
    }

    {
        AutoLock lock(&gContext.poolLock);
        SizeClass* sizeClass = findClass(size);
        if (sizeClass != nullptr && sizeClass->freeHead != nullptr) {
            BlockHeader* block = sizeClass->freeHead;
            sizeClass->freeHead = block->nextFree;
            --sizeClass->freeCount;
            return dataOf(block);
        }
    }

    auto* block = static_cast<BlockHeader*>(HeapAlloc(GetProcessHeap(), 0, size_t{size} + sizeof(BlockHeader)));
    if (block == nullptr) return nullptr;
    block->blockSize = size;
    return dataOf(block);
}

void poolFree(void* data) {
    if (data == nullptr) return;
    BlockHeader* block = headerOf(data);

    {
        AutoLock lock(&gContext.poolLock);
        SizeClass* sizeClass = findClass(block->blockSize);
        if (sizeClass != nullptr && sizeClass->freeCount < POOL_MAX_FREE) {
            block->nextFree = sizeClass->freeHead;
            sizeClass->freeHead = block;
            ++sizeClass->freeCount;
            return;
        }
        if (sizeClass == nullptr && gContext.classCount < POOL_MAX_CLASSES) {
            SizeClass& created = gContext.sizeClasses[gContext.classCount++];
            created.size = block->blockSize;
            created.freeHead = block;
            created.freeCount = 1;
            block->nextFree = nullptr;
            return;
        }
    }
    // A full list, or no room for another size: the block goes back to the heap.
    HeapFree(GetProcessHeap(), 0, block);
}

uint32_t poolBlockSize(const void* data) { return headerOf(data)->blockSize; }
