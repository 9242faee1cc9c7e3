// UDP endpoints: one per client address on a pair, with a socket of its own towards the
// upstream.
#include "driver_impl.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

namespace zorvnet {

void Relay::udpListenerReady(uint64_t index, uint32_t mask) {
    ZORVNET_ON_OWNING_THREAD();
    if (index >= listeners.size()) return;
    Listener& listener = listeners[index];
    if (unwanted(listener.fd)) return;
    if (mask & EPOLLOUT) {
        listener.receiveOwed = false;
        for (auto& [id, endpoint] : udp)
            if (endpoint.pair == index && endpoint.receiveOwed && !endpoint.dead) {
                if (!flushPosted(endpoint, 1)) {
                    listener.receiveOwed = true;  // the socket filled again
                    continue;
                }
                endpoint.receiveOwed = false;
                udpReadiness(endpoint, endpoint.inbound);  // towards the listener's peers
            }
    }
    if (!(mask & EPOLLIN)) return;
    std::vector<char>& buffer = datagramBuffer;
    for (int i = 0; i < UDP_BURST && !readsBlocked(); ++i) {
        Address from, to = listener.upstream;
        from.length = sizeof from.storage;
        // An intercepted datagram goes where its sender sent it.
        ssize_t n = listener.transparent
                        ? receiveDatagram(listener.fd, buffer.data(), buffer.size(), from, to)
                        : recvfrom(listener.fd, buffer.data(), buffer.size(), MSG_DONTWAIT, from.get(), &from.length);
        if (n < 0) return;
        if (to.length == 0 || (listener.transparent && !redirectedHere(to, true, listener.inbound))) continue;
        UdpEndpoint* endpoint = findOrCreateEndpoint(index, from, to);
        if (!endpoint) continue;  // blocked, no library, or too many endpoints: dropped
        touch(*endpoint);
        noteActivity(*endpoint);
        if (endpoint->awaitingOwner) {
            if (endpoint->heldBytes + size_t(n) > FLOW_LIMIT_BYTES || heldBytes + size_t(n) > EVENT_LIMIT) continue;
            endpoint->held.push_back(UdpEndpoint::Held{to, std::string(buffer.data(), size_t(n))});
            endpoint->heldBytes += size_t(n);
            heldBytes += size_t(n);
            continue;
        }
        clientDatagram(*endpoint, from, to, buffer.data(), size_t(n));
    }
}

// A datagram from the endpoint's client (to `to`), relayed or handed to the library.
void Relay::clientDatagram(UdpEndpoint& endpoint, const Address& from, const Address& to, const char* data,
                                  size_t length) {
    ZORVNET_ON_OWNING_THREAD();
    if (!endpoint.filtered) {
        sendto(endpoint.sock, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, to.get(), to.length);
        return;
    }
    if (endpoint.suspended) return;  // a suspended endpoint drops, as a full socket would
    // An intercepted inbound datagram comes from the remote side, on its way to the local server.
    if (endpoint.inbound)
        queueDatagram(MSG_UDP_RECEIVE, endpoint.id, from, data, length);
    else
        queueDatagram(MSG_UDP_SEND, endpoint.id, to, data, length);
}

// The endpoint of a client on a pair: the one it has, or a new one. A forward pair's is
// admitted at once (null when the rules block it); an intercepted flow's waits for its owner.
Relay::UdpEndpoint* Relay::findOrCreateEndpoint(size_t pair, const Address& from, const Address& to) {
    ZORVNET_ON_OWNING_THREAD();
    auto known = udpByClient.find(udpKey(pair, from));
    if (known != udpByClient.end()) {
        auto it = udp.find(known->second);
        if (it != udp.end() && !it->second.dead) return &it->second;
    }
    // Without a library a new flow is dropped, unless --unattached=pass relays it without events.
    if ((session == 0 && config.unattached != Unattached::Pass) || !takeSlot()) return nullptr;
    // An intercepted flow, and a forward pair's client on this host, wait for their owner.
    if (owners) {
        UdpEndpoint& endpoint = newEndpoint(pair, from, to);
        endpoint.awaitingOwner = true;
        bool transparent = listeners[pair].transparent;
        askOwner(endpoint.id, OwnerQuestion::UdpSocket, endpoint.inbound ? to : unmapped(from), Address{}, !transparent);
        return &endpoint;
    }
    UdpEndpoint candidate;
    candidate.clientAddress = from;
    candidate.local = to;
    candidate.inbound = listeners[pair].inbound;
    Verdict verdict = matchEndpoint(candidate);
    if (verdict == Verdict::Block) {
        giveSlot();
        return nullptr;
    }
    UdpEndpoint& endpoint = newEndpoint(pair, from, to);
    return openEndpoint(endpoint, verdict) ? &endpoint : nullptr;
}

Relay::UdpEndpoint& Relay::newEndpoint(size_t pair, const Address& from, const Address& to) {
    ZORVNET_ON_OWNING_THREAD();
    const uint64_t id = newId();
    UdpEndpoint& endpoint = udp[id];
    endpoint.id = id;
    endpoint.pair = pair;
    endpoint.clientAddress = from;
    endpoint.local = to;
    endpoint.inbound = listeners[pair].inbound;
    endpoint.lastActivity = clock->nowMs();
    endpoint.idlePosition = idleOrder.insert(idleOrder.end(), endpoint.id);
    touch(endpoint);
    udpByClient[udpKey(pair, from)] = endpoint.id;
    return endpoint;
}

// The rules on an endpoint's first datagram. Inbound, the local side is the server it was sent to.
// Without a library (--unattached=pass) the endpoint is relayed without events.
Verdict Relay::matchEndpoint(const UdpEndpoint& endpoint) {
    ZORVNET_ON_OWNING_THREAD();
    if (session == 0) return Verdict::Pass;
    uint32_t owner = endpoint.owner ? endpoint.owner->processId : 0;
    const Address& local = endpoint.inbound ? endpoint.local : endpoint.clientAddress;
    const Address& remote = endpoint.inbound ? endpoint.clientAddress : endpoint.local;
    uint32_t flags = 0;
    return shared.rules.match(Candidate{17, local, remote, owner,
                                 endpoint.inbound ? uint8_t(zorvapi::ZORV_DIRECTION_IN)
                                                  : uint8_t(zorvapi::ZORV_DIRECTION_OUT),
                                 endpoint.owner.get()},
                       flags);
}

// Opens the endpoint's own socket and, when filtered, reports it. False (the endpoint dead)
// when no socket could be had.
bool Relay::openEndpoint(UdpEndpoint& endpoint, Verdict verdict) {
    ZORVNET_ON_OWNING_THREAD();
    touch(endpoint);
    endpoint.sock = socket(endpoint.local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (endpoint.sock < 0) {
        endpoint.dead = true;
        return false;
    }
    markSocket(endpoint.sock);
    endpoint.filtered = verdict == Verdict::Filter;
    const Address& local = endpoint.inbound ? endpoint.local : endpoint.clientAddress;
    endpoint.record.processId = endpoint.owner ? endpoint.owner->processId : 0;
    endpoint.record.ipFamily = windowsFamily(local);
    addressToSlot(local, endpoint.record.localAddress);
    if (endpoint.filtered) {
        endpoint.reported = true;
        queueEvent(MSG_UDP_CREATED, endpoint.id, &endpoint.record, sizeof endpoint.record);
    }
    return true;
}

void Relay::queueDatagram(uint32_t code, uint64_t id, const Address& remote, const char* data, size_t length) {
    ZORVNET_ON_OWNING_THREAD();
    std::string payload(36 + length, '\0');
    addressToSlot(remote, reinterpret_cast<unsigned char*>(&payload[8]));
    if (length) std::memcpy(&payload[36], data, length);
    queueEvent(code, id, payload.data(), payload.size());
}

void Relay::udpUpstreamReady(uint64_t id, uint32_t mask) {
    ZORVNET_ON_OWNING_THREAD();
    auto it = udp.find(id);
    if (it == udp.end() || it->second.dead) return;
    UdpEndpoint& endpoint = it->second;
    if (unwanted(endpoint.sock)) return;
    touch(endpoint);
    if ((mask & EPOLLOUT) && endpoint.sendOwed && flushPosted(endpoint, 0)) {
        endpoint.sendOwed = false;
        udpReadiness(endpoint, !endpoint.inbound);  // towards the endpoint socket's peer
    }
    if (!(mask & (EPOLLIN | EPOLLERR))) return;
    std::vector<char>& buffer = datagramBuffer;
    for (int i = 0; i < UDP_BURST; ++i) {
        if (endpoint.suspended || (endpoint.filtered && readsBlocked())) return;
        Address from;
        from.length = sizeof from.storage;
        ssize_t n = recvfrom(endpoint.sock, buffer.data(), buffer.size(), MSG_DONTWAIT, from.get(), &from.length);
        if (n < 0) return;
        noteActivity(endpoint);
        if (endpoint.filtered && endpoint.inbound)  // the local server answers its remote peer
            queueDatagram(MSG_UDP_SEND, endpoint.id, endpoint.clientAddress, buffer.data(), size_t(n));
        else if (endpoint.filtered)
            queueDatagram(MSG_UDP_RECEIVE, endpoint.id, from, buffer.data(), size_t(n));
        else
            sendToClient(endpoint, from, buffer.data(), size_t(n));
    }
}

void Relay::udpReadiness(UdpEndpoint& endpoint, bool sendDirection) {
    ZORVNET_ON_OWNING_THREAD();
    if (!endpoint.filtered || !endpoint.reported) return;
    bool& queued = sendDirection ? endpoint.canSendQueued : endpoint.canReceiveQueued;
    if (queued) return;
    queued = true;
    queueEvent(sendDirection ? MSG_UDP_CAN_SEND : MSG_UDP_CAN_RECEIVE, endpoint.id, nullptr, 0);
}

// Parses a datagram payload: options header, options, address slot, data.
bool Relay::parseDatagram(const unsigned char* payload, uint32_t length, Address& remote,
                          const unsigned char*& data, size_t& dataLength) {
    if (length < 36) return false;
    int32_t optionsLength = int32_t(getU32(payload + 4));
    if (optionsLength < 0 || uint64_t(optionsLength) + 36 > length) return false;
    if (!slotToAddress(payload + 8 + optionsLength, remote)) return false;
    data = payload + 36 + optionsLength;
    dataLength = length - 36 - size_t(optionsLength);
    return true;
}

// A datagram from the library. Answered, one the socket cannot take now is refused (0 bytes)
// and readiness follows once it drains. Posted, it is held behind those already waiting, up to
// FLOW_LIMIT_BYTES for the way it goes, and sent once the socket drains; beyond that it is
// dropped, as a full socket would.
Completion Relay::udpData(UdpEndpoint& endpoint, bool sendDirection, const unsigned char* payload, uint32_t payloadLength,
                   size_t length, bool posted) {
    ZORVNET_ON_OWNING_THREAD();
    Address remote;
    const unsigned char* data = nullptr;
    size_t dataLength = 0;
    if (!parseDatagram(payload, payloadLength, remote, data, dataLength)) return Completion{ERROR_INVALID_PARAMETER, 0};
    // The endpoint's own socket carries the send direction, or, inbound, the receive direction.
    const bool ownSocket = sendDirection != endpoint.inbound;
    const int way = ownSocket ? 0 : 1;
    ssize_t sent = -1;
    errno = EAGAIN;
    if (endpoint.posted[way].empty())
        sent = ownSocket ? sendToUpstream(endpoint, remote, data, dataLength)
                         : sendToClient(endpoint, remote, data, dataLength);
    if (sent < 0) {
        if (!wouldBlock(errno) && errno != ENOBUFS) return Completion{ERROR_INVALID_PARAMETER, 0};
        (ownSocket ? endpoint.sendOwed : endpoint.receiveOwed) = true;
        if (!ownSocket) listeners[endpoint.pair].receiveOwed = true;
        if (!posted) return Completion{0, 0};  // refused; readiness follows once the socket drains
        if (endpoint.postedBytes[way] + dataLength <= FLOW_LIMIT_BYTES) {
            endpoint.posted[way].push_back(
                UdpEndpoint::Held{remote, std::string(reinterpret_cast<const char*>(data), dataLength)});
            endpoint.postedBytes[way] += dataLength;
        }
        return accepted(length);
    }
    pendingReadiness.push_back(DirectionItem{endpoint.id, sendDirection});
    return accepted(length);
}

bool Relay::flushPosted(UdpEndpoint& endpoint, int way) {
    ZORVNET_ON_OWNING_THREAD();
    std::deque<UdpEndpoint::Held>& held = endpoint.posted[way];
    while (!held.empty()) {
        const UdpEndpoint::Held& next = held.front();
        ssize_t sent = way == 0 ? sendToUpstream(endpoint, next.to, next.data.data(), next.data.size())
                                : sendToClient(endpoint, next.to, next.data.data(), next.data.size());
        if (sent < 0 && (wouldBlock(errno) || errno == ENOBUFS)) return false;
        // Sent, or refused for good (as the first try of a datagram that is not held would be).
        endpoint.postedBytes[way] -= next.data.size();
        held.pop_front();
    }
    return true;
}

void Relay::runPendingReadiness() {
    ZORVNET_ON_OWNING_THREAD();
    std::vector<DirectionItem> items;
    items.swap(pendingReadiness);
    for (const DirectionItem& item : items) {
        auto it = udp.find(item.id);
        if (it != udp.end() && !it->second.dead) udpReadiness(it->second, item.sendDirection);
    }
}

}  // namespace zorvnet
