// TCP connections: accepted from a listener, connected upstream once the rules or the library
// allow it, and relayed in both directions.
#include "driver_impl.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zorvnet {

void Relay::acceptTcp(uint64_t index) {
    ZORVNET_ON_OWNING_THREAD();
    if (index >= listeners.size()) return;
    Listener& listener = listeners[index];
    if (unwanted(listener.fd)) return;
    for (;;) {  // every pending connection
        if ((session == 0 && !takesUnattached()) || readsBlocked() || !takeSlot()) return;
        Address peer;
        peer.length = sizeof peer.storage;
        int fd = accept4(listener.fd, peer.get(), &peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            giveSlot();
            return;
        }
        if (listener.transparent)
            adoptIntercepted(fd, peer, listener.inbound);
        else
            adoptClient(fd, peer, listener.upstream);
    }
}

// A client connection bound for `upstream`. Takes ownership of `fd` and of the slot taken for it. A forward pair's client
// on this host is held, unread, until its owner is known, as an intercepted one is; any other
// is admitted at once.
void Relay::adoptClient(int fd, const Address& peer, const Address& upstream, const Origin& origin) {
    ZORVNET_ON_OWNING_THREAD();
    TcpConn& conn = newTcp(fd, peer, upstream, origin);
    Address listening;
    listening.length = sizeof listening.storage;
    if (owners && !origin.intercepted && getsockname(fd, listening.get(), &listening.length) == 0) {
        conn.state = TcpState::AwaitOwner;
        askOwner(conn.id, OwnerQuestion::TcpConnection, unmapped(peer), unmapped(listening), true);
        return;
    }
    admit(conn);
}

// A connection for a client socket, not yet admitted. Takes ownership of `fd`; an intercepted
// client's connection is reset, not closed, when it cannot go on.
Relay::TcpConn& Relay::newTcp(int fd, const Address& peer, const Address& upstream, const Origin& origin) {
    ZORVNET_ON_OWNING_THREAD();
    sendAtOnce(fd);
    const uint64_t id = newId();
    TcpConn& conn = tcp[id];
    conn.id = id;
    touch(conn);
    conn.clientFd = fd;
    conn.clientAddress = peer;
    conn.upstreamAddress = upstream;
    conn.inbound = origin.inbound;
    conn.processId = origin.processId;
    if (origin.intercepted) resetOnClose(fd, true);
    return conn;
}

// The rules decide whether the connection is closed, relayed directly or reported to the
// library first; without a library, --unattached: relayed without events (pass) or reset.
void Relay::admit(TcpConn& conn) {
    ZORVNET_ON_OWNING_THREAD();
    uint32_t flags = 0;
    Candidate candidate{6, localAddressOf(conn), remoteAddressOf(conn), conn.processId,
                        conn.inbound ? uint8_t(zorvapi::ZORV_DIRECTION_IN) : uint8_t(zorvapi::ZORV_DIRECTION_OUT),
                        conn.owner.get()};
    Verdict verdict = session != 0                                  ? shared.rules.match(candidate, flags)
                      : config.unattached == Unattached::Reset ? Verdict::Block
                                                               : Verdict::Pass;
    touch(conn);
    if (verdict == Verdict::Block) {
        conn.dead = true;  // closed (an intercepted client: reset) when the turn ends
        return;
    }
    if (verdict == Verdict::Pass) {
        conn.flags = 0;
        connectUpstream(conn);
        return;
    }
    conn.flags = flags;
    conn.state = TcpState::AwaitAnswer;
    // The request record has the connection record's layout.
    zorvapi::_ZORV_TCP_CONNECTION record = connectionRecord(conn);
    static_assert(sizeof record == sizeof(zorvapi::_ZORV_TCP_CONNECT_REQUEST), "same layout");
    queueEvent(MSG_TCP_CONNECT_REQUEST, conn.id, &record, sizeof record);
}

