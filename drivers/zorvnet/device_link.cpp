// The loop's side of the device link: the requests the link thread hands over, the replies,
// and the events handed to the library in read completions.
#include "driver_impl.h"

#include <algorithm>
#include <cstring>

namespace zorvnet {

void Driver::Impl::queueEvent(uint32_t code, uint64_t id, const void* payload, size_t length) {
    if (client == 0) return;  // nobody to tell: events belong to one library session
    Event event{code, id, std::string()};
    DriverMessage header{};
    fillHeader(&header, code, id, uint32_t(length));
    event.message.reserve(MESSAGE_HEADER_SIZE + length);
    event.message.append(reinterpret_cast<const char*>(&header), MESSAGE_HEADER_SIZE);
    if (length) event.message.append(static_cast<const char*>(payload), length);
    eventBytes += event.message.size();
    events.push_back(std::move(event));
}

void Driver::Impl::eventTaken(const Event& event) {
    eventBytes -= event.message.size();
    if (event.code == MSG_TCP_CAN_SEND || event.code == MSG_TCP_CAN_RECEIVE) {
        auto it = tcp.find(event.id);
        if (it != tcp.end())
            flowOf(it->second, event.code == MSG_TCP_CAN_SEND).readyQueued = false;
    } else if (event.code == MSG_UDP_CAN_SEND || event.code == MSG_UDP_CAN_RECEIVE) {
        auto it = udp.find(event.id);
        if (it != udp.end())
            (event.code == MSG_UDP_CAN_SEND ? it->second.canSendQueued : it->second.canReceiveQueued) = false;
    }
}

// Completes pending reads with as many whole events as each one holds.
void Driver::Impl::deliver() {
    while (!pendingReads.empty() && !events.empty()) {
        PendingRead read = pendingReads.front();
        pendingReads.pop_front();
        size_t room = std::min<size_t>(read.size, MAX_BATCH);
        if (events.front().message.size() > room) {
            reply(read.device, OP_COMPLETE, read.tag, ERROR_INSUFFICIENT_BUFFER, 0, nullptr, 0);
            continue;
        }
        // The events are copied once, straight into the completion datagram.
        size_t batchBytes = 0;
        for (auto it = events.begin(); it != events.end() && batchBytes + it->message.size() <= room; ++it)
            batchBytes += it->message.size();
        std::string datagram = linkHeader(OP_COMPLETE, read.tag, 0, uint32_t(batchBytes), batchBytes);
        while (!events.empty() && datagram.size() - LINK_HEADER + events.front().message.size() <= room) {
            datagram += events.front().message;
            eventTaken(events.front());
            events.pop_front();
        }
        queueDatagramToLibrary(read.device, std::move(datagram));
    }
}

void Driver::Impl::reply(uint64_t serial, uint32_t op, uint32_t tag, uint32_t status, uint32_t size,
           const void* body, size_t bodyLength) {
    std::string datagram = linkHeader(op, tag, status, size, bodyLength);
    if (bodyLength) datagram.append(static_cast<const char*>(body), bodyLength);
    queueDatagramToLibrary(serial, std::move(datagram));
}

// A link header with room reserved for `bodyLength` more bytes.
std::string Driver::Impl::linkHeader(uint32_t op, uint32_t tag, uint32_t status, uint32_t size, size_t bodyLength) {
    unsigned char bytes[LINK_HEADER];
    encodeLinkHeader(bytes, LinkHeader{op, tag, status, size});
    std::string datagram;
    datagram.reserve(LINK_HEADER + bodyLength);
    datagram.append(reinterpret_cast<const char*>(bytes), LINK_HEADER);
    return datagram;
}

// Hands a datagram to the link thread, which sends it unless the connection has gone.
void Driver::Impl::queueDatagramToLibrary(uint64_t serial, std::string&& datagram) {
    handedBytes.fetch_add(datagram.size(), std::memory_order_acq_rel);
    toLink.push(Outbound{serial, std::move(datagram)});
    linkWake.notify();
}

// Takes what the link thread handed over, in order; true when there was anything.
bool Driver::Impl::takeInbound() {
    Inbound in;
    bool any = false, requests = false;
    while (toLoop.pop(in)) {
        any = true;
        switch (in.kind) {
        case Inbound::SessionOpened: client = in.device; break;
        case Inbound::SessionEnded:
            if (in.device == client) endSession();
            break;
        case Inbound::Request:
            requests = true;
            handedBytes.fetch_sub(in.bytes.size(), std::memory_order_seq_cst);
            request(in.device, in.bytes, in.total);
            break;
        }
    }
    if (requests && linkThrottled.exchange(false, std::memory_order_seq_cst)) linkWake.ring();
    return any;
}

// One request datagram of an opened connection, `total` bytes as sent (more than `bytes` holds
// when it was truncated). The first OPEN was the link thread's.
void Driver::Impl::request(uint64_t serial, const std::string& datagram, size_t total) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(datagram.data());
    const LinkHeader header = decodeLinkHeader(bytes);
    const uint32_t op = header.op, tag = header.tag, status = header.status, size = header.size;
    bool truncated = total > datagram.size();
    const unsigned char* body = bytes + LINK_HEADER;
    size_t bodyLength = truncated ? 0 : total - LINK_HEADER;

