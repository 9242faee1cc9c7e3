// The connection tables: the two id tables, the TCP and UDP records in pool blocks, their
// message queues and the pending-release nodes. Everything here is used with apiLock held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/message.h"
#include "connections/list.h"
#include "zorvapi.h"

constexpr uint32_t ID_TABLE_BUCKETS = 12289;

#pragma pack(push, 1)

// A packed 32-bit byte counter. Queue counters sit at odd offsets inside packed records, so
// they are passed by pointer as this type (alignment 1) and read and written like a u32.
struct ByteCount {
    uint32_t value;
    operator uint32_t() const { return value; }
    ByteCount& operator=(uint32_t v) {
        value = v;
        return *this;
    }
    ByteCount& operator+=(uint32_t v) {
        value += v;
        return *this;
    }
    ByteCount& operator-=(uint32_t v) {
        value -= v;
        return *this;
    }
};

// The chain entry every record carries at offset 16: the id and the next entry of the same
// bucket. Bucket heads and hashNext point at entries, so the record is 16 bytes before it.
struct ChainEntry {
    uint64_t id;
    ChainEntry* hashNext;
};

// One heap block, zero-filled, never resized. The heads start at offset 4, unaligned.
struct IdTable {
    uint32_t bucketCount;
    ChainEntry* buckets[ID_TABLE_BUCKETS];
};

struct TcpRecord {
    ListLink link;             // in tcpRecordList
    ChainEntry entry;          // id and hashNext
    ListLink receiveQueue;     // MSG_TCP_RECEIVE messages, toward the local application
    ByteCount receiveBytes;    // sum of their lengths
    ListLink sendQueue;        // MSG_TCP_SEND messages, toward the network
    ByteCount sendBytes;       // sum of their lengths
    uint32_t lastActivity;     // tick count of the last driver event for the connection
    zorvapi::_ZORV_TCP_CONNECTION info;
    uint32_t state;            // TcpState bits
};

struct UdpRecord {
    ListLink link;             // in udpRecordList
    ChainEntry entry;
    ListLink receiveQueue;     // MSG_UDP_RECEIVE messages
    ByteCount receiveBytes;    // sum of their payload lengths (data + 36 + options)
    ListLink sendQueue;        // MSG_UDP_SEND messages
    ByteCount sendBytes;
    zorvapi::_ZORV_UDP_ENDPOINT info;
    uint32_t state;            // UdpState bits
};

// A message waiting in a record queue; `message.length` payload bytes follow the header.
struct QueuedMessage {
    ListLink link;
    DriverMessage message;
};

// A TCP connection whose release from filtering waits for its queues to drain.
struct PendingDisable {
    ListLink link;  // in pendingDisableList
    uint64_t id;
};

#pragma pack(pop)

static_assert(sizeof(ByteCount) == 4 && alignof(ByteCount) == 1, "packed counter");
static_assert(sizeof(ChainEntry) == 16, "chain entry");
static_assert(sizeof(IdTable) == 98316, "id table block");
static_assert(offsetof(IdTable, buckets) == 4, "bucket heads at offset 4");

static_assert(sizeof(TcpRecord) == 147, "TcpRecord");
static_assert(offsetof(TcpRecord, entry) == 16, "layout");
static_assert(offsetof(TcpRecord, receiveQueue) == 32, "layout");
static_assert(offsetof(TcpRecord, receiveBytes) == 48, "layout");
static_assert(offsetof(TcpRecord, sendQueue) == 52, "layout");
static_assert(offsetof(TcpRecord, sendBytes) == 68, "layout");
static_assert(offsetof(TcpRecord, lastActivity) == 72, "layout");
static_assert(offsetof(TcpRecord, info) == 76, "layout");
static_assert(offsetof(TcpRecord, state) == 143, "layout");

