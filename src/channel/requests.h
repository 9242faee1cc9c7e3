// Builders of the request messages the library writes, and the reader of a UDP data event.
// Each builder fills a message whose storage the caller provides: exactly the size its
// ...Size function returns (header included). Nothing here allocates.
#pragma once

#include <cstdint>

#include "channel/message.h"
#include "zorvapi.h"

constexpr uint32_t UDP_FIXED_PAYLOAD = 36;  // options first 8 bytes + the 28-byte address slot
constexpr uint32_t SOCKOPT_FIXED_PAYLOAD = 27;
constexpr uint32_t RULE_PAYLOAD = sizeof(zorvapi::_ZORV_RULE);

// Header-only requests (suspend, resume, disable filtering, delete rules, empty data).
void fillEmptyRequest(DriverMessage* message, uint32_t code, uint64_t id);

// TCP data (codes 2 and 3): the header and `length` stream bytes.
inline uint64_t tcpDataSize(uint32_t length) { return uint64_t{MESSAGE_HEADER_SIZE} + length; }
void fillTcpData(DriverMessage* message, uint32_t code, uint64_t id, const void* data, uint32_t length);

// UDP data (codes 10 and 11). `options` may be null; an options record with optionsLength 0
// carries nothing, not even its first field. Returns 0 for an options record whose
// optionsLength is negative or a size beyond 32 bits.
uint64_t udpDataSize(const zorvapi::_ZORV_UDP_OPTIONS* options, uint32_t dataLength);
void fillUdpData(DriverMessage* message, uint32_t code, uint64_t id,
                 const zorvapi::_ZORV_UDP_OPTIONS* options, const unsigned char* address,
                 const void* data, uint32_t dataLength);

// Rules (codes 16 and 17): MSG_ADD_RULE_1 when `flag` is non-zero, MSG_ADD_RULE_0 otherwise.
constexpr uint32_t ruleRequestSize() { return MESSAGE_HEADER_SIZE + RULE_PAYLOAD; }
void fillRuleRequest(DriverMessage* message, const zorvapi::_ZORV_RULE* rule, int flag);

// TCP socket option (code 23): a TCP_REQUEST_SET_INFORMATION_EX record whose length is the
// option length + 27; the three bytes after the option carry no meaning and are zero.
inline uint64_t sockOptSize(uint32_t optionLength) {
    return uint64_t{MESSAGE_HEADER_SIZE} + SOCKOPT_FIXED_PAYLOAD + optionLength;
}
void fillSockOpt(DriverMessage* message, uint64_t id, uint32_t optionName, const void* value,
                 uint32_t optionLength);

// Number of meaningful bytes in a 28-byte address slot: 28 for family 23, else 16.
uint32_t addressSlotBytes(const unsigned char* address);

// A UDP data event, read in place. `valid` is false when the payload cannot hold the
// options it claims, the address slot and a non-negative data length.
struct UdpDataView {
    bool valid;
    zorvapi::_ZORV_UDP_OPTIONS* options;  // the payload start
    const unsigned char* address;
    const char* data;
    uint32_t dataLength;
};
UdpDataView readUdpData(DriverMessage* message);
