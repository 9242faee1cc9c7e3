// Dispatch cost per event: batches of data (MSG_TCP_SEND) and readiness (MSG_TCP_CAN_SEND)
// events for known connections through dispatchMessage, with a handler that does nothing,
// against the least this design can do per event in the same process: the lock taken for the
// lookup and the tick read of the connection's last activity, let go around the handler call
// (the handler runs without it) and taken again after it; one lookup in the same id table at
// the same load; one virtual call.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "channel/message.h"
#include "connections/dispatch.h"
#include "connections/tables.h"
#include "frame/context.h"
#include "null_handler.h"

namespace {


zorvtest::NullHandler nullHandler;

constexpr int BATCH_EVENTS = 256;
constexpr uint32_t DATA_BYTES = 64;

enum Kind { Data = 0, Readiness = 1, Mixed = 2 };

// Makes the live connections exactly ids 1..count. Sequential ids, as a driver hands them out.
void populate(uint64_t count) {
    AutoLock lock(&gContext.apiLock);
    while (!listEmpty(&gContext.tcpRecordList)) destroyTcpRecord(tcpRecordOfLink(gContext.tcpRecordList.next));
    zorvapi::_ZORV_TCP_CONNECTION info{};
    info.filteringFlags = 0x2;
    for (uint64_t id = 1; id <= count; ++id) createTcpRecord(id, &info);
}

// One batch as the reader hands it over: messages back to back, ids spread over the live ones.
struct Batch {
    std::vector<unsigned char> bytes;
    std::vector<size_t> offsets;
    std::vector<uint64_t> ids;
};

Batch makeBatch(Kind kind, uint64_t connections) {
    Batch batch;
    uint64_t state = 88172645463325252ull;
    for (int i = 0; i < BATCH_EVENTS; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        uint64_t id = 1 + state % connections;
        bool data = kind == Data || (kind == Mixed && i % 2 == 0);
        DriverMessage header;
        fillHeader(&header, data ? MSG_TCP_SEND : MSG_TCP_CAN_SEND, id, data ? DATA_BYTES : 0);
        batch.offsets.push_back(batch.bytes.size());
        batch.ids.push_back(id);
        const auto* raw = reinterpret_cast<const unsigned char*>(&header);
        batch.bytes.insert(batch.bytes.end(), raw, raw + MESSAGE_HEADER_SIZE);
        if (data) batch.bytes.insert(batch.bytes.end(), DATA_BYTES, 'x');
    }
    return batch;
}

// How the chains look from the batch's lookups: entries walked per lookup, and the longest chain.
void chainCounters(benchmark::State& state, const Batch& batch) {
    AutoLock lock(&gContext.apiLock);
    double walked = 0;
    for (uint64_t id : batch.ids) {
        for (ChainEntry* e = gContext.tcpTable->buckets[id % ID_TABLE_BUCKETS]; e != nullptr; e = e->hashNext) {
            ++walked;
            if (e->id == id) break;
        }
    }
    size_t longest = 0;
    for (uint32_t b = 0; b < ID_TABLE_BUCKETS; ++b) {
        size_t length = 0;
        for (ChainEntry* e = gContext.tcpTable->buckets[b]; e != nullptr; e = e->hashNext) ++length;
        if (length > longest) longest = length;
    }
    state.counters["chain_walk"] = walked / double(batch.ids.size());
    state.counters["chain_max"] = double(longest);
}

void BM_Dispatch(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const uint64_t connections = static_cast<uint64_t>(state.range(1));
    populate(connections);
    Batch batch = makeBatch(kind, connections);
    {
        AutoLock lock(&gContext.apiLock);
        gContext.handler = &nullHandler;
    }
    for (auto _ : state) {
        for (size_t offset : batch.offsets)
            dispatchMessage(reinterpret_cast<DriverMessage*>(batch.bytes.data() + offset));
    }
    {
        AutoLock lock(&gContext.apiLock);
        gContext.handler = nullptr;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * BATCH_EVENTS);
    chainCounters(state, batch);
}

// The floor: per event two uncontended round trips on the same kind of lock, one lookup in the
// library's own table (same size, same load, same ids), one tick read stored in the record's
// place, and one virtual call between the two round trips.
void BM_DispatchFloor(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const uint64_t connections = static_cast<uint64_t>(state.range(1));
    populate(connections);
    Batch batch = makeBatch(kind, connections);
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    zorvapi::ZORV_EventHandler* handler = &nullHandler;
    DWORD lastActivity = 0;
    for (auto _ : state) {
        for (size_t offset : batch.offsets) {
            auto* message = reinterpret_cast<DriverMessage*>(batch.bytes.data() + offset);
            benchmark::DoNotOptimize(handler);
            EnterCriticalSection(&lock);
            TcpRecord* record = findTcpRecord(message->id);
            benchmark::DoNotOptimize(record);
            lastActivity = GetTickCount();
            benchmark::DoNotOptimize(lastActivity);
            LeaveCriticalSection(&lock);
            if (message->code == MSG_TCP_SEND)
                handler->onTcpSend(message->id, reinterpret_cast<const char*>(messagePayload(message)),
                                   int(message->length));
            else
                handler->onTcpCanSend(message->id);
            EnterCriticalSection(&lock);
            LeaveCriticalSection(&lock);
        }
    }
    DeleteCriticalSection(&lock);
    state.SetItemsProcessed(int64_t(state.iterations()) * BATCH_EVENTS);
    chainCounters(state, batch);
}

void dispatchArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"kind", "connections"});
    for (int kind : {Data, Readiness, Mixed})
        for (int connections : {1, 1000, 100000}) b->Args({kind, connections});
}

}  // namespace

BENCHMARK(BM_Dispatch)->Apply(dispatchArgs);
BENCHMARK(BM_DispatchFloor)->Apply(dispatchArgs);
