// The block pool against the process heap directly: bursts of allocations of the library's own
// block sizes, then their release, on one thread and on several at once.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "connections/pool.h"
#include "frame/context.h"

namespace {

// The library's sizes: a header-only request (17), a pending release node (24), the address
// query (44), a UDP record (110), a TCP record (147) and a full TCP message block (8224).
void poolSizes(benchmark::internal::Benchmark* b) {
    b->ArgName("size");
    for (int size : {17, 24, 44, 110, 147, 8224}) b->Arg(size);
    b->Threads(1)->Threads(4)->Threads(8);
    b->UseRealTime();
}

// A burst shorter than the pool's free lists hold, as a batch of queued messages is.
constexpr int BURST = 32;

void BM_PoolAllocFree(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    void* blocks[BURST];
    for (auto _ : state) {
        for (void*& block : blocks) {
            block = poolAlloc(size, 0);
            benchmark::DoNotOptimize(block);
        }
        for (void* block : blocks) poolFree(block);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * BURST);
}

void BM_HeapAllocFree(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0)) + 12;  // the pool's header included
    HANDLE heap = GetProcessHeap();
    void* blocks[BURST];
    for (auto _ : state) {
        for (void*& block : blocks) {
            block = HeapAlloc(heap, 0, size);
            benchmark::DoNotOptimize(block);
        }
        for (void* block : blocks) HeapFree(heap, 0, block);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * BURST);
}

// The C library's allocator the Linux heap stand-in sits on.
void BM_MallocFree(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0)) + 12;
    void* blocks[BURST];
    for (auto _ : state) {
        for (void*& block : blocks) {
            block = std::malloc(size);
            benchmark::DoNotOptimize(block);
        }
        for (void* block : blocks) std::free(block);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * BURST);
}

}  // namespace

BENCHMARK(BM_PoolAllocFree)->Apply(poolSizes);
BENCHMARK(BM_HeapAllocFree)->Apply(poolSizes);
BENCHMARK(BM_MallocFree)->Apply(poolSizes);
