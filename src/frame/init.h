// Startup and shutdown helpers of zorv_init and zorv_free.
#pragma once

#include "platform/platform.h"
#include "zorvapi.h"

// Places the load-order tag and opens \\.\Ctrl<driverName>; when that fails, registers and
// starts the driver service once and opens again. The handle, or INVALID_HANDLE_VALUE.
HANDLE openControlDevice(const char* driverName);

// Starts the reader thread for `handler` and waits for its start signal. 0, or -1 when the
// device is closed, a reader exists already, the handler is null or no thread can be had.
int startReaderThread(zorvapi::ZORV_EventHandler* handler);

// Destroys every TCP record and pending-release node. apiLock is held.
void releaseTcpRecords();

// The connection tables as zorv_init sets them up: the three lists empty, both id tables and
// the pool. False, with nothing left allocated, when a table cannot be had. apiLock is held.
bool setUpConnections();
// Releases every record, pending-release node, table and pooled block. apiLock is held.
void releaseConnections();
