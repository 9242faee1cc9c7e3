// The messages the library writes: each is checked and passed to the connection, endpoint or
// rule set it names. A posted write's completion is not sent: one that cannot be taken (its id
// gone, a malformed message) is dropped, and the library learns of a close by its event.
#include "driver_impl.h"

#include <cstring>

namespace zorvnet {

Completion Relay::write(const unsigned char* message, size_t length, bool posted) {
    ZORVNET_ON_OWNING_THREAD();
    if (length < MESSAGE_HEADER_SIZE) return Completion{ERROR_INVALID_PARAMETER, 0};
    uint32_t code = getU32(message);
    uint64_t id = getU64(message + 4);
    uint32_t payloadLength = getU32(message + 12);
    if (payloadLength != length - MESSAGE_HEADER_SIZE) return Completion{ERROR_INVALID_PARAMETER, 0};
    const unsigned char* payload = message + MESSAGE_HEADER_SIZE;

    switch (code) {
    case MSG_TCP_RECEIVE:
    case MSG_TCP_SEND:
    case MSG_TCP_SUSPEND:
    case MSG_TCP_RESUME:
    case MSG_TCP_DISABLE_FILTERING:
    case MSG_TCP_SET_SOCKOPT:
    case MSG_TCP_CONNECT_REQUEST: {
        auto it = tcp.find(id);
        if (it == tcp.end() || it->second.dead) return Completion{ERROR_NOT_FOUND, 0};
        TcpConn& conn = it->second;
        touch(conn);
        if (code == MSG_TCP_CONNECT_REQUEST) return connectAnswer(conn, payload, payloadLength, length);
        if (conn.state != TcpState::Filtered && conn.state != TcpState::Direct)
            return Completion{ERROR_NOT_FOUND, 0};  // not yet reported to the library
        if (code == MSG_TCP_SEND || code == MSG_TCP_RECEIVE)
            return tcpData(conn, code == MSG_TCP_SEND, payload, payloadLength, length, posted);
        if (payloadLength != 0 && code != MSG_TCP_SET_SOCKOPT) return Completion{ERROR_INVALID_PARAMETER, 0};
        if (code == MSG_TCP_SUSPEND || code == MSG_TCP_RESUME) {
            conn.suspended = code == MSG_TCP_SUSPEND;
            return accepted(length);
        }
        if (code == MSG_TCP_DISABLE_FILTERING) {
            release(conn);
            return accepted(length);
        }
        return setSocketOption(conn, payload, payloadLength, length);
    }
    case MSG_UDP_RECEIVE:
    case MSG_UDP_SEND:
    case MSG_UDP_SUSPEND:
    case MSG_UDP_RESUME:
    case MSG_UDP_DISABLE_FILTERING: {
        auto it = udp.find(id);
        if (it == udp.end() || it->second.dead) return Completion{ERROR_NOT_FOUND, 0};
        UdpEndpoint& endpoint = it->second;
        touch(endpoint);
        noteActivity(endpoint);
        if (code == MSG_UDP_SEND || code == MSG_UDP_RECEIVE)
            return udpData(endpoint, code == MSG_UDP_SEND, payload, payloadLength, length, posted);
        if (payloadLength != 0) return Completion{ERROR_INVALID_PARAMETER, 0};
        if (code == MSG_UDP_DISABLE_FILTERING) {
            release(endpoint);
        } else {
            endpoint.suspended = code == MSG_UDP_SUSPEND;
        }
        return accepted(length);
    }
    case MSG_ADD_RULE_0:
    case MSG_ADD_RULE_1: {
        if (payloadLength != sizeof(zorvapi::_ZORV_RULE)) return Completion{ERROR_INVALID_PARAMETER, 0};
        zorvapi::_ZORV_RULE rule;
        std::memcpy(&rule, payload, sizeof rule);
        if (!RuleSet::valid(rule)) return Completion{ERROR_INVALID_PARAMETER, 0};
        if (!shared.rules.add(rule, code == MSG_ADD_RULE_1)) return Completion{ERROR_NOT_ENOUGH_MEMORY, 0};
        return accepted(length);
    }
    case MSG_DELETE_RULES:
        if (payloadLength != 0) return Completion{ERROR_INVALID_PARAMETER, 0};
        shared.rules.clear();
        return accepted(length);
    default: return Completion{ERROR_INVALID_FUNCTION, 0};
    }
}

}  // namespace zorvnet