static_assert(sizeof(UdpRecord) == 110, "UdpRecord");
static_assert(offsetof(UdpRecord, entry) == 16, "layout");
static_assert(offsetof(UdpRecord, receiveQueue) == 32, "layout");
static_assert(offsetof(UdpRecord, receiveBytes) == 48, "layout");
static_assert(offsetof(UdpRecord, sendQueue) == 52, "layout");
static_assert(offsetof(UdpRecord, sendBytes) == 68, "layout");
static_assert(offsetof(UdpRecord, info) == 72, "layout");
static_assert(offsetof(UdpRecord, state) == 106, "layout");

static_assert(sizeof(QueuedMessage) == 32, "links and header");
static_assert(sizeof(PendingDisable) == 24, "PendingDisable");

// TcpRecord.state. Only the owners named here move a bit; closed, filteringDisabled and
// disablePending are never cleared during a record's life.
namespace TcpState {
// The driver last accepted a suspend (set) or resume (cleared): setTcpFlow only.
constexpr uint32_t flowSuspended = 0x1;
// The caller asked for suspension: zorv_tcpSetConnectionState only.
constexpr uint32_t userSuspended = 0x2;
// An empty receive was queued, or the idle sweep closed the connection.
constexpr uint32_t closed = 0x4;
// The driver accepted MSG_TCP_DISABLE_FILTERING.
constexpr uint32_t filteringDisabled = 0x8;
// The caller asked to release the connection; data now passes through unchanged.
constexpr uint32_t disablePending = 0x10;
// A receive message went to the driver and no MSG_TCP_CAN_RECEIVE has since found the
// receive queue empty; further receive posts only queue.
constexpr uint32_t receiveInFlight = 0x20;
}  // namespace TcpState

// UdpRecord.state.
namespace UdpState {
constexpr uint32_t flowSuspended = 0x1;
constexpr uint32_t userSuspended = 0x2;
// The caller released the endpoint from filtering (set before the request, whatever it gave).
constexpr uint32_t filteringDisabled = 0x4;
// As TcpState::receiveInFlight, cleared by MSG_UDP_CAN_RECEIVE.
constexpr uint32_t receiveInFlight = 0x8;
}  // namespace UdpState

inline TcpRecord* tcpRecordOfLink(ListLink* link) { return reinterpret_cast<TcpRecord*>(link); }
inline UdpRecord* udpRecordOfLink(ListLink* link) { return reinterpret_cast<UdpRecord*>(link); }
inline QueuedMessage* queuedMessageOfLink(ListLink* link) {
    return reinterpret_cast<QueuedMessage*>(link);
}
inline PendingDisable* pendingDisableOfLink(ListLink* link) {
    return reinterpret_cast<PendingDisable*>(link);
}

// A zero-filled table of ID_TABLE_BUCKETS empty buckets from the process heap, or null.
IdTable* allocateIdTable();
// Returns a table from allocateIdTable to the heap; null is ignored.
void freeIdTable(IdTable* table);

// Record operations; the caller holds apiLock and the table concerned exists.
// A new record, listed at the tail of its list and entered in its table unless the table
// already holds the id; null when the pool has no block (nothing changes then).
TcpRecord* createTcpRecord(uint64_t id, const zorvapi::_ZORV_TCP_CONNECTION* info);
UdpRecord* createUdpRecord(uint64_t id, const zorvapi::_ZORV_UDP_ENDPOINT* info);
// Releases the queued messages without writing them, removes the record's own table entry
// (a listed duplicate never removes the entry of the record found under its id), unlists it
// and returns its block. Null is ignored.
void destroyTcpRecord(TcpRecord* record);
void destroyUdpRecord(UdpRecord* record);
// Unlinks every node of `list` and gives it back to the pool; each node is a block of its
// own that starts with its link (queued messages, pending-release nodes).
void releaseList(ListLink* list);
// The record entered under `id`, or null.
TcpRecord* findTcpRecord(uint64_t id);
UdpRecord* findUdpRecord(uint64_t id);
