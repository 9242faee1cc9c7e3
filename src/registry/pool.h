// The block pool: an exact-size cache of heap blocks, at most POOL_MAX_CLASSES sizes of at
// most POOL_MAX_FREE free blocks each. Every block the library keeps comes from here.
#pragma once

#include <cstdint>

struct BlockHeader;

constexpr int POOL_MAX_CLASSES = 100;
constexpr uint32_t POOL_MAX_FREE = 100;

struct SizeClass {
    uint32_t size;          // exact blockSize of the blocks on this list
    uint32_t freeCount;     // blocks on the list, 0 to POOL_MAX_FREE
    BlockHeader* freeHead;  // most recently released block, or null
};

// Between poolInit and poolDestroy any thread may call poolAlloc and poolFree, with or
// without apiLock held. poolLock is innermost.
void poolInit();
void poolDestroy();
// A block of exactly `size` usable bytes (after rounding up to the next multiple of
// `alignment` strictly above `size` when alignment > 0), or null for size 0 or no memory.
void* poolAlloc(uint32_t size, int32_t alignment);
// Takes back a block from poolAlloc; null is ignored.
void poolFree(void* data);
// The usable size of a block from poolAlloc.
uint32_t poolBlockSize(const void* data);