    if (op == OP_OPEN) {
        reply(serial, OP_COMPLETE, tag, ERROR_INVALID_PARAMETER, 0, nullptr, 0);
        return;
    }
    if (op == OP_CANCEL) {
        for (auto it = pendingReads.begin(); it != pendingReads.end(); ++it) {
            if (it->device == serial && it->tag == tag) {
                pendingReads.erase(it);
                reply(serial, OP_COMPLETE, tag, ERROR_OPERATION_ABORTED, 0, nullptr, 0);
                return;
            }
        }
        return;  // already completed: every write and control request completes at once
    }
    if (truncated) {
        reply(serial, OP_COMPLETE, tag, ERROR_INVALID_PARAMETER, 0, nullptr, 0);
        return;
    }
    switch (op) {
    case OP_READ:
        if (size < MESSAGE_HEADER_SIZE) {
            reply(serial, OP_COMPLETE, tag, ERROR_INVALID_PARAMETER, 0, nullptr, 0);
        } else if (pendingReads.size() >= MAX_PENDING_READS) {
            reply(serial, OP_COMPLETE, tag, ERROR_BUSY, 0, nullptr, 0);
        } else {
            pendingReads.push_back(PendingRead{serial, tag, size});
            deliver();
            for (const PendingRead& read : pendingReads)
                if (read.device == serial && read.tag == tag) {
                    reply(serial, OP_PENDING, tag, 0, 0, nullptr, 0);
                    break;
                }
        }
        break;
    case OP_WRITE: {
        Completion done{ERROR_INVALID_PARAMETER, 0};
        if (size == bodyLength) done = write(body, bodyLength);
        reply(serial, OP_COMPLETE, tag, done.status, done.count, nullptr, 0);
        runPendingFlushes();
        deliver();
        break;
    }
    case OP_IOCTL: {
        unsigned char out[MESSAGE_HEADER_SIZE + ADDRESS_SLOT_SIZE] = {};
        uint32_t status2 = queryAddress(status, body, bodyLength, size, out);
        if (status2 == 0)
            reply(serial, OP_COMPLETE, tag, 0, sizeof out, out, sizeof out);
        else
            reply(serial, OP_COMPLETE, tag, status2, 0, nullptr, 0);
        break;
    }
    default: reply(serial, OP_COMPLETE, tag, ERROR_INVALID_FUNCTION, 0, nullptr, 0); break;
    }
}

uint32_t Driver::Impl::queryAddress(uint32_t code, const unsigned char* in, size_t inLength, uint32_t outSize,
                      unsigned char* out) {
    if (code != IOCTL_QUERY_TCP_ADDRESS) return ERROR_INVALID_FUNCTION;
    if (inLength < MESSAGE_HEADER_SIZE) return ERROR_INVALID_PARAMETER;
    if (outSize < MESSAGE_HEADER_SIZE + ADDRESS_SLOT_SIZE) return ERROR_INSUFFICIENT_BUFFER;
    uint64_t id = getU64(in + 4);
    auto it = tcp.find(id);
    if (it == tcp.end() || it->second.dead || !it->second.reported) return ERROR_NOT_FOUND;
    DriverMessage header{};
    fillHeader(&header, 0, id, ADDRESS_SLOT_SIZE);
    std::memcpy(out, &header, MESSAGE_HEADER_SIZE);
    addressToSlot(localAddressOf(it->second), out + MESSAGE_HEADER_SIZE);
    return 0;
}

// The library went away: what it filtered cannot be carried on without it. Released and
// unfiltered connections go on relaying by themselves.
void Driver::Impl::endSession() {
    client = 0;
    pendingReads.clear();
    events.clear();
    eventBytes = 0;
    rules.clear();
    for (auto& [id, conn] : tcp) {
        // A connection the library was to see or answer cannot go on without it.
        if (conn.filtered || conn.state == TcpState::AwaitAnswer || conn.state == TcpState::AwaitOwner) conn.dead = true;
        conn.reported = false;
        conn.send.readyQueued = conn.receive.readyQueued = false;
    }
    for (auto& [id, endpoint] : udp) {
        if (endpoint.filtered || endpoint.awaitingOwner) endpoint.dead = true;
        endpoint.reported = false;
        endpoint.canSendQueued = endpoint.canReceiveQueued = false;
    }
    touchAll = true;
}

}  // namespace zorvnet
