// The driver's side of the message format: builders for every event message the driver
// sends, and a decoder for every request the library writes. Written from the byte layouts
// alone, independently of the library's own code, so that tests compare the two.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "zorvapi.h"

namespace zorvtest {

using Bytes = std::vector<unsigned char>;
using Address = std::array<unsigned char, 28>;

enum Code : uint32_t {
    TCP_CONNECTED = 0,
    TCP_CLOSED = 1,
    TCP_RECEIVE = 2,
    TCP_SEND = 3,
    TCP_CAN_RECEIVE = 4,
    TCP_CAN_SEND = 5,
    TCP_SUSPEND = 6,
    TCP_RESUME = 7,
    UDP_CREATED = 8,
    UDP_CLOSED = 9,
    UDP_RECEIVE = 10,
    UDP_SEND = 11,
    UDP_CAN_RECEIVE = 12,
    UDP_CAN_SEND = 13,
    UDP_SUSPEND = 14,
    UDP_RESUME = 15,
    ADD_RULE_1 = 16,
    ADD_RULE_0 = 17,
    DELETE_RULES = 18,
    TCP_CONNECT_REQUEST = 19,
    UDP_CONNECT_REQUEST = 20,
    TCP_DISABLE_FILTERING = 21,
    UDP_DISABLE_FILTERING = 22,
    TCP_SET_SOCKOPT = 23,
};

constexpr uint32_t HEADER_BYTES = 16;
constexpr uint32_t BATCH_LIMIT = 163840;
constexpr uint32_t QUERY_TCP_ADDRESS = 0x220194;
// The owner query: input {kind, id, 0} (kind 6 TCP, 17 UDP); answer that header with length
// OWNER_RECORD_BYTES and the record {u32 uid, u32 pid, 64 bytes name, 4096 bytes exe}.
constexpr uint32_t QUERY_OWNER = 0x220198;
constexpr uint32_t OWNER_RECORD_BYTES = 4168;
constexpr uint32_t OWNER_NO_UID = 0xFFFFFFFFu;

void putU16(unsigned char* at, uint16_t value);
void putU32(unsigned char* at, uint32_t value);
void putU64(unsigned char* at, uint64_t value);
uint16_t getU16(const unsigned char* at);
uint32_t getU32(const unsigned char* at);
uint64_t getU64(const unsigned char* at);

// An owner record as the owner query answers it; name and exe are cut to fit their fields.
Bytes ownerRecord(uint32_t uid, uint32_t processId, const std::string& name, const std::string& exe);

// Any message: header {code, id, length = payload size} and the payload.
Bytes message(uint32_t code, uint64_t id, const Bytes& payload = {});
// A header whose length field says `claimedLength`, followed by `payload` (which may be
// shorter or longer): for malformed batches.
Bytes rawMessage(uint32_t code, uint64_t id, uint32_t claimedLength, const Bytes& payload = {});
// Messages back to back.
Bytes batch(const std::vector<Bytes>& messages);

// An address slot of family 2 (IPv4, 16 meaningful bytes) or 23 (IPv6, all 28).
Address ipv4Address(uint32_t hostOrderIp, uint16_t port);
Address ipv6Address(const std::array<unsigned char, 16>& ip, uint16_t port);

// ---------------------------------------------------------------- events (driver -> library)

// An IPv4 connection record whose filtering flags ask for events.
zorvapi::_ZORV_TCP_CONNECTION filteredConnection();
Bytes tcpConnected(uint64_t id, const zorvapi::_ZORV_TCP_CONNECTION& connection);
Bytes tcpClosed(uint64_t id, const zorvapi::_ZORV_TCP_CONNECTION& connection);
Bytes tcpReceive(uint64_t id, const std::string& data);
Bytes tcpSend(uint64_t id, const std::string& data);
Bytes tcpCanReceive(uint64_t id);
Bytes tcpCanSend(uint64_t id);
Bytes tcpConnectRequest(uint64_t id, const zorvapi::_ZORV_TCP_CONNECT_REQUEST& request);
Bytes udpCreated(uint64_t id, const zorvapi::_ZORV_UDP_ENDPOINT& endpoint);
Bytes udpClosed(uint64_t id, const zorvapi::_ZORV_UDP_ENDPOINT& endpoint);
// UDP data events: options first field, options bytes, the remote address slot, the data.
Bytes udpReceive(uint64_t id, const Address& remote, const std::string& data, uint32_t optionFlags = 0,
                 const Bytes& options = {});
Bytes udpSend(uint64_t id, const Address& remote, const std::string& data, uint32_t optionFlags = 0,
              const Bytes& options = {});
Bytes udpCanReceive(uint64_t id);
Bytes udpCanSend(uint64_t id);
Bytes udpConnectRequest(uint64_t id, const zorvapi::_ZORV_UDP_CONNECT_REQUEST& request);

// ---------------------------------------------------------------- requests (library -> driver)

struct Decoded {
    bool valid = false;        // at least a header, and exactly 16 + length bytes
    uint32_t code = 0;
    uint64_t id = 0;
    uint32_t length = 0;
    Bytes payload;

    // UDP data (codes 10, 11), when the payload covers them.
    bool udpValid = false;
    uint32_t udpFlags = 0;
    int32_t udpOptionsLength = 0;
    Bytes udpOptions;
    Address udpAddress{};
    std::string udpData;

    // Socket option (code 23).
    bool sockOptValid = false;
    uint32_t entity = 0, instance = 0, infoClass = 0, infoType = 0, optionName = 0, bufferSize = 0;
    Bytes optionValue;

    // Rules (codes 16, 17).
    bool ruleValid = false;
    zorvapi::_ZORV_RULE rule{};

    // TCP data (codes 2, 3) as text.
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

Decoded decodeRequest(const Bytes& raw);

// The 44-byte address-query buffer as the library sends it.
struct DecodedQuery {
    bool valid = false;  // 44 bytes, code 0, length 28, 28 zero bytes
    uint64_t id = 0;
};
DecodedQuery decodeAddressQuery(const Bytes& raw);

}  // namespace zorvtest
