// Posting data and closing: posted data is copied into queued messages and fed to the driver
// one message at a time, the head of each queue first.
#pragma once

#include <cstdint>

#include "connections/tables.h"
#include "zorvapi.h"

// The most data bytes one TCP message carries.
constexpr uint32_t MAX_TCP_CHUNK = 8192;
// Every TCP message block: links, header and MAX_TCP_CHUNK payload bytes.
constexpr uint32_t TCP_MESSAGE_BLOCK = sizeof(QueuedMessage) + MAX_TCP_CHUNK;
// The most data bytes of one UDP datagram.
constexpr int MAX_UDP_DATA = 131072;

// writeQueueHead's report that the queue held nothing; never a _ZORV_STATUS value.
constexpr int QUEUE_EMPTY = 1;

// Writes the head message of `queue`. On OK the message leaves the queue, its length leaves
// `counter` (with `saturating`, a smaller counter becomes 0) and its block goes back to the
// pool; on any other status the message stays at the head and the counter is unchanged.
// Returns that status, or QUEUE_EMPTY. Caller holds apiLock.
int writeQueueHead(ListLink* queue, ByteCount* counter, bool saturating);

// The bodies of the posting exports. `code` is MSG_TCP_RECEIVE or MSG_TCP_SEND (TCP),
// MSG_UDP_RECEIVE or MSG_UDP_SEND (UDP). OK once the data is queued, whatever the head write
// and the back-pressure request gave; nothing is queued on any other result.
_ZORV_STATUS postTcpData(uint32_t code, uint64_t id, const char* buf, int len);
_ZORV_STATUS postUdpData(uint32_t code, uint64_t id, const unsigned char* remoteAddress,
                         const char* buf, int len, const zorvapi::_ZORV_UDP_OPTIONS* options);
