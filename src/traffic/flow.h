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
// Once both queues are at or below FLOW_LIMIT, brings the flow to the state the caller asked
// for (userSuspended). Caller holds apiLock.
void applyRequestedFlow(TcpRecord* record);
void applyRequestedFlow(UdpRecord* record);
