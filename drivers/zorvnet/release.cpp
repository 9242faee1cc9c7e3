// Letting go: a connection or endpoint the library no longer filters goes on by itself, with
// the data of its undelivered events first, in order.
#include "driver_impl.h"

#include <cstring>

namespace zorvnet {

// The library lets go: data it has not yet been handed goes straight on, in order.
void Relay::release(TcpConn& conn) {
    ZORVNET_ON_OWNING_THREAD();
    if (conn.state != TcpState::Filtered) return;
    conn.state = TcpState::Direct;
    conn.filtered = false;
    for (auto it = events.begin(); it != events.end();) {
        bool mine = it->id == conn.id &&
                    (it->code == MSG_TCP_SEND || it->code == MSG_TCP_RECEIVE ||
                     it->code == MSG_TCP_CAN_SEND || it->code == MSG_TCP_CAN_RECEIVE);
        if (!mine) {
            ++it;
            continue;
        }
        if (it->code == MSG_TCP_SEND || it->code == MSG_TCP_RECEIVE) {
            Flow& flow = flowOf(conn, it->code == MSG_TCP_SEND);
            size_t dataLength = it->message.size() - MESSAGE_HEADER_SIZE;
            if (dataLength == 0)
                flow.shutPending = true;
            else if (!flow.shutPending && !flow.shut)
                flow.out.append(it->message.data() + MESSAGE_HEADER_SIZE, dataLength);
        }
        eventBytes -= it->message.size();
        it = events.erase(it);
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
    for (auto it = events.begin(); it != events.end();) {
        bool mine = it->id == endpoint.id && (it->code == MSG_UDP_SEND || it->code == MSG_UDP_RECEIVE ||
                                              it->code == MSG_UDP_CAN_SEND || it->code == MSG_UDP_CAN_RECEIVE);
        if (!mine) {
            ++it;
            continue;
        }
        if (it->code == MSG_UDP_SEND || it->code == MSG_UDP_RECEIVE) {
            auto* message = reinterpret_cast<const unsigned char*>(it->message.data());
            Address remote;
            const unsigned char* data = nullptr;
            size_t dataLength = 0;
            if (parseDatagram(message + MESSAGE_HEADER_SIZE, uint32_t(it->message.size() - MESSAGE_HEADER_SIZE),
                              remote, data, dataLength)) {
                if ((it->code == MSG_UDP_SEND) != endpoint.inbound)
                    sendToUpstream(endpoint, remote, data, dataLength);
                else
                    sendToClient(endpoint, remote, data, dataLength);
            }
        }
        eventBytes -= it->message.size();
        it = events.erase(it);
    }
    endpoint.canSendQueued = endpoint.canReceiveQueued = false;
    endpoint.sendOwed = endpoint.receiveOwed = false;
}

}  // namespace zorvnet
