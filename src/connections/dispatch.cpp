#include "connections/dispatch.h"

#include <cstring>

#include "channel/requests.h"
#include "channel/writer.h"
#include "connections/pool.h"
#include "connections/tables.h"
#include "frame/context.h"
#include "platform/system.h"
#include "traffic/flow.h"
#include "traffic/post.h"

namespace {

using zorvapi::ZORV_EventHandler;

constexpr uint32_t TCP_CONNECTION_SIZE = sizeof(zorvapi::_ZORV_TCP_CONNECTION);
constexpr uint32_t UDP_ENDPOINT_SIZE = sizeof(zorvapi::_ZORV_UDP_ENDPOINT);
constexpr uint32_t CONNECT_REQUEST_SIZE = sizeof(zorvapi::_ZORV_TCP_CONNECT_REQUEST);
constexpr size_t ENDPOINT_FAMILY_OFFSET = 4;  // _ZORV_UDP_ENDPOINT::ipFamily

// Calls `call(handler)` with apiLock released; the caller holds it exactly once. The handler
// is read from the context for every call. If the call throws, the AutoUnlock takes apiLock
// again as the exception passes.
template <class Call>
void callHandler(Call call) {
    ZORV_EventHandler* handler = gContext.handler;
    if (handler == nullptr) return;
    AutoUnlock unlock(&gContext.apiLock);
    call(handler);
}

// The payload as a record of `Size` bytes for the handler to read: in place when the message
// carries that many bytes, otherwise a zero-padded copy, so the handler never reads past the
// message.
template <uint32_t Size>
struct RecordView {
    RecordView(DriverMessage* message) {
        unsigned char* payload = messagePayload(message);
        if (message->length >= Size) {
            bytes = payload;
        } else {
            std::memset(padded, 0, Size);
            std::memcpy(padded, payload, message->length);
            bytes = padded;
        }
    }
    template <class T>
    T* as() {
        static_assert(sizeof(T) == Size, "record size");
        return reinterpret_cast<T*>(bytes);
    }
    unsigned char* bytes;
    unsigned char padded[Size];
};

void tcpConnected(DriverMessage* message) {
    if (message->length < TCP_CONNECTION_SIZE) return;
    const uint64_t id = message->id;
    TcpRecord* record = createTcpRecord(
        id, reinterpret_cast<const zorvapi::_ZORV_TCP_CONNECTION*>(messagePayload(message)));
    // Both the address query and the callback work on the record's copy; without a record
    // the connection stays unknown and is not reported.
    if (record == nullptr) return;
    unsigned char address[ADDRESS_SLOT_SIZE];
    if (queryConnectionAddress(id, address) == ZORV_STATUS_OK)
        std::memcpy(record->info.localAddress, address, ADDRESS_SLOT_SIZE);
    callHandler([&](ZORV_EventHandler* h) { h->onTcpConnected(id, &record->info); });
}

void tcpClosed(DriverMessage* message) {
    const uint64_t id = message->id;
    TcpRecord* record = findTcpRecord(id);
    if (record == nullptr) return;
    destroyTcpRecord(record);
    RecordView<TCP_CONNECTION_SIZE> connection(message);
    callHandler([&](ZORV_EventHandler* h) {
        h->onTcpClosed(id, connection.as<zorvapi::_ZORV_TCP_CONNECTION>());
    });
}

void tcpReceive(DriverMessage* message) {
    const uint64_t id = message->id;
    const char* data = reinterpret_cast<const char*>(messagePayload(message));
    const int length = static_cast<int>(message->length);
    TcpRecord* record = findTcpRecord(id);
    if (record == nullptr) {
        // Handed on like a pass-through; posting finds no record, so nothing reaches the
        // driver or the handler.
        postTcpData(MSG_TCP_RECEIVE, id, data, length);
        return;
    }
    record->lastActivity = zorvsys::tickCount();
    if ((record->state & TcpState::closed) != 0 && length == 0) {
        // The end of a closed stream is answered with an empty receive of our own.
        postTcpData(MSG_TCP_RECEIVE, id, nullptr, 0);
        return;
    }
    if ((record->state & TcpState::disablePending) != 0) {
        postTcpData(MSG_TCP_RECEIVE, id, data, length);
        return;
    }
    callHandler([&](ZORV_EventHandler* h) { h->onTcpReceive(id, data, length); });
}

void tcpSend(DriverMessage* message) {
    const uint64_t id = message->id;
    const char* data = reinterpret_cast<const char*>(messagePayload(message));
    const int length = static_cast<int>(message->length);
    if (TcpRecord* record = findTcpRecord(id)) {
        record->lastActivity = zorvsys::tickCount();
        if ((record->state & TcpState::disablePending) != 0) {
            postTcpData(MSG_TCP_SEND, id, data, length);
            return;
        }
    }
    callHandler([&](ZORV_EventHandler* h) { h->onTcpSend(id, data, length); });
}

// The drain of a readiness event: writes the head of the event's queue. False when the write
// failed; the head then stays queued. A receive write the device refused at once never reached
// the driver, so no readiness event will follow it: receiveInFlight is cleared, and the next
// receive post (or readiness event) writes the head again.
template <class Record>
bool drainHead(Record* record, bool receive, bool saturating, uint32_t receiveInFlight) {
    ListLink* queue = receive ? &record->receiveQueue : &record->sendQueue;
    ByteCount* counter = receive ? &record->receiveBytes : &record->sendBytes;
    const int status = writeQueueHead(queue, counter, saturating);
    if (status == ZORV_STATUS_OK) return true;
    if (receive && status == ZORV_STATUS_WRITE_ERROR) record->state &= ~receiveInFlight;
    return false;
}

// MSG_TCP_CAN_RECEIVE (Receive) and MSG_TCP_CAN_SEND. One function per event, each called
// from one place, so the compiler can fold it into dispatchMessage. The record found here is
// used again after the handler call: records are destroyed only on this thread.
template <bool Receive>
void tcpReady(DriverMessage* message) {
    const uint64_t id = message->id;
    TcpRecord* record = findTcpRecord(id);
    if (record == nullptr) return;
    record->lastActivity = zorvsys::tickCount();
    ListLink* queue = Receive ? &record->receiveQueue : &record->sendQueue;
    const bool wasEmpty = listEmpty(queue);
    // A failed write leaves the head queued and ends the event.
    if (!wasEmpty && !drainHead(record, Receive, true, TcpState::receiveInFlight)) return;
    if (Receive && wasEmpty) record->state &= ~TcpState::receiveInFlight;

    const uint32_t state = record->state;
    if ((state & (TcpState::disablePending | TcpState::filteringDisabled)) == 0) {
        // A filtered connection, the usual case: the handler hears of it once the queue is
        // empty (an empty queue was not drained, so it still is).
        if (wasEmpty || listEmpty(queue)) {
            callHandler([&](ZORV_EventHandler* h) {
                if (Receive)
                    h->onTcpCanReceive(id);
                else
                    h->onTcpCanSend(id);
            });
        }
    } else if ((state & TcpState::filteringDisabled) == 0) {
        // A pending release waits for both queues to drain; processPendingDisables sends it.
        if (listEmpty(&record->receiveQueue) && listEmpty(&record->sendQueue)) {
            auto* node = static_cast<PendingDisable*>(poolAlloc(sizeof(PendingDisable), 0));
            if (node != nullptr) {
                node->id = id;
                listAppend(&gContext.pendingDisableList, &node->link);
            }
        }
        return;
    }
    applyRequestedFlow(record);
}

void udpCreated(DriverMessage* message) {
    if (message->length < UDP_ENDPOINT_SIZE) return;
    const uint64_t id = message->id;
    auto* endpoint = reinterpret_cast<zorvapi::_ZORV_UDP_ENDPOINT*>(messagePayload(message));
    createUdpRecord(id, endpoint);
    callHandler([&](ZORV_EventHandler* h) { h->onUdpCreated(id, endpoint); });
}

void udpClosed(DriverMessage* message) {
    const uint64_t id = message->id;
    destroyUdpRecord(findUdpRecord(id));
    RecordView<UDP_ENDPOINT_SIZE> endpoint(message);
    callHandler([&](ZORV_EventHandler* h) {
        h->onUdpClosed(id, endpoint.as<zorvapi::_ZORV_UDP_ENDPOINT>());
    });
}

void udpData(DriverMessage* message, bool receive) {
    const UdpDataView view = readUdpData(message);
    if (!view.valid) return;
    const uint64_t id = message->id;
    if (findUdpRecord(id) == nullptr) {
        // First seen through its data: known from now on, without onUdpCreated.
        zorvapi::_ZORV_UDP_ENDPOINT endpoint{};
        std::memcpy(reinterpret_cast<unsigned char*>(&endpoint) + ENDPOINT_FAMILY_OFFSET, view.address, 2);
        createUdpRecord(id, &endpoint);
    }
    const int length = static_cast<int>(view.dataLength);
    callHandler([&](ZORV_EventHandler* h) {
        if (receive)
            h->onUdpReceive(id, view.address, view.data, length, view.options);
        else
            h->onUdpSend(id, view.address, view.data, length, view.options);
    });
}

// MSG_UDP_CAN_RECEIVE and MSG_UDP_CAN_SEND.
void udpReady(DriverMessage* message, bool receive) {
    const uint64_t id = message->id;
    UdpRecord* record = findUdpRecord(id);
    if (record == nullptr) return;
    ListLink* queue = receive ? &record->receiveQueue : &record->sendQueue;
    auto ready = [&](ZORV_EventHandler* h) {
        if (receive)
            h->onUdpCanReceive(id);
        else
            h->onUdpCanSend(id);
    };
    if (!listEmpty(queue)) {
        if (!drainHead(record, receive, false, UdpState::receiveInFlight)) return;
        if (listEmpty(queue)) callHandler(ready);
    } else {
        if (receive) record->state &= ~UdpState::receiveInFlight;
        callHandler(ready);
    }
    applyRequestedFlow(record);
}

// Sends the connect request back as the handler left it: the message's own header and
// length, the record's bytes.
void answerConnectRequest(const DriverMessage* message, const unsigned char* record) {
    writePooledRequest(connectAnswerSize(message),
                       [&](DriverMessage* answer) { fillConnectAnswer(answer, message, record); });
}

// The handler answers a connect request by changing the record in place. A payload shorter
// than the record is handed as a zero-padded copy and answered with its own length. The
// driver holds the connection until it has the answer, so a handler that throws still gets
// its request answered, with the record as it then stands, before the exception passes on.
void connectRequest(DriverMessage* message, bool tcp) {
    const uint64_t id = message->id;
    RecordView<CONNECT_REQUEST_SIZE> request(message);
    // Known to the owner query while the handler answers; forgotten however the call ends.
    struct Asking {
        Asking(uint64_t id, uint32_t kind) {
            gContext.askingId = id;
            gContext.askingKind = kind;
        }
        ~Asking() { gContext.askingKind = 0; }
    } asking(id, tcp ? OWNER_KIND_TCP : OWNER_KIND_UDP);
    try {
        callHandler([&](ZORV_EventHandler* h) {
            if (tcp)
                h->onTcpConnectRequest(id, request.as<zorvapi::_ZORV_TCP_CONNECT_REQUEST>());
            else
                h->onUdpConnectRequest(id, request.as<zorvapi::_ZORV_UDP_CONNECT_REQUEST>());
        });
    } catch (...) {
        answerConnectRequest(message, request.bytes);
        throw;
    }
    answerConnectRequest(message, request.bytes);
}

}  // namespace

void dispatchMessage(DriverMessage* message) {
    AutoLock lock(&gContext.apiLock);
    if (gContext.handler == nullptr) return;
    switch (message->code) {
        case MSG_TCP_CONNECTED: tcpConnected(message); break;
        case MSG_TCP_CLOSED: tcpClosed(message); break;
        case MSG_TCP_RECEIVE: tcpReceive(message); break;
        case MSG_TCP_SEND: tcpSend(message); break;
        case MSG_TCP_CAN_RECEIVE: tcpReady<true>(message); break;
        case MSG_TCP_CAN_SEND: tcpReady<false>(message); break;
        case MSG_UDP_CREATED: udpCreated(message); break;
        case MSG_UDP_CLOSED: udpClosed(message); break;
        case MSG_UDP_RECEIVE: udpData(message, true); break;
        case MSG_UDP_SEND: udpData(message, false); break;
        case MSG_UDP_CAN_RECEIVE: udpReady(message, true); break;
        case MSG_UDP_CAN_SEND: udpReady(message, false); break;
        case MSG_TCP_CONNECT_REQUEST: connectRequest(message, true); break;
        case MSG_UDP_CONNECT_REQUEST: connectRequest(message, false); break;
        default: break;  // request codes and unknown codes: no effect
    }
}
