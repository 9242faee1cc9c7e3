#include "control/sweep.h"

#include "connections/tables.h"
#include "frame/context.h"
#include "platform/system.h"

void sweepIdleConnections() {
    // One reading of the clock serves every comparison of the run.
    const DWORD now = zorvsys::tickCount();
    AutoLock lock(&gContext.apiLock);
    uint32_t timeout = gContext.tcpTimeoutMs;
    if (timeout == 0) return;
    if (static_cast<uint32_t>(now - gContext.lastSweepTick) < timeout) return;
    gContext.lastSweepTick = now;

    ListLink* node = gContext.tcpRecordList.next;
    while (node != &gContext.tcpRecordList) {
        TcpRecord* record = tcpRecordOfLink(node);
        const bool filtered = (record->info.filteringFlags & zorvapi::ZORV_FILTER) != 0;
        const bool exempt = (record->state & (TcpState::closed | TcpState::filteringDisabled)) != 0;
        const uint32_t idle = static_cast<uint32_t>(now - record->lastActivity);
        if (!filtered || exempt || idle <= timeout) {
            node = node->next;
            continue;
        }

        const uint64_t id = record->entry.id;
        // The close message goes out as zorv_tcpClose sends it; whatever that gives, the
        // connection is closed, reported and forgotten.
        zorvapi::zorv_tcpClose(id);
        record->state |= TcpState::closed;
        // Records are destroyed only on this thread, so the next one outlives the callback.
        ListLink* next = node->next;
        if (zorvapi::ZORV_EventHandler* handler = gContext.handler) {
            AutoUnlock unlock(&gContext.apiLock);
            handler->onTcpClosed(id, &record->info);
        }
        destroyTcpRecord(record);
        node = next;

        // The callback may have changed the timeout; 0 switches the sweep off at once.
        timeout = gContext.tcpTimeoutMs;
        if (timeout == 0) return;
    }
}
