// A relay's side of the device link: the requests the link thread hands over, the replies,
// and the events handed over to the library's queue.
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
    shared.library.eventBytes.fetch_add(event.message.size(), std::memory_order_relaxed);
    events.push_back(std::move(event));
}

// A read completion carried one of this relay's events.
void Relay::eventTaken(const TakenEvent& event) {
    ZORVNET_ON_OWNING_THREAD();
    if (event.code == MSG_TCP_SEND || event.code == MSG_TCP_RECEIVE) {
        auto it = tcp.find(event.id);
        if (it == tcp.end()) return;
        Flow& flow = flowOf(it->second, event.code == MSG_TCP_SEND);
        const bool full = heldFull(flow);
        flow.undelivered -= std::min(flow.undelivered, event.dataBytes);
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

void Relay::takeTaken() {
    ZORVNET_ON_OWNING_THREAD();
    if (!inbox.eventsTaken.exchange(false, std::memory_order_seq_cst)) return;
    shared.takeTaken(index, takenBuffer);
    for (const TakenEvent& event : takenBuffer) eventTaken(event);
}

// Hands the turn's events to the library's queue, which completes the reads waiting with them.
void Relay::deliver() {
    ZORVNET_ON_OWNING_THREAD();
    if (!events.empty()) shared.handOver(session, events);
    takeTaken();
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

// A datagram for the library, after every one made before it: into the reply ring at once, or
// to the link thread, which sends it unless the connection has gone.
void Relay::queueDatagramToLibrary(uint64_t serial, std::string&& datagram) {
    ZORVNET_ON_OWNING_THREAD();
    shared.sendToLibrary(serial, std::move(datagram));
}

// Takes what the link thread handed over, in order; true when there was anything.
bool Relay::takeInbound() {
    ZORVNET_ON_OWNING_THREAD();
    Inbound in;
    bool any = false, requests = false;
    takeTaken();
    if (inbox.recheck.load(std::memory_order_relaxed)) {
        inbox.recheck.store(false, std::memory_order_relaxed);  // this turn sets the interest anew
        any = true;
    }
    while (inbox.requests.pop(in)) {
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
// when it was truncated). The first OPEN, the reads and their cancels were the link thread's.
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
    if (truncated) {
        reply(serial, OP_COMPLETE, tag, ERROR_INVALID_PARAMETER, 0, nullptr, 0);
        return;
    }
    switch (op) {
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
    std::shared_ptr<const OwnerInfo> closed;
    if (!owner) {
        closed = shared.closedOwner(id, kind);
        owner = closed.get();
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
// unfiltered connections go on relaying by themselves. The link server dropped the session's
// reads, the events handed over, the owners of what closed and the rules.
void Relay::endSession() {
    ZORVNET_ON_OWNING_THREAD();
    session = 0;
    postedWrites = false;
    for (const Event& event : events) shared.library.eventBytes.fetch_sub(event.message.size(), std::memory_order_relaxed);
    events.clear();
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
