#include "connections/tables.h"

#include <cstring>

#include "connections/pool.h"
#include "frame/context.h"
#include "platform/system.h"

namespace {

inline uint32_t bucketOf(uint64_t id) { return static_cast<uint32_t>(id % ID_TABLE_BUCKETS); }

inline unsigned char* recordOfEntry(ChainEntry* entry) {
    return reinterpret_cast<unsigned char*>(entry) - offsetof(TcpRecord, entry);
}

// Enters `entry` at the head of its bucket unless the id is present already.
void tableInsert(IdTable* table, ChainEntry* entry) {
    uint32_t bucket = bucketOf(entry->id);
    for (ChainEntry* e = table->buckets[bucket]; e != nullptr; e = e->hashNext)
        if (e->id == entry->id) return;
    entry->hashNext = table->buckets[bucket];
    table->buckets[bucket] = entry;
}

// Unlinks this very entry from its chain; an entry that was never entered leaves the table
// unchanged.
void tableRemove(IdTable* table, ChainEntry* entry) {
    uint32_t bucket = bucketOf(entry->id);
    ChainEntry* e = table->buckets[bucket];
    if (e == entry) {
        table->buckets[bucket] = entry->hashNext;
        return;
    }
    while (e != nullptr) {
        if (e->hashNext == entry) {
            e->hashNext = entry->hashNext;
            return;
        }
        e = e->hashNext;
    }
}

ChainEntry* tableFind(const IdTable* table, uint64_t id) {
    for (ChainEntry* e = table->buckets[bucketOf(id)]; e != nullptr; e = e->hashNext)
        if (e->id == id) return e;
    return nullptr;
}

template <class Record>
void destroyRecord(Record* record, IdTable* table) {
    if (record == nullptr) return;
    releaseList(&record->receiveQueue);
    releaseList(&record->sendQueue);
    tableRemove(table, &record->entry);
    listUnlink(&record->link);
    poolFree(record);
}

}  // namespace

void releaseList(ListLink* list) {
    while (!listEmpty(list)) {
        ListLink* first = list->next;
        listUnlink(first);
        poolFree(first);
    }
}

IdTable* allocateIdTable() {
    auto* table = static_cast<IdTable*>(zorvsys::heapAllocate(sizeof(IdTable), true));
    if (table != nullptr) table->bucketCount = ID_TABLE_BUCKETS;
    return table;
}

void freeIdTable(IdTable* table) {
    if (table != nullptr) zorvsys::heapRelease(table);
}

TcpRecord* createTcpRecord(uint64_t id, const zorvapi::_ZORV_TCP_CONNECTION* info) {
    // Filled before it is entered and listed, so a pool failure changes nothing.
    auto* record = static_cast<TcpRecord*>(poolAlloc(sizeof(TcpRecord), 0));
    if (record == nullptr) return nullptr;
    std::memset(static_cast<void*>(record), 0, sizeof(TcpRecord));
    record->entry.id = id;
    std::memcpy(&record->info, info, sizeof(record->info));
    record->lastActivity = zorvsys::tickCount();
    listInit(&record->receiveQueue);
    listInit(&record->sendQueue);
    tableInsert(gContext.tcpTable, &record->entry);
    listAppend(&gContext.tcpRecordList, &record->link);
    return record;
}

UdpRecord* createUdpRecord(uint64_t id, const zorvapi::_ZORV_UDP_ENDPOINT* info) {
    auto* record = static_cast<UdpRecord*>(poolAlloc(sizeof(UdpRecord), 0));
    if (record == nullptr) return nullptr;
    std::memset(static_cast<void*>(record), 0, sizeof(UdpRecord));
    record->entry.id = id;
    std::memcpy(&record->info, info, sizeof(record->info));
    listInit(&record->receiveQueue);
    listInit(&record->sendQueue);
    tableInsert(gContext.udpTable, &record->entry);
    listAppend(&gContext.udpRecordList, &record->link);
    return record;
}

void destroyTcpRecord(TcpRecord* record) { destroyRecord(record, gContext.tcpTable); }
void destroyUdpRecord(UdpRecord* record) { destroyRecord(record, gContext.udpTable); }

TcpRecord* findTcpRecord(uint64_t id) {
    ChainEntry* entry = tableFind(gContext.tcpTable, id);
    return entry == nullptr ? nullptr : reinterpret_cast<TcpRecord*>(recordOfEntry(entry));
}

UdpRecord* findUdpRecord(uint64_t id) {
    ChainEntry* entry = tableFind(gContext.udpTable, id);
    return entry == nullptr ? nullptr : reinterpret_cast<UdpRecord*>(recordOfEntry(entry));
}
