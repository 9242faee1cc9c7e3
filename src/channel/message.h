// The messages exchanged with the driver: a packed 16-byte header {code, id, length} and
// `length` payload bytes, little-endian, in both directions.
#pragma once

#include <cstdint>
#include <cstring>

#pragma pack(push, 1)
struct DriverMessage {
    uint32_t code;    // a MessageCode
    uint64_t id;      // TCP connection or UDP endpoint; 0 in the rule requests
    uint32_t length;  // payload bytes that follow the header
};
#pragma pack(pop)
static_assert(sizeof(DriverMessage) == 16, "packed header");
static_assert(__builtin_offsetof(DriverMessage, id) == 4, "id at offset 4");
static_assert(__builtin_offsetof(DriverMessage, length) == 12, "length at offset 12");

enum MessageCode : uint32_t {
    MSG_TCP_CONNECTED = 0,
    MSG_TCP_CLOSED = 1,
    MSG_TCP_RECEIVE = 2,
    MSG_TCP_SEND = 3,
    MSG_TCP_CAN_RECEIVE = 4,
    MSG_TCP_CAN_SEND = 5,
    MSG_TCP_SUSPEND = 6,
    MSG_TCP_RESUME = 7,
    MSG_UDP_CREATED = 8,
    MSG_UDP_CLOSED = 9,
    MSG_UDP_RECEIVE = 10,
    MSG_UDP_SEND = 11,
    MSG_UDP_CAN_RECEIVE = 12,
    MSG_UDP_CAN_SEND = 13,
    MSG_UDP_SUSPEND = 14,
    MSG_UDP_RESUME = 15,
    MSG_ADD_RULE_1 = 16,
    MSG_ADD_RULE_0 = 17,
    MSG_DELETE_RULES = 18,
    MSG_TCP_CONNECT_REQUEST = 19,
    MSG_UDP_CONNECT_REQUEST = 20,
    MSG_TCP_DISABLE_FILTERING = 21,
    MSG_UDP_DISABLE_FILTERING = 22,
    MSG_TCP_SET_SOCKOPT = 23,
};

constexpr uint32_t MESSAGE_HEADER_SIZE = sizeof(DriverMessage);
constexpr uint32_t READ_BUFFER_SIZE = 163840;
constexpr uint32_t IOCTL_QUERY_TCP_ADDRESS = 0x220194;
constexpr uint32_t ADDRESS_SLOT_SIZE = 28;
// The owner query: input a header {kind, id, 0}, kind the protocol (6 TCP, 17 UDP); output that
// header with length OWNER_RECORD_SIZE and the owner record (zorvapi_owner.h) after it.
constexpr uint32_t IOCTL_QUERY_OWNER = 0x220198;
constexpr uint32_t OWNER_KIND_TCP = 6;
constexpr uint32_t OWNER_KIND_UDP = 17;
constexpr uint32_t OWNER_RECORD_SIZE = 4168;
constexpr int ADDRESS_FAMILY_INET6 = 23;

inline unsigned char* messagePayload(DriverMessage* message) {
    return reinterpret_cast<unsigned char*>(message) + MESSAGE_HEADER_SIZE;
}
inline const unsigned char* messagePayload(const DriverMessage* message) {
    return reinterpret_cast<const unsigned char*>(message) + MESSAGE_HEADER_SIZE;
}

inline void fillHeader(DriverMessage* message, uint32_t code, uint64_t id, uint32_t length) {
    message->code = code;
    message->id = id;
    message->length = length;
}