zorvapi::_ZORV_TCP_CONNECTION Relay::connectionRecord(const TcpConn& conn) {
    ZORVNET_ON_OWNING_THREAD();
    zorvapi::_ZORV_TCP_CONNECTION record{};
    record.filteringFlags = conn.flags;
    record.processId = conn.processId;
    record.direction = conn.inbound ? zorvapi::ZORV_DIRECTION_IN : zorvapi::ZORV_DIRECTION_OUT;
    record.ipFamily = windowsFamily(remoteAddressOf(conn));
    addressToSlot(localAddressOf(conn), record.localAddress);
    addressToSlot(remoteAddressOf(conn), record.remoteAddress);
    return record;
}

Completion Relay::connectAnswer(TcpConn& conn, const unsigned char* payload, uint32_t payloadLength, size_t length) {
    ZORVNET_ON_OWNING_THREAD();
    if (conn.state != TcpState::AwaitAnswer) return Completion{ERROR_NOT_FOUND, 0};
    if (payloadLength != sizeof(zorvapi::_ZORV_TCP_CONNECT_REQUEST)) return Completion{ERROR_INVALID_PARAMETER, 0};
    zorvapi::_ZORV_TCP_CONNECT_REQUEST answer;
    std::memcpy(&answer, payload, sizeof answer);
    Address target;
    if (answer.filteringFlags & zorvapi::ZORV_BLOCK) {
        conn.dead = true;
        return accepted(length);
    }
    if (!slotToAddress(answer.remoteAddress, target)) {
        conn.dead = true;  // the connection cannot go anywhere
        return Completion{ERROR_INVALID_PARAMETER, 0};
    }
    // An inbound connection goes to the local server it was meant for; its remote side is the
    // peer that connected, which an answer cannot move.
    if (!conn.inbound) conn.upstreamAddress = target;
    conn.flags = answer.filteringFlags & (zorvapi::ZORV_FILTER | zorvapi::ZORV_NO_RELEASE);
    if (!(conn.flags & zorvapi::ZORV_FILTER)) conn.flags = 0;
    connectUpstream(conn);
    return accepted(length);
}

