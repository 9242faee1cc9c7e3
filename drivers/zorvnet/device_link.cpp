// The loop's side of the device link: the requests the link thread hands over, the replies,
// and the events handed to the library in read completions.
#include "driver_impl.h"

#include <algorithm>
#include <cstring>

namespace zorvnet {

void Relay::queueEvent(uint32_t code, uint64_t id, const void* payload, size_t length) {
    ZORVNET_ON_OWNING_THREAD();
    if (session == 0) return;  // nobody to tell: events belong to one library session
    Event event{code, id, std::string()};
    DriverMessage header{};
    fillHeader(&header, code, id, uint32_t(length));
    event.message.reserve(MESSAGE_HEADER_SIZE + length);
    event.message.append(reinterpret_cast<const char*>(&header), MESSAGE_HEADER_SIZE);
    if (length) event.message.append(static_cast<const char*>(payload), length);
    eventBytes += event.message.size();
    events.push_back(std::move(event));
}

void Relay::eventTaken(const Event& event) {
    ZORVNET_ON_OWNING_THREAD();
    eventBytes -= event.message.size();
    if (event.code == MSG_TCP_SEND || event.code == MSG_TCP_RECEIVE) {
        auto it = tcp.find(event.id);
        if (it == tcp.end()) return;
        Flow& flow = flowOf(it->second, event.code == MSG_TCP_SEND);
        const bool full = heldFull(flow);
        flow.undelivered -= std::min(flow.undelivered, event.message.size() - MESSAGE_HEADER_SIZE);
        if (full && !heldFull(flow)) touch(it->second);  // its source is read again
    } else if (event.code == MSG_TCP_CAN_SEND || event.code == MSG_TCP_CAN_RECEIVE) {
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
void Relay::deliver() {
    ZORVNET_ON_OWNING_THREAD();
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
            const Event& event = events.front();
            if (event.code == MSG_TCP_CLOSED || event.code == MSG_UDP_CLOSED) {
                auto closed = closedOwners.find({event.id, event.code == MSG_TCP_CLOSED ? OWNER_KIND_TCP : OWNER_KIND_UDP});
                if (closed != closedOwners.end()) closed->second.delivered = true;
            }
            datagram += events.front().message;
            eventTaken(events.front());
            events.pop_front();
        }
        queueDatagramToLibrary(read.device, std::move(datagram));
    }
}

void Relay::reply(uint64_t serial, uint32_t op, uint32_t tag, uint32_t status, uint32_t size,
           const void* body, size_t bodyLength) {
    ZORVNET_ON_OWNING_THREAD();
    std::string datagram = linkHeader(op, tag, status, size, bodyLength);
    if (bodyLength) datagram.append(static_cast<const char*>(body), bodyLength);
    queueDatagramToLibrary(serial, std::move(datagram));
}

std::string linkHeader(uint32_t op, uint32_t tag, uint32_t status, uint32_t size, size_t bodyLength) {
    unsigned char bytes[LINK_HEADER];
    encodeLinkHeader(bytes, LinkHeader{op, tag, status, size});
    std::string datagram;
    datagram.reserve(LINK_HEADER + bodyLength);
    datagram.append(reinterpret_cast<const char*>(bytes), LINK_HEADER);
    return datagram;
}

// Hands a datagram to the link thread, which sends it unless the connection has gone.
void Relay::queueDatagramToLibrary(uint64_t serial, std::string&& datagram) {
    ZORVNET_ON_OWNING_THREAD();
    shared.handedBytes.fetch_add(datagram.size(), std::memory_order_acq_rel);
    shared.toLink.push(Outbound{serial, std::move(datagram)});
    shared.linkWake.notify();
}

// Takes what the link thread handed over, in order; true when there was anything.
bool Relay::takeInbound() {
    ZORVNET_ON_OWNING_THREAD();
    Inbound in;
    bool any = false, requests = false;
    while (shared.toLoop.pop(in)) {
        any = true;
        switch (in.kind) {
        case Inbound::SessionOpened:
            session = in.device;
            postedWrites = in.postedWrites;
            break;
        case Inbound::SessionEnded:
            if (in.device == session) endSession();
            break;
        case Inbound::Request:
            requests = true;
            shared.handedBytes.fetch_sub(in.bytes.size(), std::memory_order_seq_cst);
            request(in.device, in.bytes, in.total);
            break;
        }
    }
    if (!requests) return any;
    if (shared.linkThrottled.exchange(false, std::memory_order_seq_cst)) shared.linkWake.ring();
    // What the run of requests owes its sockets goes out once per connection and direction,
    // then the readiness that follows from it.
    runPendingFlushes();
    runPendingReadiness();
    deliver();
    return any;
}

// One request datagram of an opened connection, `total` bytes as sent (more than `bytes` holds
// when it was truncated). The first OPEN was the link thread's.
void Relay::request(uint64_t serial, const std::string& datagram, size_t total) {
    ZORVNET_ON_OWNING_THREAD();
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
        // The library reads again only once it has walked the batches it had: it asks no more
        // about what they closed.
        for (auto it = closedOwners.begin(); it != closedOwners.end();)
            it = it->second.delivered ? closedOwners.erase(it) : std::next(it);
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
        // A posted write was completed when the library put it in the ring: it gets no reply,
        // and what it carries is taken, held or dropped, never refused.
        if (postedWrites && isPostedWrite(body, bodyLength)) {
            write(body, bodyLength, true);
            break;
        }
        Completion done{ERROR_INVALID_PARAMETER, 0};
        if (size == bodyLength) done = write(body, bodyLength);
        reply(serial, OP_COMPLETE, tag, done.status, done.count, nullptr, 0);
        break;
    }
    case OP_IOCTL: {
        std::string out;
        uint32_t result = status == IOCTL_QUERY_TCP_ADDRESS ? queryAddress(body, bodyLength, size, out)
                          : status == IOCTL_QUERY_OWNER     ? queryOwner(body, bodyLength, size, out)
                                                            : ERROR_INVALID_FUNCTION;
        if (result == 0)
            reply(serial, OP_COMPLETE, tag, 0, uint32_t(out.size()), out.data(), out.size());
        else
            reply(serial, OP_COMPLETE, tag, result, 0, nullptr, 0);
        break;
    }
    default: reply(serial, OP_COMPLETE, tag, ERROR_INVALID_FUNCTION, 0, nullptr, 0); break;
    }
}

