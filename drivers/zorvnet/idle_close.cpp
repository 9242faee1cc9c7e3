// The idle timeout of UDP endpoints, the holds of connections waiting for their owner, and the
// teardown of what ended during a turn.
#include "driver_impl.h"

#include <algorithm>

namespace zorvnet {

// Every endpoint has the same timeout, so the least recently active one expires first: the
// endpoints are kept in that order, and moving one to the back is all a datagram costs.
void Relay::noteActivity(UdpEndpoint& endpoint) {
    ZORVNET_ON_OWNING_THREAD();
    endpoint.lastActivity = clock->nowMs();
    idleOrder.splice(idleOrder.end(), idleOrder, endpoint.idlePosition);
}

int Relay::nextTimeout() {
    ZORVNET_ON_OWNING_THREAD();
    uint64_t now = clock->nowMs(), soonest = std::min(inboundDeadline(), groupDeadline());
    if (!ownerHolds.empty()) soonest = std::min(soonest, ownerHolds.front().first);
    for (uint64_t id : idleOrder) {
        const UdpEndpoint& endpoint = udp.at(id);
        if (endpoint.dead) continue;
        soonest = std::min(soonest, endpoint.lastActivity + config.udpIdleMs);
        break;
    }
    if (soonest == UINT64_MAX) return -1;
    if (soonest <= now) return 0;
    return int(std::min<uint64_t>(soonest - now, 60000));
}

// Closes the endpoints that had no datagram for the idle timeout, oldest first.
void Relay::closeIdleEndpoints() {
    ZORVNET_ON_OWNING_THREAD();
    uint64_t now = clock->nowMs();
    for (uint64_t id : idleOrder) {
        UdpEndpoint& endpoint = udp.at(id);
        if (endpoint.dead) continue;
        if (now - endpoint.lastActivity < config.udpIdleMs) break;
        endpoint.dead = true;
        touch(endpoint);
        if (endpoint.reported && session != 0) {
            queueEvent(MSG_UDP_CLOSED, endpoint.id, &endpoint.record, sizeof endpoint.record);
            keepClosedOwner(endpoint.id, OWNER_KIND_UDP, endpoint.owner);
        }
    }
}

void Relay::closeUdp(UdpEndpoint& endpoint) {
    ZORVNET_ON_OWNING_THREAD();
    auto key = udpByClient.find(udpKey(endpoint.pair, endpoint.clientAddress));
    if (key != udpByClient.end() && key->second == endpoint.id) udpByClient.erase(key);
    idleOrder.erase(endpoint.idlePosition);
    heldBytes -= endpoint.heldBytes;  // one that ended while it waited for its owner
    endpoint.heldBytes = 0;
    closeFd(endpoint.sock);
}

// Closes and forgets what died this turn: the touched connections and endpoints (all of them
// after a change that concerned every one), and the device connections.
void Relay::reap() {
    ZORVNET_ON_OWNING_THREAD();
    if (touchAll) {
        for (auto it = tcp.begin(); it != tcp.end();) {
            if (!it->second.dead) {
                ++it;
                continue;
            }
            closeTcp(it->second);
            it = tcp.erase(it);
            giveSlot();
        }
        for (auto it = udp.begin(); it != udp.end();) {
            if (!it->second.dead) {
                ++it;
                continue;
            }
            closeUdp(it->second);
            it = udp.erase(it);
            giveSlot();
        }
    } else {
        for (uint64_t id : touched) {
            if (auto conn = tcp.find(id); conn != tcp.end()) {
                if (!conn->second.dead) continue;
                closeTcp(conn->second);
                tcp.erase(conn);
                giveSlot();
            } else if (auto endpoint = udp.find(id); endpoint != udp.end() && endpoint->second.dead) {
                closeUdp(endpoint->second);
                udp.erase(endpoint);
                giveSlot();
            }
        }
    }
}

}  // namespace zorvnet
