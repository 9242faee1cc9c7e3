// The block pool: an exact-size cache of heap blocks, at most POOL_MAX_CLASSES sizes of at
// most POOL_MAX_FREE free blocks each. Every block the library keeps comes from here.
#pragma once

#include <cstdint>

// The pool's state; only pool.cpp sees inside. The context holds it as LibraryContext::pool.
struct BlockPool;

constexpr int POOL_MAX_CLASSES = 100;
constexpr uint32_t POOL_MAX_FREE = 100;

// The pool object and its lock, made at library load and deleted at unload, so that they
// outlive every user, the rule requests that run without apiLock included.
BlockPool* poolCreate();
void poolDelete();

// One zorv_init ... zorv_free span. Between poolInit and poolDestroy any thread may call
// poolAlloc and poolFree, with or without apiLock held; poolLock is innermost. poolDestroy
// gives every free block back to the heap once every outside use (below) has ended.
void poolInit();
void poolDestroy();
// In a forked child that forgets its parent's session: the pool's lock is made anew (a thread
// of the parent may have held it) and its blocks and uses are forgotten, not given back.
void poolForget();

// A block of exactly `size` usable bytes (after rounding up to the next multiple of
// `alignment` strictly above `size` when alignment > 0), or null for size 0 or no memory.
void* poolAlloc(uint32_t size, int32_t alignment);
// Takes back a block from poolAlloc; null is ignored.
void poolFree(void* data);
// The usable size of a block from poolAlloc.
uint32_t poolBlockSize(const void* data);

// A use of the pool by a thread that holds no apiLock across it (the rule requests). Begun
// with apiLock held while the library is open, so that a zorv_free that closes the library
// afterwards waits in poolDestroy until the use has ended and its blocks are back.
class PoolUse {
public:
    PoolUse() = default;
    ~PoolUse();
    PoolUse(const PoolUse&) = delete;
    PoolUse& operator=(const PoolUse&) = delete;

    void begin();

private:
    bool begun_ = false;
};

// What the pool holds now: the number of size classes, and the free blocks of one size (-1
// when there is no class of that size).
int32_t poolClassCount();
int64_t poolFreeBlocks(uint32_t size);
