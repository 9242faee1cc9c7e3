// Letting go: a connection or endpoint the library no longer filters goes on by itself, with
// the data of its undelivered events first, in order.
#include "driver_impl.h"

#include <cstring>

namespace zorvnet {

// The turn's events of `id` whose code `mine` accepts, in order, out of the turn's queue and onto `out`.
template <class Mine>
void Relay::takeEventsOf(uint64_t id, Mine mine, std::vector<Event>& out) {
    ZORVNET_ON_OWNING_THREAD();
    for (auto it = events.begin(); it != events.end();) {
        if (it->id != id || !mine(it->code)) {
            ++it;
            continue;
        }
        shared.library.eventBytes.fetch_sub(it->message.size(), std::memory_order_relaxed);
        out.push_back(std::move(*it));
        it = events.erase(it);
    }
}

// The library lets go: data it has not yet been handed goes straight on, in order.
void Relay::release(TcpConn& conn) {
    ZORVNET_ON_OWNING_THREAD();
    if (conn.state != TcpState::Filtered) return;
    conn.state = TcpState::Direct;
    conn.filtered = false;
    // Those handed over to the library's queue came first, then the turn's own.
    auto mine = [](uint32_t code) {
        return code == MSG_TCP_SEND || code == MSG_TCP_RECEIVE || code == MSG_TCP_CAN_SEND || code == MSG_TCP_CAN_RECEIVE;
    };
    std::vector<Event> undelivered = shared.takeEventsOf(conn.id, mine);
    takeEventsOf(conn.id, mine, undelivered);
    for (const Event& event : undelivered) {
        if (event.code != MSG_TCP_SEND && event.code != MSG_TCP_RECEIVE) continue;
        Flow& flow = flowOf(conn, event.code == MSG_TCP_SEND);
        size_t dataLength = event.message.size() - MESSAGE_HEADER_SIZE;
        if (dataLength == 0)
            flow.shutPending = true;
        else if (!flow.shutPending && !flow.shut)
            flow.out.append(event.message.data() + MESSAGE_HEADER_SIZE, dataLength);
    }
    conn.send.readyOwed = conn.receive.readyOwed = false;
    conn.send.readyQueued = conn.receive.readyQueued = false;
    conn.send.undelivered = conn.receive.undelivered = 0;
    oweFlush(conn, conn.send);
    oweFlush(conn, conn.receive);
}

void Relay::release(UdpEndpoint& endpoint) {
    ZORVNET_ON_OWNING_THREAD();
    if (!endpoint.filtered) return;
    endpoint.filtered = false;
    // Posted datagrams that waited for room go first; what a socket still cannot take is
    // dropped, as a full socket would, since an endpoint relayed directly holds nothing.
    for (int way : {0, 1}) {
        flushPosted(endpoint, way);
        endpoint.posted[way].clear();
        endpoint.postedBytes[way] = 0;
    }
    auto mine = [](uint32_t code) {
        return code == MSG_UDP_SEND || code == MSG_UDP_RECEIVE || code == MSG_UDP_CAN_SEND || code == MSG_UDP_CAN_RECEIVE;
    };
    std::vector<Event> undelivered = shared.takeEventsOf(endpoint.id, mine);
    takeEventsOf(endpoint.id, mine, undelivered);
    for (const Event& event : undelivered) {
        if (event.code != MSG_UDP_SEND && event.code != MSG_UDP_RECEIVE) continue;
        auto* message = reinterpret_cast<const unsigned char*>(event.message.data());
        Address remote;
        const unsigned char* data = nullptr;
        size_t dataLength = 0;
        if (parseDatagram(message + MESSAGE_HEADER_SIZE, uint32_t(event.message.size() - MESSAGE_HEADER_SIZE), remote,
                          data, dataLength)) {
            if ((event.code == MSG_UDP_SEND) != endpoint.inbound)
                sendToUpstream(endpoint, remote, data, dataLength);
            else
                sendToClient(endpoint, remote, data, dataLength);
        }
    }
    endpoint.canSendQueued = endpoint.canReceiveQueued = false;
    endpoint.sendOwed = endpoint.receiveOwed = false;
}

}  // namespace zorvnet
