// The idle timeout of UDP endpoints and the teardown of what ended during a turn.
#include "driver_impl.h"

#include <algorithm>

namespace zorvnet {

int Driver::Impl::nextTimeout() {
    uint64_t soonest = inboundDeadline();
    if (udp.empty() && soonest == UINT64_MAX) return -1;
    uint64_t now = clock->nowMs();
    for (auto& [id, endpoint] : udp)
        if (!endpoint.dead) soonest = std::min(soonest, endpoint.lastActivity + config.udpIdleMs);
    if (soonest == UINT64_MAX) return -1;
    if (soonest <= now) return 0;
    return int(std::min<uint64_t>(soonest - now, 60000));
}

void Driver::Impl::sweepIdle() {
    runPendingFlushes();
    runPendingReadiness();
    refreshInbound();
    if (udp.empty()) return;
    uint64_t now = clock->nowMs();
    for (auto& [id, endpoint] : udp) {
        if (endpoint.dead || now - endpoint.lastActivity < config.udpIdleMs) continue;
        endpoint.dead = true;
        if (endpoint.reported) queueEvent(MSG_UDP_CLOSED, endpoint.id, &endpoint.record, sizeof endpoint.record);
    }
}

void Driver::Impl::reap() {
    for (auto it = tcp.begin(); it != tcp.end();) {
        if (!it->second.dead) {
            ++it;
            continue;
        }
        closeTcp(it->second);
        it = tcp.erase(it);
    }
    for (auto it = udp.begin(); it != udp.end();) {
        if (!it->second.dead) {
            ++it;
            continue;
        }
        auto key = udpByClient.find(udpKey(it->second.pair, it->second.client));
        if (key != udpByClient.end() && key->second == it->first) udpByClient.erase(key);
        closeFd(it->second.sock);
        it = udp.erase(it);
    }
    for (auto it = devices.begin(); it != devices.end();) {
        if (!it->second.dead) {
            ++it;
            continue;
        }
        closeFd(it->second.fd);
        it = devices.erase(it);
    }
}

}  // namespace zorvnet