void Relay::connectUpstream(TcpConn& conn) {
    ZORVNET_ON_OWNING_THREAD();
    conn.filtered = (conn.flags & zorvapi::ZORV_FILTER) != 0;
    conn.state = TcpState::Connecting;
    conn.upstreamFd = socket(conn.upstreamAddress.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    markSocket(conn.upstreamFd);
    resetOnClose(conn.upstreamFd, true);
    if (conn.upstreamFd < 0 ||
        (connect(conn.upstreamFd, conn.upstreamAddress.get(), conn.upstreamAddress.length) != 0 &&
         errno != EINPROGRESS)) {
        conn.dead = true;
        return;
    }
    sendAtOnce(conn.upstreamFd);
}

void Relay::connected(TcpConn& conn) {
    ZORVNET_ON_OWNING_THREAD();
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(conn.upstreamFd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        conn.dead = true;  // the client sees its connection close
        return;
    }
    resetOnClose(conn.clientFd, true);  // relayed from here on: only an orderly end closes in order
    if (!conn.filtered) {
        conn.state = TcpState::Direct;
        return;
    }
    conn.state = TcpState::Filtered;
    if (session == 0) {
        conn.dead = true;
        return;
    }
    conn.reported = true;
    zorvapi::_ZORV_TCP_CONNECTION record = connectionRecord(conn);
    queueEvent(MSG_TCP_CONNECTED, conn.id, &record, sizeof record);
}

bool Relay::canRead(const TcpConn& conn, const Flow& flow) const {
    ZORVNET_ON_OWNING_THREAD();
    if (conn.suspended || flow.sourceEof || conn.dead) return false;
    if (conn.state == TcpState::Filtered) return !readsBlocked() && !heldFull(flow);
    if (conn.state == TcpState::Direct) return flow.out.size() < FLOW_LIMIT_BYTES;
    return false;
}

void Relay::tcpReady(uint64_t id, uint32_t mask, bool clientSide, bool gated) {
    ZORVNET_ON_OWNING_THREAD();
    auto it = tcp.find(id);
    if (it == tcp.end() || it->second.dead) return;
    TcpConn& conn = it->second;
    if (unwanted(clientSide ? conn.clientFd : conn.upstreamFd, gated)) return;
    touch(conn);
    if (conn.state == TcpState::Connecting) {
        if (!clientSide) connected(conn);
        return;
    }
    Flow& inbound = clientSide ? conn.send : conn.receive;   // read from this side
    Flow& outbound = clientSide ? conn.receive : conn.send;  // written to this side
    if (mask & EPOLLOUT) flush(conn, outbound);
    if (conn.dead) return;
    if ((mask & (EPOLLIN | EPOLLHUP | EPOLLERR)) && canRead(conn, inbound)) readSource(conn, inbound, clientSide);
}

// One recv of as much as the connection may take now: for a filtered connection what the event
// queue has room for, up to what one read completion carries (FILTERED_READ_MAX), for a direct
// one what its destination's buffer has room for, up to TCP_READ_MAX; at least one chunk, as a
// single read would take. The library is handed the bytes as events of at most TCP_READ_CHUNK,
// back to back and in order.
void Relay::readSource(TcpConn& conn, Flow& flow, bool clientSide) {
    ZORVNET_ON_OWNING_THREAD();
    const bool filtered = conn.state == TcpState::Filtered;
    size_t room = filtered ? EVENT_LIMIT - std::min(eventBytes(), EVENT_LIMIT)
                           : FLOW_LIMIT_BYTES - std::min(flow.out.size(), FLOW_LIMIT_BYTES);
    size_t want = std::min(filtered ? FILTERED_READ_MAX : TCP_READ_MAX, std::max(TCP_READ_CHUNK, room));
    char* buffer = relayBuffer.data();
    ssize_t n = recv(clientSide ? conn.clientFd : conn.upstreamFd, buffer, want, MSG_DONTWAIT);
    if (n < 0) {
        if (!wouldBlock(errno) && errno != EINTR) abort(conn);
        return;
    }
    uint32_t code = sendDirectionOf(conn, flow) ? MSG_TCP_SEND : MSG_TCP_RECEIVE;
    if (n == 0) flow.sourceEof = true;
    if (conn.state == TcpState::Filtered) {
        size_t offset = 0;
        do {
            size_t chunk = std::min(size_t(n) - offset, TCP_READ_CHUNK);
            queueEvent(code, conn.id, buffer + offset, chunk);
            offset += chunk;
            flow.undelivered += chunk;
        } while (offset < size_t(n));
        return;
    }
    if (n == 0)
        flow.shutPending = true;
    else
        flow.out.append(buffer, size_t(n));
    flush(conn, flow);
}

void Relay::flush(TcpConn& conn, Flow& flow) {
    ZORVNET_ON_OWNING_THREAD();
    int fd = destination(conn, flow);
    while (!flow.out.empty()) {
        ssize_t n = send(fd, flow.out.data(), flow.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (wouldBlock(errno) || errno == EINTR) break;
            abort(conn);
            return;
        }
        flow.out.consume(size_t(n));
    }
    if (flow.out.empty() && flow.shutPending && !flow.shut) {
        shutdown(fd, SHUT_WR);
        flow.shut = true;
    }
    if (flow.readyOwed && flow.out.size() < FLOW_LIMIT_BYTES && conn.state == TcpState::Filtered) {
        flow.readyOwed = false;
        if (!flow.readyQueued && conn.reported) {
            flow.readyQueued = true;
            queueEvent(sendDirectionOf(conn, flow) ? MSG_TCP_CAN_SEND : MSG_TCP_CAN_RECEIVE, conn.id, nullptr, 0);
        }
    }
    if (conn.send.shut && conn.receive.shut) {
        conn.orderly = true;
        finish(conn);
    }
}

// Both directions are done: the connection ends in order.
void Relay::finish(TcpConn& conn) {
    ZORVNET_ON_OWNING_THREAD();
    if (conn.dead) return;
    conn.dead = true;
    if (conn.reported && session != 0) {
        zorvapi::_ZORV_TCP_CONNECTION record = connectionRecord(conn);
        queueEvent(MSG_TCP_CLOSED, conn.id, &record, sizeof record);
        keepClosedOwner(conn.id, OWNER_KIND_TCP, conn.owner);
    }
}

// Data for one direction. Answered, it is refused (0 bytes, readiness follows) while the
// direction holds FLOW_LIMIT_BYTES. Posted, it is always taken: the source of the direction
// stops being read instead (heldFull), and only a library that posts beyond POSTED_HARD_LIMIT
// on its own has the connection reset, and is told it closed.
Completion Relay::tcpData(TcpConn& conn, bool sendDirection, const unsigned char* data, uint32_t dataLength,
                                 size_t length, bool posted) {
    ZORVNET_ON_OWNING_THREAD();
    Flow& flow = flowOf(conn, sendDirection);
    if (flow.shutPending || flow.shut)
        return dataLength == 0 ? accepted(length) : Completion{ERROR_GRACEFUL_DISCONNECT, 0};
    flow.readyOwed = true;
    if (!posted && flow.out.size() >= FLOW_LIMIT_BYTES) return Completion{0, 0};  // refused; readiness follows
    if (posted && flow.out.size() + dataLength > POSTED_HARD_LIMIT) {
        abort(conn);
        return Completion{0, 0};
    }
    if (dataLength == 0)
        flow.shutPending = true;
    else
        flow.out.append(reinterpret_cast<const char*>(data), dataLength);
    heldPeak = std::max(heldPeak, flow.out.size());
    oweFlush(conn, flow);
    return accepted(length);
}

// The direction's bytes go out when the run of requests ends (after the completions, which the
// library waits for, and before any readiness event that flush() queues), in one send however
// many requests brought them.
void Relay::oweFlush(TcpConn& conn, Flow& flow) {
    ZORVNET_ON_OWNING_THREAD();
    if (flow.flushOwed) return;
    flow.flushOwed = true;
    pendingFlush.push_back(DirectionItem{conn.id, &flow == &conn.send});
}

void Relay::runPendingFlushes() {
    ZORVNET_ON_OWNING_THREAD();
    std::vector<DirectionItem> items;
    items.swap(pendingFlush);
    for (const DirectionItem& item : items) {
        auto it = tcp.find(item.id);
        if (it == tcp.end()) continue;
        Flow& flow = item.sendDirection ? it->second.send : it->second.receive;
        flow.flushOwed = false;
        if (!it->second.dead) flush(it->second, flow);
    }
}

Completion Relay::setSocketOption(TcpConn& conn, const unsigned char* payload, uint32_t payloadLength, size_t length) {
    ZORVNET_ON_OWNING_THREAD();
    if (payloadLength < 27) return Completion{ERROR_INVALID_PARAMETER, 0};
    uint32_t entity = getU32(payload), instance = getU32(payload + 4), infoClass = getU32(payload + 8),
             infoType = getU32(payload + 12), name = getU32(payload + 16), valueLength = getU32(payload + 20);
    if (entity != 0x401 || instance != 0 || infoClass != 0x200 || infoType != 0x300)
        return Completion{ERROR_INVALID_PARAMETER, 0};
    if (uint64_t(valueLength) + 27 != payloadLength) return Completion{ERROR_INVALID_PARAMETER, 0};
    if (valueLength != 4) return Completion{ERROR_INVALID_PARAMETER, 0};
    int value = int(getU32(payload + 24));
    int level = 0, option = 0;
    switch (name) {
    case TCP_SOCKET_NODELAY: level = IPPROTO_TCP; option = TCP_NODELAY; value = value != 0; break;
    case TCP_SOCKET_KEEPALIVE: level = SOL_SOCKET; option = SO_KEEPALIVE; value = value != 0; break;
    case TCP_SOCKET_WINDOW:
        if (value <= 0) return Completion{ERROR_INVALID_PARAMETER, 0};
        level = SOL_SOCKET;
        option = SO_RCVBUF;
        break;
    default: return Completion{ERROR_NOT_SUPPORTED, 0};
    }
    // The socket towards the remote side.
    if (setsockopt(conn.inbound ? conn.clientFd : conn.upstreamFd, level, option, &value, sizeof value) != 0)
        return Completion{ERROR_INVALID_PARAMETER, 0};
    return accepted(length);
}

}  // namespace zorvnet