uint32_t Relay::queryAddress(const unsigned char* in, size_t inLength, uint32_t outSize, std::string& out) {
    ZORVNET_ON_OWNING_THREAD();
    if (inLength < MESSAGE_HEADER_SIZE) return ERROR_INVALID_PARAMETER;
    if (outSize < MESSAGE_HEADER_SIZE + ADDRESS_SLOT_SIZE) return ERROR_INSUFFICIENT_BUFFER;
    uint64_t id = getU64(in + 4);
    auto it = tcp.find(id);
    if (it == tcp.end() || it->second.dead || !it->second.reported) return ERROR_NOT_FOUND;
    unsigned char answer[MESSAGE_HEADER_SIZE + ADDRESS_SLOT_SIZE] = {};
    DriverMessage header{};
    fillHeader(&header, 0, id, ADDRESS_SLOT_SIZE);
    std::memcpy(answer, &header, MESSAGE_HEADER_SIZE);
    addressToSlot(localAddressOf(it->second), answer + MESSAGE_HEADER_SIZE);
    out.assign(reinterpret_cast<const char*>(answer), sizeof answer);
    return 0;
}

// The owner of a connection or endpoint the library knows or is asked about: a live one that
// was looked up, or one whose close the library has not yet walked. The answer is the input's
// header with the record's length, then the record: uid, pid, name, exe, each zero-terminated
// in its field.
uint32_t Relay::queryOwner(const unsigned char* in, size_t inLength, uint32_t outSize, std::string& out) {
    ZORVNET_ON_OWNING_THREAD();
    constexpr size_t NAME_FIELD = 64, EXE_FIELD = 4096;
    static_assert(8 + NAME_FIELD + EXE_FIELD == OWNER_RECORD_SIZE, "the owner record");
    if (inLength < MESSAGE_HEADER_SIZE) return ERROR_INVALID_PARAMETER;
    if (outSize < MESSAGE_HEADER_SIZE + OWNER_RECORD_SIZE) return ERROR_INSUFFICIENT_BUFFER;
    uint32_t kind = getU32(in);
    uint64_t id = getU64(in + 4);
    if (kind != OWNER_KIND_TCP && kind != OWNER_KIND_UDP) return ERROR_INVALID_PARAMETER;
    const OwnerInfo* owner = nullptr;
    if (kind == OWNER_KIND_TCP) {
        if (auto it = tcp.find(id); it != tcp.end() && !it->second.dead) owner = it->second.owner.get();
    } else if (auto it = udp.find(id); it != udp.end() && !it->second.dead) {
        owner = it->second.owner.get();
    }
    if (!owner) {
        auto closed = closedOwners.find({id, kind});
        if (closed != closedOwners.end()) owner = closed->second.owner.get();
    }
    if (!owner) return ERROR_NOT_FOUND;
    out.assign(MESSAGE_HEADER_SIZE + OWNER_RECORD_SIZE, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(&out[0]);
    DriverMessage header{};
    fillHeader(&header, kind, id, OWNER_RECORD_SIZE);
    std::memcpy(bytes, &header, MESSAGE_HEADER_SIZE);
    unsigned char* record = bytes + MESSAGE_HEADER_SIZE;
    putU32(record, owner->uid);
    putU32(record + 4, owner->processId);
    std::memcpy(record + 8, owner->name.data(), std::min(owner->name.size(), NAME_FIELD - 1));
    std::memcpy(record + 8 + NAME_FIELD, owner->exe.data(), std::min(owner->exe.size(), EXE_FIELD - 1));
    return 0;
}

// The library went away: what it filtered cannot be carried on without it. Released and
// unfiltered connections go on relaying by themselves.
void Relay::endSession() {
    ZORVNET_ON_OWNING_THREAD();
    session = 0;
    postedWrites = false;
    pendingReads.clear();
    events.clear();
    eventBytes = 0;
    closedOwners.clear();
    rules.clear();
    for (auto& [id, conn] : tcp) {
        // A connection the library was to see or answer cannot go on without it.
        if (conn.filtered || conn.state == TcpState::AwaitAnswer || conn.state == TcpState::AwaitOwner) conn.dead = true;
        conn.reported = false;
        conn.send.readyQueued = conn.receive.readyQueued = false;
        conn.send.undelivered = conn.receive.undelivered = 0;
    }
    for (auto& [id, endpoint] : udp) {
        if (endpoint.filtered || endpoint.awaitingOwner) endpoint.dead = true;
        endpoint.reported = false;
        endpoint.canSendQueued = endpoint.canReceiveQueued = false;
    }
    touchAll = true;
}

}  // namespace zorvnet
