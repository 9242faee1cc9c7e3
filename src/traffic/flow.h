// Flow control: suspend and resume requests, the connection-state setters and back-pressure.
#pragma once

#include <cstdint>

#include "connections/tables.h"
#include "zorvapi.h"

// A queue holding more than this many bytes suspends its connection.
constexpr uint32_t FLOW_LIMIT = 16384;

// Sends a suspend (MSG_TCP_SUSPEND / MSG_UDP_SUSPEND) or resume request when `suspend`
// differs from flowSuspended, and records the new state only when the driver accepted it.
// OK without a request when nothing changes; FAILED without a pool block; else the write's
// status. Takes apiLock itself; callers already hold it.
_ZORV_STATUS setTcpFlow(TcpRecord* record, bool suspend);
_ZORV_STATUS setUdpFlow(UdpRecord* record, bool suspend);

// Suspends the connection while either queue is over FLOW_LIMIT. Caller holds apiLock.
void applyBackPressure(TcpRecord* record);
void applyBackPressure(UdpRecord* record);
// The flow differs from the caller's request: once both queues are at or below FLOW_LIMIT,
// brings it to the state the caller asked for (userSuspended). Caller holds apiLock.
void restoreRequestedFlow(TcpRecord* record);
void restoreRequestedFlow(UdpRecord* record);

// Whether the flow the driver last accepted (flowSuspended) is the one the caller asked for
// (userSuspended).
inline bool flowAsRequested(uint32_t state, uint32_t userBit, uint32_t flowBit) {
    return ((state & userBit) != 0) == ((state & flowBit) != 0);
}

// Runs after every readiness event, so the usual case (the flow already as asked) is settled
// here without a call; otherwise restoreRequestedFlow. Caller holds apiLock.
inline void applyRequestedFlow(TcpRecord* record) {
    if (!flowAsRequested(record->state, TcpState::userSuspended, TcpState::flowSuspended))
        restoreRequestedFlow(record);
}
inline void applyRequestedFlow(UdpRecord* record) {
    if (!flowAsRequested(record->state, UdpState::userSuspended, UdpState::flowSuspended))
        restoreRequestedFlow(record);
}
