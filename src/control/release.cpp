#include "control/release.h"

#include "channel/requests.h"
#include "channel/writer.h"
#include "connections/pool.h"
#include "connections/tables.h"
#include "frame/context.h"
#include "platform/system.h"
#include "traffic/flow.h"

namespace {

bool releasable(const TcpRecord* record) {
    const unsigned int flags = record->info.filteringFlags;
    return (flags & zorvapi::ZORV_FILTER) != 0 && (flags & zorvapi::ZORV_NO_RELEASE) == 0;
}

// zorv_tcpDisableFiltering with apiLock held and the device open.
_ZORV_STATUS startTcpRelease(uint64_t id) {
    if (gContext.tcpTable == nullptr) return ZORV_STATUS_FAILED;
    TcpRecord* record = findTcpRecord(id);
    if (record == nullptr) return ZORV_STATUS_NO_SUCH_ID;
    if ((record->state & TcpState::filteringDisabled) != 0) return ZORV_STATUS_OK;
    if (!releasable(record)) return ZORV_STATUS_OK;
    // A repeated call goes through again: one more node, and a suspend that setTcpFlow sends
    // only if the flow is not already suspended.
    record->state |= TcpState::disablePending;
    setTcpFlow(record, true);
    auto* node = static_cast<PendingDisable*>(poolAlloc(sizeof(PendingDisable), 0));
    if (node == nullptr) return ZORV_STATUS_FAILED;
    node->id = id;
    listAppend(&gContext.pendingDisableList, &node->link);
    SetEvent(gContext.releaseEvent);  // the reader completes it even if no event follows
    return ZORV_STATUS_OK;
}

// zorv_udpDisableFiltering with apiLock held and the device open.
_ZORV_STATUS releaseUdp(uint64_t id) {
    if (gContext.udpTable == nullptr) return ZORV_STATUS_FAILED;
    UdpRecord* record = findUdpRecord(id);
    if (record == nullptr) return ZORV_STATUS_NO_SUCH_ID;
    if ((record->state & UdpState::filteringDisabled) != 0) return ZORV_STATUS_OK;
    // Released from now on, whatever the request gives.
    record->state |= UdpState::filteringDisabled;
    return writeEmptyRequest(MSG_UDP_DISABLE_FILTERING, id);
}

// The first filtered TCP connection the wait of zorv_disableFiltering still waits for.
// Connections that may never be released are passed over: nothing could end the wait for them.
TcpRecord* firstUnreleased() {
    for (ListLink* node = gContext.tcpRecordList.next; node != &gContext.tcpRecordList;
         node = node->next) {
        TcpRecord* record = tcpRecordOfLink(node);
        if (releasable(record) && (record->state & TcpState::filteringDisabled) == 0) return record;
    }
    return nullptr;
}

// Sends the single release of every filtered connection and socket not yet released or on its
// way. False when the library was closed meanwhile (its lists are then gone).
bool startAllReleases() {
    OpenGuard guard;
    if (!guard.open()) return false;
    // The single releases change records but never add or remove one, so the walks hold.
    for (ListLink* node = gContext.tcpRecordList.next; node != &gContext.tcpRecordList;
         node = node->next) {
        TcpRecord* record = tcpRecordOfLink(node);
        constexpr uint32_t started =
            TcpState::closed | TcpState::filteringDisabled | TcpState::disablePending;
        if ((record->info.filteringFlags & zorvapi::ZORV_FILTER) != 0 && (record->state & started) == 0)
            zorvapi::zorv_tcpDisableFiltering(record->entry.id);
    }
    for (ListLink* node = gContext.udpRecordList.next; node != &gContext.udpRecordList;
         node = node->next) {
        UdpRecord* record = udpRecordOfLink(node);
        if ((record->state & UdpState::filteringDisabled) == 0) zorvapi::zorv_udpDisableFiltering(record->entry.id);
    }
    return true;
}

}  // namespace

void processPendingDisables() {
    AutoLock lock(&gContext.apiLock);
    while (!listEmpty(&gContext.pendingDisableList)) {
        PendingDisable* node = pendingDisableOfLink(gContext.pendingDisableList.next);
        listUnlink(&node->link);
        const uint64_t id = node->id;
        TcpRecord* record = findTcpRecord(id);
        if (record != nullptr && (record->state & TcpState::filteringDisabled) == 0 &&
            (record->state & TcpState::disablePending) != 0 && listEmpty(&record->sendQueue) &&
            listEmpty(&record->receiveQueue)) {
            auto* request = static_cast<DriverMessage*>(poolAlloc(HEADER_ONLY_BLOCK, 0));
            if (request == nullptr) {
                // The nodes still listed wait for the next run.
                poolFree(node);
                return;
            }
            fillEmptyRequest(request, MSG_TCP_DISABLE_FILTERING, id);
            if (writeRequest(request) == ZORV_STATUS_OK) record->state |= TcpState::filteringDisabled;
            poolFree(request);
            // Resumed after the release request, whatever it gave.
            setTcpFlow(record, false);
        }
        poolFree(node);
    }
}

namespace zorvapi {

_ZORV_STATUS zorv_tcpDisableFiltering(unsigned long long id) {
    OpenGuard guard;
    if (!guard.open()) return ZORV_STATUS_NOT_OPEN;
    return startTcpRelease(id);
}

_ZORV_STATUS zorv_udpDisableFiltering(unsigned long long id) {
    OpenGuard guard;
    if (!guard.open()) return ZORV_STATUS_NOT_OPEN;
    return releaseUdp(id);
}

_ZORV_STATUS zorv_disableFiltering() {
    const DWORD start = zorvsys::tickCount();
    if (!OpenGuard().open()) return ZORV_STATUS_NOT_OPEN;

    zorv_deleteRules();
    if (!startAllReleases()) return ZORV_STATUS_NOT_OPEN;

    // Every pass walks the list afresh: records come and go while apiLock is free.
    for (;;) {
        zorvsys::sleepFor(RELEASE_POLL_MS);
        if (static_cast<DWORD>(zorvsys::tickCount() - start) > RELEASE_DEADLINE_MS) return ZORV_STATUS_FAILED;
        OpenGuard guard;
        if (!guard.open()) return ZORV_STATUS_NOT_OPEN;
        TcpRecord* record = firstUnreleased();
        if (record == nullptr) return ZORV_STATUS_OK;
        zorv_tcpDisableFiltering(record->entry.id);
    }
}

}  // namespace zorvapi
